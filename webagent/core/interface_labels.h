// Label tables: the texts of the select lists, radio groups and date pickers
// of the web calendar in the language of the request. Each entry is a text of
// the message catalogue (UTF-8, valid for the life of the process, never
// copied or freed). The loaders refill their tables from the catalogue's
// current language; a text the catalogue lacks takes its built-in English
// default, so no entry is ever null. Before the first load every table holds
// the defaults.
#pragma once

#include <span>

namespace tallro::webagent {

using LabelTable = std::span<const char* const>;

// Picker month names (set 52, messages 4-15): "January" to "December".
void loadMonthNames();
LabelTable monthNames();

// Time picker AM/PM names (set 52, messages 16-17): "am", "pm".
void loadAmPmNames();
LabelTable amPmNames();

// The views' weekday and month names (set 59, messages 1-19): 19 texts,
// "Sunday" to "Saturday" at 0-6, then "January" to "December" at 7-18.
void loadDayMonthNames();
LabelTable dayMonthNames();
inline constexpr int kDayMonthNamesFirstMonth = 7;

// The tables of the editor and dialog forms. A pairs table holds the label
// of entry i at 2i and its value at 2i+1.
void loadUiLabels();
LabelTable AccessKindNames();          // "Read Only", "Read & Write"
LabelTable ResponseChoices();          // pairs: "Yes" "0" ... "No Response" "4"
LabelTable OnOffChoices();             // pairs: "On" "1", "Off" "0"
LabelTable PriorityChoices();          // pairs: "High" "0", "Medium" "1", "Low" "2"
LabelTable AvailabilityFilterNames();  // "All", "A=Available", "U=Unavailable"
LabelTable ResponseFilterNames();      // "All", "Responded", ... "U=Uninterested"
LabelTable SeenFilterNames();          // "All", "S=Seen", "Unseen"
LabelTable CompletionFilterNames();    // "All", "Unseen", "Seen", "Incomplete", "Y=Completed"
LabelTable RecurrenceNames();          // "Nonrecurring" ... "Annually"
LabelTable OrdinalNames();             // "First" ... "Fifth"
LabelTable FromLastOrdinalNames();     // "Last" ... "Fifth from last"
LabelTable WeekdayNames();             // "Sunday" ... "Saturday"
LabelTable WeekdayShortNames();        // "Sun" ... "Sat"
LabelTable PermissionChoiceNames();    // "Default", "Open", "Custom"

// Every table above in the current language: the agent's start and each
// request after its language is known.
void loadInterfaceLabels();

// The position of the first entry equal to `name` when leading blanks, one
// trailing blank and the doubling of inner blanks are ignored; 0 when none
// is (callers preselect the table's first, neutral entry then).
int findNameIndex(LabelTable table, const char* name);

}  // namespace tallro::webagent
