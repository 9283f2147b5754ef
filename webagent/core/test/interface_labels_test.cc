/*
 * Holds each label table to two sources: its English default texts, and a message catalogue
 * generated for the tests. One shared list of cases names, for each table, its loader, its
 * accessor, the catalogue messages behind its entries and the English words. The fixture builds a
 * "De" catalogue from those same message numbers, so a wrong number shows up as a wrong text. A
 * test selects a language, runs a loader and only then reads the tables, because they keep the
 * texts of the last load. Language and tables outlive a test, so the fixture's destructor resets
 * both.
 */
#include "webagent/core/interface_labels.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/message_catalogues.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/scoped_env.h"

namespace tallro::webagent {
namespace {

using tallro::testing::CatalogueRoot;
using tallro::testing::ScopedEnv;

using Messages = std::vector<std::pair<int, int>>;  // set, message per entry

// Numbers count entries of one set upwards from first: consecutive(52, 4, 12) runs from 52.4 for
// January to 52.15 for December. A count of 0 gives an empty list.
Messages consecutive(int set, int first, int count) {
  Messages m;
  for (int i = 0; i < count; ++i) m.emplace_back(set, first + i);
  return m;
}

// messages and english run in parallel: entry i of the table comes from messages[i] and reads
// english[i] when no catalogue supplies it. The two lists must therefore have the same length and
// order as the table.
struct TableCase {
  const char* name;
  void (*load)();
  LabelTable (*table)();
  Messages messages;
  std::vector<std::string> english;
};

// The generated catalogue and the checks over all tables both loop over this list, so a table
// added here is covered by both. The four filters share message 62.37, "All", as their first
// entry, which is why their numbers are spelled out instead of coming from consecutive().
const std::vector<TableCase>& tableCases() {
  static const std::vector<TableCase> cases = {
      {"month names",
       loadMonthNames,
       monthNames,
       consecutive(52, 4, 12),
       {"January", "February", "March", "April", "May", "June", "July", "August", "September",
        "October", "November", "December"}},
      {"am/pm", loadAmPmNames, amPmNames, consecutive(52, 16, 2), {"am", "pm"}},
      {"view day and month names",
       loadDayMonthNames,
       dayMonthNames,
       consecutive(59, 1, 19),
       {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "January",
        "February", "March", "April", "May", "June", "July", "August", "September", "October",
        "November", "December"}},
      {"access kinds",
       loadUiLabels,
       AccessKindNames,
       consecutive(45, 29, 2),
       {"Read Only", "Read & Write"}},
      {"responses",
       loadUiLabels,
       ResponseChoices,
       consecutive(62, 1, 10),
       {"Yes", "0", "No", "1", "Maybe", "2", "Uninterested", "3", "No Response", "4"}},
      {"on/off", loadUiLabels, OnOffChoices, consecutive(62, 11, 4), {"On", "1", "Off", "0"}},
      {"priorities",
       loadUiLabels,
       PriorityChoices,
       consecutive(62, 15, 6),
       {"High", "0", "Medium", "1", "Low", "2"}},
      {"availability filter",
       loadUiLabels,
       AvailabilityFilterNames,
       {{62, 37}, {62, 22}, {62, 23}},
       {"All", "A=Available", "U=Unavailable"}},
      {"response filter",
       loadUiLabels,
       ResponseFilterNames,
       {{62, 37}, {62, 26}, {62, 27}, {62, 28}, {62, 29}, {62, 30}, {62, 31}},
       {"All", "Responded", "No Response", "Y=Accepted", "N=Declined", "M=Maybe",
        "U=Uninterested"}},
      {"seen filter",
       loadUiLabels,
       SeenFilterNames,
       {{62, 37}, {62, 34}, {62, 35}},
       {"All", "S=Seen", "Unseen"}},
      {"completion filter",
       loadUiLabels,
       CompletionFilterNames,
       {{62, 37}, {62, 38}, {62, 39}, {62, 40}, {62, 41}},
       {"All", "Unseen", "Seen", "Incomplete", "Y=Completed"}},
      {"recurrences",
       loadUiLabels,
       RecurrenceNames,
       consecutive(62, 43, 10),
       {"Nonrecurring", "Daily", "Work-Daily", "Weekly", "Biweekly", "Monthly", "Bimonthly",
        "Quarterly", "Semi-Annually", "Annually"}},
      {"ordinals",
       loadUiLabels,
       OrdinalNames,
       consecutive(62, 55, 5),
       {"First", "Second", "Third", "Fourth", "Fifth"}},
      {"ordinals from the end",
       loadUiLabels,
       FromLastOrdinalNames,
       consecutive(62, 61, 5),
       {"Last", "Second from last", "Third from last", "Fourth from last", "Fifth from last"}},
      {"weekdays",
       loadUiLabels,
       WeekdayNames,
       consecutive(62, 67, 7),
       {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}},
      {"short weekdays",
       loadUiLabels,
       WeekdayShortNames,
       consecutive(62, 75, 7),
       {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}},
      {"permission choices",
       loadUiLabels,
       PermissionChoiceNames,
       consecutive(62, 83, 3),
       {"Default", "Open", "Custom"}},
  };
  return cases;
}

// Copies the entries into strings so that a comparison looks at their characters and not at
// pointers. A null entry becomes "(null)", since building a std::string from a null pointer is
// undefined.
std::vector<std::string> texts(LabelTable table) {
  std::vector<std::string> out;
  for (const char* text : table) out.push_back(text ? text : "(null)");
  return out;
}

// The fixture's text of a message: "<set>.<message> ü" (a UTF-8 letter, so
// a table that mangled bytes would show it).
std::string fixtureText(int set, int message) {
  return std::to_string(set) + "." + std::to_string(message) + " \xc3\xbc";
}

// A catalogue of every message of the sets the tables read. Messages are
// found by position, so each set is written without gaps.
std::string fixtureCatalogue() {
  // The highest message number used in each set. A set seen for the first time starts at 0, and
  // set 62 ends at 85, the last of the permission choices (83 + 3 - 1).
  std::map<int, int> last;
  for (const TableCase& c : tableCases())
    for (auto [set, message] : c.messages) last[set] = std::max(last[set], message);
  std::string text;
  for (auto [set, count] : last) {
    text += "$set " + std::to_string(set) + "\n";
    // Numbers that no table reads, such as 62.42, are written too; leaving one out would shift
    // each later message of its set.
    for (int m = 1; m <= count; ++m) text += std::to_string(m) + " " + fixtureText(set, m) + "\n";
  }
  return text;
}

class InterfaceLabelsTest : public ::testing::Test {
 protected:
  InterfaceLabelsTest() { root_.write("De", fixtureCatalogue()); }
  ~InterfaceLabelsTest() override {
    // The language has to change before the reload, which reads it. Both calls run while root_
    // still exists, as members are destroyed after the destructor's body.
    setCatLanguage(nullptr);
    loadInterfaceLabels();
  }

  // Loads nothing itself, so it checks the tables in whatever state the caller has left them.
  void expectEnglish() {
    for (const TableCase& c : tableCases()) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(texts(c.table()), c.english);
    }
  }

  CatalogueRoot root_;
};

TEST_F(InterfaceLabelsTest, WithoutACatalogueEveryTableHoldsTheEnglishTexts) {
  // If other tests ran earlier in the process, this first check depends on the reload in the
  // fixture's destructor.
  expectEnglish();  // before any load
  loadInterfaceLabels();
  expectEnglish();
}

TEST_F(InterfaceLabelsTest, EachEntryIsItsCatalogueMessage) {
  catopen("tallro");
  setCatLanguage("De");
  for (const TableCase& c : tableCases()) {
    SCOPED_TRACE(c.name);
    // Runs the loader named for this table instead of loadInterfaceLabels(), so each one is shown
    // to fill its table from the catalogue by itself.
    c.load();
    std::vector<std::string> want;
    for (auto [set, message] : c.messages) want.push_back(fixtureText(set, message));
    EXPECT_EQ(texts(c.table()), want);
  }
}

// Every request reloads the tables in its own language, so a German request
// leaves nothing German behind for an English one.
TEST_F(InterfaceLabelsTest, EachLoadFollowsTheCurrentLanguage) {
  catopen("tallro");
  setCatLanguage("De");
  loadInterfaceLabels();
  EXPECT_EQ(std::string(ResponseChoices()[0]), fixtureText(62, 1));
  setCatLanguage("En_US");
  loadInterfaceLabels();
  expectEnglish();
  setCatLanguage("De");
  loadInterfaceLabels();
  // Index 11 is December: the month names start at message 4, and 4 + 11 = 15.
  EXPECT_EQ(std::string(monthNames()[11]), fixtureText(52, 15));
}

// The fallback works entry by entry. The "Fr" catalogue ends at 62.3, so the first three responses
// come from it and the fourth, "1", is already a default.
TEST_F(InterfaceLabelsTest, MissingMessagesAndSwitchedOffCataloguesGiveTheDefaults) {
  root_.write("Fr", "$set 62\n1 Oui\n2 0\n3 Non\n");  // the rest of set 62 is missing
  catopen("tallro");
  setCatLanguage("Fr");
  loadUiLabels();
  EXPECT_EQ(texts(ResponseChoices()),
            (std::vector<std::string>{"Oui", "0", "Non", "1", "Maybe", "2", "Uninterested", "3",
                                      "No Response", "4"}));
  EXPECT_STREQ(AccessKindNames()[1], "Read & Write");  // set 45 missing altogether
  setCatLanguage("De");
  // The "De" catalogue exists and is selected, so English texts here can only come from the
  // variable. It has to be set before the load and stay set through it.
  ScopedEnv off("NOTALYCATGETS", "TRUE");
  loadInterfaceLabels();
  expectEnglish();
}

// The query decoder reads a chosen label back into its position; a text
// that is not in the table gives the first, neutral entry.
TEST_F(InterfaceLabelsTest, FindNameIndex) {
  loadInterfaceLabels();
  struct Case {
    LabelTable (*table)();
    const char* name;
    int index;
  } cases[] = {
      {ResponseFilterNames, "No Response", 2},
      {ResponseFilterNames, "  No   Response ", 2},
      {ResponseFilterNames, "No Response  ", 2},  // a trailing run of blanks
      {ResponseFilterNames, "U=Uninterested", 6},
      {ResponseFilterNames, "Seen", 0},  // a text of another table
      {ResponseFilterNames, "All", 0},
      {ResponseFilterNames, "no response", 0},
      {ResponseFilterNames, "", 0},
      {ResponseFilterNames, nullptr, 0},
      {CompletionFilterNames, "Seen", 2},
      {RecurrenceNames, "Semi-Annually", 8},
      {dayMonthNames, "March", kDayMonthNamesFirstMonth + 2},
      {dayMonthNames, "Sunday", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(findNameIndex(c.table(), c.name), c.index);
  }
  catopen("tallro");
  setCatLanguage("De");
  loadUiLabels();
  // The search uses the texts now loaded. Message 62.45 is entry 45 - 43 = 2, the place
  // "Work-Daily" has in English, while the English word itself no longer matches and gives 0.
  EXPECT_EQ(findNameIndex(RecurrenceNames(), ("  " + fixtureText(62, 45)).c_str()), 2);
  EXPECT_EQ(findNameIndex(RecurrenceNames(), "Work-Daily"), 0);
}

}  // namespace
}  // namespace tallro::webagent
