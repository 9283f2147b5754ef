// The repeat rule held inside every item; all zero = the item does not repeat.
#pragma once

#include <cstdint>

namespace tallro {

struct RepeatRule {
  std::int8_t type = 0;       // index into "NDKWBMXQSA"; outside 1..9 never steps
  std::uint8_t flags = 0;     // 1 = P, 2 = N, 64 = L, 128 = D
  std::int16_t weekMask = 0;  // monthly family without D: bit n = the (n+1)-th week
  std::int32_t dayMask = 0;   // weekdays (bits 0..6), or with D days of the month
};

// Copies the rule field by field.
void copyRepeat(RepeatRule* target, const RepeatRule* source);
// 1 when type, flags, week mask and day mask are all equal, else 0.
int sameRepeat(const RepeatRule* a, const RepeatRule* b);

}  // namespace tallro
