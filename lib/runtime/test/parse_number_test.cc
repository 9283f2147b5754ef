/*
 * Pins down how C-style number texts become 32-bit integers. One table goes through the full
 * parser, which handles sign and base prefix, and the other calls the octal, decimal and hex digit
 * loops directly. Text that cannot be read gives 0, and reading stops at the first character that
 * does not fit.
 */
#include "runtime/parse_number.h"

#include <gtest/gtest.h>

#include <climits>

namespace tallro {
namespace {

TEST(ParseNumberTest, SignsBasesAndStops) {
  struct Case {
    const char* text;
    std::int32_t expected;
  } cases[] = {
      {"0x1F", 31},
      {"0X1f", 31},
      {"0xabcdef", 0xabcdef},
      {"010", 8},
      {"-12", -12},
      {"+12", 12},
      {" 5", 0},  // blanks are not skipped
      {"\t5", 0},
      {"", 0},
      {"0", 0},
      {"-", 0},
      {"x12", 0},
      {"0x", 0},
      {"0xg", 0},
      {"12abc", 12},
      {"0x1F @0x1e0", 31},
      {"019", 17},  // octal takes 8 and 9 at base 8
      {"08", 8},
      {"-0x10", -16},
      {"-010", -8},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MIN},  // wraps
      {"-2147483648", INT32_MIN},
      {"4294967295", -1},
      {"4294967296", 0},
      {"0xffffffff", -1},
      {"0x80000000", INT32_MIN},
      {"0x100000001", 1},
      {"0xffffffc4", -60},
      {"--5", 0},
      {"+-5", 0},
  };
  for (const Case& c : cases) {
    // The quotes make leading blanks and the empty text visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Overflow keeps the low 32 bits: 0x100000001 gives 1, and 0xffffffc4 is 2^32 - 60, so it
    // gives -60.
    EXPECT_EQ(parseNumber(c.text), c.expected);
  }
  EXPECT_EQ(parseNumber(nullptr), 0);
}

TEST(ParseNumberTest, DigitLoops) {
  struct Case {
    const char* name;
    // A function pointer lets the three loops share one table.
    std::int32_t (*parse)(const char*);
    const char* text;
    std::int32_t expected;
  } cases[] = {
      {"octal", parseOctal, "777", 511},
      {"octal with 9", parseOctal, "19", 17},
      {"octal stops", parseOctal, "7x", 7},
      {"decimal", parseDecimal, "12345", 12345},
      {"decimal stops at a sign", parseDecimal, "12-3", 12},
      {"decimal takes no sign", parseDecimal, "-3", 0},
      {"hex", parseHex, "DeadBeef", static_cast<std::int32_t>(0xdeadbeef)},
      {"hex stops", parseHex, "fg", 15},
      {"hex empty", parseHex, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parse(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tallro
