// The test server the client tests stand on: it must read requests by their
// announced length however they arrive, answer each with its script step, and
// record what it received.
#include "testsupport/scripted_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "protocol/message_header.h"
#include "protocol/message_validation.h"
#include "protocol/net_buf.h"
#include "protocol/sub_messages.h"

namespace tallro {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A whole message holding one INT32.
Bytes int32Message(std::int32_t value) {
  NetBuf* buf = startMsg(nullptr, nullptr, 1);
  EXPECT_NE(buf, nullptr);
  EXPECT_EQ(PutInt32Sub(buf, value), 0);
  EXPECT_EQ(validateMsg(buf), 0);
  Bytes bytes = heldBytes(buf);
  FreeNetBuf(buf);
  return bytes;
}

// A blocking client socket with a receive time-out of a few seconds.
class Client {
 public:
  explicit Client(int offset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(3751 + offset));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const Bytes& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads n bytes, or fewer when the connection ends or stays quiet for 5 s.
  Bytes receive(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      std::uint8_t chunk[4096];
      ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }
  // True when the peer closed the connection (end of stream within 5 s).
  bool closedByPeer() {
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(ScriptedServerTest, ListensOnLoopbackAtAnOffsetInItsRange) {
  ScriptedServer server;
  EXPECT_GE(server.offset(), 2000);
  EXPECT_LE(server.offset(), 9999);
  EXPECT_EQ(server.hostText(), "127.0.0.1:" + std::to_string(server.offset()));
  Client client(server.offset());
  EXPECT_TRUE(client.connected());
}

TEST(ScriptedServerTest, HeldBytesAreTheValidatedMessage) {
  const Bytes message = int32Message(7);
  ASSERT_EQ(message.size(), 32u);
  EXPECT_EQ(message[7], 32);  // the outer length validateMsg filled in
}

TEST(ScriptedServerTest, AnswersEachRequestWithItsStepAndRecordsIt) {
  ScriptedServer server;
  const Bytes answer = int32Message(201);
  const Bytes slow = int32Message(202);
  server.reply(answer);
  server.replyInPieces(slow, 5, 10);
  server.closeAfterRequest();
  Client client(server.offset());
  ASSERT_TRUE(client.connected());

  client.send(int32Message(1));
  EXPECT_EQ(client.receive(answer.size()), answer);
  client.send(int32Message(2));
  EXPECT_EQ(client.receive(slow.size()), slow);
  client.send(int32Message(3));
  EXPECT_TRUE(client.closedByPeer());

  ASSERT_TRUE(server.waitForRequests(3, 5000));
  const std::vector<Bytes> expected = {int32Message(1), int32Message(2), int32Message(3)};
  EXPECT_EQ(server.requests(), expected);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// A request that arrives in pieces is one request; two in one write are two.
TEST(ScriptedServerTest, SplitsTheStreamByAnnouncedLengths) {
  struct Case {
    const char* name;
    std::vector<std::size_t> cuts;  // where the stream of the two requests is cut into writes
  };
  const Bytes first = int32Message(11);
  const Bytes second = int32Message(12);
  const Case cases[] = {
      {"both in one write", {}},
      {"header split 5 + 7", {5, 12}},
      {"second begins inside a write", {20, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.reply(int32Message(100));
    server.reply(int32Message(101));
    Client client(server.offset());
    ASSERT_TRUE(client.connected());
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    std::size_t from = 0;
    std::vector<std::size_t> cuts = c.cuts;
    cuts.push_back(stream.size());
    for (std::size_t cut : cuts) {
      client.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                        stream.begin() + static_cast<std::ptrdiff_t>(cut)));
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(server.waitForRequests(2, 5000));
    EXPECT_EQ(server.requests(), (std::vector<Bytes>{first, second}));
    Bytes answers = int32Message(100);
    const Bytes more = int32Message(101);
    answers.insert(answers.end(), more.begin(), more.end());
    EXPECT_EQ(client.receive(answers.size()), answers);
  }
}

TEST(ScriptedServerTest, QuietStepAnswersNothingAndAnEmptyScriptCloses) {
  ScriptedServer server;
  server.stayQuiet();
  Client client(server.offset());
  ASSERT_TRUE(client.connected());
  client.send(int32Message(1));
  ASSERT_TRUE(server.waitForRequests(1, 5000));
  client.send(int32Message(2));  // no step left: read, then closed
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ScriptedServerTest, DroppedConnectionsEndAndNewOnesAreServed) {
  ScriptedServer server;
  const Bytes answer = int32Message(201);
  server.reply(answer);
  {
    Client first(server.offset());
    ASSERT_TRUE(first.connected());
    // Make sure the server has taken the connection before dropping it.
    for (int i = 0; i < 100 && server.connectionsAccepted() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.dropConnections();
    EXPECT_TRUE(first.closedByPeer());
  }
  Client second(server.offset());
  ASSERT_TRUE(second.connected());
  second.send(int32Message(5));
  EXPECT_EQ(second.receive(answer.size()), answer);
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST(ScriptedServerTest, StopsWhileAWriteIsPaused) {
  // The destructor must not wait out a slow scripted writer (32 pieces a second apart).
  {
    ScriptedServer server;
    server.replyInPieces(int32Message(1), 1, 1000);
    Client client(server.offset());
    ASSERT_TRUE(client.connected());
    client.send(int32Message(2));
    ASSERT_TRUE(server.waitForRequests(1, 5000));
  }
}

}  // namespace
}  // namespace tallro
