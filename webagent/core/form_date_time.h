// The date and clock fields of the web forms, as the forms send them back.
#pragma once

#include <cstdint>

namespace tallro::webagent {

// Years a form date may name: 32-bit seconds from 1970, up to the last year
// the calendar's dates reach (a later year would be moved to its last day).
inline constexpr std::int32_t FORM_YEAR_MIN = 1970;
inline constexpr std::int32_t FORM_YEAR_MAX = 2035;
// The calendar's first year: an item's own earlier start or end year is kept.
inline constexpr std::int32_t FORM_CALENDAR_YEAR_MIN = 1904;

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
