// Sorting an array of texts.
#pragma once

#include <span>

namespace tallro::webagent {

// Sorts the texts in ascending strcmp order (bytes compared as unsigned).
// No entry may be null.
void sortStrings(std::span<const char*> texts);

}  // namespace tallro::webagent
