#include "server/descriptor_budget.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/retrying_calls.h"
#include "server/connections.h"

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

bool isShared(const void* ptr) { return ptr == static_cast<const void*>(sharedEmpty); }

// The budget's size is what was free when it was first used.
void noteFirstUse() {
  if (!budget.firstUse) return;
  budget.firstUse = false;
  budget.size = budget.freeCount;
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
  budget = Budget{};
  budget.freeCount = maxSockets;
}

void FileDescriptorTake() {
  noteFirstUse();
  if (budget.freeCount <= 0) {
    // Closing a connection gives its descriptor back through FileDescriptorFree.
    const int open = openConnectionCount();
    for (int evicted = 0; evicted < open && budget.freeCount < budget.reserve + 2; ++evicted) {
      if (evictOldestConnection() == 0) break;
    }
  }
  if (budget.freeCount > 0) {
    --budget.freeCount;
  } else {
    debuglog("Out of file descriptors");
  }
}

void FileDescriptorFree() {
  noteFirstUse();
  ++budget.freeCount;
  if (budget.freeCount > budget.size) {
    debuglog("FileDescriptorFree: %d more than taken", budget.freeCount - budget.size);
    budget.freeCount = budget.size;
  }
}

std::int32_t freeDescriptorCount() { return budget.freeCount; }
std::int32_t descriptorBudgetSize() { return budget.firstUse ? budget.freeCount : budget.size; }

int isDescriptorShortage(int err) { return err == EMFILE || err == ENFILE || err == EINTR ? 1 : 0; }

}  // namespace tallro::server
