// "YYYY-MM-DD hh:mm:ss" of seconds in the local zone, for comparing times in
// test failures as people read them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tallro::testing {

inline std::string localTimeText(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  struct tm broken = {};
  localtime_r(&t, &broken);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &broken);
  return out;
}

}  // namespace tallro::testing
