// Test helpers: install a hook table or a fake clock for the life of a scope.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/clock.h"
#include "runtime/hooks.h"

namespace tallro::testing {

// Installs `hooks` (empty members keep the library defaults) and restores the
// library defaults when it goes out of scope.
class ScopedHooks {
 public:
  explicit ScopedHooks(ProgramHooks hooks) { installProgramHooks(std::move(hooks)); }
  ~ScopedHooks() { installProgramHooks(libraryDefaultHooks()); }
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
};

// A clock that stands still until the test moves it; sleeping advances it.
// Time that passes moves the monotonic clock with the wall clock; a wall
// clock set back (a negative advance, an earlier set) leaves it where it is.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t start) : now_(start) {
    setClock([this] { return now_; },
             [this](unsigned s) {
               now_ += s;
               monotonic_ += s;
               slept_ += s;
             });
    setMonotonicClock([this] { return monotonic_; });
  }
  ~FakeClock() {
    setClock(nullptr, nullptr);
    setMonotonicClock(nullptr);
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void advance(std::int64_t seconds) { set(now_ + seconds); }
  void set(std::int64_t now) {
    if (now > now_) monotonic_ += now - now_;
    now_ = now;
  }
  // The wall clock set forward or back by hand: no time passes.
  void shiftWall(std::int64_t seconds) { now_ += seconds; }
  std::int64_t now() const { return now_; }
  std::int64_t slept() const { return slept_; }  // total seconds asked to sleep

 private:
  std::int64_t now_;
  std::int64_t monotonic_ = 1'000'000;
  std::int64_t slept_ = 0;
};

// Captures what the log stream receives while in scope.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text();  // everything written so far

 private:
  std::FILE* file_;
};

}  // namespace tallro::testing
