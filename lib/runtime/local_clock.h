// Today and now in local time. Each reads the process clock (clockNow)
// through ShiftedClock, so tests can set the time and the test clock applies.
#pragma once

#include <cstdint>

namespace tallro {

// The test clock: `t` unchanged unless the clockShiftTest hook is on; then
// `t` moved nine years ahead to the same date (the shift is computed from the
// first time seen and kept for the process).
std::int32_t ShiftedClock(std::int32_t t);
// Forgets the test clock's year count and shift (tests).
void resetTestClock();

// Seconds of today's local 00:00:00.
std::int32_t TodayMidnight();
// Today's local date as a DateTriple.
void TodayDate(int* year, int* month, int* day);
// Now with the seconds cleared, converted back from the local wall time.
std::int32_t NowToMinute();
// Now, converted through the local wall time.
std::int32_t NowExact();
// The process clock when `flag` is non-zero; with 0 the UTC wall clock read as
// a local time. The test clock does not apply.
std::int32_t CurrentTime(int flag);

}  // namespace tallro
