/*
 * Converts 32-bit seconds to broken-down time and to text. The conversions all pass through
 * BreakDownTime, which first widens the value into a time_t of its own, because localtime_r and
 * gmtime_r take a pointer to time_t; CtimeText then hands the result to AsctimeText.
 */
#include "runtime/system_time.h"

namespace tallro {

void BreakDownTime(const std::int32_t* seconds, struct tm* out, int local) {
  const std::time_t t = static_cast<std::time_t>(*seconds);
  if (local) {
    localtime_r(&t, out);
  } else {
    gmtime_r(&t, out);
  }
}

struct tm* LocalTimeInto(const std::int32_t* seconds, struct tm* out) {
  BreakDownTime(seconds, out, 1);
  return out;
}

struct tm* GmTimeInto(const std::int32_t* seconds, struct tm* out) {
  BreakDownTime(seconds, out, 0);
  return out;
}

std::string CtimeText(const std::int32_t* seconds) {
  struct tm broken;
  LocalTimeInto(seconds, &broken);
  return AsctimeText(&broken);
}

std::string AsctimeText(const struct tm* broken) {
  char text[64];  // asctime_r needs 26; more room for years past 9999
  if (asctime_r(broken, text) == nullptr) return std::string();
  return text;
}

}  // namespace tallro
