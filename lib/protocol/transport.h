// Moving whole messages over TCP.
//
// A client (the web agent, the router, a server talking to another domain's
// server) reaches the server of a domain record on port 3751 + N: it connects,
// sends the request built in the record's buffer, waits for the reply with
// time-outs and retry rounds, and parses it. The server sends its replies with
// a bounded wait and may suspend a write or read that would block, to resume
// it from its loop later.
//
// Results: 0 done; -1 failed; -ECONNRESET no connection could be made;
// -ENETDOWN a live connection was lost; positive errno values for states a
// caller may act on: ETIMEDOUT (no complete reply in time, or a suspended
// partial read given up), EAGAIN (not writable in 10 waits in a row),
// EINPROGRESS (nothing more now; resumable, server side), EPIPE (peer closed
// during a write), EINVAL (more bytes than the header announced); -2, -3, -4
// for a received header with an incompatible version, a bad magic, a zero length.
//
// These live in their own namespace: the store declares a few of the same
// names as dispatchers through its remote-call table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message_parser.h"
#include "protocol/net_buf.h"

namespace tallro {
struct dbdom;
}

namespace tallro::wire {

// The first port; a server with port offset N listens on BASE_PORT + N.
inline constexpr int BASE_PORT = 3751;

// 1 when the record names a server host and is not the database this very
// process serves.
int isRemoteDom(const dbdom* d);

// One request and its reply: sends the message in `buf` (the record's buffer)
// with the record's retry rounds and parses the reply into `fields` (the
// count is fields->size()). 0, -1, -ECONNRESET or -ENETDOWN. `callName` names
// the calling client call for the log.
int transact(dbdom* d, NetBuf* buf, std::vector<MsgField>* fields, const char* callName);

// Sends the message in the record's buffer, connecting first when needed
// (a kept connection with bytes waiting on it is replaced by a new one). The
// whole request must be sent within tries + 1 of the record's time-outs
// (ETIMEDOUT).
int SendMsgToServer(dbdom* d);
// Reads one reply into the record's buffer: up to tries + 1 waits of the
// record's time-out, which together also bound the whole reply (ETIMEDOUT).
int ReadReply(dbdom* d);
// A connected socket to the record's server, or -1. Host names are resolved
// with getaddrinfo; a connect counts only when the socket reports no error.
int makeConnection(dbdom* d);
void CloseConnection(dbdom* d);
// Closes a kept connection that has something to read before a request goes
// out: bytes past the last reply's announced length, or a server that closed.
void dropStaleConnection(dbdom* d);

// -1, with nothing written, for a message longer than MessageSendCap().
int writeMsg(dbdom* d, NetBuf* buf, int socket, int timeoutMs, int resumable);
int doWrite(NetBuf* buf, int socket, const std::uint8_t* data, std::int64_t length, int timeoutMs,
            int resumable);
// Clients pass (time-out x 1000, 1, 0, 0); the server's busy watchdog passes
// (8192, 0, 1, 0) to drain a waiting request. The announced length is checked
// against MSG_MAX_BYTES, and the area grows with the bytes that arrive, never
// with what the header announces.
int ReadFromSocket(NetBuf* buf, int socket, int timeoutMs, int waitFirst, int discard,
                   int stepwise);
// The server's send of a reply: validateMsg, then a resumable writeMsg with the
// buffer's writeTimeout. -1, with nothing written, when validation fails or
// the reply is longer than MessageSendCap().
int SendReply(dbdom* d, NetBuf* buf, int socket);

// 1 when the first field is a busy reply (217).
int IsBusyReply(const std::vector<MsgField>& fields);
// The one-time "cannot connect" / "lost connection" message of a record.
void reportConnError(dbdom* d, int result);

// "host[:N]": the host part and N (0 without a colon or when no digit follows
// it; then the whole text is the host).
void SplitHostPort(std::string_view text, std::string* host, int* n);
// The IPv4 address in network order when the text starts with a digit and is
// a dotted address; -1 otherwise.
std::int64_t HostAddress(std::string_view text);

// Bracket every host-name lookup; the lock also takes one descriptor from the
// server's budget for the lookup's time.
void LockResolver();
void UnlockResolver();

// The SIGPIPE handler's flag.
void setPipeBroken();
int TakePipeBroken();

// The trace level deciding whether low-level read and write errors are printed.
void setNetTraceLevel(int level);
int netTraceLevel();

// "Bad magic number" (-3), "Incompatible client version" (-2), "General
// error" (-1), else "Unknown error".
const char* HeaderErrorText(int code);

}  // namespace tallro::wire
