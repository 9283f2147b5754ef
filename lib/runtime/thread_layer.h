// The library's thread layer: thread start and identity, mutexes, thread-specific
// values, conditions, bounded queues and readers-writer locks.
//
// The programs are single-threaded (the threadsEnabled hook answers 0): thread
// start and identity give constant answers, mutexes do nothing, a condition wait
// returns at once, and a readers-writer lock keeps only its counters. When the
// hook answers non-zero, mutexes and conditions block for real, so the queues
// and readers-writer locks built on them exclude other threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tallro {

using ThreadId = std::intptr_t;
using ThreadKey = std::intptr_t;

// Starts nothing; *id (when given) becomes 0, the identity of every thread. Returns 0.
int sthread_create(ThreadId* id, const std::function<void()>& start);
int sthread_cancel(ThreadId id);  // returns 0
ThreadId sthread_self();          // returns 0
// Returns 1 for any two identities: there is only the one thread.
int sthread_equal(ThreadId a, ThreadId b);

// Thread-specific values are asked for only with threads on; otherwise the
// library keeps process-wide values.
int sthread_key_create(ThreadKey* key);                // *key becomes 0; returns 0
int sthread_setspecific(ThreadKey key, void* value);   // stores nothing; returns 0
int sthread_getspecific(ThreadKey key, void** value);  // leaves *value unwritten; returns 0

struct Mutex {
  std::mutex impl;
  bool held = false;  // impl is locked (only ever with threads on)
};

// init and destroy do nothing; lock and unlock do nothing unless threads are on.
void sthread_mutex_init(Mutex* m);
void sthread_mutex_destroy(Mutex* m);
void sthread_mutex_lock(Mutex* m);
void sthread_mutex_unlock(Mutex* m);

struct Condition {
  std::int32_t flag = 0;  // 1 after a signal, 0 after a wait
  Mutex mutex;
  std::condition_variable cv;  // used only with threads on
};

void sthread_cond_init(Condition* c);     // flag := 0
void sthread_cond_destroy(Condition* c);  // destroys the mutex
// flag := 0. With threads off returns at once; with threads on first waits
// until a signal has set the flag.
void sthread_cond_wait(Condition* c);
void sthread_cond_signal(Condition* c);  // flag := 1

// One queue item: four 32-bit words, copied whole.
struct QueueItem {
  std::uint32_t words[4];
};
static_assert(sizeof(QueueItem) == 16);

// A ring of n slots; it holds at most n - 1 items (empty when head == tail).
struct RingQueue {
  Mutex mutex;
  std::vector<QueueItem> slots;
  std::uint32_t capacity = 0;  // n
  std::uint32_t head = 0;      // the next slot to take from
  std::uint32_t tail = 0;      // the next slot to put into
  std::int32_t count = 0;      // read by sthread_queue_count, lowered by sthread_queue_release
  Condition cond;
};

// A queue of n zeroed slots; nullptr for n = 0.
std::unique_ptr<RingQueue> sthread_queue_new(std::uint32_t n);
// Copies the item in; -1 when the queue is full, else 0.
int sthread_queue_put(RingQueue* q, const QueueItem& item);
// Copies the oldest item out; -1 when the queue is empty, else 0.
int sthread_queue_get(RingQueue* q, QueueItem* item);
// Number of items in the queue.
std::uint32_t sthread_queue_length(RingQueue* q);
std::int32_t sthread_queue_count(RingQueue* q);
// Lowers count by one when it is above 0; returns 0.
int sthread_queue_release(RingQueue* q);

struct RwLock {
  std::int32_t writer = 0;       // 1 while a writer holds the lock
  std::int32_t readers = 0;      // readers inside
  Mutex mutex;                   // guards the two counters
  Mutex gate;                    // held by a writer for its whole turn
  Condition cond;                // signalled by the last reader leaving while a writer waits
  std::thread::id writerThread;  // the thread of the writer inside
};

std::unique_ptr<RwLock> sthread_rwlock_new();
// Counters to 0, mutexes and condition initialised.
void sthread_rwlock_init(RwLock* lock);
void sthread_rwlock_free(std::unique_ptr<RwLock> lock);

// Takes a read lock, waiting while another thread writes. A read lock asked for
// by the thread that holds the write lock could never be granted; it is logged
// and counted as a reader without waiting, so the caller's unlock still pairs.
void sthread_rwlock_rdlock(RwLock* lock);
// Takes the write lock: waits for other writers, then once for the readers
// inside to leave. The caller must not hold a read lock on it.
void sthread_rwlock_wrlock(RwLock* lock);
// Releases the lock the caller holds; each lock is paired with exactly one unlock.
void sthread_rwlock_unlock(RwLock* lock);

// Take or release a lock that may be missing (a record not yet given its
// locks): a null lock is skipped.
void lockIfAny(RwLock* lock, bool write);
void unlockIfAny(RwLock* lock);

}  // namespace tallro
