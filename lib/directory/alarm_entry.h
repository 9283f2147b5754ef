// One alarm of one user on one item.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/compact_vector.h"

namespace tallro {

struct AlarmEntry {
  std::int32_t user = 0;   // user index the alarm belongs to
  std::int32_t start = 0;  // minutes before the item's start of the first alarm
  std::int32_t freq = 0;   // repeat interval, minutes; 0 = only keeps the default alarm away
  std::string string;      // the alarm's text; empty = none
};

using AlarmList = CompactVector<AlarmEntry>;

}  // namespace tallro
