// The gateway's one connection to a web agent.
#pragma once

#include <netinet/in.h>

#include <string>

#include "runtime/deadline.h"

namespace tallro::gateway {

// Connect attempts at most; the request's deadline usually ends them first.
inline constexpr int CONNECT_ATTEMPTS = 21;

// 1 with the address when the host begins with a digit and is a dotted IPv4
// address; 0 when it is a name to look up.
int hostAddressIfNumeric(const std::string& host, in_addr* address);

// A connected, non-blocking socket to port AGENT_BASE_PORT + offset of the
// host, or -1 with errno set. A connect that times out or finds no room
// (ETIMEDOUT, EAGAIN) is tried again a second later, up to CONNECT_ATTEMPTS
// times and while more than that second is left before `deadline`; any
// other failure (unknown host, refused, unreachable) ends it at once.
int makeConnection(const std::string& host, int offset, const Deadline& deadline);

}  // namespace tallro::gateway
