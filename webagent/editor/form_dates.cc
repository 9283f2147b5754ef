#include "webagent/editor/form_dates.h"

namespace tallro::webagent {

void localFields(std::int32_t seconds, struct tm* broken) {
  const auto t = static_cast<std::time_t>(seconds);
  localtime_r(&t, broken);
}

bool dateComplete(const FormDate& date) {
  return date.month >= 0 && date.day >= 0 && date.year >= 0;
}

bool clockComplete(const FormClock& clock) {
  return clock.hour >= 0 && clock.minute >= 0 && clock.pm >= 0;
}

int hour24(const FormClock& clock) { return clock.hour % 12 + (clock.pm == 1 ? 12 : 0); }

}  // namespace tallro::webagent
