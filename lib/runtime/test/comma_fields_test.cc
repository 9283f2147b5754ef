/*
 * Checks how a line is cut into comma-separated fields and a text into lines, using small inputs
 * with their expected results. The splitting tests compare complete vectors, so a missing or extra
 * piece fails like a wrong one.
 */
#include "runtime/comma_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallro {
namespace {

// Trimming takes off only the outer blanks that quotes leave: in the case with two quoted commas,
// the closing quote, the blank after it and the next opening quote remain as three blanks inside
// the field.
TEST(CommaFields, SplitsTrimsAndKeepsQuotedCommas) {
  struct Case {
    const char* name;
    std::string line;
    std::size_t maxFields;
    // 0 sets no limit; with 127, a field of 200 characters keeps its first 127.
    std::size_t maxLength;
    std::vector<std::string> want;
  };
  const std::string longField(200, 'x');
  const Case cases[] = {
      {"plain fields", "a,b,c\n", 4, 0, {"a", "b", "c"}},
      {"blanks and tabs trimmed", " a \t,\tb ,  c\n", 4, 0, {"a", "b", "c"}},
      {"quoted comma kept, quotes become blanks",
       "\"Smith, J\",smith\n",
       4,
       0,
       {"Smith, J", "smith"}},
      {"quotes without a comma stay", "\"Bob\",bob\n", 4, 0, {"\"Bob\"", "bob"}},
      {"two quoted commas in one field", "\"a,b\" \"c,d\",e\n", 4, 0, {"a,b   c,d", "e"}},
      {"unpaired quote does not protect a comma", "a\"b,c\n", 4, 0, {"a\"b", "c"}},
      {"fields past the limit ignored", "a,b,c,d,e\n", 3, 0, {"a", "b", "c"}},
      {"empty trailing field counts", "room1,\n", 4, 0, {"room1", ""}},
      {"last line without a newline keeps its last field", "dave,dave", 4, 0, {"dave", "dave"}},
      {"a name alone without a newline is a field", "room1", 4, 0, {"room1"}},
      {"long field cut", longField + ",b\n", 4, 127, {std::string(127, 'x'), "b"}},
      {"no cut when 0", longField + "\n", 4, 0, {longField}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitCommaFields(c.line, c.maxFields, c.maxLength), c.want);
  }
}

TEST(CommaFields, FindFieldEndReportsAFieldWithoutEnd) {
  std::string line = "abc";
  EXPECT_EQ(FindFieldEnd(line, 0), std::string::npos);
  line = "abc\n";
  EXPECT_EQ(FindFieldEnd(line, 0), 3u);
  // The comma at 2 lies between the quotes at 0 and 4, so the field ends at 5. Each quote is
  // overwritten in the caller's string by one blank, which keeps all positions valid.
  line = "\"x,y\",z";
  EXPECT_EQ(FindFieldEnd(line, 0), 5u);
  EXPECT_EQ(line, " x,y ,z");
}

// A newline ends a line and does not open another: two ended lines give two entries, with no empty
// third.
TEST(CommaFields, SplitsTextIntoLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ended lines", "a\nb\n", {"a", "b"}},
      {"last line without newline", "a\nb", {"a", "b"}},
      {"empty lines kept", "a\n\nb\n", {"a", "", "b"}},
      {"CR at the very end dropped", "a\nb\r", {"a", "b"}},
      {"CR before each LF dropped", "a\r\nb\r\n", {"a", "b"}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitTextLines(c.text), c.want);
  }
}

}  // namespace
}  // namespace tallro
