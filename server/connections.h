// The server's receive loop over the connection table and the listener it
// shares with the web agent (net/connection_table.h, net/listener.h).
//
// One select() loop waits on the listener and every client socket, accepts
// new connections, reads what arrived, tells the native protocol from a
// browser's "GET /" by the first bytes, and hands every complete native
// message to the request handler (the dispatcher). A message is framed by its
// 12-byte header: its announced length is checked against the cap of the
// peer (UNPROVEN_MSG_MAX_BYTES until it proved the site key, then
// MSG_MAX_BYTES), and room grows with the bytes that arrive, never with what
// the header announces; bytes read past the end of one message are kept as
// the start of the next, so two messages in one read are both served. The
// slot being served is never evicted or closed under its handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/connection_table.h"
#include "net/listener.h"
#include "protocol/net_buf.h"
#include "server/watchdog.h"

namespace tallro {
struct dbdom;
}

namespace tallro::server {

// Data-area sizes of a connection buffer: at start and after all connections
// closed, and after its own connection closed or idled.
inline constexpr std::size_t CONN_BUF_START_BYTES = 1024;
inline constexpr std::size_t CONN_BUF_IDLE_BYTES = 8192;
// The longest message a peer may announce before it proved the site key:
// far more than any connect request needs, so that 255 unproven connections
// hold little memory.
inline constexpr std::uint32_t UNPROVEN_MSG_MAX_BYTES = 64 * 1024;
// Seconds select() waits in one turn; seconds between passes that shrink old idle buffers.
inline constexpr int SELECT_WAIT_SECONDS = 4;
inline constexpr int IDLE_SHRINK_SECONDS = 1800;
// Identical select() failures in a row after which every connection is closed.
inline constexpr int SELECT_FAILURE_LIMIT = 120;

// The dispatcher's seam: answers the complete message in `buf` that arrived on
// `fd`. 0 answered, EINPROGRESS (115) when the reply's write would block (it is
// resumed by flushPendingWrites), anything else leaves the connection as it is.
using RequestHandler = int (*)(dbdom* db, NetBuf* buf, int fd);
void setRequestHandler(RequestHandler handler);
// The periodic work run after every turn of the loop.
using PeriodicWork = void (*)(dbdom* db);
void setPeriodicWork(PeriodicWork work);

// All slots free, each with a fresh buffer (1024-byte area, write time-out and
// I/O chunk from the options), kept for the life of the process. Connections
// still open are closed first.
void initConnectionTable();
// A slot's per-connection state back to that of a new connection.
inline void resetConnection(ConnSlot* slot) { resetSlot(slot, 1); }

// Opens the listener on port 3751 + the socket offset (initiateConnections
// with port delta 0); up to 5 attempts, then logs "cannot initiate connection
// on %d" and exits 102. A host name that is a dotted IPv4 address binds that
// address only (tests bind 127.0.0.1); any other binds every local IPv4
// address. Peers outside the inetRange option are refused when they connect.
int openListener(const std::string& hostName);

// Turns of getInput, the periodic work and the pending writes until the stop
// is requested; then every connection is closed. 0.
int receiveLoop(dbdom* db);
// One turn: wait up to 4 seconds, accept, read and hand complete messages to
// the handler. select()'s result: the ready count, 0, or -1.
int getInput(dbdom* db);
void acceptClient();
// Puts a connection the busy watchdog accepted into a free slot, as
// acceptClient does with its own (the descriptor is taken from the budget).
void adoptClient(int fd, const std::string& peer);
// The connections the busy watchdog may answer while the loop is busy: in
// use, not the one being served, not busy, no reply pending, no message
// partly read or kept for later.
void watchableConnections(std::vector<WatchedConnection>* out);
// Reads what arrived: 1 when a complete native message is in the slot's
// buffer (held = its length), else 0 (more to come, or the connection closed).
int readClient(ConnSlot* slot);
// 1 when the first n bytes start a native message (count 1..20, length above
// 0, either magic).
int isTalyProtocol(const std::uint8_t* data, std::size_t n);
// 1 when n is at least 5 and the data starts with "GET /".
int isHttpGet(const std::uint8_t* data, std::size_t n);
// The HTML page sent to a browser.
std::string serverPage();
// Continues every partly written reply; a failed one closes its connection.
void flushPendingWrites(dbdom* db);

// Closes the slot's connection; for the slot being served, only after its handler returned.
void shutdownConnection(ConnSlot* slot);
void closeAllConnections();
// Closes the connection with the oldest last I/O time (lowest slot on equal
// times), never the slot being served: 1 when one was closed, else 0.
int evictOldestConnection();
void markConnectTime(ConnSlot* slot);
void markIoTime(ConnSlot* slot);
inline int maxClientFd() { return highestSocket(); }
void shrinkConnectionBuffer(ConnSlot* slot);
void shrinkIdleBuffers();
void freeIdleBuffers();

// Seconds: the last accept and the last completed I/O (never moves backwards).
std::int64_t lastConnectTime();
std::int64_t lastIoTime();

// The stop flag the loop polls; safe to set from a signal handler. Clearing
// it also forgets the stop signals counted for long work (stopSignalWaiting).
void requestServerStop();
bool serverStopRequested();
void clearServerStop();

}  // namespace tallro::server
