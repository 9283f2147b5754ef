/*
 * Packs name/value pairs into one length-prefixed message for a socket, and takes such messages
 * apart again. Writing builds and checks the whole message in memory before the first byte is
 * sent, so a refused message leaves the socket untouched. Reading takes the 12-byte header alone,
 * checks it, then takes just the remaining bytes and cuts them into pairs. Two readers share those
 * checks: one polls until the message is whole or a limit ends the wait, the other takes what is
 * there and keeps its place in a WebMessageProgress between calls.
 */
#include "net/gateway_message.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/socket_calls.h"

namespace tallro {

namespace {

constexpr std::size_t kChunk = 8192;        // most bytes moved by one read or write
constexpr int kWriteTries = 10;             // tries in a row without progress before a write stops
constexpr int kEmptyReads = 100;            // reads in a row that bring nothing before a read stops
constexpr int kEmptyReadsPerPause = 10;     // empty reads between pauses, where pauses are wanted
// Works as a marker because readHeader refuses any length under 12, so an accepted header never
// leaves the total at 0.
constexpr std::uint32_t kNoMessageYet = 0;  // total length before the header is in

void put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  out->push_back(static_cast<std::uint8_t>(v >> 24));
  out->push_back(static_cast<std::uint8_t>(v >> 16));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
  out->push_back(static_cast<std::uint8_t>(v));
}

// Each byte is widened to unsigned before its shift; as a promoted int, a first byte of 0x80 or
// more would run into the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A text with its NUL, zero-filled to a multiple of 4.
std::size_t paddedLength(const std::string& text) {
  // The + 1 is the NUL, so a size that is already a multiple of 4 gains a whole group: "" takes 4
  // bytes, "abc" 4, "abcd" 8.
  return static_cast<std::size_t>(roundUpTo(static_cast<std::int64_t>(text.size()) + 1, 4));
}

void putPadded(std::vector<std::uint8_t>* out, const std::string& text) {
  out->insert(out->end(), text.begin(), text.end());
  // The text is already counted in out->size(), so only the zeros are added, at least one of them:
  // the NUL.
  out->resize(out->size() + paddedLength(text) - text.size(), 0);
}

// poll, not select: a descriptor above FD_SETSIZE must not write past an
// fd_set. 1 ready, 0 not in time, -1 with errno.
int waitFor(int socket, short events, std::int64_t seconds) {
  pollfd p{socket, events, 0};
  // The clamp to a day keeps the milliseconds, 86,400,000 at most, inside an int, and keeps a
  // negative time from becoming poll's endless wait.
  return ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(seconds, 0, 86400) * 1000));
}

// Seconds left of a message's deadline, at most one time limit; 0 once passed.
std::int64_t secondsLeft(std::int64_t deadline, int timeoutSeconds) {
  // The upper bound matters when the clock is set back during a message: one wait still lasts no
  // longer than the full limit.
  return std::clamp<std::int64_t>(deadline - clockNow(), 0, std::max(timeoutSeconds, 0));
}

// Alternates a poll with one non-blocking send until all is out. The deadline is checked before
// each wait, and a run of fruitless tries also ends it; progress sets that run back to 0. The
// length must not be 0, since success is noticed only after a send that moved bytes.
int writeWithTimeout(int socket, int timeoutSeconds, const std::uint8_t* buffer,
                     std::size_t length) {
  const std::int64_t deadline = clockNow() + std::max(timeoutSeconds, 0);
  std::size_t done = 0;
  int fruitless = 0;
  int lastError = 0;
  while (fruitless < kWriteTries) {
    const std::int64_t left = secondsLeft(deadline, timeoutSeconds);
    if (left == 0) {
      logprintf("doWebSockWrite: %zu of %zu bytes written within %d seconds\n", done, length,
                timeoutSeconds);
      return ETIMEDOUT;
    }
    const int ready = waitFor(socket, POLLOUT, left);
    if (ready < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      logprintf("doWebSockWrite: select: %s\n", std::strerror(err));
      return err;
    }
    if (ready == 0) {
      ++fruitless;
      webSockSleep(1);
      continue;
    }
    const std::size_t want = std::min(length - done, kChunk);
    // Never blocks once polled, and a closed peer is an error, not SIGPIPE.
    const ssize_t n = RSend(socket, buffer + done, want, MSG_DONTWAIT | MSG_NOSIGNAL);
    // Taken at once, since later calls may change errno; it means something only when n is
    // negative.
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
      logprintf("socket write: %s\n", std::strerror(err));
      return err;
    }
    if (n <= 0) {
      // Kept so that giving up reports the real cause; tries that only timed out in poll leave it
      // 0.
      if (n < 0) lastError = err;
      ++fruitless;
      webSockSleep(1);
      continue;
    }
    if (static_cast<std::size_t>(n) > want) {
      logprintf("doWebSockWrite: bad length\n");
      return -1;
    }
    fruitless = 0;
    done += static_cast<std::size_t>(n);
    if (done == length) return 0;
  }
  logprintf("doWebSockWrite: EWOULDBLOCK\n");
  return lastError != 0 ? lastError : ETIMEDOUT;
}

// The pairs of a whole message; `count` is its header's.
int parsePairs(const std::vector<std::uint8_t>& message, std::uint32_t count, WebPairArray* pairs) {
  // Collected aside and moved out at the end, so a malformed third pair does not leave the caller
  // with the first two.
  WebPairArray parsed;
  std::size_t at = WEB_MSG_HEADER_SIZE;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Cannot wrap: the message holds at least its header, and each step forward was found to be no
    // longer than what was left.
    const std::size_t left = message.size() - at;
    if (left < WEB_PAIR_HEADER_SIZE) return -ESRCH;
    const std::uint32_t pairLength = get32(message.data() + at + 4);
    if (pairLength < WEB_PAIR_HEADER_SIZE || pairLength > WEB_MSG_MAX_BYTES || pairLength > left)
      return -ESRCH;
    const auto* body = reinterpret_cast<const char*>(message.data() + at + WEB_PAIR_HEADER_SIZE);
    const std::size_t bodyLength = pairLength - WEB_PAIR_HEADER_SIZE;
    // The search stops at the pair's end or after 256 bytes, whichever is nearer, so a name has at
    // most 255 characters and its NUL never comes from the next pair.
    const auto* nameEnd =
        static_cast<const char*>(std::memchr(body, 0, std::min(bodyLength, WEB_NAME_MAX_PADDED)));
    if (nameEnd == nullptr) return -ESRCH;
    const std::string name(body, nameEnd);
    const std::size_t nameBytes = paddedLength(name);
    // The NUL can lie inside the body while its padding does not: "abcd" in a 6-byte body pads to
    // 8. Without this test the length left for the value would wrap.
    if (nameBytes > bodyLength) return -ESRCH;
    const char* value = body + nameBytes;
    const auto* valueEnd = static_cast<const char*>(std::memchr(value, 0, bodyLength - nameBytes));
    if (valueEnd == nullptr) return -ESRCH;
    parsed.push_back(WebPair{name, std::string(value, valueEnd)});
    at += pairLength;
  }
  *pairs = std::move(parsed);
  return 0;
}

// The checks of a header that came in whole: its length and pair count.
int readHeader(const std::uint8_t* header, std::uint32_t* total, std::uint32_t* count) {
  const std::uint32_t magic = get32(header);
  const std::uint32_t pairs = get32(header + 4);
  const std::uint32_t length = get32(header + 8);
  if (magic != WEB_MSG_MAGIC) {
    logprintf("WebSockRead: bad magic 0x%08x\n", magic);
    return -ESRCH;
  }
  if (length < WEB_MSG_HEADER_SIZE || length > WEB_MSG_MAX_BYTES) {
    logprintf("WebSockRead: message length %u refused\n", length);
    return -ESRCH;
  }
  // Comes after the length check, so the subtraction cannot wrap. A length of 28 allows (28 - 12)
  // / 16 = 1 pair, one of 27 none; a count of 0 passes and gives an empty array.
  if (pairs > (length - WEB_MSG_HEADER_SIZE) / WEB_PAIR_MIN_SIZE) {
    logprintf("WebSockRead: %u pairs cannot fit in %u bytes\n", pairs, length);
    return -ESRCH;
  }
  *total = length;
  *count = pairs;
  return 0;
}

int parseMessage(const std::vector<std::uint8_t>& message, std::uint32_t count,
                 WebPairArray* pairs) {
  const int parsed = parsePairs(message, count, pairs);
  if (parsed != 0) logprintf("WebSockReadPairs: malformed pair in a message of %u pairs\n", count);
  return parsed;
}

}  // namespace

WebPairArray newWebPairArray(int n) {
  return WebPairArray(static_cast<std::size_t>(std::max(n, 0)));
}

// Swapping with a temporary gives the memory back; clear() would keep the array's capacity.
void freeWebPairArray(WebPairArray* pairs) { WebPairArray().swap(*pairs); }

void growMsg(WebPair* pair, std::size_t bytes) {
  try {
    // Raises the capacity, not the size, so the text stays as it is. length_error means the sum
    // passes what a string can ever hold.
    pair->value.reserve(pair->value.capacity() + bytes);
  } catch (const std::bad_alloc&) {
    OutOfMem("growMsg");
  } catch (const std::length_error&) {
    OutOfMem("growMsg");
  }
}

void webSockSleep(unsigned seconds) { clockSleep(seconds); }

std::int64_t roundUpTo(std::int64_t value, std::int64_t multiple) {
  // Integer division drops the remainder: 5 to a multiple of 4 is (5 + 3) / 4 * 4 = 8, and 8 stays
  // 8.
  return (value + multiple - 1) / multiple * multiple;
}

int buildWebMessage(std::span<const WebPair> pairs, std::vector<std::uint8_t>* message) {
  message->clear();
  if (pairs.empty()) return -ESRCH;
  std::size_t total = WEB_MSG_HEADER_SIZE;
  // All pairs are checked and summed before a byte is put. An empty name with the value "a=1"
  // makes 12 + 8 + 4 + 4 = 28.
  for (const WebPair& pair : pairs) {
    if (pair.name.find('\0') != std::string::npos || pair.value.find('\0') != std::string::npos) {
      logprintf("doWebSockWrite: a NUL inside pair \"%s\"\n", pair.name.c_str());
      return -ESRCH;
    }
    if (paddedLength(pair.name) > WEB_NAME_MAX_PADDED) {
      logprintf("doWebSockWrite: pair name of %zu bytes\n", pair.name.size());
      return -ESRCH;
    }
    total += WEB_PAIR_HEADER_SIZE + paddedLength(pair.name) + paddedLength(pair.value);
  }
  if (total > WEB_MSG_MAX_BYTES) {
    logprintf("doWebSockWrite: message of %zu bytes exceeds %u\n", total, WEB_MSG_MAX_BYTES);
    return -EMSGSIZE;
  }
  std::vector<std::uint8_t>& out = *message;
  out.reserve(total);
  put32(&out, WEB_MSG_MAGIC);
  put32(&out, static_cast<std::uint32_t>(pairs.size()));
  put32(&out, static_cast<std::uint32_t>(total));
  for (const WebPair& pair : pairs) {
    put32(&out, WEB_MSG_MAGIC);
    put32(&out, static_cast<std::uint32_t>(WEB_PAIR_HEADER_SIZE + paddedLength(pair.name) +
                                           paddedLength(pair.value)));
    putPadded(&out, pair.name);
    putPadded(&out, pair.value);
  }
  if (out.size() != total) {
    logprintf("doWebSockWrite: lengths do not match\n");
    out.clear();
    return -ESRCH;
  }
  return 0;
}

int doWebSockWrite(int socket, int timeoutSeconds, std::span<const WebPair> pairs) {
  std::vector<std::uint8_t> message;
  if (const int built = buildWebMessage(pairs, &message); built != 0) return built;
  return writeWithTimeout(socket, timeoutSeconds, message.data(), message.size());
}

int WebSockRead(int socket, int timeoutSeconds, std::vector<std::uint8_t>* buffer,
                std::uint32_t* pairCount, int waitForData) {
  std::vector<std::uint8_t>& got = *buffer;
  got.clear();
  const std::int64_t deadline = clockNow() + std::max(timeoutSeconds, 0);
  std::uint32_t total = kNoMessageYet;
  std::uint32_t count = 0;
  int emptyReads = 0;
  while (total == kNoMessageYet || got.size() < total) {
    const std::int64_t left = secondsLeft(deadline, timeoutSeconds);
    if (left == 0) {
      logprintf("WebSockRead: no whole message within %d seconds (%zu bytes)\n", timeoutSeconds,
                got.size());
      return ETIMEDOUT;
    }
    const int ready = waitFor(socket, POLLIN, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logprintf("WebSockRead: select: %s\n", std::strerror(errno));
      return -1;
    }
    // The header first, so that nothing past this message is taken.
    const std::size_t want = total == kNoMessageYet ? WEB_MSG_HEADER_SIZE - got.size()
                                                    : std::min(total - got.size(), kChunk);
    const std::size_t had = got.size();
    ssize_t n = -1;
    // Preset so that a wait which ran out is handled below like a receive that found nothing.
    int err = EAGAIN;
    if (ready > 0) {
      // Room grows by one chunk at most and is cut back to what came, so a header announcing 1 MB
      // does not claim that memory up front.
      got.resize(had + want);
      n = RRecv(socket, got.data() + had, want, MSG_DONTWAIT);
      err = errno;
      got.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    if (n == 0) {
      if (had > 0) logprintf("WebSockRead: peer closed after %zu bytes\n", had);
      return -1;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      if (err == ECONNRESET) return -1;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        logprintf("socket read: %s\n", std::strerror(err));
        return err;
      }
      // Applies only before the first byte: once part of a message is in, the reader stays for the
      // rest.
      if (had == 0 && !waitForData) return -1;
      // Pauses fall on empty reads 10, 20 and so on to 100; the 101st in a row gives up.
      if (++emptyReads > kEmptyReads) return -1;
      if (!emptyReadNoPause() && emptyReads % kEmptyReadsPerPause == 0) webSockSleep(1);
      continue;
    }
    emptyReads = 0;
    if (total != kNoMessageYet || got.size() < WEB_MSG_HEADER_SIZE) continue;
    if (const int refused = readHeader(got.data(), &total, &count); refused != 0) return refused;
  }
  *pairCount = count;
  return 0;
}

int WebSockReadPairs(int socket, int timeoutSeconds, WebPairArray* pairs, int waitForData) {
  std::vector<std::uint8_t> message;
  std::uint32_t count = 0;
  const int read = WebSockRead(socket, timeoutSeconds, &message, &count, waitForData);
  if (read != 0) return read;
  return parseMessage(message, count, pairs);
}

int WebSockReadArrived(int socket, WebMessageProgress* progress, WebPairArray* pairs) {
  std::vector<std::uint8_t>& got = progress->bytes;
  for (;;) {
    // Tested before receiving: for a message that is only a header, want would be 0, and the 0
    // returned by such a receive would pass for a closed peer.
    if (progress->total != kNoMessageYet && got.size() == progress->total) {
      const int parsed = parseMessage(got, progress->count, pairs);
      *progress = WebMessageProgress{};
      return parsed;
    }
    // The header first, so that nothing past this message is taken.
    const std::size_t want = progress->total == kNoMessageYet
                                 ? WEB_MSG_HEADER_SIZE - got.size()
                                 : std::min<std::size_t>(progress->total - got.size(), kChunk);
    const std::size_t had = got.size();
    got.resize(had + want);
    const ssize_t n = RRecv(socket, got.data() + had, want, MSG_DONTWAIT);
    const int err = errno;
    got.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) {
      if (had > 0) logprintf("WebSockRead: peer closed after %zu bytes\n", had);
      return -1;
    }
    if (n < 0) {
      if (err == EINTR) continue;
      // The bytes so far stay in progress, and the next call goes on from there.
      if (err == EAGAIN || err == EWOULDBLOCK) return EAGAIN;
      if (err == ECONNRESET) return -1;
      logprintf("socket read: %s\n", std::strerror(err));
      return err;
    }
    // While total is 0, want never reaches past the header, so the size cannot skip over 12.
    if (progress->total == kNoMessageYet && got.size() == WEB_MSG_HEADER_SIZE) {
      if (const int refused = readHeader(got.data(), &progress->total, &progress->count);
          refused != 0)
        return refused;
    }
  }
}

}  // namespace tallro
