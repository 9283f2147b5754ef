// Day and month names and the short date and clock texts of the calendar, in
// the language of the process's message catalogue. Names come from set 26 and
// the date formats from set 33, each with its English text as the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/time_value.h"

namespace tallro {

struct Event;

// Names by index: weekdays 0 = Sunday .. 6, months 0 = January .. 11. An index
// out of range gives "Whatday?", "???", "Whatmon?" or "???".
std::string WeekdayName(int day);
std::string ShortWeekdayName(int day);
std::string MonthName(int month);
std::string ShortMonthName(int month);

// The local clock text of the item's start and/or end, 12-hour with am/pm
// unless clock24Hour: "01:30pm-03:00pm", "01:30pm " (start only), "03:00pm "
// (end only). With a clip range, a start before the range shows as 00:00 and
// an end after it as 24:00 (12:00am). None for a null item.
std::optional<std::string> TimeRangeText(const Event* item, const TimeRange* clip, int showStart,
                                         int showEnd);
// The words after a 12-hour clock time.
struct ClockWords {
  const char* am;
  const char* pm;
};
// TimeRangeText with other words than "am" and "pm".
std::optional<std::string> TimeRangeTextIn(const Event* item, const TimeRange* clip, int showStart,
                                           int showEnd, const ClockWords& words);

// A DateTriple date as "January 5, 1998", or "5 January, 1998" when
// dayBeforeMonth; ShortDateText the same with the short month name.
std::string DateText(int year, int month, int day);
std::string ShortDateText(int year, int month, int day);
// The long date of an item line in a report: ShortDateText (set 33, message 3
// "%d %s, %d" when dayBeforeMonth, else message 1 "%s %d, %d").
std::string formatLongDate(int year, int month, int day);

// The local time of *seconds as "Mon  Jan 5  13:30:00 1998", or
// "Mon  5 Jan 1998 13:30:00" when dayBeforeMonth.
std::string LongDateText(const std::int32_t* seconds);

}  // namespace tallro
