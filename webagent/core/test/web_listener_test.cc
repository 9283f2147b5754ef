// The web agent's listener over loopback: where it listens, the order it
// serves waiting clients in, what it closes, whom it evicts, and a select()
// a signal interrupts.
#include "webagent/core/web_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_table.h"
#include "net/listener.h"
#include "testsupport/loopback_sockets.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/socket_pair.h"
#include "webagent/core/webagent_hooks.h"

namespace tallro::webagent {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedHooks;

using testing::boundAddress;
using testing::freeLoopbackPort;
using testing::loopbackClient;

class WebListenerTest : public ::testing::Test {
 protected:
  WebListenerTest() : hooks_(webagentHooks()), umask_(::umask(022)) {
    setMaxSockets(64);
    setListenPortForTests(0);
  }
  ~WebListenerTest() override {
    for (int fd : clients_) ::close(fd);
    resetAllSlots();
    closeListener();
    setListenPortForTests(-1);
    setListenerSocketOffset(0);
    setListenAddress(WEB_DEFAULT_LISTEN_ADDRESS);
    setMaxSockets(-1);
    ::umask(umask_);
  }

  // A gateway connection to the listener.
  int client() {
    const int fd = loopbackClient(listenerPort(), 5);
    clients_.push_back(fd);
    return fd;
  }

  // A client the agent has taken into its table.
  int acceptedClient() {
    const int before = openConnectionCount();
    const int fd = client();
    WebPairArray none;
    for (int pass = 0; pass < 3 && openConnectionCount() == before; ++pass) {
      EXPECT_EQ(getquerystring(1, &none), 0);
    }
    EXPECT_EQ(openConnectionCount(), before + 1);
    return fd;
  }

  static void sendQuery(int fd, const std::string& query) {
    const WebPair request{"", query};
    ASSERT_EQ(doWebSockWrite(fd, 5, std::span<const WebPair>(&request, 1)), 0);
  }

  // Answers the peer's query "idle=1" with a page larger than a small send
  // buffer holds, due within `seconds`; the agent's end into `agentEnd`.
  static void queueLargeReply(int peer, int seconds, int* agentEnd);

  ScopedHooks hooks_;
  mode_t umask_;
  std::vector<int> clients_;
};

TEST_F(WebListenerTest, ItListensOnItsPortAtLoopbackUnlessAnotherAddressIsNamed) {
  const int port = freeLoopbackPort();
  setListenPortForTests(-1);
  setListenerSocketOffset(port - 3726);
  ASSERT_EQ(setupcomm(1), 0);
  EXPECT_EQ(listenerPort(), port);
  EXPECT_EQ(boundAddress(listenerFd()), "127.0.0.1");
  // What the agent creates is for its own account only.
  EXPECT_EQ(::umask(077), 077u);
  closeListener();

  EXPECT_FALSE(setListenAddress("localhost"));
  EXPECT_EQ(listenAddress(), "127.0.0.1");
  ASSERT_TRUE(setListenAddress("0.0.0.0"));
  ASSERT_EQ(setupcomm(1), 0);
  EXPECT_EQ(boundAddress(listenerFd()), "0.0.0.0");
}

TEST_F(WebListenerTest, WaitingClientsAreServedInSlotOrderOnePerPass) {
  ASSERT_EQ(setupcomm(1), 0);
  const int first = acceptedClient();
  const int second = acceptedClient();
  sendQuery(second, "second=2");
  sendQuery(first, "first=1");
  const std::vector<std::string> expected = {"first=1", "second=2"};
  for (const std::string& query : expected) {
    SCOPED_TRACE(query);
    WebPairArray pairs;
    ASSERT_EQ(getquerystring(1, &pairs), 1);
    EXPECT_EQ(pairs[0].name, "");
    EXPECT_EQ(pairs[0].value, query);
    EXPECT_EQ(findConnection(replySocket()), connectionSlot(query == "first=1" ? 0 : 1));
  }
  EXPECT_EQ(openConnectionCount(), 2);
}

TEST_F(WebListenerTest, AClientThatEndsOrSendsNoMessageIsClosed) {
  ASSERT_EQ(setupcomm(1), 0);
  struct Case {
    const char* name;
    std::string bytes;  // sent before the client closes its end; nothing for a bare close
    bool closes;
  };
  const Case cases[] = {
      {"connects and closes", "", true},
      {"sends something that is no message", "GET / HTTP/1.0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = acceptedClient();
    if (!c.bytes.empty()) {
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), 0),
                static_cast<ssize_t>(c.bytes.size()));
    }
    if (c.closes) ::shutdown(fd, SHUT_WR);
    WebPairArray pairs;
    EXPECT_EQ(getquerystring(1, &pairs), 0);
    EXPECT_EQ(openConnectionCount(), 0);
    EXPECT_EQ(replySocket(), -1);
    // The agent's end is closed (reset when bytes were left unread).
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
  }
}

// With 64 descriptors the agent keeps about an eighth free: at 55 open
// connections the 9 least recently active ones go before the next is taken.
TEST_F(WebListenerTest, AFullTableEvictsTheLeastRecentlyActiveEighth) {
  FakeClock clock(1'700'000'000);
  ASSERT_EQ(setupcomm(1), 0);
  std::vector<ConnSlot*> slots;
  for (int i = 0; i < 55; ++i) {
    slots.push_back(registerConnection(::open("/dev/null", O_RDONLY), 0, "127.0.0.1"));
    ASSERT_NE(slots.back(), nullptr);
    clock.advance(1);
  }
  // The first one was active last.
  slots[0]->lastIoTime = clock.now();
  client();
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = acceptNewConnection();
    if (fd < 0) ::usleep(10000);
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(openConnectionCount(), 55 - 9 + 1);
  EXPECT_GE(slots[0]->fd, 0);
  for (int i = 1; i <= 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(slots[i] == findConnection(fd) || slots[i]->fd < 0);
  }
  EXPECT_GE(slots[10]->fd, 0);
  EXPECT_EQ(findConnection(fd), slots[1]);  // the lowest free slot
}

// The framed bytes of a request.
std::string framed(const std::string& query) {
  testing::SocketPair pair;
  const WebPair request{"", query};
  EXPECT_EQ(doWebSockWrite(pair.fd[0], 5, std::span<const WebPair>(&request, 1)), 0);
  char bytes[256];
  const ssize_t n = ::recv(pair.fd[1], bytes, sizeof bytes, 0);
  return std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
}

// The first message that comes whole, within a few passes.
std::string nextQuery() {
  WebPairArray pairs;
  for (int pass = 0; pass < 3; ++pass)
    if (getquerystring(1, &pairs) == 1) return pairs[0].value;
  return "<none>";
}

// Times in memory are not cut to 32 bits: a request read after 2038 is the
// latest activity of its connection.
TEST_F(WebListenerTest, ARequestReadAfter2038IsItsConnectionsLatestActivity) {
  FakeClock clock(0x80000000LL + 100);
  ASSERT_EQ(setupcomm(1), 0);
  const int fd = acceptedClient();
  sendQuery(fd, "late=1");
  ASSERT_EQ(nextQuery(), "late=1");
  const ConnSlot* slot = findConnection(replySocket());
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->lastIoTime, clock.now());
}

// A client that sends its message a few bytes at a time holds up no other:
// what has arrived is kept while the others are served, and the connection is
// closed when its message is not whole in time.
TEST_F(WebListenerTest, ASlowClientHoldsUpNoOther) {
  FakeClock clock(1'700'000'000);
  LogCapture log;
  ASSERT_EQ(setupcomm(1), 0);
  const int slow = acceptedClient();
  const int quick = acceptedClient();
  const std::string message = framed("slow=1");
  ASSERT_EQ(::send(slow, message.data(), 5, 0), 5);
  sendQuery(quick, "quick=1");
  EXPECT_EQ(nextQuery(), "quick=1");
  EXPECT_EQ(openConnectionCount(), 2);
  ASSERT_EQ(::send(slow, message.data() + 5, message.size() - 5, 0),
            static_cast<ssize_t>(message.size() - 5));
  EXPECT_EQ(nextQuery(), "slow=1");

  ASSERT_EQ(::send(slow, message.data(), 5, 0), 5);
  WebPairArray pairs;
  EXPECT_EQ(getquerystring(1, &pairs), 0);
  EXPECT_EQ(openConnectionCount(), 2);
  clock.advance(WEB_READ_SECONDS);
  EXPECT_EQ(getquerystring(1, &pairs), 0);
  EXPECT_EQ(openConnectionCount(), 1);
  char byte;
  EXPECT_EQ(::recv(slow, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_NE(log.text().find("no whole message within"), std::string::npos) << log.text();
}

// The framed bytes of a reply with that page.
std::vector<std::uint8_t> framedReply(const std::string& page) {
  const WebPair pair{"", page};
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(buildWebMessage(std::span<const WebPair>(&pair, 1), &bytes), 0);
  return bytes;
}

// The page of the next reply on the client's socket.
std::string readReply(int fd) {
  WebPairArray pairs;
  if (WebSockReadPairs(fd, 10, &pairs, 1) != 0 || pairs.size() != 1) return "<no reply>";
  return pairs[0].value;
}

// A small send buffer on the agent's end, so that a reply of half a megabyte
// cannot fit in it and the client's receive buffer together; or a large one
// again, so that the reply goes out in a few steps.
void setSendBuffer(int agentEnd, int size) {
  ASSERT_EQ(::setsockopt(agentEnd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

constexpr std::size_t kLargePage = 512 * 1024;
constexpr int kSmallBuffer = 4096;
constexpr int kLargeBuffer = 1024 * 1024;

void WebListenerTest::queueLargeReply(int peer, int seconds, int* agentEnd) {
  sendQuery(peer, "idle=1");
  ASSERT_EQ(nextQuery(), "idle=1");
  *agentEnd = replySocket();
  setSendBuffer(*agentEnd, kSmallBuffer);
  ASSERT_EQ(queueReply(*agentEnd, framedReply(std::string(kLargePage, 'p')), seconds), 0);
}

// A peer that does not read its reply: the reply waits beside its
// connection, which sends nothing more to serve meanwhile, and the others
// are served. The reply goes out whole once the peer reads.
TEST_F(WebListenerTest, APeerThatReadsNoReplyHoldsUpNoOther) {
  ASSERT_EQ(setupcomm(1), 0);
  const int idle = acceptedClient();
  const int other = acceptedClient();
  int idleEnd = -1;
  ASSERT_NO_FATAL_FAILURE(queueLargeReply(idle, 10, &idleEnd));
  ASSERT_TRUE(replyPending(idleEnd)) << "the reply must be more than the sockets hold";

  sendQuery(idle, "again=1");
  sendQuery(other, "other=1");
  EXPECT_EQ(nextQuery(), "other=1");
  ASSERT_EQ(queueReply(replySocket(), framedReply("page of other"), 10), 0);
  EXPECT_EQ(readReply(other), "page of other");
  EXPECT_TRUE(replyPending(idleEnd)) << "the idle peer is still held";
  EXPECT_EQ(openConnectionCount(), 2);

  setSendBuffer(idleEnd, kLargeBuffer);
  std::string page;
  std::thread reader([&] { page = readReply(idle); });
  std::string next;
  WebPairArray pairs;
  for (int pass = 0; pass < 10000 && next.empty(); ++pass)
    if (getquerystring(1, &pairs) == 1) next = pairs[0].value;
  reader.join();
  EXPECT_TRUE(page == std::string(kLargePage, 'p')) << page.size() << " bytes";
  EXPECT_EQ(next, "again=1") << "its next request is read once the reply is out";
  EXPECT_FALSE(replyPending(idleEnd));
}

// While a peer's reply is still going out, its next request is not read: a
// peer that reads nothing cannot have page after page queued behind it.
TEST_F(WebListenerTest, APeerThatReadsNoReplyGetsNoNextRequestServed) {
  ASSERT_EQ(setupcomm(1), 0);
  const int idle = acceptedClient();
  int idleEnd = -1;
  ASSERT_NO_FATAL_FAILURE(queueLargeReply(idle, 10, &idleEnd));
  ASSERT_TRUE(replyPending(idleEnd)) << "the reply must be more than the sockets hold";
  sendQuery(idle, "again=1");
  WebPairArray pairs;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(getquerystring(0, &pairs), 0);
  }
  EXPECT_TRUE(replyPending(idleEnd));
  EXPECT_EQ(openConnectionCount(), 1);
}

// A reply not out by its deadline closes its connection; so does a peer
// that goes away with its reply half sent.
TEST_F(WebListenerTest, AReplyThatCannotGoOutClosesItsConnection) {
  FakeClock clock(1'700'000'000);
  LogCapture log;
  ASSERT_EQ(setupcomm(1), 0);
  struct Case {
    const char* name;
    bool peerCloses;  // else the deadline passes
  };
  for (const Case& c : {Case{"deadline passes", false}, Case{"peer goes away", true}}) {
    SCOPED_TRACE(c.name);
    const int idle = acceptedClient();
    int idleEnd = -1;
    ASSERT_NO_FATAL_FAILURE(queueLargeReply(idle, 10, &idleEnd));
    ASSERT_TRUE(replyPending(idleEnd));
    WebPairArray pairs;
    if (c.peerCloses) {
      // Closed with bytes unread: the agent's next write is reset.
      ::close(idle);
      std::erase(clients_, idle);
    } else {
      clock.advance(9);
      EXPECT_EQ(getquerystring(0, &pairs), 0);
      EXPECT_EQ(openConnectionCount(), 1) << "not yet";
      clock.advance(1);
    }
    for (int pass = 0; pass < 3 && openConnectionCount() > 0; ++pass) getquerystring(1, &pairs);
    EXPECT_EQ(openConnectionCount(), 0);
    EXPECT_FALSE(replyPending(idleEnd));
  }
  EXPECT_NE(log.text().find("bytes written within 10 seconds"), std::string::npos) << log.text();
}

// A clock set back while a message or a reply is under way stretches
// neither's time: the connection is closed once the time passes from then on.
TEST_F(WebListenerTest, AClockSetBackStretchesNoDeadline) {
  FakeClock clock(1'700'000'000);
  LogCapture log;
  ASSERT_EQ(setupcomm(1), 0);
  struct Case {
    const char* name;
    bool replying;  // else a message half sent
  };
  for (const Case& c : {Case{"half a message", false}, Case{"a reply not read", true}}) {
    SCOPED_TRACE(c.name);
    const int peer = acceptedClient();
    WebPairArray pairs;
    int seconds = WEB_READ_SECONDS;
    if (c.replying) {
      seconds = 10;
      int agentEnd = -1;
      ASSERT_NO_FATAL_FAILURE(queueLargeReply(peer, seconds, &agentEnd));
      ASSERT_TRUE(replyPending(agentEnd));
    } else {
      const std::string message = framed("half=1");
      ASSERT_EQ(::send(peer, message.data(), 5, 0), 5);
      EXPECT_EQ(getquerystring(1, &pairs), 0);
    }
    clock.advance(-86400);
    EXPECT_EQ(getquerystring(0, &pairs), 0);
    EXPECT_EQ(openConnectionCount(), 1) << "not yet";
    clock.advance(seconds);
    for (int pass = 0; pass < 3 && openConnectionCount() > 0; ++pass) getquerystring(0, &pairs);
    EXPECT_EQ(openConnectionCount(), 0);
  }
}

// Messages waiting on one connection take turns with the other connections'.
TEST_F(WebListenerTest, AClientWithManyMessagesWaitingTakesTurns) {
  ASSERT_EQ(setupcomm(1), 0);
  const int busy = acceptedClient();
  const int other = acceptedClient();
  for (const char* query : {"busy=1", "busy=2", "busy=3"}) sendQuery(busy, query);
  sendQuery(other, "other=1");
  for (const char* query : {"busy=1", "other=1", "busy=2", "busy=3"}) {
    EXPECT_EQ(nextQuery(), query);
  }
}

void ignoreSignal(int) {}

TEST_F(WebListenerTest, ASignalDuringTheWaitIsNoFailure) {
  ASSERT_EQ(setupcomm(1), 0);
  struct sigaction quiet {};
  quiet.sa_handler = ignoreSignal;
  sigemptyset(&quiet.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &saved), 0);
  LogCapture log;
  const pthread_t waiting = ::pthread_self();
  std::thread interrupter([waiting] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(waiting, SIGUSR1);
  });
  WebPairArray pairs;
  EXPECT_EQ(getquerystring(5, &pairs), 0);
  interrupter.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(log.text().find("webcomm - getquerystring"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tallro::webagent
