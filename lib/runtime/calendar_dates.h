// Calendar dates in local time. Dates are DateTriples: year since 1900,
// month 0-11, day of month counted from 0; weekdays run 0 = Sunday to
// 6 = Saturday.
#pragma once

#include <cstdint>

#include "runtime/time_value.h"

namespace tallro {

// Days of the month: February has 29 when the year is divisible by 4.
int DaysInMonth(int year, int month);

// Carries month and day overflow or underflow into month and year, in place.
// The result stays within 1 January 1904 (4, 0, 0) and 31 December 2035
// (135, 11, 30): any date before or after is clamped to that bound. While the
// test clock is on (clockShiftTest), month overflow wraps within the year.
void NormalizeDate(int* year, int* month, int* day);

// -1, 0 or 1 as the first date is earlier than, equal to or later than the second.
int CompareDates(int year1, int month1, int day1, int year2, int month2, int day2);

// Seconds of local 00:00 of the date (values beyond their ranges carry).
std::int32_t DateToTime(int year, int month, int day);
// The local date of *seconds.
void TimeToDate(const std::int32_t* seconds, int* year, int* month, int* day);
// The local clock time of `seconds`; any out pointer may be null.
void TimeToClock(std::int32_t seconds, int* hour, int* minute, int* second);

int DayOfWeekOfDate(int year, int month, int day);
int DayOfWeek(const std::int32_t* seconds);
// Local day of month of *seconds, counted from 0.
int DayOfMonth(const std::int32_t* seconds);

// 1 when `t` lies in the local day of the date, both midnights included.
int TimeInDay(std::int32_t t, int year, int month, int day);
// 1 when `t` is before local 00:00 of the date.
int BeforeDay(std::int32_t t, int year, int month, int day);
// 1 when both dates fall in the same Sunday-to-Saturday week.
int SameWeek(int year1, int month1, int day1, int year2, int month2, int day2);
// 1 when the range starts and ends on the same local date.
int SameDayRange(const TimeRange* range);
// 1 when the ranges are equal in seconds or their starts (ends) fall on the
// same local date.
int sameStartDay(const TimeRange* a, const TimeRange* b);
int sameEndDay(const TimeRange* a, const TimeRange* b);

}  // namespace tallro
