// Hidden fields: the state a page hands to the next request. Names and
// values are plain texts, escaped here where they are written.
#pragma once

#include <span>

namespace tallro::webagent {

// With a value: "<input type=hidden name= \"...\" value=\"...\">"; with a
// name only: "<input type=hidden name=\"...\">"; nothing without a name.
void genHidden(const char* name, const char* value);
// One field per index whose value is not null (an index past the end of
// `values` has none).
void genHiddenPairs(std::span<const char* const> names, std::span<const char* const> values);
// One field of that name per value (a null value written as empty).
void genHiddenRepeated(const char* name, std::span<const char* const> values);

}  // namespace tallro::webagent
