/*
 * Turns number texts into 32-bit integers. parseNumber takes the sign and prefix, then hands the
 * rest to one of three digit loops, which add up in unsigned arithmetic because it wraps where
 * signed overflow would be undefined.
 */
#include "runtime/parse_number.h"

namespace tallro {
namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// "18" gives 1 * 8 + 8 = 16. Like the other loops it needs a non-null text.
std::int32_t parseOctal(const char* text) {
  std::uint32_t value = 0;
  for (; isDecimalDigit(*text); ++text) value = value * 8 + static_cast<std::uint32_t>(*text - '0');
  return static_cast<std::int32_t>(value);
}

std::int32_t parseDecimal(const char* text) {
  std::uint32_t value = 0;
  for (; isDecimalDigit(*text); ++text)
    value = value * 10 + static_cast<std::uint32_t>(*text - '0');
  return static_cast<std::int32_t>(value);
}

std::int32_t parseHex(const char* text) {
  std::uint32_t value = 0;
  for (int digit; (digit = hexDigit(*text)) >= 0; ++text) {
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t parseNumber(const char* text) {
  if (text == nullptr) return 0;
  bool negative = false;
  if (*text == '-' || *text == '+') {
    negative = *text == '-';
    ++text;
  }
  std::int32_t value;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    value = parseHex(text + 2);
  } else if (text[0] == '0') {
    // For "0" alone the loop sees no digit and gives 0.
    value = parseOctal(text + 1);
  } else {
    value = parseDecimal(text);
  }
  // Negated as unsigned, since -INT32_MIN does not fit.
  if (negative) value = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(value));
  return value;
}

}  // namespace tallro
