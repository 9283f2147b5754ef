#include "protocol/transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "protocol/message_header.h"
#include "protocol/message_validation.h"
#include "runtime/clock.h"
#include "runtime/deadline.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/socket_calls.h"
#include "runtime/tcp_connect.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"

namespace tallro::wire {

namespace {

constexpr int kWriteRounds = 10;             // fruitless write waits in a row before EAGAIN
constexpr int kEmptyReadRounds = 5;          // empty reads in a row before a read gives up
constexpr int kSuspendedWriteLimit = 100;    // interrupted suspended writes before EINTR
constexpr std::int64_t kResumeSeconds = 30;  // a suspended partial read may be resumed this long
constexpr std::int64_t kGiveUpSeconds = 15;  // quiet this long after a suspension: ETIMEDOUT
constexpr std::size_t kDefaultChunk = 1024;

volatile std::sig_atomic_t pipeBroken = 0;
int traceLevel = 0;
std::mutex resolverMutex;

bool inServer() { return mainisserverdb() != 0; }

// Outside the server a read or write of the network must not be cut short by
// SIGALRM; the server keeps the signal for its own watchdog.
class AlarmBlock {
 public:
  explicit AlarmBlock(bool server) {
    if (server) return;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    active_ = pthread_sigmask(SIG_BLOCK, &alarm, &saved_) == 0;
  }
  ~AlarmBlock() {
    if (active_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  AlarmBlock(const AlarmBlock&) = delete;
  AlarmBlock& operator=(const AlarmBlock&) = delete;

 private:
  sigset_t saved_{};
  bool active_ = false;
};

// poll, not select: a descriptor above FD_SETSIZE must not write past an fd_set.
int waitFor(int socket, short events, int timeoutMs, short* revents) {
  pollfd p{socket, events, 0};
  int ready = ::poll(&p, 1, std::max(timeoutMs, 0));
  *revents = p.revents;
  return ready;
}

std::size_t chunkOf(const NetBuf* buf) { return buf->ioChunk > 0 ? buf->ioChunk : kDefaultChunk; }

// The request as it was built, put back before a resend: a reply that arrived
// in part has overwritten the buffer.
void restoreRequest(NetBuf* buf, const std::vector<std::uint8_t>& request) {
  if (buf->data.size() < request.size()) buf->data.resize(request.size());
  std::copy(request.begin(), request.end(), buf->data.begin());
  RewindBuf(buf);
  buf->held = request.size();
  SetPending(buf, 0);
}

// Rule for a read that found nothing more to read: a suspended partial read
// quiet for too long is given up, else the read is suspended.
int quietRead(NetBuf* buf, int discard) {
  const std::int64_t now = clockNow();
  if (!discard && buf->partialRead && buf->suspendTime != TIME_UNSET &&
      now - buf->suspendTime > kGiveUpSeconds) {
    buf->partialRead = 0;
    return ETIMEDOUT;
  }
  buf->suspendTime = static_cast<std::int32_t>(now);
  if (buf->readPos > 0) buf->partialRead = 1;
  return EINPROGRESS;
}

int readMessage(NetBuf* buf, int socket, int timeoutMs, int waitFirst, int discard, int stepwise,
                const Deadline* deadline);
int writeBytes(NetBuf* buf, int socket, const std::uint8_t* data, std::int64_t length,
               int timeoutMs, int resumable, const Deadline* deadline);

int sendMsg(dbdom* d, NetBuf* buf) {
  if (d->host.empty()) {
    logprintf("SendMsgToServer: invalid remote host information\n");
    return -1;
  }
  if (buf == nullptr || validateMsg(buf) < 0) return -1;
  // The reply to this request would be read from bytes already waiting.
  dropStaleConnection(d);
  if (d->socket < 0) {
    int socket = makeConnection(d);
    if (socket < 0) {
      if (d->connected) {
        CloseConnection(d);
        d->wasConnected = 1;
        d->connected = 0;
      }
      return -ECONNRESET;
    }
    d->socket = socket;
  }
  // The waits bound the whole request: a server that reads a little now and
  // then must not hold the call for ever.
  const Deadline deadline(static_cast<std::int64_t>(d->tries + 1) * d->timeout * 1000);
  int r = -1;
  const std::int64_t total = MsgTotalLength(buf);
  RewindBuf(buf);
  if (total < 1) {
    logprintf("Invalid buf size %d\n", static_cast<int>(total));
  } else if (total <= MessageSendCap() && ensureBuf(buf, static_cast<std::size_t>(total)) == 0) {
    // From here the server may take the request, whatever the write returns.
    ++buf->requestWrites;
    r = writeBytes(buf, d->socket, BufData(buf), total, d->timeout * 1000, 0, &deadline);
  }
  // A request written in part must not be followed by another on the same
  // connection: the server would read the two as one.
  if (r != 0) CloseConnection(d);
  return r;
}

int readReply(dbdom* d, NetBuf* buf) {
  if (buf == nullptr || d->socket < 0) return -1;
  // The waits bound the whole reply, not each piece of it: a server that
  // trickles a byte now and then must not hold the call for ever.
  const Deadline deadline(static_cast<std::int64_t>(d->tries + 1) * d->timeout * 1000);
  for (int i = 0; i <= d->tries; ++i) {
    int r = readMessage(buf, d->socket, d->timeout * 1000, 1, 0, 0, &deadline);
    if (r == ETIMEDOUT) return r;
    if (r == 0) return 0;
    if (r == EINPROGRESS) continue;
    CloseConnection(d);
    return r;
  }
  return ETIMEDOUT;
}

}  // namespace

int isRemoteDom(const dbdom* d) { return d != nullptr && !d->host.empty() && !isserverdb(d); }

int transact(dbdom* d, NetBuf* buf, std::vector<MsgField>* fields, const char* /*callName*/) {
  if (d == nullptr || buf == nullptr || fields == nullptr) return -1;
  // The copy for resends is wiped when it goes: a request may carry a password.
  struct RequestCopy {
    std::vector<std::uint8_t> bytes;
    ~RequestCopy() { std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); }
  } copy{std::vector<std::uint8_t>(buf->data.begin(),
                                   buf->data.begin() + static_cast<std::ptrdiff_t>(BufHeld(buf)))};
  const std::vector<std::uint8_t>& request = copy.bytes;
  int r = -1;
  bool done = false;
  for (int round = 0; round < d->tries; ++round) {
    if (round > 0) restoreRequest(buf, request);
    const bool last = round + 1 == d->tries;
    const unsigned pause = round == 0 ? 1 : 5;
    r = sendMsg(d, buf);
    if (r == 0) {
      r = readReply(d, buf);
      if (r == 0) {
        done = true;
        break;
      }
      if (!d->connected && buf->extended) {
        // An older server: the next request goes out in the plain format.
        buf->extended = 0;
        if (d->sessionStamp < 0 && !inServer()) d->sessionStamp = 1;
        return -1;
      }
      if (d->socket < 0 && d->connected) return -ENETDOWN;
      // A reply that comes after its time must not be taken as the answer to
      // the resend or to a later request: the resend goes on a new connection.
      if (r == ETIMEDOUT) CloseConnection(d);
      if (!last) RSleep(pause);
    } else {
      if (r == -ECONNRESET) return r;
      if (d->socket < 0 && d->connected) return -ENETDOWN;
      if (!last && !inServer()) RSleep(pause);
    }
  }
  if (!done) {
    if (r == ETIMEDOUT) CloseConnection(d);
    return -1;
  }
  return parseMsg(d, buf, fields) == 0 ? 0 : -1;
}

int SendMsgToServer(dbdom* d) {
  if (d == nullptr) return -1;
  return sendMsg(d, d->buf.get());
}

int ReadReply(dbdom* d) {
  if (d == nullptr) return -1;
  return readReply(d, d->buf.get());
}

int makeConnection(dbdom* d) {
  if (d == nullptr || d->host.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::string host;
  int n = 0;
  SplitHostPort(d->host, &host, &n);
  in_addr address{};
  if (std::int64_t numeric = HostAddress(host); numeric >= 0) {
    address.s_addr = static_cast<in_addr_t>(numeric);
  } else {
    LockResolver();
    const int looked = lookupHostIPv4(host, &address);
    const int err = errno;
    UnlockResolver();
    if (looked != 0) {
      errno = err;
      return -1;
    }
  }
  const int port = BASE_PORT + n;
  if (port > 65535) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr = address;

  for (int attempt = 0;; ++attempt) {
    int socket = RSocket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return -1;
    int on = 1;
    if (RSetsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
      logprintf("makeConnection: setsockopt: %d\n", errno);
    // A request longer than one write must not wait for the peer's delayed
    // acknowledgement before its last part goes out.
    if (RSetsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
      logprintf("makeConnection: setsockopt: %d\n", errno);
    const int err = connectWithin(socket, peer, d->timeout * 1000);
    if (err == 0) {
      d->wasConnected = 0;
      d->connected = 1;
      return socket;
    }
    RClose(socket);
    errno = err;
    if (err != EAGAIN && err != ETIMEDOUT) return -1;
    if (inServer() || attempt >= d->tries) return -1;
    RSleep(d->timeout);
    errno = err;
  }
}

void dropStaleConnection(dbdom* d) {
  if (d == nullptr || d->socket < 0) return;
  short revents = 0;
  if (waitFor(d->socket, POLLIN, 0, &revents) != 0) CloseConnection(d);
}

void CloseConnection(dbdom* d) {
  if (d == nullptr) return;
  RClose(d->socket);
  d->socket = -1;
}

int writeMsg(dbdom* /*d*/, NetBuf* buf, int socket, int timeoutMs, int resumable) {
  if (socket < 0 || buf == nullptr) return -1;
  const std::int64_t total = MsgTotalLength(buf);
  if (!resumable || !BufHasPending(buf)) {
    RewindBuf(buf);
    if (total < 1) {
      logprintf("Invalid buf size %d\n", static_cast<int>(total));
      return -1;
    }
    if (total > MessageSendCap() || ensureBuf(buf, static_cast<std::size_t>(total)) < 0) return -1;
    return doWrite(buf, socket, BufData(buf), total, timeoutMs, resumable);
  }
  const std::int64_t pending = BufPending(buf);
  if (total < pending || static_cast<std::int64_t>(buf->data.size()) < total) return -1;
  return doWrite(buf, socket, BufData(buf) + (total - pending), pending, timeoutMs, resumable);
}

int doWrite(NetBuf* buf, int socket, const std::uint8_t* data, std::int64_t length, int timeoutMs,
            int resumable) {
  return writeBytes(buf, socket, data, length, timeoutMs, resumable, nullptr);
}

namespace {

int writeBytes(NetBuf* buf, int socket, const std::uint8_t* data, std::int64_t length,
               int timeoutMs, int resumable, const Deadline* deadline) {
  const bool server = inServer();
  int rounds = 0;
  int eagains = 0;
  // A socket usually has room for a reply: the first write goes out without
  // a wait, and a socket that takes nothing then is waited for as always.
  bool waitFirst = length <= 0;
  while (rounds < kWriteRounds) {
    const bool waited = waitFirst;
    waitFirst = true;
    if (waited) {
      short revents = 0;
      const int waitMs = deadline != nullptr ? std::min(timeoutMs, deadline->leftMs()) : timeoutMs;
      int ready = waitFor(socket, POLLOUT, waitMs, &revents);
      if (ready < 0) {
        const int err = errno;
        if (err == EINTR && resumable && server && buf != nullptr) {
          if (BufWriteTries(buf) > kSuspendedWriteLimit) return EINTR;
          SetPending(buf, static_cast<std::int32_t>(length));
          return EINPROGRESS;
        }
        return err;
      }
      if (ready == 0) {
        if (deadline != nullptr && deadline->leftMs() == 0) return ETIMEDOUT;
        if (resumable && server && buf != nullptr && BufWriteTries(buf) == 0) {
          SetPending(buf, static_cast<std::int32_t>(length));
          return EINPROGRESS;
        }
        ++rounds;
        continue;
      }
      if (buf != nullptr) SetPending(buf, 0);
    }
    // All that is left in one call: the socket takes what fits, and a reply
    // that fits leaves in one write (and one wake-up of the peer).
    const auto want = static_cast<std::size_t>(length);
    ssize_t n;
    int err;
    {
      AlarmBlock quiet(server);
      // No SIGPIPE: a peer that went away is an EPIPE result here, whatever
      // handler the process has.
      // Never blocks: a socket without room for all of it takes what fits,
      // and the rest waits for the next round's poll.
      n = RSend(socket, data, want, MSG_NOSIGNAL | MSG_DONTWAIT);
      err = errno;
    }
    if (!waited) {
      // Without room the write did not happen: the wait comes first after all.
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) continue;
      // It was writable (or failed): as after a wait that found it so.
      if (buf != nullptr) SetPending(buf, 0);
    }
    if (TakePipeBroken()) return EPIPE;
    if (n < 0) {
      if (err == EINTR) {
        ++rounds;
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        ++rounds;
        if (!server && ++eagains % 10 == 0) RSleep(1);
        continue;
      }
      if (traceLevel > 0) logprintf("socket write: %s\n", std::strerror(err));
      return err;
    }
    if (n == 0) {
      ++rounds;
      if (!server) RSleep(1);
      continue;
    }
    rounds = 0;
    length -= n;
    if (length == 0) return 0;
    if (length < 0) {
      if (traceLevel > 0) logprintf("doWrite: bad length\n");
      return -1;
    }
    data += n;
  }
  if (traceLevel > 0) logprintf("doWrite: EWOULDBLOCK\n");
  return EAGAIN;
}

}  // namespace

// The message is read header first: until its 12 bytes are in, readPos is
// below MSG_HEADER_SIZE and `remaining` counts the header bytes still to come;
// then `remaining` counts the rest of the announced message. No read ever
// asks for more than the message, so a message that follows on the same
// connection stays there for the next call. When discarding, the body goes
// to one chunk after the header, over and over.
// In stepwise mode 0 comes back after every chunk: the message is whole when
// partialRead is 0, else the next call continues it.
int ReadFromSocket(NetBuf* buf, int socket, int timeoutMs, int waitFirst, int discard,
                   int stepwise) {
  return readMessage(buf, socket, timeoutMs, waitFirst, discard, stepwise, nullptr);
}

namespace {

int readMessage(NetBuf* buf, int socket, int timeoutMs, int waitFirst, int discard, int stepwise,
                const Deadline* deadline) {
  if (buf == nullptr || socket < 0) return -1;
  const bool server = inServer();
  const std::size_t chunk = chunkOf(buf);
  bool fresh = true;
  if (buf->partialRead && buf->suspendTime != TIME_UNSET &&
      clockNow() - buf->suspendTime < kResumeSeconds) {
    fresh = false;
  } else {
    if (ensureBuf(buf, chunk + MSG_HEADER_SIZE) < 0) return -1;
    RewindBuf(buf);
    buf->held = 0;
    buf->readPos = 0;
    buf->remaining = static_cast<std::int32_t>(MSG_HEADER_SIZE);
  }

  bool skipWait = fresh && !waitFirst;
  int emptyRounds = 0;
  int lastError = 0;
  while (emptyRounds < kEmptyReadRounds) {
    if (!skipWait) {
      short revents = 0;
      const int waitMs = deadline != nullptr ? std::min(timeoutMs, deadline->leftMs()) : timeoutMs;
      int ready = waitFor(socket, POLLIN, waitMs, &revents);
      if (ready < 0) {
        const int err = errno;
        if (traceLevel > 0) logprintf("read select: %s\n", std::strerror(err));
        return err;
      }
      if (ready == 0) {
        // Past the deadline only bytes that are already there are read.
        if (deadline != nullptr && deadline->leftMs() == 0) {
          buf->partialRead = 0;
          return ETIMEDOUT;
        }
        return quietRead(buf, discard);
      }
      if (waitFirst && (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return ETIMEDOUT;
    }
    skipWait = false;
    buf->partialRead = 0;

    const bool inHeader = buf->readPos < MSG_HEADER_SIZE;
    const std::size_t at = inHeader || !discard ? buf->readPos : MSG_HEADER_SIZE;
    const std::size_t want = std::min(chunk, static_cast<std::size_t>(buf->remaining));
    // Room for this read only: the area grows with the bytes that arrive.
    if (ensureBuf(buf, at + want) < 0) return -1;
    ssize_t n;
    int err;
    {
      AlarmBlock quiet(server);
      n = RRead(socket, BufData(buf) + at, want);
      err = errno;
    }
    if (n == 0 || (n < 0 && (err == EAGAIN || err == EWOULDBLOCK))) {
      lastError = n < 0 ? EAGAIN : 0;
      ++emptyRounds;
      continue;
    }
    if (n < 0) {
      if (err == ECONNRESET) return -1;
      if (traceLevel > 0) logprintf("socket read: %s\n", std::strerror(err));
      return err;
    }
    emptyRounds = 0;
    buf->lastDataTime = static_cast<std::int32_t>(clockNow());
    buf->remaining -= static_cast<std::int32_t>(n);
    if (inHeader) {
      buf->readPos += static_cast<std::size_t>(n);
      buf->held = buf->readPos;
      if (buf->readPos == MSG_HEADER_SIZE) {
        const std::int64_t total = MsgTotalLength(buf);
        if (total == -ENOENT) {
          if (server) logprintf("Incompatible client version\n");
          return -2;
        }
        if (total == -ESRCH) {
          if (server) logprintf("Bad magic number\n");
          return -3;
        }
        if (total == 0) {
          logprintf("Zero buf size\n");
          return -4;
        }
        if (total < 0) {
          logprintf("Unknown error%d\n", static_cast<int>(total));
          return -1;
        }
        // Checked before more is read: no message above the cap is taken.
        if (total > static_cast<std::int64_t>(MSG_MAX_BYTES)) {
          logprintf("ReadFromSocket: message of %lld bytes refused\n",
                    static_cast<long long>(total));
          return -1;
        }
        if (total < static_cast<std::int64_t>(MSG_HEADER_SIZE)) {
          logprintf("net input truncated\n");
          logflush();
          return EINVAL;
        }
        buf->remaining = static_cast<std::int32_t>(total - MSG_HEADER_SIZE);
      }
    } else if (!discard) {
      buf->readPos += static_cast<std::size_t>(n);
      buf->held = buf->readPos;
    }
    if (buf->readPos >= MSG_HEADER_SIZE && buf->remaining == 0) {
      buf->partialRead = 0;
      return 0;
    }
    if (stepwise) {
      buf->partialRead = 1;
      buf->suspendTime = static_cast<std::int32_t>(clockNow());
      return 0;
    }
  }
  if (buf->readPos > 0 && server) logprintf("ReadFromSocket: did not read whole message\n");
  if (!server || lastError != EAGAIN) return -1;
  return quietRead(buf, discard);
}

}  // namespace

int SendReply(dbdom* d, NetBuf* buf, int socket) {
  if (buf == nullptr || validateMsg(buf) < 0) return -1;
  return writeMsg(d, buf, socket, buf->writeTimeout, 1);
}

int IsBusyReply(const std::vector<MsgField>& fields) {
  return !fields.empty() && fields.front().type == 217 ? 1 : 0;
}

void reportConnError(dbdom* d, int result) {
  if (d == nullptr || result != -ECONNRESET || !d->reportConnectionError) return;
  const bool isMain = d == maindbdom();
  const bool servesMain = inServer();
  // The web agent tells of its own server, the server of the others.
  if (isMain == servesMain) return;
  d->reportConnectionError = 0;
  const char* format =
      d->wasConnected ? "lost connection to server %s\n" : "cannot connect to server %s\n";
  showRemoteMessage(formatText(format, d->host.c_str()));
}

void SplitHostPort(std::string_view text, std::string* host, int* n) {
  std::size_t colon = text.find(':');
  int offset = 0;
  bool split = colon != std::string_view::npos && colon + 1 < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[colon + 1]));
  if (split) {
    for (std::size_t i = colon + 1;
         i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      offset = offset * 10 + (text[i] - '0');
      if (offset > 65535) break;  // already no port; stop before it overflows
    }
  }
  if (host != nullptr) *host = std::string(split ? text.substr(0, colon) : text);
  if (n != nullptr) *n = split ? offset : 0;
}

std::int64_t HostAddress(std::string_view text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return -1;
  const std::string copy(text);
  in_addr address{};
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return -1;
  return static_cast<std::int64_t>(address.s_addr);
}

void LockResolver() {
  resolverMutex.lock();
  FileDescriptorTake();
}

void UnlockResolver() {
  FileDescriptorFree();
  resolverMutex.unlock();
}

void setPipeBroken() { pipeBroken = 1; }

int TakePipeBroken() {
  const int was = pipeBroken;
  pipeBroken = 0;
  return was;
}

void setNetTraceLevel(int level) { traceLevel = std::max(level, 0); }
int netTraceLevel() { return traceLevel; }

const char* HeaderErrorText(int code) {
  switch (code) {
    case -3:
      return "Bad magic number";
    case -2:
      return "Incompatible client version";
    case -1:
      return "General error";
    default:
      return "Unknown error";
  }
}

}  // namespace tallro::wire
