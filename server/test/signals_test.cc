#include "server/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/termination_signals.h"
#include "server/connections.h"
#include "server/periodic_work.h"
#include "server/request_stats.h"
#include "server/server_hooks.h"
#include "server/server_options.h"
#include "server/test/connection_fixture.h"
#include "store/database_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/text_counts.h"

namespace tallro::server::testing {
namespace {

using tallro::testing::countOf;
using tallro::testing::LogCapture;
using tallro::testing::ScopedHooks;

constexpr int kHandled[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM, SIGTTOU, SIGTTIN};

void setDebugLevel(const char* level) {
  for (OptionEntry& row : serverOptions()) {
    if (std::string(row.name) == "debuglevel") row.setter(nullptr, level);
  }
}

// Waits up to 10 seconds for `done`.
template <typename Condition>
bool waitUntil(Condition done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

// Waits until the child ended, leaving it to be reaped.
void waitEnded(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

// The server's handlers in place of the test program's, which come back at the end.
class SignalsTest : public ::testing::Test {
 protected:
  SignalsTest() {
    for (std::size_t i = 0; i < std::size(kHandled); ++i)
      sigaction(kHandled[i], nullptr, &saved_[i]);
    resetSignalsForTesting();
    resetPeriodicWorkForTesting();
    resetServerOptionsForTesting();
    initRequestStats();
    clearServerStop();
    installSignals(1);
  }
  ~SignalsTest() override {
    for (std::size_t i = 0; i < std::size(kHandled); ++i)
      sigaction(kHandled[i], &saved_[i], nullptr);
    resetSignalsForTesting();
    resetPeriodicWorkForTesting();
    resetServerOptionsForTesting();
    initRequestStats();
    clearServerStop();
  }

  std::array<struct sigaction, std::size(kHandled)> saved_{};
  tallro::testing::ScopedDomains domains_;
};

TEST_F(SignalsTest, AHandlerOnlyNotesItsSignalAndTheLoopDoesTheWork) {
  dbdom* db = newdbdom(domains_.path("db/database"));
  setwritedelay(db, 900);
  struct Case {
    int signal;
    bool stops;
    const char* logged;  // by handleCaughtSignals
  };
  const Case cases[] = {
      {SIGTERM, true, "caught SIGTERM; stopping server at "},
      {SIGINT, true, "caught SIGINT; stopping server at "},
      {SIGHUP, false, "dumping state info at "},
      {SIGQUIT, false, ""},
      {SIGCHLD, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    clearServerStop();
    LogCapture log;
    std::raise(c.signal);
    EXPECT_TRUE(signalCaught(c.signal));
    EXPECT_EQ(serverStopRequested(), c.stops);
    EXPECT_EQ(log.text(), "");
    handleCaughtSignals(db);
    EXPECT_FALSE(signalCaught(c.signal));
    if (*c.logged != '\0') {
      EXPECT_EQ(countOf(log.text(), c.logged), 1u) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
    // Done once: the next turn finds nothing to do.
    const std::string before = log.text();
    handleCaughtSignals(db);
    EXPECT_EQ(log.text(), before);
  }
  EXPECT_EQ(db->writeDelay, 0);  // the SIGQUIT
  freedbdom(db);
}

// With worker threads a request runs in a thread that blocks every signal,
// while the receive thread takes the stop: the signal is then caught, not
// pending, and a tree removal that looked only at pending signals ran to its
// end however long, holding the stop. A stop the handler caught is seen by
// such a thread, and clearing the stop takes it back.
TEST_F(SignalsTest, AStopCaughtElsewhereEndsATreeRemovalInAThreadThatBlocksSignals) {
  auto removeInBlockedThread = [](const std::string& path) {
    int result = -1;
    std::thread remover([&] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      result = removeTree(path);
    });
    remover.join();
    return result;
  };
  const std::string tree = domains_.path("db/database/shared/old");
  std::filesystem::create_directories(tree + "/a/b");
  std::ofstream(tree + "/a/b/file") << "x";
  std::raise(SIGTERM);
  ASSERT_TRUE(serverStopRequested());
  EXPECT_TRUE(stopSignalWaiting());
  EXPECT_EQ(removeInBlockedThread(tree), EINTR);
  EXPECT_TRUE(std::filesystem::exists(tree + "/a/b/file"));
  clearServerStop();
  EXPECT_FALSE(stopSignalWaiting());
  EXPECT_EQ(removeInBlockedThread(tree), 0);
  EXPECT_FALSE(std::filesystem::exists(tree));
}

TEST_F(SignalsTest, SighupDumpsTheStateWithTheStatisticsAndStartsThemAgain) {
  countHit(101);
  countHit(101);
  LogCapture log;
  std::raise(SIGHUP);
  handleCaughtSignals(nullptr);
  EXPECT_NE(log.text().find("statistics on client requests\n  GETEVNT_REQ:hits: 2\t"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(requestStats(101)->hits, 0u);
}

TEST_F(SignalsTest, SigquitKeepsTheConfiguredDelayEvenWhenItComesTwiceBeforeAPass) {
  struct Case {
    int signals;
  };
  const Case cases[] = {{1}, {2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signals);
    resetPeriodicWorkForTesting();
    dbdom* db = newdbdom(domains_.path("db/database"));
    setwritedelay(db, 900);
    for (int i = 0; i < c.signals; ++i) {
      std::raise(SIGQUIT);
      handleCaughtSignals(db);
    }
    EXPECT_EQ(db->writeDelay, 0);
    EXPECT_EQ(pendingWriteDelay(), 900);
    freedbdom(db);
  }
}

pid_t exitedChild = -1;
int exitedStatus = 0;
int exitReports = 0;
void noteExit(pid_t pid, int status) {
  exitedChild = pid;
  exitedStatus = status;
  ++exitReports;
}

TEST_F(SignalsTest, SigchldReportsAWatchedChildByItsPidAndNoOtherChild) {
  ScopedHooks hooks(serverHooks());
  setDebugLevel("3");
  exitedChild = -1;
  exitReports = 0;
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t router = ::fork();
  ASSERT_GE(router, 0);
  if (router == 0) {
    char byte;
    ::close(hold[1]);
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(5);
  }
  ::close(hold[0]);
  watchChild(router, "taly.forward", noteExit);

  // Another child (a mailer, say) ends first: the router is not taken for it.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) ::_exit(0);
  waitEnded(other);
  ASSERT_TRUE(waitUntil([] { return signalCaught(SIGCHLD); }));
  {
    LogCapture log;
    handleCaughtSignals(nullptr);
    EXPECT_EQ(exitReports, 0);
    EXPECT_NE(log.text().find("caught SIGCHLD from sendmail?"), std::string::npos) << log.text();
  }
  ASSERT_EQ(::waitpid(other, nullptr, 0), other);

  ::close(hold[1]);
  waitEnded(router);
  ASSERT_TRUE(waitUntil([] { return signalCaught(SIGCHLD); }));
  LogCapture log;
  handleCaughtSignals(nullptr);
  EXPECT_EQ(exitReports, 1);
  EXPECT_EQ(exitedChild, router);
  EXPECT_TRUE(WIFEXITED(exitedStatus) && WEXITSTATUS(exitedStatus) == 5) << exitedStatus;
  EXPECT_NE(log.text().find("caught SIGCHLD; taly.forward PID " + std::to_string(router)),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("from sendmail?"), std::string::npos) << log.text();
  // Reported once: the pid is forgotten.
  std::raise(SIGCHLD);
  handleCaughtSignals(nullptr);
  EXPECT_EQ(exitReports, 1);
}

// The connection fixture with the server's handlers installed; the loop's
// periodic work plays the part of a long step.
class LoopSignalsTest : public ConnectionTest {
 protected:
  LoopSignalsTest() {
    for (std::size_t i = 0; i < std::size(kHandled); ++i)
      sigaction(kHandled[i], nullptr, &saved_[i]);
    resetSignalsForTesting();
    installSignals(1);
  }
  ~LoopSignalsTest() override {
    for (std::size_t i = 0; i < std::size(kHandled); ++i)
      sigaction(kHandled[i], &saved_[i], nullptr);
    resetSignalsForTesting();
    resetPeriodicWorkForTesting();
  }

  static std::vector<std::string>& steps() {
    static std::vector<std::string> seen;
    return seen;
  }

  std::array<struct sigaction, std::size(kHandled)> saved_{};
};

TEST_F(LoopSignalsTest, ASignalDuringTheLoopsWorkWaitsForItsWaitAndIsDoneAtTheNextTurn) {
  steps().clear();
  setPeriodicWork([](dbdom*) {
    if (steps().empty()) {
      std::raise(SIGHUP);
      // Blocked until the loop waits for input: nothing cut this step short.
      steps().push_back(signalCaught(SIGHUP) ? "noted at once" : "held");
      return;
    }
    steps().push_back("next turn");
    requestServerStop();
  });
  // A connection waiting to be accepted: the first turn does not wait.
  connectClient();
  LogCapture log;
  EXPECT_EQ(receiveLoop(db_), 0);
  EXPECT_EQ(steps(), (std::vector<std::string>{"held", "next turn"}));
  EXPECT_EQ(countOf(log.text(), "dumping state info at "), 1u) << log.text();
  // The loop gives the thread its mask back.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGHUP));
}

}  // namespace
}  // namespace tallro::server::testing
