#include "store/repeat_rule.h"

namespace tallro {

void copyRepeat(RepeatRule* target, const RepeatRule* source) {
  target->type = source->type;
  target->flags = source->flags;
  target->weekMask = source->weekMask;
  target->dayMask = source->dayMask;
}

int sameRepeat(const RepeatRule* a, const RepeatRule* b) {
  return (a->type == b->type && a->flags == b->flags && a->weekMask == b->weekMask &&
          a->dayMask == b->dayMask)
             ? 1
             : 0;
}

}  // namespace tallro
