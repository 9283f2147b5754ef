// Test helper: replace some system calls of the library for the life of a
// scope, e.g. to make unlink fail with EBUSY or write with ENOSPC.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// One way writing a new file can fail on its way to the disk.
struct WriteFailure {
  const char* label;
  std::function<void(SystemCalls&)> inject;
};

// The disk filling up, a write that takes nothing, a failed fsync and a failed
// close (the descriptor is closed all the same).
inline std::vector<WriteFailure> newFileWriteFailures() {
  return {
      {"disk full",
       [](SystemCalls& s) {
         s.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
       }},
      {"nothing written",
       [](SystemCalls& s) { s.write = [](int, const void*, size_t) -> ssize_t { return 0; }; }},
      {"fsync fails", [](SystemCalls& s) { s.fsync = [](int) { return failWith(EIO); }; }},
      {"close fails",
       [](SystemCalls& s) {
         s.close = [](int fd) {
           ::close(fd);
           return failWith(EIO);
         };
       }},
  };
}

// Every sync of a folder fails with `err`; a file's sync is `calls`'s (the
// real one when it has none). The other members of `calls` are kept.
inline SystemCalls failingFolderSyncs(int err = EIO, SystemCalls calls = {}) {
  std::function<int(int)> fileSync = calls.fsync;
  if (!fileSync) fileSync = [](int fd) { return ::fsync(fd); };
  calls.fsync = [err, fileSync](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return failWith(err);
    return fileSync(fd);
  };
  return calls;
}

// Every sync of a file fails with `err`; a folder's sync is the real one.
inline SystemCalls failingFileSyncs(int err = EIO) {
  SystemCalls calls;
  calls.fsync = [err](int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return ::fsync(fd);
    return failWith(err);
  };
  return calls;
}

// The file at `path` (as the library names it) is there but cannot be opened
// for reading: open gives `err`, as for a file the process may not read. With
// `err` 0 nothing is changed: what stands at the path speaks for itself.
inline SystemCalls unreadableFile(std::string path, int err = EACCES) {
  SystemCalls calls;
  if (err == 0) return calls;
  calls.open = [path = std::move(path), err](const char* opened, int flags, mode_t mode) {
    if (path == opened && (flags & O_ACCMODE) == O_RDONLY) return failWith(err);
    return ::open(opened, flags, mode);
  };
  return calls;
}

// A week file's new text (its "...TMP" file) cannot be renamed into place.
inline SystemCalls failingInstall() {
  SystemCalls calls;
  calls.rename = [](const char* from, const char* to) {
    if (std::string(from).ends_with("TMP")) return failWith(EIO);
    return ::rename(from, to);
  };
  return calls;
}

}  // namespace tallro::testing
