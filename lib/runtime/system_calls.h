// The thin layer through which the library reaches the kernel for files,
// descriptors and sockets. Production code uses the real calls; tests swap
// single entries to inject failures (EINTR, ETIMEDOUT, ENOSPC, EIO ...).
//
// Outside it, on purpose: the reads of directory entries (opendir, readdir)
// and the entries a tree removal takes below its top (openat, fstatat,
// unlinkat: the top's rmdir and the sync of its folder go through here), the
// site key's link into place, the process set-up (dup2, chdir, daemon
// descriptors) and the router's pipes and socket flags. A fault to inject
// there needs its call here first.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

namespace tallro {

struct SystemCalls {
  std::function<int(const char* path)> unlink;
  std::function<int(const char* path, struct stat* buf)> stat;
  std::function<int(const char* path, struct stat* buf)> lstat;
  std::function<int(const char* from, const char* to)> rename;
  // Renames without replacing an existing target (EEXIST when it exists).
  std::function<int(const char* from, const char* to)> renameNoReplace;
  std::function<int(const char* path, int flags, mode_t mode)> open;
  std::function<int(int fd)> close;
  std::function<int(int fd, struct stat* buf)> fstat;
  std::function<int(const char* path, mode_t mode)> chmod;
  std::function<int(const char* path)> utimeNow;  // access and modification time := now
  std::function<ssize_t(int fd, void* buffer, size_t size)> read;
  std::function<ssize_t(int fd, void* buffer, size_t size, off_t offset)> pread;
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, off_t length)> ftruncate;
  std::function<int(const char* path, mode_t mode)> mkdir;
  std::function<int(const char* path)> rmdir;
  // fcntl(2) with an int argument (F_GETFL, F_SETFL and the like).
  std::function<int(int fd, int command, int argument)> fcntl;
  std::function<off_t(int fd, off_t offset, int whence)> lseek;
  // flock(2): LOCK_SH, LOCK_EX, LOCK_UN, with LOCK_NB to not wait.
  std::function<int(int fd, int operation)> flock;
  std::function<int(int domain, int type, int protocol)> socket;
  std::function<int(int fd, sockaddr* address, socklen_t* length)> accept;
  std::function<ssize_t(int fd, void* buffer, size_t size, int flags)> recv;
  std::function<ssize_t(int fd, const void* data, size_t size, int flags)> send;
};

// The kernel's calls.
SystemCalls realSystemCalls();

// Installs a table; empty members take the real call.
void installSystemCalls(SystemCalls calls);

// The table in use.
const SystemCalls& sys();

}  // namespace tallro
