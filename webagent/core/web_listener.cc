#include "webagent/core/web_listener.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "net/connection_table.h"
#include "net/daemon_setup.h"
#include "net/listener.h"
#include "net/select_failures.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/socket_calls.h"
#include "webagent/core/agent_signals.h"

namespace tallro::webagent {
namespace {

// A message that has begun to arrive on a connection.
struct PendingMessage {
  WebMessageProgress progress;
  std::int64_t started = 0;  // when its first bytes came
};

// A reply the socket has not taken whole yet.
struct PendingReply {
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0;
  std::int64_t deadline = 0;  // seconds on the process clock
  int timeoutSeconds = 0;     // what the deadline was set from, for the log
};

struct ListenerState {
  std::string address = WEB_DEFAULT_LISTEN_ADDRESS;
  int maxSockets = -1;
  int replySocket = -1;
  int nextSlot = 0;  // where the next scan for a message starts
  SelectFailures selectFailures;
  std::map<int, PendingMessage> pending;  // by socket
  std::map<int, PendingReply> replies;    // by socket
};

ListenerState& state() {
  static ListenerState s;
  return s;
}

// The pass's select() failed with `err`.
void selectFailed(int err) {
  const int repeats = state().selectFailures.note(err);
  if (repeats < 0) return;  // a signal: no failure
  logmsg("webcomm - getquerystring: %s", std::strerror(err));
  if (repeats >= WEB_SELECT_FAILURE_LIMIT) {
    logmsg("webcomm - getquerystring failed too many times: %d (%s)", err, std::strerror(err));
    exitprocess(1);
  }
}

void closeClient(ConnSlot* slot) {
  state().pending.erase(slot->fd);
  state().replies.erase(slot->fd);
  closeConnection(slot, 0);
  state().replySocket = -1;
}

// Closes the connections whose message did not come whole within
// WEB_READ_SECONDS of its first bytes.
void closeLateMessages() {
  const std::int64_t now = clockNow();
  std::map<int, PendingMessage>& pending = state().pending;
  for (auto it = pending.begin(); it != pending.end();) {
    const int fd = it->first;
    PendingMessage& message = it->second;
    // A clock set back would hold the connection until it came round again:
    // its time starts anew.
    if (message.started > now) message.started = now;
    if (now - message.started < WEB_READ_SECONDS) {
      ++it;
      continue;
    }
    logprintf("WebSockRead: no whole message within %d seconds (%zu bytes)\n", WEB_READ_SECONDS,
              message.progress.bytes.size());
    it = pending.erase(it);
    if (ConnSlot* slot = findConnection(fd)) closeClient(slot);
  }
}

// Gives the socket what it takes now of the reply, never waiting. 0 once the
// reply is out whole; EAGAIN while the socket is full; else the errno of the
// failed send (a closed peer is an error, not SIGPIPE).
int sendWhatDrains(int fd, PendingReply* reply) {
  while (reply->sent < reply->bytes.size()) {
    const ssize_t n = RSend(fd, reply->bytes.data() + reply->sent,
                            reply->bytes.size() - reply->sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    const int err = errno;
    if (n > 0) {
      reply->sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && err == EINTR) continue;
    if (n == 0 || err == EAGAIN || err == EWOULDBLOCK) return EAGAIN;
    logprintf("socket write: %s\n", std::strerror(err));
    return err;
  }
  return 0;
}

void logLateReply(const PendingReply& reply) {
  logprintf("doWebSockWrite: %zu of %zu bytes written within %d seconds\n", reply.sent,
            reply.bytes.size(), reply.timeoutSeconds);
}

// A reply to a socket the loop does not watch: nobody would send the rest,
// so it is written here, within its deadline.
int finishReply(int fd, PendingReply* reply) {
  for (;;) {
    const int result = sendWhatDrains(fd, reply);
    if (result != EAGAIN) return result;
    const std::int64_t left = reply->deadline - clockNow();
    pollfd p{fd, POLLOUT, 0};
    const int ready =
        left > 0 ? ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 86400) * 1000)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) {
      logLateReply(*reply);
      return ETIMEDOUT;
    }
  }
}

// Closes the connections whose reply did not go out whole by its deadline.
void closeLateReplies() {
  const std::int64_t now = clockNow();
  std::map<int, PendingReply>& replies = state().replies;
  for (auto it = replies.begin(); it != replies.end();) {
    // As for a message: a clock set back does not stretch the deadline.
    const std::int64_t latest = now + std::max(it->second.timeoutSeconds, 0);
    if (it->second.deadline > latest) it->second.deadline = latest;
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    const int fd = it->first;
    logLateReply(it->second);
    it = replies.erase(it);
    if (ConnSlot* slot = findConnection(fd)) closeClient(slot);
  }
}

// What was kept for sockets that have left the table some other way (an
// eviction, a reset) is dropped: their numbers may come back.
void forgetClosedSockets() {
  std::erase_if(state().pending,
                [](const auto& entry) { return findConnection(entry.first) == nullptr; });
  std::erase_if(state().replies,
                [](const auto& entry) { return findConnection(entry.first) == nullptr; });
}

// Seconds the pass may wait: at most `timeoutSeconds`, and no later than the
// first reply's deadline.
int passWait(int timeoutSeconds) {
  std::int64_t wait = std::max(timeoutSeconds, 0);
  const std::int64_t now = clockNow();
  for (const auto& [fd, reply] : state().replies) wait = std::min(wait, reply.deadline - now);
  return static_cast<int>(std::max<std::int64_t>(wait, 0));
}

// The slot's socket could take more of its reply (or failed).
void continueReply(ConnSlot* slot) {
  auto it = state().replies.find(slot->fd);
  if (it == state().replies.end()) return;
  const std::size_t before = it->second.sent;
  const int result = sendWhatDrains(slot->fd, &it->second);
  if (result != 0 && result != EAGAIN) {
    closeClient(slot);
    return;
  }
  if (it->second.sent != before) slot->lastIoTime = clockNow();
  if (result == 0) state().replies.erase(it);
}

}  // namespace

int queueReply(int socket, std::vector<std::uint8_t> message, int timeoutSeconds) {
  std::map<int, PendingReply>& replies = state().replies;
  if (findConnection(socket) == nullptr) replies.erase(socket);
  auto [it, fresh] = replies.try_emplace(socket);
  PendingReply& reply = it->second;
  if (fresh) {
    reply.bytes = std::move(message);
    reply.deadline = clockNow() + std::max(timeoutSeconds, 0);
    reply.timeoutSeconds = timeoutSeconds;
  } else {
    // Behind the one still going out, within its deadline.
    reply.bytes.insert(reply.bytes.end(), message.begin(), message.end());
  }
  int result = sendWhatDrains(socket, &reply);
  if (result == EAGAIN) {
    if (findConnection(socket) != nullptr) return 0;
    result = finishReply(socket, &reply);
  }
  replies.erase(socket);
  return result;
}

bool replyPending(int socket) { return state().replies.count(socket) != 0; }

bool setListenAddress(const std::string& address) {
  if (wire::HostAddress(address) < 0) return false;
  state().address = address;
  return true;
}

const std::string& listenAddress() { return state().address; }

int maxSockets() { return state().maxSockets; }
void setMaxSockets(int count) { state().maxSockets = count; }

void daemonSetup(int testMode) {
  // Nothing the agent creates is for other accounts.
  ::umask(077);
  if (!testMode) {
    ::setpgid(0, 0);
    closeStdDescriptors();
  }
  ListenerState& s = state();
  if (s.maxSockets < 0) s.maxSockets = probeDescriptorLimit();
  installSignals(testMode != 0);
  resetAllSlots();
  s.pending.clear();
  s.replies.clear();
  s.nextSlot = 0;
  connTable().slotLimit = std::min(s.maxSockets, CONN_MAX_OPEN);
}

int setupcomm(int testMode) {
  daemonSetup(testMode);
  setListenerExits({WEB_EXIT_SOCKET, WEB_EXIT_LISTENER, WEB_EXIT_LISTENER});
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (initiateConnections(listenAddress(), WEB_PORT_DELTA) == 0) {
      debuglog("setupcomm: ready to accept connections at %d (maxSockets: %d)", listenerPort(),
               state().maxSockets);
      return 0;
    }
  }
  logmsg("setupcomm: cannot initiate connection on %d", listenerPortFor(WEB_PORT_DELTA));
  return 1;
}

int getquerystring(int timeoutSeconds, WebPairArray* pairs) {
  ConnTable& table = connTable();
  if (table.listener < 0) return 0;
  forgetClosedSockets();
  closeLateMessages();
  closeLateReplies();
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(table.listener, &readable);
  for (int i = 0; i < table.inUse; ++i) {
    const int fd = table.slots[i].fd;
    if (fd < 0) continue;
    // A connection whose reply is still going out sends nothing more to
    // serve until the reply is out: a peer that never reads gets no further.
    FD_SET(fd, replyPending(fd) ? &writable : &readable);
    FD_SET(fd, &failed);
  }
  timeval wait{passWait(timeoutSeconds), 0};
  const int ready = RSelect(table.highest + 1, &readable, &writable, &failed, &wait);
  if (ready < 0) {
    selectFailed(errno);
    return 0;
  }
  state().selectFailures.clear();
  if (ready == 0) return 0;
  if (FD_ISSET(table.listener, &readable)) acceptNewConnection();
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    if (slot->fd >= 0 && FD_ISSET(slot->fd, &writable)) continueReply(slot);
  }
  // The scan starts after the connection served last, so that a client with
  // message after message waiting cannot keep the others behind it.
  const int slots = table.inUse;
  const int start = slots > 0 ? state().nextSlot % slots : 0;
  for (int k = 0; k < slots; ++k) {
    const int i = (start + k) % slots;
    ConnSlot* slot = &table.slots[i];
    if (slot->fd < 0 || !FD_ISSET(slot->fd, &readable)) continue;
    // Only what has arrived is taken: a peer that sends its message slowly
    // holds up nobody, and is closed when it is not whole in time.
    PendingMessage& pending = state().pending[slot->fd];
    if (pending.progress.bytes.empty()) pending.started = clockNow();
    WebPairArray read;
    const int result = WebSockReadArrived(slot->fd, &pending.progress, &read);
    if (result == EAGAIN) {
      if (pending.progress.bytes.empty()) state().pending.erase(slot->fd);
      continue;
    }
    if (result != 0) {
      closeClient(slot);
      continue;
    }
    state().pending.erase(slot->fd);
    slot->lastIoTime = clockNow();
    state().replySocket = slot->fd;
    state().nextSlot = i + 1;
    *pairs = std::move(read);
    return static_cast<int>(pairs->size());
  }
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    if (slot->fd >= 0 && FD_ISSET(slot->fd, &failed)) closeClient(slot);
  }
  return 0;
}

int replySocket() { return state().replySocket; }

void closeReplyConnection() {
  if (ConnSlot* slot = findConnection(state().replySocket)) closeClient(slot);
}

int acceptNewConnection() {
  const int limit = state().maxSockets > 0 ? state().maxSockets : CONN_MAX_OPEN;
  // About an eighth of the descriptors are kept free.
  if (openConnectionCount() >= limit - 1 - limit / 8) {
    closeLeastRecent(limit / 8 + 1, 0);
    forgetClosedSockets();
  }
  std::string peer;
  const int fd = acceptConnection(&peer);
  if (fd < 0) {
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      logmsg("acceptNewConnection: accept fail: %d - %s", err, std::strerror(err));
    }
    return -1;
  }
  // A socket number closed by an eviction may come back: nothing of its old
  // connection's message is kept.
  state().pending.erase(fd);
  state().replies.erase(fd);
  return registerConnection(fd, 0, peer.empty() ? nullptr : peer.c_str()) != nullptr ? fd : -1;
}

}  // namespace tallro::webagent
