#include "store/counting_printer.h"

#include <cstdarg>

namespace tallro {
namespace {

std::int64_t count = 0;

}  // namespace

int countingPrinter(std::FILE*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The whole length, however long the piece: no scratch buffer to cut it.
  int length = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (length < 0) return length;
  count += length;
  return length;
}

void resetWriteCount() { count = 0; }

std::int64_t writeCount() { return count; }

}  // namespace tallro
