#include "server/descriptor_budget.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/retrying_calls.h"
#include "server/connections.h"
#include "server/worker_threads.h"

namespace tallro::server {
namespace {

// Never written with anything but its NUL.
char sharedEmpty[1] = {'\0'};

struct Budget {
  std::int32_t freeCount = CONN_TABLE_SIZE;  // descriptors still free
  std::int32_t size = 0;                     // the most freeCount may reach
  std::int32_t reserve = 0;                  // kept free for the loop's own needs
  bool firstUse = true;
};
Budget budget;

// The budget is shared by the threads of the worker-thread mode.
std::mutex budgetMutex;
std::condition_variable descriptorFreed;
// Another thread found no descriptor and asks the receive loop to make room.
std::atomic<bool> evictionRequested{false};
int evictionWaitSeconds = EVICTION_WAIT_SECONDS;

bool isShared(const void* ptr) { return ptr == static_cast<const void*>(sharedEmpty); }

// The budget's size is what was free when it was first used.
void noteFirstUse() {
  if (!budget.firstUse) return;
  budget.firstUse = false;
  budget.size = budget.freeCount;
}

std::int32_t lockedFreeCount(std::int32_t* reserve) {
  std::lock_guard<std::mutex> lock(budgetMutex);
  *reserve = budget.reserve;
  return budget.freeCount;
}

// Closes the least recently active connections, one at a time, until two
// more descriptors than the reserve are free or every open one was tried.
void evictForRoom() {
  const int open = openConnectionCount();
  for (int evicted = 0; evicted < open; ++evicted) {
    std::int32_t reserve = 0;
    if (lockedFreeCount(&reserve) >= reserve + 2) break;
    if (evictOldestConnection() == 0) break;
  }
}

// Only the receive loop closes connections. Another thread asks it to, and
// waits for a descriptor, unless it shares the connection table while it
// serves a client: the loop cannot close anything before that reader is done,
// so the reader goes on and the room is made for the next request.
void awaitEviction(std::unique_lock<std::mutex>& lock) {
  ++budget.reserve;
  evictionRequested.store(true);
  if (!sharesConnectionTable()) {
    for (int waited = 0; budget.freeCount <= 0 && waited < evictionWaitSeconds; ++waited)
      descriptorFreed.wait_for(lock, std::chrono::seconds(1));
  }
  --budget.reserve;
}

}  // namespace

const void* sharedEmptyBlock() { return sharedEmpty; }

void* srvMalloc(std::size_t size) {
  if (size < 2) return sharedEmpty;
  return memalloc(nullptr, size);
}

void srvFree(void* ptr) {
  if (ptr == nullptr || isShared(ptr)) return;
  memfree(ptr);
}

void* srvRealloc(void* ptr, std::size_t size) {
  if (size == 0) {
    srvFree(ptr);
    return sharedEmpty;
  }
  if (size > SRV_ALLOC_MAX) {
    logprintf("realloc/malloc size %zu too large\n", size);
    logprintf("aborting process\n");
    std::fflush(nullptr);
    std::abort();
  }
  for (int attempt = 0; attempt <= SRV_ALLOC_RETRIES; ++attempt) {
    if (attempt > 0) {
      RSleep(1);
      logprintf("Out of realloc/malloc(%zu) space\n", size);
    }
    void* block = (ptr == nullptr || isShared(ptr)) ? srvMalloc(size) : memalloc(ptr, size);
    if (block != nullptr) return block;
  }
  // Memory stays exhausted: stop cleanly rather than limp on. The old block is
  // still the caller's.
  closeAllConnections();
  requestServerStop();
  return nullptr;
}

void initDescriptorBudget(std::int32_t maxSockets) {
  std::lock_guard<std::mutex> lock(budgetMutex);
  budget = Budget{};
  budget.freeCount = maxSockets;
  evictionRequested.store(false);
}

void FileDescriptorTake() {
  std::unique_lock<std::mutex> lock(budgetMutex);
  noteFirstUse();
  if (budget.freeCount <= 0) {
    if (mayEvictConnections()) {
      // Closing a connection gives its descriptor back through FileDescriptorFree.
      lock.unlock();
      evictForRoom();
      lock.lock();
    } else {
      awaitEviction(lock);
    }
  }
  if (budget.freeCount > 0) {
    --budget.freeCount;
  } else {
    debuglog("Out of file descriptors");
  }
}

void FileDescriptorFree() {
  std::lock_guard<std::mutex> lock(budgetMutex);
  noteFirstUse();
  ++budget.freeCount;
  if (budget.freeCount > budget.size) {
    debuglog("FileDescriptorFree: %d more than taken", budget.freeCount - budget.size);
    budget.freeCount = budget.size;
  }
  descriptorFreed.notify_all();
}

void serviceEvictionRequest() {
  if (evictionRequested.exchange(false)) evictForRoom();
}

int evictionRequestPending() { return evictionRequested.load() ? 1 : 0; }

void setEvictionWaitForTesting(int seconds) {
  evictionWaitSeconds = seconds > 0 ? seconds : EVICTION_WAIT_SECONDS;
}

std::int32_t freeDescriptorCount() {
  std::lock_guard<std::mutex> lock(budgetMutex);
  return budget.freeCount;
}

std::int32_t descriptorBudgetSize() {
  std::lock_guard<std::mutex> lock(budgetMutex);
  return budget.firstUse ? budget.freeCount : budget.size;
}

int isDescriptorShortage(int err) { return err == EMFILE || err == ENFILE || err == EINTR ? 1 : 0; }

}  // namespace tallro::server
