// Local calendar times to seconds, by the system's own day count rather than
// the C library's mktime, and the local standard offset.
#pragma once

#include <cstdint>
#include <ctime>

namespace tallro {

// Seconds since the epoch of the fields sec, min, hour, mday (1-based), mon
// and year (since 1900) read as UTC. Fields beyond their ranges simply add up
// (a month outside 0-11 carries whole years). Every year divisible by 4 is a
// leap year, which is right from 1901 to 2099. The result wraps to 32 bits.
std::int32_t mkgmtime(const struct tm* broken);

// The local standard offset in seconds west of UTC (28800 for eight hours
// west, summer or winter). Probed from the process clock once and cached.
std::int32_t secondsWest();

// Forgets the cached offset and makes the system conversions read TZ again.
// A process that changes TZ must call it.
void ResetZoneOffset();

// The seconds of the local wall-clock time in `broken` (sec, min, hour, mday,
// mon, year; fields beyond their ranges carry). A wall time in the gap of a
// daylight-saving start is taken one hour later. Stores the weekday, day of
// year and DST flag of the result into `broken`; its DST flag is no input.
std::int32_t EmitLacol(struct tm* broken);

}  // namespace tallro
