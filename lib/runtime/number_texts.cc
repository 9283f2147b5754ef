/*
 * Converts numbers to and from text; both scanners test sscanf's count of converted items, so a
 * text without a leading number gives 0 rather than a failure.
 */
#include "runtime/number_texts.h"

#include <cstdio>

#include "runtime/logging.h"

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

std::string intToText(int value) { return std::to_string(value); }

std::string doubleToText(double value) { return formatText("%0.2f", value); }

}  // namespace tallro
