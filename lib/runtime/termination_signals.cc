#include "runtime/termination_signals.h"

#include <signal.h>

#include <csignal>

#include "runtime/logging.h"

namespace tallro {
namespace {

volatile std::sig_atomic_t received = 0;

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // stays installed: no reinstall needed
  sigaction(signal, &action, nullptr);
}

}  // namespace

void installSignalHandlers() {
  handle(SIGINT, onTerminateSignal);
  handle(SIGHUP, onTerminateSignal);
  handle(SIGTERM, onTerminateSignal);
  handle(SIGPIPE, SIG_IGN);
  handle(SIGCHLD, SIG_IGN);
}

void onTerminateSignal(int) { received = received + 1; }

int terminationSignalCount() { return received; }

void exitIfTerminationRequested() {
  if (received > 0) cleanexit();
}

bool stopSignalWaiting() {
  if (received > 0) return true;
  sigset_t pending;
  if (::sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void resetTerminationSignals() { received = 0; }

}  // namespace tallro
