// The state dump written to the log on SIGHUP (and after the loop's select
// failed too often): the time, the highest descriptor, the last connect and
// I/O times, the request statistics (which then start again from 0) and one
// entry per open connection. And two debugging dumps nothing calls.
#pragma once

#include <cstdint>
#include <string>

#include "server/connections.h"

namespace tallro::server {

// The dump, as described above; the log is flushed afterwards.
void dumpState();
// The two lines of one connection: descriptor, last request, request count,
// peer address; connect time, last I/O time and whether a reply is pending.
void dumpConnection(const ConnSlot* slot);

// Flushes every output stream.
void flushAllStreams();
// One line per domain record: "host: <host> - <connection>" with the
// connection's descriptor in hexadecimal, or NULL when it has none.
void dumpHosts();

// The time as ctime writes it, without ctime's closing line feed.
std::string ctimeText(std::int64_t seconds);

}  // namespace tallro::server
