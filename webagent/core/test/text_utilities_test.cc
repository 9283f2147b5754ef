/*
 * Finds, replaces and changes text by bytes. Results go to a string the caller passes, and the
 * return value tells how many matches there were or where.
 */
#include "webagent/core/text_utilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallro::webagent {
namespace {

TEST(TextUtilitiesTest, ReplaceAll) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    std::size_t count;
    const char* expected;
  };
  // The search goes on behind each match, so "aaaa" holds "aa" twice, not three times. An empty
  // pattern matches nothing.
  const Case cases[] = {
      {"a-X-b-X", "X", "YY", 2, "a-YY-b-YY"},
      {"aaaa", "aa", "b", 2, "bb"},  // without overlapping
      {"abc", "x", "y", 0, "abc"},
      {"abc", "", "y", 0, "abc"},
      {"", "x", "y", 0, ""},
      {"XX", "X", "", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old contents must be gone even when nothing matches.
    std::string out = "previous";
    EXPECT_EQ(strReplaceAll(&out, c.text, c.pattern, c.replacement), c.count);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(TextUtilitiesTest, OccurrencesStopAtTheirLimit) {
  const std::string text(3000, 'a');
  std::vector<std::size_t> positions;
  EXPECT_EQ(findAllOccurrences(&positions, text, "a"), TEXT_OCCURRENCE_MAX);
  EXPECT_EQ(positions.back(), TEXT_OCCURRENCE_MAX - 1);
  std::string out;
  EXPECT_EQ(strReplaceAll(&out, text, "a", "b"), TEXT_OCCURRENCE_MAX);
  // Matches past the limit are copied unchanged: 1024 are replaced and 1976 stay.
  EXPECT_EQ(out, std::string(TEXT_OCCURRENCE_MAX, 'b') + std::string(3000 - 1024, 'a'));
}

TEST(TextUtilitiesTest, SmallOnes) {
  std::string out;
  // The result is the offset just behind the replacement: the match at 2 plus two new characters
  // gives 4.
  EXPECT_EQ(strReplaceFirst(&out, "a-X-b-X", "X", "YY"), 4u);
  EXPECT_EQ(out, "a-YY-b-X");
  EXPECT_EQ(strReplaceFirst(&out, "abc", "X", "YY"), std::string::npos);
  EXPECT_EQ(out, "abc");
  std::string holder = "ab";
  strAppendAlloc(&holder, "cd");
  EXPECT_EQ(holder, "abcd");
  std::string mixed = "MiXeD \xC3\x89";
  strToLower(&mixed);
  // Only ASCII letters change; the two bytes of the accented capital stay.
  EXPECT_EQ(mixed, "mixed \xC3\x89");
  EXPECT_TRUE(isBlankText(" \t\r\n"));
  EXPECT_TRUE(isBlankText(""));
  EXPECT_FALSE(isBlankText(" x "));
  EXPECT_EQ(findSubstring("abcabc", "ca"), 2u);
  EXPECT_EQ(findSubstring("abc", "x"), std::string::npos);
}

}  // namespace
}  // namespace tallro::webagent
