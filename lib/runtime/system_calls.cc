/*
 * Holds one process-wide table of callable entries, through which sys() hands out the kernel
 * calls. The table starts with the real calls on first use, and installSystemCalls replaces it as
 * a whole after filling the empty entries. Each entry made here forwards its arguments and leaves
 * result and errno as the system call set them, so the retry policies stay with the callers.
 */
#include "runtime/system_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

// Names the entries that installSystemCalls fills. A new member of SystemCalls belongs here and in
// realSystemCalls; left out of this list, it would stay empty after an install that does not set
// it, and calling an empty std::function throws.
#define TALLRO_FOR_EACH_SYSCALL(X) \
  X(unlink)                        \
  X(stat)                          \
  X(lstat)                         \
  X(rename)                        \
  X(renameNoReplace)               \
  X(open)                          \
  X(close)                         \
  X(fstat)                         \
  X(chmod)                         \
  X(utimeNow)                      \
  X(read)                          \
  X(pread)                         \
  X(write)                         \
  X(fsync)                         \
  X(ftruncate)                     \
  X(mkdir)                         \
  X(rmdir)                         \
  X(fcntl)                         \
  X(lseek)                         \
  X(flock)                         \
  X(socket)                        \
  X(accept)                        \
  X(recv)                          \
  X(send)

namespace tallro {
namespace {

SystemCalls& table() {
  // Built on the first call, so that code running during static initialisation can already use
  // sys().
  static SystemCalls calls = realSystemCalls();
  return calls;
}

}  // namespace

SystemCalls realSystemCalls() {
  SystemCalls s;
  s.unlink = [](const char* path) { return ::unlink(path); };
  s.stat = [](const char* path, struct stat* buf) { return ::stat(path, buf); };
  s.lstat = [](const char* path, struct stat* buf) { return ::lstat(path, buf); };
  s.rename = [](const char* from, const char* to) { return ::rename(from, to); };
  s.renameNoReplace = [](const char* from, const char* to) {
    // The kernel checks the target and renames in one step, so no other process can create the
    // target in between. AT_FDCWD resolves relative paths as plain rename does.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  };
  s.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
  s.close = [](int fd) { return ::close(fd); };
  s.fstat = [](int fd, struct stat* buf) { return ::fstat(fd, buf); };
  s.chmod = [](const char* path, mode_t mode) { return ::chmod(path, mode); };
  // Null times set both stamps to the current time.
  s.utimeNow = [](const char* path) { return ::utimensat(AT_FDCWD, path, nullptr, 0); };
  s.read = [](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); };
  s.pread = [](int fd, void* buffer, size_t size, off_t offset) {
    return ::pread(fd, buffer, size, offset);
  };
  s.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
  s.fsync = [](int fd) { return ::fsync(fd); };
  s.ftruncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
  s.mkdir = [](const char* path, mode_t mode) { return ::mkdir(path, mode); };
  s.rmdir = [](const char* path) { return ::rmdir(path); };
  s.fcntl = [](int fd, int command, int argument) { return ::fcntl(fd, command, argument); };
  s.lseek = [](int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); };
  s.flock = [](int fd, int operation) { return ::flock(fd, operation); };
  s.socket = [](int domain, int type, int protocol) { return ::socket(domain, type, protocol); };
  s.accept = [](int fd, sockaddr* address, socklen_t* length) {
    return ::accept(fd, address, length);
  };
  s.recv = [](int fd, void* buffer, size_t size, int flags) {
    return ::recv(fd, buffer, size, flags);
  };
  s.send = [](int fd, const void* data, size_t size, int flags) {
    return ::send(fd, data, size, flags);
  };
  return s;
}

void installSystemCalls(SystemCalls calls) {
  // Gaps are filled from the real calls, not from the table in use, so entries swapped by an
  // earlier install do not survive. Installing an empty SystemCalls restores the real calls.
  const SystemCalls real = realSystemCalls();
#define TALLRO_FILL_SYSCALL(name) \
  if (!calls.name) calls.name = real.name;
  // A table with only open set, for example, gets the other 23 entries from real.
  TALLRO_FOR_EACH_SYSCALL(TALLRO_FILL_SYSCALL)
#undef TALLRO_FILL_SYSCALL
  table() = std::move(calls);
}

// The reference is to the live table, so one kept by a caller shows later installs too.
const SystemCalls& sys() { return table(); }

}  // namespace tallro
