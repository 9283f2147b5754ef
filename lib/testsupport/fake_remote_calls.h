// Test helper: install a remote-call table for the life of a scope. Start from
// an empty table (every call fails) and fill in the calls a test needs.
#pragma once

#include "store/remote_calls.h"

namespace tallro::testing {

class FakeRemoteCalls {
 public:
  explicit FakeRemoteCalls(RemoteCalls calls) { installRemoteCalls(std::move(calls)); }
  ~FakeRemoteCalls() { installRemoteCalls(RemoteCalls{}); }
  FakeRemoteCalls(const FakeRemoteCalls&) = delete;
  FakeRemoteCalls& operator=(const FakeRemoteCalls&) = delete;
};

}  // namespace tallro::testing
