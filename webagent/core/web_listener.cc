#include "webagent/core/web_listener.h"

#include <sys/select.h>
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

struct ListenerState {
  std::string address = WEB_DEFAULT_LISTEN_ADDRESS;
  int maxSockets = -1;
  int replySocket = -1;
  SelectFailures selectFailures;
  std::map<int, PendingMessage> pending;  // by socket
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
    const PendingMessage& message = it->second;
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

}  // namespace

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
  closeLateMessages();
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(table.listener, &readable);
  for (int i = 0; i < table.inUse; ++i) {
    const int fd = table.slots[i].fd;
    if (fd < 0) continue;
    FD_SET(fd, &readable);
    FD_SET(fd, &failed);
  }
  timeval wait{timeoutSeconds, 0};
  const int ready = RSelect(table.highest + 1, &readable, nullptr, &failed, &wait);
  if (ready < 0) {
    selectFailed(errno);
    return 0;
  }
  state().selectFailures.clear();
  if (ready == 0) return 0;
  if (FD_ISSET(table.listener, &readable)) acceptNewConnection(0);
  for (int i = 0; i < table.inUse; ++i) {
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
    slot->lastIoTime = static_cast<std::int32_t>(clockNow());
    state().replySocket = slot->fd;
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

int acceptNewConnection(int skipHostCheck) {
  const int limit = state().maxSockets > 0 ? state().maxSockets : CONN_MAX_OPEN;
  // About an eighth of the descriptors are kept free.
  if (openConnectionCount() >= limit - 1 - limit / 8) closeLeastRecent(limit / 8 + 1, 0);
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
  if (!skipHostCheck) {
    const std::optional<std::string> allowed = allowedHostsList();
    if (allowed && refuseDisallowedPeer(fd, peer, *allowed)) return fd;
  }
  return registerConnection(fd, 0, peer.empty() ? nullptr : peer.c_str()) != nullptr ? fd : -1;
}

std::optional<std::string> allowedHostsList() { return std::nullopt; }

}  // namespace tallro::webagent
