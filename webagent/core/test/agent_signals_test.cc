/*
 * Checks which signals ask the agent's loop to stop and which leave it alone. Each test calls
 * installSignals and then either raises signals in its own process or reads back the installed
 * actions.
 */
#include "webagent/core/agent_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace tallro::webagent {
namespace {

class AgentSignalsTest : public ::testing::Test {
 protected:
  AgentSignalsTest() { resetStopSignal(); }
  ~AgentSignalsTest() override {
    // Signal actions outlive a test, so these go back to their defaults.
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_DFL);
    resetStopSignal();
  }
};

// A stop only sets the flag the loop reads; the process goes on until then.
TEST_F(AgentSignalsTest, StopsAreNotedForTheLoop) {
  installSignals(false);
  EXPECT_EQ(stopSignal(), 0);
  ::raise(SIGHUP);
  ::raise(SIGQUIT);
  ::raise(SIGPIPE);
  ::raise(SIGALRM);
  // The default action of these four would end the process, so reaching this line already shows
  // that they were taken over.
  EXPECT_EQ(stopSignal(), 0) << "no effect";
  ::raise(SIGTERM);
  EXPECT_EQ(stopSignal(), SIGTERM);
  EXPECT_EQ(stopExitStatus(stopSignal()), 0);
  ::raise(SIGINT);
  // The later stop replaces the noted SIGTERM, and the exit status changes from 0 to 1 with it.
  EXPECT_EQ(stopSignal(), SIGINT);
  EXPECT_EQ(stopExitStatus(stopSignal()), 1);
}

// A stop cuts the loop's wait short instead of letting it run on.
TEST_F(AgentSignalsTest, AStopInterruptsAWait) {
  installSignals(false);
  struct sigaction action {};
  sigaction(SIGTERM, nullptr, &action);
  // With SA_RESTART some interrupted calls would resume by themselves, and the loop would not get
  // to read the flag.
  EXPECT_EQ(action.sa_flags & SA_RESTART, 0);
  sigaction(SIGINT, nullptr, &action);
  EXPECT_EQ(action.sa_flags & SA_RESTART, 0);
}

TEST_F(AgentSignalsTest, TerminalSignalsKeepTheirActionInTestMode) {
  struct Case {
    bool testMode;
    bool ignored;
  } const cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.testMode);
    ::signal(SIGTTIN, SIG_DFL);
    ::signal(SIGTTOU, SIG_DFL);
    // Both actions were just set to the default, so the ignoring left by the first case cannot
    // leak into the second.
    installSignals(c.testMode);
    for (int sig : {SIGTTIN, SIGTTOU}) {
      struct sigaction action {};
      sigaction(sig, nullptr, &action);
      EXPECT_EQ(action.sa_handler == SIG_IGN, c.ignored) << sig;
    }
  }
}

}  // namespace
}  // namespace tallro::webagent
