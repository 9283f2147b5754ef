// Time values as stored and sent: 32-bit seconds plus the zone they were made in.
#pragma once

#include <cstdint>

namespace tallro {

inline constexpr std::int32_t TIME_UNSET = INT32_MIN;  // 0x80000000: no time

struct TimeValue {
  std::int32_t seconds = TIME_UNSET;  // since 1970-01-01 UTC
  std::int16_t zone = 0;              // standard offset, minutes west of UTC
  std::int16_t dst = 0;               // -60 while daylight saving was in force, else 0
};

struct TimeRange {
  TimeValue start;
  TimeValue end;
};

// Dates: year since 1900, month 0-11, day of month counted from 0.
struct DateTriple {
  int year = 0;
  int month = 0;
  int day = 0;
};

void UnsetTimeValue(TimeValue* value);
int IsUnsetTimeValue(const TimeValue* value);
void UnsetTimeRange(TimeRange* range);
int IsUnsetTimeRange(const TimeRange* range);
void CopyTimeValue(TimeValue* to, const TimeValue* from);
void CopyTimeRange(TimeRange* to, const TimeRange* from);
// Only the seconds take part in comparisons.
int TimeValuesDiffer(const TimeValue* a, const TimeValue* b);
int TimeRangesDiffer(const TimeRange* a, const TimeRange* b);

}  // namespace tallro
