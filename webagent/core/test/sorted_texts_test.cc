/*
 * Sorts C strings in place by their bytes, not by any language's order, so "Zoo" comes before
 * "ann" and an accented letter after "zoo".
 */
#include "webagent/core/sorted_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallro::webagent {
namespace {

TEST(SortedTextsTest, SortsByBytes) {
  struct Case {
    const char* name;
    std::vector<const char*> texts;
    std::vector<std::string> sorted;
  } cases[] = {
      {"empty", {}, {}},
      {"one", {"b"}, {"b"}},
      {"upper case first", {"bob", "Ann", "ann", "Bob"}, {"Ann", "Bob", "ann", "bob"}},
      {"prefix first", {"abc", "ab", "", "a"}, {"", "a", "ab", "abc"}},
      {"bytes above 127 last",
       {"\xc3\xa9t\xc3\xa9", "zoo", "Zoo"},
       {"Zoo", "zoo", "\xc3\xa9t\xc3\xa9"}},
      {"duplicates kept", {"x", "a", "x"}, {"a", "x", "x"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sortStrings(c.texts);
    // Copying into strings compares the contents; the vectors of pointers would compare addresses.
    EXPECT_EQ(std::vector<std::string>(c.texts.begin(), c.texts.end()), c.sorted);
  }
}

}  // namespace
}  // namespace tallro::webagent
