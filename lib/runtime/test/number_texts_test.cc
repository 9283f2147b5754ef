/*
 * Runs tables of sample values through the conversions between numbers and text. The first test
 * hands each text to both the integer and the float scanner, and the second writes doubles and
 * ints and compares the exact characters.
 */
#include "runtime/number_texts.h"

#include <gtest/gtest.h>

namespace tallro {
namespace {

TEST(NumberTextsTest, ReadingNumbers) {
  struct Case {
    const char* text;
    int integer;
    float real;
  } cases[] = {
      {"42", 42, 42.0f},    {"  -17 apples", -17, -17.0f},
      {"+8", 8, 8.0f},      {"3.75", 3, 3.75f},
      {"12abc", 12, 12.0f}, {"abc", 0, 0.0f},
      {"", 0, 0.0f},        {nullptr, 0, 0.0f},
      {"-0.5", 0, -0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(scanIntText(c.text), c.integer);
    EXPECT_FLOAT_EQ(scanFloatText(c.text), c.real);
  }
}

TEST(NumberTextsTest, WritingNumbers) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0.00"},
      {1.5, "1.50"},
      {-2.345, "-2.35"},
      {1e20, "100000000000000000000.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(doubleToText(c.value), c.text);
  }
  EXPECT_EQ(intToText(0), "0");
  // INT_MIN is built by subtraction because 2147483648 does not fit an int literal.
  EXPECT_EQ(intToText(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(intToText(99999), "99999");
}

}  // namespace
}  // namespace tallro
