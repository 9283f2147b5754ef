// Test helper: run under a given TZ and restore the previous one afterwards,
// with the library's zone caches forgotten on both edges.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "runtime/time_value.h"
#include "runtime/time_zones.h"

namespace tallro::testing {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    forget();
  }
  ~ScopedTz() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    forget();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  static void forget() {
    tzset();
    ResetZoneOffset();
    resetzonecache();
  }
  std::optional<std::string> saved_;
};

// The named zones the tests use come from the system's zone files.
inline void RequireZoneFiles() {
  struct stat st;
  ASSERT_EQ(stat("/usr/share/zoneinfo/America/Los_Angeles", &st), 0)
      << "tzdata is missing (scripts/install-deps.sh installs it)";
  ASSERT_EQ(stat("/usr/share/zoneinfo/Europe/Berlin", &st), 0);
}

// The broken-down fields of a date and time; month 1-12.
inline struct tm Fields(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0) {
  struct tm broken = {};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  return broken;
}

// Seconds of a UTC date and time; month 1-12.
inline std::int32_t Utc(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0) {
  struct tm broken = Fields(year, month, day, hour, minute, second);
  return static_cast<std::int32_t>(timegm(&broken));
}

inline constexpr const char* kLosAngeles = "America/Los_Angeles";
inline constexpr const char* kBerlin = "Europe/Berlin";

}  // namespace tallro::testing
