// Test helper: directories nested many levels deep, made one level at a time
// through descriptors, so that neither the path length nor the depth limits
// how deep they go.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace tallro::testing {

// Directories "d" nested `levels` deep below the existing `dir`; with
// `companions`, each level above the deepest also holds a file "f" and an
// empty directory "empty" beside its "d". False when a step failed.
inline bool makeNestedDirs(const std::string& dir, int levels, bool companions = false) {
  int at = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool made = at >= 0;
  for (int level = 0; made && level < levels; ++level) {
    made = ::mkdirat(at, "d", 0700) == 0;
    if (made && companions) {
      const int file = ::openat(at, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      made = file >= 0 && ::close(file) == 0 && ::mkdirat(at, "empty", 0700) == 0;
    }
    const int next = made ? ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(at);
    at = next;
    made = made && at >= 0;
  }
  if (at >= 0) ::close(at);
  return made;
}

}  // namespace tallro::testing
