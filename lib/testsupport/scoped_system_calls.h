// Test helper: replace some system calls of the library for the life of a
// scope, e.g. to make unlink fail with EBUSY or write with ENOSPC.
#pragma once

#include <cerrno>
#include <functional>

#include "runtime/system_calls.h"

namespace tallro::testing {

class ScopedSystemCalls {
 public:
  // Members left empty keep the real call.
  explicit ScopedSystemCalls(SystemCalls calls) { installSystemCalls(std::move(calls)); }
  ~ScopedSystemCalls() { installSystemCalls(realSystemCalls()); }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;
};

// Sets errno and answers -1: the body of an injected failure.
inline int failWith(int err) {
  errno = err;
  return -1;
}

}  // namespace tallro::testing
