// The end of a wait that spans several polls (a request sent and its reply
// read). Polls wait in real time whatever the process clock says, so the
// deadline is kept on the same clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tallro {

class Deadline {
 public:
  explicit Deadline(std::int64_t ms)
      : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  // Milliseconds left, 0 once passed.
  int leftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end_ - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT32_MAX));
  }
  // Whole seconds left, a part of one counted as one; 0 once passed.
  int leftSeconds() const { return (leftMs() + 999) / 1000; }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace tallro
