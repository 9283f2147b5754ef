// Reaching a TCP peer by IPv4: a host name looked up to one address, and a
// connect bounded in time. Shared by the client transport and the CGI gateway.
#pragma once

#include <netinet/in.h>

#include <string>

namespace tallro {

// The IPv4 address of a host name (getaddrinfo, IPv4 only). 0, or -1 with
// errno set: the lookup's error, ENOENT when it found nothing without one.
// Threaded callers bracket it with their own resolver lock.
int lookupHostIPv4(const std::string& host, in_addr* address);

// Makes the socket non-blocking (it stays so) and connects it to `peer`
// within `timeoutMs`. 0 once the socket reports the connection made; else
// the errno of the failure, ETIMEDOUT when the time ran out. The caller closes
// the socket either way.
int connectWithin(int socket, const sockaddr_in& peer, int timeoutMs);

}  // namespace tallro
