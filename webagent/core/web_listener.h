// The web agent's listener: the CGI gateway's connections on port 3726 + N,
// kept in the connection table the calendar server uses too
// (net/connection_table.h, net/listener.h), and read one framed message at a
// time (net/gateway_message.h).
//
// The agent binds 127.0.0.1 unless a listen address names another one: the
// gateway runs on the same host. One select() pass hands the main loop the
// pairs of at most one message, so one busy client cannot hold the others
// back for longer than one request; the socket it came from is the one the
// reply goes to. Replies go out as their sockets drain (queueReply): a peer
// that does not read its reply holds up only itself, and is closed when the
// reply is not out by its deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/gateway_message.h"

namespace tallro::webagent {

// The web agent listens on 3751 + N - this: 3726 + N.
inline constexpr int WEB_PORT_DELTA = 25;
// Seconds a framed message may take to arrive whole, from its first bytes.
inline constexpr int WEB_READ_SECONDS = 10;
// Identical select() failures in a row after which the agent exits (status 1).
inline constexpr int WEB_SELECT_FAILURE_LIMIT = 101;
// The address the listener binds unless told otherwise.
inline constexpr const char* WEB_DEFAULT_LISTEN_ADDRESS = "127.0.0.1";
// Exit statuses of a listener that cannot be made: socket, bind, listen.
inline constexpr int WEB_EXIT_SOCKET = 2;
inline constexpr int WEB_EXIT_LISTENER = 1;

// The address the listener binds: a dotted IPv4 address, "0.0.0.0" for every
// local address. False, and nothing changed, for any other text.
bool setListenAddress(const std::string& address);
const std::string& listenAddress();

// The descriptors the agent may use: -1 until daemonSetup probed them (or a
// caller set them). Slots are taken up to this many (at most CONN_MAX_OPEN).
int maxSockets();
void setMaxSockets(int count);

// The listener at start-up: daemonSetup, then the listener on 3726 + N at the
// listen address (the debug line "setupcomm: ready to accept connections at
// %d (maxSockets: %d)"). 0 when it is ready; 1 after "setupcomm: cannot
// initiate connection on %d". A socket, bind or listen failure ends the
// process (WEB_EXIT_SOCKET, WEB_EXIT_LISTENER).
int setupcomm(int testMode);
// umask 077; unless `testMode`, a process group of its own and only the
// standard descriptors left (standard input and output on /dev/null); the
// agent's signal handlers (installSignals); the descriptor limit probed when
// maxSockets is not known; every slot reset.
void daemonSetup(int testMode);

// One select() pass over the listener and every connection, waiting up to
// `timeoutSeconds` (less when a reply's deadline comes first): accepts a
// waiting connection, sends more of each reply whose socket can take it, then
// takes what has arrived on each readable connection in slot order from the
// one after the connection served last (never waiting for more) until one
// message is whole. A connection whose reply is still going out is not read.
// The pair count of that message (its pairs in `pairs`, its socket the reply
// socket), or 0. A connection whose read or write failed (it closed or sent a
// malformed message), whose message was not whole WEB_READ_SECONDS after its
// first bytes, whose reply was not out by its deadline, or that select()
// reports an exception on is closed. An
// interrupted select() is no failure; other failures are logged
// ("webcomm - getquerystring: %s") and, repeated WEB_SELECT_FAILURE_LIMIT
// times with one errno, end the process with status 1.
int getquerystring(int timeoutSeconds, WebPairArray* pairs);
// Sends a framed reply on `socket` without waiting: what the socket does not
// take now stays with the connection and goes out in the passes of
// getquerystring as the socket drains, until `timeoutSeconds` from now (a
// reply queued behind one still going out shares its deadline). A socket
// that is not a connection of the table is written here within the deadline
// instead. 0 when sent or kept; else the errno of the failed send (nothing
// is kept then), or ETIMEDOUT.
int queueReply(int socket, std::vector<std::uint8_t> message, int timeoutSeconds);
// True while a reply to `socket` is still going out.
bool replyPending(int socket);
// The socket of the message getquerystring returned last; -1 after a failure.
int replySocket();
// Closes the connection of the reply socket (a reply to it could not be
// sent); nothing when there is none.
void closeReplyConnection();

// Accepts one connection: when the open connections reach maxSockets - 1 -
// maxSockets/8, the maxSockets/8 + 1 least recently active ones are closed
// first. The new socket, or -1 when none was accepted (EAGAIN silently, other
// errors logged as "acceptNewConnection: accept fail: %d - %s") or no slot was
// free. Every peer is taken: the agent listens on loopback by default, and
// the gateway's allow-list decides who reaches it.
int acceptNewConnection();

}  // namespace tallro::webagent
