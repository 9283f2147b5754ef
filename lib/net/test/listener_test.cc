// The shared listener: its port by the program's delta, the address it binds,
// what it takes, the allowed hosts, its failures and the descriptor limit.
#include "net/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/connection_table.h"
#include "testsupport/loopback_sockets.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::LogCapture;

using testing::boundAddress;
using testing::freeLoopbackPort;
using testing::loopbackAddress;
using testing::loopbackClient;

// The listener, test port, socket offset and connection slots outlive a single test. They are put
// back in the destructor because it also runs when an ASSERT leaves the test body early.
class ListenerTest : public ::testing::Test {
 protected:
  ~ListenerTest() override {
    closeListener();
    setListenPortForTests(-1);
    setListenerSocketOffset(0);
    resetAllSlots();
  }
};

// The port is 3751 + N - the program's delta: the web agent's 25 gives 3726 + N.
TEST_F(ListenerTest, ThePortIsTheOffsetsLessTheProgramsDelta) {
  const int port = freeLoopbackPort();
  struct Case {
    const char* name;
    int delta;
  };
  const Case cases[] = {{"the server", 0}, {"the web agent", 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Solves the port rule for the offset. With port 40000 and delta 25 the offset is 40000 - 3751
    // + 25 = 36274, and 3751 + 36274 - 25 gives 40000 again.
    setListenerSocketOffset(port - 3751 + c.delta);
    EXPECT_EQ(listenerPortFor(c.delta), port);
    ASSERT_EQ(initiateConnections("127.0.0.1", c.delta), 0);
    EXPECT_EQ(listenerPort(), port);
    EXPECT_EQ(highestSocket(), listenerFd());
    closeListener();
  }
  // Fixed numbers check the rule without the inverse used above: 3751 + 7 - 25 = 3733 and 3751 + 7
  // = 3758.
  setListenerSocketOffset(7);
  EXPECT_EQ(listenerPortFor(25), 3733);
  EXPECT_EQ(listenerPortFor(0), 3758);
}

TEST_F(ListenerTest, ADottedAddressIsBoundAloneAndAnythingElseMeansEveryAddress) {
  struct Case {
    const char* host;
    const char* bound;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"calhost", "0.0.0.0"},
  };
  // With port 0 the kernel picks a free port for each bind, so the cases cannot collide with a
  // port in use.
  setListenPortForTests(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    ASSERT_EQ(initiateConnections(c.host, 0), 0);
    EXPECT_EQ(boundAddress(listenerFd()), c.bound);
    EXPECT_NE(::fcntl(listenerFd(), F_GETFL) & O_NONBLOCK, 0);
    closeListener();
  }
}

TEST_F(ListenerTest, AnAcceptedConnectionKnowsItsPeerAndNeverBlocks) {
  setListenPortForTests(0);
  ASSERT_EQ(initiateConnections("127.0.0.1", 0), 0);
  // The stale text shows that an accept without a caller empties the string and does not leave the
  // last peer in it.
  std::string peer = "old";
  EXPECT_EQ(acceptConnection(&peer), -1);  // nobody waits
  EXPECT_EQ(peer, "");
  const int client = loopbackClient(listenerPort(), 5);
  int fd = -1;
  // The accept does not wait, so it may run before the connection is queued. A hundred tries 10 ms
  // apart allow about one second.
  for (int i = 0; i < 100 && fd < 0; ++i) {
    fd = acceptConnection(&peer);
    if (fd < 0) ::usleep(10000);
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // Outside the allowed hosts: closed at once, and so said.
  LogCapture log;
  // The matching pattern must come first, because the refusal closes the descriptor and ends its
  // use.
  EXPECT_FALSE(refuseDisallowedPeer(fd, peer, "127.0.0.*"));
  EXPECT_TRUE(refuseDisallowedPeer(fd, peer, "10.0.*.*"));
  // F_GETFD fails on a closed descriptor, which proves the close.
  EXPECT_LT(::fcntl(fd, F_GETFD), 0);
  ::close(client);
}

TEST(ListenerDeathTest, AFailedBindEndsTheProcessWithTheProgramsStatus) {
  const int port = freeLoopbackPort();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopbackAddress(port);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  setListenPortForTests(port);
  // The statement runs in a child process, so the exit, and the statuses set in the second case,
  // do not reach this one.
  EXPECT_EXIT(initiateConnections("127.0.0.1", 0), ::testing::ExitedWithCode(101),
              "bind\\(\\) failed for port");
  EXPECT_EXIT(
      {
        setListenerExits({2, 1, 1});
        initiateConnections("127.0.0.1", 25);
      },
      ::testing::ExitedWithCode(1), "bind\\(\\) failed for port");
  setListenPortForTests(-1);
  ::close(holder);
}

TEST(DescriptorLimitTest, ProbeSetsTheSoftLimitForTheTable) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // An unprivileged process cannot raise its limit above the hard one, so the expected 262 (256
  // for the table and 6 more) would be out of reach.
  if (saved.rlim_max < 262) GTEST_SKIP() << "hard limit below 262";
  EXPECT_EQ(probeDescriptorLimit(), 256);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 262u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace tallro
