// The busy watchdog. The server serves one request at a time; while a long
// request or a long periodic step runs, the watchdog answers every other
// client that sends a request with the busy reply 217, so that the client
// tries again after its pause instead of waiting.
//
// The watchdog is a thread of its own, not a signal handler. It does its I/O
// only inside an armed span (armWatchdog .. disarmWatchdog), and only when the
// span has lasted the watchdog interval; then again after every further
// interval. The state below is guarded by one mutex that the thread holds for
// a whole answering pass, so:
// - disarmWatchdog returns only after a pass in progress has ended;
// - the descriptors it may answer are the ones the loop handed over when it
//   armed (idle connections: not the one being served, no reply pending, no
//   message partly read); the loop closes one of them only after
//   forgetWatchedConnection, so a descriptor number is never reused under it;
// - it reads into its own buffer and never touches the connection table: the
//   connections it accepts stay its own until the loop adopts them
//   (takeWatchdogClients), and it never takes from the descriptor budget.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "protocol/net_buf.h"

namespace tallro {
struct dbdom;
}

namespace tallro::server {

// Bytes of the watchdog's buffer, and the drain's wait for the rest of a
// waiting request (milliseconds): the longest one drain may take, and all
// the drains of one pass together.
inline constexpr std::size_t WATCHDOG_BUF_BYTES = 8192;
inline constexpr int WATCHDOG_DRAIN_WAIT_MS = 8192;

// The interval is alarminterval seconds times a factor: 1, and
// WORKER_WATCHDOG_FACTOR in the worker-thread mode once the first contact with
// the other domains' servers is done (requests then no longer hold the loop up).
inline constexpr int WORKER_WATCHDOG_FACTOR = 30;

// A connection the loop lets the watchdog answer.
struct WatchedConnection {
  int fd = -1;
  bool proven = false;  // the peer proved the site key: others get the error reply
};

// A connection the watchdog accepted while the loop was busy.
struct AcceptedClient {
  int fd = -1;
  std::string peer;  // dotted address, empty when unknown
};

// Starts the thread (signals blocked in it) and makes its buffer (owner
// `db`, WATCHDOG_BUF_BYTES, the connections' write time-out and I/O chunk).
// 0, or a negative errno when the thread could not start.
int startWatchdog(dbdom* db);
// Ends the thread, closes the connections it accepted that were not adopted,
// frees its buffer. Nothing when not started.
void stopWatchdog();
bool watchdogRunning();

// Starts an armed span: the interval counts from now (alarminterval
// seconds), the descriptors the loop may let it answer are taken from the
// connection table. A span already armed starts again. Nothing without the
// thread, nor in the worker-thread mode.
void armWatchdog();
// Ends the span; waits for a pass in progress.
void disarmWatchdog();

// Arms the watchdog for the life of the scope.
class WatchdogArmed {
 public:
  WatchdogArmed() { armWatchdog(); }
  ~WatchdogArmed() { disarmWatchdog(); }
  WatchdogArmed(const WatchdogArmed&) = delete;
  WatchdogArmed& operator=(const WatchdogArmed&) = delete;
};

// One answering pass (the thread runs it when an interval is over): accepts
// waiting connections, drains every waiting request of a watched or accepted
// connection into the watchdog's buffer and answers it 217 (an unproven peer
// asking for anything but the connect, and a message too short for a
// sub-message, get the error reply). Bytes that do not start a native
// message, and a message longer than the peer may send, are left for the
// loop. Nothing unless armed.
void answerWaitingClients(dbdom* db);

// The loop is about to close this descriptor: it is not watched any more.
void forgetWatchedConnection(int fd);
// The connections accepted since the last call; they are the caller's now.
std::vector<AcceptedClient> takeWatchdogClients();

// Sets the factor (values below 1 count as 1); startWatchdog sets it to 1.
void setWatchdogFactor(int factor);
// The interval the next armed span waits, in milliseconds.
std::chrono::milliseconds watchdogInterval();

// Test seam: the interval in place of alarminterval (zero: the option again).
void setWatchdogIntervalForTesting(std::chrono::milliseconds interval);

}  // namespace tallro::server
