#include "runtime/thread_layer.h"

#include "runtime/hooks.h"
#include "runtime/logging.h"

namespace tallro {

int sthread_create(ThreadId* id, const std::function<void()>& /*start*/) {
  if (id != nullptr) *id = 0;
  return 0;
}

int sthread_cancel(ThreadId /*id*/) { return 0; }

ThreadId sthread_self() { return 0; }

int sthread_equal(ThreadId /*a*/, ThreadId /*b*/) { return 1; }

int sthread_key_create(ThreadKey* key) {
  if (key != nullptr) *key = 0;
  return 0;
}

int sthread_setspecific(ThreadKey /*key*/, void* /*value*/) { return 0; }

int sthread_getspecific(ThreadKey /*key*/, void** /*value*/) { return 0; }

void sthread_mutex_init(Mutex* /*m*/) {}

void sthread_mutex_destroy(Mutex* /*m*/) {}

void sthread_mutex_lock(Mutex* m) {
  if (threadsEnabled() == 0) return;
  m->impl.lock();
  m->held = true;
}

void sthread_mutex_unlock(Mutex* m) {
  // Decided by what lock did, so a hook that changes between the two calls
  // never unlocks a mutex that was not locked.
  if (!m->held) return;
  m->held = false;
  m->impl.unlock();
}

void sthread_cond_init(Condition* c) {
  c->flag = 0;
  sthread_mutex_init(&c->mutex);
}

void sthread_cond_destroy(Condition* c) { sthread_mutex_destroy(&c->mutex); }

void sthread_cond_wait(Condition* c) {
  sthread_mutex_lock(&c->mutex);
  if (c->mutex.held) {
    std::unique_lock<std::mutex> lk(c->mutex.impl, std::adopt_lock);
    c->cv.wait(lk, [c] { return c->flag != 0; });
    lk.release();
    c->mutex.held = true;  // others locked and unlocked it while we waited
  }
  c->flag = 0;
  sthread_mutex_unlock(&c->mutex);
}

void sthread_cond_signal(Condition* c) {
  sthread_mutex_lock(&c->mutex);
  c->flag = 1;
  c->cv.notify_one();
  sthread_mutex_unlock(&c->mutex);
}

std::unique_ptr<RingQueue> sthread_queue_new(std::uint32_t n) {
  if (n == 0) return nullptr;
  auto q = std::make_unique<RingQueue>();
  q->slots.assign(n, QueueItem{});
  q->capacity = n;
  sthread_mutex_init(&q->mutex);
  sthread_cond_init(&q->cond);
  return q;
}

int sthread_queue_put(RingQueue* q, const QueueItem& item) {
  sthread_mutex_lock(&q->mutex);
  std::uint32_t next = (q->tail + 1) % q->capacity;
  if (next == q->head) {
    sthread_mutex_unlock(&q->mutex);
    return -1;
  }
  q->slots[q->tail] = item;
  q->tail = next;
  sthread_mutex_unlock(&q->mutex);
  return 0;
}

int sthread_queue_get(RingQueue* q, QueueItem* item) {
  sthread_mutex_lock(&q->mutex);
  if (q->head == q->tail) {
    sthread_mutex_unlock(&q->mutex);
    return -1;
  }
  *item = q->slots[q->head];
  q->head = (q->head + 1) % q->capacity;
  sthread_mutex_unlock(&q->mutex);
  return 0;
}

std::uint32_t sthread_queue_length(RingQueue* q) {
  sthread_mutex_lock(&q->mutex);
  // Adding the capacity first keeps the difference right for any ring size.
  std::uint32_t n = (q->tail + q->capacity - q->head) % q->capacity;
  sthread_mutex_unlock(&q->mutex);
  return n;
}

std::int32_t sthread_queue_count(RingQueue* q) {
  sthread_mutex_lock(&q->mutex);
  std::int32_t n = q->count;
  sthread_mutex_unlock(&q->mutex);
  return n;
}

int sthread_queue_release(RingQueue* q) {
  sthread_mutex_lock(&q->mutex);
  if (q->count > 0) --q->count;
  sthread_mutex_unlock(&q->mutex);
  return 0;
}

std::unique_ptr<RwLock> sthread_rwlock_new() {
  auto lock = std::make_unique<RwLock>();
  sthread_rwlock_init(lock.get());
  return lock;
}

void sthread_rwlock_init(RwLock* lock) {
  lock->writer = 0;
  lock->readers = 0;
  lock->writerThread = std::thread::id();
  sthread_mutex_init(&lock->mutex);
  sthread_mutex_init(&lock->gate);
  sthread_cond_init(&lock->cond);
}

void sthread_rwlock_free(std::unique_ptr<RwLock> lock) {
  if (lock == nullptr) return;
  sthread_mutex_destroy(&lock->mutex);
  sthread_mutex_destroy(&lock->gate);
  sthread_cond_destroy(&lock->cond);
}

void sthread_rwlock_rdlock(RwLock* lock) {
  sthread_mutex_lock(&lock->mutex);
  while (lock->writer != 0) {
    // Without threads the writer can only be the caller, whose turn would
    // never end while it waits here.
    if (threadsEnabled() == 0 || lock->writerThread == std::this_thread::get_id()) {
      logmsg("sthread_rwlock_rdlock: read lock asked for under the caller's own write lock");
      break;
    }
    sthread_mutex_unlock(&lock->mutex);
    sthread_mutex_lock(&lock->gate);  // waits for the writer's turn to end
    sthread_mutex_unlock(&lock->gate);
    sthread_mutex_lock(&lock->mutex);
  }
  ++lock->readers;
  sthread_mutex_unlock(&lock->mutex);
}

void sthread_rwlock_wrlock(RwLock* lock) {
  sthread_mutex_lock(&lock->gate);
  sthread_mutex_lock(&lock->mutex);
  lock->writer = 1;
  lock->writerThread = std::this_thread::get_id();
  std::int32_t inside = lock->readers;
  if (inside > 0) {
    // Only the last reader leaving during this turn may end the wait; a signal
    // left over from an earlier turn must not.
    sthread_mutex_lock(&lock->cond.mutex);
    lock->cond.flag = 0;
    sthread_mutex_unlock(&lock->cond.mutex);
  }
  sthread_mutex_unlock(&lock->mutex);
  if (inside > 0) sthread_cond_wait(&lock->cond);
}

void sthread_rwlock_unlock(RwLock* lock) {
  sthread_mutex_lock(&lock->mutex);
  if (lock->readers == 0) {
    lock->writer = 0;
    lock->writerThread = std::thread::id();
    sthread_mutex_unlock(&lock->gate);
  } else {
    --lock->readers;
    if (lock->writer != 0 && lock->readers == 0) sthread_cond_signal(&lock->cond);
  }
  sthread_mutex_unlock(&lock->mutex);
}

void lockIfAny(RwLock* lock, bool write) {
  if (lock == nullptr) return;
  if (write)
    sthread_rwlock_wrlock(lock);
  else
    sthread_rwlock_rdlock(lock);
}

void unlockIfAny(RwLock* lock) {
  if (lock != nullptr) sthread_rwlock_unlock(lock);
}

}  // namespace tallro
