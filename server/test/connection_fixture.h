// Test fixture for the connection layer: the server's listener on an ephemeral
// port of 127.0.0.1, a served database, a recording request handler and
// loopback clients whose reads give up after a few seconds.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/message_header.h"
#include "server/connections.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/loopback_sockets.h"
#include "testsupport/scoped_domains.h"

namespace tallro::server::testing {

using Bytes = std::vector<std::uint8_t>;

inline void putBe16(Bytes* out, std::uint16_t v) {
  out->push_back(static_cast<std::uint8_t>(v >> 8));
  out->push_back(static_cast<std::uint8_t>(v));
}
inline void putBe32(Bytes* out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<std::uint8_t>(v >> shift));
}

// An outer header: count, version 1.6, the announced length, the magic.
inline Bytes outerHeader(std::uint16_t count, std::uint32_t length,
                         std::uint32_t magic = MSG_MAGIC) {
  Bytes out;
  putBe16(&out, count);
  out.push_back(1);
  out.push_back(6);
  putBe32(&out, length);
  putBe32(&out, magic);
  return out;
}

// A message of one header-only sub-message of type `code`, followed by
// `padding` zero bytes inside the announced length.
inline Bytes requestMessage(std::uint16_t code, std::size_t padding = 0) {
  const auto length = static_cast<std::uint32_t>(2 * MSG_HEADER_SIZE + padding);
  Bytes out = outerHeader(1, length);
  putBe16(&out, code);
  out.push_back(1);
  out.push_back(6);
  putBe32(&out, static_cast<std::uint32_t>(MSG_HEADER_SIZE + padding));
  putBe32(&out, MSG_MAGIC);
  out.resize(length, 0);
  return out;
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Exactly n bytes, or fewer when the peer closed or the socket's read limit passed.
inline Bytes readBytes(int fd, std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// One whole message as its outer header announces it; empty when none came.
inline Bytes readMessage(int fd) {
  Bytes head = readBytes(fd, MSG_HEADER_SIZE);
  if (head.size() < MSG_HEADER_SIZE) return {};
  const std::uint32_t length = static_cast<std::uint32_t>(head[4]) << 24 |
                               static_cast<std::uint32_t>(head[5]) << 16 |
                               static_cast<std::uint32_t>(head[6]) << 8 | head[7];
  Bytes rest = readBytes(fd, length - MSG_HEADER_SIZE);
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// True when the server closed the client's connection (end of stream or reset).
inline bool closedByServer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

using tallro::testing::loopbackClient;

// What the recording handler saw: the code and length of each message.
struct Delivered {
  int fd;
  int code;
  std::size_t length;
};

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() {
    // A peer that went away must not kill the test with SIGPIPE (the server blocks it).
    std::signal(SIGPIPE, SIG_IGN);
    db_ = newdbdom(domains_.path("db/database"));
    initdbdoms(db_);
    delivered().clear();
    clearServerStop();
    initConnectionTable();
    setListenPortForTests(0);
    openListener("127.0.0.1");
    port_ = listenerPort();
    setRequestHandler(&ConnectionTest::recordingHandler);
  }
  ~ConnectionTest() override { cleanUp(); }

 public:
  static std::vector<Delivered>& delivered() {
    static std::vector<Delivered> seen;
    return seen;
  }

 protected:
  void cleanUp() {
    closeAllConnections();
    closeListener();
    setRequestHandler(nullptr);
    setPeriodicWork(nullptr);
    setListenPortForTests(-1);
    clearServerStop();
    for (int fd : clients_) ::close(fd);
  }

  // Records the message; a connect request proves the peer, as the dispatcher would.
  static int recordingHandler(dbdom*, NetBuf* buf, int fd) {
    const int code = buf->held >= 24 ? (buf->data[12] << 8 | buf->data[13]) : -1;
    delivered().push_back({fd, code, buf->held});
    if (code == 100) findConnection(fd)->proven = 1;
    return 0;
  }

  // A client connected to the listener; its reads and sends give up after 5 seconds.
  int connectClient() {
    const int fd = loopbackClient(port_, 5, true);
    clients_.push_back(fd);
    return fd;
  }

  // Connects a client and runs turns until the server accepted it.
  int acceptedClient() {
    const int before = openConnectionCount();
    const int fd = connectClient();
    for (int turn = 0; turn < 3 && openConnectionCount() == before; ++turn) getInput(db_);
    EXPECT_EQ(openConnectionCount(), before + 1);
    return fd;
  }

  // The slot of the connection accepted last (the highest connect time wins,
  // then the highest slot).
  ConnSlot* newestSlot() {
    ConnSlot* newest = nullptr;
    for (int i = 0; i < slotsInUse(); ++i) {
      ConnSlot* slot = connectionSlot(i);
      if (slot->fd >= 0 && (newest == nullptr || slot->connectTime >= newest->connectTime)) {
        newest = slot;
      }
    }
    return newest;
  }

  static void sendBytes(int fd, const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Everything the server sends until it closes (or 5 seconds pass).
  static std::string readToEnd(int fd) {
    std::string all;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
  }

  tallro::testing::ScopedDomains domains_;
  dbdom* db_ = nullptr;
  int port_ = -1;
  std::vector<int> clients_;
};

}  // namespace tallro::server::testing
