// Test helper: a listening socket on 127.0.0.1 at base port + N, for a free N
// drawn at random from a wide range, its port leased for the running test
// (testsupport/port_leases.h): no test running at once takes it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

#include "testsupport/port_leases.h"

namespace tallro::testing {

inline constexpr int kFirstFreeOffset = 2000;
inline constexpr int kLastFreeOffset = 9999;

// The non-blocking listener, its offset in *offset; -1 when no offset of the
// range could be bound. A `receiveBuffer` above 0 is set as its SO_RCVBUF
// before it listens (a small one makes a slow reader's peer wait sooner).
inline int listenOnFreeOffset(int basePort, int* offset, int receiveBuffer = 0) {
  std::random_device seed;
  std::mt19937 pick(seed() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> offsets(kFirstFreeOffset, kLastFreeOffset);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int n = offsets(pick);
    if (!leasePort(basePort + n)) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receiveBuffer > 0)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(basePort + n));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, SOMAXCONN) == 0) {
      *offset = n;
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace tallro::testing
