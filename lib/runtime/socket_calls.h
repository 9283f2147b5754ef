// Socket calls of the message transport, the listeners and the gateway. The
// ones that open or close a descriptor keep the descriptor budget.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace tallro {

// Take a descriptor from the budget first and give it back when they fail.
int RSocket(int domain, int type, int protocol);
int RAccept(int fd, sockaddr* address, socklen_t* length);
// Closes any descriptor but -1 once (Linux releases it even when close fails,
// so a retry could close a descriptor opened meanwhile) and gives it back to
// the budget unless it was not open (EBADF). close's result; 0 for -1.
int RClose(int fd);
// With a non-zero flag adds O_NONBLOCK to the descriptor's status flags,
// keeping the others. 0, or -1 after logging the failure.
int RSetNonblock(int fd, int flag);
// 0 when readable within `seconds`, -ENOENT on time-out, select's negative
// result on error.
int RWaitReadable(int fd, int seconds);

int RSelect(int n, fd_set* readable, fd_set* writable, fd_set* failed, timeval* timeout);
ssize_t RRead(int fd, void* buffer, size_t size);
ssize_t RWrite(int fd, const void* data, size_t size);
ssize_t RRecv(int fd, void* buffer, size_t size, int flags);
ssize_t RSend(int fd, const void* data, size_t size, int flags);
int RConnect(int fd, const sockaddr* address, socklen_t length);
int RBind(int fd, const sockaddr* address, socklen_t length);
int RListen(int fd, int backlog);
int RSetsockopt(int fd, int level, int name, const void* value, socklen_t length);
int RGetsockopt(int fd, int level, int name, void* value, socklen_t* length);
int RGethostname(char* name, size_t size);
char* RStrtok(char* text, const char* separators);

}  // namespace tallro
