/*
 * Gives the present day and time from the process clock. The Today and Now functions read it
 * through localNow and so through ShiftedClock, while CurrentTime goes round the test clock. The
 * year count and shift are set at the first shifted call and then shared by all later ones.
 */
#include "runtime/local_clock.h"

#include <ctime>

#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/system_time.h"
#include "runtime/time_zones.h"

namespace tallro {
namespace {

// A negative value means not yet set, here and for the shift.
int testClockYears = -1;
std::int64_t testClockShift = -1;  // days

bool gregorianLeap(int year) {  // full year
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Nine years from 15 March 2023 cross the leap days of 2024, 2028 and 2032: 9 * 365 + 3 = 3288
// days. From 15 January 2023 only two are crossed, giving 3287.
std::int64_t shiftDays(std::int32_t t, int years) {
  struct tm broken;
  BreakDownTime(&t, &broken, 1);
  int year = broken.tm_year + 1900;
  std::int64_t days = 0;
  for (int i = 0; i < years; ++i) {
    days += 365;
    // The 29th of February lies between the date and the same date a year
    // later: in the year left for January and February, else in the year reached.
    const bool leapDayCrossed = broken.tm_mon >= 2 ? gregorianLeap(year + 1) : gregorianLeap(year);
    if (leapDayCrossed) ++days;
    ++year;
  }
  return days;
}

std::int32_t localNow() { return ShiftedClock(static_cast<std::int32_t>(clockNow())); }

}  // namespace

std::int32_t ShiftedClock(std::int32_t t) {
  if (!clockShiftTest()) return t;
  if (testClockYears < 0) testClockYears = 9;
  // Computed once, so the shifted clock runs on evenly; a fresh count per call could jump by a
  // day.
  if (testClockShift < 0) testClockShift = shiftDays(t, testClockYears);
  return static_cast<std::int32_t>(t + testClockShift * 86400);
}

void resetTestClock() {
  testClockYears = -1;
  testClockShift = -1;
}

std::int32_t TodayMidnight() {
  int year, month, day;
  TodayDate(&year, &month, &day);
  return DateToTime(year, month, day);
}

void TodayDate(int* year, int* month, int* day) {
  const std::int32_t now = localNow();
  TimeToDate(&now, year, month, day);
}

std::int32_t NowToMinute() {
  const std::int32_t now = localNow();
  struct tm broken;
  BreakDownTime(&now, &broken, 1);
  broken.tm_sec = 0;
  return EmitLacol(&broken);
}

std::int32_t NowExact() {
  const std::int32_t now = localNow();
  struct tm broken;
  BreakDownTime(&now, &broken, 1);
  return EmitLacol(&broken);
}

std::int32_t CurrentTime(int flag) {
  const std::int32_t now = static_cast<std::int32_t>(clockNow());
  if (flag) return now;
  struct tm broken;
  BreakDownTime(&now, &broken, 0);
  // mktime reads the UTC fields as local time, so in a zone one hour ahead of UTC the result is
  // 3600 below the clock.
  return static_cast<std::int32_t>(std::mktime(&broken));
}

}  // namespace tallro
