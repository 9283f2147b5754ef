// The web agent's signals. A handler only notes the signal; the main loop
// looks between requests and ends the process from ordinary code:
//
//   SIGINT            stop, exit status 1
//   SIGTERM           stop, exit status 0 (in test mode the caches are freed first)
//   SIGQUIT, SIGHUP   no effect
//   SIGALRM, SIGPIPE  ignored
//   SIGTTIN, SIGTTOU  ignored, except in test mode
//
// SIGINT and SIGTERM do not restart an interrupted call, so the loop's wait
// for the next request returns at once.
#pragma once

namespace tallro::webagent {

void installSignals(bool testMode);

// The stop asked for: SIGINT, SIGTERM (the later one when both came), or 0.
int stopSignal();
// The exit status of that stop: 1 for SIGINT, 0 for SIGTERM.
int stopExitStatus(int signal);

// Test seam: forget the signals caught.
void resetStopSignal();

}  // namespace tallro::webagent
