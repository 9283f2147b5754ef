// Counters per request code for the state dump, and the per-connection flags
// that remember which whole lists a client already holds in their current form.
#pragma once

#include <cstdint>

#include "protocol/net_buf.h"
#include "server/connections.h"

namespace tallro {
struct dbdom;
}

namespace tallro::server {

// Rows for the codes 100..145 (row = code - 100).
inline constexpr int STATS_FIRST_CODE = 100;
inline constexpr int STATS_ROWS = 46;

struct RequestStats {
  std::uint32_t hits = 0;
  std::uint32_t retries = 0;   // no request path counts these
  std::uint32_t oobacks = 0;   // out-of-band replies; counted from process start
  std::uint32_t realTime = 0;  // whole seconds spent in the dispatcher
};

// Zeroes hits, retries and real time of every row; the oobacks keep their totals.
void initRequestStats();
// Codes outside 100..145 are ignored.
void countHit(int code);
void countRetry(int code);
void countOobAck(int code);
void addRealTime(int code, std::uint32_t seconds);
// The row of a code, or null outside 100..145.
const RequestStats* requestStats(int code);

// "GETCONN_REQ" ... for 100..136 ("" for 117 and 118), "UNKNOWN_REQ" otherwise.
const char* requestName(int code);

// "statistics on client requests" and one line per code that had hits.
void dumpRequestStats();

// Answers a client whose session stamp is stale with the out-of-band reply
// 218 (the served database's stamp, users, groups, dat records, notify sets)
// from its buffer, and counts it for `code`. `stamp` is the client's stale
// stamp. The reply's result (EINPROGRESS when its write was suspended).
int sendOobInfo(dbdom* db, NetBuf* buf, int fd, std::int32_t stamp, int code, const ConnSlot* slot);
// The slot received the out-of-band reply: it holds the users, groups, both
// notify sets, and the dat records when its minor version (in buf) is below 5.
void markOobSent(ConnSlot* slot, const NetBuf* buf);
// The server's names of the table's change flags (net/connection_table.h).
// 1 when the slot's flag for that list is set; 1 for a bit that names no list.
inline int cacheFlagValid(const ConnSlot* slot, int bit) { return testConnectionFlag(slot, bit); }
// Sets the slot's flag for that list (unknown bits: nothing).
inline void setCacheFlag(ConnSlot* slot, int bit) { setConnectionFlags(slot, bit); }
// Clears that list's flag on every slot in use; CACHE_USERS clears the users,
// groups, dat, mail and delete flags together.
inline void clearCacheFlags(int bit) { clearConnectionFlag(bit); }

}  // namespace tallro::server
