#include "store/refusal_log.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "testsupport/scoped_hooks.h"
#include "testsupport/text_counts.h"

namespace tallro {
namespace {

using testing::countOf;
using testing::FakeClock;
using testing::LogCapture;

constexpr std::int64_t kStart = 1700000000;
constexpr std::int32_t kVersion = 1690000000;
constexpr std::size_t kMost = RefusalLog::kMostRemembered;
constexpr const char* kFullNote = "refused items are remembered, the most";

ItemIdentity item(std::size_t n) { return {static_cast<std::int32_t>(n + 1), 0, 1600000000}; }

// How many of the items first..end-1, each offered once, are news.
std::size_t offered(RefusalLog* log, std::size_t first, std::size_t end) {
  std::size_t news = 0;
  for (std::size_t n = first; n < end; ++n)
    if (log->news("east", "west", item(n), kVersion)) ++news;
  return news;
}

// A sender whose router offers, at each of its turns, more refused items
// than the log remembers: the items remembered stay quiet at the next turn,
// rather than all being forgotten at once and each logged again at every
// turn, and the memory stays bounded.
TEST(RefusalLogTest, MoreItemsRefusedAtEachTurnThanRememberedLogOnlyTheRest) {
  FakeClock clock(kStart);
  RefusalLog log;
  constexpr std::size_t kBeyond = 100;
  LogCapture captured;
  EXPECT_EQ(offered(&log, 0, kMost + kBeyond), kMost + kBeyond) << "every item is news once";
  for (int turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    clock.advance(600);
    EXPECT_EQ(offered(&log, 0, kMost + kBeyond), kBeyond) << "the items not remembered";
  }
  EXPECT_EQ(log.remembered(), kMost);
  EXPECT_EQ(countOf(captured.text(), kFullNote), 1u) << captured.text();
}

// An item no router offered for a day, the longest interval of a router's
// turns, is one that went: a new refusal takes its place, and is quiet at its
// next offer; the items still offered stay remembered.
TEST(RefusalLogTest, AnItemNotOfferedForADayMakesRoomForANewOne) {
  FakeClock clock(kStart);
  RefusalLog log;
  ASSERT_EQ(offered(&log, 0, kMost), kMost);
  clock.advance(86400 - 600);
  ASSERT_EQ(offered(&log, 1, kMost), 0u) << "all but the first offered again";
  clock.advance(600);
  EXPECT_TRUE(log.news("east", "west", item(kMost), kVersion));
  EXPECT_FALSE(log.news("east", "west", item(kMost), kVersion)) << "remembered in its place";
  EXPECT_EQ(offered(&log, 1, kMost), 0u) << "the items still offered are still remembered";
  EXPECT_TRUE(log.news("east", "west", item(0), kVersion)) << "the item gone is news again";
  EXPECT_EQ(log.remembered(), kMost);
}

}  // namespace
}  // namespace tallro
