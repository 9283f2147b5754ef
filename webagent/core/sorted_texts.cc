/*
 * Reorders only the pointers, in place; equal texts may end in either order.
 */
#include "webagent/core/sorted_texts.h"

#include <algorithm>
#include <cstring>

namespace tallro::webagent {

void sortStrings(std::span<const char*> texts) {
  std::sort(texts.begin(), texts.end(),
            [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
}

}  // namespace tallro::webagent
