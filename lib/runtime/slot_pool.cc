#include "runtime/slot_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace tallro {
namespace {

// Pages made resident at once ahead of the first use of a stretch.
constexpr std::size_t RESIDENT_STEP = std::size_t{64} << 10;

// CHUNK bytes at a CHUNK-aligned address (so that a huge page can back it),
// or null.
void* mapAlignedChunk() {
  const std::size_t span = 2 * SlotPool::CHUNK;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + SlotPool::CHUNK - 1) & ~(SlotPool::CHUNK - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + SlotPool::CHUNK;
  if (start + span > tail) munmap(reinterpret_cast<void*>(tail), start + span - tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

// A block holds at least the free list's link, even for a size of 0.
SlotPool::SlotPool(std::size_t size)
    : size_(std::max<std::size_t>(16, (size + 15) & ~std::size_t{15})) {}

SlotPool::~SlotPool() {
  for (void* chunk : chunks_) munmap(chunk, CHUNK);
}

std::size_t SlotPool::chunkCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  return chunks_.size();
}

bool SlotPool::grow() noexcept {
  try {
    chunks_.reserve(chunks_.size() + 1);
  } catch (...) {
    return false;
  }
  void* chunk = mapAlignedChunk();
  if (chunk == nullptr) return false;
  if (chunks_.size() >= SMALL_CHUNKS) madvise(chunk, CHUNK, MADV_HUGEPAGE);
  chunks_.push_back(chunk);
  frontier_ = static_cast<char*>(chunk);
  resident_ = frontier_;
  chunkEnd_ = frontier_ + CHUNK;
  return true;
}

void* SlotPool::take() noexcept {
  std::lock_guard<std::mutex> hold(lock_);
  if (free_ != nullptr) {
    Free* block = free_;
    free_ = block->next;
    return block;
  }
  if (size_ > CHUNK) return nullptr;
  if (static_cast<std::size_t>(chunkEnd_ - frontier_) < size_ && !grow()) return nullptr;
  char* block = frontier_;
  frontier_ += size_;
  while (frontier_ > resident_) {
    // One call makes the next stretch resident; where the kernel cannot, the
    // pages come one fault at a time.
    const std::size_t step =
        std::min<std::size_t>(RESIDENT_STEP, static_cast<std::size_t>(chunkEnd_ - resident_));
#ifdef MADV_POPULATE_WRITE
    madvise(resident_, step, MADV_POPULATE_WRITE);
#endif
    resident_ += step;
  }
  return block;
}

void SlotPool::give(void* block) noexcept {
  if (block == nullptr) return;
  std::lock_guard<std::mutex> hold(lock_);
  free_ = new (block) Free{free_};
}

}  // namespace tallro
