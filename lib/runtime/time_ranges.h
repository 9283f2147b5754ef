// Spans of local days, weeks and months, their correction across
// daylight-saving changes, and the overlap rules of items.
#pragma once

#include <cstdint>

#include "runtime/time_value.h"

namespace tallro {

// Local 00:00 of the date to 00:00 of the next day (the day may be out of
// range; the conversion carries it).
void DayRange(TimeRange* range, int year, int month, int day);
// From 00:00 of the normalised date to 00:00 n days (7 × n for WeekRange) later.
void DaysRange(TimeRange* range, int year, int month, int day, int n);
void WeekRange(TimeRange* range, int year, int month, int day, int n);
// From the 1st of the normalised month, 00:00, to the 1st (MonthWeekRange:
// the 8th) of the month n months later, 00:00.
void MonthRange(TimeRange* range, int year, int month, int n);
void MonthWeekRange(TimeRange* range, int year, int month, int n);
// 11:00-12:00 (the default slot of reminders and automatic notices) and
// 06:00-12:00 (the default slot of to-dos) of the date.
void Range11To12(TimeRange* range, int year, int month, int day);
void Range6To12(TimeRange* range, int year, int month, int day);

// Corrects a one-day range across a daylight-saving change: a 23-hour range
// starts an hour earlier, a 25-hour range an hour later. Any length other than
// 23, 24 or 25 hours is left alone and reported on standard output.
void Fix24Hours(TimeRange* range);

// 1 when the item's [start, end) and the range's [start, end) overlap. Events
// (type 1) are placed by their seconds; every other type by its wall-clock
// time in the zone it was made in (ZoneAdjustedTime).
int ItemOverlapsRange(int type, const TimeRange* item, const TimeRange* range);
// 1 when `t`, taken in the zone of the range's start and moved into this
// process's zone, lies within [start, end].
int ZoneTimeInRange(const TimeRange* range, std::int32_t t);

}  // namespace tallro
