// The item editor's Recurring tab: the repeat rule of the item as the form
// pictures it (RepeatForm), the series dates, and the blocks of the chosen
// kind (weekdays of a weekly rule, days or nth weekdays of a monthly one,
// what happens on a non-workday). The form's picture goes back into the
// item's rule with formRepeatRule (webagent/editor/editor_form_decoding.h).
#pragma once

#include <cstdint>
#include <memory>

#include "store/user_sets.h"
#include "webagent/editor/event_form.h"

namespace tallro {
struct Event;
}

namespace tallro::webagent {

struct WebRequest;

// The form's picture of a repeat rule.
struct RepeatForm {
  std::int16_t kind = RECURRENCE_UNSET;  // 0-9 as the rule's kind; 255 unset
  UserSet days;  // weekly: weekdays 0-6; monthly: day d at d-1, 31 the last day, or weekdays
  std::int32_t nthMode = 2;         // 2 day of month, 0 nth weekday from the start, 1 from the end
  UserSet weeks;                    // nth modes: 0 the first (or last) week .. 4 the fifth
  std::int32_t nonWorkdayRule = 0;  // 0 stay, 1 nearest, 2 previous, 3 next workday
};

// A picture of the item's rule.
std::unique_ptr<RepeatForm> repeatRuleToForm(const Event* item);
// Fills the form's series dates from the item when the form has none.
void fillSeriesDates(EventForm* form, Event* item);
// The form's series end: its series start plus the default span of its kind.
void defaultSeriesEnd(EventForm* form);
// The label of a recurrence kind; "Nonrecurring" outside 0-9.
const char* recurrenceKindLabel(int kind);
// The form's start date when it has one, else the local date of the item's start.
void formReferenceDate(WebRequest* request, int* year, int* month, int* day);
// Empties the set, then adds i (i + 1 with plusOne) for each bit i of the mask.
UserSet* maskToUserSet(std::uint32_t mask, UserSet* set, bool plusOne);
// The text's first character as a signed value; 0 for null.
int firstCharOf(const char* text);

void genIntervalChooser(RepeatForm* rule);
void genSeriesDatePickers(WebRequest* request);
void genRecDayOfWeek(RepeatForm* rule, WebRequest* request);
void genRecNth(RepeatForm* rule, WebRequest* request);
void genNthCriteria(RepeatForm* rule);
void genDayOfMonthChoice(std::uint8_t flags[32], WebRequest* request);
void genNthFromBeginning(std::uint8_t days[7], std::uint8_t weeks[5], WebRequest* request);
void genNthFromEnd(std::uint8_t days[7], std::uint8_t weeks[5], WebRequest* request);
void genNonWorkdayRule(RepeatForm* rule, const char* kindWord);

}  // namespace tallro::webagent
