/*
 * Counts termination signals in a handler and leaves acting on them to ordinary code, which asks
 * through exitIfTerminationRequested or stopSignalWaiting. The count only grows until
 * resetTerminationSignals clears it.
 */
#include "runtime/termination_signals.h"

#include <signal.h>

#include <csignal>

#include "runtime/logging.h"

namespace tallro {
namespace {

volatile std::sig_atomic_t received = 0;

// Stays installed: no reinstall needed.
void handle(int signal, void (*handler)(int)) { setSignalAction(signal, handler, SA_RESTART); }

}  // namespace

void installSignalHandlers() {
  handle(SIGINT, onTerminateSignal);
  handle(SIGHUP, onTerminateSignal);
  handle(SIGTERM, onTerminateSignal);
  handle(SIGPIPE, SIG_IGN);
  // With SIGCHLD ignored, ended children leave no zombies, and no exit status to collect.
  handle(SIGCHLD, SIG_IGN);
}

void onTerminateSignal(int) { received = received + 1; }

int terminationSignalCount() { return received; }

void exitIfTerminationRequested() {
  if (received > 0) cleanexit();
}

bool stopSignalWaiting() {
  if (received > 0) return true;
  // A blocked signal has not reached its handler, so the count alone would miss it.
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void setSignalAction(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

void resetTerminationSignals() { received = 0; }

}  // namespace tallro
