/*
 * Checks a pool that cuts equal-sized blocks out of larger chunks, from the rounding of the block
 * size to use by several threads at once. A test makes a pool for one size, takes blocks, stamps
 * them and reads the stamps back later, so that two blocks sharing memory would show up as a wrong
 * stamp. The block size and chunk count confirm the layout behind those blocks. The case that runs
 * out of address space works in a forked child, because its limit would otherwise stay on the
 * whole test process.
 */
#include "runtime/slot_pool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "testsupport/process_info.h"

namespace tallro {
namespace {

TEST(SlotPoolTest, BlocksAreAlignedApartAndWritableAcrossChunks) {
  // Sizes are rounded up to a multiple of 16: 15 * 16 = 240 is too small for 250, 16 * 16 = 256
  // holds it.
  SlotPool pool(250);
  EXPECT_EQ(pool.blockSize(), 256u);
  // Enough blocks for three chunks, each filled with its own byte.
  const std::size_t count = 3 * SlotPool::CHUNK / pool.blockSize();
  std::vector<unsigned char*> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    auto* block = static_cast<unsigned char*>(pool.take());
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    std::memset(block, static_cast<int>(i & 0xff), 250);
    blocks.push_back(block);
  }
  // The count leaves no spare block in three chunks, so a chunk that lost even one block's space
  // to bookkeeping would force a fourth.
  EXPECT_EQ(pool.chunkCount(), 3u);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(blocks[i][0], static_cast<unsigned char>(i & 0xff)) << i;
    ASSERT_EQ(blocks[i][249], static_cast<unsigned char>(i & 0xff)) << i;
  }
  // The stamps repeat every 256 blocks, so they cannot tell block 0 from block 256; the set of
  // addresses does.
  EXPECT_EQ(std::set<unsigned char*>(blocks.begin(), blocks.end()).size(), count);
  for (unsigned char* block : blocks) pool.give(block);
}

TEST(SlotPoolTest, AGivenBackBlockIsTakenAgainBeforeANewOne) {
  SlotPool pool(64);
  void* a = pool.take();
  void* b = pool.take();
  pool.give(a);
  pool.give(nullptr);  // ignored
  EXPECT_EQ(pool.take(), a);
  // a is in use again and b was never given back, so this has to be a third block.
  void* c = pool.take();
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(pool.chunkCount(), 1u);
}

// Blocks of every size a chunk can hold are whole and apart: a block larger
// than one resident stretch makes several stretches resident at once, and
// one larger than a chunk is refused instead of running past it.
TEST(SlotPoolTest, BlocksOfAnySizeAChunkHoldsAreWholeAndLargerOnesAreRefused) {
  // Asking for 0 or 1 byte gives the least block of 16, and 65537 gives 65552, the next multiple
  // of 16. A block of half a chunk plus 16 bytes fits only once per chunk, so taking three of them
  // needs a new chunk each time.
  struct Case {
    std::size_t size;
    std::size_t blockSize;
    int blocks;
  } cases[] = {
      {0, 16, 3},
      {1, 16, 3},
      {(std::size_t{64} << 10) + 1, (std::size_t{64} << 10) + 16, 70},
      {(std::size_t{200} << 10), (std::size_t{200} << 10), 25},
      {SlotPool::CHUNK / 2 + 16, SlotPool::CHUNK / 2 + 16, 3},
      {SlotPool::CHUNK, SlotPool::CHUNK, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SlotPool pool(c.size);
    EXPECT_EQ(pool.blockSize(), c.blockSize);
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < c.blocks; ++i) {
      auto* block = static_cast<unsigned char*>(pool.take());
      ASSERT_NE(block, nullptr) << i;
      // Stamps start at 1 because freshly mapped memory reads as zero, and a lost write to the
      // first block would pass unseen with a stamp of 0.
      std::memset(block, i + 1, pool.blockSize());
      blocks.push_back(block);
    }
    for (int i = 0; i < c.blocks; ++i) {
      ASSERT_EQ(blocks[i][0], i + 1) << i;
      ASSERT_EQ(blocks[i][pool.blockSize() - 1], i + 1) << i;
    }
  }
  // One byte over the chunk size is refused before anything is mapped, hence the chunk count of 0.
  SlotPool huge(SlotPool::CHUNK + 1);
  EXPECT_EQ(huge.take(), nullptr);
  EXPECT_EQ(huge.chunkCount(), 0u);
}

// When no chunk can be mapped the pool says so and stays sound: the blocks
// taken so far keep their contents, and a block given back is taken again.
TEST(SlotPoolTest, APoolOutOfAddressSpaceRefusesAndStaysSound) {
  // The child reports through its exit code, since a test failure recorded there would not reach
  // the parent. _exit leaves without running the exit handlers or flushing the output buffers
  // copied from the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SlotPool pool(4096);
    std::vector<unsigned char*> blocks;
    // Reserved before the limit is set: growing the vector afterwards would itself need memory and
    // could throw.
    blocks.reserve(4096);
    if (!testing::limitAddressSpace(std::size_t{8} << 20)) _exit(11);
    for (;;) {
      auto* block = static_cast<unsigned char*>(pool.take());
      if (block == nullptr) break;
      // 4096 blocks of 4096 bytes are 16 MiB, twice the figure passed as the limit. Stopping here
      // also keeps push_back within the reserved room.
      if (blocks.size() == 4096) _exit(12);  // the limit did not hold
      std::memset(block, static_cast<int>(blocks.size() & 0xff), 4096);
      blocks.push_back(block);
    }
    if (blocks.empty()) _exit(13);
    if (pool.take() != nullptr) _exit(14);
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (blocks[i][0] != (i & 0xff) || blocks[i][4095] != (i & 0xff)) _exit(15);
    // A refusal must not block reuse: this block needs no new chunk, so the next take has to
    // succeed.
    pool.give(blocks.back());
    if (pool.take() != blocks.back()) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SlotPoolTest, ThreadsTakingAndGivingNeverShareABlock) {
  SlotPool pool(48);
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 20000;
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed; they are read only after the joins.
  std::vector<int> clashes(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&pool, &clashes, t] {
      std::vector<std::uint32_t*> held;
      for (int round = 0; round < ROUNDS; ++round) {
        auto* block = static_cast<std::uint32_t*>(pool.take());
        block[0] = static_cast<std::uint32_t>(t);
        held.push_back(block);
        // Each thread holds up to three blocks at a time. As 20000 = 3 * 6666 + 2, two blocks are
        // left over for the loop after the rounds.
        if (round % 3 == 2) {
          for (std::uint32_t* mine : held) {
            // Another thread's number here means that the block was handed out twice while this
            // thread held it.
            if (mine[0] != static_cast<std::uint32_t>(t)) ++clashes[t];
            pool.give(mine);
          }
          held.clear();
        }
      }
      for (std::uint32_t* mine : held) pool.give(mine);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(clashes[t], 0) << t;
}

}  // namespace
}  // namespace tallro
