#include "server/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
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

#include "protocol/directory_calls.h"
#include "protocol/message_header.h"
#include "protocol/request_codes.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/socket_calls.h"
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
constexpr std::size_t PEER_ADDRESS_MAX = 31;
constexpr std::uint16_t MAX_MESSAGE_COUNT = 20;
// A browser's request read after the page was sent, so that closing the
// socket does not reset the connection before the page arrived.
constexpr std::size_t HTTP_DRAIN_BYTES = 65536;

struct Table {
  std::array<ConnSlot, CONN_TABLE_SIZE> slots;
  int listener = -1;
  int maxFd = -1;  // highest descriptor in use, for select()
  int open = 0;    // open connections
  int inUse = 0;   // slots 0 .. inUse-1 are scanned
  std::int32_t lastConnect = TIME_UNSET;
  std::int32_t lastIo = TIME_UNSET;
  std::int32_t lastShrink = TIME_UNSET;
  int selectErrno = 0;
  int selectRepeats = 0;
  int acceptErrno = 0;
  ConnSlot* serving = nullptr;
};
Table table;

RequestHandler requestHandler = nullptr;
PeriodicWork periodicWork = nullptr;
int listenPortOverride = -1;

std::int32_t nowSeconds() { return static_cast<std::int32_t>(clockNow()); }

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void recomputeMaxFd() { table.maxFd = maxClientFd(); }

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

// Gives an accepted connection a free slot: the lowest free one, or a new one
// at the end of the scanned slots.
void placeClient(int fd, const char* peer) {
  if (peer != nullptr) {
    debuglog("accepted connection %d from %s", fd, peer);
  } else {
    debuglog("accepted connection %d", fd);
  }
  // Reads never block the loop: a stalled peer simply has nothing to read.
  RSetNonblock(fd, 1);
  int index = 0;
  while (index < table.inUse && table.slots[index].fd >= 0) ++index;
  if (index == table.inUse) {
    if (table.inUse >= CONN_MAX_OPEN) {  // cannot happen: an eviction made room
      RClose(fd);
      return;
    }
    ++table.inUse;
  }
  ConnSlot* slot = &table.slots[index];
  ++table.open;
  resetConnection(slot);
  slot->busy = 0;
  slot->fd = fd;
  recomputeMaxFd();
  markConnectTime(slot);
  markIoTime(slot);
  setPeerAddress(slot, peer);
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
  if (err == EINTR) return -1;
  logmsg("getInput: %s", std::strerror(err));
  if (err != table.selectErrno) {
    table.selectErrno = err;
    table.selectRepeats = 0;
    return -1;
  }
  RSleep(1);
  if (++table.selectRepeats >= SELECT_FAILURE_LIMIT) {
    logmsg("select() failed too many times");
    dumpState();
    closeAllConnections();
    table.selectRepeats = 0;
  }
  return -1;
}

}  // namespace

void NetBufDeleter::operator()(NetBuf* buf) const { FreeNetBuf(buf); }

void setRequestHandler(RequestHandler handler) { requestHandler = handler; }
void setPeriodicWork(PeriodicWork work) { periodicWork = work; }

void requestServerStop() { stopFlag = 1; }
bool serverStopRequested() { return stopFlag != 0; }
void clearServerStop() { stopFlag = 0; }

void initConnectionTable() {
  for (int i = 0; i < table.inUse; ++i) {
    if (table.slots[i].fd < 0) continue;
    forgetWatchedConnection(table.slots[i].fd);
    RClose(table.slots[i].fd);
  }
  const int listener = table.listener;
  table = Table{};
  table.listener = listener;
  for (ConnSlot& slot : table.slots) {
    slot.buffer.reset(NewNetBuf());
    slot.buffer->data.assign(CONN_BUF_START_BYTES, 0);
    slot.buffer->writeTimeout = static_cast<std::uint16_t>(writetimeout());
    slot.buffer->ioChunk = static_cast<std::uint16_t>(maxmsglen());
    resetConnection(&slot);
  }
  recomputeMaxFd();
}

void resetConnection(ConnSlot* slot) {
  slot->lastRequest = 0;
  slot->netErrors = 0;
  slot->requestCount = 0;
  RewindBuf(slot->buffer.get());
  SetBufHeld(slot->buffer.get(), 0);
  SetPending(slot->buffer.get(), 0);
  slot->buffer->peerMajor = 0;
  slot->buffer->peerMinor = 0;
  slot->buffer->extended = 0;
  slot->usersFlag = slot->groupsFlag = slot->datFlag = 0;
  slot->deleteFlag = slot->mailFlag = slot->domainsFlag = 0;
  slot->writePending = 0;
  slot->peerAddress.clear();
  slot->peerMajor = slot->peerMinor = 0;
  slot->mode = MODE_UNKNOWN;
  slot->proven = 0;
  slot->announced = 0;
  slot->received = 0;
  slot->carried.clear();
  slot->closeWhenServed = 0;
}

int initiateConnections(const std::string& hostName) {
  const int fd = RSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    const int err = errno;
    logmsg("initiateConnections: socket %d (%s)", err, std::strerror(err));
    exitprocess(102);
  }
  const int on = 1;
  if (RSetsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    const int err = errno;
    logmsg("initiateConnections: setsockopt reuse %d (%s)", err, std::strerror(err));
  }
  // Accepted connections inherit it. A reply longer than one I/O chunk goes
  // out in several writes; under Nagle's rule each after the first would wait
  // for the client's delayed ack.
  if (RSetsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
    const int err = errno;
    logmsg("initiateConnections: setsockopt nodelay %d (%s)", err, std::strerror(err));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::int64_t numeric = wire::HostAddress(hostName);
  if (numeric >= 0) address.sin_addr.s_addr = static_cast<in_addr_t>(numeric);
  const int port =
      listenPortOverride >= 0 ? listenPortOverride : wire::BASE_PORT + serverSocketOffset();
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (RBind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    logmsg("bind() failed for port %d (%s)", port, std::strerror(errno));
    exitprocess(101);
  }
  // The system's full backlog: a burst of connections must not lose SYNs.
  if (RListen(fd, SOMAXCONN) < 0) {
    const int err = errno;
    logmsg("listen failed with errno %d (%s)", err, std::strerror(err));
    exitprocess(106);
  }
  RSetNonblock(fd, 1);
  table.listener = fd;
  recomputeMaxFd();
  return 0;
}

int openListener(const std::string& hostName) {
  for (int attempt = 0; attempt < LISTEN_ATTEMPTS; ++attempt) {
    if (initiateConnections(hostName) >= 0) return 0;
  }
  const int port =
      listenPortOverride >= 0 ? listenPortOverride : wire::BASE_PORT + serverSocketOffset();
  logmsg("cannot initiate connection on %d", port);
  exitprocess(102);
}

void closeListener() {
  if (table.listener >= 0) RClose(table.listener);
  table.listener = -1;
  recomputeMaxFd();
}

int listenerFd() { return table.listener; }

int listenerPort() {
  if (table.listener < 0) return -1;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(table.listener, reinterpret_cast<sockaddr*>(&address), &length) < 0) return -1;
  return ntohs(address.sin_port);
}

void setListenPortForTests(int port) { listenPortOverride = port; }

int receiveLoop(dbdom* db) {
  initthreaddbdom();
  debuglog("ready to accept connections (maxSockets: %d)", descriptorBudgetSize());
  // The server's signals arrive only while the loop waits for input, so that
  // none cuts a read, write or wait of a request short.
  const sigset_t blocked = loopSignalMask();
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &blocked, &saved);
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
  const sigset_t waitMask = waitSignalMask();
  int ready;
  {
    ConnectionTableWait readersMayServe;
    ready = ::pselect(table.maxFd + 1, &readable, nullptr, &failed, &wait, &waitMask);
  }
  if (ready < 0) return selectFailed(errno);
  if (ready > 0) {
    table.selectErrno = 0;
    table.selectRepeats = 0;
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
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int fd = RAccept(table.listener, reinterpret_cast<sockaddr*>(&address), &length);
  for (int tries = table.open; fd < 0 && isDescriptorShortage(errno) && tries > 0; --tries) {
    evictOldestConnection();
    length = sizeof address;
    fd = RAccept(table.listener, reinterpret_cast<sockaddr*>(&address), &length);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;  // the peer went away meanwhile
    logmsg("accept() failed with (%s)", std::strerror(err));
    if (err == table.acceptErrno && isDescriptorShortage(err)) RSleep(1);
    table.acceptErrno = err;
    return;
  }
  table.acceptErrno = 0;
  char text[INET_ADDRSTRLEN] = "";
  const char* peer = address.sin_family == AF_INET
                         ? ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)
                         : nullptr;
  placeClient(fd, peer);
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
      if (static_cast<std::int64_t>(nowSeconds()) - slot->lastIoTime > limit)
        shutdownConnection(slot);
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

ConnSlot* findConnection(int fd) {
  if (fd < 0) return nullptr;
  for (int i = 0; i < table.inUse; ++i) {
    if (table.slots[i].fd == fd) return &table.slots[i];
  }
  return nullptr;
}

void shutdownConnection(ConnSlot* slot) {
  if (slot->fd < 0) return;
  // A reader serving the slot closes it when it gives the slot back.
  if (slot == table.serving || slot->busy) {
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
  RClose(slot->fd);
  slot->fd = -1;
  slot->announced = 0;
  slot->received = 0;
  slot->carried.clear();
  slot->writePending = 0;
  slot->closeWhenServed = 0;
  shrinkConnectionBuffer(slot);
  recomputeMaxFd();
  --table.open;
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
  ConnSlot* oldest = nullptr;
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    // Never a connection whose request is being served, here or by a reader.
    if (slot->fd < 0 || slot == table.serving || slotBusy(slot)) continue;
    if (oldest == nullptr || slot->lastIoTime < oldest->lastIoTime) oldest = slot;
  }
  if (oldest == nullptr) return 0;
  shutdownConnection(oldest);
  return 1;
}

void markConnectTime(ConnSlot* slot) {
  slot->connectTime = nowSeconds();
  table.lastConnect = slot->connectTime;
}

void markIoTime(ConnSlot* slot) {
  const std::int32_t now = nowSeconds();
  const std::int32_t later = table.lastIo == TIME_UNSET ? now : std::max(now, table.lastIo);
  slot->lastIoTime = later;
  table.lastIo = later;
}

void setPeerAddress(ConnSlot* slot, const char* address) {
  if (address == nullptr) {
    slot->peerAddress.clear();
    return;
  }
  slot->peerAddress.assign(address, strnlen(address, PEER_ADDRESS_MAX));
}

int maxClientFd() {
  int highest = table.listener;
  for (int i = 0; i < table.inUse; ++i) highest = std::max(highest, table.slots[i].fd);
  return highest;
}

void shrinkConnectionBuffer(ConnSlot* slot) {
  if (slot->busy || slot->writePending) return;
  if (slot->buffer->data.size() > CONN_BUF_IDLE_BYTES) {
    resizeArea(slot->buffer.get(), CONN_BUF_IDLE_BYTES);
  }
}

void shrinkIdleBuffers() {
  const std::int32_t now = nowSeconds();
  if (table.lastShrink == TIME_UNSET) {
    table.lastShrink = now;
    return;
  }
  if (static_cast<std::int64_t>(now) - table.lastShrink < IDLE_SHRINK_SECONDS) return;
  for (int i = 0; i < table.inUse; ++i) {
    ConnSlot* slot = &table.slots[i];
    if (slot->fd < 0 || slot->announced != 0 || slot->received != 0) continue;
    if (slot->connectTime < table.lastShrink) shrinkConnectionBuffer(slot);
  }
  table.lastShrink = now;
}

void freeIdleBuffers() {
  for (ConnSlot& slot : table.slots) {
    if (slot.busy) continue;
    resizeArea(slot.buffer.get(), 0);
  }
}

int probeDescriptorLimit() {
  constexpr int TABLE_PLUS_SPARE = CONN_TABLE_SIZE + 6;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    rlimit wanted = limit;
    int result;
    if (limit.rlim_max >= static_cast<rlim_t>(TABLE_PLUS_SPARE)) {
      wanted.rlim_cur = TABLE_PLUS_SPARE;
      result = CONN_TABLE_SIZE;
    } else {
      wanted.rlim_cur = limit.rlim_max;
      result = static_cast<int>(limit.rlim_max) - 6;
    }
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return result;
  }
  // The limit cannot be read or set: count how many descriptors open. No file
  // is made for it (a fixed name in /tmp would be anyone's to plant).
  std::vector<int> opened;
  while (opened.size() < static_cast<std::size_t>(CONN_TABLE_SIZE)) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    opened.push_back(fd);
  }
  const int count = opened.empty() ? CONN_TABLE_SIZE : static_cast<int>(opened.size());
  for (int fd : opened) {
    if (::close(fd) < 0) std::perror("close");
  }
  return count - 6;
}

ConnSlot* connectionSlot(int index) {
  if (index < 0 || index >= CONN_TABLE_SIZE) return nullptr;
  return &table.slots[index];
}
int slotsInUse() { return table.inUse; }
int openConnectionCount() { return table.open; }
ConnSlot* servingConnection() { return table.serving; }
std::int32_t lastConnectTime() { return table.lastConnect; }
std::int32_t lastIoTime() { return table.lastIo; }

}  // namespace tallro::server
