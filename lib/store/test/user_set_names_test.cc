// The names wire form of user sets, resolved in the current domain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::LogCapture;
using testing::ScopedDomains;
using testing::setOf;

// The names form of `text`: its length word, the text and a NUL.
std::vector<std::uint8_t> namesForm(const std::string& text) {
  std::uint32_t length = static_cast<std::uint32_t>(4 + text.size() + 1);
  std::vector<std::uint8_t> out = {
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0);
  return out;
}

// Users ann(0) bob(1) carl(2) dora(3) in the current domain.
class UserSetNamesTest : public ::testing::Test {
 protected:
  UserSetNamesTest() {
    dbdom* d = newdbdom("db/database");
    initdbdoms(d);
    for (const char* name : {"ann", "bob", "carl", "dora"}) {
      setbit(d->allUsers.get(), adduserentry(name, name, "", ""));
    }
  }
  ScopedDomains domains_;
};

TEST_F(UserSetNamesTest, WriteNames) {
  UserSet all = *curdbdom()->allUsers;
  UserSet sameCount = setOf({0, 1, 2, 9});
  UserSet noMember = setOf({5});
  clearbit(&noMember, 5);
  UserSet some = setOf({2, 0});
  UserSet null;
  struct Case {
    const char* name;
    const UserSet* set;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"NULL set", &null, {0, 0, 0, 0}},
      {"block without members", &noMember, namesForm("`")},
      {"members in index order", &some, namesForm("`ann`carl`")},
      {"all users", &all, namesForm("`__ALL__`")},
      {"as many as all users", &sameCount, namesForm("`ann`bob`carl`(null)`")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out = {0xee};
    EXPECT_EQ(writenetchars(&out, c.set), static_cast<int>(c.want.size()));
    out.erase(out.begin());
    EXPECT_EQ(out, c.want);
    std::vector<std::uint8_t> viaSet;
    EXPECT_EQ(writenetset(&viaSet, c.set, 1), static_cast<int>(c.want.size()));
    EXPECT_EQ(viaSet, c.want);
  }
}

// What goes to another domain names each member of a set of all users: its
// reader would take "__ALL__" for every user of its own list. Only a set whose
// names would not fit the form goes as "__ALL__" still.
TEST_F(UserSetNamesTest, WriteNamesEachMemberForAnotherDomain) {
  const UserSet some = setOf({2, 0});
  const auto written = [](const UserSet& set) {
    const EachMemberScope eachMember;
    std::vector<std::uint8_t> out;
    EXPECT_GT(writenetchars(&out, &set), 0);
    return out;
  };
  EXPECT_EQ(written(*curdbdom()->allUsers), namesForm("`ann`bob`carl`dora`"));
  EXPECT_EQ(written(some), namesForm("`ann`carl`"));
  // Outside the scope a set of all users is "__ALL__" again.
  std::vector<std::uint8_t> plain;
  writenetchars(&plain, curdbdom()->allUsers.get());
  EXPECT_EQ(plain, namesForm("`__ALL__`"));

  // Users enough that their names pass the most the reader takes.
  const std::string padding(40, 'x');
  for (int i = 0; i < 1000; ++i) {
    const std::string name = padding + std::to_string(i);
    setbit(curdbdom()->allUsers.get(), adduserentry(name.c_str(), name.c_str(), "", ""));
  }
  EXPECT_EQ(written(*curdbdom()->allUsers), namesForm("`__ALL__`"));
}

TEST_F(UserSetNamesTest, ReadNames) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t available;  // 0: all of bytes
    int want;
    std::vector<int> members;  // starting from {3}
    bool logged;
  };
  // Read by the server of the database: a name its table lacks is no one.
  curdbdom()->kind = DBDOM_SERVED;
  std::vector<std::uint8_t> cut = namesForm("`bob`carl`");
  const Case cases[] = {
      {"names", namesForm("`bob`carl`"), 0, 15, {1, 2, 3}, false},
      {"unknown names are skipped", namesForm("`zed`bob``"), 0, 15, {1, 3}, false},
      {"all users", namesForm("`bob`__ALL__`"), 0, 18, {0, 1, 2, 3}, false},
      {"a name without its closing quote", namesForm("`bob`carl"), 0, 14, {1, 3}, false},
      {"zero length", {0, 0, 0, 0}, 0, 4, {3}, false},
      // A refused length is a failure: the message cannot be followed past it.
      {"length too large", {0, 0, 0x78, 0x01}, 0, -1, {3}, true},
      {"negative length", {0xff, 0xff, 0xff, 0xfe}, 0, -1, {3}, true},
      {"length below its own four bytes", {0, 0, 0, 2, '`'}, 0, -1, {3}, true},
      {"shorter than the length says", cut, cut.size() - 1, -1, {3}, false},
      {"no length word", {0, 0}, 0, -1, {3}, false},
      // The text ends at the length, even without a NUL.
      {"no NUL", {0, 0, 0, 9, '`', 'b', 'o', 'b', '`', 'a', 'n', 'n', '`'}, 0, 9, {1, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    UserSet set = setOf({3});
    std::size_t available = c.available ? c.available : c.bytes.size();
    EXPECT_EQ(readnetchars(c.bytes.data(), available, &set), c.want);
    std::vector<int> members;
    for (int i = 0; i < nbits(&set); ++i) {
      if (testbit(&set, i)) members.push_back(i);
    }
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(log.text().find("readnetchars: nbytes too large") != std::string::npos, c.logged);
  }
}

// Read where no database is served (the web agent, a router), a name the
// table lacks is a user taken out whom a stored item holds: entered past the
// listed users once, and kept, so that the set written back names him.
TEST_F(UserSetNamesTest, AClientEntersANameItsTableLacks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> members;  // starting from {3}
  };
  const Case cases[] = {
      {"a name the table lacks", "`bob`zed`", {1, 3, 4}},
      {"the same name again", "`zed`", {3, 4}},
      {"another one", "`yan`ann`", {0, 3, 5}},
      {"no row for no name or all users", "`(null)``__ALL__`", {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet set = setOf({3});
    const std::vector<std::uint8_t> bytes = namesForm(c.text);
    EXPECT_EQ(readnetchars(bytes.data(), bytes.size(), &set), static_cast<int>(bytes.size()));
    std::vector<int> members;
    set.forEachMember([&](int m) { members.push_back(m); });
    EXPECT_EQ(members, c.members);
  }
  EXPECT_STREQ(usernamebyid(4), "zed");
  EXPECT_STREQ(usernamebyid(5), "yan");
  EXPECT_EQ(testbit(curdbdom()->allUsers.get(), 4), 0);
  std::vector<std::uint8_t> out;
  const UserSet back = setOf({1, 4});
  writenetchars(&out, &back);
  EXPECT_EQ(out, namesForm("`bob`zed`"));
}

// The writer refuses exactly the lengths the reader refuses, so a set it
// sends is never half read.
TEST_F(UserSetNamesTest, LargestSetTheReaderTakesIsTheLargestWritten) {
  // Each long name takes 100 bytes of text ("<99 characters>`"); the text
  // also has its opening '`', and the length counts its own four bytes and
  // the NUL: 6 + 307 * 100 + (short name + 1).
  UserSet longNames;
  for (int i = 0; i < 307; ++i) {
    std::string name = std::string(95, 'x') + std::to_string(1000 + i);
    setbit(&longNames, adduserentry(name.c_str(), "", "", ""));
  }
  const int taken = adduserentry(std::string(13, 't').c_str(), "", "", "");
  const int refused = adduserentry(std::string(14, 'r').c_str(), "", "", "");
  struct Case {
    const char* name;
    int lastMember;
    int wantWritten;  // -1: refused, nothing appended
  };
  const Case cases[] = {
      {"30720 bytes written and read back", taken, 30720},
      {"30721 bytes refused", refused, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet set = longNames;
    setbit(&set, c.lastMember);
    LogCapture log;
    std::vector<std::uint8_t> out = {0xee};
    EXPECT_EQ(writenetchars(&out, &set), c.wantWritten);
    if (c.wantWritten < 0) {
      EXPECT_EQ(out.size(), 1u);
      EXPECT_NE(log.text().find("writenetchars: nbytes too large 30721"), std::string::npos)
          << log.text();
      continue;
    }
    ASSERT_EQ(out.size(), 1u + static_cast<std::size_t>(c.wantWritten));
    UserSet back;
    EXPECT_EQ(readnetchars(out.data() + 1, out.size() - 1, &back), c.wantWritten);
    EXPECT_EQ(diffbits(&back, &set), 0);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(UserSetNamesTest, BothFormsRoundTrip) {
  UserSet set = setOf({1, 3});
  for (int names : {0, 1}) {
    SCOPED_TRACE(names);
    std::vector<std::uint8_t> out;
    int written = writenetset(&out, &set, names);
    UserSet back;
    EXPECT_EQ(readnetset(out.data(), out.size(), &back, names), written);
    EXPECT_EQ(diffbits(&back, &set), 0);
  }
}

TEST_F(UserSetNamesTest, PrintBits) {
  UserSet set = setOf({0, 2, 7});
  ::testing::internal::CaptureStdout();
  printbits(&set);
  printbits(nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ann, carl, (null), \n");
}

}  // namespace
}  // namespace tallro
