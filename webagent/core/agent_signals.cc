/*
 * Installs the process's signal handlers and keeps the latest stop signal in one flag, which
 * ordinary code polls through stopSignal.
 */
#include "webagent/core/agent_signals.h"

#include <signal.h>

#include <csignal>

#include "runtime/termination_signals.h"

namespace tallro::webagent {
namespace {

// A handler may safely write only a flag of this type.
volatile std::sig_atomic_t caught = 0;

void noteStop(int signal) { caught = signal; }
void noEffect(int) {}

}  // namespace

void installSignals(bool testMode) {
  setSignalAction(SIGINT, noteStop, 0);
  setSignalAction(SIGTERM, noteStop, 0);
  // With SA_RESTART, restartable calls carry on after these two signals.
  setSignalAction(SIGQUIT, noEffect, SA_RESTART);
  setSignalAction(SIGHUP, noEffect, SA_RESTART);
  setSignalAction(SIGALRM, SIG_IGN, 0);
  // Writing to a closed connection then fails with EPIPE instead of ending the process.
  setSignalAction(SIGPIPE, SIG_IGN, 0);
  if (!testMode) {
    setSignalAction(SIGTTIN, SIG_IGN, 0);
    setSignalAction(SIGTTOU, SIG_IGN, 0);
  }
}

int stopSignal() { return caught; }

int stopExitStatus(int signal) { return signal == SIGINT ? 1 : 0; }

void resetStopSignal() { caught = 0; }

}  // namespace tallro::webagent
