/*
 * Drives the retrying wrappers around system calls, and the file status helpers, against replaced
 * system calls. A test fills a SystemCalls table with lambdas that count, fail or pass on to the
 * real call, installs it with ScopedSystemCalls, and then compares the calls, sleeps, log text and
 * descriptor counts with what the retry rules promise. The chmod probe keeps its finding from one
 * call to the next, so tests that depend on it reset it first.
 */
#include "runtime/retrying_calls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/file_status.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/descriptor_budget.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

using testing::CatalogueRoot;
using testing::DescriptorBudget;
using testing::failWith;
using testing::FakeClock;
using testing::LogCapture;
using testing::ScopedSystemCalls;
using testing::TempDir;
using testing::writeFile;

// A call that fails with `err` the first `failures` times, then runs for real.
struct Flaky {
  int err;
  int failures;
  int calls = 0;
  // Counts every call, the successful one included: with failures = 2, calls 1 and 2 fail, call 3
  // runs, and calls ends at 3.
  bool failNow() { return ++calls <= failures; }
};

// Each error goes through unlink, rename and stat in turn. Every block has its own clock and
// Flaky, so its counts start from zero.
TEST(TransientRetry, RepeatsOnlyTransientErrorsAtMostThreeTimes) {
  struct Case {
    const char* name;
    int err;
    int failures;
    int wantCalls;
    unsigned wantSlept;
    bool wantSuccess;
  };
  const Case cases[] = {
      {"EBUSY forever: 4 calls, 3 sleeps", EBUSY, 100, 4, 3, false},
      {"EINTR once then success", EINTR, 1, 2, 1, true},
      {"EAGAIN three times then success", EAGAIN, 3, 4, 3, true},
      {"ETXTBSY forever", ETXTBSY, 100, 4, 3, false},
      {"ETIMEDOUT twice", ETIMEDOUT, 2, 3, 2, true},
      {"EACCES is not transient", EACCES, 100, 1, 0, false},
      {"ENOENT is not transient", ENOENT, 100, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f";

    {  // unlink
      writeFile(path, "x");
      FakeClock clock(1000);
      Flaky flaky{c.err, c.failures};
      SystemCalls calls;
      calls.unlink = [&](const char* p) {
        // Success reaches the real unlink, so the check on the file below sees a true effect and
        // not just a return value.
        return flaky.failNow() ? failWith(flaky.err) : realSystemCalls().unlink(p);
      };
      ScopedSystemCalls scoped(calls);
      int result = RUnlink(path);
      EXPECT_EQ(flaky.calls, c.wantCalls);
      EXPECT_EQ(clock.slept(), c.wantSlept);
      EXPECT_EQ(result == 0, c.wantSuccess);
      if (!c.wantSuccess) {
        // After the last repeat the caller must still find the error of the call itself in errno.
        EXPECT_EQ(errno, c.err);
      }
      EXPECT_EQ(std::filesystem::exists(path), !c.wantSuccess);
    }
    {  // rename
      // The unlink block has removed the file in the cases that succeed, so it is written again.
      writeFile(path, "x");
      FakeClock clock(1000);
      Flaky flaky{c.err, c.failures};
      SystemCalls calls;
      calls.rename = [&](const char* a, const char* b) {
        return flaky.failNow() ? failWith(flaky.err) : realSystemCalls().rename(a, b);
      };
      ScopedSystemCalls scoped(calls);
      EXPECT_EQ(RRename(path, dir / "g") == 0, c.wantSuccess);
      EXPECT_EQ(flaky.calls, c.wantCalls);
      EXPECT_EQ(clock.slept(), c.wantSlept);
    }
    {  // stat
      FakeClock clock(1000);
      Flaky flaky{c.err, c.failures};
      SystemCalls calls;
      calls.stat = [&](const char* p, struct stat* st) {
        return flaky.failNow() ? failWith(flaky.err) : realSystemCalls().stat(p, st);
      };
      ScopedSystemCalls scoped(calls);
      struct stat st;
      // The directory is used here because the rename block may have moved the file away.
      EXPECT_EQ(RStat(dir.path(), &st) == 0, c.wantSuccess);
      EXPECT_EQ(flaky.calls, c.wantCalls);
      EXPECT_EQ(clock.slept(), c.wantSlept);
    }
  }
}

TEST(TimedOutRetry, CreatTimingOutForeverMakesElevenCallsFourSleepsAndOneLogLine) {
  TempDir dir;
  FakeClock clock(1000);
  LogCapture log;
  int opens = 0;
  DescriptorBudget budget;
  SystemCalls calls;
  calls.open = [&](const char*, int, mode_t) {
    ++opens;
    return failWith(ETIMEDOUT);
  };
  ScopedSystemCalls scoped(calls);

  EXPECT_LT(RCreat(dir / "lock", 0400), 0);
  // The first call plus ten repeats. Only four of those repeats are preceded by a sleep.
  EXPECT_EQ(opens, 11);
  EXPECT_EQ(clock.slept(), 4u);
  EXPECT_EQ(log.text(), "tallyra: timedOut: creat ETIMEDOUT 10 times!\n");
  // The budget is charged once for the whole RCreat, not once for each of the eleven opens.
  EXPECT_EQ(budget.takes, 1);
  EXPECT_EQ(budget.frees, 1);  // the failed open gives its descriptor back
}

TEST(TimedOutRetry, TheGiveUpLineComesFromTheCatalogue) {
  CatalogueRoot catalogues;
  // The give-up line is message 6 of set 19; its %s receives the call's name and its %d the number
  // 10. The text has no line feed of its own, so the logged line ends without one.
  catalogues.write("En_US", "$set 19\n1 a\n2 b\n3 c\n4 d\n5 e\n6 %s: %d Zeitueberschreitungen\n");
  // The catalogue must be on disk before it is opened, and opened before the failing call asks for
  // the message.
  catopen("tallro");
  FakeClock clock(1000);
  LogCapture log;
  SystemCalls calls;
  calls.open = [](const char*, int, mode_t) { return failWith(ETIMEDOUT); };
  ScopedSystemCalls scoped(calls);
  TempDir dir;
  EXPECT_LT(RCreat(dir / "lock", 0400), 0);
  EXPECT_EQ(log.text(), "creat: 10 Zeitueberschreitungen");
}

TEST(TimedOutRetry, OtherErrorsAreNotRepeatedAndErrnoIsRestoredBeforeARepeat) {
  TempDir dir;
  writeFile(dir / "f", "x");
  FakeClock clock(1000);
  std::vector<int> errnoSeen;
  int chmods = 0;
  SystemCalls calls;
  calls.chmod = [&](const char* p, mode_t m) {
    // Records errno on entry. failWith leaves ETIMEDOUT behind, so a second or third entry of 42
    // shows that the wrapper put the caller's value back before repeating.
    errnoSeen.push_back(errno);
    if (++chmods <= 2) return failWith(ETIMEDOUT);
    return realSystemCalls().chmod(p, m);
  };
  ScopedSystemCalls scoped(calls);
  resetChmodProbe();
  // Set last, after the setup calls, so that nothing in between can change it.
  errno = 42;
  EXPECT_EQ(RChmod(dir / "f", 0640), 0);
  EXPECT_EQ(chmods, 3);
  EXPECT_EQ(errnoSeen, (std::vector<int>{42, 42, 42}));
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  chmods = 0;
  calls.chmod = [&](const char*, mode_t) {
    ++chmods;
    return failWith(EPERM);
  };
  ScopedSystemCalls failing(calls);
  EXPECT_EQ(RChmod(dir / "f", 0600), -1);
  EXPECT_EQ(errno, EPERM);
  // EPERM is not a timeout, so the single call is final and its errno reaches the caller.
  EXPECT_EQ(chmods, 1);
}

TEST(CloseFd, IsNeverRetriedAndGivesTheDescriptorBackUnlessItWasNotOpen) {
  struct Case {
    const char* name;
    int err;  // 0: close works
    int wantFrees;
  };
  const Case cases[] = {
      {"close works", 0, 1},
      // Linux has released the descriptor: a retry could close someone else's.
      {"EINTR", EINTR, 1},
      {"ETIMEDOUT", ETIMEDOUT, 1},
      {"EIO", EIO, 1},
      {"EBADF: nothing was open", EBADF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(1000);
    int closes = 0;
    DescriptorBudget budget;
    SystemCalls calls;
    calls.close = [&](int) {
      // The replacement never touches a real descriptor, so the 7 passed below need not be open.
      ++closes;
      return c.err ? failWith(c.err) : 0;
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(RCloseFd(7), c.err ? -1 : 0);
    // One call whatever the error, and further down no sleep either.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(budget.frees, c.wantFrees);
    EXPECT_EQ(clock.slept(), 0u);
  }
}

TEST(ChmodProbe, ChmodThatDoesNotMoveTheChangeTimeMakesEveryChmodSetTheTimes) {
  TempDir dir;
  writeFile(dir / "f", "x");
  struct Case {
    const char* name;
    bool ctimeMoves;
    bool withinTheSecond;  // the move shows only in the nanoseconds
    int wantUtimes;        // over two RChmod calls
  };
  const Case cases[] = {
      {"chmod moves the change time: no utime", true, false, 0},
      {"chmod moves it within the same second: no utime", true, true, 0},
      {"chmod keeps the change time: utime after each", false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the finding from the previous case would decide this one.
    resetChmodProbe();
    struct timespec fakeCtime = {100, 5000};
    int utimes = 0;
    SystemCalls calls;
    calls.stat = [&](const char* p, struct stat* st) {
      int r = realSystemCalls().stat(p, st);
      // Everything but the change time comes from the real file. The time is faked so that only
      // the chmod below can move it.
      st->st_ctim = fakeCtime;
      return r;
    };
    calls.chmod = [&](const char*, mode_t) {
      if (c.ctimeMoves) {
        // The time goes from 100 s 5000 ns to 100 s 6000 ns. A probe comparing whole seconds would
        // see no move and wrongly start setting the times.
        if (c.withinTheSecond)
          fakeCtime.tv_nsec += 1000;
        else
          ++fakeCtime.tv_sec;
      }
      return 0;
    };
    calls.utimeNow = [&](const char*) {
      ++utimes;
      return 0;
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(RChmod(dir / "f", 0600), 0);
    EXPECT_EQ(RChmod(dir / "f", 0600), 0);
    EXPECT_EQ(utimes, c.wantUtimes);
  }
  // The last case leaves the probe set to call utime after every chmod, which must not reach later
  // tests.
  resetChmodProbe();
}

TEST(ChmodProbe, AFailedChmodDecidesNothing) {
  TempDir dir;
  writeFile(dir / "f", "x");
  resetChmodProbe();
  long fakeCtime = 100;
  int utimes = 0;
  bool fail = true;
  SystemCalls calls;
  calls.stat = [&](const char* p, struct stat* st) {
    int r = realSystemCalls().stat(p, st);
    st->st_ctim = {fakeCtime, 0};
    return r;
  };
  calls.chmod = [&](const char*, mode_t) {
    if (fail) return failWith(EPERM);
    ++fakeCtime;
    return 0;
  };
  calls.utimeNow = [&](const char*) {
    ++utimes;
    return 0;
  };
  ScopedSystemCalls scoped(calls);
  // The change time stays put because chmod failed, not because chmod never
  // moves it; the probe must not conclude "on" from that.
  EXPECT_EQ(RChmod(dir / "f", 0600), -1);
  // From here chmod works and moves the time from 100 to 101, so the probe can reach a true
  // finding.
  fail = false;
  EXPECT_EQ(RChmod(dir / "f", 0600), 0);
  EXPECT_EQ(RChmod(dir / "f", 0600), 0);
  // Had the failed call been taken as proof, the two good calls would each have set the times.
  EXPECT_EQ(utimes, 0);
  resetChmodProbe();
}

TEST(Mkdir, ExistingDirectoryIsNotMadeAgain) {
  TempDir dir;
  int mkdirs_ = 0;
  SystemCalls calls;
  calls.mkdir = [&](const char* p, mode_t m) {
    ++mkdirs_;
    return realSystemCalls().mkdir(p, m);
  };
  ScopedSystemCalls scoped(calls);
  EXPECT_EQ(RMkdir(dir.path(), 0755), 0);
  // The directory is found before mkdir is tried, so the answer is 0 with no call made.
  EXPECT_EQ(mkdirs_, 0);
  EXPECT_EQ(RMkdir(dir / "new", 0755), 0);
  EXPECT_EQ(mkdirs_, 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new"));
  // The parent is absent. The error comes back as a negated errno value, unlike RChmod, which
  // returns -1.
  EXPECT_EQ(RMkdir(dir / "missing/child", 0755), -ENOENT);
}

TEST(FileStatus, MissingPathsAnswerUnsetOrZero) {
  TempDir dir;
  const std::string missing = dir / "missing";
  // Starts at a value no answer would give, so the 0 below proves that the failing call wrote it.
  std::int64_t size = 99;
  EXPECT_EQ(fileMtime(missing), TIME_UNSET);
  EXPECT_EQ(fileCtime(missing), TIME_UNSET);
  EXPECT_EQ(fileSizeMtime(missing, &size), TIME_UNSET);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(fileMtimeNonEmpty(missing), TIME_UNSET);
  EXPECT_EQ(fileSize(missing), 0);
  EXPECT_EQ(isDirectory(missing), 0);
  EXPECT_EQ(isOwnerReadable(missing), 0);
  EXPECT_EQ(isOwnerWritable(missing), 0);
  EXPECT_EQ(touchctime(missing), TIME_UNSET);
}

TEST(FileStatus, AnswersForFilesAndDirectories) {
  TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "full", "12345");
  ::chmod((dir / "full").c_str(), 0400);
  std::int64_t size = 0;
  EXPECT_NE(fileMtime(dir / "empty"), TIME_UNSET);
  // An empty file exists, yet gets the same answer as a missing one.
  EXPECT_EQ(fileMtimeNonEmpty(dir / "empty"), TIME_UNSET);
  EXPECT_EQ(fileSize(dir / "empty"), 0);
  // The real time is not known in advance, so the helpers are compared with each other.
  EXPECT_EQ(fileMtimeNonEmpty(dir / "full"), fileMtime(dir / "full"));
  EXPECT_EQ(fileSizeMtime(dir / "full", &size), fileMtime(dir / "full"));
  EXPECT_EQ(size, 5);
  EXPECT_EQ(fileSize(dir / "full"), 5);
  EXPECT_EQ(isOwnerReadable(dir / "full"), 1);
  EXPECT_EQ(isOwnerWritable(dir / "full"), 0);
  EXPECT_EQ(isDirectory(dir.path()), 1);
  EXPECT_EQ(isDirectory(dir / "full"), 0);
  resetChmodProbe();
  EXPECT_NE(touchctime(dir / "full"), TIME_UNSET);
  struct stat st;
  ASSERT_EQ(::stat((dir / "full").c_str(), &st), 0);
  // The file had mode 0400: touchctime leaves it at 0660 and does not put the old mode back.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  resetChmodProbe();
}

}  // namespace
}  // namespace tallro
