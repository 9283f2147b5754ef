#include "runtime/case_folding.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

namespace tallro {
namespace {

TEST(CaseFoldingTest, EveryLetterOfUtf8TextIsFolded) {
  struct Case {
    const char* name;
    std::string text;
    std::string folded;
  } const cases[] = {
      {"ASCII", "Budget REVIEW 2026", "budget review 2026"},
      {"Latin-1 letters", "CAFÉ Ærø ÅÄÖ Ñ", "café ærø åäö ñ"},
      {"Greek", "ΣΟΦΊΑ", "σοφία"},
      {"Cyrillic", "МОСКВА", "москва"},
      {"already lower", "café", "café"},
      {"no letters", "12:30 — €5", "12:30 — €5"},
      {"four-byte characters", "\xF0\x9F\x98\x80 OK", "\xF0\x9F\x98\x80 ok"},
      // Bytes that are no UTF-8 character stay as they are.
      {"Latin-1 byte", "CAF\xC9", "caf\xC9"},
      {"cut sequence at the end", "AB\xC3", "ab\xC3"},
      {"stray continuation byte", "A\x80\x42", "a\x80\x62"},
      {"NUL inside", std::string("A\0B", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldCase(c.text), c.folded);
  }
}

// A search finds a word whatever form of a letter it was typed with: the
// forms that share one upper-case letter fold alike.
TEST(CaseFoldingTest, TheFormsOfOneLetterFoldAlike) {
  struct Case {
    const char* name;
    std::string one;
    std::string other;
  } const cases[] = {
      {"final sigma", "ΟΔΟΣ", "οδος"},
      {"final sigma in lower case", "σοφίας", "ΣΟΦΊΑΣ"},
      {"long s", "Ma\u017F\u017Fe", "MASSE"},
      {"micro sign", "5 \u00B5m", "5 \u039Cm"},
      {"Kelvin sign", "300 \u212A", "300 k"},
      {"capital sharp s", "STRA\u1E9EE", "stra\u00DFe"},
      {"lower case longer than upper case", "\u023A", "\u2C65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldCase(c.one), foldCase(c.other));
  }
}

// The pages write numbers by the process's locale: folding never moves it.
TEST(CaseFoldingTest, TheProcessLocaleStaysAsItIs) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  EXPECT_EQ(foldCase("ÉTÉ"), "été");
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
  char number[16];
  std::snprintf(number, sizeof number, "%.1f", 1.5);
  EXPECT_STREQ(number, "1.5");
  EXPECT_EQ(MB_CUR_MAX, 1u);
}

}  // namespace
}  // namespace tallro
