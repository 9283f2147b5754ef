/*
 * Checks the message catalogues: how their files are parsed, which language answers, when a
 * translation is refused, and how the error reporters use them. catopen loads catalogue files into
 * per-language slots, and catgets looks a text up by set and position in the slot of the current
 * language, falling back to the caller's default text. The fixture writes the files below a
 * temporary root, so they must be written before the catopen that is to load them. Slots and
 * language are process-wide. SameConversions, splitLocale and expandCatalogPath are checked on
 * their own.
 */
#include "runtime/message_catalogues.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "testsupport/catalogue_root.h"

namespace tallro {
namespace {

using testing::CatalogueRoot;
using testing::ScopedEnv;

// Catalogues read below a temporary installation root.
class CatalogueTest : public ::testing::Test {
 protected:
  void writeCatalogue(const std::string& language, const std::string& text) {
    root_.write(language, text);
  }

  CatalogueRoot root_;
};

// Does not occur in the grammar files, so getting it back means that the lookup missed.
constexpr const char* kDefault = "built-in";

TEST_F(CatalogueTest, FileGrammar) {
  struct Case {
    const char* name;
    const char* file;
    int set;
    int message;
    const char* expected;  // kDefault when the lookup should miss
  } cases[] = {
      {"position, not number", "$set 1\n1 Hello\n5 World\n", 1, 2, "World"},
      {"number past the list", "$set 1\n1 Hello\n5 World\n", 1, 5, kDefault},
      {"first message", "$set 1\n1 Hello\n", 1, 1, "Hello"},
      {"empty text takes a place", "$set 1\n1 a\n3 \n4 b\n", 1, 2, ""},
      {"after an empty text", "$set 1\n1 a\n3 \n4 b\n", 1, 3, "b"},
      {"bare number takes none", "$set 1\n1 a\n3\n4 b\n", 1, 2, "b"},
      {"bare number at the end", "$set 1\n1 a\n2", 1, 2, kDefault},
      {"any one separator", "$set 1\n1\tTab\n2:Colon\n", 1, 2, "Colon"},
      {"escapes join lines", "$set 1\n1 first\\n\\\nsecond\\n\\\nthird\n", 1, 1,
       "first\nsecond\nthird"},
      {"continued without escape", "$set 1\n1 a\\\nb\n", 1, 1, "a\\\nb"},
      {"escape drops the rest", "$set 1\n1 x\\ny\\\nz\n", 1, 1, "x\nz"},
      {"single line keeps escapes", "$set 1\n1 a\\nb\n", 1, 1, "a\\nb"},
      {"last line keeps escapes", "$set 1\n1 a\\\nb\\nc\n", 1, 1, "a\\\nb\\nc"},
      {"continued by an empty line", "$set 1\n1 a\\n\\\n\n2 b\n", 1, 2, "b"},
      {"skipped set is empty", "$set 2\n1 two\n$set 5\n1 five\n", 3, 1, kDefault},
      {"set after a gap", "$set 2\n1 two\n$set 5\n1 five\n", 5, 1, "five"},
      {"set before the first", "$set 2\n1 two\n", 1, 1, kDefault},
      {"earlier set grows", "$set 2\n1 a\n$set 1\n1 b\n$set 2\n2 c\n", 2, 2, "c"},
      {"messages before a set", "1 early\n$set\n1 zero\n$set 1\n1 one\n", 1, 1, "one"},
      {"comments and zero", "$set 1\n$ note\n# x\n0 zero\n\n 2 indented\n1 one\n", 1, 2, kDefault},
      {"numbers below one", "$set 1\n1 first\n", 0, -3, "first"},
      {"carriage returns", "$set 1\r\n1 Hi\r\n", 1, 1, "Hi"},
      {"blank after $set", "$set \t3\n1 three\n", 3, 1, "three"},
      {"far set number", "$set 2000000000\n1 far\n", 2000000000, 1, "far"},
  };
  // Messages are found by their position within a set, whatever number the file gives: "1 Hello"
  // and "5 World" are messages 1 and 2. A number followed by a separator takes a place even with
  // empty text, while a bare number takes none. In a continued line, a \n escape becomes a line
  // feed and drops the rest of that line, so "x\ny\" followed by "z" gives x, a line feed and z.
  // Without the escape, the backslash and the line break are both kept. Single and last lines stay
  // literal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A slot that is already loaded is not read again, so without the reset the first case's file
    // would answer for the others.
    resetCatalogues();
    writeCatalogue("En_US", c.file);
    CatalogueDescriptor cat = catopen("tallro");
    EXPECT_STREQ(catgets(cat, c.set, c.message, kDefault), c.expected);
  }
}

TEST_F(CatalogueTest, DefaultsWhenTheCatalogueCannotAnswer) {
  writeCatalogue("En_US", "$set 1\n1 Hello\n");
  CatalogueDescriptor cat = catopen("tallro");
  // The descriptor is the catalogue name itself; the texts live in shared slots and do not hang on
  // it.
  EXPECT_STREQ(cat, "tallro");
  EXPECT_EQ(processCatalogue(), cat);
  EXPECT_STREQ(catgets(cat, 1, 1, kDefault), "Hello");
  EXPECT_STREQ(catgets(nullptr, 1, 1, kDefault), kDefault);
  EXPECT_STREQ(catgets(cat, 2, 1, kDefault), kDefault);
  {
    // The variable is read at each lookup, as it works on a catalogue that is already open, and
    // just the exact value "TRUE" switches the texts off.
    ScopedEnv off("NOTALYCATGETS", "TRUE");
    EXPECT_STREQ(catgets(cat, 1, 1, kDefault), kDefault);
  }
  for (const char* other : {"true", "1", ""}) {
    SCOPED_TRACE(other);
    ScopedEnv notOff("NOTALYCATGETS", other);
    EXPECT_STREQ(catgets(cat, 1, 1, kDefault), "Hello");
  }
  EXPECT_EQ(catclose(cat), 0);
  EXPECT_STREQ(catgets(cat, 1, 1, kDefault), "Hello");  // texts stay after catclose
}

TEST_F(CatalogueTest, TheCurrentLanguageChoosesTheSlot) {
  writeCatalogue("En_US", "$set 1\n1 Hello\n");
  writeCatalogue("De", "$set 1\n1 Hallo\n");
  CatalogueDescriptor cat = catopen("tallro");
  struct Case {
    const char* language;
    const char* expected;
  } cases[] = {
      {nullptr, "Hello"}, {"En_US", "Hello"}, {"De", "Hallo"},
      {"de", "Hello"},    {"Fr", kDefault},   {"Klingon", "Hello"},
  };
  // The language is also consulted at lookup time, so one descriptor serves them all. Names match
  // case-sensitively, and an unknown name such as "de" or "Klingon" uses the En_US slot. "Fr" is a
  // known language without a file, so it gives the default text and not the English one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "(none)");
    setCatLanguage(c.language);
    if (c.language)
      EXPECT_STREQ(getCatLanguage(), c.language);
    else
      EXPECT_EQ(getCatLanguage(), nullptr);
    EXPECT_STREQ(catgets(cat, 1, 1, kDefault), c.expected);
  }
}

TEST_F(CatalogueTest, AMissingSlotIsTriedAgainUntilALoadedOneIsReached) {
  writeCatalogue("De", "$set 1\n1 Hallo\n");
  CatalogueDescriptor cat = catopen("tallro");
  writeCatalogue("En_US", "$set 1\n1 Hello\n");
  writeCatalogue("Es", "$set 1\n1 Hola\n");
  // The second call walks the slots again: En_US is missing and gets loaded, then the walk meets
  // De, loaded by the first call, and ends there. Es comes later and is not tried, although its
  // file now exists.
  catopen("tallro");
  EXPECT_STREQ(catgets(cat, 1, 1, kDefault), "Hello");  // slot 0 loaded on the second call
  setCatLanguage("Es");
  EXPECT_STREQ(catgets(cat, 1, 1, kDefault), kDefault);  // the loaded De slot stopped the walk
  setCatLanguage("De");
  EXPECT_STREQ(catgets(cat, 1, 1, kDefault), "Hallo");
}

// A caller passes its arguments to fit the default text, so a translation with other conversions
// would make printf read the wrong ones. catgets compares the two texts and returns the default on
// a mismatch. Width, precision and a literal percent do not count, which lets message 5 through.
// Message 7 is refused even though it would merely ignore an argument.
TEST_F(CatalogueTest, ATranslationTakingOtherArgumentsIsNotUsed) {
  writeCatalogue("En_US",
                 "$set 1\n"
                 "1 Tag %s, %d\n"       // matches
                 "2 %d %s\n"            // swapped
                 "3 Speicher: %s %s\n"  // one too many
                 "4 kaputt %n\n"        // writes through an argument
                 "5 %5d / %-3.2s%%\n"   // widths and a literal percent
                 "6 %ld\n"              // other length
                 "7 text ohne\n"        // no conversions at all
                 "8 ende %\n");         // broken conversion
  CatalogueDescriptor cat = catopen("tallro");
  struct Case {
    int message;
    const char* defaultText;
    bool used;
  } cases[] = {
      {1, "day %s, %d", true}, {2, "%s %d", false}, {3, "memory: %s", false}, {4, "broken", false},
      {5, "%d of %s%%", true}, {6, "%d", false},    {7, "%s", false},         {8, "end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The checks below compare addresses, not contents: a refused translation yields the very
    // pointer that was passed in.
    const char* text = catgets(cat, 1, c.message, c.defaultText);
    if (c.used)
      EXPECT_NE(text, c.defaultText);
    else
      EXPECT_EQ(text, c.defaultText);
  }
}

TEST(ConversionTest, SameConversions) {
  struct Case {
    const char* original;
    const char* translated;
    int same;
  } cases[] = {
      {"%s %d", "%s und %d", 1},
      {"%s %d", "%d %s", 0},
      {"%d", "%i", 1},
      {"%x", "%u", 1},
      {"%f", "%.2e", 1},
      {"%d", "%f", 0},
      {"%s", "%p", 0},
      {"%*d", "%d", 0},
      {"%*d", "%-*d", 1},
      {"%hd", "%d", 0},
      {"%lld", "%lld", 1},
      {"100%%", "100 %% ", 1},
      {"%%d", "%d", 0},
      {"%1$s %2$d", "%1$s %2$d", 1},
      {"%s %d", "%2$d %1$s", 0},
      {"%s", "%s%n", 0},
      {"%s", "%s %", 0},
      {"%s", "%s %y", 0},
      {"%m", "errno %m", 1},
      {"%d", "%*1$d", 0},
      {"plain", "auch schlicht", 1},
  };
  // Conversions must agree in order, argument type and length: %d matches %i and %x matches %u,
  // but %hd does not match %d. A star takes an argument of its own, so it has to appear on both
  // sides. Positions such as %2$d do not make a reordered text acceptable, and an unfinished or
  // unknown conversion in the translation fails the comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.original) + " | " + c.translated);
    EXPECT_EQ(SameConversions(c.original, c.translated), c.same);
  }
}

TEST(LocaleTest, SplitLocale) {
  struct Case {
    const char* locale;
    const char* language;
    const char* territory;
    const char* codeset;
  } cases[] = {
      {"de_DE.ISO8859-1", "de", "DE", "ISO8859-1"}, {"en_US.ISO_8859-1", "en", "US", "ISO_8859-1"},
      {"fr_CA", "fr", "CA", "untouched"},           {"C.UTF-8", "C", "untouched", "UTF-8"},
      {"no", "no", "untouched", "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // Parts missing from the locale leave their output as it was, so a caller must give each one a
    // starting value.
    std::string language = "untouched", territory = "untouched", codeset = "untouched";
    splitLocale(c.locale, &language, &territory, &codeset);
    EXPECT_EQ(language, c.language);
    EXPECT_EQ(territory, c.territory);
    EXPECT_EQ(codeset, c.codeset);
  }
  std::string language;
  // Null outputs are allowed for parts the caller does not want.
  splitLocale("it_IT.UTF-8", &language, nullptr, nullptr);
  EXPECT_EQ(language, "it");
}

TEST(LocaleTest, ExpandCatalogPath) {
  struct Case {
    const char* pathTemplate;
    const char* locale;
    const char* expected;
  } cases[] = {
      {"/lib/%L/x", "de_DE.UTF-8", "/lib/de_DE.UTF-8/x"},
      {"/lib/%l/x", "de_DE.UTF-8", "/lib/de/x"},
      {"/lib/%l/%N/rest", "de_DE", "/lib/de/tallro.msg"},
      {"/lib", "fr", "/lib/fr/tallro.msg"},
      {"/lib/%N", "fr", "/lib/tallro.msg"},
      {"50%%/%L", "no", "50%%/no"},
      {"/lib/%L", "", "/lib/%L"},
  };
  // %L stands for the whole locale, %l for its language and %N for the file name. %N ends the
  // path, so "/rest" after it is dropped. A template without conversions gets the language and
  // file name appended: "/lib" with "fr" becomes "/lib/fr/tallro.msg". "%%" stays doubled, and an
  // empty locale leaves the template unexpanded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathTemplate);
    std::string path = c.pathTemplate;
    expandCatalogPath(&path, c.locale, "tallro");
    EXPECT_EQ(path, c.expected);
  }
}

TEST_F(CatalogueTest, ReportersTakeTheirTextsFromTheProcessCatalogue) {
  // The "-" entries hold places, because the reporters look their texts up by position: 5 for
  // nxdbdom, 8 for OutOfMem, and 9 and 10 for stucklock with and without an error number.
  writeCatalogue("En_US",
                 "$set 12\n"
                 "1 -\n2 -\n3 -\n4 -\n"
                 "5 Datenbank fehlt: %s\n"
                 "6 -\n7 -\n"
                 "8 Kein Speicher in %s()\n"
                 "9 Sperre %s haengt, Fehler %d\n"
                 "10 Sperre %d\n");  // takes an int where the default takes a text
  // The result can be dropped because the reporters go through the process catalogue, which this
  // call sets; the child processes below inherit it.
  catopen("tallro");
  EXPECT_EXIT(OutOfMem("evnew"), ::testing::ExitedWithCode(1), "Kein Speicher in evnew\\(\\)");
  EXPECT_EXIT(nxdbdom("nowhere"), ::testing::ExitedWithCode(1), "Datenbank fehlt: nowhere");
  EXPECT_EXIT(stucklock("locks/x", 13), ::testing::ExitedWithCode(1),
              "Sperre locks/x haengt, Fehler 13");
  // Message 10 expects an int where the lock path is passed, so it is refused and the built-in
  // text appears.
  EXPECT_EXIT(stucklock("locks/x", 0), ::testing::ExitedWithCode(1),
              "Stuck lock file--try again in 5 minutes\n  \\(\"locks/x\"\\)");
}

}  // namespace
}  // namespace tallro
