// The shared connection table: slots taken and given back, the limit, the
// least recent connections, the change flags and the watched sockets.
#include "net/connection_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::LogCapture;

// A descriptor of the test's own to register (the table closes it).
int descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

class ConnectionTableTest : public ::testing::Test {
 protected:
  ConnectionTableTest() : clock_(1'700'000'000) { resetAllSlots(); }
  ~ConnectionTableTest() override {
    connTable().serving = nullptr;
    resetAllSlots();
  }

  // Registers `n` descriptors, one second apart.
  std::vector<ConnSlot*> registered(int n) {
    std::vector<ConnSlot*> slots;
    for (int i = 0; i < n; ++i) {
      slots.push_back(registerConnection(descriptor(), 0, "127.0.0.1"));
      clock_.advance(1);
    }
    return slots;
  }

  FakeClock clock_;
};

TEST_F(ConnectionTableTest, ASocketTakesTheLowestFreeSlotAndANewBuffer) {
  std::vector<ConnSlot*> slots = registered(3);
  ASSERT_EQ(slots[2], connectionSlot(2));
  EXPECT_EQ(slotsInUse(), 3);
  EXPECT_EQ(openConnectionCount(), 3);
  EXPECT_EQ(slots[0]->peerAddress, "127.0.0.1");
  EXPECT_EQ(slots[0]->connectTime, 1'700'000'000);
  EXPECT_EQ(slots[0]->lastIoTime, 1'700'000'000);
  ASSERT_NE(slots[0]->buffer, nullptr);
  EXPECT_EQ(slots[0]->buffer->ioChunk, 8192);

  const int fd = slots[1]->fd;
  closeConnection(slots[1], 0);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(slots[1]->fd, -1);
  EXPECT_EQ(slots[1]->buffer, nullptr);
  EXPECT_EQ(openConnectionCount(), 2);
  EXPECT_EQ(findConnection(fd), nullptr);
  // The freed slot is taken again before a new one.
  ConnSlot* again = registerConnection(descriptor(), 0, nullptr);
  EXPECT_EQ(again, slots[1]);
  EXPECT_EQ(again->peerAddress, "");
  EXPECT_EQ(slotsInUse(), 3);
  EXPECT_EQ(findConnection(again->fd), again);
  EXPECT_EQ(highestSocket(), std::max({slots[0]->fd, again->fd, slots[2]->fd}));
}

TEST_F(ConnectionTableTest, ASocketThatFindsNoSlotIsClosedAndNotCounted) {
  connTable().slotLimit = 2;
  registered(2);
  LogCapture log;
  const int fd = descriptor();
  EXPECT_EQ(registerConnection(fd, 0, "10.0.0.9"), nullptr);
  EXPECT_FALSE(isOpen(fd));
  EXPECT_EQ(openConnectionCount(), 2);
  EXPECT_EQ(slotsInUse(), 2);
  EXPECT_NE(log.text().find("tallrod: ran out of sockets 2"), std::string::npos);
}

TEST_F(ConnectionTableTest, AKeptBufferIsRewoundNotFreed) {
  ConnSlot* slot = registerConnection(descriptor(), 0, nullptr);
  NetBuf* buffer = slot->buffer.get();
  buffer->held = 40;
  slot->proven = 1;
  slot->usersFlag = 1;
  closeSlotSocket(slot, 1);
  EXPECT_EQ(slot->buffer.get(), buffer);
  EXPECT_EQ(buffer->held, 0u);
  EXPECT_EQ(slot->proven, 0);
  EXPECT_EQ(slot->usersFlag, 0);
}

TEST_F(ConnectionTableTest, TheLeastRecentIsTheOldestThatIsNeitherServedNorBusy) {
  std::vector<ConnSlot*> slots = registered(5);
  slots[1]->lastIoTime = slots[3]->lastIoTime = 100;  // equal: the lower slot first
  connTable().serving = slots[0];
  slots[0]->lastIoTime = 50;
  setSlotBusy(slots[4], 1);
  slots[4]->lastIoTime = 40;
  EXPECT_EQ(leastRecentConnection(), slots[1]);
  EXPECT_EQ(closeLeastRecent(2, 0), 2);
  EXPECT_EQ(slots[1]->fd, -1);
  EXPECT_EQ(slots[3]->fd, -1);
  // Only slot 2 is left to close.
  EXPECT_EQ(closeLeastRecent(5, 0), 1);
  EXPECT_EQ(slots[2]->fd, -1);
  EXPECT_EQ(leastRecentConnection(), nullptr);
  EXPECT_EQ(openConnectionCount(), 2);
  setSlotBusy(slots[4], 0);
}

// Times in memory are not cut to 32 bits: a connection registered after
// 2038 is not taken for one that was last active long ago.
TEST_F(ConnectionTableTest, TimesAfter2038KeepTheirOrder) {
  clock_.set(0x7FFFFFFFLL);
  std::vector<ConnSlot*> slots = registered(2);
  EXPECT_EQ(slots[1]->connectTime, 0x80000000LL);
  EXPECT_EQ(slots[1]->lastIoTime, 0x80000000LL);
  EXPECT_EQ(leastRecentConnection(), slots[0]);
}

TEST_F(ConnectionTableTest, ChangeFlagsAreSetPerSlotAndClearedEverywhere) {
  std::vector<ConnSlot*> slots = registered(2);
  for (int bit : {CACHE_USERS, CACHE_GROUPS, CACHE_DAT, CACHE_DELETE, CACHE_MAIL, CACHE_DOMAINS}) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(testConnectionFlag(slots[0], bit), 0);
    for (ConnSlot* slot : slots) setConnectionFlags(slot, bit);
    EXPECT_EQ(testConnectionFlag(slots[0], bit), 1);
  }
  EXPECT_EQ(testConnectionFlag(slots[0], 64), 1);  // names no list
  clearConnectionFlag(CACHE_DOMAINS);
  EXPECT_EQ(testConnectionFlag(slots[1], CACHE_DOMAINS), 0);
  EXPECT_EQ(testConnectionFlag(slots[1], CACHE_MAIL), 1);
  // The users name the others' members by id: they go together.
  clearConnectionFlag(CACHE_USERS);
  for (int bit : {CACHE_USERS, CACHE_GROUPS, CACHE_DAT, CACHE_DELETE, CACHE_MAIL}) {
    SCOPED_TRACE(bit);
    EXPECT_EQ(testConnectionFlag(slots[0], bit), 0);
    EXPECT_EQ(testConnectionFlag(slots[1], bit), 0);
  }
}

TEST_F(ConnectionTableTest, WatchedSocketsAreCopiedOnlyWhenTheTableHoldsThem) {
  std::vector<ConnSlot*> slots = registered(3);
  const int stranger = descriptor();
  fd_set from;
  fd_set to;
  FD_ZERO(&from);
  FD_ZERO(&to);
  FD_SET(slots[0]->fd, &from);
  FD_SET(slots[2]->fd, &from);
  FD_SET(stranger, &from);
  copyWatchedSockets(&from, &to);
  EXPECT_TRUE(FD_ISSET(slots[0]->fd, &to));
  EXPECT_FALSE(FD_ISSET(slots[1]->fd, &to));
  EXPECT_TRUE(FD_ISSET(slots[2]->fd, &to));
  EXPECT_FALSE(FD_ISSET(stranger, &to));
  ::close(stranger);
}

}  // namespace
}  // namespace tallro
