/*
 * Checks a pthread-like layer whose blocking depends on the threadsEnabled hook. With the hook
 * off, a second lock or a wait without a signal returns at once; with it on, locks must exclude
 * real std::thread workers and a wait must wake on a signal. The single-threaded tests read return
 * codes and the structs' own fields, and the threaded ones create contention and count broken
 * promises. The hook has to be set before the lock calls it is meant to affect, so ScopedHooks
 * opens those tests.
 */
#include "runtime/thread_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::LogCapture;
using testing::ScopedHooks;

// Fills the words differently, so a swapped, stale or half-copied word shows up. itemOf(1) is {1,
// 0xFFFFFFFE, 3, 0xA5A5A5A5}.
QueueItem itemOf(std::uint32_t n) { return QueueItem{{n, ~n, n * 3, 0xA5A5A5A5u}}; }

void expectSameItem(const QueueItem& got, const QueueItem& want) {
  for (int w = 0; w < 4; ++w) EXPECT_EQ(got.words[w], want.words[w]) << "word " << w;
}

// Sets just the one hook; the others keep the defaults of ProgramHooks.
ProgramHooks threadsOn() {
  ProgramHooks hooks;
  hooks.threadsEnabled = [] { return 1; };
  return hooks;
}

TEST(ThreadLayerTest, ThreadServicesGiveTheirConstantAnswers) {
  bool ran = false;
  // Starts at a value other than 0, so the check below proves that sthread_create wrote the id.
  // The call reports success although the function is not run.
  ThreadId id = 77;
  EXPECT_EQ(sthread_create(&id, [&] { ran = true; }), 0);
  EXPECT_FALSE(ran);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(sthread_cancel(id), 0);
  EXPECT_EQ(sthread_self(), 0);
  EXPECT_EQ(sthread_equal(sthread_self(), sthread_self()), 1);
  // Even two different ids compare equal, so the answer cannot be used to tell threads apart.
  EXPECT_EQ(sthread_equal(1, 2), 1);

  ThreadKey key = 5;
  EXPECT_EQ(sthread_key_create(&key), 0);
  int value = 0;
  EXPECT_EQ(sthread_setspecific(key, &value), 0);
  void* out = &ran;
  EXPECT_EQ(sthread_getspecific(key, &out), 0);
  EXPECT_EQ(out, &ran);  // unwritten
}

TEST(ThreadLayerTest, MutexesDoNothingWithoutThreads) {
  Mutex m;
  sthread_mutex_init(&m);
  sthread_mutex_lock(&m);
  sthread_mutex_lock(&m);  // a real mutex would deadlock here
  EXPECT_FALSE(m.held);
  sthread_mutex_unlock(&m);
  sthread_mutex_unlock(&m);
  sthread_mutex_destroy(&m);
}

TEST(ThreadLayerTest, MutexLockedWithThreadsOnIsReleasedAfterTheHookTurnsOff) {
  Mutex m;
  {
    ScopedHooks on(threadsOn());
    sthread_mutex_lock(&m);
    EXPECT_TRUE(m.held);
  }
  // The hook is off by now, so unlock has to go by what the lock call recorded in the mutex. If it
  // asked the hook again, impl would stay locked for good.
  sthread_mutex_unlock(&m);
  EXPECT_FALSE(m.held);
  // Taking impl directly shows that the real mutex was released and not just the held flag. It is
  // unlocked again because a mutex must not be destroyed while locked.
  EXPECT_TRUE(m.impl.try_lock());
  m.impl.unlock();
}

TEST(ThreadLayerTest, ConditionWaitClearsTheFlagWithoutBlocking) {
  Condition c;
  // A leftover value shows that init writes the flag and does not rely on it being zero.
  c.flag = 9;
  sthread_cond_init(&c);
  EXPECT_EQ(c.flag, 0);
  sthread_cond_signal(&c);
  EXPECT_EQ(c.flag, 1);
  sthread_cond_wait(&c);
  EXPECT_EQ(c.flag, 0);
  sthread_cond_wait(&c);  // no signal: still returns
  EXPECT_EQ(c.flag, 0);
  sthread_cond_destroy(&c);
}

TEST(RingQueueTest, FourSlotsHoldThreeItems) {
  auto q = sthread_queue_new(4);
  ASSERT_NE(q, nullptr);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sthread_queue_put(q.get(), itemOf(i)), 0);
  // A queue of n slots takes n - 1 items, so with 4 slots the fourth put is refused. The refusal
  // must leave the stored items alone, as the get below still returns item 0.
  EXPECT_EQ(sthread_queue_put(q.get(), itemOf(3)), -1);
  EXPECT_EQ(sthread_queue_length(q.get()), 3u);
  QueueItem out{};
  EXPECT_EQ(sthread_queue_get(q.get(), &out), 0);
  expectSameItem(out, itemOf(0));
  // One get frees one place, so the item refused before now fits and the length is back at 3.
  EXPECT_EQ(sthread_queue_put(q.get(), itemOf(3)), 0);
  EXPECT_EQ(sthread_queue_length(q.get()), 3u);
}

TEST(RingQueueTest, NoSlotsMeansNoQueueAndOneSlotHoldsNothing) {
  EXPECT_EQ(sthread_queue_new(0), nullptr);
  auto q = sthread_queue_new(1);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(sthread_queue_put(q.get(), itemOf(1)), -1);
  QueueItem out{};
  EXPECT_EQ(sthread_queue_get(q.get(), &out), -1);
  EXPECT_EQ(sthread_queue_length(q.get()), 0u);
}

TEST(RingQueueTest, NewQueueIsZeroedAndEmpty) {
  auto q = sthread_queue_new(5);
  EXPECT_EQ(q->capacity, 5u);
  EXPECT_EQ(q->head, 0u);
  EXPECT_EQ(q->tail, 0u);
  EXPECT_EQ(q->count, 0);
  EXPECT_EQ(q->cond.flag, 0);
  ASSERT_EQ(q->slots.size(), 5u);
  for (const QueueItem& slot : q->slots) expectSameItem(slot, QueueItem{{0, 0, 0, 0}});
  QueueItem out = itemOf(4);
  EXPECT_EQ(sthread_queue_get(q.get(), &out), -1);
  expectSameItem(out, itemOf(4));  // a failed get writes nothing
}

// Puts and gets in bursts that wrap the indices many times, checked against a
// plain FIFO at every step.
TEST(RingQueueTest, ItemsComeOutInOrderAcrossTheWrap) {
  // The bursts cover different fill patterns. {7, 5, 5} empties the queue in each round, while {8,
  // 9, 4} overfills it: round one takes 7 of 9 puts, the gets leave 3, and later rounds take 4
  // each.
  struct Case {
    std::uint32_t slots;
    int putBurst;
    int getBurst;
  } cases[] = {{2, 1, 1}, {3, 2, 1}, {3, 2, 2}, {4, 3, 2}, {5, 4, 3}, {7, 5, 5}, {8, 9, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.slots << " slots, put " << c.putBurst << " get " << c.getBurst);
    auto q = sthread_queue_new(c.slots);
    std::deque<std::uint32_t> model;
    std::uint32_t next = 0;
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < c.putBurst; ++i) {
        // Worked out before the put, because the model grows when the put succeeds. With 3 slots,
        // a model of 2 items is full and -1 is expected.
        bool fits = model.size() < c.slots - 1;
        ASSERT_EQ(sthread_queue_put(q.get(), itemOf(next)), fits ? 0 : -1);
        // The number moves on only for an accepted item, so a refused one is offered again and the
        // sequence has no gaps.
        if (fits) model.push_back(next++);
        ASSERT_EQ(sthread_queue_length(q.get()), model.size());
      }
      for (int i = 0; i < c.getBurst; ++i) {
        QueueItem out{};
        int got = sthread_queue_get(q.get(), &out);
        if (model.empty()) {
          ASSERT_EQ(got, -1);
        } else {
          ASSERT_EQ(got, 0);
          expectSameItem(out, itemOf(model.front()));
          model.pop_front();
        }
        ASSERT_EQ(sthread_queue_length(q.get()), model.size());
      }
    }
    EXPECT_GT(next, 2 * c.slots);  // the indices did wrap
  }
}

TEST(RingQueueTest, ReleaseLowersTheCountButNotBelowZero) {
  auto q = sthread_queue_new(4);
  EXPECT_EQ(sthread_queue_count(q.get()), 0);
  EXPECT_EQ(sthread_queue_release(q.get()), 0);
  EXPECT_EQ(sthread_queue_count(q.get()), 0);
  // Set by hand to give release something to lower: 2 becomes 1, while the 0 above stays 0.
  q->count = 2;
  EXPECT_EQ(sthread_queue_release(q.get()), 0);
  EXPECT_EQ(sthread_queue_count(q.get()), 1);
}

TEST(RwLockTest, CountersFollowEachLockAndUnlock) {
  // writer and readers are the values expected after op has run, so a row reads as a trace of the
  // lock: {'r', 0, 2} is a read lock that leaves two readers.
  struct Step {
    char op;  // 'r' read lock, 'w' write lock, 'u' unlock
    std::int32_t writer;
    std::int32_t readers;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"write", {{'w', 1, 0}, {'u', 0, 0}}},
      {"two reads", {{'r', 0, 1}, {'r', 0, 2}, {'u', 0, 1}, {'u', 0, 0}}},
      {"write after reads",
       {{'r', 0, 1}, {'u', 0, 0}, {'w', 1, 0}, {'u', 0, 0}, {'r', 0, 1}, {'u', 0, 0}}},
      {"writes in turn", {{'w', 1, 0}, {'u', 0, 0}, {'w', 1, 0}, {'u', 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto lock = sthread_rwlock_new();
    EXPECT_EQ(lock->writer, 0);
    EXPECT_EQ(lock->readers, 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i << " " << s.op);
      if (s.op == 'r') sthread_rwlock_rdlock(lock.get());
      if (s.op == 'w') sthread_rwlock_wrlock(lock.get());
      if (s.op == 'u') sthread_rwlock_unlock(lock.get());
      EXPECT_EQ(lock->writer, s.writer);
      EXPECT_EQ(lock->readers, s.readers);
    }
    // Proper pairs of lock and unlock must log nothing.
    EXPECT_EQ(log.text(), "");
    sthread_rwlock_free(std::move(lock));
  }
}

TEST(RwLockTest, InitResetsTheCounters) {
  auto lock = sthread_rwlock_new();
  sthread_rwlock_wrlock(lock.get());
  // Init runs while the write lock is still held, which shows that it clears the fields whatever
  // state they are in.
  sthread_rwlock_init(lock.get());
  EXPECT_EQ(lock->writer, 0);
  EXPECT_EQ(lock->readers, 0);
  EXPECT_EQ(lock->cond.flag, 0);
}

// A read lock under the caller's own write lock used to spin for ever; it is
// now logged and counted, and the two unlocks still bring the lock back to rest.
TEST(RwLockTest, ReadUnderOwnWriteIsLoggedAndDoesNotHang) {
  struct Case {
    const char* name;
    bool threads;
  } cases[] = {{"threads off", false}, {"threads on", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedHooks hooks(c.threads ? threadsOn() : ProgramHooks{});
    testing::FakeClock clock(1783069507);
    LogCapture log;
    auto lock = sthread_rwlock_new();
    sthread_rwlock_wrlock(lock.get());
    // With threads on, this call would wait for a writer that is the calling thread itself, so it
    // has to return with the read counted. The fields then go from 1/1 to 1/0 to 0/0, as the first
    // unlock ends the read and the second the write.
    sthread_rwlock_rdlock(lock.get());
    EXPECT_NE(log.text().find("read lock asked for under the caller's own write lock"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(lock->writer, 1);
    EXPECT_EQ(lock->readers, 1);
    sthread_rwlock_unlock(lock.get());  // the read
    EXPECT_EQ(lock->writer, 1);
    EXPECT_EQ(lock->readers, 0);
    sthread_rwlock_unlock(lock.get());  // the write
    EXPECT_EQ(lock->writer, 0);
    EXPECT_EQ(lock->readers, 0);
    // The lock is usable again, and a plain read logs nothing more.
    std::string before = log.text();
    sthread_rwlock_wrlock(lock.get());
    sthread_rwlock_unlock(lock.get());
    sthread_rwlock_rdlock(lock.get());
    sthread_rwlock_unlock(lock.get());
    // The log still holds the message from above, so the test compares with that text and not with
    // an empty one.
    EXPECT_EQ(log.text(), before);
    EXPECT_EQ(lock->writer, 0);
    EXPECT_EQ(lock->readers, 0);
  }
}

TEST(RwLockThreadsTest, WritersExcludeEveryoneWhenThreadsAreOn) {
  ScopedHooks hooks(threadsOn());
  auto lock = sthread_rwlock_new();
  std::atomic<int> readersInside{0};
  std::atomic<bool> writing{false};
  std::atomic<int> violations{0};
  long total = 0;  // plain: only writers touch it
  constexpr int kWriters = 3, kReaders = 3, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        sthread_rwlock_wrlock(lock.get());
        // The exchange finds a second writer inside, and the reader count finds a reader that was
        // let in too early.
        if (writing.exchange(true) || readersInside.load() != 0) ++violations;
        ++total;
        std::this_thread::yield();  // widen the window for a reader that got in
        if (readersInside.load() != 0) ++violations;
        // Cleared before the unlock. Afterwards, the next holder could still see true and report a
        // violation that did not happen. Readers lower their count before unlocking for the same
        // reason.
        writing = false;
        sthread_rwlock_unlock(lock.get());
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        sthread_rwlock_rdlock(lock.get());
        ++readersInside;
        std::this_thread::yield();
        if (writing.load()) ++violations;
        --readersInside;
        sthread_rwlock_unlock(lock.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  // 3 writers times 2000 rounds is 6000. A lower total would mean that two writers updated the
  // plain counter at once.
  EXPECT_EQ(total, long{kWriters} * kRounds);
  EXPECT_EQ(lock->writer, 0);
  EXPECT_EQ(lock->readers, 0);
}

TEST(RwLockThreadsTest, ConditionWaitBlocksUntilSignalledWhenThreadsAreOn) {
  ScopedHooks hooks(threadsOn());
  Condition c;
  sthread_cond_init(&c);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    sthread_cond_wait(&c);
    woke = true;
  });
  // The signal may come before or after the waiter starts to wait. Both orders must work, since
  // the flag stays set until a wait clears it.
  sthread_cond_signal(&c);
  waiter.join();  // hangs (test time-out) if the signal were lost
  EXPECT_TRUE(woke);
  EXPECT_EQ(c.flag, 0);
}

TEST(RingQueueThreadsTest, ItemsPassBetweenThreadsInOrder) {
  ScopedHooks hooks(threadsOn());
  // Five slots hold at most 4 of the 20000 items, so the producer has to meet a full queue unless
  // the consumer keeps up. A refused call yields and tries the same number again.
  auto q = sthread_queue_new(5);
  constexpr std::uint32_t kItems = 20000;
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kItems;) {
      if (sthread_queue_put(q.get(), itemOf(i)) == 0)
        ++i;
      else
        std::this_thread::yield();
    }
  });
  // Mismatches are counted and checked after the join. An ASSERT inside the loop would return
  // while producer is still joinable, and destroying a joinable std::thread ends the process.
  std::uint32_t bad = 0;
  for (std::uint32_t i = 0; i < kItems;) {
    QueueItem out{};
    if (sthread_queue_get(q.get(), &out) != 0) {
      std::this_thread::yield();
      continue;
    }
    QueueItem want = itemOf(i);
    for (int w = 0; w < 4; ++w) bad += out.words[w] != want.words[w];
    ++i;
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(sthread_queue_length(q.get()), 0u);
}

}  // namespace
}  // namespace tallro
