#include "runtime/time_zones.h"

#include <cstdint>

#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/system_time.h"

namespace tallro {
namespace {

// Days of a common year before each month.
constexpr int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr std::int32_t kOffsetUnknown = -1;
std::int32_t standardOffset = kOffsetUnknown;  // seconds west
// secondsWest looks for standard time a month apart over a year.
constexpr int kProbeMonths = 12;
constexpr std::int64_t kProbeStep = 30 * 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t gmSeconds(const struct tm* tm) {
  std::int64_t year = tm->tm_year;
  std::int64_t mon = tm->tm_mon;
  // The month table has twelve rows; whole years beyond them carry.
  year += floorDiv(mon, 12);
  mon -= floorDiv(mon, 12) * 12;
  std::int64_t days = (year - 70) * 365 + floorDiv(year - 1, 4) - 17 + kDaysBeforeMonth[mon];
  if (mon > 1 && year % 4 == 0) ++days;
  days += static_cast<std::int64_t>(tm->tm_mday) - 1;
  return days * 86400 + static_cast<std::int64_t>(tm->tm_hour) * 3600 +
         static_cast<std::int64_t>(tm->tm_min) * 60 + tm->tm_sec;
}

void localAt(std::int64_t t, struct tm* out) {
  const std::int32_t seconds = static_cast<std::int32_t>(t);
  BreakDownTime(&seconds, out, 1);
}

}  // namespace

std::int32_t mkgmtime(const struct tm* broken) {
  return static_cast<std::int32_t>(gmSeconds(broken));
}

std::int32_t secondsWest() {
  if (standardOffset == kOffsetUnknown) {
    const std::int32_t now = static_cast<std::int32_t>(clockNow());
    struct tm utc;
    struct tm local;
    BreakDownTime(&now, &utc, 0);
    BreakDownTime(&now, &local, 1);
    std::int64_t west = gmSeconds(&utc) - gmSeconds(&local);
    if (local.tm_isdst > 0) {
      // Daylight saving need not be one hour (Lord Howe shifts by 30 minutes,
      // Troll by two): the standard offset is the one of a day in the coming
      // year that is not in daylight saving; a zone without one is taken to
      // shift by the hour.
      west += 3600;
      for (int month = 1; month <= kProbeMonths; ++month) {
        const std::int64_t later = static_cast<std::int64_t>(now) + month * kProbeStep;
        if (later > INT32_MAX) break;
        const auto at = static_cast<std::int32_t>(later);
        BreakDownTime(&at, &utc, 0);
        BreakDownTime(&at, &local, 1);
        if (local.tm_isdst <= 0) {
          west = gmSeconds(&utc) - gmSeconds(&local);
          break;
        }
      }
    }
    standardOffset = static_cast<std::int32_t>(west);
  }
  return standardOffset;
}

void ResetZoneOffset() {
  standardOffset = kOffsetUnknown;
  tzset();
}

std::int32_t EmitLacol(struct tm* broken) {
  // Kept wide so that the hour steps cannot overflow; each probe and the
  // result take the 32-bit value, as the stored seconds do.
  const std::int64_t wall = gmSeconds(broken);
  std::int64_t t = wall + secondsWest();
  struct tm loc;
  localAt(t, &loc);
  if (loc.tm_isdst > 0) {
    // The zone's own shift at that time: not always an hour.
    const std::int64_t shift = gmSeconds(&loc) - t + secondsWest();
    t -= shift;
    localAt(t, &loc);
    if (loc.tm_isdst <= 0) {
      // The wall time lies in the span skipped at the start of daylight saving.
      t += shift;
      localAt(t, &loc);
      if (loc.tm_isdst > 0) {
        loc.tm_isdst = 0;
        loc.tm_sec -= static_cast<int>(shift);
      }
    }
  }
  const std::int64_t diff = wall - gmSeconds(&loc);
  if (diff != 0) logprintf("EmitLacol: diff=%d\n", static_cast<int>(diff));
  broken->tm_wday = loc.tm_wday;
  broken->tm_yday = loc.tm_yday;
  broken->tm_isdst = loc.tm_isdst;
  return static_cast<std::int32_t>(t);
}

}  // namespace tallro
