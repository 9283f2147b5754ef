/*
 * Raises real signals in the test process to check the handlers, the termination counter and the
 * exit path. raise() returns only after a handler has run, so the count can be read straight away.
 * The counter and the signal dispositions belong to the whole process, so tests reset the counter
 * first, and those that install handlers in this process hold a SignalDispositions.
 */
#include "runtime/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/logging.h"
#include "testsupport/pending_stop.h"

namespace tallro {
namespace {

// Restores the dispositions the test changes.
class SignalDispositions {
 public:
  SignalDispositions() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  ~SignalDispositions() {
    // The old dispositions go back before the counter is cleared. The other way round, a signal
    // arriving between the two steps could still be counted and leak into the next test.
    for (size_t i = 0; i < kCount; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    resetTerminationSignals();
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGCHLD};
  static constexpr size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction saved_[kCount];
};

TEST(TerminationSignals, AHandlerOnlyCountsTheSignal) {
  SignalDispositions restore;
  resetTerminationSignals();
  installSignalHandlers();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    raise(sig);  // the process must survive the signal itself
  }
  EXPECT_EQ(terminationSignalCount(), 3);
  raise(SIGPIPE);  // ignored
  struct sigaction now;
  sigaction(SIGCHLD, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST(TerminationSignals, NothingHappensWithoutASignal) {
  resetTerminationSignals();
  exitIfTerminationRequested();
  SUCCEED();
}

// A stop waits while SIGTERM is blocked and pending, or once the library's
// handlers counted a termination signal.
TEST(TerminationSignals, AStopWaitsWhilePendingOrCounted) {
  SignalDispositions restore;
  resetTerminationSignals();
  EXPECT_FALSE(stopSignalWaiting());
  {
    testing::PendingStop stop;
    EXPECT_TRUE(stopSignalWaiting());
  }
  EXPECT_FALSE(stopSignalWaiting());
  installSignalHandlers();
  raise(SIGHUP);
  EXPECT_TRUE(stopSignalWaiting());
  resetTerminationSignals();
  EXPECT_FALSE(stopSignalWaiting());
}

void markCleanup() { std::fputs("cleaned up\n", stderr); }

TEST(TerminationSignalsDeathTest, NormalCodeEndsTheProcessCleanlyAfterASignal) {
  // The block runs in a child process, so the handlers it installs do not reach other tests. The
  // pattern is matched against stderr, and exit code 3 would mean that exitIfTerminationRequested
  // returned.
  EXPECT_EXIT(
      {
        addExitCleaner(markCleanup);
        installSignalHandlers();
        raise(SIGTERM);
        exitIfTerminationRequested();
        std::fputs("not reached\n", stderr);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "cleaned up");
}

}  // namespace
}  // namespace tallro
