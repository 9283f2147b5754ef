// The failures of a loop's select() in a row: an interrupted call is none,
// one errno coming again and again is counted until the loop acts on it.
#pragma once

#include <cerrno>

namespace tallro {

class SelectFailures {
 public:
  // Notes a failure: -1 for EINTR (no failure), 0 for an errno other than the
  // last one, else how many times in a row the last one came again.
  int note(int err) {
    if (err == EINTR) return -1;
    if (err != errno_) {
      errno_ = err;
      repeats_ = 0;
      return 0;
    }
    return ++repeats_;
  }
  // A select() that succeeded: nothing is remembered.
  void clear() { errno_ = repeats_ = 0; }
  // The loop acted on the repeats: they count again from 0.
  void restartCount() { repeats_ = 0; }

 private:
  int errno_ = 0;
  int repeats_ = 0;
};

}  // namespace tallro
