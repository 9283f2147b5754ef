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
class FakeClock {
 public:
  explicit FakeClock(std::int64_t start) : now_(start) {
    setClock([this] { return now_; },
             [this](unsigned s) {
               now_ += s;
               slept_ += s;
             });
  }
  ~FakeClock() { setClock(nullptr, nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void advance(std::int64_t seconds) { now_ += seconds; }
  void set(std::int64_t now) { now_ = now; }
  std::int64_t now() const { return now_; }
  std::int64_t slept() const { return slept_; }  // total seconds asked to sleep

 private:
  std::int64_t now_;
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
