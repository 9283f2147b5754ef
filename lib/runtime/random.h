// The process's 48-bit random generator (item ids, temporary names).
#pragma once

#include <cstdint>

namespace tallro {

// A non-negative 31-bit draw.
std::int32_t RLrand48();
// Seeds the generator; each daemon seeds it once at start-up.
void RSrand48(long seed);

}  // namespace tallro
