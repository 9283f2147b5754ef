// The one allocation and release wrapper of the system. A caller that gets
// nullptr from memalloc calls OutOfMem with its own function name.
#pragma once

#include <cstddef>

namespace tallro {

// Resizes block when it is non-null, else allocates size bytes; nullptr on failure.
void* memalloc(void* block, std::size_t size);
void memfree(void* block);

// Test seam: make the next `count` allocations fail (0 = none).
void failNextAllocations(int count);

}  // namespace tallro
