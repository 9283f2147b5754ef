// The dates and clocks of the editor form as its pickers send them: whole or
// not, on the 24-hour clock, and the local fields of a time.
#pragma once

#include <cstdint>
#include <ctime>

#include "webagent/core/form_date_time.h"

namespace tallro::webagent {

// The local broken-down time of the seconds.
void localFields(std::int32_t seconds, struct tm* broken);
// Whether the form gave the whole date (month, day and year), or clock.
bool dateComplete(const FormDate& date);
bool clockComplete(const FormClock& clock);
// The clock's hour on the 24-hour clock.
int hour24(const FormClock& clock);
// Whether two whole dates name the same day (a date out of its month, such
// as February 30, names the day it runs on to).
bool sameDay(const FormDate& a, const FormDate& b);
// Days from one whole date to another (negative when it comes before).
std::int64_t daysBetween(const FormDate& from, const FormDate& to);
// The whole date moved by that many days.
FormDate addDays(const FormDate& date, std::int64_t days);

}  // namespace tallro::webagent
