// The library's handlers for the termination signals. A handler only counts
// the signal; the process ends from normal code that asks
// exitIfTerminationRequested, so no exit runs inside a signal handler.
#pragma once

namespace tallro {

// SIGINT, SIGHUP and SIGTERM to onTerminateSignal; SIGPIPE and SIGCHLD ignored.
void installSignalHandlers();
// Counts the signal. Async-signal-safe.
void onTerminateSignal(int signal);
// How many termination signals have arrived.
int terminationSignalCount();

// When a termination signal has arrived, ends the process through cleanexit (status 0). Call it
// where work can stop safely.
void exitIfTerminationRequested();

// True when a stop waits: SIGTERM or SIGINT pending while blocked (as a server
// keeps them while it serves a request), or a termination signal counted
// above. Work whose length the data decides (a tree removal, a walk) checks it
// and gives up, so that a stop is obeyed within seconds whatever runs.
bool stopSignalWaiting();

// Installs `handler` (or SIG_IGN, SIG_DFL) for the signal with an empty
// handler mask and these sa_flags (SA_RESTART or 0).
void setSignalAction(int signal, void (*handler)(int), int flags);

// Test seam: forget the signals received.
void resetTerminationSignals();

}  // namespace tallro
