#include "server/watchdog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "protocol/directory_calls.h"
#include "protocol/message_header.h"
#include "protocol/request_codes.h"
#include "protocol/transport.h"
#include "server/connections.h"
#include "server/server_options.h"
#include "server/worker_threads.h"

namespace tallro::server {
namespace {

using Clock = std::chrono::steady_clock;

// A native header and the header of its first sub-message: enough to tell
// the request code.
constexpr std::size_t PEEK_BYTES = 2 * MSG_HEADER_SIZE;

struct Watchdog {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  bool running = false;
  bool quit = false;
  bool armed = false;
  bool idle = false;                 // the thread waits for an arm, with no deadline
  Clock::time_point waitingUntil{};  // the deadline the thread sleeps towards
  Clock::time_point deadline{};      // when the armed span's interval is over
  std::chrono::milliseconds interval{0};
  dbdom* db = nullptr;  // the buffer's owner and the replies' database
  std::unique_ptr<NetBuf, SlotBufferDeleter> buf;
  int listener = -1;
  int room = 0;  // connections it may still accept in this span
  std::vector<WatchedConnection> watched;
  std::vector<AcceptedClient> accepted;
};

Watchdog& watchdog() {
  static Watchdog w;
  return w;
}

std::chrono::milliseconds testInterval{0};
std::atomic<int> intervalFactor{1};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// What became of one connection in a pass.
enum class Outcome {
  kKept,    // answered, or nothing for the watchdog to do: watched further
  kClosed,  // the peer went away, or a drain failed midway
};

// Accepts what waits on the listener, as far as the span's room goes. The
// budget is not touched here: the loop takes the descriptors when it adopts.
void acceptWaiting(Watchdog& w) {
  while (w.room > 0) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(w.listener, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    char text[INET_ADDRSTRLEN] = "";
    const char* peer = address.sin_family == AF_INET
                           ? ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)
                           : nullptr;
    w.accepted.push_back({fd, peer != nullptr ? peer : ""});
    --w.room;
  }
}

// Reads the request waiting on `fd` into the buffer, its body discarded, by
// `until` at the latest: a peer that sends its bytes slowly, however steadily,
// must not hold the pass, and with it the loop's disarm. 0 when the whole
// request was read.
int drainRequest(NetBuf* buf, int fd, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    // Piece by piece, each read waiting only for what is left of the time.
    const int read = wire::ReadFromSocket(buf, fd, static_cast<int>(left), 0, 1, 1);
    if (read != 0) return read;
    if (buf->partialRead == 0) return 0;
  }
}

// Drains the request waiting on `fd` and answers it. Only a complete native
// header is taken: anything else (a browser, a header still in transit) stays
// in the socket for the loop.
Outcome answerOne(Watchdog& w, int fd, bool proven, Clock::time_point until) {
  std::uint8_t head[PEEK_BYTES];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Outcome::kClosed;
  if (n < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Outcome::kKept
                                                                     : Outcome::kClosed;
  const auto have = static_cast<std::size_t>(n);
  if (isTalyProtocol(head, have) == 0) return Outcome::kKept;
  // More than the peer may send is not drained: the loop refuses it.
  const std::uint32_t length = be32(head + 4);
  if (length > (proven ? MSG_MAX_BYTES : UNPROVEN_MSG_MAX_BYTES)) return Outcome::kKept;
  // A message too short for the header of a sub-message is broken as sent
  // (the bytes after it belong to the next one): the error reply, as the loop
  // gives it.
  const bool broken = length < PEEK_BYTES;
  const int code = !broken && have >= PEEK_BYTES ? be16(head + MSG_HEADER_SIZE) : -1;
  // An unproven peer gets the busy reply only for the connect request and the
  // error reply for anything else, as the loop answers it: wait for the code.
  if (!proven && !broken && code < 0) return Outcome::kKept;
  NetBuf* buf = w.buf.get();
  // Each drain starts afresh: no read of another connection is resumed.
  buf->partialRead = 0;
  buf->suspendTime = TIME_UNSET;
  SetPending(buf, 0);
  if (drainRequest(buf, fd, until) != 0) return Outcome::kClosed;
  buf->extended = be32(head + 8) == MSG_MAGIC_EXTENDED ? 1 : 0;
  if (!broken && (proven || code == wire::GETCONN_REQ)) {
    wire::ReplyBusy(w.db, buf, fd);
  } else {
    wire::ReplyError(w.db, buf, fd);
  }
  // A reply that could not go out at once is not resumed: the buffer serves
  // the next connection.
  SetPending(buf, 0);
  return Outcome::kKept;
}

void answerLocked(Watchdog& w) {
  if (!w.armed) return;
  std::vector<pollfd> set;
  const bool listen = w.listener >= 0 && w.room > 0;
  if (listen) set.push_back({w.listener, POLLIN, 0});
  for (const WatchedConnection& c : w.watched) set.push_back({c.fd, POLLIN, 0});
  for (const AcceptedClient& c : w.accepted) set.push_back({c.fd, POLLIN, 0});
  if (set.empty() || ::poll(set.data(), set.size(), 0) <= 0) return;
  std::size_t at = 0;
  const bool listenerReady = listen && (set[at++].revents & POLLIN) != 0;

  // The drains of one pass together take no longer than one may: a drain
  // still running then gives up, and those not begun wait for the next pass.
  const Clock::time_point passEnd =
      Clock::now() + std::chrono::milliseconds(WATCHDOG_DRAIN_WAIT_MS);
  auto timeLeft = [passEnd] { return Clock::now() < passEnd; };

  // The connections ready before this pass accepted any new ones.
  std::vector<WatchedConnection> watched;
  for (const WatchedConnection& c : w.watched) {
    const short events = set[at++].revents;
    if ((events & (POLLIN | POLLHUP | POLLERR)) == 0 || !timeLeft()) {
      watched.push_back(c);
      continue;
    }
    // A connection the loop owns is never closed here: the loop sees its end.
    if (answerOne(w, c.fd, c.proven, passEnd) == Outcome::kKept) watched.push_back(c);
  }
  w.watched = std::move(watched);

  std::vector<AcceptedClient> accepted;
  for (AcceptedClient& c : w.accepted) {
    const short events = set[at++].revents;
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0 && timeLeft() &&
        answerOne(w, c.fd, false, passEnd) == Outcome::kClosed) {
      ::close(c.fd);  // never adopted: the budget never counted it
      continue;
    }
    accepted.push_back(std::move(c));
  }
  w.accepted = std::move(accepted);

  if (listenerReady) acceptWaiting(w);
}

void run(Watchdog& w) {
  std::unique_lock<std::mutex> lock(w.mutex);
  while (!w.quit) {
    if (!w.armed) {
      w.idle = true;
      w.wake.wait(lock);
      w.idle = false;
      continue;
    }
    if (Clock::now() < w.deadline) {
      w.waitingUntil = w.deadline;
      w.wake.wait_until(lock, w.waitingUntil);
      continue;
    }
    answerLocked(w);
    w.deadline = Clock::now() + w.interval;
  }
}

}  // namespace

int startWatchdog(dbdom* db) {
  Watchdog& w = watchdog();
  if (w.running) return 0;
  setWatchdogFactor(1);
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.quit = false;
    w.armed = false;
    w.db = db;
    w.buf.reset(NewNetBuf());
    w.buf->owner = db;
    w.buf->data.assign(WATCHDOG_BUF_BYTES, 0);
    w.buf->writeTimeout = static_cast<std::uint16_t>(writetimeout());
    w.buf->ioChunk = static_cast<std::uint16_t>(maxmsglen());
    w.watched.clear();
  }
  // Every signal goes to the loop's thread, whose select it interrupts.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  int result = 0;
  try {
    w.thread = std::thread([&w] { run(w); });
    w.running = true;
  } catch (const std::system_error& e) {
    result = -(e.code().value() != 0 ? e.code().value() : EAGAIN);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return result;
}

void stopWatchdog() {
  Watchdog& w = watchdog();
  if (!w.running) return;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.quit = true;
    w.armed = false;
  }
  w.wake.notify_all();
  w.thread.join();
  w.running = false;
  std::lock_guard<std::mutex> lock(w.mutex);
  for (const AcceptedClient& c : w.accepted) ::close(c.fd);
  w.accepted.clear();
  w.watched.clear();
  w.buf.reset();
  w.db = nullptr;
}

bool watchdogRunning() { return watchdog().running; }

void armWatchdog() {
  Watchdog& w = watchdog();
  // With the worker threads the receive loop has a thread of its own and is
  // not held up by a request: nobody waits to be told to come back later.
  if (!w.running || workerThreadsOn()) return;
  const std::chrono::milliseconds interval = watchdogInterval();
  bool notify;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.armed = true;
    w.interval = interval;
    w.deadline = Clock::now() + interval;
    w.listener = listenerFd();
    w.room =
        std::max(0, CONN_MAX_OPEN - openConnectionCount() - static_cast<int>(w.accepted.size()));
    watchableConnections(&w.watched);
    notify = w.idle || w.deadline < w.waitingUntil;
  }
  if (notify) w.wake.notify_one();
}

void disarmWatchdog() {
  Watchdog& w = watchdog();
  if (!w.running) return;
  std::lock_guard<std::mutex> lock(w.mutex);
  w.armed = false;
  w.watched.clear();
}

void answerWaitingClients(dbdom* /*db*/) {
  Watchdog& w = watchdog();
  if (!w.running) return;
  std::lock_guard<std::mutex> lock(w.mutex);
  answerLocked(w);
}

void forgetWatchedConnection(int fd) {
  Watchdog& w = watchdog();
  if (!w.running || fd < 0) return;
  std::lock_guard<std::mutex> lock(w.mutex);
  std::erase_if(w.watched, [fd](const WatchedConnection& c) { return c.fd == fd; });
}

std::vector<AcceptedClient> takeWatchdogClients() {
  Watchdog& w = watchdog();
  std::vector<AcceptedClient> taken;
  if (!w.running) return taken;
  std::lock_guard<std::mutex> lock(w.mutex);
  taken.swap(w.accepted);
  return taken;
}

void setWatchdogFactor(int factor) { intervalFactor.store(std::max(1, factor)); }

std::chrono::milliseconds watchdogInterval() {
  const std::chrono::milliseconds base =
      testInterval.count() > 0 ? testInterval : std::chrono::seconds(alarminterval());
  return base * intervalFactor.load();
}

void setWatchdogIntervalForTesting(std::chrono::milliseconds interval) { testInterval = interval; }

}  // namespace tallro::server
