/*
 * Turns calendar dates into time ranges and decides whether items or instants fall inside them.
 * Days and months count from 0, so day 0 is the 1st. Each end of a span is converted from its own
 * local date instead of adding seconds to the start, so a day across a daylight-saving change
 * comes out 23 or 25 hours long. Fix24Hours evens out such a day afterwards when the caller wants
 * 24 hours.
 */
#include "runtime/time_ranges.h"

#include <algorithm>
#include <climits>

#include "runtime/calendar_dates.h"
#include "runtime/logging.h"

namespace tallro {
namespace {

constexpr int kEventType = 1;

// A day count that NormalizeDate can take: it clamps far dates to its bounds,
// so saturating here changes no result.
int addDays(int day, std::int64_t n) {
  // The sum is formed in 64 bits before it is clamped; WeekRange can ask for up to 7 * 2147483647
  // = 15032385529 days, far beyond an int.
  return static_cast<int>(std::clamp<std::int64_t>(day + n, INT_MIN, INT_MAX));
}

void midnightOf(TimeValue* value, int year, int month, int day) {
  MakeTimeValue(value, year, month, day, 0, 0, 0);
}

// The start is normalised first, so the days are added to a real date and then carried again: day
// 30 of January plus 1 is day 31, which becomes day 0 of February. A negative count puts the end
// before the start.
void daysSpan(TimeRange* range, int year, int month, int day, std::int64_t days) {
  NormalizeDate(&year, &month, &day);
  midnightOf(&range->start, year, month, day);
  day = addDays(day, days);
  NormalizeDate(&year, &month, &day);
  midnightOf(&range->end, year, month, day);
}

void monthSpan(TimeRange* range, int year, int month, int n, int endDay) {
  int day = 0;
  NormalizeDate(&year, &month, &day);
  midnightOf(&range->start, year, month, 0);
  month = addDays(month, n);
  // NormalizeDate may have written to day, so it is set back to the 1st before the new month is
  // carried.
  day = 0;
  NormalizeDate(&year, &month, &day);
  midnightOf(&range->end, year, month, endDay);
}

}  // namespace

void DayRange(TimeRange* range, int year, int month, int day) {
  midnightOf(&range->start, year, month, day);
  midnightOf(&range->end, year, month, addDays(day, 1));
}

void DaysRange(TimeRange* range, int year, int month, int day, int n) {
  daysSpan(range, year, month, day, n);
}

void WeekRange(TimeRange* range, int year, int month, int day, int n) {
  // Widened before multiplying, since n * 7 overflows an int once n exceeds 306783378.
  daysSpan(range, year, month, day, static_cast<std::int64_t>(n) * 7);
}

void MonthRange(TimeRange* range, int year, int month, int n) {
  monthSpan(range, year, month, n, 0);
}

void MonthWeekRange(TimeRange* range, int year, int month, int n) {
  monthSpan(range, year, month, n, 7);
}

void Range11To12(TimeRange* range, int year, int month, int day) {
  MakeTimeValue(&range->start, year, month, day, 11, 0, 0);
  MakeTimeValue(&range->end, year, month, day, 12, 0, 0);
}

void Range6To12(TimeRange* range, int year, int month, int day) {
  MakeTimeValue(&range->start, year, month, day, 6, 0, 0);
  MakeTimeValue(&range->end, year, month, day, 12, 0, 0);
}

// Only the start moves. On 10 March 2024 in Los Angeles the day runs from 08:00 UTC to 07:00 UTC,
// 82800 seconds, so the start goes back to 07:00 UTC, which is 23:00 the evening before.
void Fix24Hours(TimeRange* range) {
  const std::int64_t length = static_cast<std::int64_t>(range->end.seconds) - range->start.seconds;
  if (length == 82800) {
    range->start.seconds = static_cast<std::int32_t>(range->start.seconds - std::int64_t{3600});
  } else if (length == 90000) {
    range->start.seconds = static_cast<std::int32_t>(range->start.seconds + std::int64_t{3600});
  } else if (length != 86400) {
    // Spans of several days end up here too, as does a day with a half-hour change, such as 84600
    // seconds.
    outprintf("Fix24Hours: %ld second day!\n", static_cast<long>(length));
  }
}

// The comparisons are strict, so an item ending at 10:00 does not overlap a range starting at
// 10:00. An item of zero length counts only when it lies strictly inside the range.
int ItemOverlapsRange(int type, const TimeRange* item, const TimeRange* range) {
  if (type == kEventType) {
    return range->end.seconds > item->start.seconds && range->start.seconds < item->end.seconds;
  }
  return ZoneAdjustedTime(&range->end) > ZoneAdjustedTime(&item->start) &&
         ZoneAdjustedTime(&range->start) < ZoneAdjustedTime(&item->end);
}

int ZoneTimeInRange(const TimeRange* range, std::int32_t t) {
  TimeValue value;
  value.seconds = t;
  value.zone = range->start.zone;
  value.dst = range->start.dst;
  const std::int32_t moved = ZoneAdjustedTime(&value);
  // Both ends are inclusive, unlike in ItemOverlapsRange, and only t is moved; the bounds are
  // compared as stored.
  return range->start.seconds <= moved && moved <= range->end.seconds;
}

}  // namespace tallro
