// The request dispatcher: every complete native message that the receive loop
// reads is answered here. The message is parsed, the peer's proof of the site
// key and the client's session stamp are checked, the work of the request
// code runs against the served database, and the reply builder of that code
// answers. The cache flags and the request statistics of the connection are
// kept on the way.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/net_buf.h"
#include "protocol/site_key.h"

namespace tallro {
struct dbdom;
}

namespace tallro::server {

// Answers the message in `buf` that arrived on `fd` (the RequestHandler of
// the connection table). 0 when answered (or nothing was to be sent),
// EINPROGRESS (115) when the reply's write would block, a positive errno from
// a failed reply, or a negative value for a refused or broken message: the
// negated request code for a refused request, -EIO for an unknown descriptor,
// -6 while a connection's broken messages are no longer answered, or the
// parser's failure. A malformed message (one that does not parse, or is too
// short for its first sub-message) gets the error reply, up to
// NET_ERROR_ANSWERS in a row; a wrong version or magic is only logged.
int dispatchRequest(dbdom* db, NetBuf* buf, int fd);

// Reads the record of the nonces of the connect proofs earlier servers took
// under the site key (loadServerSiteKey) and writes it anew, whole: what it
// held, or, when it could not be trusted, that proofs dated up to a window
// past this start are unknown. Called before the port opens, so that a start
// stopped before any client came leaves a record the next start trusts.
void openProofRecord();

// A fresh session stamp for the served database: random, 1..INT32_MAX, so
// that it is never -1 ("no check") nor the 0 of a client that has none.
std::int32_t drawSessionStamp();

// Broken messages in a row that are still answered with the error reply.
inline constexpr int NET_ERROR_ANSWERS = 6;

// Test seams: the key that connect proofs are checked against (none: the
// server's own, serverSiteKey()), and the proof checker forgotten.
void setProofKeyForTesting(std::optional<wire::SiteKey> key);
void resetDispatcherForTesting();

}  // namespace tallro::server
