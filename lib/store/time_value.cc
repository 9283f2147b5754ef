/*
 * Resets, tests, copies and compares time values and ranges by plain struct assignment and field
 * checks, with each range test built from the value test on its start and end.
 */
#include "store/time_value.h"

namespace tallro {

void UnsetTimeValue(TimeValue* value) { *value = TimeValue{}; }

int IsUnsetTimeValue(const TimeValue* value) {
  // All three fields must hold their defaults: TIME_UNSET seconds with a dst of -60 do not count
  // as unset.
  return value->seconds == TIME_UNSET && value->zone == 0 && value->dst == 0;
}

void UnsetTimeRange(TimeRange* range) { *range = TimeRange{}; }

int IsUnsetTimeRange(const TimeRange* range) {
  return IsUnsetTimeValue(&range->start) && IsUnsetTimeValue(&range->end);
}

void CopyTimeValue(TimeValue* to, const TimeValue* from) { *to = *from; }
void CopyTimeRange(TimeRange* to, const TimeRange* from) { *to = *from; }

int TimeValuesDiffer(const TimeValue* a, const TimeValue* b) { return a->seconds != b->seconds; }

int TimeRangesDiffer(const TimeRange* a, const TimeRange* b) {
  return TimeValuesDiffer(&a->start, &b->start) || TimeValuesDiffer(&a->end, &b->end);
}

}  // namespace tallro
