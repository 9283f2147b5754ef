// Test helper: a stop signal that waits for the life of a scope, the way a
// server's SIGTERM waits while it serves a request: SIGTERM is blocked in the
// calling thread and sent to it; at the end it is taken back unhandled and
// the thread's mask restored.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace tallro::testing {

class PendingStop {
 public:
  PendingStop() {
    const sigset_t stop = stopSet();
    pthread_sigmask(SIG_BLOCK, &stop, &saved_);
    pthread_kill(pthread_self(), SIGTERM);
  }
  ~PendingStop() {
    const sigset_t stop = stopSet();
    const timespec now{0, 0};
    sigtimedwait(&stop, nullptr, &now);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  PendingStop(const PendingStop&) = delete;
  PendingStop& operator=(const PendingStop&) = delete;

 private:
  static sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
  }
  sigset_t saved_;
};

}  // namespace tallro::testing
