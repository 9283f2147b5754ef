/*
 * Looks up an IPv4 address and connects a socket within a time limit. The two report failure
 * differently: lookupHostIPv4 returns -1 and sets errno, while connectWithin returns the errno
 * value itself.
 */
#include "runtime/tcp_connect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "runtime/socket_calls.h"

namespace tallro {

int lookupHostIPv4(const std::string& host, in_addr* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo reports most failures through its return value alone, so an errno left from
  // earlier would pass for the lookup's error.
  errno = 0;
  const int looked = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  const int err = errno;
  const bool ok = looked == 0 && found != nullptr && found->ai_family == AF_INET;
  if (ok) *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  if (found != nullptr) ::freeaddrinfo(found);
  if (ok) return 0;
  errno = err == 0 ? ENOENT : err;
  return -1;
}

int connectWithin(int socket, const sockaddr_in& peer, int timeoutMs) {
  if (RSetNonblock(socket, 1) < 0) return errno != 0 ? errno : EBADF;
  if (RConnect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  // poll, not select: a descriptor above FD_SETSIZE must not write past an fd_set.
  pollfd p{socket, POLLOUT, 0};
  // A negative timeout would make poll wait forever; raised to 0, it checks once and returns.
  const int ready = ::poll(&p, 1, std::max(timeoutMs, 0));
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  // Writable only says the attempt ended; the socket says how.
  int soError = 0;
  socklen_t length = sizeof soError;
  if (RGetsockopt(socket, SOL_SOCKET, SO_ERROR, &soError, &length) < 0) return errno;
  return soError;
}

}  // namespace tallro
