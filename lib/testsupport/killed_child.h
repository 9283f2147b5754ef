// A child process for crash tests: it runs a writer and is killed with
// SIGKILL at a chosen moment.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

namespace tallro::testing {

// Forks a child that runs `body` (which must end with _exit); with a delay of
// 0 or more it is killed after that many microseconds. The child's exit
// status, -1 when it was killed, -2 when it could not be started.
inline int runKilledChild(const std::function<void()>& body, int delayMicros) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    body();
    _exit(0);
  }
  if (delayMicros >= 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tallro::testing
