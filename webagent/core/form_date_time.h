// The date and clock fields of the web forms, as the forms send them back.
#pragma once

#include <cstdint>

namespace tallro::webagent {

// A date of a form: month 0-11, day 0-based, year since 1900; -1 not given.
struct FormDate {
  std::int32_t month = -1;
  std::int32_t day = -1;
  std::int32_t year = -1;
};

// A time of a form on the 12-hour clock: hour 1-12, pm 0 (am) or 1; -1 not given.
struct FormClock {
  std::int32_t hour = -1;
  std::int32_t minute = -1;
  std::int32_t pm = -1;
};

}  // namespace tallro::webagent
