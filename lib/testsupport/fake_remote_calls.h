// Test helper: install a remote-call table for the life of a scope. Start from
// an empty table (every call fails) and fill in the calls a test needs. The
// table installed before comes back at the end: a later test of the same
// process (a protocol client's) keeps its calls, its buffers freed with them.
#pragma once

#include "store/remote_calls.h"

namespace tallro::testing {

class FakeRemoteCalls {
 public:
  explicit FakeRemoteCalls(RemoteCalls calls) : previous_(installedRemoteCalls()) {
    installRemoteCalls(std::move(calls));
  }
  ~FakeRemoteCalls() { installRemoteCalls(std::move(previous_)); }
  FakeRemoteCalls(const FakeRemoteCalls&) = delete;
  FakeRemoteCalls& operator=(const FakeRemoteCalls&) = delete;

 private:
  RemoteCalls previous_;
};

}  // namespace tallro::testing
