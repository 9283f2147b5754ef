// Per-user completions of a to-do and the display classes users file an item under.
#pragma once

#include <cstdint>
#include <string>

#include "store/time_value.h"
#include "store/user_sets.h"

namespace tallro {

struct TodoCompletion {
  std::int16_t user = -1;  // user index of the invitee who completed it; -1 = a free slot
  TimeValue time;          // when he completed it
};

struct ClassEntry {
  std::string name;  // class name
  UserSet users;     // users who file the item under this class
};

}  // namespace tallro
