// Test helper: works in another directory for the life of a scope, as a
// program that changes into its installation root does.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

namespace tallro::testing {

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& path) {
    std::vector<char> buffer(4096);
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) previous_ = buffer.data();
    changed_ = ::chdir(path.c_str()) == 0;
  }
  ~ScopedCwd() {
    if (changed_ && !previous_.empty()) static_cast<void>(::chdir(previous_.c_str()));
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

  bool changed() const { return changed_; }

 private:
  std::string previous_;
  bool changed_ = false;
};

}  // namespace tallro::testing
