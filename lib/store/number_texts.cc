/*
 * Turns text into numbers and numbers into text; a null text or one with no leading number reads
 * as 0, and trailing text is ignored, so "12abc" gives 12.
 */
#include "store/number_texts.h"

#include <cstdio>

namespace tallro {

int scanIntText(const char* text) {
  int value = 0;
  if (text == nullptr || std::sscanf(text, "%d", &value) != 1) return 0;
  return value;
}

float scanFloatText(const char* text) {
  float value = 0;
  if (text == nullptr || std::sscanf(text, "%f", &value) != 1) return 0;
  return value;
}

std::string intToText(int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return buf;
}

std::string doubleToText(double value) {
  // Large values need more than a fixed buffer: size the text first.
  int length = std::snprintf(nullptr, 0, "%0.2f", value);
  // The length excludes the terminating null, hence the + 1 in the second call.
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%0.2f", value);
  return text;
}

}  // namespace tallro
