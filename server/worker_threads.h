// The server's worker-thread mode: the receive loop on a thread of its own,
// a pool of client readers that serve the connections it hands over, a writer
// thread for week-file flushes and a remote-reader thread for the contacts
// with other domains' servers.
//
// The mode is off unless the threadsEnabled hook answers non-zero; tallrod's
// hooks answer 0, so the server runs single-threaded and everything here is
// dormant: nothing starts, queueing is refused and every wait returns at once.
//
// With the mode on, the connection table is shared by the receive thread and
// the readers through one readers-writer lock: the receive thread holds it
// exclusively for each turn except its wait in select(), a reader shares it
// while it serves a slot. A slot handed to a reader is marked busy; the
// receive thread leaves a busy slot alone and a close asked for meanwhile is
// done when the reader gives the slot back.
//
// The store's week-file cache updates its records even while it only reads
// them, so the work on the databases takes turns: a reader's request, the
// writer's flush, the remote reader's contact and the periodic pass each hold
// the database turn (DatabaseTurn). What runs side by side is the receive
// thread's network work with any one of them.
#pragma once

#include <cstdint>

#include "server/connections.h"

namespace tallro {
struct dbdom;
}

namespace tallro::server {

inline constexpr int CLIENT_QUEUE_SLOTS = 255;
inline constexpr int MAX_CLIENT_READERS = 256;
// Seconds a reader is waited for while the client queue is full, and while
// the receive thread finishes its turn at shut-down.
inline constexpr int CLIENT_QUEUE_FULL_WAIT = 180;
inline constexpr int RECEIVER_STOP_WAIT = 120;
// Entries of a channel's request and acknowledgement queues (one stays empty).
inline constexpr int CHANNEL_QUEUE_ENTRIES = 4;
inline constexpr int CHANNEL_WORKERS = 4;
// One-second steps waitingForWriteFlush waits for pending flushes.
inline constexpr int WRITE_FLUSH_WAIT_STEPS = 102;
// Milliseconds the receive thread waits in select() while a slot is busy.
inline constexpr int BUSY_POLL_MS = 40;
// Retries of a reply whose write would block, one second apart.
inline constexpr int REPLY_WRITE_RETRIES = 3;

// Message codes of the channels: word 0 of a queue item. Word 1 of a started
// message is the start time, word 2 of a request names the domain record,
// word 3 of a done message is the result.
inline constexpr std::uint32_t WRITE_FLUSH_REQUEST = 102;
inline constexpr std::uint32_t WRITE_FLUSH_STARTED = 202;
inline constexpr std::uint32_t WRITE_FLUSH_DONE = 302;
inline constexpr std::uint32_t REMOTE_READ_REQUEST = 103;
inline constexpr std::uint32_t REMOTE_READ_STARTED = 203;
inline constexpr std::uint32_t REMOTE_READ_DONE = 303;

// 1 when the worker-thread mode is on (the threadsEnabled hook), else 0.
int workerThreadsOn();

// Start-up: the stop condition, the client queue and the channels' queues
// made new. Nothing while the mode is off.
void initWorkerThreads();

// Runs the server with the mode on: starts the essential threads, waits for
// the stop condition, stops the receive thread and the workers. 0, or -1
// when the threads could not be started ("cannot start essential threads").
int runWorkerThreads(dbdom* db);
// The stop path of the mode: wakes runWorkerThreads.
void signalStopCondition();

// Starts the receive thread (receiveLoop on `db`) and the first client
// reader; 0, or -1 with nothing left running. 0 and nothing started while
// the mode is off.
int startEssentialThreads(dbdom* db);
// Asks the receive loop to stop and waits up to RECEIVER_STOP_WAIT seconds
// for its thread; one that does not end is left to the process's exit.
void shutdownReceiver();
// Ends every worker: the client readers (each after the request it serves),
// the writer and the remote reader.
void cancelWorkers();

// The receive thread's hand-over of a slot holding a complete message: busy,
// its I/O time set, queued for a reader.
void handToClientReader(ConnSlot* slot);
// Appends a slot to the client queue and starts a reader when all are busy
// (at most maxClientThreads). A full queue is waited for; still full after
// CLIENT_QUEUE_FULL_WAIT seconds the readers are hung and the process aborts.
// 0, or -1 while the mode is off or the pool stops.
int queueClient(ConnSlot* slot);
// Waits for a queued slot and takes the first; null once the pool stops.
ConnSlot* nextClient();

// The writer channel: hands the domain's flush (flushdb) to the writer
// thread, started on first use. -1 when a flush is still in progress (the
// domain's change stays pending), the queue is full or the mode is off.
int startWriteFlushThread(dbdom* db);
// The writer's body: serves flush requests until the channel stops.
void doWriteFlush();
// Takes the writer's acknowledgements; a finished flush frees the worker.
void checkWriteFlushResult();

// The remote-reader channel: the same for contactRemoteServers.
int startRemoteReader(dbdom* db);
void readRemoteState();
void checkReadRemoteState();

// The library's waitForThreadsIdle hook: readers, pending flushes, router.
void waitForThreadsIdle(dbdom* db);
// Waits up to `seconds` while the slot is busy; 0 once it is not, -1 when it
// still is.
int waitForClientReader(ConnSlot* slot, int seconds);
void waitForClientReaders();
void waitingForWriteFlush();
void waitForInactivity();

// Whether a slot is handed to a reader (safe from any thread): slotBusy and
// setSlotBusy of net/connection_table.h.

// The connection table's share of the receive thread: held exclusively from
// construction to destruction while the mode is on (nothing otherwise).
class ConnectionTableTurn {
 public:
  ConnectionTableTurn();
  ~ConnectionTableTurn();
  ConnectionTableTurn(const ConnectionTableTurn&) = delete;
  ConnectionTableTurn& operator=(const ConnectionTableTurn&) = delete;

 private:
  bool held_;
};
// A client reader's share of the table while it serves a slot (nothing
// while the mode is off, or when the thread holds the table exclusively).
class ConnectionTableShare {
 public:
  ConnectionTableShare();
  ~ConnectionTableShare();
  ConnectionTableShare(const ConnectionTableShare&) = delete;
  ConnectionTableShare& operator=(const ConnectionTableShare&) = delete;

 private:
  bool held_;
};
// 1 when this thread may close connections: the mode is off, or it holds the
// table exclusively (the receive thread in its turn).
int mayEvictConnections();
// 1 while this thread shares the table.
int sharesConnectionTable();
// Lets the table go for the span of the receive thread's select().
class ConnectionTableWait {
 public:
  ConnectionTableWait();
  ~ConnectionTableWait();
  ConnectionTableWait(const ConnectionTableWait&) = delete;
  ConnectionTableWait& operator=(const ConnectionTableWait&) = delete;

 private:
  bool released_;
};
// The database turn, held from construction to destruction while the mode is
// on (nothing otherwise, or when the thread holds it already). `whileWaiting`,
// when given, runs every BUSY_POLL_MS until the turn is free: the receive
// thread makes room for a worker that holds the turn and waits for a descriptor.
class DatabaseTurn {
 public:
  explicit DatabaseTurn(void (*whileWaiting)() = nullptr);
  ~DatabaseTurn();
  DatabaseTurn(const DatabaseTurn&) = delete;
  DatabaseTurn& operator=(const DatabaseTurn&) = delete;

 private:
  bool held_;
};
// Milliseconds the receive thread may wait in select(): BUSY_POLL_MS while a
// slot is busy in the mode, else `normalMs`.
int receiveWaitMs(int normalMs);

// State for tests and the dump.
int clientReaderCount();
int queuedClientCount();
int receiveThreadRunning();
int writeFlushesInProgress();
int writeFlushesPending();
int remoteReadsInProgress();
int remoteReadsPending();
std::int32_t writerStartTime();  // TIME_UNSET while the writer is idle

// Test seams: the handler readers call in place of dispatchRequest (null:
// dispatchRequest again), and an errno that thread starts fail with once
// `after` more have succeeded (err 0: they all start).
void setClientReaderHandlerForTesting(RequestHandler handler);
void failThreadStartsForTesting(int err, int after = 0);

}  // namespace tallro::server
