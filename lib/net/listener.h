// The listening socket of a program's connection table: one per process, on
// port 3751 + the socket offset - the program's port delta (the calendar
// server 0, the web agent 25: 3726 + N). It takes the system's full backlog
// and binds one dotted IPv4 address, or every local address.
#pragma once

#include <string>
#include <string_view>

namespace tallro {

// The statuses the process exits with when its listener cannot be made: each
// program has its own (the calendar server's are the defaults).
struct ListenerExits {
  int socket = 102;
  int bind = 101;
  int listen = 106;
};
void setListenerExits(const ListenerExits& exits);

// The socket offset N of the port.
void setListenerSocketOffset(int offset);
// The port of a listener with this delta: 3751 + N - portDelta, or the test
// seam's port.
int listenerPortFor(int portDelta);

// Makes the listener on listenerPortFor(portDelta), bound to `hostName` when
// that is a dotted IPv4 address (0.0.0.0 for every address), else to every
// local address: SO_REUSEADDR, TCP_NODELAY (connections inherit it), a
// backlog of SOMAXCONN, non-blocking. 0; a failure is logged and ends the
// process with its ListenerExits status.
int initiateConnections(const std::string& hostName, int portDelta);
// Closes the listener (shut-down and tests).
void closeListener();
int listenerFd();
// The port the listener is bound to, or -1.
int listenerPort();
// Test seam: listen on this port instead (0 = any free port); -1 goes back to
// the offset.
void setListenPortForTests(int port);

// Accepts one waiting connection on the listener: its socket (non-blocking),
// or -1 with errno set. `peer` gets the dotted address ("" when unknown).
int acceptConnection(std::string* peer);

// Closes `fd` and logs the debug line "refused connection from %s" when the
// allowed-hosts list refuses the peer (isHostRefused): true then.
bool refuseDisallowedPeer(int fd, const std::string& peer, std::string_view allowedHosts);

// The number of descriptors the program may use, from the open-file limit:
// the soft limit becomes the table's size plus 6 when the hard limit allows
// (256 is returned), else the hard limit (that minus 6). When the limit cannot
// be read or set, descriptors of /dev/null are opened to count (no file is
// made: a fixed name in /tmp would be anyone's to plant).
int probeDescriptorLimit();

}  // namespace tallro
