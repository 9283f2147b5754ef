// Reaching a loopback peer: a name looked up to its IPv4 address, a connect
// that a listener takes, and one that nobody listens for reported as such.
#include "runtime/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testsupport/loopback_listener.h"

namespace tallro {
namespace {

sockaddr_in loopbackPort(int port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return peer;
}

TEST(TcpConnectTest, LocalhostIsLookedUpAsLoopback) {
  in_addr address{};
  ASSERT_EQ(lookupHostIPv4("localhost", &address), 0);
  EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(TcpConnectTest, AListenerIsReachedAndAClosedPortRefuses) {
  constexpr int kBase = 20000;
  int offset = 0;
  const int listener = testing::listenOnFreeOffset(kBase, &offset);
  ASSERT_GE(listener, 0);
  const int reached = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connectWithin(reached, loopbackPort(kBase + offset), 5000), 0);
  EXPECT_NE(::fcntl(reached, F_GETFL) & O_NONBLOCK, 0);  // left non-blocking
  ::close(reached);
  ::close(listener);
  const int refused = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connectWithin(refused, loopbackPort(kBase + offset), 5000), ECONNREFUSED);
  ::close(refused);
}

}  // namespace
}  // namespace tallro
