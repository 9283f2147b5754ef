// Conversions between numbers and their texts.
#pragma once

#include <string>

namespace tallro {

// A decimal integer or a float read as scanf's "%d" / "%f" would (leading
// blanks skipped, reading stops at the first character that does not belong);
// 0 for a null text or one that does not start with a number.
int scanIntText(const char* text);
float scanFloatText(const char* text);
// "%d" and "%0.2f".
std::string intToText(int value);
std::string doubleToText(double value);

}  // namespace tallro
