#include "runtime/slot_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace tallro {
namespace {

TEST(SlotPoolTest, BlocksAreAlignedApartAndWritableAcrossChunks) {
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
  EXPECT_EQ(pool.chunkCount(), 3u);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(blocks[i][0], static_cast<unsigned char>(i & 0xff)) << i;
    ASSERT_EQ(blocks[i][249], static_cast<unsigned char>(i & 0xff)) << i;
  }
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
  void* c = pool.take();
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(pool.chunkCount(), 1u);
}

TEST(SlotPoolTest, ThreadsTakingAndGivingNeverShareABlock) {
  SlotPool pool(48);
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 20000;
  std::vector<std::thread> threads;
  std::vector<int> clashes(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&pool, &clashes, t] {
      std::vector<std::uint32_t*> held;
      for (int round = 0; round < ROUNDS; ++round) {
        auto* block = static_cast<std::uint32_t*>(pool.take());
        block[0] = static_cast<std::uint32_t>(t);
        held.push_back(block);
        if (round % 3 == 2) {
          for (std::uint32_t* mine : held) {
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
