// A pool of equal-sized blocks for records held by the hundred thousand:
// no allocator head per block, blocks packed side by side in large chunks,
// and the chunks' pages made resident a stretch at a time instead of one
// fault per page. Freed blocks are kept for reuse, never given back to the
// system. Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace tallro {

class SlotPool {
 public:
  // Blocks of `size` bytes (rounded up to 16), aligned to 16. No block larger
  // than a chunk is ever handed out.
  explicit SlotPool(std::size_t size);
  ~SlotPool();  // unmaps every chunk: no block may be in use any more
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // A block, or null when the system has no memory left (or a block does not
  // fit a chunk).
  void* take() noexcept;
  // Gives back a block of this pool.
  void give(void* block) noexcept;

  // Around fork(): the pool is held across it, so that the child does not
  // start with a lock that a thread it lacks held (pthread_atfork).
  void holdForFork() { lock_.lock(); }
  void releaseAfterFork() { lock_.unlock(); }

  std::size_t blockSize() const { return size_; }
  // Chunks mapped so far (each CHUNK bytes).
  std::size_t chunkCount() const;

  static constexpr std::size_t CHUNK = std::size_t{2} << 20;
  // Chunks after this many are backed by huge pages: a large cache is then
  // reached through fewer address translations, while a small one keeps its
  // last chunk's unused part out of memory.
  static constexpr std::size_t SMALL_CHUNKS = 16;

 private:
  struct Free {
    Free* next;
  };
  bool grow() noexcept;  // a fresh chunk; false when none can be mapped

  const std::size_t size_;
  mutable std::mutex lock_;
  Free* free_ = nullptr;          // given-back blocks, the latest first
  char* frontier_ = nullptr;      // next never-used block of the newest chunk
  char* resident_ = nullptr;      // end of the newest chunk's resident stretch
  char* chunkEnd_ = nullptr;
  std::vector<void*> chunks_;
};

}  // namespace tallro
