// The layout of week files in time and on disk. Week files use a fixed zone
// eight hours west of UTC: week w runs from Sunday 00:00 to the next Sunday
// 00:00 there (week 0 begins on Sunday 28 December 1969), and half-year h
// holds the 26 weeks 26h .. 26h + 25.
//
// None of these may be applied to TIME_UNSET; callers check first.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/time_value.h"

namespace tallro {

inline constexpr std::int32_t WEEK_SECONDS = 604800;
inline constexpr std::int32_t WEEKS_PER_HALF_YEAR = 26;
inline constexpr std::int32_t HALF_YEAR_SECONDS = WEEKS_PER_HALF_YEAR * WEEK_SECONDS;
inline constexpr std::int32_t WEEK_ZONE_MINUTES = 480;  // minutes west of UTC
// Offset of the week grid from the epoch: the zone, less four days (the
// epoch was a Thursday).
inline constexpr std::int32_t WEEK_GRID_OFFSET = 28800 - 345600;

// The divisions truncate toward zero, also for negative dividends.
std::int32_t weekOfTime(std::int32_t t);
std::int32_t weekStart(std::int32_t week);
std::int32_t halfYearOfWeek(std::int32_t week);
std::int32_t firstWeekOfHalfYear(std::int32_t halfYear);
std::int32_t halfYearStart(std::int32_t halfYear);
std::int32_t halfYearOfTime(std::int32_t t);

// The week (half-year) from its start to the start of the next, in the week
// files' zone with DST word 0.
TimeRange weekRange(std::int32_t week);
TimeRange halfYearRange(std::int32_t halfYear);

// An index as its path component: upper-case hexadecimal without leading
// zeros, a negative index as its 32-bit two's complement.
std::string hexPathPart(std::int32_t index);

}  // namespace tallro
