/*
 * Runs the server's work on several threads when threadsEnabled is on: one receive thread, a
 * growing pool of client readers, and two channels with one worker each for write flushes and
 * remote reads. The receive side marks a slot busy and queues it; a reader serves it while sharing
 * the table and holding the database turn, then takes the table exclusively to clear the mark.
 * Channel requests and their acknowledgements travel through queues, and a channel takes its next
 * request only after the check functions have drained the last acknowledgement. A thread that
 * needs both locks takes the table before the database. On stop the receiver ends first, then the
 * readers, then the channels.
 */
#include "server/worker_threads.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/thread_layer.h"
#include "runtime/time_value.h"
#include "server/dispatcher.h"
#include "server/periodic_work.h"
#include "server/server_options.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/week_file_writing.h"

namespace tallro::server {
namespace {

std::int32_t now32() { return static_cast<std::int32_t>(clockNow()); }

int failStarts = 0;        // test seam: the errno of failing starts
int startsBeforeFail = 0;  // starts that still succeed first
// Null means dispatchRequest serves the clients.
RequestHandler readerHandler = nullptr;

// Starts `body` on a new thread that takes none of the process's signals:
// they stay with the thread that waits for the stop. 0 or an errno (EPERM
// while the mode is off: the programs start no threads then).
int startThread(std::thread* thread, std::function<void()> body) {
  if (!workerThreadsOn()) return EPERM;
  // With an errno set and startsBeforeFail at 1, the first start passes (1 <= 0 is false) and
  // leaves 0, so the second and later ones fail. The count moves only while failStarts is set.
  if (failStarts != 0 && startsBeforeFail-- <= 0) return failStarts;
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  // These signals are raised by a fault in the thread itself, and POSIX leaves the result
  // undefined when such a signal is blocked, so they stay deliverable.
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, sync);
  // A new thread inherits its creator's mask. Blocking before the creation and restoring
  // afterwards leaves no moment in which the new thread could take a signal.
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  int err = 0;
  try {
    *thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    // 0 means success to the callers, so an exception that carries no code becomes EAGAIN.
    err = e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return err;
}

// The connection table's lock and the thread that holds it exclusively.
std::shared_mutex tableLock;
// The default id means that nobody holds the table exclusively; sharers are not recorded. A thread
// stores only its own id, so comparing it with one's own needs no lock.
std::atomic<std::thread::id> tableOwner{};

bool holdsTable() { return tableOwner.load() == std::this_thread::get_id(); }
// Set while this thread shares the table (a client reader serving a slot).
thread_local bool sharingTable = false;

// Not recursive: databaseOwner is what lets a nested DatabaseTurn of the same thread pass without
// locking again.
std::mutex databaseLock;
std::atomic<std::thread::id> databaseOwner{};

bool holdsDatabase() { return databaseOwner.load() == std::this_thread::get_id(); }

// Sleeps one second; a caller holding the database turn lets it go meanwhile,
// so that the work it waits for can run.
void sleepOutsideTurn() {
  if (!holdsDatabase()) {
    RSleep(1);
    return;
  }
  // The owner is cleared before the unlock. Done afterwards, the store could wipe out the id that
  // the next holder has just written.
  databaseOwner.store(std::thread::id());
  databaseLock.unlock();
  RSleep(1);
  databaseLock.lock();
  databaseOwner.store(std::this_thread::get_id());
}

// A ring of slots waiting for a reader, guarded by the mutex. The oldest is at head, and a new one
// goes count places behind it.
struct ClientPool {
  std::mutex mutex;
  std::condition_variable cond;  // a slot was queued, or the pool stops
  std::array<ConnSlot*, CLIENT_QUEUE_SLOTS> queue{};
  int head = 0;
  int count = 0;
  std::vector<std::thread> readers;
  int idle = 0;  // readers waiting in nextClient
  bool stopping = false;
  dbdom* db = nullptr;
};
ClientPool pool;

struct Receiver {
  std::mutex mutex;
  std::condition_variable cond;  // the thread ended
  std::thread thread;
  // runWorkerThreads watches this one, while shutdownReceiver waits for done. Both change under
  // the mutex.
  bool running = false;  // started and not yet ended
  bool done = false;
};
Receiver receiver;

struct StopCondition {
  std::mutex mutex;
  std::condition_variable cond;
  bool signalled = false;
};
StopCondition stopCondition;

struct WorkerRecord {
  std::thread thread;
  // Written by drainAcks, not by the worker, so it is as old as the last drain.
  std::int32_t startTime = TIME_UNSET;  // seconds; TIME_UNSET while idle
  std::int32_t spare = 0;
};

// A channel: requests go to its worker through one queue, what the worker
// started and finished comes back through the other.
struct Channel {
  const char* threadName;  // for the creation failure
  std::uint32_t request;
  std::uint32_t started;
  std::uint32_t done;
  std::mutex mutex;
  std::condition_variable cond;  // a request was posted, or the channel stops
  std::unique_ptr<RingQueue> requests;
  std::unique_ptr<RingQueue> acks;
  // A post makes both this and pending 1. When the worker finishes, pending drops to 0 and this
  // stays 1 until drainAcks reads the end, and until then postRequest refuses.
  std::int32_t inProgress = 0;  // posted, not yet acknowledged as done
  std::int32_t pending = 0;     // posted, not yet finished by the worker
  // A wake-up given while the worker is not waiting is kept in this count and not lost.
  int signals = 0;              // wake-ups not yet taken by the worker
  bool stopping = false;
  dbdom* working = nullptr;                           // the domain of the request being served
  std::array<WorkerRecord, CHANNEL_WORKERS> workers;  // the first is used
  // Entries are only appended until makeQueues clears the list, so an index stays valid for as
  // long as a queued message may carry it.
  std::vector<dbdom*> domains;                        // word 2 of a request is an index here

  Channel(const char* name, std::uint32_t req, std::uint32_t start, std::uint32_t end)
      : threadName(name), request(req), started(start), done(end) {}
};
Channel writer("WriteFlusher", WRITE_FLUSH_REQUEST, WRITE_FLUSH_STARTED, WRITE_FLUSH_DONE);
Channel remoteReader("RemoteReader", REMOTE_READ_REQUEST, REMOTE_READ_STARTED, REMOTE_READ_DONE);

void makeQueues(Channel* c) {
  // Clearing the domains makes the old indices meaningless, so the queues that may still carry
  // them are replaced under the same lock.
  std::lock_guard<std::mutex> lock(c->mutex);
  c->requests = sthread_queue_new(CHANNEL_QUEUE_ENTRIES);
  c->acks = sthread_queue_new(CHANNEL_QUEUE_ENTRIES);
  c->inProgress = 0;
  c->pending = 0;
  c->signals = 0;
  c->stopping = false;
  c->working = nullptr;
  c->domains.clear();
  for (WorkerRecord& w : c->workers) w.startTime = TIME_UNSET;
}

// The caller holds the channel's mutex. The first domain gets 0, a second one 1, and the first
// asked for again gets 0 once more.
std::uint32_t ticketOf(Channel* c, dbdom* d) {
  auto found = std::find(c->domains.begin(), c->domains.end(), d);
  if (found != c->domains.end()) return static_cast<std::uint32_t>(found - c->domains.begin());
  c->domains.push_back(d);
  return static_cast<std::uint32_t>(c->domains.size() - 1);
}

// Word 1 carries the start time, word 2 the domain's index and word 3 the result; a word that a
// message does not use is 0.
QueueItem message(std::uint32_t code, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3) {
  return QueueItem{{code, w1, w2, w3}};
}

// The worker of a channel: takes one request per wake-up, acknowledges its
// start, does the work, acknowledges the end with the result.
void channelBody(Channel* c, const char* who, const std::function<int(dbdom*)>& work) {
  initthreaddbdom();
  std::unique_lock<std::mutex> lock(c->mutex);
  for (;;) {
    c->cond.wait(lock, [c] { return c->signals > 0 || c->stopping; });
    // Tested before the signals: a stop leaves requests that are still queued unserved, and
    // stopChannel discards them.
    if (c->stopping) return;
    --c->signals;
    QueueItem item{};
    if (sthread_queue_get(c->requests.get(), &item) != 0) {
      logmsg("%s: nothing to get from queue", who);
      continue;
    }
    if (item.words[0] != c->request || item.words[2] >= c->domains.size()) {
      logmsg("%s: wrong msg from queue (%d)", who, static_cast<int>(item.words[0]));
      continue;
    }
    dbdom* d = c->domains[item.words[2]];
    const auto start = static_cast<std::uint32_t>(now32());
    // Put before the work begins, so that drainAcks meets the start before the end and leaves the
    // worker recorded as idle.
    if (sthread_queue_put(c->acks.get(), message(c->started, start, item.words[2], 0)) != 0)
      logmsg("%s: can't put start msg on queue", who);
    // The work may be long, and posting, draining and the counters all need this mutex.
    lock.unlock();
    int result;
    {
      // The inner scope gives the turn back before the channel's mutex is taken again, so the
      // worker never waits for that mutex while it keeps others from the database.
      DatabaseTurn turn;
      CurrentDomainScope current(d);
      result = work(d);
    }
    lock.lock();
    c->working = nullptr;
    // The result travels as unsigned and drainAcks turns it back: -5 goes out as 4294967291 and is
    // read as -5.
    if (sthread_queue_put(c->acks.get(), message(c->done, 0, item.words[2],
                                                 static_cast<std::uint32_t>(result))) != 0)
      logmsg("%s: can't put ack msg on queue", who);
    if (c->pending > 0) --c->pending;
  }
}

// Posts a request for `d` on the channel, starting its worker on first use.
int postRequest(Channel* c, dbdom* d, const char* who, std::function<void()> body) {
  // Gives 0 once the request is queued, -2 while an earlier one is unacknowledged, and -1 for the
  // other failures. The two callers turn each failure into -1.
  if (!workerThreadsOn()) return -1;
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->requests == nullptr) {
    c->requests = sthread_queue_new(CHANNEL_QUEUE_ENTRIES);
    c->acks = sthread_queue_new(CHANNEL_QUEUE_ENTRIES);
  }
  WorkerRecord& w = c->workers[0];
  // stopChannel moves the thread out, so a post after a stop starts a new worker. That worker
  // waits for the mutex held here and finds the request already counted.
  if (!w.thread.joinable()) {
    c->stopping = false;
    const int err = startThread(&w.thread, std::move(body));
    if (err != 0) {
      logmsg("failed to create %s, errno (%d)", c->threadName, err);
      return -1;
    }
  }
  // Only the first worker is used: a second request waits for the first.
  if (c->inProgress > 0) {
    if (c == &writer) logmsg("%s: flush in progress", who);
    return -2;
  }
  if (sthread_queue_put(c->requests.get(), message(c->request, 0, ticketOf(c, d), 0)) != 0) {
    logmsg("%s: cannot put msg on queue", who);
    return -1;
  }
  // All the accounting happens before the mutex is released, so the worker cannot finish a request
  // that is not yet counted.
  c->working = d;
  ++c->inProgress;
  ++c->pending;
  ++c->signals;
  c->cond.notify_one();
  return 0;
}

// Takes a channel's acknowledgements: the start time of the worker, and its
// end (the worker idle again). Returns the failed results through `failed`.
void drainAcks(Channel* c, const char* who, const char* failedText) {
  // Failures are gathered under the lock and logged after it, so that logging does not hold up the
  // worker.
  std::vector<std::int32_t> failures;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->acks == nullptr) return;
    QueueItem item{};
    while (sthread_queue_get(c->acks.get(), &item) == 0) {
      if (item.words[0] == c->started) {
        c->workers[0].startTime = static_cast<std::int32_t>(item.words[1]);
      } else if (item.words[0] == c->done) {
        c->workers[0].startTime = TIME_UNSET;
        if (c->inProgress > 0) --c->inProgress;
        const auto result = static_cast<std::int32_t>(item.words[3]);
        if (result != 0) failures.push_back(result);
      } else {
        logmsg("%s: wrong msg from queue (%d)", who, static_cast<int>(item.words[0]));
      }
    }
  }
  for (std::int32_t result : failures) logmsg(failedText, static_cast<int>(result));
}

void stopChannel(Channel* c) {
  // Joined without the mutex, which the worker needs in order to see the stop. Work in progress is
  // waited for, so the caller must not hold the database turn: the worker may still need it.
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->stopping = true;
    c->cond.notify_all();
    worker = std::move(c->workers[0].thread);
  }
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(c->mutex);
  c->stopping = false;
  c->signals = 0;
  c->pending = 0;
  c->inProgress = 0;
  c->working = nullptr;
  c->workers[0].startTime = TIME_UNSET;
  // Requests left behind would be the first ones a later worker takes, in place of the one it was
  // woken for.
  if (c->requests != nullptr) {
    QueueItem item{};
    while (sthread_queue_get(c->requests.get(), &item) == 0) {
    }
    while (sthread_queue_get(c->acks.get(), &item) == 0) {
    }
  }
}

// At least one reader, even if the option says 0.
int readerLimit() { return std::clamp(maxClientThreads(), 1, MAX_CLIENT_READERS); }

void serveQueuedClient(dbdom* db, ConnSlot* slot) {
  // The descriptor and I/O time noted at the start identify the connection. The table is let go
  // between the steps, so both are compared again before the slot is changed.
  int fd;
  std::int64_t ioTime;
  int result;
  {
    ConnectionTableShare table;
    fd = slot->fd;
    ioTime = slot->lastIoTime;
    if (fd == -1) return;
    RequestHandler handler = readerHandler != nullptr ? readerHandler : dispatchRequest;
    DatabaseTurn turn;
    result = handler(db, slot->buffer.get(), fd);
  }
  // Only the write is repeated, without the database turn, and the table is free during each
  // pause. The buffer is fetched anew because the slot may have changed meanwhile.
  for (int retry = 0; result == EINPROGRESS && retry < REPLY_WRITE_RETRIES; ++retry) {
    debuglog("COMEINPROGRESS: retry write on %d", fd);
    RSleep(1);
    ConnectionTableShare table;
    NetBuf* buf = slot->buffer.get();
    result = wire::writeMsg(db, buf, fd, buf->writeTimeout, 1);
  }
  ConnectionTableTurn turn;
  // A different descriptor or I/O time is taken to mean that the slot has moved on to other use;
  // its busy mark is then not this reader's to clear.
  if (slot->fd != fd || slot->lastIoTime != ioTime) return;
  // A reply still not written is continued by the receive loop.
  if (result == EINPROGRESS) slot->writePending = 1;
  setSlotBusy(slot, 0);
  // The close was put off while the slot was being served; it happens here, with the table held
  // exclusively.
  if (slot->closeWhenServed) shutdownConnection(slot);
}

void clientReaderBody(dbdom* db) {
  initthreaddbdom();
  for (;;) {
    ConnSlot* slot = nextClient();
    if (slot == nullptr) return;
    serveQueuedClient(db, slot);
  }
}

// Starts one more reader; the pool's mutex is held. 0 or an errno.
int startClientReader() {
  std::thread reader;
  // Copied while the pool is locked, so the new thread does not read the pool for it. A failed
  // start adds nothing to readers, whose size is compared with the limit.
  dbdom* db = pool.db;
  const int err = startThread(&reader, [db] { clientReaderBody(db); });
  if (err != 0) return err;
  pool.readers.push_back(std::move(reader));
  return 0;
}

// The router runs as a process of its own, never as a thread.
int routerThreadActive() { return 0; }

}  // namespace

int workerThreadsOn() { return threadsEnabled() != 0 ? 1 : 0; }

void initWorkerThreads() {
  // Undoes what an earlier run left: a stop still signalled would end runWorkerThreads at its
  // first test, and a stopping pool refuses clients.
  if (!workerThreadsOn()) return;
  {
    std::lock_guard<std::mutex> lock(stopCondition.mutex);
    stopCondition.signalled = false;
  }
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.head = 0;
    pool.count = 0;
    pool.stopping = false;
  }
  makeQueues(&writer);
  makeQueues(&remoteReader);
}

void signalStopCondition() {
  std::lock_guard<std::mutex> lock(stopCondition.mutex);
  stopCondition.signalled = true;
  stopCondition.cond.notify_all();
}

int runWorkerThreads(dbdom* db) {
  // Blocks until a stop is asked for or the receive thread ends. With the threads off nothing is
  // started, receiveThreadRunning gives 0, and the function returns 0 without waiting.
  if (startEssentialThreads(db) != 0) {
    logmsg("cannot start essential threads");
    return -1;
  }
  {
    // A signal handler only sets the stop flag: it is looked at every second.
    std::unique_lock<std::mutex> lock(stopCondition.mutex);
    // receiveThreadRunning takes the receiver's mutex inside this one, so no code may take the two
    // in the opposite order. The end of the receive thread does not signal this condition; the
    // one-second wait finds it.
    while (!stopCondition.signalled && !serverStopRequested() && receiveThreadRunning())
      stopCondition.cond.wait_for(lock, std::chrono::seconds(1));
  }
  // The receiver goes first because it is the one that queues clients for the readers.
  shutdownReceiver();
  cancelWorkers();
  return 0;
}

int startEssentialThreads(dbdom* db) {
  if (!workerThreadsOn()) return 0;
  {
    // Set before the start: a thread that ends at once must not have its own marks overwritten
    // afterwards.
    std::lock_guard<std::mutex> lock(receiver.mutex);
    receiver.done = false;
    receiver.running = true;
  }
  const int err = startThread(&receiver.thread, [db] {
    receiveLoop(db);
    std::lock_guard<std::mutex> lock(receiver.mutex);
    receiver.done = true;
    receiver.running = false;
    receiver.cond.notify_all();
  });
  if (err != 0) {
    std::lock_guard<std::mutex> lock(receiver.mutex);
    receiver.running = false;
    logmsg("cannot start the receive thread");
    return -1;
  }
  std::unique_lock<std::mutex> lock(pool.mutex);
  pool.db = db;
  pool.stopping = false;
  if (startClientReader() != 0) {
    // Released before the shutdown, since the receive thread may need the pool's mutex in
    // queueClient before it can end.
    lock.unlock();
    logmsg("cannot start first client thread");
    shutdownReceiver();
    return -1;
  }
  return 0;
}

void shutdownReceiver() {
  // Nothing to do if the thread never started or was already joined or detached, so a repeated
  // call does no harm.
  if (!receiver.thread.joinable()) return;
  requestServerStop();
  bool done;
  {
    std::unique_lock<std::mutex> lock(receiver.mutex);
    // Waits at most RECEIVER_STOP_WAIT rounds of one second; the end of the thread cuts a round
    // short.
    for (int waited = 0; !receiver.done && waited < RECEIVER_STOP_WAIT; ++waited) {
      if (!receiver.cond.wait_for(lock, std::chrono::seconds(1), [] { return receiver.done; }))
        logmsg("shutdownReceiver: waiting for recv thread");
    }
    done = receiver.done;
  }
  if (done) {
    receiver.thread.join();
  } else {
    // A thread cannot be cancelled safely; the process's exit ends it.
    logmsg("shutdownReceiver: canceling recv thread");
    receiver.thread.detach();
  }
}

void cancelWorkers() {
  // The threads are moved out and joined without the mutex, which nextClient needs to see the
  // stop. A reader finishes the client it is serving first, so the caller must hold neither the
  // table nor the database.
  std::vector<std::thread> readers;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.stopping = true;
    pool.cond.notify_all();
    readers.swap(pool.readers);
  }
  for (std::thread& reader : readers) reader.join();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.head = 0;
    pool.count = 0;
    pool.idle = 0;
  }
  stopChannel(&writer);
  stopChannel(&remoteReader);
}

void handToClientReader(ConnSlot* slot) {
  // Both marks come before the queueing. A reader could finish the slot before a later busy mark,
  // which nobody would then clear, and it compares the I/O time it found. If the queue refuses the
  // slot, the mark is taken back.
  setSlotBusy(slot, 1);
  markIoTime(slot);
  if (queueClient(slot) != 0) setSlotBusy(slot, 0);
}

int queueClient(ConnSlot* slot) {
  if (!workerThreadsOn()) return -1;
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (int waited = 0; pool.count == CLIENT_QUEUE_SLOTS; ++waited) {
    if (pool.stopping) return -1;
    if (waited == CLIENT_QUEUE_FULL_WAIT) {
      logmsg("client threads are hung");
      logmsg("aborting process");
      std::abort();
    }
    // The pool is unlocked during the pause so that readers can take slots, and is locked again
    // only after the table has been regained, so nobody waits for the table while holding the
    // pool.
    logmsg("client thread queue full; waiting");
    lock.unlock();
    {
      // A reader needs the table to serve and to finish. Were the caller to keep it exclusively
      // here, the queue could not empty and the wait would end in the abort.
      ConnectionTableWait readersMayFinish;
      RSleep(1);
    }
    lock.lock();
  }
  if (pool.stopping) return -1;
  // In a ring of 10, head 8 and count 3 give index 1.
  pool.queue[static_cast<std::size_t>((pool.head + pool.count) % CLIENT_QUEUE_SLOTS)] = slot;
  ++pool.count;
  // The count includes the new slot. With one idle reader, one queued slot starts nobody (1 < 1 is
  // false), while a second one still waiting beside it does (1 < 2). If the start fails, the slot
  // stays queued for the readers there are.
  if (pool.idle < pool.count && static_cast<int>(pool.readers.size()) < readerLimit()) {
    const int err = startClientReader();
    if (err != 0) logmsg("failed to create ClientReader, errno (%d)", err);
  }
  pool.cond.notify_one();
  return 0;
}

ConnSlot* nextClient() {
  std::unique_lock<std::mutex> lock(pool.mutex);
  ++pool.idle;
  // A reader already notified but not yet awake still counts as idle, just as its slot still
  // counts as queued, so queueClient compares like with like.
  pool.cond.wait(lock, [] { return pool.count > 0 || pool.stopping; });
  --pool.idle;
  // A stop wins over queued slots, which cancelWorkers then drops.
  if (pool.stopping) return nullptr;
  ConnSlot* slot = pool.queue[static_cast<std::size_t>(pool.head)];
  pool.head = (pool.head + 1) % CLIENT_QUEUE_SLOTS;
  --pool.count;
  return slot;
}

int startWriteFlushThread(dbdom* db) {
  const int posted = postRequest(&writer, db, "startWriteFlushThread", [] { doWriteFlush(); });
  if (posted == 0) return 0;
  if (!workerThreadsOn()) return -1;
  // Not handed over: unless the writer is flushing this very database, its
  // change stays pending and the write-behind tries again later.
  bool flushingThis;
  {
    // working is null again as soon as the writer has finished, even if the acknowledgement is not
    // drained yet. A refusal in that gap therefore leaves the change pending.
    std::lock_guard<std::mutex> lock(writer.mutex);
    flushingThis = writer.working == db;
  }
  if (!flushingThis) {
    db->flushing = 0;
    markDirty(db, nullptr);
  }
  return -1;
}

void doWriteFlush() {
  // The body of the writer's thread: it returns only when the channel stops.
  channelBody(&writer, "doWriteFlush", [](dbdom* d) { return flushdb(d, 1); });
}

void checkWriteFlushResult() {
  // Has to be called from time to time: until the end of a flush is drained here, a further one is
  // refused.
  drainAcks(&writer, "checkWriteFlushResult", "checkWriteFlushResult: write flush failed (%d)");
}

int startRemoteReader(dbdom* db) {
  return postRequest(&remoteReader, db, "startRemoteReader", [] { readRemoteState(); }) == 0 ? 0
                                                                                             : -1;
}

void readRemoteState() {
  // The domain is not passed on and the result is 0 whatever the contact brought, so a drain has
  // no failure to log for it.
  channelBody(&remoteReader, "readRemoteState", [](dbdom*) {
    contactRemoteServers();
    return 0;
  });
}

void checkReadRemoteState() {
  drainAcks(&remoteReader, "checkReadRemoteState", "checkReadRemoteState: remote read failed (%d)");
}

void waitForThreadsIdle(dbdom* /*db*/) {
  waitForClientReaders();
  waitingForWriteFlush();
  waitForInactivity();
}

int waitForClientReader(ConnSlot* slot, int seconds) {
  // With 3 seconds the slot is looked at four times, before each of three pauses and after the
  // last. With 0 a busy slot gives -1 at once.
  for (int waited = 0; slotBusy(slot); ++waited) {
    if (waited >= seconds) return -1;
    if (waited >= 1) logmsg("waitForClientReader: sock %d still busy", slot->fd);
    RSleep(1);
  }
  return 0;
}

void waitForClientReaders() {
  // A caller that holds the table exclusively has no reader inside its
  // service: waiting could only run out.
  if (!workerThreadsOn() || holdsTable()) return;
  // The first busy slot may use the whole budget, later ones what is left but at least 5 seconds.
  // With a time-out of 300 the budget is 30; if the first takes 28, the next still gets 5 and not
  // 2. Many busy slots can thus exceed the budget.
  const int budget = threadTimeout() / 10;
  std::int64_t left = budget;
  bool first = true;
  for (int i = 0; i < slotsInUse(); ++i) {
    ConnSlot* slot = connectionSlot(i);
    if (!slotBusy(slot)) continue;
    const std::int64_t give = first ? budget : std::max<std::int64_t>(left, 5);
    first = false;
    const std::int64_t started = clockNow();
    waitForClientReader(slot, static_cast<int>(give));
    left -= clockNow() - started;
  }
}

void waitingForWriteFlush() {
  if (!workerThreadsOn()) return;
  // Looks at pending, which the worker lowers itself. The in-progress count falls only when
  // acknowledgements are drained, which this loop does not do.
  for (int step = 0; writeFlushesPending() > 0 && step < WRITE_FLUSH_WAIT_STEPS; ++step) {
    logmsg("waitingForWriteFlush: to finish");
    sleepOutsideTurn();
  }
}

void waitForInactivity() {
  if (!workerThreadsOn()) return;
  const int limit = threadTimeout() / 6;
  for (int waited = 0; routerThreadActive() && waited < limit; ++waited) {
    logmsg("waitForInactivity: waiting for router thread");
    RSleep(1);
  }
}

ConnectionTableTurn::ConnectionTableTurn() : held_(workerThreadsOn() != 0 && !holdsTable()) {
  // Without the threads, or inside an outer turn of the same thread, nothing is locked and the
  // outermost turn does the release. A thread that only shares the table must not ask for a turn:
  // a shared hold cannot be upgraded, and it would wait for itself.
  if (!held_) return;
  tableLock.lock();
  tableOwner.store(std::this_thread::get_id());
}

ConnectionTableTurn::~ConnectionTableTurn() {
  if (!held_) return;
  tableOwner.store(std::thread::id());
  tableLock.unlock();
}

ConnectionTableShare::ConnectionTableShare() : held_(workerThreadsOn() != 0 && !holdsTable()) {
  // Inside an exclusive turn the share does nothing. One share must not be nested in another of
  // the same thread, since std::shared_mutex does not allow that.
  if (!held_) return;
  tableLock.lock_shared();
  sharingTable = true;
}

ConnectionTableShare::~ConnectionTableShare() {
  if (!held_) return;
  sharingTable = false;
  tableLock.unlock_shared();
}

// With the threads on, other threads may be using slots, so evicting needs the exclusive hold; a
// share is not enough.
int mayEvictConnections() { return workerThreadsOn() == 0 || holdsTable() ? 1 : 0; }

int sharesConnectionTable() { return sharingTable ? 1 : 0; }

ConnectionTableWait::ConnectionTableWait() : released_(holdsTable()) {
  // Gives up only an exclusive hold. Others may change the table until the destructor takes it
  // back, so what was read from it before must be read again.
  if (!released_) return;
  tableOwner.store(std::thread::id());
  tableLock.unlock();
}

ConnectionTableWait::~ConnectionTableWait() {
  if (!released_) return;
  tableLock.lock();
  tableOwner.store(std::this_thread::get_id());
}

DatabaseTurn::DatabaseTurn(void (*whileWaiting)())
    : held_(workerThreadsOn() != 0 && !holdsDatabase()) {
  if (!held_) return;
  // With a callback the lock is polled, and the callback runs between attempts without the turn,
  // so it must not rely on having the database.
  if (whileWaiting == nullptr) {
    databaseLock.lock();
  } else {
    while (!databaseLock.try_lock()) {
      whileWaiting();
      std::this_thread::sleep_for(std::chrono::milliseconds(BUSY_POLL_MS));
    }
  }
  databaseOwner.store(std::this_thread::get_id());
}

DatabaseTurn::~DatabaseTurn() {
  if (!held_) return;
  databaseOwner.store(std::thread::id());
  databaseLock.unlock();
}

int receiveWaitMs(int normalMs) {
  if (!workerThreadsOn()) return normalMs;
  for (int i = 0; i < slotsInUse(); ++i) {
    // A finishing reader just clears the busy mark, so while one is at work the loop's wait is
    // capped to notice that soon. A shorter normal wait is kept.
    if (slotBusy(connectionSlot(i))) return std::min(normalMs, BUSY_POLL_MS);
  }
  return normalMs;
}

int clientReaderCount() {
  std::lock_guard<std::mutex> lock(pool.mutex);
  return static_cast<int>(pool.readers.size());
}

int queuedClientCount() {
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.count;
}

int receiveThreadRunning() {
  std::lock_guard<std::mutex> lock(receiver.mutex);
  return receiver.running ? 1 : 0;
}

int writeFlushesInProgress() {
  std::lock_guard<std::mutex> lock(writer.mutex);
  return writer.inProgress;
}

int writeFlushesPending() {
  std::lock_guard<std::mutex> lock(writer.mutex);
  return writer.pending;
}

int remoteReadsInProgress() {
  std::lock_guard<std::mutex> lock(remoteReader.mutex);
  return remoteReader.inProgress;
}

int remoteReadsPending() {
  std::lock_guard<std::mutex> lock(remoteReader.mutex);
  return remoteReader.pending;
}

std::int32_t writerStartTime() {
  std::lock_guard<std::mutex> lock(writer.mutex);
  // The start time as of the last checkWriteFlushResult; TIME_UNSET when no flush was under way
  // then.
  return writer.workers[0].startTime;
}

void setClientReaderHandlerForTesting(RequestHandler handler) { readerHandler = handler; }
void failThreadStartsForTesting(int err, int after) {
  // An err of 0 switches the failures off again.
  failStarts = err;
  startsBeforeFail = after;
}

}  // namespace tallro::server
