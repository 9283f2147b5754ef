/*
 * Wraps nrand48 around one process-wide 48-bit state; seeding replaces all three words, so equal
 * seeds repeat the same draws.
 */
#include "runtime/random.h"

#include <cstdlib>

namespace tallro {
namespace {
unsigned short state[3] = {0x330e, 0xabcd, 0x1234};
}

std::int32_t RLrand48() { return static_cast<std::int32_t>(nrand48(state)); }

void RSrand48(long seed) {
  state[0] = 0x330e;
  state[1] = static_cast<unsigned short>(seed & 0xffff);
  state[2] = static_cast<unsigned short>((seed >> 16) & 0xffff);
}

}  // namespace tallro
