// The clock of a test build: set to a start and running on from there, as
// TALLRO_TEST_CLOCK=<seconds since the epoch> in the environment asks, so a
// test sees the hour and the date it chose rather than the machine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "runtime/clock.h"

namespace tallro::testing {

inline constexpr const char* kTestClockVariable = "TALLRO_TEST_CLOCK";

// The process clock reads `start` now and runs on at the machine's pace.
inline void runClockFrom(std::int64_t start) {
  const auto origin = std::chrono::steady_clock::now();
  setClock(
      [start, origin] {
        return start + std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - origin)
                           .count();
      },
      {});
}

// Runs the clock from TALLRO_TEST_CLOCK when it is set. False when its value
// is no count of seconds.
inline bool runClockFromEnvironment() {
  const char* start = std::getenv(kTestClockVariable);
  if (start == nullptr || *start == '\0') return true;
  char* end = nullptr;
  const long long seconds = std::strtoll(start, &end, 10);
  if (*end != '\0') return false;
  runClockFrom(seconds);
  return true;
}

}  // namespace tallro::testing
