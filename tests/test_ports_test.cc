// The ports of the whole-program tests: an offset picked for a test is its own
// until the test ends, whether or not anything listens there meanwhile (a
// linked domain a test stopped starts again there). No other pick takes it,
// in this process or in another test's, however narrow the band they draw
// from; once the test has ended it is free again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "tests/server_process.h"
#include "testsupport/port_leases.h"
#include "testsupport/scoped_env.h"

namespace tallro::systest {
namespace {

constexpr std::chrono::milliseconds kShortLimit{300};

// The offset another test's pick gets (-1 none): a forked process picks it.
int pickedInAnotherProcess() {
  int ends[2];
  if (::pipe(ends) != 0) return -2;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int offset = pickFreeOffset(kShortLimit);
    ::_exit(::write(ends[1], &offset, sizeof offset) == sizeof offset ? 0 : 1);
  }
  ::close(ends[1]);
  int offset = -2;
  if (child < 0 || ::read(ends[0], &offset, sizeof offset) != sizeof offset) offset = -2;
  ::close(ends[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return offset;
}

TEST(TestPorts, AnOffsetPickedForATestIsNoOtherPicksUntilTheTestEnds) {
  const int offset = pickFreeOffset();
  ASSERT_GE(offset, 0);
  // Every pick from now on draws from that one offset.
  const std::string band = std::to_string(offset) + "-" + std::to_string(offset);
  tallro::testing::ScopedEnv narrow("TALLRO_TEST_OFFSETS", band.c_str());
  InstallationTree tree;
  ServerProcess server;
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<int()> pick;
  };
  const Case cases[] = {
      {"a second pick of the test", [] {}, [] { return pickFreeOffset(kShortLimit); }},
      {"another test's pick", [] {}, pickedInAnotherProcess},
      {"another test's pick while the server the test ran there is stopped",
       [&] {
         ASSERT_TRUE(server.start(tree, offset)) << tree.earlyOutput();
         ASSERT_GE(server.stop(), 0);
       },
       pickedInAnotherProcess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(c.pick(), -1);
  }
  // As at the end of the test: the next test's pick takes it.
  tallro::testing::releaseTestPortLeases();
  EXPECT_EQ(pickFreeOffset(kShortLimit), offset);
}

// A port another program listens on is never leased, however that program
// bound it: a server of the test started there would fail, or a client of
// the test would reach the other program. Once it stops listening the port
// can be leased.
TEST(TestPorts, APortAnotherProgramListensOnIsNotLeased) {
  struct Case {
    const char* name;
    std::uint32_t address;
    bool reuse;  // SO_REUSEADDR, as the tests' own servers bind
  };
  const Case cases[] = {
      {"on the loopback address", INADDR_LOOPBACK, false},
      {"on the loopback address, reusing it", INADDR_LOOPBACK, true},
      {"on every address", INADDR_ANY, false},
      {"on every address, reusing it", INADDR_ANY, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    if (c.reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;  // a port of the system's choosing, leased by no test
    address.sin_addr.s_addr = htonl(c.address);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    EXPECT_FALSE(tallro::testing::leasePort(port));
    ::close(fd);
    EXPECT_TRUE(tallro::testing::leasePort(port));
    tallro::testing::releaseTestPortLeases();
  }
}

}  // namespace
}  // namespace tallro::systest
