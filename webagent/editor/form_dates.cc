/*
 * Date arithmetic goes through a count of calendar days rather than seconds, so daylight-saving
 * changes cannot shift a result; only localFields depends on the local time zone.
 */
#include "webagent/editor/form_dates.h"

#include <chrono>

#include "runtime/calendar_dates.h"

namespace tallro::webagent {

void localFields(std::int32_t seconds, struct tm* broken) {
  const auto t = static_cast<std::time_t>(seconds);
  localtime_r(&t, broken);
}

// Months and days count from 0, so 0 is a given value and only a negative part is missing.
bool dateComplete(const FormDate& date) {
  return date.month >= 0 && date.day >= 0 && date.year >= 0;
}

bool clockComplete(const FormClock& clock) {
  return clock.hour >= 0 && clock.minute >= 0 && clock.pm >= 0;
}

// The remainder turns 12 into 0 before the PM half is added: 12 AM gives 0, 12 PM gives 12.
int hour24(const FormClock& clock) { return clock.hour % 12 + (clock.pm == 1 ? 12 : 0); }

namespace {

std::chrono::sys_days dayOf(const FormDate& date) {
  int year = date.year;
  int month = date.month;
  int day = date.day;
  NormalizeDate(&year, &month, &day);
  return std::chrono::year{year + 1900} / std::chrono::month{static_cast<unsigned>(month + 1)} /
         std::chrono::day{static_cast<unsigned>(day + 1)};
}

}  // namespace

bool sameDay(const FormDate& a, const FormDate& b) { return daysBetween(a, b) == 0; }

std::int64_t daysBetween(const FormDate& from, const FormDate& to) {
  return (dayOf(to) - dayOf(from)).count();
}

// One day added to year 124, month 1, day 28 (February 29, 2024) gives month 2, day 0 (March 1).
FormDate addDays(const FormDate& date, std::int64_t days) {
  const std::chrono::year_month_day moved{dayOf(date) + std::chrono::days{days}};
  FormDate out;
  out.year = static_cast<int>(moved.year()) - 1900;
  out.month = static_cast<int>(static_cast<unsigned>(moved.month())) - 1;
  out.day = static_cast<int>(static_cast<unsigned>(moved.day())) - 1;
  return out;
}

}  // namespace tallro::webagent
