// The server's allocation wrappers and its descriptor budget.
//
// The server runs for months with up to 255 clients and a bounded number of
// descriptors. Every socket, accept, fopen, opendir and close of the library
// passes through FileDescriptorTake / FileDescriptorFree (the program hooks);
// when no descriptor is left, the least recently active client connections
// are closed to make room (never the one being served).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallro::server {

// The largest block srvRealloc hands out (16,777,215 bytes).
inline constexpr std::size_t SRV_ALLOC_MAX = 0xFFFFFF;
// Seconds a thread of the worker-thread mode waits for the loop to free a descriptor.
inline constexpr int EVICTION_WAIT_SECONDS = 101;
// Further attempts of a failed srvRealloc before the server stops.
inline constexpr int SRV_ALLOC_RETRIES = 102;

// Size 0 frees ptr and returns the shared empty block; ptr null or the shared
// empty block allocates afresh; else realloc. A size above SRV_ALLOC_MAX logs
// and aborts the process. A failure is retried SRV_ALLOC_RETRIES times, one
// second apart; when all fail every client connection is closed, the stop is
// requested and null is returned (the caller gives up its work).
void* srvRealloc(void* ptr, std::size_t size);
// The shared empty block for a size below 2, else malloc (null on failure).
void* srvMalloc(std::size_t size);
// Frees ptr unless it is null or the shared empty block.
void srvFree(void* ptr);
// The one-byte block (a NUL) shared by all allocations of 0 or 1 byte.
const void* sharedEmptyBlock();

// Starts the budget with maxSockets free descriptors (start-up, after the
// limit was probed). The budget size is fixed at the first take.
void initDescriptorBudget(std::int32_t maxSockets);
// Takes one descriptor; with none free, evicts the least recently active
// connections first. With still none free, logs a debug line and lets the
// caller's system call fail on its own. In the worker-thread mode only the
// receive loop evicts: another thread asks it to (serviceEvictionRequest) and
// waits up to EVICTION_WAIT_SECONDS for a descriptor, except a client reader,
// which goes on at once (the loop cannot evict while the reader serves).
void FileDescriptorTake();
// Gives one back; never raises the free count above the budget size.
void FileDescriptorFree();
// The receive loop, between turns: makes the room another thread asked for.
void serviceEvictionRequest();
int evictionRequestPending();
std::int32_t freeDescriptorCount();
std::int32_t descriptorBudgetSize();

// Test seam: the wait in seconds (0: EVICTION_WAIT_SECONDS again).
void setEvictionWaitForTesting(int seconds);

// 1 for EMFILE, ENFILE and EINTR: an accept failing so is retried after an eviction.
int isDescriptorShortage(int err);

}  // namespace tallro::server
