// The process clock. All code reads the time and sleeps between retries
// through these calls, so tests can run timing logic without waiting.
#pragma once

#include <cstdint>
#include <functional>

namespace tallro {

std::int64_t clockNow();  // seconds since the epoch
void clockSleep(unsigned seconds);
// Seconds on a clock that only runs forward, whatever is done to the wall
// clock: waits are measured on it. Its zero is of no meaning.
std::int64_t clockMonotonic();
// A short pause (milliseconds) between quick retries, such as the reads of a
// file that is being saved.
void clockNap(unsigned milliseconds);

// Test seam: replace the clock; empty functions restore the system clock.
void setClock(std::function<std::int64_t()> now, std::function<void(unsigned)> sleep);
// Test seam: replace the monotonic clock; an empty function restores the
// system's.
void setMonotonicClock(std::function<std::int64_t()> now);
// Test seam: replace the pause of clockNap; an empty function restores the
// real one.
void setClockNap(std::function<void(unsigned)> nap);

}  // namespace tallro
