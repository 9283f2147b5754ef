// A printf-like printer that writes nothing and counts the bytes it would
// have written. The record writers take it in place of fprintf when only the
// size of a text is wanted (the expected size of a week file, the length of a
// permission record).
#pragma once

#include <cstdint>
#include <cstdio>

#include "store/logging.h"

namespace tallro {

// Adds the length of the formatted text to the process-wide count and
// returns it; the stream is not used. Never fails.
int countingPrinter(std::FILE* stream, const char* fmt, ...) TALLRO_PRINTF(2, 3);
void resetWriteCount();
std::int64_t writeCount();

}  // namespace tallro
