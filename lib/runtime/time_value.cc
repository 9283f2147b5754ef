/*
 * Builds and compares time values, each made of seconds, a zone in minutes west of UTC and a
 * daylight correction in minutes. MakeTimeValue and SetLocalZone stamp a value with the process's
 * zone. ZoneAdjustedTime later uses that stamp to carry the value's wall-clock reading into the
 * current zone, which it probes once and keeps until resetzonecache.
 */
#include "runtime/time_value.h"

#include <climits>
#include <ctime>

#include "runtime/clock.h"
#include "runtime/system_time.h"
#include "runtime/time_zones.h"

namespace tallro {
namespace {

// The process's zone as ZoneAdjustedTime last probed it.
TimeValue zoneCache;
// A separate flag is needed because a probed zone of 0 is a valid result.
bool zoneCacheFilled = false;

}  // namespace

void UnsetTimeValue(TimeValue* value) { *value = TimeValue{}; }

int IsUnsetTimeValue(const TimeValue* value) {
  // All three fields must match, so a value with unset seconds but a zone still counts as set.
  return value->seconds == TIME_UNSET && value->zone == 0 && value->dst == 0;
}

void UnsetTimeRange(TimeRange* range) { *range = TimeRange{}; }

int IsUnsetTimeRange(const TimeRange* range) {
  return IsUnsetTimeValue(&range->start) && IsUnsetTimeValue(&range->end);
}

void CopyTimeValue(TimeValue* to, const TimeValue* from) { *to = *from; }
void CopyTimeRange(TimeRange* to, const TimeRange* from) { *to = *from; }

// Only the instant counts: values stamped in different zones are equal when their seconds agree.
int TimeValuesDiffer(const TimeValue* a, const TimeValue* b) { return a->seconds != b->seconds; }

int TimeRangesDiffer(const TimeRange* a, const TimeRange* b) {
  return TimeValuesDiffer(&a->start, &b->start) || TimeValuesDiffer(&a->end, &b->end);
}

void MakeTimeValue(TimeValue* value, int year, int month, int day, int hour, int minute,
                   int second) {
  struct tm broken = {};
  broken.tm_year = year;
  broken.tm_mon = month;
  // A day from outside may be any number: the last one cannot carry further.
  broken.tm_mday = day < INT_MAX ? day + 1 : day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  // Has to come before the dst line, because EmitLacol works out tm_isdst as it converts.
  value->seconds = EmitLacol(&broken);
  // The standard offset in minutes, the same in summer and winter: 28800 / 60 = 480 for Los
  // Angeles, -60 for Berlin.
  value->zone = static_cast<std::int16_t>(secondsWest() / 60);
  value->dst = broken.tm_isdst > 0 ? -60 : 0;
}

void SetLocalZone(TimeValue* value) {
  struct tm broken;
  BreakDownTime(&value->seconds, &broken, 1);
  value->zone = static_cast<std::int16_t>(secondsWest() / 60);
  value->dst = broken.tm_isdst > 0 ? -60 : 0;
}

// Keeps the clock reading, not the instant: 09:00 made in Los Angeles (480) is 17:00 UTC, and in
// Berlin (-60) it moves by (-60 - 480) * 60 = -32400 seconds to 08:00 UTC, again 09:00 there. A
// zone of 0 means no move, and dst plays no part.
std::int32_t ZoneAdjustedTime(const TimeValue* value) {
  if (!zoneCacheFilled) {
    zoneCache.seconds = static_cast<std::int32_t>(clockNow());
    SetLocalZone(&zoneCache);
    zoneCacheFilled = true;
  }
  if (value->zone == 0) return value->seconds;
  const std::int64_t moved =
      static_cast<std::int64_t>(value->seconds) + (zoneCache.zone - value->zone) * 60;
  return static_cast<std::int32_t>(moved);
}

// The next probe asks secondsWest, which keeps its own offset, so after a change of TZ
// ResetZoneOffset is needed as well.
void resetzonecache() {
  zoneCache = TimeValue{};
  zoneCacheFilled = false;
}

}  // namespace tallro
