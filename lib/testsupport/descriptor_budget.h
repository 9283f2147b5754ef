// Test helper: count the descriptor budget's takes and frees while in scope.
#pragma once

#include "runtime/hooks.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::testing {

class DescriptorBudget {
 public:
  DescriptorBudget() : scoped_(countingHooks()) {}
  DescriptorBudget(const DescriptorBudget&) = delete;
  DescriptorBudget& operator=(const DescriptorBudget&) = delete;

  int takes = 0;  // FileDescriptorTake calls
  int frees = 0;  // FileDescriptorFree calls

 private:
  ProgramHooks countingHooks() {
    ProgramHooks hooks;
    hooks.FileDescriptorTake = [this] { ++takes; };
    hooks.FileDescriptorFree = [this] { ++frees; };
    return hooks;
  }
  ScopedHooks scoped_;
};

}  // namespace tallro::testing
