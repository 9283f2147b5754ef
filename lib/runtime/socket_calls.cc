/*
 * Wraps the socket calls and keeps the descriptor budget for those that open or close one. A
 * descriptor is taken from the budget before socket or accept runs and given back on failure;
 * RClose gives it back through RCloseFd. Socket, accept, recv and send go through the sys() table,
 * while connect, bind, select and plain reads and writes call the C library directly, so swapped
 * table entries do not reach them.
 */
#include "runtime/socket_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"

namespace tallro {

int RSocket(int domain, int type, int protocol) {
  FileDescriptorTake();
  int fd = sys().socket(domain, type, protocol);
  if (fd < 0) FileDescriptorFree();
  return fd;
}

int RAccept(int fd, sockaddr* address, socklen_t* length) {
  FileDescriptorTake();
  int accepted = sys().accept(fd, address, length);
  if (accepted < 0) FileDescriptorFree();
  return accepted;
}

int RClose(int fd) {
  if (fd == -1) return 0;
  return RCloseFd(fd);
}

int RSetNonblock(int fd, int flag) {
  // A zero flag leaves the descriptor as it is; it does not clear O_NONBLOCK.
  if (!flag) return 0;
  int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the whole set of status flags, hence the read before the write.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    logprintf("fcntl: %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

int RWaitReadable(int fd, int seconds) {
  fd_set readable;
  FD_ZERO(&readable);
  // The descriptor must lie in 0..FD_SETSIZE-1, the range an fd_set can hold.
  FD_SET(fd, &readable);
  timeval timeout{seconds, 0};
  int n = ::select(fd + 1, &readable, nullptr, nullptr, &timeout);
  if (n < 0) return n;
  return n == 0 ? -ENOENT : 0;
}

int RSelect(int n, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout) {
  return ::select(n, readable, writable, failed, timeout);
}
ssize_t RRead(int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); }
ssize_t RWrite(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
ssize_t RRecv(int fd, void* buffer, size_t size, int flags) {
  return sys().recv(fd, buffer, size, flags);
}
ssize_t RSend(int fd, const void* data, size_t size, int flags) {
  return sys().send(fd, data, size, flags);
}
int RConnect(int fd, const sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length);
}
int RBind(int fd, const sockaddr* address, socklen_t length) { return ::bind(fd, address, length); }
int RListen(int fd, int backlog) { return ::listen(fd, backlog); }
int RSetsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}
int RGetsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  return ::getsockopt(fd, level, name, value, length);
}
int RGethostname(char* name, size_t size) { return ::gethostname(name, size); }
// strtok overwrites separators in the text and remembers its place between calls; a null text
// continues the previous one.
char* RStrtok(char* text, const char* separators) { return std::strtok(text, separators); }

}  // namespace tallro
