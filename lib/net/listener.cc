/*
 * Makes the process's listening socket, accepts connections from it and turns away peers that the
 * host list refuses. The descriptor lives in the shared connection table, where -1 means no
 * listener, and each change made to it here is followed by noteSocketsChanged. The exit statuses,
 * socket offset and port override are process-wide settings read while initiateConnections runs,
 * so they must be set before it. An accepted socket belongs to the caller.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/address_patterns.h"
#include "net/connection_table.h"
#include "protocol/transport.h"
#include "runtime/logging.h"
#include "runtime/socket_calls.h"

namespace tallro {
namespace {

ListenerExits exits;
int socketOffset = 0;
int portOverride = -1;

}  // namespace

void setListenerExits(const ListenerExits& statuses) { exits = statuses; }
void setListenerSocketOffset(int offset) { socketOffset = offset; }

int listenerPortFor(int portDelta) {
  // An override of 0 counts as set and asks the system for a free port. Otherwise an offset of 2
  // and a delta of 25 give 3751 + 2 - 25 = 3728.
  return portOverride >= 0 ? portOverride : wire::BASE_PORT + socketOffset - portDelta;
}

int initiateConnections(const std::string& hostName, int portDelta) {
  const int fd = RSocket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    const int err = errno;
    logmsg("initiateConnections: socket %d (%s)", err, std::strerror(err));
    exitprocess(exits.socket);
  }
  const int on = 1;
  // Lets a restart bind while old connections linger in TIME_WAIT. A failure of this option or the
  // next is logged and the listener is still made.
  if (RSetsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    const int err = errno;
    logmsg("initiateConnections: setsockopt reuse %d (%s)", err, std::strerror(err));
  }
  // Accepted connections inherit it. A reply longer than one I/O chunk goes
  // out in several writes; under Nagle's rule each after the first would wait
  // for the client's delayed ack.
  if (RSetsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
    const int err = errno;
    logmsg("initiateConnections: setsockopt nodelay %d (%s)", err, std::strerror(err));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  const std::int64_t numeric = wire::HostAddress(hostName);
  // Stored without htonl, so the value has to be in network byte order already; a negative result
  // keeps INADDR_ANY.
  if (numeric >= 0) address.sin_addr.s_addr = static_cast<in_addr_t>(numeric);
  const int port = listenerPortFor(portDelta);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (RBind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    logmsg("bind() failed for port %d (%s)", port, std::strerror(errno));
    exitprocess(exits.bind);
  }
  // The system's full backlog: a burst of connections must not lose SYNs.
  if (RListen(fd, SOMAXCONN) < 0) {
    const int err = errno;
    logmsg("listen failed with errno %d (%s)", err, std::strerror(err));
    exitprocess(exits.listen);
  }
  RSetNonblock(fd, 1);
  connTable().listener = fd;
  noteSocketsChanged();
  return 0;
}

void closeListener() {
  ConnTable& table = connTable();
  if (table.listener >= 0) RClose(table.listener);
  table.listener = -1;
  noteSocketsChanged();
}

int listenerFd() { return connTable().listener; }

int listenerPort() {
  const int listener = connTable().listener;
  if (listener < 0) return -1;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Asks the system, because with an override of 0 the port it chose is known only there.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) < 0) return -1;
  return ntohs(address.sin_port);
}

void setListenPortForTests(int port) { portOverride = port; }

int acceptConnection(std::string* peer) {
  peer->clear();
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int fd = RAccept(connTable().listener, reinterpret_cast<sockaddr*>(&address), &length);
  if (fd < 0) return -1;
  char text[INET_ADDRSTRLEN] = "";
  if (address.sin_family == AF_INET &&
      ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr) {
    *peer = text;
  }
  // Reads never block the loop: a stalled peer simply has nothing to read.
  RSetNonblock(fd, 1);
  return fd;
}

bool refuseDisallowedPeer(int fd, const std::string& peer, std::string_view allowedHosts) {
  // False leaves fd open and with the caller; after true it is closed and must not be used again.
  if (!isHostRefused(peer, allowedHosts)) return false;
  debuglog("refused connection from %s", peer.c_str());
  RClose(fd);
  return true;
}

int probeDescriptorLimit() {
  constexpr int TABLE_PLUS_SPARE = CONN_TABLE_SIZE + 6;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    rlimit wanted = limit;
    int result;
    // An unlimited hard limit compares as a huge number and takes this branch too. A hard limit of
    // 100 takes the other one and gives 100 - 6 = 94.
    if (limit.rlim_max >= static_cast<rlim_t>(TABLE_PLUS_SPARE)) {
      wanted.rlim_cur = TABLE_PLUS_SPARE;
      result = CONN_TABLE_SIZE;
    } else {
      wanted.rlim_cur = limit.rlim_max;
      result = static_cast<int>(limit.rlim_max) - 6;
    }
    // When the new limit is refused, control falls through to the count below.
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return result;
  }
  // The limit cannot be read or set: count how many descriptors open. No file
  // is made for it (a fixed name in /tmp would be anyone's to plant).
  std::vector<int> opened;
  while (opened.size() < static_cast<std::size_t>(CONN_TABLE_SIZE)) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    opened.push_back(fd);
  }
  const int count = opened.empty() ? CONN_TABLE_SIZE : static_cast<int>(opened.size());
  // Closed only after the loop: each has to stay open for the next open to run into the limit.
  for (int fd : opened) {
    if (::close(fd) < 0) std::perror("close");
  }
  return count - 6;
}

}  // namespace tallro
