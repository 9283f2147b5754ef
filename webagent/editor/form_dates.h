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

}  // namespace tallro::webagent
