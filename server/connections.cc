#include "server/connections.h"

#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <optional>

#include "net/select_failures.h"
#include "protocol/directory_calls.h"
#include "protocol/message_header.h"
#include "protocol/request_codes.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/socket_calls.h"
#include "runtime/termination_signals.h"
#include "runtime/time_value.h"
#include "server/descriptor_budget.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "server/signals.h"
#include "server/state_dump.h"
#include "server/worker_threads.h"
#include "store/current_domain.h"

namespace tallro::server {
namespace {

// Set by signal handlers and, with worker threads, read by the receive thread.
std::atomic<int> stopFlag{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int LISTEN_ATTEMPTS = 5;
// Write time-outs a suspended reply may go without progress before its
// connection is closed (the bound a blocking write would give).
constexpr int kStalledWriteRounds = 10;
constexpr std::uint16_t MAX_MESSAGE_COUNT = 20;
// A browser's request read after the page was sent, so that closing the
// socket does not reset the connection before the page arrived.
constexpr std::size_t HTTP_DRAIN_BYTES = 65536;

// The loop's own state beside the shared table.
struct LoopState {
  std::int64_t lastConnect = TIME_UNSET;  // seconds, as the slots keep them
  std::int64_t lastIo = TIME_UNSET;
  std::int64_t lastShrink = TIME_UNSET;
  SelectFailures selectFailures;
  int acceptErrno = 0;
  // The mask of the wait for input while receiveLoop runs: its signal mask
  // stays as it set it, so it is taken once, not asked of the kernel per turn.
  std::optional<sigset_t> waitMask;
};
LoopState loop;
ConnTable& table = connTable();

RequestHandler requestHandler = nullptr;
PeriodicWork periodicWork = nullptr;

// Whole seconds, not cut to 32 bits: idle and eviction times compare past 2038.
std::int64_t nowSeconds() { return clockNow(); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

bool startsWith(const std::uint8_t* data, std::size_t n, const char* text) {
  const std::size_t len = std::strlen(text);
  return n >= len && std::memcmp(data, text, len) == 0;
}

// The first n bytes agree with the start of `text` (n may be shorter).
bool prefixOf(const std::uint8_t* data, std::size_t n, const char* text) {
  const std::size_t len = std::min(n, std::strlen(text));
  return std::memcmp(data, text, len) == 0;
}

// A form posted from the server page is answered like "GET /".
int isHttpPost(const std::uint8_t* data, std::size_t n) {
  return startsWith(data, n, "POST /") ? 1 : 0;
}

// The bytes so far may still grow into a native header: count 1..20 and one
// of the two magic numbers, as far as they arrived.
bool couldStartNative(const std::uint8_t* data, std::size_t n) {
  if (n >= 1 && data[0] != 0) return false;
  if (n >= 2 && (data[1] == 0 || data[1] > MAX_MESSAGE_COUNT)) return false;
  if (n <= 8) return true;
  const std::uint8_t magics[2][4] = {{0xDE, 0xAD, 0xBE, 0xEF}, {0xBA, 0xBE, 0xFA, 0xCE}};
  const std::size_t have = std::min<std::size_t>(n - 8, 4);
  for (const auto& magic : magics) {
    if (std::memcmp(data + 8, magic, have) == 0) return true;
  }
  return false;
}

bool couldStartHttp(const std::uint8_t* data, std::size_t n) {
  return prefixOf(data, n, "GET /") || prefixOf(data, n, "POST /");
}

// The page is small; a peer that does not take it within a few seconds loses it.
void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  for (int waits = 0; done < text.size() && waits < 3;) {
    const ssize_t n = RWrite(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(fd, &writable);
    timeval wait{1, 0};
    if (RSelect(fd + 1, nullptr, &writable, nullptr, &wait) < 0 && errno != EINTR) return;
    ++waits;
  }
}

void sendServerPage(ConnSlot* slot) {
  writeAll(slot->fd, serverPage());
  std::uint8_t sink[4096];
  std::size_t drained = 0;
  while (drained < HTTP_DRAIN_BYTES) {
    const ssize_t n = RRecv(slot->fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::shutdown(slot->fd, SHUT_WR);
}

// Refuses the connection's bytes as no protocol of ours.
int refuseProtocol(ConnSlot* slot) {
  logmsg("unrecognized protocol on sock %d", slot->fd);
  shutdownConnection(slot);
  return 0;
}

// The longest message the peer may announce: a connect request's worth
// until it proved the site key.
std::uint32_t messageCap(const ConnSlot& slot) {
  return slot.proven ? MSG_MAX_BYTES : UNPROVEN_MSG_MAX_BYTES;
}

// Makes room in the area for more of the message being read, in proportion
// to what already arrived (at most doubling it), never all that the header
// announced at once: 0, or -1 with the connection closed when the room could
// not be made.
int growForMessage(ConnSlot* slot) {
  NetBuf* buf = slot->buffer.get();
  if (buf->data.size() > slot->received) return 0;
  const std::size_t wanted = std::min<std::size_t>(
      slot->announced, std::max(2 * slot->received, slot->received + CONN_BUF_START_BYTES));
  try {
    buf->data.resize(wanted);
  } catch (const std::bad_alloc&) {
    logmsg("unable to malloc(%zu)", wanted);
    shutdownConnection(slot);
    return -1;
  }
  return 0;
}

// Looks at the bytes of the area (slot->received of them) and decides: 1 a
// complete native message is in place, 0 wait for more or the connection was
// closed (fd -1).
int frameInput(ConnSlot* slot) {
  NetBuf* buf = slot->buffer.get();
  std::uint8_t* data = buf->data.data();
  if (slot->announced == 0) {
    const std::size_t n = slot->received;
    if (slot->mode != MODE_NATIVE) {
      if (isHttpGet(data, n) || isHttpPost(data, n)) {
        slot->mode = MODE_HTTP;
        sendServerPage(slot);
        shutdownConnection(slot);
        return 0;
      }
      if (n < MSG_HEADER_SIZE) {
        if (couldStartNative(data, n) || couldStartHttp(data, n)) return 0;
        return refuseProtocol(slot);
      }
    } else if (n < MSG_HEADER_SIZE) {
      if (couldStartNative(data, n)) return 0;
      return refuseProtocol(slot);
    }
    if (!isTalyProtocol(data, n)) return refuseProtocol(slot);
    const std::uint32_t length = be32(data + 4);
    if (length < MSG_HEADER_SIZE) return refuseProtocol(slot);
    // No room is made here: readClient grows the area as the bytes arrive.
    const std::uint32_t cap = messageCap(*slot);
    if (length > cap) {
      logmsg("message length %u refused on sock %d (at most %u)", length, slot->fd, cap);
      shutdownConnection(slot);
      return 0;
    }
    slot->announced = length;
    slot->mode = MODE_NATIVE;
  }
  if (slot->received < slot->announced) return 0;
  if (slot->received > slot->announced) {
    const auto first = buf->data.begin() + static_cast<std::ptrdiff_t>(slot->announced);
    slot->carried.assign(first, buf->data.begin() + static_cast<std::ptrdiff_t>(slot->received));
  }
  SetBufHeld(buf, slot->announced);
  RewindBuf(buf);
  slot->announced = 0;
  slot->received = 0;
  return 1;
}

// Moves the bytes kept from the previous read to the start of the area and frames them.
int takeCarried(ConnSlot* slot) {
  NetBuf* buf = slot->buffer.get();
  std::vector<std::uint8_t> bytes;
  bytes.swap(slot->carried);
  if (buf->data.size() < bytes.size()) buf->data.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf->data.begin());
  slot->announced = 0;
  slot->received = bytes.size();
  return frameInput(slot);
}

// The request code of the complete message in the buffer, or -1 when it has no sub-message.
int peekRequestCode(const NetBuf* buf) {
  if (buf->held < 2 * MSG_HEADER_SIZE) return -1;
  return be16(buf->data.data() + MSG_HEADER_SIZE);
}

// Hands one complete message to the handler; a peer that has not proved the
// site key gets the error reply for anything but the connect request.
int deliver(dbdom* db, ConnSlot* slot) {
  NetBuf* buf = slot->buffer.get();
  if (!slot->proven && peekRequestCode(buf) != wire::GETCONN_REQ) {
    debuglog("unproven peer on sock %d", slot->fd);
    return wire::ReplyError(db, buf, slot->fd);
  }
  if (requestHandler == nullptr) return 0;
  return requestHandler(db, buf, slot->fd);
}

// Serves the complete message in the slot's buffer and any complete ones read with it.
void serveSlot(dbdom* db, ConnSlot* slot) {
  if (workerThreadsOn()) {
    handToClientReader(slot);
    return;
  }
  for (;;) {
    table.serving = slot;
    const int result = deliver(db, slot);
    table.serving = nullptr;
    if (slot->closeWhenServed) {
      shutdownConnection(slot);
      return;
    }
    if (slot->fd < 0) return;
    if (result == 0) {
      markIoTime(slot);
    } else if (result == EINPROGRESS) {
      slot->writePending = 1;
    }
    // A suspended reply still occupies the area: the next message waits for it.
    if (slot->writePending || slot->carried.empty()) return;
    if (takeCarried(slot) != 1) return;
  }
}

// Gives an accepted connection a free slot (the lowest free one, or a new one
// at the end of the scanned slots), with the loop's times.
void placeClient(int fd, const char* peer) {
  ConnSlot* slot = registerConnection(fd, 1, peer);
  if (slot == nullptr) return;  // cannot happen: an eviction made room
  markConnectTime(slot);
  markIoTime(slot);
}

bool hasCarriedWork(const ConnSlot& slot) {
  return slot.fd >= 0 && !slot.busy && !slot.writePending && !slot.carried.empty();
}

void resizeArea(NetBuf* buf, std::size_t size) {
  buf->data.resize(size);
  buf->data.shrink_to_fit();
  if (buf->held > size) buf->held = size;
  if (buf->cursor > size) buf->cursor = size;
}

int selectFailed(int err) {
  const int repeats = loop.selectFailures.note(err);
  if (repeats < 0) return -1;  // a signal, let in for the wait
  logmsg("getInput: %s", std::strerror(err));
  if (repeats == 0) return -1;
  RSleep(1);
  if (repeats >= SELECT_FAILURE_LIMIT) {
    logmsg("select() failed too many times");
    dumpState();
    closeAllConnections();
    loop.selectFailures.restartCount();
  }
  return -1;
}

}  // namespace

void setRequestHandler(RequestHandler handler) { requestHandler = handler; }
void setPeriodicWork(PeriodicWork work) { periodicWork = work; }

void requestServerStop() { stopFlag = 1; }
bool serverStopRequested() { return stopFlag != 0; }
void clearServerStop() {
  stopFlag = 0;
  resetTerminationSignals();
}

void initConnectionTable() {
  for (int i = 0; i < table.inUse; ++i) {
    if (table.slots[i].fd >= 0) forgetWatchedConnection(table.slots[i].fd);
  }
  resetAllSlots();
  loop = LoopState{};
  for (ConnSlot& slot : table.slots) {
    slot.buffer.reset(NewNetBuf());
    slot.buffer->data.assign(CONN_BUF_START_BYTES, 0);
    slot.buffer->writeTimeout = static_cast<std::uint16_t>(writetimeout());
    slot.buffer->ioChunk = static_cast<std::uint16_t>(maxmsglen());
  }
}

int openListener(const std::string& hostName) {
  setListenerSocketOffset(serverSocketOffset());
  for (int attempt = 0; attempt < LISTEN_ATTEMPTS; ++attempt) {
    if (initiateConnections(hostName, 0) >= 0) return 0;
  }
  logmsg("cannot initiate connection on %d", listenerPortFor(0));
  exitprocess(102);
}

int receiveLoop(dbdom* db) {
  initthreaddbdom();
  debuglog("ready to accept connections (maxSockets: %d)", descriptorBudgetSize());
  // The server's signals arrive only while the loop waits for input, so that
  // none cuts a read, write or wait of a request short.
  const sigset_t blocked = loopSignalMask();
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  loop.waitMask = waitSignalMask();
  while (!serverStopRequested()) {
    ConnectionTableTurn turn;  // worker threads: readers wait for the turn's end
    getInput(db);
    serviceEvictionRequest();
    // What the signal handlers noted is done here, between turns.
    handleCaughtSignals(db);
    if (serverStopRequested()) break;
    if (periodicWork != nullptr) {
      DatabaseTurn databaseTurn(serviceEvictionRequest);
      periodicWork(db);
    }
    if (workerThreadsOn()) {
      checkWriteFlushResult();
      checkReadRemoteState();
    }
    flushPendingWrites(db);
    shrinkIdleBuffers();
  }
  loop.waitMask.reset();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ConnectionTableTurn turn;
  closeAllConnections();
  return 0;
}

int getInput(dbdom* db) {
  // Connections the busy watchdog accepted while the last request ran.
  for (const AcceptedClient& client : takeWatchdogClients()) adoptClient(client.fd, client.peer);
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  bool carriedWork = false;
  if (table.listener >= 0) FD_SET(table.listener, &readable);
  for (int i = 0; i < table.inUse; ++i) {
    const ConnSlot& slot = table.slots[i];
    if (slot.fd < 0) continue;
    FD_SET(slot.fd, &failed);
    // A suspended reply holds the area: read the next request once it went out.
    if (!slot.busy && !slot.writePending) FD_SET(slot.fd, &readable);
    carriedWork = carriedWork || hasCarriedWork(slot);
  }
  // Busy slots are looked at again soon: their next request may wait.
  const int waitMs = carriedWork ? 0 : receiveWaitMs(SELECT_WAIT_SECONDS * 1000);
  const timespec wait{waitMs / 1000, (waitMs % 1000) * 1000000L};
  // The signals the loop blocks are let in for the wait only.
  const sigset_t waitMask = loop.waitMask ? *loop.waitMask : waitSignalMask();
  int ready;
  {
    ConnectionTableWait readersMayServe;
    ready = ::pselect(table.highest + 1, &readable, nullptr, &failed, &wait, &waitMask);
  }
  if (ready < 0) return selectFailed(errno);
  if (ready > 0) {
    loop.selectFailures.clear();
    if (table.listener >= 0 && FD_ISSET(table.listener, &readable)) {
      acceptClient();
      FD_CLR(table.listener, &readable);
    }
    for (int i = 0; i < table.inUse; ++i) {
      ConnSlot* slot = &table.slots[i];
      if (slot->fd < 0 || !FD_ISSET(slot->fd, &readable)) continue;
      FD_CLR(slot->fd, &readable);
      if (readClient(slot) == 1) serveSlot(db, slot);
    }
    for (int i = 0; i < table.inUse; ++i) {
      ConnSlot* slot = &table.slots[i];
      if (slot->fd < 0 || !FD_ISSET(slot->fd, &failed)) continue;
      debuglog("exception from sock %d", slot->fd);
      shutdownConnection(slot);
    }
  }
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    if (hasCarriedWork(*slot) && takeCarried(slot) == 1) serveSlot(db, slot);
  }
  return ready;
}

void acceptClient() {
  if (table.open >= CONN_MAX_OPEN) evictOldestConnection();
  std::string peer;
  int fd = acceptConnection(&peer);
  for (int tries = table.open; fd < 0 && isDescriptorShortage(errno) && tries > 0; --tries) {
    evictOldestConnection();
    fd = acceptConnection(&peer);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;  // the peer went away meanwhile
    logmsg("accept() failed with (%s)", std::strerror(err));
    if (err == loop.acceptErrno && isDescriptorShortage(err)) RSleep(1);
    loop.acceptErrno = err;
    return;
  }
  loop.acceptErrno = 0;
  if (refuseDisallowedPeer(fd, peer, inetRange())) return;
  placeClient(fd, peer.empty() ? nullptr : peer.c_str());
}

void adoptClient(int fd, const std::string& peer) {
  FileDescriptorTake();
  if (table.open >= CONN_MAX_OPEN) evictOldestConnection();
  placeClient(fd, peer.empty() ? nullptr : peer.c_str());
}

void watchableConnections(std::vector<WatchedConnection>* out) {
  out->clear();
  for (int i = 0; i < table.inUse; ++i) {
    const ConnSlot& slot = table.slots[i];
    if (slot.fd < 0 || &slot == table.serving || slot.busy || slot.writePending ||
        slot.announced != 0 || slot.received != 0 || !slot.carried.empty())
      continue;
    out->push_back({slot.fd, slot.proven != 0});
  }
}

int readClient(ConnSlot* slot) {
  NetBuf* buf = slot->buffer.get();
  std::size_t room;
  if (slot->announced > 0) {
    if (growForMessage(slot) < 0) return 0;
    room = std::min<std::size_t>(slot->announced, buf->data.size()) - slot->received;
  } else {
    if (buf->data.size() < CONN_BUF_START_BYTES) buf->data.resize(CONN_BUF_START_BYTES);
    room = buf->data.size() - slot->received;
  }
  const ssize_t n = RRead(slot->fd, buf->data.data() + slot->received, room);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  if (n == 0) {
    debuglog("graceful close from %d", slot->fd);
    shutdownConnection(slot);
    return 0;
  }
  if (n < 0) {
    debuglog("read failed on sock %d with errno %d", slot->fd, errno);
    shutdownConnection(slot);
    return 0;
  }
  slot->received += static_cast<std::size_t>(n);
  return frameInput(slot);
}

int isTalyProtocol(const std::uint8_t* data, std::size_t n) {
  if (n < MSG_HEADER_SIZE) return 0;
  const std::uint16_t count = be16(data);
  const std::uint32_t length = be32(data + 4);
  const std::uint32_t magic = be32(data + 8);
  if (magic != MSG_MAGIC && magic != MSG_MAGIC_EXTENDED) return 0;
  if (count < 1 || count > MAX_MESSAGE_COUNT) {
    debuglog("isTalyProtocol() numMsgs = %d", count);
    return 0;
  }
  if (static_cast<std::int32_t>(length) <= 0) {
    debuglog("isTalyProtocol() length = %d", static_cast<std::int32_t>(length));
    return 0;
  }
  return 1;
}

int isHttpGet(const std::uint8_t* data, std::size_t n) {
  return n >= 5 && startsWith(data, n, "GET /") ? 1 : 0;
}

std::string serverPage() {
  // The form posts, so the password never travels in a URL.
  std::string page;
  page += "<HTML><HEAD><TITLE>Tallyra Server Configuration Tool</TITLE></HEAD><BODY>";
  page += "<form method=\"post\" action=\"/admint\">\n";
  page += "<h2><center>You are connected directly to Fernwake Tallyra Server</center></h2>";
  page += "<h2><center>You must be a Tallyra Administrator to use this tool\n</center></h2>";
  page += "<center><pre><strong>\n\n\n";
  page += "User:\t  <input size=40 name=\"un\" value=\"\">\n";
  page += "Password: <input type=\"password\" size=40 name=\"pw\" value=\"\">\n\n";
  page += "</pre></strong></center>";
  page +=
      "<p><center><input type=\"submit\" name=\"cd\" value=\"OK\"></center></p></BODY></HTML>\n";
  return page;
}

void flushPendingWrites(dbdom* db) {
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    if (slot->fd < 0 || !slot->writePending) continue;
    if (netDebugLevel() > 0) debuglog("flushing write for client: %s", slot->peerAddress.c_str());
    // A peer that takes nothing is not waited for here (that would hold every
    // other client); one that took nothing for ten write time-outs is closed.
    pollfd ready{slot->fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) == 0) {
      const std::int32_t limit = std::max(1, writetimeout() / 1000) * kStalledWriteRounds;
      if (nowSeconds() - slot->lastIoTime > limit) shutdownConnection(slot);
      continue;
    }
    NetBuf* buf = slot->buffer.get();
    const int result = wire::writeMsg(db, buf, slot->fd, buf->writeTimeout, 1);
    if (result == 0) {
      slot->writePending = 0;
    } else if (result == EINPROGRESS) {
      markIoTime(slot);  // it took some: the time-out starts again
    } else {
      shutdownConnection(slot);
    }
  }
}

void shutdownConnection(ConnSlot* slot) {
  if (slot->fd < 0) return;
  // A reader serving the slot closes it when it gives the slot back.
  if (slot == table.serving || slotBusy(slot)) {
    slot->closeWhenServed = 1;
    return;
  }
  if (!slot->peerAddress.empty()) {
    debuglog("shutdown connection %d from %s", slot->fd, slot->peerAddress.c_str());
  } else {
    debuglog("shutdown connection %d", slot->fd);
  }
  // Not before the watchdog let go of it: the number may be reused at once.
  forgetWatchedConnection(slot->fd);
  closeSlotSocket(slot, 1);
  shrinkConnectionBuffer(slot);
}

void closeAllConnections() {
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    if (slot->fd >= 0) shutdownConnection(slot);
    if (!slot->busy && slot->fd < 0 && slot->buffer->data.size() > CONN_BUF_START_BYTES) {
      resizeArea(slot->buffer.get(), CONN_BUF_START_BYTES);
    }
  }
}

int evictOldestConnection() {
  ConnSlot* oldest = leastRecentConnection();
  if (oldest == nullptr) return 0;
  shutdownConnection(oldest);
  return 1;
}

void markConnectTime(ConnSlot* slot) {
  const std::int64_t now = nowSeconds();
  slot->connectTime = now;
  loop.lastConnect = now;
}

void markIoTime(ConnSlot* slot) {
  const std::int64_t now = nowSeconds();
  const std::int64_t later = loop.lastIo == TIME_UNSET ? now : std::max(now, loop.lastIo);
  slot->lastIoTime = later;
  loop.lastIo = later;
}

void shrinkConnectionBuffer(ConnSlot* slot) {
  if (slot->busy || slot->writePending) return;
  if (slot->buffer->data.size() > CONN_BUF_IDLE_BYTES) {
    resizeArea(slot->buffer.get(), CONN_BUF_IDLE_BYTES);
  }
}

void shrinkIdleBuffers() {
  const std::int64_t now = nowSeconds();
  if (loop.lastShrink == TIME_UNSET) {
    loop.lastShrink = now;
    return;
  }
  if (now - loop.lastShrink < IDLE_SHRINK_SECONDS) return;
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    if (slot->fd < 0 || slot->announced != 0 || slot->received != 0) continue;
    if (slot->connectTime < loop.lastShrink) shrinkConnectionBuffer(slot);
  }
  loop.lastShrink = now;
}

void freeIdleBuffers() {
  for (ConnSlot& slot : table.slots) {
    if (slot.busy) continue;
    resizeArea(slot.buffer.get(), 0);
  }
}

std::int64_t lastConnectTime() { return loop.lastConnect; }
std::int64_t lastIoTime() { return loop.lastIo; }

}  // namespace tallro::server
