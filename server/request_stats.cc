/*
 * Keeps one process-wide table of counters indexed by request code, and sends the out-of-band
 * reply. Counting goes through one bounds-checked lookup, so a code outside the table is dropped
 * silently. The counters are plain integers changed without a lock. Sending the reply leaves the
 * slot's flags alone; marking them is a separate call.
 */
#include "server/request_stats.h"

#include <array>

#include "protocol/directory_calls.h"
#include "protocol/request_codes.h"
#include "runtime/logging.h"
#include "server/server_options.h"
#include "store/database_domains.h"

namespace tallro::server {
namespace {

std::array<RequestStats, STATS_ROWS> stats;

// Code 145 gives index 45, the last row; 99 and 146 give null, which callers must check.
RequestStats* row(int code) {
  if (code < STATS_FIRST_CODE || code >= STATS_FIRST_CODE + STATS_ROWS) return nullptr;
  return &stats[static_cast<std::size_t>(code - STATS_FIRST_CODE)];
}

// Clients of this minor version and later take the dat records apart from the
// out-of-band reply.
constexpr std::uint8_t OOB_DAT_MINOR_LIMIT = 5;

}  // namespace

void initRequestStats() {
  for (RequestStats& r : stats) {
    r.hits = 0;
    r.retries = 0;
    r.realTime = 0;
  }
}

void countHit(int code) {
  if (RequestStats* r = row(code)) ++r->hits;
}
void countRetry(int code) {
  if (RequestStats* r = row(code)) ++r->retries;
}
void countOobAck(int code) {
  if (RequestStats* r = row(code)) ++r->oobacks;
}
void addRealTime(int code, std::uint32_t seconds) {
  if (RequestStats* r = row(code)) r->realTime += seconds;
}
const RequestStats* requestStats(int code) { return row(code); }

const char* requestName(int code) { return wire::RequestName(code); }

void dumpRequestStats() {
  logprintf("statistics on client requests\n");
  for (int code = STATS_FIRST_CODE; code < STATS_FIRST_CODE + STATS_ROWS; ++code) {
    // The loop covers just the range row() accepts, so the pointer is never null here.
    const RequestStats& r = *row(code);
    if (r.hits == 0) continue;
    logprintf("  %s:hits: %u\tretries: %u\toobacks: %u\treal time: %u\n", requestName(code), r.hits,
              r.retries, r.oobacks, r.realTime);
  }
}

int sendOobInfo(dbdom* db, NetBuf* buf, int fd, std::int32_t /*stamp*/, int code,
                const ConnSlot* slot) {
  // Counted before the reply is built, so a reply that fails counts too.
  countOobAck(code);
  if (serverLogLevel() > 1) {
    logcurrenttime();
    logprintf(": sending oob info for %s to %s\n", requestName(code), slot->peerAddress.c_str());
    logflush();
  }
  return wire::ReplyOobInfo(db, buf, fd, db->sessionStamp);
}

void markOobSent(ConnSlot* slot, const NetBuf* buf) {
  slot->usersFlag = 1;
  slot->groupsFlag = 1;
  slot->mailFlag = 1;
  slot->deleteFlag = 1;
  // Minor 4 sets the flag; minor 5 leaves it as it was, since those clients fetch the dat records
  // separately.
  if (buf->peerMinor < OOB_DAT_MINOR_LIMIT) slot->datFlag = 1;
}

}  // namespace tallro::server
