#include "server/watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/connections.h"
#include "server/server_hooks.h"
#include "server/server_options.h"
#include "server/test/connection_fixture.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::server::testing {
namespace {

using tallro::testing::LogCapture;

constexpr std::uint16_t CONNECT = 100;
constexpr std::uint16_t FETCH = 101;
constexpr std::uint16_t CHANGE = 102;  // the slow request of these tests
constexpr std::uint16_t USERS = 104;
constexpr int BUSY = 217;
constexpr int ERROR_REPLY = 400;

// The code of a reply's first sub-message; -1 when fewer than its two headers arrived.
int replyCode(const Bytes& reply) {
  return reply.size() >= 2 * MSG_HEADER_SIZE ? reply[12] << 8 | reply[13] : -1;
}

// True when nothing waits to be read on the client's socket.
bool nothingArrived(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The listener and loopback clients of ConnectionTest, with the watchdog
// running on a short interval. The handler stands in for the dispatcher: it
// records every message and, for request 102, runs the test's slow work with
// the watchdog armed around it, as the dispatcher arms it around a handler.
class WatchdogTest : public ConnectionTest {
 protected:
  WatchdogTest() {
    setWatchdogIntervalForTesting(std::chrono::milliseconds(50));
    EXPECT_EQ(startWatchdog(db_), 0);
    setRequestHandler(&WatchdogTest::slowHandler);
  }
  ~WatchdogTest() override {
    stopWatchdog();
    setWatchdogIntervalForTesting(std::chrono::milliseconds(0));
    slowWork() = nullptr;
  }

  // Reads one header-only reply (24 bytes) within the client's 5 seconds.
  static int readReplyCode(int fd) { return replyCode(readBytes(fd, 2 * MSG_HEADER_SIZE)); }

  static std::function<void()>& slowWork() {
    static std::function<void()> work;
    return work;
  }

  static int slowHandler(dbdom* db, NetBuf* buf, int fd) {
    recordingHandler(db, buf, fd);
    const int code = delivered().back().code;
    if (code == CHANGE && slowWork()) {
      WatchdogArmed armed;
      std::exchange(slowWork(), nullptr)();
    }
    return 0;
  }

  // A client accepted and, when asked, proven by its connect request.
  int client(bool proven) {
    const int fd = acceptedClient();
    if (proven) {
      const std::size_t before = delivered().size();
      sendBytes(fd, requestMessage(CONNECT));
      for (int turn = 0; turn < 3 && delivered().size() == before; ++turn) getInput(db_);
      EXPECT_EQ(delivered().size(), before + 1);
    }
    return fd;
  }

  // Sends the slow request on `fd` and runs turns until it was handled.
  void serveSlowRequest(int fd, std::function<void()> work) {
    slowWork() = std::move(work);
    sendBytes(fd, requestMessage(CHANGE));
    for (int turn = 0; turn < 3 && slowWork(); ++turn) getInput(db_);
    EXPECT_FALSE(slowWork()) << "the slow request was not served";
  }

  // Sends `code` on `fd` and runs turns until the handler saw it: true when it did.
  bool servedByTheLoop(int fd, std::uint16_t code) {
    const std::size_t before = delivered().size();
    sendBytes(fd, requestMessage(code));
    for (int turn = 0; turn < 3 && delivered().size() == before; ++turn) getInput(db_);
    return delivered().size() == before + 1 && delivered().back().code == code;
  }
};

TEST_F(WatchdogTest, AWaitingClientGetsTheBusyReplyWhileARequestRunsAndIsServedAfterwards) {
  struct Case {
    const char* name;
    bool proven;
    std::uint16_t code;
    int reply;            // the watchdog's answer
    bool reachesHandler;  // the resend afterwards; else the loop answers it with the error reply
  };
  const Case cases[] = {
      {"a proven peer's fetch", true, FETCH, BUSY, true},
      {"an unproven peer's connect", false, CONNECT, BUSY, true},
      {"an unproven peer's other request", false, USERS, ERROR_REPLY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int served = client(true);
    const int waiting = client(c.proven);
    int reply = -1;
    serveSlowRequest(served, [&] {
      sendBytes(waiting, requestMessage(c.code));
      reply = readReplyCode(waiting);
    });
    EXPECT_EQ(reply, c.reply);
    // The request answered by the watchdog was dropped: the loop sees only the resend.
    if (c.reachesHandler) {
      EXPECT_TRUE(servedByTheLoop(waiting, c.code));
    } else {
      const std::size_t before = delivered().size();
      sendBytes(waiting, requestMessage(c.code));
      getInput(db_);
      EXPECT_EQ(readReplyCode(waiting), ERROR_REPLY);
      EXPECT_EQ(delivered().size(), before);
    }
    EXPECT_TRUE(nothingArrived(waiting));
  }
}

TEST_F(WatchdogTest, AConnectionMadeDuringTheRequestIsAnsweredThenTakenIntoTheTable) {
  const int served = client(true);
  const int openBefore = openConnectionCount();
  int newcomer = -1;
  int reply = -1;
  serveSlowRequest(served, [&] {
    newcomer = connectClient();
    sendBytes(newcomer, requestMessage(CONNECT));
    reply = readReplyCode(newcomer);
  });
  EXPECT_EQ(reply, BUSY);
  EXPECT_TRUE(servedByTheLoop(newcomer, CONNECT));
  EXPECT_EQ(openConnectionCount(), openBefore + 1);
  EXPECT_EQ(newestSlot()->peerAddress, "127.0.0.1");
}

TEST_F(WatchdogTest, TheConnectionBeingServedIsNeverAnsweredBusy) {
  const int served = client(true);
  const int waiting = client(true);
  std::vector<int> replies;
  serveSlowRequest(served, [&] {
    // The client's next request waits behind the one being served.
    sendBytes(served, requestMessage(USERS));
    // Two answered passes: at least one ran after the request above arrived.
    for (int i = 0; i < 2; ++i) {
      sendBytes(waiting, requestMessage(FETCH));
      replies.push_back(readReplyCode(waiting));
    }
  });
  EXPECT_EQ(replies, (std::vector<int>{BUSY, BUSY}));
  EXPECT_TRUE(nothingArrived(served));
  const std::size_t before = delivered().size();
  for (int turn = 0; turn < 3 && delivered().size() == before; ++turn) getInput(db_);
  ASSERT_EQ(delivered().size(), before + 1);
  EXPECT_EQ(delivered().back().code, USERS);
}

TEST_F(WatchdogTest, BytesOfAnotherProtocolAreLeftForTheLoop) {
  const int served = client(true);
  const int browser = client(false);
  const int waiting = client(true);
  int reply = -1;
  serveSlowRequest(served, [&] {
    sendBytes(browser, textBytes("GET / HTTP/1.0\r\n\r\n"));
    sendBytes(waiting, requestMessage(FETCH));
    reply = readReplyCode(waiting);
    sendBytes(waiting, requestMessage(FETCH));
    reply = readReplyCode(waiting);
  });
  EXPECT_EQ(reply, BUSY);
  EXPECT_TRUE(nothingArrived(browser));
  getInput(db_);
  EXPECT_NE(readToEnd(browser).find("You are connected directly"), std::string::npos);
}

// What the loop would refuse or answer with the error reply is never answered
// busy: a longer message than an unproven peer may send is left for the loop,
// which refuses it; a message too short for a sub-message gets the error reply.
TEST_F(WatchdogTest, OversizedAndMalformedRequestsAreNotAnsweredBusy) {
  const Bytes tooShort = joined({outerHeader(1, 16), Bytes(4, 0)});
  // An outer header announcing `length`, then the connect request's sub-message header.
  auto announcing = [](std::uint32_t length) {
    const Bytes connect = requestMessage(CONNECT);
    return joined({outerHeader(1, length), Bytes(connect.begin() + MSG_HEADER_SIZE,
                                                 connect.begin() + 2 * MSG_HEADER_SIZE)});
  };
  struct Case {
    const char* name;
    bool proven;
    Bytes bytes;
    int reply;            // the watchdog's answer; -1: none, the loop refuses the message
    const char* refusal;  // what the loop logs then
  };
  const Case cases[] = {
      {"an unproven peer announcing more than a connect request needs", false,
       announcing(UNPROVEN_MSG_MAX_BYTES + 1), -1, "message length 65537 refused"},
      {"a proven peer announcing more than the cap", true, announcing(MSG_MAX_BYTES + 1), -1,
       "message length 16777217 refused"},
      {"a proven peer's message too short for a sub-message", true, tooShort, ERROR_REPLY, nullptr},
      {"an unproven peer's message too short for a sub-message", false, tooShort, ERROR_REPLY,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int served = client(true);
    const int waiting = client(true);
    const int odd = client(c.proven);
    int reply = -1;
    std::vector<int> busy;
    serveSlowRequest(served, [&] {
      sendBytes(odd, c.bytes);
      // Two answered passes: at least one ran after the bytes above arrived.
      for (int i = 0; i < 2; ++i) {
        sendBytes(waiting, requestMessage(FETCH));
        busy.push_back(readReplyCode(waiting));
      }
      if (c.reply >= 0) reply = readReplyCode(odd);
    });
    EXPECT_EQ(busy, (std::vector<int>{BUSY, BUSY}));
    if (c.reply >= 0) {
      EXPECT_EQ(reply, c.reply);
      EXPECT_TRUE(nothingArrived(odd));
      continue;
    }
    LogCapture log;
    getInput(db_);
    EXPECT_TRUE(closedByServer(odd));
    EXPECT_NE(log.text().find(c.refusal), std::string::npos) << log.text();
  }
}

// The readers of the worker-thread mode serve requests beside the loop: a
// long one holds nobody up, so nobody is told to come back later.
TEST_F(WatchdogTest, NothingIsAnsweredInTheWorkerThreadMode) {
  const int waiting = client(true);
  ProgramHooks hooks = serverHooks();
  hooks.threadsEnabled = [] { return 1; };
  {
    tallro::testing::ScopedHooks threads(std::move(hooks));
    // As a reader arms it around a request that outlasts the interval.
    WatchdogArmed armed;
    sendBytes(waiting, requestMessage(FETCH));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_TRUE(nothingArrived(waiting));
}

TEST_F(WatchdogTest, TheIntervalIsTheOptionTimesTheFactor) {
  setWatchdogIntervalForTesting(std::chrono::milliseconds(0));
  const std::chrono::milliseconds option = std::chrono::seconds(alarminterval());
  EXPECT_EQ(watchdogInterval(), option);
  setWatchdogFactor(WORKER_WATCHDOG_FACTOR);
  EXPECT_EQ(watchdogInterval(), option * WORKER_WATCHDOG_FACTOR);
  setWatchdogFactor(0);
  EXPECT_EQ(watchdogInterval(), option);
  // A new start begins with the factor 1.
  setWatchdogFactor(WORKER_WATCHDOG_FACTOR);
  stopWatchdog();
  ASSERT_EQ(startWatchdog(db_), 0);
  EXPECT_EQ(watchdogInterval(), option);
}

TEST_F(WatchdogTest, NothingIsAnsweredOutsideAnArmedSpan) {
  const int waiting = client(true);
  sendBytes(waiting, requestMessage(FETCH));
  answerWaitingClients(db_);
  EXPECT_TRUE(nothingArrived(waiting));
  const std::size_t before = delivered().size();
  for (int turn = 0; turn < 3 && delivered().size() == before; ++turn) getInput(db_);
  ASSERT_EQ(delivered().size(), before + 1);
  EXPECT_EQ(delivered().back().code, FETCH);
}

TEST_F(WatchdogTest, ADescriptorTheLoopClosedIsNotWatchedWhenItsNumberComesBack) {
  const int served = client(true);
  client(true);
  ConnSlot* victim = newestSlot();
  const int waiting = client(true);
  int stranger[2] = {-1, -1};
  int reused = -1;
  std::vector<int> replies;
  serveSlowRequest(served, [&] {
    // The loop closes a watched connection (an eviction, say) and the number
    // goes to something else at once: here a socket of the test's own.
    reused = victim->fd;
    shutdownConnection(victim);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stranger), 0);
    ASSERT_EQ(::dup2(stranger[0], reused), reused);
    sendBytes(stranger[1], requestMessage(FETCH));
    for (int i = 0; i < 2; ++i) {
      sendBytes(waiting, requestMessage(FETCH));
      replies.push_back(readReplyCode(waiting));
    }
  });
  EXPECT_EQ(replies, (std::vector<int>{BUSY, BUSY}));
  // Nobody read the stranger's bytes or answered them.
  EXPECT_TRUE(nothingArrived(stranger[1]));
  std::uint8_t request[2 * MSG_HEADER_SIZE];
  EXPECT_EQ(::recv(reused, request, sizeof request, MSG_DONTWAIT),
            static_cast<ssize_t>(sizeof request));
  for (int fd : {reused, stranger[0], stranger[1]}) ::close(fd);
}

// Peers that send their requests a byte at a time, each byte well inside the
// wait for the next: the drains give up in their bound and the loop, once its
// request is done, is not held until they have sent everything.
TEST_F(WatchdogTest, SlowSendersDoNotHoldTheLoopBeyondTheDrainBound) {
  constexpr int kSlowSenders = 3;
  constexpr std::size_t kPadding = 2000;
  const int served = client(true);
  std::vector<int> slow;
  for (int i = 0; i < kSlowSenders; ++i) slow.push_back(client(true));
  const Bytes request = requestMessage(FETCH, kPadding);
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::atomic<std::size_t> sentByFirst{0};
  std::vector<std::thread> senders;
  serveSlowRequest(served, [&] {
    for (int fd : slow) {
      senders.emplace_back([&, fd] {
        // The headers at once, then the rest byte by byte.
        std::size_t sent = 2 * MSG_HEADER_SIZE;
        sendBytes(fd, Bytes(request.begin(), request.begin() + sent));
        for (; sent < request.size() && !stop; ++sent) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (::send(fd, &request[sent], 1, MSG_NOSIGNAL) != 1) break;
          if (fd == slow.front()) sentByFirst = sent;
        }
        if (sent == request.size()) ++finished;
      });
    }
    // The request ends while the watchdog drains.
    while (sentByFirst < 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  // The loop got its turn back before the slow senders were through.
  EXPECT_EQ(finished.load(), 0);
  stop = true;
  for (std::thread& t : senders) t.join();
}

}  // namespace
}  // namespace tallro::server::testing
