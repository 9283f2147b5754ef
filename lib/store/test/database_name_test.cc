/*
 * Checks a database name type that reads and compares like a string while equal texts share one
 * stored copy. heldNames counts the distinct texts in use across the process, so the sharing tests
 * take it first and compare against that start value, which allows for names held elsewhere.
 */
#include "store/database_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tallro {
namespace {

TEST(DatabaseName, ReadsLikeTheString) {
  DatabaseName none;
  EXPECT_TRUE(none.empty());
  EXPECT_STREQ(none.c_str(), "");
  EXPECT_EQ(none, "");
  EXPECT_EQ(none, std::string());

  DatabaseName name = std::string("branch office");
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.size(), 13u);
  EXPECT_STREQ(name.c_str(), "branch office");
  EXPECT_EQ(name, "branch office");
  EXPECT_EQ(name, std::string("branch office"));
  EXPECT_EQ(name, std::string_view("branch office"));
  EXPECT_NE(name, "branch");
  EXPECT_NE(name, none);
  const std::string& asString = name;
  EXPECT_EQ(asString, "branch office");
  const std::string_view asView = name;
  EXPECT_EQ(asView, "branch office");

  name = "";  // an empty text is no name
  EXPECT_TRUE(name.empty());
  EXPECT_EQ(name, none);
}

TEST(DatabaseName, EqualTextsShareOneNameUntilTheLastLetsGo) {
  const std::size_t before = DatabaseName::heldNames();
  {
    DatabaseName a = "head office";
    DatabaseName b = std::string("head ") + "office";
    EXPECT_EQ(a, b);
    // Compares addresses, not characters: the two names were built separately and must still point
    // at the same text.
    EXPECT_EQ(a.c_str(), b.c_str());  // one shared text
    EXPECT_EQ(DatabaseName::heldNames(), before + 1);
    DatabaseName c = a;
    // A move hands over the hold on the text and leaves the source empty.
    DatabaseName d = std::move(b);
    EXPECT_TRUE(b.empty());
    DatabaseName& same = a;
    a = same;  // self-assignment keeps the name
    // Neither form of self-assignment may let go of the text before taking it again.
    a = std::move(same);
    EXPECT_EQ(a, "head office");
    a = "other";
    // "other" adds a second text, while "head office" stays because c and d still hold it.
    EXPECT_EQ(DatabaseName::heldNames(), before + 2);
    EXPECT_EQ(c, "head office");
    EXPECT_EQ(d, "head office");
  }
  EXPECT_EQ(DatabaseName::heldNames(), before);
}

TEST(DatabaseName, CompareOrdersAsTheText) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"", "", 0}, {"", "a", -1}, {"b", "a", 1}, {"abc", "abd", -1}, {"x", "x", 0}};
  for (const auto& c : cases) {
    const int got = DatabaseName(c.a).compare(DatabaseName(c.b));
    // Only the sign of compare counts, so a result of 5 is reduced to 1 - 0 = 1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// Threads taking and dropping the same few names must neither lose a name in
// use nor keep one nobody holds.
TEST(DatabaseName, SharedSafelyBetweenThreads) {
  const std::size_t before = DatabaseName::heldNames();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        // Only "site 0" to "site 2" occur, so four threads keep meeting on the same names as they
        // are taken and dropped.
        DatabaseName a = "site " + std::to_string((i + t) % 3);
        DatabaseName b = a;
        EXPECT_EQ(b, "site " + std::to_string((i + t) % 3));
      }
    });
  }
  // The count is meaningful only once every thread has ended and dropped its names.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(DatabaseName::heldNames(), before);
}

}  // namespace
}  // namespace tallro
