// The gateway framing over socket pairs: the bytes written, the bytes read
// however they arrive, malformed and oversized messages, a peer that closes,
// trickles or reads slowly against the one deadline of a message.
#include "net/gateway_message.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/system_calls.h"
#include "testsupport/hex_bytes.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/socket_pair.h"

namespace tallro {
namespace {

using testing::Bytes;
using testing::hex;
using testing::hexOf;
using testing::LogCapture;
using testing::ScopedHooks;
using testing::ScopedSystemCalls;
using testing::SocketPair;

void put32(Bytes* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<std::uint8_t>(v >> shift));
}

// One pair as a well-behaved writer lays it out.
Bytes pairBytes(const std::string& name, const std::string& value) {
  auto padded = [](const std::string& text) { return (text.size() + 1 + 3) / 4 * 4; };
  Bytes out;
  put32(&out, WEB_MSG_MAGIC);
  put32(&out, static_cast<std::uint32_t>(8 + padded(name) + padded(value)));
  for (const std::string* text : {&name, &value}) {
    out.insert(out.end(), text->begin(), text->end());
    out.resize(out.size() + padded(*text) - text->size(), 0);
  }
  return out;
}

// A header announcing `count` pairs and `total` bytes, then the body.
Bytes messageBytes(std::uint32_t count, std::uint32_t total, const Bytes& body) {
  Bytes out;
  put32(&out, WEB_MSG_MAGIC);
  put32(&out, count);
  put32(&out, total);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A whole message of the given pairs, its header telling the truth.
Bytes wholeMessage(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Bytes body;
  for (const auto& [name, value] : pairs) {
    const Bytes one = pairBytes(name, value);
    body.insert(body.end(), one.begin(), one.end());
  }
  return messageBytes(static_cast<std::uint32_t>(pairs.size()),
                      static_cast<std::uint32_t>(12 + body.size()), body);
}

void sendAll(int fd, const Bytes& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// What waits to be read on fd, without waiting for more.
Bytes pending(int fd) {
  Bytes out;
  std::uint8_t chunk[65536];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
    out.insert(out.end(), chunk, chunk + n);
  return out;
}

// Pairs as "name=value" joined by "|".
std::string describe(const WebPairArray& pairs) {
  std::string out;
  for (const WebPair& pair : pairs) {
    if (!out.empty()) out += '|';
    out += pair.name + "=" + pair.value;
  }
  return out;
}

// A process clock that a peer thread may move while the reader reads it.
class SharedClock {
 public:
  explicit SharedClock(std::int64_t start) : now_(start) {
    setClock([this] { return now_.load(); }, [this](unsigned s) { now_ += s; });
  }
  ~SharedClock() { setClock(nullptr, nullptr); }
  SharedClock(const SharedClock&) = delete;
  SharedClock& operator=(const SharedClock&) = delete;
  void advance(std::int64_t seconds) { now_ += seconds; }
  std::int64_t now() const { return now_.load(); }

 private:
  std::atomic<std::int64_t> now_;
};

// Sends the chunks one after the other from its own thread, each only once
// the reader has taken everything before it, so that every chunk arrives in
// a read of its own. `afterEach` runs after a chunk went out. Stops early when
// the reader's end is gone or stop() is called.
class ChunkedPeer {
 public:
  ChunkedPeer(int peerFd, int readerFd, std::vector<Bytes> chunks,
              std::function<void()> afterEach = nullptr)
      : thread_([=, this] {
          for (const Bytes& chunk : chunks) {
            while (!stop_ && unread(readerFd) > 0) std::this_thread::yield();
            if (stop_) return;
            if (::send(peerFd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
            sent_ += chunk.size();
            if (afterEach) afterEach();
          }
        }) {}
  ~ChunkedPeer() {
    stop();
    thread_.join();
  }
  ChunkedPeer(const ChunkedPeer&) = delete;
  ChunkedPeer& operator=(const ChunkedPeer&) = delete;
  void stop() { stop_ = true; }
  std::size_t sent() const { return sent_.load(); }

 private:
  static int unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
  }
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

std::vector<Bytes> split(const Bytes& bytes, const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> chunks;
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  if (at < bytes.size())
    chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  return chunks;
}

TEST(GatewayMessageTest, WritesTheWireBytes) {
  const std::string name255(255, 'n');
  struct Case {
    const char* label;
    WebPairArray pairs;
    int result;
    std::string bytes;  // hex; checked when the write succeeds
  } cases[] = {
      {"a request: empty name, the query",
       {{"", "abc"}},
       0,
       "deadbeef 00000001 0000001c deadbeef 00000010 00000000 61626300"},
      {"a value of a multiple of 4 gets four zero bytes",
       {{"", "abcd"}},
       0,
       "deadbeef 00000001 00000020 deadbeef 00000014 00000000 61626364 00000000"},
      {"an empty value",
       {{"", ""}},
       0,
       "deadbeef 00000001 0000001c deadbeef 00000010 00000000 00000000"},
      {"the page and a side file, in order",
       {{"", "p"}, {"f.htm", "side"}},
       0,
       "deadbeef 00000002 00000034 deadbeef 00000010 00000000 70000000"
       " deadbeef 00000018 662e6874 6d000000 73696465 00000000"},
      {"UTF-8 bytes pass as they are",
       {{"", "\xc3\xa9"}},
       0,
       "deadbeef 00000001 0000001c deadbeef 00000010 00000000 c3a90000"},
      {"no pair", {}, -ESRCH, ""},
      {"a NUL inside a value", {{"", std::string("a\0b", 3)}}, -ESRCH, ""},
      {"a NUL inside a name", {{std::string("a\0b", 3), "v"}}, -ESRCH, ""},
      {"a name of 256 bytes pads past the limit", {{std::string(256, 'n'), "v"}}, -ESRCH, ""},
      {"the shortest value past the cap (the message 4 bytes over it)",
       {{"", std::string(WEB_MSG_MAX_BYTES - 12 - 8 - 4, 'x')}},
       -EMSGSIZE,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SocketPair sockets;
    LogCapture log;
    EXPECT_EQ(doWebSockWrite(sockets.fd[0], 10, c.pairs), c.result);
    const Bytes written = pending(sockets.fd[1]);
    if (c.result == 0) {
      EXPECT_EQ(hexOf(written), hexOf(hex(c.bytes)));
    } else {
      EXPECT_TRUE(written.empty()) << "a refused message sends nothing";
    }
  }
}

TEST(GatewayMessageTest, WritesNamesUpToTheLimitAndMessagesUpToTheCap) {
  SocketPair sockets;
  const WebPairArray name255{{std::string(255, 'n'), "v"}};
  EXPECT_EQ(doWebSockWrite(sockets.fd[0], 10, name255), 0);
  EXPECT_EQ(pending(sockets.fd[1]).size(), 12u + 8 + 256 + 4);

  // The longest value that fits (the message is exactly the cap), written
  // while the peer reads: more than the socket holds.
  const WebPairArray full{{"", std::string(WEB_MSG_MAX_BYTES - 12 - 8 - 4 - 1, 'x')}};
  WebPairArray got;
  int read = -99;
  std::thread reader([&] { read = WebSockReadPairs(sockets.fd[1], 10, &got, 1); });
  EXPECT_EQ(doWebSockWrite(sockets.fd[0], 10, full), 0);
  reader.join();
  EXPECT_EQ(read, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, full[0].value);
}

TEST(GatewayMessageTest, ReadsWhatArrivesAndRefusesWhatIsMalformed) {
  const Bytes request = wholeMessage({{"", "abc"}});
  const Bytes name255 = wholeMessage({{std::string(255, 'n'), "v"}});
  Bytes name256 = name255;  // the name runs into the value's bytes
  name256[12 + 8 + 255] = 'n';
  Bytes pairMagic = request;
  pairMagic[12] = 0;
  struct Case {
    const char* label;
    Bytes bytes;  // the peer closes after them
    int result;
    std::string pairs;
  } cases[] = {
      {"the request of the gateway",
       hex("deadbeef 00000001 0000001c deadbeef 00000010 00000000 "
           "61626300"),
       0, "=abc"},
      {"the page and a side file", wholeMessage({{"", "<p>page"}, {"f.htm", "side"}}), 0,
       "=<p>page|f.htm=side"},
      {"a value of a multiple of 4", wholeMessage({{"", "abcd"}}), 0, "=abcd"},
      {"UTF-8 bytes", wholeMessage({{"", "caf\xc3\xa9"}}), 0, "=caf\xc3\xa9"},
      {"no pair at all", messageBytes(0, 12, {}), 0, ""},
      {"a pair's magic is not checked", pairMagic, 0, "=abc"},
      {"a name of 255 bytes", name255, 0, std::string(255, 'n') + "=v"},
      {"a name of 256 bytes", name256, -ESRCH, ""},
      {"the peer closes without sending", {}, -1, ""},
      {"the peer closes inside the header", Bytes(request.begin(), request.begin() + 7), -1, ""},
      {"the peer closes inside the body", Bytes(request.begin(), request.end() - 1), -1, ""},
      {"bad magic", hex("deadbeee 00000001 0000001c"), -ESRCH, ""},
      {"a total length over the cap, refused before its body", hex("deadbeef 00000001 00100001"),
       -ESRCH, ""},
      {"a total length below the header", hex("deadbeef 00000000 0000000b"), -ESRCH, ""},
      {"more pairs than the length can hold", messageBytes(2, 28, pairBytes("", "abc")), -ESRCH,
       ""},
      {"a pair longer than the rest of the message",
       messageBytes(1, 28, hex("deadbeef 00000014 00000000 61626300")), -ESRCH, ""},
      {"a pair shorter than its header",
       messageBytes(1, 28, hex("deadbeef 00000004 00000000 61626300")), -ESRCH, ""},
      {"a pair longer than the cap",
       messageBytes(1, 28, hex("deadbeef 00100001 00000000 61626300")), -ESRCH, ""},
      {"a value without its NUL", messageBytes(1, 28, hex("deadbeef 00000010 00000000 61626364")),
       -ESRCH, ""},
      {"a name without its NUL", messageBytes(1, 20, hex("deadbeef 0000000c 61626364")), -ESRCH,
       ""},
      {"a name that fills its pair, no value",
       messageBytes(1, 24, hex("deadbeef 0000000c 61626300 00000000")), -ESRCH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SocketPair sockets;
    if (!c.bytes.empty()) sendAll(sockets.fd[1], c.bytes);
    sockets.closePeer();
    LogCapture log;
    WebPairArray pairs{{"old", "kept on failure"}};
    EXPECT_EQ(WebSockReadPairs(sockets.fd[0], 10, &pairs, 1), c.result);
    EXPECT_EQ(describe(pairs), c.result == 0 ? c.pairs : "old=kept on failure");
  }
}

TEST(GatewayMessageTest, RoundTripsAndTakesNothingOfTheNextMessage) {
  SocketPair sockets;
  const WebPairArray first{{"", "un=alice&hn=localhost"}, {"side.htm", ""}};
  const WebPairArray second{{"", std::string(20000, 'y')}};
  EXPECT_EQ(doWebSockWrite(sockets.fd[1], 10, first), 0);
  EXPECT_EQ(doWebSockWrite(sockets.fd[1], 10, second), 0);
  for (const WebPairArray* expected : {&first, &second}) {
    WebPairArray got;
    ASSERT_EQ(WebSockReadPairs(sockets.fd[0], 10, &got, 0), 0);
    EXPECT_EQ(describe(got), describe(*expected));
  }
}

TEST(GatewayMessageTest, PutsTogetherAMessageSplitAcrossReads) {
  const Bytes message = wholeMessage({{"", "un=alice&pw=secret"}, {"x", "y"}});
  struct Case {
    const char* label;
    std::vector<std::size_t> sizes;  // the chunks before the rest
  } cases[] = {
      {"the header a byte at a time", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"the header in two parts", {5, 7}},
      {"header and body joined, then the rest", {15}},
      {"a pair header split", {12, 3}},
      {"every byte apart", std::vector<std::size_t>(message.size() - 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SocketPair sockets;
    ChunkedPeer peer(sockets.fd[1], sockets.fd[0], split(message, c.sizes));
    WebPairArray got;
    EXPECT_EQ(WebSockReadPairs(sockets.fd[0], 10, &got, 0), 0);
    EXPECT_EQ(describe(got), "=un=alice&pw=secret|x=y");
  }
}

// A peer that sends a byte a second never completes a message within its
// deadline: the read gives up when the deadline passes, not after the message.
TEST(GatewayMessageTest, ATricklingPeerMeetsTheDeadline) {
  SharedClock clock(1000);
  SocketPair sockets;
  const Bytes message = wholeMessage({{"", std::string(200, 'q')}});
  std::vector<Bytes> bytes;
  for (std::uint8_t b : message) bytes.push_back({b});
  ChunkedPeer peer(sockets.fd[1], sockets.fd[0], bytes, [&clock] { clock.advance(1); });
  LogCapture log;
  WebPairArray got;
  EXPECT_EQ(WebSockReadPairs(sockets.fd[0], 10, &got, 0), ETIMEDOUT);
  peer.stop();
  EXPECT_LT(peer.sent(), message.size());
  EXPECT_GE(clock.now(), 1010);
  EXPECT_NE(log.text().find("WebSockRead: no whole message within 10 seconds"), std::string::npos);
}

// A peer that takes a kilobyte a second cannot hold the writer of a large
// reply past its deadline either.
TEST(GatewayMessageTest, ASlowReaderMeetsTheWritersDeadline) {
  SharedClock clock(1000);
  SocketPair sockets;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sockets.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> taken{0};
  std::thread slowReader([&] {
    std::uint8_t chunk[1024];
    while (!done) {
      pollfd p{sockets.fd[1], POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(sockets.fd[1], chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) continue;
      taken += static_cast<std::size_t>(n);
      clock.advance(1);
    }
  });
  LogCapture log;
  const WebPairArray page{{"", std::string(512 * 1024, 'p')}};
  EXPECT_EQ(doWebSockWrite(sockets.fd[0], 10, page), ETIMEDOUT);
  done = true;
  slowReader.join();
  EXPECT_LT(taken.load(), page[0].value.size());
  EXPECT_NE(log.text().find("within 10 seconds"), std::string::npos);
}

// End of file ends a read at once: no empty-read rounds, no pauses, in the
// gateway (which pauses between empty reads) as in the agent.
TEST(GatewayMessageTest, EndOfFileEndsTheReadAtOnce) {
  for (int noPause : {0, 1}) {
    SCOPED_TRACE(noPause);
    ProgramHooks hooks;
    hooks.emptyReadNoPause = [noPause] { return noPause; };
    ScopedHooks scoped(hooks);
    testing::FakeClock clock(1000);
    int reads = 0;
    SystemCalls calls;
    calls.recv = [&reads](int fd, void* buffer, size_t size, int flags) {
      ++reads;
      return ::recv(fd, buffer, size, flags);
    };
    ScopedSystemCalls scopedCalls(calls);
    SocketPair sockets;
    const Bytes request = wholeMessage({{"", "abc"}});
    sendAll(sockets.fd[1], Bytes(request.begin(), request.begin() + 16));
    sockets.closePeer();
    LogCapture log;
    WebPairArray got;
    EXPECT_EQ(WebSockReadPairs(sockets.fd[0], 60, &got, 1), -1);
    EXPECT_EQ(reads, 3) << "header, the part of the body, end of file";
    EXPECT_EQ(clock.slept(), 0);
    EXPECT_NE(log.text().find("WebSockRead: peer closed after 16 bytes"), std::string::npos);
  }
}

// Reads that bring nothing (the socket said readable, the read found no data):
// before the first byte without waitForData the read gives up at once; else
// the gateway pauses a second after every tenth and the agent never, and both
// give up after a hundred in a row.
TEST(GatewayMessageTest, EmptyReadsPauseOnlyWhereTheHookAsks) {
  struct Case {
    const char* label;
    int noPause;
    int waitForData;
    bool headerFirst;  // 12 header bytes come before the empty reads
    int reads;         // receive calls made
    std::int64_t slept;
  } cases[] = {
      {"agent, nothing yet, no waiting for data", 1, 0, false, 1, 0},
      {"gateway, nothing yet, no waiting for data", 0, 0, false, 1, 0},
      {"gateway waiting for data", 0, 1, false, 101, 10},
      {"agent waiting for data", 1, 1, false, 101, 0},
      {"gateway inside a message", 0, 0, true, 102, 10},
      {"agent inside a message", 1, 0, true, 102, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProgramHooks hooks;
    hooks.emptyReadNoPause = [&c] { return c.noPause; };
    ScopedHooks scoped(hooks);
    testing::FakeClock clock(1000);
    int reads = 0;
    SystemCalls calls;
    calls.recv = [&](int fd, void* buffer, size_t size, int flags) -> ssize_t {
      if (++reads == 1 && c.headerFirst) return ::recv(fd, buffer, size, flags);
      errno = EAGAIN;
      return -1;
    };
    ScopedSystemCalls scopedCalls(calls);
    SocketPair sockets;
    sendAll(sockets.fd[1], wholeMessage({{"", "abc"}}));  // readable throughout
    WebPairArray got;
    EXPECT_EQ(WebSockReadPairs(sockets.fd[0], 60, &got, c.waitForData), -1);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(clock.slept(), c.slept);
  }
}

TEST(GatewayMessageTest, ReadAndWriteFailuresAreReported) {
  struct Case {
    const char* label;
    int err;
    int readResult;
    int writeResult;
    const char* logged;
  } cases[] = {
      {"connection reset", ECONNRESET, -1, ECONNRESET, ""},
      {"broken pipe", EPIPE, EPIPE, EPIPE, "socket "},
      {"I/O error", EIO, EIO, EIO, "socket "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SystemCalls calls;
    calls.recv = [&c](int, void*, size_t, int) -> ssize_t {
      errno = c.err;
      return -1;
    };
    calls.send = [&c](int, const void*, size_t, int) -> ssize_t {
      errno = c.err;
      return -1;
    };
    ScopedSystemCalls scopedCalls(calls);
    SocketPair sockets;
    sendAll(sockets.fd[1], wholeMessage({{"", "abc"}}));
    LogCapture log;
    WebPairArray got;
    EXPECT_EQ(WebSockReadPairs(sockets.fd[0], 10, &got, 0), c.readResult);
    EXPECT_EQ(doWebSockWrite(sockets.fd[0], 10, WebPairArray{{"", "page"}}), c.writeResult);
    EXPECT_NE(log.text().find(c.logged), std::string::npos);
  }
}

// A socket that says writable but takes nothing: ten tries a second apart,
// then the write gives up with the error of the last one.
TEST(GatewayMessageTest, AWriteThatMovesNothingGivesUpAfterTenTries) {
  testing::FakeClock clock(1000);
  int sends = 0;
  SystemCalls calls;
  calls.send = [&sends](int, const void*, size_t, int) -> ssize_t {
    ++sends;
    errno = EAGAIN;
    return -1;
  };
  ScopedSystemCalls scopedCalls(calls);
  SocketPair sockets;
  LogCapture log;
  EXPECT_EQ(doWebSockWrite(sockets.fd[0], 60, WebPairArray{{"", "page"}}), EAGAIN);
  EXPECT_EQ(sends, 10);
  EXPECT_EQ(clock.slept(), 10);
  EXPECT_NE(log.text().find("doWebSockWrite: EWOULDBLOCK"), std::string::npos);
}

TEST(GatewayMessageTest, PairArraysAndRounding) {
  WebPairArray pairs = newWebPairArray(3);
  EXPECT_EQ(pairs.size(), 3u);
  EXPECT_EQ(describe(pairs), "=|=|=");
  freeWebPairArray(&pairs);
  EXPECT_TRUE(pairs.empty());

  WebPair pair{"", "abc"};
  const std::size_t before = pair.value.capacity();
  growMsg(&pair, 5000);
  EXPECT_GE(pair.value.capacity(), before + 5000);
  EXPECT_EQ(pair.value, "abc");

  struct Case {
    std::int64_t value, multiple, rounded;
  } cases[] = {{0, 4, 0}, {1, 4, 4}, {4, 4, 4}, {5, 4, 8}, {256, 4, 256}, {257, 4, 260}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(roundUpTo(c.value, c.multiple), c.rounded);
  }
}

}  // namespace
}  // namespace tallro
