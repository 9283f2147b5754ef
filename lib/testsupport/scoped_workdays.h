// Test helper: the working days of the repeat rules for the life of a scope:
// Saturday and Sunday and the listed days off are not working days.
#pragma once

#include <ctime>
#include <initializer_list>
#include <set>
#include <tuple>

#include "store/repeat_rule.h"

namespace tallro::testing {

struct DayOff {
  int year;   // e.g. 1998
  int month;  // 1-12
  int day;    // 1-31
};

class ScopedWorkdays {
 public:
  explicit ScopedWorkdays(std::initializer_list<DayOff> daysOff = {}) {
    std::set<std::tuple<int, int, int>> off;
    for (const DayOff& d : daysOff) off.insert({d.year - 1900, d.month - 1, d.day - 1});
    setRepeatWorkdayTest([off](int year, int month, int day) {
      struct tm date = {};
      date.tm_year = year;
      date.tm_mon = month;
      date.tm_mday = day + 1;
      date.tm_hour = 12;
      timegm(&date);
      if (date.tm_wday == 0 || date.tm_wday == 6) return 0;
      return off.count({year, month, day}) != 0 ? 0 : 1;
    });
  }
  ~ScopedWorkdays() { setRepeatWorkdayTest(nullptr); }
  ScopedWorkdays(const ScopedWorkdays&) = delete;
  ScopedWorkdays& operator=(const ScopedWorkdays&) = delete;
};

}  // namespace tallro::testing
