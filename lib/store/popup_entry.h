// One popup note attached to an item.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/compact_vector.h"
#include "runtime/time_value.h"
#include "store/user_sets.h"

namespace tallro {

// A default-constructed entry is a cleared one.
struct PopupEntry {
  std::string name;                 // path of the note file; empty = no file
  std::int32_t shown = 0;           // 1 once put into the current user's display list
  std::int32_t stamp = TIME_UNSET;  // time value of the entry
  UserSet seen;                     // users who have seen the note
  UserSet recipients;               // users the note is addressed to
};

using PopupList = CompactVector<PopupEntry>;

}  // namespace tallro
