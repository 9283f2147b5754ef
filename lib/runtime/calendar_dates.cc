/*
 * Does arithmetic on calendar dates and converts between them and seconds in local time.
 * Conversions pass through struct tm, whose day of month counts from 1, so localDate adds one and
 * the functions reading a day back take one off. The week test moves both dates to their Sunday,
 * normalizes them and compares, while the day tests on ranges convert seconds to dates first.
 */
#include "runtime/calendar_dates.h"

#include <climits>
#include <ctime>

#include "runtime/hooks.h"
#include "runtime/system_time.h"
#include "runtime/time_ranges.h"
#include "runtime/time_zones.h"

namespace tallro {
namespace {

constexpr int kFirstYear = 4;   // 1904
constexpr int kLastYear = 135;  // 2035

bool clampLow(int* year, int* month, int* day) {
  *year = kFirstYear;
  *month = 0;
  *day = 0;
  return true;
}

bool clampHigh(int* year, int* month, int* day) {
  *year = kLastYear;
  *month = 11;
  *day = 30;
  return true;
}

// NormalizeDate's loop; true when the date was clamped to a bound.
bool normalize(int* year, int* month, int* day, bool testClock) {
  for (;;) {
    if (testClock) {
      // The test clock wraps months within the year.
      *month %= 12;
      // The remainder keeps the sign of the month, so -1 stays -1 and becomes 11 here.
      if (*month < 0) *month += 12;
    } else {
      while (*month < 0) {
        *month += 12;
        if (*year <= kFirstYear) return clampLow(year, month, day);
        *year -= 1;
      }
      while (*month > 11) {
        *month -= 12;
        if (*year >= kLastYear) return clampHigh(year, month, day);
        *year += 1;
      }
    }
    if (*day < 0) {
      *month -= 1;
      // The inner call gets day 0, so it settles only month and year, and DaysInMonth below sees a
      // month within 0-11. For example, (100, 2, -1) moves to month 1 with 29 days and ends as day
      // 28, which is 29 February 2000.
      int first = 0;
      if (normalize(year, month, &first, testClock)) {
        // The month before lies beyond a bound: the whole date does.
        *day = first;
        return true;
      }
      *day += DaysInMonth(*year, *month);
      continue;
    }
    const int length = DaysInMonth(*year, *month);
    if (*day >= length) {
      *day -= length;
      *month += 1;
      // Starts over so that a month pushed to 12 is folded before its length is taken. Each pass
      // carries one month.
      continue;
    }
    break;
  }
  // Years are tested only after all carries, since a carry can bring a date into range: (3, 12, 5)
  // becomes (4, 0, 5).
  if (*year < kFirstYear) return clampLow(year, month, day);
  if (*year > kLastYear) return clampHigh(year, month, day);
  return false;
}

struct tm localDate(int year, int month, int day) {
  struct tm broken = {};
  broken.tm_year = year;
  broken.tm_mon = month;
  // A day from outside may be any number: the last one cannot carry further.
  broken.tm_mday = day < INT_MAX ? day + 1 : day;
  return broken;
}

}  // namespace

int DaysInMonth(int year, int month) {
  switch (month) {
    case 1:
      // Divisibility by 4 is enough within the bounds NormalizeDate keeps: 2000 is a leap year,
      // and 1900 and 2100 lie outside.
      return year % 4 == 0 ? 29 : 28;
    case 3:
    case 5:
    case 8:
    case 10:
      return 30;
    default:
      return 31;
  }
}

void NormalizeDate(int* year, int* month, int* day) {
  normalize(year, month, day, clockShiftTest() != 0);
}

// Compares the fields as given, so both dates must be normalized first: (100, 12, 0) would count
// as earlier than (101, 0, 0), though both mean the same day.
int CompareDates(int year1, int month1, int day1, int year2, int month2, int day2) {
  if (year1 != year2) return year1 < year2 ? -1 : 1;
  if (month1 != month2) return month1 < month2 ? -1 : 1;
  if (day1 != day2) return day1 < day2 ? -1 : 1;
  return 0;
}

std::int32_t DateToTime(int year, int month, int day) {
  struct tm broken = localDate(year, month, day);
  return EmitLacol(&broken);
}

void TimeToDate(const std::int32_t* seconds, int* year, int* month, int* day) {
  struct tm broken;
  BreakDownTime(seconds, &broken, 1);
  *year = broken.tm_year;
  *month = broken.tm_mon;
  *day = broken.tm_mday - 1;
}

void TimeToClock(std::int32_t seconds, int* hour, int* minute, int* second) {
  struct tm broken;
  BreakDownTime(&seconds, &broken, 1);
  if (hour) *hour = broken.tm_hour;
  if (minute) *minute = broken.tm_min;
  if (second) *second = broken.tm_sec;
}

int DayOfWeekOfDate(int year, int month, int day) {
  struct tm broken = localDate(year, month, day);
  // The returned seconds are not needed; the call is made for the weekday it leaves in broken.
  EmitLacol(&broken);
  return broken.tm_wday;
}

int DayOfWeek(const std::int32_t* seconds) {
  struct tm broken;
  BreakDownTime(seconds, &broken, 1);
  return broken.tm_wday;
}

int DayOfMonth(const std::int32_t* seconds) {
  struct tm broken;
  BreakDownTime(seconds, &broken, 1);
  return broken.tm_mday - 1;
}

int TimeInDay(std::int32_t t, int year, int month, int day) {
  TimeRange range;
  DayRange(&range, year, month, day);
  return range.start.seconds <= t && t <= range.end.seconds;
}

int BeforeDay(std::int32_t t, int year, int month, int day) {
  return t < DateToTime(year, month, day);
}

int SameWeek(int year1, int month1, int day1, int year2, int month2, int day2) {
  // Stepping back by the weekday gives the Sunday that starts the week. The day may go negative,
  // which NormalizeDate carries into the month before: Wednesday 1 March 2000 is (100, 2, 0),
  // becomes day -3 and ends as (100, 1, 26), Sunday 27 February.
  day1 -= DayOfWeekOfDate(year1, month1, day1);
  NormalizeDate(&year1, &month1, &day1);
  day2 -= DayOfWeekOfDate(year2, month2, day2);
  NormalizeDate(&year2, &month2, &day2);
  return CompareDates(year1, month1, day1, year2, month2, day2) == 0;
}

namespace {

// Clock times drop out because both values are turned into local dates before the comparison.
int sameDate(const TimeValue* a, const TimeValue* b) {
  int ya, ma, da, yb, mb, db;
  TimeToDate(&a->seconds, &ya, &ma, &da);
  TimeToDate(&b->seconds, &yb, &mb, &db);
  return CompareDates(ya, ma, da, yb, mb, db) == 0;
}

}  // namespace

int SameDayRange(const TimeRange* range) { return sameDate(&range->start, &range->end); }

int sameStartDay(const TimeRange* a, const TimeRange* b) {
  // Equal ranges skip the date conversions. Otherwise only the starts count, so ranges of
  // different length can still match.
  return !TimeRangesDiffer(a, b) || sameDate(&a->start, &b->start);
}

int sameEndDay(const TimeRange* a, const TimeRange* b) {
  return !TimeRangesDiffer(a, b) || sameDate(&a->end, &b->end);
}

}  // namespace tallro
