/*
 * Opens the TCP connection to an agent, retrying while the deadline allows. The address is
 * resolved once, before the loop, and each attempt uses that same result. On success the caller
 * owns the socket and must close it.
 */
#include "gateway/agent_connection.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>

#include "gateway/query_values.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/socket_calls.h"
#include "runtime/tcp_connect.h"

namespace tallro::gateway {

int hostAddressIfNumeric(const std::string& host, in_addr* address) {
  // A name such as "1web" passes this test, but inet_pton then refuses it and it is looked up like
  // any other name.
  if (host.empty() || !std::isdigit(static_cast<unsigned char>(host.front()))) return 0;
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ? 1 : 0;
}

int makeConnection(const std::string& host, int offset, const Deadline& deadline) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(AGENT_BASE_PORT + offset));
  if (!hostAddressIfNumeric(host, &peer.sin_addr) && lookupHostIPv4(host, &peer.sin_addr) != 0)
    return -1;
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets a new socket, because the one that failed is closed below.
    const int socket = RSocket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return -1;
    const int on = 1;
    if (RSetsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
      logprintf("makeConnection: setsockopt: %d\n", errno);
    const int err = connectWithin(socket, peer, deadline.leftMs());
    if (err == 0) return socket;
    RClose(socket);
    const bool again = (err == EAGAIN || err == ETIMEDOUT) && attempt < CONNECT_ATTEMPTS &&
                       deadline.leftMs() > 1000;
    // Set after RClose and the clock check, either of which could change errno; the caller logs
    // this value.
    errno = err;
    if (!again) return -1;
    clockSleep(1);
  }
}

}  // namespace tallro::gateway
