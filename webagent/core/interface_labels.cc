/*
 * Holds the word lists of the interface, such as months, weekdays, responses and filters, as
 * tables that start out in English and can be reloaded from the message catalogue. Each table
 * pairs fixed message numbers and English defaults with the texts currently in use; the load
 * functions replace the texts, and the name functions hand out views of them. The tables are
 * shared by the whole process, so a load changes what later callers get. findNameIndex goes the
 * other way, from a word to its place in a table.
 */
#include "webagent/core/interface_labels.h"

#include <array>
#include <cstddef>

#include "runtime/message_catalogues.h"
#include "webagent/core/database_names.h"

namespace tallro::webagent {
namespace {

struct Label {
  int set;
  int message;
  const char* english;  // the text without a catalogue
};

// Takes out the English column, so that a table has usable texts before its first load.
template <std::size_t N>
constexpr std::array<const char*, N> englishOf(const std::array<Label, N>& labels) {
  std::array<const char*, N> texts{};
  for (std::size_t i = 0; i < N; ++i) texts[i] = labels[i].english;
  return texts;
}

// Labels of consecutive messages of one set.
template <std::size_t N>
constexpr std::array<Label, N> run(int set, int first, const char* const (&english)[N]) {
  // Message numbers count up from the first: run(52, 16, {"am", "pm"}) gives "am" message 16 and
  // "pm" message 17. Inserting a word in the middle therefore shifts the number of every word
  // after it.
  std::array<Label, N> labels{};
  for (std::size_t i = 0; i < N; ++i) labels[i] = {set, first + static_cast<int>(i), english[i]};
  return labels;
}

// "All" of the participant filters: the word that names the group of all users.
constexpr Label kAll = {62, 37, "All"};

// The length N is deduced from the array given to the constructor, so the tables below needn't
// state it.
template <std::size_t N>
struct Table {
  explicit constexpr Table(const std::array<Label, N>& from)
      : labels(from), texts(englishOf(from)) {}

  // Reads the defaults from labels, not from the current texts, so it can be repeated: a message
  // missing from the catalogue returns to English instead of keeping an earlier load's text.
  void load() {
    for (std::size_t i = 0; i < N; ++i)
      texts[i] = catgets(processCatalogue(), labels[i].set, labels[i].message, labels[i].english);
  }
  LabelTable view() const { return texts; }

  // Not changed by load; position i here belongs to position i in texts.
  std::array<Label, N> labels;
  std::array<const char*, N> texts;
};

Table months(run(52, 4,
                 {"January", "February", "March", "April", "May", "June", "July", "August",
                  "September", "October", "November", "December"}));
Table amPm(run(52, 16, {"am", "pm"}));
// One list for both kinds of name: weekdays are at 0 to 6 and months at 7 to 18, so January is at
// 7 with message 8.
Table dayMonths(run(59, 1,
                    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday",
                     "January", "February", "March", "April", "May", "June", "July", "August",
                     "September", "October", "November", "December"}));

Table accessKinds(run(45, 29, {"Read Only", "Read & Write"}));
// Labels and their values alternate, so choice i has its label at 2i and its value at 2i + 1:
// "Maybe" is at 4 and its "2" at 5. The values are catalogue messages too.
Table responses(
    run(62, 1, {"Yes", "0", "No", "1", "Maybe", "2", "Uninterested", "3", "No Response", "4"}));
Table onOff(run(62, 11, {"On", "1", "Off", "0"}));
Table priorities(run(62, 15, {"High", "0", "Medium", "1", "Low", "2"}));
// Written out row by row because "All" has message 37, outside the run of the others; the four
// filter tables share that row and keep it first.
Table availabilityFilters(std::array<Label, 3>{kAll, Label{62, 22, "A=Available"},
                                               Label{62, 23, "U=Unavailable"}});
Table responseFilters(std::array<Label, 7>{
    kAll, Label{62, 26, "Responded"}, Label{62, 27, "No Response"}, Label{62, 28, "Y=Accepted"},
    Label{62, 29, "N=Declined"}, Label{62, 30, "M=Maybe"}, Label{62, 31, "U=Uninterested"}});
Table seenFilters(std::array<Label, 3>{kAll, Label{62, 34, "S=Seen"}, Label{62, 35, "Unseen"}});
Table completionFilters(std::array<Label, 5>{kAll, Label{62, 38, "Unseen"}, Label{62, 39, "Seen"},
                                             Label{62, 40, "Incomplete"},
                                             Label{62, 41, "Y=Completed"}});
Table recurrences(run(62, 43,
                      {"Nonrecurring", "Daily", "Work-Daily", "Weekly", "Biweekly", "Monthly",
                       "Bimonthly", "Quarterly", "Semi-Annually", "Annually"}));
Table ordinals(run(62, 55, {"First", "Second", "Third", "Fourth", "Fifth"}));
Table fromLastOrdinals(run(62, 61,
                           {"Last", "Second from last", "Third from last", "Fourth from last",
                            "Fifth from last"}));
Table weekdays(run(62, 67,
                   {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}));
Table weekdayShorts(run(62, 75, {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"}));
Table permissionChoices(run(62, 83, {"Default", "Open", "Custom"}));

}  // namespace

void loadMonthNames() { months.load(); }
LabelTable monthNames() { return months.view(); }

void loadAmPmNames() { amPm.load(); }
LabelTable amPmNames() { return amPm.view(); }

void loadDayMonthNames() { dayMonths.load(); }
LabelTable dayMonthNames() { return dayMonths.view(); }

// Covers the tables without a loader of their own. A table added above must be loaded here too, or
// it stays in English.
void loadUiLabels() {
  accessKinds.load();
  responses.load();
  onOff.load();
  priorities.load();
  availabilityFilters.load();
  responseFilters.load();
  seenFilters.load();
  completionFilters.load();
  recurrences.load();
  ordinals.load();
  fromLastOrdinals.load();
  weekdays.load();
  weekdayShorts.load();
  permissionChoices.load();
}

void loadInterfaceLabels() {
  loadMonthNames();
  loadAmPmNames();
  loadDayMonthNames();
  loadUiLabels();
}

LabelTable AccessKindNames() { return accessKinds.view(); }
LabelTable ResponseChoices() { return responses.view(); }
LabelTable OnOffChoices() { return onOff.view(); }
LabelTable PriorityChoices() { return priorities.view(); }
LabelTable AvailabilityFilterNames() { return availabilityFilters.view(); }
LabelTable ResponseFilterNames() { return responseFilters.view(); }
LabelTable SeenFilterNames() { return seenFilters.view(); }
LabelTable CompletionFilterNames() { return completionFilters.view(); }
LabelTable RecurrenceNames() { return recurrences.view(); }
LabelTable OrdinalNames() { return ordinals.view(); }
LabelTable FromLastOrdinalNames() { return fromLastOrdinals.view(); }
LabelTable WeekdayNames() { return weekdays.view(); }
LabelTable WeekdayShortNames() { return weekdayShorts.view(); }
LabelTable PermissionChoiceNames() { return permissionChoices.view(); }

// Returns the position of the first match, so with the English texts "March" gives 2 among the
// month names. A null name and an unknown one both give 0, the same as a match on the first entry,
// so callers can't tell these apart.
int findNameIndex(LabelTable table, const char* name) {
  if (name == nullptr) return 0;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] && compareSqueezedNames(table[i], name) == 0) return static_cast<int>(i);
  return 0;
}

}  // namespace tallro::webagent
