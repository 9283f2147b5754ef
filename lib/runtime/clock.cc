#include "runtime/clock.h"

#include <unistd.h>

#include <ctime>

namespace tallro {
namespace {
std::function<std::int64_t()> nowOverride;
std::function<void(unsigned)> sleepOverride;
std::function<std::int64_t()> monotonicOverride;
std::function<void(unsigned)> napOverride;
}  // namespace

std::int64_t clockNow() {
  if (nowOverride) return nowOverride();
  return static_cast<std::int64_t>(std::time(nullptr));
}

void clockSleep(unsigned seconds) {
  if (sleepOverride) {
    sleepOverride(seconds);
    return;
  }
  // sleep() may return early on a signal; the caller's retry loop copes.
  ::sleep(seconds);
}

std::int64_t clockMonotonic() {
  if (monotonicOverride) return monotonicOverride();
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

void clockNap(unsigned milliseconds) {
  if (napOverride) {
    napOverride(milliseconds);
    return;
  }
  timespec pause{static_cast<std::time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal may end it early; the caller reads again either way.
  ::nanosleep(&pause, nullptr);
}

void setClock(std::function<std::int64_t()> now, std::function<void(unsigned)> sleep) {
  nowOverride = std::move(now);
  sleepOverride = std::move(sleep);
}

}  // namespace tallro

namespace tallro {
void setMonotonicClock(std::function<std::int64_t()> now) { monotonicOverride = std::move(now); }
void setClockNap(std::function<void(unsigned)> nap) { napOverride = std::move(nap); }
}  // namespace tallro
