/*
 * Checks the wrappers around socket calls: how they keep a count of descriptors, which errors they
 * hand back and which flags they preserve. Failures are injected by filling in a SystemCalls table
 * and installing it for the scope of a test, while the other tests work on real descriptors. A
 * descriptor is counted when an open is attempted and given back either by the close or by the
 * failure of the open.
 */
#include "runtime/socket_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testsupport/descriptor_budget.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

using testing::DescriptorBudget;
using testing::failWith;
using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedSystemCalls;
using testing::TempDir;

TEST(SocketCalls, OpeningKeepsTheBudgetAndAFailedOpenGivesItBack) {
  DescriptorBudget budget;
  int fd = RSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(budget.takes, 1);
  EXPECT_EQ(budget.frees, 0);
  EXPECT_EQ(RClose(fd), 0);
  EXPECT_EQ(budget.frees, 1);

  SystemCalls calls;
  calls.socket = [](int, int, int) { return failWith(EMFILE); };
  // This fails with EINTR on every call, so RAccept has to hand the interruption back; an endless
  // retry would hang the test.
  calls.accept = [](int, sockaddr*, socklen_t*) { return failWith(EINTR); };
  ScopedSystemCalls failing(calls);
  EXPECT_EQ(RSocket(AF_INET, SOCK_STREAM, 0), -1);
  EXPECT_EQ(RAccept(3, nullptr, nullptr), -1);
  // One take from the successful open plus two from the failed ones; each failure also adds a free
  // to the one from RClose.
  EXPECT_EQ(budget.takes, 3);
  EXPECT_EQ(budget.frees, 3);
}

TEST(SocketCalls, CloseIsNotRetriedAndOnlyAnOpenDescriptorGoesBack) {
  // An err of 0 lets close succeed. On Linux the descriptor is released even when close reports
  // EINTR or EIO, so a second close could hit a number that has been reused since. EBADF means
  // that nothing was open, so nothing goes back to the budget.
  struct Case {
    const char* name;
    int fd;
    int err;
    int wantCloses;
    int wantFrees;
  };
  const Case cases[] = {
      {"works", 5, 0, 1, 1},
      {"interrupted: the descriptor is gone all the same", 5, EINTR, 1, 1},
      {"I/O error", 5, EIO, 1, 1},
      {"not open", 5, EBADF, 1, 0},
      {"-1 is left alone", -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(1000);
    DescriptorBudget budget;
    int closes = 0;
    SystemCalls calls;
    calls.close = [&](int) {
      ++closes;
      return c.err ? failWith(c.err) : 0;
    };
    ScopedSystemCalls injected(calls);
    RClose(c.fd);
    EXPECT_EQ(closes, c.wantCloses);
    EXPECT_EQ(budget.frees, c.wantFrees);
    // No time slept on the fake clock: there is no pause for another try.
    EXPECT_EQ(clock.slept(), 0u);
  }
}

TEST(SocketCalls, SetNonblockKeepsTheOtherStatusFlags) {
  TempDir dir;
  // O_APPEND is the flag to watch, because F_SETFL replaces the status flags as a set and would
  // drop it if the old flags were not passed along.
  int fd = ::open((dir / "f").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(RSetNonblock(fd, 0), 0);
  EXPECT_FALSE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(RSetNonblock(fd, 1), 0);
  int flags = ::fcntl(fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);
  ::close(fd);

  LogCapture log;
  EXPECT_EQ(RSetNonblock(-1, 1), -1);  // not a descriptor: the failure is reported
  // Searching backwards from position 0 can match only at the start, so 0 means that the log
  // begins with this text.
  EXPECT_EQ(log.text().rfind("fcntl: ", 0), 0u);
}

TEST(SocketCalls, WaitReadableTellsDataFromTimeOut) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Nothing has been written yet, so the wait runs out and gives a negative errno value; with one
  // byte waiting, the same call gives 0.
  EXPECT_EQ(RWaitReadable(pair[0], 0), -ENOENT);
  ASSERT_EQ(::write(pair[1], "x", 1), 1);
  EXPECT_EQ(RWaitReadable(pair[0], 0), 0);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace tallro
