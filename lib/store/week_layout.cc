/*
 * Converts between times, week and half-year indices, time ranges and path components by stateless
 * integer arithmetic. Both directions share one grid offset, so a week's start maps back to that
 * week as long as it fits 32 bits. Sums and products are formed in 64 bits and only then narrowed.
 */
#include "store/week_layout.h"

#include <cstdio>

namespace tallro {
namespace {

// Results outside 32 bits wrap as the file format's 32-bit seconds do.
std::int32_t wrap32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

}  // namespace

std::int32_t weekOfTime(std::int32_t t) {
  // Truncation widens week 0 to both sides of its start: time 0 gives 316800 / 604800 = 0, and
  // -316801 gives -1 / 604800 = 0 too.
  return wrap32((static_cast<std::int64_t>(t) - WEEK_GRID_OFFSET) / WEEK_SECONDS);
}

std::int32_t weekStart(std::int32_t week) {
  return wrap32(static_cast<std::int64_t>(week) * WEEK_SECONDS + WEEK_GRID_OFFSET);
}

std::int32_t halfYearOfWeek(std::int32_t week) { return week / WEEKS_PER_HALF_YEAR; }

std::int32_t firstWeekOfHalfYear(std::int32_t halfYear) {
  return wrap32(static_cast<std::int64_t>(halfYear) * WEEKS_PER_HALF_YEAR);
}

std::int32_t halfYearStart(std::int32_t halfYear) {
  return wrap32(static_cast<std::int64_t>(halfYear) * HALF_YEAR_SECONDS + WEEK_GRID_OFFSET);
}

std::int32_t halfYearOfTime(std::int32_t t) { return halfYearOfWeek(weekOfTime(t)); }

TimeRange weekRange(std::int32_t week) {
  TimeRange range;
  range.start = TimeValue{weekStart(week), WEEK_ZONE_MINUTES, 0};
  // The end of week 3551 exceeds 32 bits and wraps negative, so an end can be below its start.
  range.end =
      TimeValue{weekStart(wrap32(static_cast<std::int64_t>(week) + 1)), WEEK_ZONE_MINUTES, 0};
  return range;
}

TimeRange halfYearRange(std::int32_t halfYear) {
  TimeRange range;
  range.start = TimeValue{halfYearStart(halfYear), WEEK_ZONE_MINUTES, 0};
  range.end = TimeValue{halfYearStart(wrap32(static_cast<std::int64_t>(halfYear) + 1)),
                        WEEK_ZONE_MINUTES, 0};
  return range;
}

std::string hexPathPart(std::int32_t index) {
  char text[16];
  // The cast gives negatives eight digits: 26 becomes 1A, -1 becomes FFFFFFFF.
  std::snprintf(text, sizeof text, "%X", static_cast<std::uint32_t>(index));
  return text;
}

}  // namespace tallro
