// A FIFO whose every reader is fed a text: a read that would wait on it for a
// writer gets the text and its end instead of stalling the test, so a reader
// that should have refused the FIFO is seen to have read it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tallro::testing {

class FifoFeeder {
 public:
  // Makes the FIFO at `path`; `made()` says whether it could.
  FifoFeeder(std::string path, std::string text)
      : path_(std::move(path)), text_(std::move(text)), made_(::mkfifo(path_.c_str(), 0600) == 0) {
    // A reader that closes before the text is written must not end the test.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &oldPipe_);
    if (made_) feeder_ = std::thread([this] { feed(); });
  }
  ~FifoFeeder() {
    stop_ = true;
    if (feeder_.joinable()) feeder_.join();
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  bool made() const { return made_; }
  // How many readers were given the text.
  int fed() const { return fed_; }

 private:
  void feed() {
    while (!stop_) {
      // Opens only while a reader has the FIFO open (ENXIO otherwise).
      const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (::write(fd, text_.data(), text_.size()) > 0) ++fed_;
      ::close(fd);
    }
  }

  std::string path_;
  std::string text_;
  bool made_;
  struct sigaction oldPipe_ {};
  std::atomic<bool> stop_{false};
  std::atomic<int> fed_{0};
  std::thread feeder_;
};

}  // namespace tallro::testing
