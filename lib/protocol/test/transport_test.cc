// The request transport against a scripted server and over socket pairs:
// connecting by host text, retry rounds, lost and refused connections,
// reading whole messages however they arrive, and the server's resumable
// write.
#include "protocol/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/net_buf.h"
#include "protocol/sub_messages.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/remote_calls.h"
#include "testsupport/loopback_listener.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scripted_server.h"
#include "testsupport/socket_pair.h"
#include "testsupport/wire_bytes.h"

namespace tallro::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::bufferCalls;
using testing::FakeClock;
using testing::ScopedDomains;
using testing::ScopedHooks;
using testing::SocketPair;

// A whole message: one header-only sub-message of `code`, then a string of
// `textBytes` bytes when it is not 0.
Bytes message(std::uint16_t code, std::size_t textBytes = 0) {
  NetBuf* buf = startMsg(nullptr, nullptr, textBytes > 0 ? 2 : 1);
  EXPECT_EQ(PutEmptySub(buf, code), 0);
  if (textBytes > 0) {
    std::string text(textBytes - 1, 'x');
    EXPECT_EQ(PutStringSub(buf, text.c_str(), textBytes), 0);
  }
  EXPECT_EQ(validateMsg(buf), 0);
  Bytes bytes = heldBytes(buf);
  FreeNetBuf(buf);
  return bytes;
}

// A bare outer header with the given fields (what a peer might announce).
Bytes header(std::uint32_t length, std::uint32_t magic = MSG_MAGIC, std::uint8_t major = 1) {
  return Bytes{0,
               1,
               major,
               6,
               static_cast<std::uint8_t>(length >> 24),
               static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(magic >> 24),
               static_cast<std::uint8_t>(magic >> 16),
               static_cast<std::uint8_t>(magic >> 8),
               static_cast<std::uint8_t>(magic)};
}

void writeAll(int fd, const Bytes& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// A loopback port at which nothing listens: bound, never listening, so a
// connect is refused for as long as the test holds it.
class RefusingPort {
 public:
  RefusingPort() {
    for (int offset = 2000; offset < 9999 && fd_ < 0; offset += 7) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(BASE_PORT + offset));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
        offset_ = offset;
      } else {
        ::close(fd);
      }
    }
  }
  ~RefusingPort() { ::close(fd_); }
  std::string hostText() const { return "127.0.0.1:" + std::to_string(offset_); }

 private:
  int fd_ = -1;
  int offset_ = 0;
};

// A server that takes one connection, reads its request a little at a time
// (`piece` bytes every `pauseMs`) for `slowMs`, then the rest at once, and
// answers with `reply`. Every wait is bounded; the destructor stops it.
class SlowReader {
 public:
  SlowReader(std::size_t piece, int pauseMs, int slowMs, Bytes reply) {
    listener_ = testing::listenOnFreeOffset(BASE_PORT, &offset_, 4096);
    thread_ = std::thread([=, this] { run(piece, pauseMs, slowMs, reply); });
  }
  ~SlowReader() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string hostText() const { return "127.0.0.1:" + std::to_string(offset_); }

 private:
  bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void run(std::size_t piece, int pauseMs, int slowMs, const Bytes& reply) {
    int fd = -1;
    while (!stop_ && fd < 0)
      if (readable(listener_, 20)) fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const auto slowEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(slowMs);
    std::vector<std::uint8_t> chunk(65536);
    std::size_t got = 0;
    std::size_t announced = 0;
    bool open = true;
    while (!stop_ && open && (announced == 0 || got < announced)) {
      const bool slow = std::chrono::steady_clock::now() < slowEnd;
      if (!readable(fd, 20)) continue;
      const ssize_t n = ::read(fd, chunk.data(), slow ? piece : chunk.size());
      if (n <= 0) {
        open = false;
        break;
      }
      if (got < 8) announced = 0;
      for (ssize_t i = 0; i < n && got + static_cast<std::size_t>(i) < 8; ++i)
        head_[got + static_cast<std::size_t>(i)] = chunk[static_cast<std::size_t>(i)];
      got += static_cast<std::size_t>(n);
      if (got >= 8)
        announced =
            static_cast<std::size_t>(head_[4]) << 24 | head_[5] << 16 | head_[6] << 8 | head_[7];
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    if (open && !stop_) ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(fd);
  }

  int listener_ = -1;
  int offset_ = 0;
  std::uint8_t head_[8] = {};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client process (the web agent): its main database is reached through a
// server, time-outs are one second and retry waits go by the fake clock.
class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : domains_(bufferCalls()), clock_(1'700'000'000) {
    remote_ = newdbdom("");
    EXPECT_NE(remote_->buf, nullptr);
    setdbdomname(remote_, "main");
    initdbdoms(remote_);
    remote_->timeout = 1;
    remote_->tries = 1;
  }

  void useHost(const std::string& host) { setdbdomhost(remote_, host); }

  // Builds a request of `code` in the record's buffer.
  NetBuf* request(std::uint16_t code = 100) {
    NetBuf* buf = startMsg(remote_, remote_->buf.get(), 2);
    EXPECT_EQ(PutEmptySub(buf, code), 0);
    EXPECT_EQ(PutInt32Sub(buf, -1), 0);
    return buf;
  }

  int send(std::vector<MsgField>* fields, std::uint16_t code = 100) {
    return transact(remote_, request(code), fields, "test");
  }

  ScopedDomains domains_;
  FakeClock clock_;
  dbdom* remote_ = nullptr;
};

TEST(TransportHostTextTest, SplitsOffAPortOffsetOnlyWhenADigitFollowsTheColon) {
  struct Case {
    const char* text;
    const char* host;
    int n;
  };
  const Case cases[] = {
      {"calhost", "calhost", 0},
      {"calhost:2", "calhost", 2},
      {"calhost:x", "calhost:x", 0},
      {"calhost:", "calhost:", 0},
      {"10.0.0.1:12", "10.0.0.1", 12},
      {"calhost:3x", "calhost", 3},
      {"calhost:99999999999", "calhost", 65536},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host = "unset";
    int n = -1;
    SplitHostPort(c.text, &host, &n);
    EXPECT_EQ(host, c.host);
    if (c.n <= 65535) {
      EXPECT_EQ(n, c.n);
    } else {
      EXPECT_GT(BASE_PORT + n, 65535);  // no port: the connect is refused, not wrapped
    }
  }
}

TEST(TransportHostTextTest, TakesOnlyDottedAddressesAsNumeric) {
  struct Case {
    const char* text;
    std::int64_t address;  // host order; -1 for none
  };
  const Case cases[] = {
      {"127.0.0.1", 0x7f000001}, {"10.1.2.3", 0x0a010203},
      {"calhost", -1},           {"", -1},
      {"256.1.1.1", -1},         {"1.2.3", -1},
      {"1.2.3.4x", -1},          {"127.0.0.1:2", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::int64_t got = HostAddress(c.text);
    EXPECT_EQ(got < 0 ? -1 : static_cast<std::int64_t>(ntohl(static_cast<std::uint32_t>(got))),
              c.address);
  }
}

TEST(TransportTextTest, HeaderErrorsAndBusyRepliesAreRecognised) {
  const std::pair<int, const char*> texts[] = {
      {-3, "Bad magic number"}, {-2, "Incompatible client version"},
      {-1, "General error"},    {-4, "Unknown error"},
      {0, "Unknown error"},
  };
  for (const auto& [code, text] : texts) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(HeaderErrorText(code), text);
  }
  struct Case {
    std::vector<std::int32_t> types;
    int busy;
  };
  const Case cases[] = {{{217}, 1}, {{201}, 0}, {{}, 0}, {{51, 217}, 0}, {{217, 51}, 1}};
  for (const Case& c : cases) {
    std::vector<MsgField> fields(c.types.size());
    for (std::size_t i = 0; i < c.types.size(); ++i) fields[i].type = c.types[i];
    EXPECT_EQ(IsBusyReply(fields), c.busy);
  }
}

TEST(TransportHostTextTest, LocalServerIsThisMachineAtTheSameOffset) {
  ScopedDomains domains;  // this machine is "calhost"
  struct Case {
    const char* host;
    int offset;
    int local;
  };
  const Case cases[] = {
      {"localhost", 0, 1},   {"localhost", 7, 1}, {"localhost:1", 0, 0},
      {"localhost:1", 1, 1}, {"calhost:2", 2, 1}, {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(null)");
    EXPECT_EQ(tallro::isLocalServer(c.host, c.offset), c.local);
  }
}

TEST_F(TransportTest, ReachesTheServerAtBasePortPlusTheOffset) {
  ScriptedServer server;
  const Bytes reply = message(201);
  server.reply(reply);
  useHost(server.hostText());
  std::vector<MsgField> fields;
  NetBuf* buf = request();
  ASSERT_EQ(validateMsg(buf), 0);
  const Bytes sent = heldBytes(buf);
  ASSERT_EQ(transact(remote_, buf, &fields, "test"), 0);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].type, 201);
  EXPECT_EQ(server.requests(), std::vector<Bytes>{sent});
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_EQ(remote_->connected, 1);
  ASSERT_GE(remote_->socket, 0);
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(::getsockopt(remote_->socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);  // long requests are not held back by Nagle's rule
}

TEST_F(TransportTest, AColonFollowedByALetterIsPartOfTheHostName) {
  // "127.0.0.1:x" is looked up whole: no such host, no connection.
  ScriptedServer server;
  useHost("127.0.0.1:x");
  EXPECT_EQ(makeConnection(remote_), -1);
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST_F(TransportTest, ARefusedConnectIsNotRetriedAndReportedOncePerRecord) {
  struct Case {
    const char* name;
    std::uint8_t lost;  // the record had lost a live connection before
    const char* format;
  };
  const Case cases[] = {
      {"never connected", 0, "cannot connect to server %s\n"},
      {"lost", 1, "lost connection to server %s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> shown;
    ProgramHooks hooks;
    hooks.showRemoteMessage = [&](const std::string& text) { shown.push_back(text); };
    ScopedHooks scoped(hooks);
    RefusingPort port;
    useHost(port.hostText());
    remote_->tries = 3;
    remote_->reportConnectionError = 1;
    remote_->wasConnected = c.lost;
    const std::int64_t slept = clock_.slept();

    std::vector<MsgField> fields;
    EXPECT_EQ(send(&fields), -ECONNRESET);
    EXPECT_EQ(clock_.slept(), slept);    // no wait, no second attempt
    wire::reportConnError(remote_, -1);  // other results are not connection failures
    wire::reportConnError(remote_, -ENETDOWN);
    EXPECT_TRUE(shown.empty());
    for (int call = 0; call < 3; ++call) wire::reportConnError(remote_, send(&fields));
    EXPECT_EQ(shown, std::vector<std::string>{formatText(c.format, port.hostText().c_str())});
    EXPECT_EQ(remote_->socket, -1);
  }
}

TEST_F(TransportTest, AServerProcessReportsOtherDatabasesOnly) {
  std::vector<std::string> shown;
  ProgramHooks hooks;
  hooks.showRemoteMessage = [&](const std::string& text) { shown.push_back(text); };
  ScopedHooks scoped(hooks);
  dbdom* served = newdbdom(domains_.path("db/database"));
  setserverdb(served, 4242);
  initdbdoms(served);
  dbdom* other = newdbdom("");
  setdbdomhost(other, "calhost:3");
  wire::reportConnError(other, -ECONNRESET);
  wire::reportConnError(served, -ECONNRESET);
  EXPECT_EQ(shown, std::vector<std::string>{"cannot connect to server calhost:3\n"});
}

TEST_F(TransportTest, AServerReadingTheRequestSlowlyIsGivenUpWithinTheWaits) {
  // Each wait sees some progress, but the whole request would take minutes
  // at this pace: more than the record's two waits of a second allow.
  SlowReader server(4096, 100, 8000, message(201));
  useHost(server.hostText());
  NetBuf* buf = startMsg(remote_, remote_->buf.get(), 4);
  ASSERT_EQ(PutEmptySub(buf, 100), 0);
  const std::string text(3'000'000, 'x');
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PutStringSub(buf, text.c_str(), text.size() + 1), 0);
  std::vector<MsgField> fields;
  EXPECT_LT(transact(remote_, buf, &fields, "test"), 0);
  EXPECT_EQ(remote_->socket, -1);
}

// A host text that came from a server's domain table must not forge a log line.
TEST_F(TransportTest, AConnectionReportKeepsAHostOnOneLogLine) {
  ScopedHooks scoped(libraryDefaultHooks());
  dbdom* served = newdbdom(domains_.path("db/database"));
  setserverdb(served, 4242);
  initdbdoms(served);
  dbdom* other = newdbdom("");
  setdbdomhost(other, "evil\nforged line\r\x1b[2J");
  testing::LogCapture log;
  wire::reportConnError(other, -ECONNRESET);
  EXPECT_EQ(log.text(), "cannot connect to server evil\\nforged line\\r\\x1b[2J\n");
}

TEST_F(TransportTest, AQuietServerFailsAfterTheRoundsEachOnAFreshConnection) {
  // A reply that comes late on a kept connection would be read as the answer
  // to the next request; each round therefore starts on a new connection.
  ScriptedServer server;
  server.stayQuiet();
  server.stayQuiet();
  useHost(server.hostText());
  remote_->tries = 2;
  NetBuf* buf = request();
  ASSERT_EQ(validateMsg(buf), 0);
  const Bytes sent = heldBytes(buf);
  std::vector<MsgField> fields;
  EXPECT_EQ(transact(remote_, buf, &fields, "test"), -1);
  EXPECT_EQ(remote_->socket, -1);
  ASSERT_TRUE(server.waitForRequests(2, 5000));
  EXPECT_EQ(server.requests(), (std::vector<Bytes>{sent, sent}));
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(TransportTest, ARoundAfterAPartReplyResendsTheRequestAsBuilt) {
  // The first reply stops half way and the server keeps quiet; the partial
  // reply has overwritten the buffer, yet the resend is the request itself.
  ScriptedServer server;
  Bytes partial = message(201, 300);
  partial.resize(partial.size() / 2);
  server.reply(partial);
  server.reply(message(202));
  useHost(server.hostText());
  remote_->tries = 2;
  NetBuf* buf = request();
  ASSERT_EQ(validateMsg(buf), 0);
  const Bytes sent = heldBytes(buf);
  std::vector<MsgField> fields;
  ASSERT_EQ(transact(remote_, buf, &fields, "test"), 0);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].type, 202);
  EXPECT_EQ(server.requests(), (std::vector<Bytes>{sent, sent}));
}

TEST_F(TransportTest, ALostLiveConnectionIsNetDown) {
  ScriptedServer server;
  server.reply(message(201));
  useHost(server.hostText());
  std::vector<MsgField> fields;
  ASSERT_EQ(send(&fields), 0);
  server.dropConnections();
  EXPECT_EQ(send(&fields), -ENETDOWN);
  EXPECT_EQ(remote_->socket, -1);
}

TEST_F(TransportTest, BytesPastTheAnnouncedReplyAreNeverTheNextAnswer) {
  // The first reply comes with a second message glued to it; the next request
  // must get its own answer, not the leftover, and go on a fresh connection.
  ScriptedServer server;
  Bytes first = message(201);
  const Bytes leftover = message(203);
  first.insert(first.end(), leftover.begin(), leftover.end());
  server.reply(first);
  server.reply(message(202));
  useHost(server.hostText());
  std::vector<MsgField> fields;
  ASSERT_EQ(send(&fields), 0);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].type, 201);
  ASSERT_EQ(send(&fields), 0);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].type, 202);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

TEST_F(TransportTest, AReplyShorterThanItsHeaderSaysFails) {
  ScriptedServer server;
  Bytes reply = message(201, 300);
  reply.resize(reply.size() - 40);
  server.replyThenClose(reply);
  useHost(server.hostText());
  std::vector<MsgField> fields;
  EXPECT_LT(send(&fields), 0);
  EXPECT_EQ(remote_->socket, -1);
  EXPECT_TRUE(fields.empty());
}

TEST_F(TransportTest, AReplyArrivingInPiecesIsReadWhole) {
  struct Case {
    std::size_t textBytes;
    std::size_t piece;
  };
  const Case cases[] = {{0, 5}, {0, 1}, {3000, 700}, {5000, 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.textBytes) + " in pieces of " + std::to_string(c.piece));
    ScriptedServer server;
    server.replyInPieces(message(201, c.textBytes), c.piece, 5);
    useHost(server.hostText());
    CloseConnection(remote_);
    std::vector<MsgField> fields;
    ASSERT_EQ(send(&fields), 0);
    ASSERT_EQ(fields.size(), c.textBytes > 0 ? 2u : 1u);
    EXPECT_EQ(fields[0].type, 201);
    if (c.textBytes > 0) {
      ASSERT_NE(fields[1].get<std::string>(), nullptr);
      EXPECT_EQ(fields[1].get<std::string>()->size(), c.textBytes);
    }
    CloseConnection(remote_);
  }
}

TEST_F(TransportTest, AServerTricklingItsReplyIsGivenUpWithinTheWaits) {
  // One byte every 20 ms keeps each wait short of the time-out, but the whole
  // reply would take six seconds: more than the two waits of a second allow.
  ScriptedServer server;
  server.replyInPieces(message(201, 300), 1, 20);
  useHost(server.hostText());
  remote_->timeout = 1;
  remote_->tries = 1;
  std::vector<MsgField> fields;
  EXPECT_EQ(send(&fields), -1);
  EXPECT_TRUE(fields.empty());
  EXPECT_EQ(remote_->socket, -1);
}

// The IPv4 stream sockets of this process whose own port is not `serverPort`:
// the client ends of connections to the in-process server.
int clientEnds(int serverPort) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) continue;
    if (own.sin_family == AF_INET && ntohs(own.sin_port) != serverPort) ++n;
  }
  return n;
}

TEST_F(TransportTest, NoFailureLeavesASocketOpenBesideTheRecords) {
  Bytes half = message(201, 300);
  half.resize(half.size() / 2);
  Bytes tooLong = message(201);
  const Bytes extra = message(203);
  tooLong.insert(tooLong.end(), extra.begin(), extra.end());
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&)> script;
  };
  const Case cases[] = {
      {"no reply", [](ScriptedServer& s) { s.closeAfterRequest(); }},
      {"quiet", [](ScriptedServer& s) { s.stayQuiet(); }},
      {"half a reply, then closed", [&](ScriptedServer& s) { s.replyThenClose(half); }},
      {"half a reply, then quiet", [&](ScriptedServer& s) { s.reply(half); }},
      {"a bad header", [](ScriptedServer& s) { s.reply(header(0)); }},
      {"more than announced", [&](ScriptedServer& s) { s.reply(tooLong); }},
      {"busy", [](ScriptedServer& s) { s.reply(message(217)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    const int port = BASE_PORT + server.offset();
    c.script(server);
    useHost(server.hostText());
    remote_->tries = 2;
    std::vector<MsgField> fields;
    send(&fields);
    EXPECT_EQ(clientEnds(port), remote_->socket >= 0 ? 1 : 0);
    send(&fields);  // the script has run out: the server closes
    EXPECT_EQ(clientEnds(port), remote_->socket >= 0 ? 1 : 0);
    CloseConnection(remote_);
    EXPECT_EQ(clientEnds(port), 0);
  }
}

class ReadFromSocketTest : public ::testing::Test {
 protected:
  ReadFromSocketTest() : clock_(1'700'000'000), buf_(NewNetBuf()) {}
  ~ReadFromSocketTest() override { FreeNetBuf(buf_); }

  int read(int timeoutMs = 50) { return ReadFromSocket(buf_, pair_.fd[0], timeoutMs, 1, 0, 0); }
  Bytes held() { return Bytes(buf_->data.begin(), buf_->data.begin() + buf_->held); }

  FakeClock clock_;
  SocketPair pair_;
  NetBuf* buf_;
};

TEST_F(ReadFromSocketTest, AHeaderArrivingInTwoPartsIsWaitedFor) {
  const Bytes whole = message(201, 40);
  writeAll(pair_.fd[1], Bytes(whole.begin(), whole.begin() + 5));
  EXPECT_EQ(read(), EINPROGRESS);
  EXPECT_EQ(buf_->partialRead, 1);
  writeAll(pair_.fd[1], Bytes(whole.begin() + 5, whole.begin() + 12));
  EXPECT_EQ(read(), EINPROGRESS);
  writeAll(pair_.fd[1], Bytes(whole.begin() + 12, whole.end()));
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(held(), whole);
  EXPECT_EQ(buf_->partialRead, 0);
}

TEST_F(ReadFromSocketTest, TwoMessagesBackToBackAreReadOneAfterTheOther) {
  const Bytes first = message(201, 10);
  const Bytes second = message(202, 2000);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  writeAll(pair_.fd[1], both);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(held(), first);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(held(), second);
}

TEST_F(ReadFromSocketTest, AHeaderAnnouncingMoreThanTheCapIsRefusedUnallocated) {
  writeAll(pair_.fd[1], header(MSG_MAX_BYTES + 1));
  EXPECT_EQ(read(), -1);
  EXPECT_LT(buf_->data.size(), std::size_t{1} << 20);
}

// A server that announces a long reply and sends little of it makes the
// client hold about what arrived, not what was announced.
TEST_F(ReadFromSocketTest, RoomGrowsWithTheBytesThatArrive) {
  Bytes start = header(MSG_MAX_BYTES);
  start.resize(start.size() + 100000, 0x5a);
  writeAll(pair_.fd[1], start);
  EXPECT_EQ(read(), EINPROGRESS);
  EXPECT_EQ(buf_->readPos, start.size());
  EXPECT_LT(buf_->data.size(), 2 * start.size() + 16384);
}

TEST_F(ReadFromSocketTest, BadHeadersAndShortStreamsAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool closePeer;
    int result;
  };
  Bytes shortBody = header(100);
  shortBody.resize(40, 0);
  const Case cases[] = {
      {"bad magic", header(12, 0x12345678), false, -3},
      {"incompatible version", header(12, MSG_MAGIC, 9), false, -2},
      {"zero length", header(0), false, -4},
      {"length below its header", header(5), false, EINVAL},
      {"peer closed inside the body", shortBody, true, -1},
      {"peer closed inside the header", Bytes{0, 1, 1}, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    writeAll(pair.fd[1], c.bytes);
    if (c.closePeer) pair.closePeer();
    NetBuf* buf = NewNetBuf();
    EXPECT_EQ(ReadFromSocket(buf, pair.fd[0], 50, 1, 0, 0), c.result);
    FreeNetBuf(buf);
  }
}

TEST_F(ReadFromSocketTest, DiscardingDrainsAWholeMessageInAFixedArea) {
  const Bytes whole = message(201, 20000);
  const Bytes next = message(202);
  Bytes both = whole;
  both.insert(both.end(), next.begin(), next.end());
  std::thread writer([&] { writeAll(pair_.fd[1], both); });
  EXPECT_EQ(ReadFromSocket(buf_, pair_.fd[0], 1000, 0, 1, 0), 0);
  EXPECT_LT(buf_->data.size(), 4096u);
  writer.join();
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(held(), next);
}

// A reply larger than the I/O chunk, on a socket with room for it, leaves in
// one send: the chunk bounds reads, not writes.
TEST(WholeWriteTest, AReplyTheSocketTakesLeavesInOneSend) {
  SocketPair pair;
  int room = 256 * 1024;
  ::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(pair.fd[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  NetBuf* buf = startMsg(nullptr, nullptr, 2);
  ASSERT_NE(buf, nullptr);
  buf->ioChunk = 8192;
  ASSERT_EQ(PutEmptySub(buf, 201), 0);
  std::string text(22 * 1024, 'w');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 19);
  ASSERT_EQ(PutStringSub(buf, text.c_str(), text.size() + 1), 0);
  ASSERT_GE(validateMsg(buf), 0);
  const Bytes whole = heldBytes(buf);
  ASSERT_GT(whole.size(), 2u * buf->ioChunk);

  int sends = 0;
  SystemCalls calls;
  calls.send = [&](int fd, const void* data, size_t size, int flags) {
    ++sends;
    return ::send(fd, data, size, flags);
  };
  installSystemCalls(std::move(calls));
  const int written = writeMsg(nullptr, buf, pair.fd[0], 1000, 0);
  installSystemCalls(realSystemCalls());
  ASSERT_EQ(written, 0);
  EXPECT_EQ(sends, 1);
  Bytes received(whole.size());
  std::size_t got = 0;
  while (got < received.size()) {
    const ssize_t n = ::read(pair.fd[1], received.data() + got, received.size() - got);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, whole);
  FreeNetBuf(buf);
}

// The server's reply to a client that does not read: suspended with the
// unwritten bytes pending, then resumed where it stopped until the client has
// the message exactly once.
TEST(ResumableWriteTest, ASuspendedReplyIsResumedWhereItStopped) {
  ScopedDomains domains;
  dbdom* served = newdbdom(domains.path("db/database"));
  setserverdb(served, 4242);
  initdbdoms(served);
  ASSERT_NE(mainisserverdb(), 0);

  SocketPair pair;
  int small = 4096;
  ::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.fd[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(pair.fd[1], F_SETFL, O_NONBLOCK);

  NetBuf* buf = startMsg(served, nullptr, 2);
  ASSERT_EQ(PutEmptySub(buf, 201), 0);
  std::string text(64 * 1024, 'r');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(PutStringSub(buf, text.c_str(), text.size() + 1), 0);
  buf->writeTimeout = 20;

  int r = SendReply(served, buf, pair.fd[0]);
  ASSERT_EQ(r, EINPROGRESS);
  const Bytes whole = heldBytes(buf);
  EXPECT_GT(BufPending(buf), 0);
  EXPECT_LT(BufPending(buf), static_cast<std::int32_t>(whole.size()));

  Bytes received;
  auto drain = [&] {
    std::uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(pair.fd[1], chunk, sizeof chunk)) > 0)
      received.insert(received.end(), chunk, chunk + n);
  };
  int resumes = 0;
  while (r == EINPROGRESS && resumes < 100000) {
    drain();
    // What reached the client and what is pending make the whole message.
    ASSERT_EQ(received.size() + static_cast<std::size_t>(BufPending(buf)), whole.size());
    r = writeMsg(served, buf, pair.fd[0], buf->writeTimeout, 1);
    ++resumes;
  }
  ASSERT_EQ(r, 0);
  EXPECT_EQ(BufPending(buf), 0);
  drain();
  EXPECT_EQ(received, whole);
  FreeNetBuf(buf);
}

}  // namespace
}  // namespace tallro::wire
