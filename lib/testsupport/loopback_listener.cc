#include "testsupport/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tallro::testing {
namespace {

constexpr int kBasePort = 3751;

}  // namespace

int listenLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The cast keeps 16 bits, so a port above 65535 would wrap; with base 3751 an offset may be at
  // most 61784.
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenOnFreeOffset(const std::function<int()>& pick, int attempts, int* offset) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int candidate = pick();
    // A pick of 2000 tries port 5751; a failure of any kind uses up one attempt.
    const int fd = listenLoopback(kBasePort + candidate);
    if (fd >= 0) {
      *offset = candidate;
      return fd;
    }
  }
  // *offset stays unwritten when no attempt succeeds.
  return -1;
}

}  // namespace tallro::testing
