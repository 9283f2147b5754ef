#include "runtime/memory.h"

#include <cstdlib>

namespace tallro {
namespace {
int failuresPending = 0;
}

void* memalloc(void* block, std::size_t size) {
  if (failuresPending > 0) {
    --failuresPending;
    return nullptr;
  }
  if (size == 0) size = 1;  // a zero-byte realloc would free the block
  return block ? std::realloc(block, size) : std::malloc(size);
}

void memfree(void* block) { std::free(block); }

void failNextAllocations(int count) { failuresPending = count; }

}  // namespace tallro
