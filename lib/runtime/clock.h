// The process clock. All code reads the time and sleeps between retries
// through these two calls, so tests can run timing logic without waiting.
#pragma once

#include <cstdint>
#include <functional>

namespace tallro {

std::int64_t clockNow();  // seconds since the epoch
void clockSleep(unsigned seconds);

// Test seam: replace the clock; empty functions restore the system clock.
void setClock(std::function<std::int64_t()> now, std::function<void(unsigned)> sleep);

}  // namespace tallro
