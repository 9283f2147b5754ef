/*
 * Builds calendar texts from broken-down dates and local times. Names are looked up through one
 * table-driven function, and the long and short date functions share one formatter and differ only
 * in the month name they pass. Time ranges are put together from a start and an end part, each
 * turned into 12- or 24-hour text by the same helper. Catalogue texts are fetched at each call,
 * with English as the fallback.
 */
#include "store/date_texts.h"

#include <ctime>

#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/system_time.h"
#include "store/item_record.h"

namespace tallro {
namespace {

constexpr int kNameSet = 26;
constexpr int kDateFormatSet = 33;

struct NameTable {
  int firstMessage;          // catalogue number of index 0
  const char* const* names;  // English defaults
  int count;
  const char* outOfRange;
};

constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kShortWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Each table's first number follows the previous table's last: 1 + 7 = 8, 8 + 7 = 15, 15 + 12 =
// 27. A changed count or start must keep the ranges apart.
constexpr NameTable kWeekdayTable{1, kWeekdays, 7, "Whatday?"};
constexpr NameTable kShortWeekdayTable{8, kShortWeekdays, 7, "???"};
constexpr NameTable kMonthTable{15, kMonths, 12, "Whatmon?"};
constexpr NameTable kShortMonthTable{27, kShortMonths, 12, "???"};

// The out-of-range text is fixed: its catalogue number is also the number of
// the next table's first name, which would name a real day or month.
std::string nameOf(const NameTable& table, int index) {
  if (index < 0 || index >= table.count) return table.outOfRange;
  // The same index picks the catalogue message and its default: March is index 2, so message 17
  // with "March" as the fallback.
  return catgets(processCatalogue(), kNameSet, table.firstMessage + index, table.names[index]);
}

const char* dateFormat(int message, const char* english) {
  return catgets(processCatalogue(), kDateFormatSet, message, english);
}

// hour may be 24 (an end clipped to the end of the shown day).
std::string clockText(int hour, int minute, const char* separator, const ClockWords& words) {
  if (clock24Hour()) return formatText("%02d:%02d%s", hour, minute, separator);
  // Hour 24 is midnight, so it must not reach the pm branch, where it would show as 12pm. Hour 13
  // becomes 01pm, 12 stays 12pm, and both 0 and 24 become 12am.
  if (hour >= 12 && hour != 24) {
    if (hour > 12) hour -= 12;
    return formatText("%02d:%02d%s%s", hour, minute, words.pm, separator);
  }
  if (hour == 0 || hour == 24) hour = 12;
  return formatText("%02d:%02d%s%s", hour, minute, words.am, separator);
}

// Takes a zero-based day and a year counted from 1900: year 98 and day 4 give 5 and 1998. A
// translated format must keep the argument order of its English default, as the arguments are
// passed by position.
std::string dateText(int year, int day, const std::string& monthName) {
  if (dayBeforeMonth())
    return formatText(dateFormat(3, "%d %s, %d"), day + 1, monthName.c_str(), year + 1900);
  return formatText(dateFormat(1, "%s %d, %d"), monthName.c_str(), day + 1, year + 1900);
}

}  // namespace

std::string WeekdayName(int day) { return nameOf(kWeekdayTable, day); }
std::string ShortWeekdayName(int day) { return nameOf(kShortWeekdayTable, day); }
std::string MonthName(int month) { return nameOf(kMonthTable, month); }
std::string ShortMonthName(int month) { return nameOf(kShortMonthTable, month); }

std::optional<std::string> TimeRangeText(const Event* item, const TimeRange* clip, int showStart,
                                         int showEnd) {
  return TimeRangeTextIn(item, clip, showStart, showEnd, ClockWords{"am", "pm"});
}

std::optional<std::string> TimeRangeTextIn(const Event* item, const TimeRange* clip, int showStart,
                                           int showEnd, const ClockWords& words) {
  if (item == nullptr) return std::nullopt;
  std::string text;
  if (showStart) {
    struct tm start;
    LocalTimeInto(&item->start.seconds, &start);
    // An unset clip bound clips nothing. An earlier start shows as midnight whatever hour the clip
    // begins at, so the clip is expected to start on a day boundary.
    if (clip != nullptr && clip->start.seconds != TIME_UNSET &&
        clip->start.seconds > item->start.seconds) {
      start.tm_hour = 0;
      start.tm_min = 0;
    }
    // The start supplies the hyphen when an end follows; a part shown alone ends in a space
    // instead. With both flags zero the result is an empty string, not nullopt.
    text += clockText(start.tm_hour, start.tm_min, showEnd ? "-" : " ", words);
  }
  if (showEnd) {
    struct tm end;
    LocalTimeInto(&item->end.seconds, &end);
    if (clip != nullptr && clip->end.seconds != TIME_UNSET &&
        clip->end.seconds < item->end.seconds) {
      // Hour 24 rather than 0 lets the 24-hour clock show 24:00, the end of the day, instead of
      // 00:00.
      end.tm_hour = 24;
      end.tm_min = 0;
    }
    text += clockText(end.tm_hour, end.tm_min, showStart ? "" : " ", words);
  }
  return text;
}

std::string DateText(int year, int month, int day) { return dateText(year, day, MonthName(month)); }

std::string ShortDateText(int year, int month, int day) {
  return dateText(year, day, ShortMonthName(month));
}

std::string formatLongDate(int year, int month, int day) { return ShortDateText(year, month, day); }

std::string LongDateText(const std::int32_t* seconds) {
  struct tm local;
  LocalTimeInto(seconds, &local);
  const std::string month = ShortMonthName(local.tm_mon);
  std::string text = ShortWeekdayName(local.tm_wday) + "  ";
  if (dayBeforeMonth()) {
    // tm_mday already counts from 1, so nothing is added, unlike in dateText. Only the day and
    // month order comes from the catalogue; the layout of time and year is fixed here.
    text += formatText(dateFormat(4, "%d %s"), local.tm_mday, month.c_str());
    text += formatText(" %04d %02d:%02d:%02d", local.tm_year + 1900, local.tm_hour, local.tm_min,
                       local.tm_sec);
  } else {
    text += formatText(dateFormat(2, "%s %d"), month.c_str(), local.tm_mday);
    text += formatText("  %02d:%02d:%02d %04d", local.tm_hour, local.tm_min, local.tm_sec,
                       local.tm_year + 1900);
  }
  return text;
}

}  // namespace tallro
