// A web agent stand-in for gateway tests: it listens on loopback, reads one
// framed request per connection, records it, and answers with the next step
// of a script. It runs on its own thread and bounds every wait, so a test
// that goes wrong fails instead of hanging. Tests that use it link `net`.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/gateway_message.h"
#include "testsupport/loopback_listener.h"

namespace tallro::testing {

class ScriptedWebAgent {
 public:
  static constexpr int kBasePort = 3726;
  static constexpr int kIoSeconds = 5;         // a request's read, a reply's write
  static constexpr int kQuietLimitMs = 30000;  // the longest a quiet step holds on

  // Listens on 127.0.0.1, port 3726 + offset, for a free offset in 2000..9999.
  ScriptedWebAgent() {
    listener_ = listenOnFreeOffset(kBasePort, &offset_);
    if (listener_ < 0) {
      ADD_FAILURE() << "ScriptedWebAgent: no free port offset";
      return;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "ScriptedWebAgent: no pipe";
      return;
    }
    wakeRead_ = ends[0];
    wakeWrite_ = ends[1];
    thread_ = std::thread([this] { run(); });
  }
  // Stops the thread and closes the listener.
  ~ScriptedWebAgent() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stop_ = true;
    }
    if (wakeWrite_ >= 0) (void)!::write(wakeWrite_, "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, wakeRead_, wakeWrite_})
      if (fd >= 0) ::close(fd);
  }
  ScriptedWebAgent(const ScriptedWebAgent&) = delete;
  ScriptedWebAgent& operator=(const ScriptedWebAgent&) = delete;

  int offset() const { return offset_; }
  // "127.0.0.1:<offset>", as dn or hn name this agent.
  std::string hostText() const { return "127.0.0.1:" + std::to_string(offset_); }

  // The script, one step per connection in order; a connection beyond it is
  // closed after its request was read.
  void reply(WebPairArray pairs) { addStep(Step{StepKind::kPairs, std::move(pairs), {}}); }
  // Writes these bytes as the reply (a frame of a test's making), then closes.
  void replyBytes(std::vector<std::uint8_t> bytes) {
    addStep(Step{StepKind::kBytes, {}, std::move(bytes)});
  }
  void closeAfterRequest() { addStep(Step{StepKind::kClose, {}, {}}); }
  // Answers nothing and keeps the connection until the peer closes it.
  void stayQuiet() { addStep(Step{StepKind::kQuiet, {}, {}}); }

  // Every request read whole, in order.
  std::vector<WebPairArray> requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  // True once n requests were read, false after timeoutMs without.
  bool waitForRequests(std::size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> hold(mutex_);
    return received_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return requests_.size() >= n; });
  }
  int connectionsAccepted() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return accepted_;
  }

 private:
  enum class StepKind { kPairs, kBytes, kClose, kQuiet };
  struct Step {
    StepKind kind = StepKind::kClose;
    WebPairArray pairs;
    std::vector<std::uint8_t> bytes;
  };

  void addStep(Step step) {
    std::lock_guard<std::mutex> hold(mutex_);
    script_.push_back(std::move(step));
  }

  bool stopping() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return stop_;
  }

  // Until `fd` has something to read (or has closed); false when stopping or
  // after `limitMs`.
  bool waitReadable(int fd, int limitMs) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!stopping() && std::chrono::steady_clock::now() < limit) {
      pollfd polled[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(polled, 2, 100) > 0 && polled[0].revents != 0) return true;
    }
    return false;
  }

  void serve(int fd) {
    WebPairArray request;
    if (WebSockReadPairs(fd, kIoSeconds, &request, 1) != 0) return;
    Step step;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(std::move(request));
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    received_.notify_all();
    switch (step.kind) {
      case StepKind::kPairs:
        EXPECT_EQ(doWebSockWrite(fd, kIoSeconds, step.pairs), 0);
        break;
      case StepKind::kBytes:
        EXPECT_EQ(::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(step.bytes.size()));
        break;
      case StepKind::kQuiet:
        waitReadable(fd, kQuietLimitMs);
        break;
      case StepKind::kClose:
        break;
    }
  }

  void run() {
    while (waitReadable(listener_, kQuietLimitMs)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        ++accepted_;
      }
      serve(fd);
      ::close(fd);
    }
  }

  int listener_ = -1;
  int offset_ = 0;
  int wakeRead_ = -1;  // a pipe that wakes the thread to stop
  int wakeWrite_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable received_;
  std::deque<Step> script_;
  std::vector<WebPairArray> requests_;
  int accepted_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tallro::testing
