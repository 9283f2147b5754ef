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

// Test seam: replace the clock; empty functions restore the system clock.
void setClock(std::function<std::int64_t()> now, std::function<void(unsigned)> sleep);
// Test seam: replace the monotonic clock; an empty function restores the
// system's.
void setMonotonicClock(std::function<std::int64_t()> now);

}  // namespace tallro
