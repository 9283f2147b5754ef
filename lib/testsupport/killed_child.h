// A child process for crash tests: it runs a writer and is killed with
// SIGKILL at a chosen moment.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <thread>

namespace tallro::testing {

// Forks a child that runs `body` (which must end with _exit); with a delay of
// 0 or more it is killed after that many microseconds. The child's exit
// status, -1 when it was killed, -2 when it could not be started.
// Only a test of a suite whose name ends in "Crash" may start one: the clock
// runs (scripts/test.sh) leave those suites out, since libfaketime guards file
// times with a lock that a forked child shares and a child killed at a random
// moment can leave it held, stopping the parent for good.
inline int runKilledChild(const std::function<void()>& body, int delayMicros) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string_view suite = test != nullptr ? test->test_suite_name() : "";
  if (!suite.ends_with("Crash")) {
    ADD_FAILURE() << "a test that kills a child belongs to a suite whose name ends in Crash, not "
                  << (suite.empty() ? "none" : suite);
    return -2;
  }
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
