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

static_assert(sizeof(TimeValue) == 8, "stored and sent as 8 bytes");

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

// Fills *value with the local wall-clock time y-m-d hour:minute:second (a
// DateTriple date; values beyond their ranges carry), this process's standard
// offset and the daylight-saving word of that moment.
void MakeTimeValue(TimeValue* value, int year, int month, int day, int hour, int minute,
                   int second);
// Stamps *value, keeping its seconds, with this process's zone and the
// daylight-saving word of its moment in that zone.
void SetLocalZone(TimeValue* value);

// The seconds of *value moved into this process's zone so that its wall-clock
// time is kept (a to-do at 09:00 made 480 minutes west shows at 09:00 here). A
// value whose zone word is 0 is not moved. The process's zone is probed on the
// first call and kept until resetzonecache.
std::int32_t ZoneAdjustedTime(const TimeValue* value);
// Forgets the zone kept by ZoneAdjustedTime; call it after the process's zone
// changes (together with ResetZoneOffset).
void resetzonecache();

}  // namespace tallro
