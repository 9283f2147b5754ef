// The ports of the whole-program tests: an offset picked for a test is its own
// until the test ends, whether or not anything listens there meanwhile (a
// linked domain a test stopped starts again there). No other pick takes it,
// in this process or in another test's, however narrow the band they draw
// from; once the test has ended it is free again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace tallro::systest
