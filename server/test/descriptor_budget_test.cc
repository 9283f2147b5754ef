#include "server/descriptor_budget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/memory.h"
#include "server/test/connection_fixture.h"
#include "server/worker_threads.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/text_counts.h"

namespace tallro::server::testing {
namespace {

using tallro::testing::countOf;
using tallro::testing::FakeClock;
using tallro::testing::LogCapture;
using tallro::testing::ScopedHooks;

TEST(ServerAllocationTest, SharedEmptyBlockServesTinySizesAndIsNeverFreed) {
  EXPECT_EQ(srvMalloc(0), sharedEmptyBlock());
  EXPECT_EQ(srvMalloc(1), sharedEmptyBlock());
  void* block = srvRealloc(nullptr, 64);
  ASSERT_NE(block, nullptr);
  std::memset(block, 'x', 64);
  // Size 0 frees a real block and hands out the shared one.
  EXPECT_EQ(srvRealloc(block, 0), sharedEmptyBlock());
  // Growing the shared block allocates afresh; it stays a single NUL.
  void* fresh = srvRealloc(const_cast<void*>(sharedEmptyBlock()), 10);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, sharedEmptyBlock());
  EXPECT_EQ(*static_cast<const char*>(sharedEmptyBlock()), '\0');
  srvFree(fresh);
  srvFree(const_cast<void*>(sharedEmptyBlock()));  // nothing happens
  srvFree(nullptr);
  EXPECT_EQ(srvRealloc(const_cast<void*>(sharedEmptyBlock()), 0), sharedEmptyBlock());
}

TEST(ServerAllocationTest, FailedAllocationIsRetriedOneSecondApart) {
  FakeClock clock(1000);
  LogCapture log;
  failNextAllocations(3);
  void* block = srvRealloc(nullptr, 100);
  ASSERT_NE(block, nullptr);
  srvFree(block);
  EXPECT_EQ(countOf(log.text(), "Out of realloc/malloc(100) space"), 3);
  EXPECT_EQ(clock.slept(), 3);
  EXPECT_FALSE(serverStopRequested());
}

TEST_F(ConnectionTest, AllocationThatStaysExhaustedStopsTheServer) {
  FakeClock clock(1000);
  LogCapture log;
  const int fd = acceptedClient();
  failNextAllocations(SRV_ALLOC_RETRIES + 1);
  EXPECT_EQ(srvRealloc(nullptr, 100), nullptr);
  failNextAllocations(0);
  EXPECT_EQ(countOf(log.text(), "Out of realloc/malloc(100) space"), SRV_ALLOC_RETRIES);
  EXPECT_TRUE(serverStopRequested());
  EXPECT_TRUE(closedByServer(fd));
  EXPECT_EQ(openConnectionCount(), 0);
}

TEST(ServerAllocationDeathTest, SizeAboveTheLimitAborts) {
  EXPECT_DEATH(srvRealloc(nullptr, SRV_ALLOC_MAX + 1), "too large");
}

TEST(DescriptorShortageTest, ShortageErrors) {
  struct Case {
    int err;
    int shortage;
  };
  const Case cases[] = {{EMFILE, 1}, {ENFILE, 1}, {EINTR, 1}, {EAGAIN, 0}, {ECONNABORTED, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(isDescriptorShortage(c.err), c.shortage);
  }
}

ProgramHooks budgetHooks() {
  ProgramHooks hooks;
  hooks.FileDescriptorTake = [] { FileDescriptorTake(); };
  hooks.FileDescriptorFree = [] { FileDescriptorFree(); };
  return hooks;
}

TEST(DescriptorBudgetTest, MoreFreesThanTakesNeverRaiseTheBudget) {
  initDescriptorBudget(20);
  FileDescriptorTake();
  FileDescriptorTake();
  EXPECT_EQ(freeDescriptorCount(), 18);
  for (int i = 0; i < 5; ++i) FileDescriptorFree();
  EXPECT_EQ(freeDescriptorCount(), 20);
  EXPECT_EQ(descriptorBudgetSize(), 20);
  initDescriptorBudget(CONN_TABLE_SIZE);
}

TEST(DescriptorBudgetTest, EmptyBudgetWithNothingToEvictLetsTheCallFailOnItsOwn) {
  initDescriptorBudget(1);
  FileDescriptorTake();
  EXPECT_EQ(freeDescriptorCount(), 0);
  FileDescriptorTake();  // no connection to close: the count stays at 0
  EXPECT_EQ(freeDescriptorCount(), 0);
  FileDescriptorFree();
  EXPECT_EQ(freeDescriptorCount(), 1);
  initDescriptorBudget(CONN_TABLE_SIZE);  // the tests after it accept clients
}

TEST_F(ConnectionTest, AcceptWithoutFreeDescriptorsClosesTheLeastRecentlyActiveClient) {
  FakeClock clock(50000);
  ScopedHooks hooks(budgetHooks());
  // 20 descriptors: the listener was opened before, so 19 remain for clients.
  initDescriptorBudget(20);
  FileDescriptorTake();  // the listener's
  std::vector<int> fds;
  for (int i = 0; i < 19; ++i) {
    fds.push_back(acceptedClient());
    clock.advance(1);
  }
  ASSERT_EQ(freeDescriptorCount(), 0);
  // The first client is active again; the second and third are now the least
  // recently active. Two are closed, so that one descriptor stays free after the accept.
  sendBytes(fds[0], requestMessage(100));
  getInput(db_);
  const int newcomer = connectClient();
  getInput(db_);
  EXPECT_EQ(openConnectionCount(), 18);
  EXPECT_EQ(freeDescriptorCount(), 1);
  EXPECT_TRUE(closedByServer(fds[1]));
  EXPECT_TRUE(closedByServer(fds[2]));
  sendBytes(newcomer, requestMessage(100));
  sendBytes(fds[0], requestMessage(101));
  getInput(db_);
  ASSERT_EQ(delivered().size(), 3u);
  closeAllConnections();
  EXPECT_EQ(freeDescriptorCount(), 19);
  initDescriptorBudget(CONN_TABLE_SIZE);
}

// The worker-thread mode: only the receive loop closes connections. The
// clients are accepted single-threaded; then the mode is switched on and the
// budget emptied.
class WorkerBudgetTest : public ConnectionTest {
 protected:
  WorkerBudgetTest() : hooks_(budgetHooks()) {
    setEvictionWaitForTesting(30);
    for (int i = 0; i < 4; ++i) {
      fds_.push_back(acceptedClient());
      clock_.advance(1);
    }
    initDescriptorBudget(4);
    for (int i = 0; i < 4; ++i) FileDescriptorTake();
    ProgramHooks threads = budgetHooks();
    threads.threadsEnabled = [] { return 1; };
    threads_.emplace(std::move(threads));
  }
  ~WorkerBudgetTest() override {
    threads_.reset();
    setEvictionWaitForTesting(0);
    closeAllConnections();
    initDescriptorBudget(CONN_TABLE_SIZE);
  }

  static void waitForTheRequest() {
    for (int i = 0; i < 3000 && evictionRequestPending() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(evictionRequestPending(), 1);
  }

  // The loop closed the least recently active clients (up to the worker's
  // reserve and two more; the worker may take its descriptor meanwhile), and
  // the worker holds one of the descriptors so freed.
  void expectTheWorkerGotAFreedDescriptor() {
    const int closed = 4 - openConnectionCount();
    ASSERT_GE(closed, 1);
    EXPECT_LE(closed, 3);
    for (int i = 0; i < closed; ++i)
      EXPECT_TRUE(closedByServer(fds_[static_cast<std::size_t>(i)])) << "client " << i;
    EXPECT_EQ(freeDescriptorCount(), closed - 1);
  }

  FakeClock clock_{50000};
  ScopedHooks hooks_;
  std::optional<ScopedHooks> threads_;
  std::vector<int> fds_;
};

TEST_F(WorkerBudgetTest, AWorkerWithoutADescriptorWaitsForTheLoopToMakeRoom) {
  std::thread worker([] { FileDescriptorTake(); });
  waitForTheRequest();
  {
    ConnectionTableTurn turn;
    serviceEvictionRequest();
  }
  worker.join();
  expectTheWorkerGotAFreedDescriptor();
  EXPECT_EQ(evictionRequestPending(), 0);
}

TEST_F(WorkerBudgetTest, AReaderServingAClientGoesOnAndTheLoopMakesRoomAfterwards) {
  std::thread reader([] {
    ConnectionTableShare serving;
    FileDescriptorTake();
  });
  reader.join();  // without waiting for the loop, which cannot evict meanwhile
  EXPECT_EQ(freeDescriptorCount(), 0);
  EXPECT_EQ(openConnectionCount(), 4);
  ASSERT_EQ(evictionRequestPending(), 1);
  {
    ConnectionTableTurn turn;
    serviceEvictionRequest();
  }
  EXPECT_EQ(openConnectionCount(), 2);
  EXPECT_EQ(freeDescriptorCount(), 2);
}

// The worker holds the database turn while it waits for a descriptor; the
// loop, waiting for that turn to run its periodic pass, makes the room.
TEST_F(WorkerBudgetTest, TheLoopMakesRoomWhileItWaitsForTheDatabaseTurn) {
  setEvictionWaitForTesting(3);
  std::thread worker([] {
    DatabaseTurn flushing;
    FileDescriptorTake();
  });
  waitForTheRequest();
  {
    ConnectionTableTurn turn;
    DatabaseTurn periodic(serviceEvictionRequest);
  }
  worker.join();
  expectTheWorkerGotAFreedDescriptor();
}

TEST_F(WorkerBudgetTest, EvictionNeverClosesAConnectionAReaderServes) {
  // The oldest client's request is with a reader.
  setSlotBusy(connectionSlot(0), 1);
  {
    ConnectionTableTurn turn;
    ASSERT_EQ(evictOldestConnection(), 1);
  }
  EXPECT_FALSE(closedByServer(fds_[0]));
  EXPECT_TRUE(closedByServer(fds_[1]));
  setSlotBusy(connectionSlot(0), 0);
}

}  // namespace
}  // namespace tallro::server::testing
