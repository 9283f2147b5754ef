/*
 * Writes the server's connection state to the log as readable text, built from the clock, the
 * connection table and the request statistics. dumpState prints the global times and the
 * statistics, then passes each slot with an open descriptor to dumpConnection; both format their
 * times with ctimeText. A dump is not read-only: it restarts the statistics.
 */
#include "server/state_dump.h"

#include <cstdio>
#include <ctime>

#include "runtime/clock.h"
#include "runtime/logging.h"
#include "server/request_stats.h"
#include "store/database_domains.h"

namespace tallro::server {

std::string ctimeText(std::int64_t seconds) {
  const auto when = static_cast<std::time_t>(seconds);
  char text[64] = "";
  // ctime_r gives null for a time it cannot express; the caller then logs an empty text.
  if (::ctime_r(&when, text) == nullptr) return std::string();
  std::string line = text;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The times' line feeds are the formats' own: the log writer escapes those
// inside a value.
void dumpState() {
  logprintf("\ndumping state info at %s...\n\n", ctimeText(clockNow()).c_str());
  logprintf("max active sock number:  %d\n", maxClientFd());
  logprintf("last connect time:\t%s\n", ctimeText(lastConnectTime()).c_str());
  logprintf("last I/O time:\t\t%s\n", ctimeText(lastIoTime()).c_str());
  logprintf("\n");
  dumpRequestStats();
  // Must follow the dump, which would otherwise print the counts just cleared.
  initRequestStats();
  for (int i = 0; i < slotsInUse(); ++i) {
    const ConnSlot* slot = connectionSlot(i);
    // Closed slots stay in the table with descriptor -1.
    if (slot->fd >= 0) dumpConnection(slot);
  }
  logflush();
}

void dumpConnection(const ConnSlot* slot) {
  if (!slot->peerAddress.empty()) {
    logprintf("for fd %d, lastReq was %d, numRequests: %d, addr: %s\n", slot->fd, slot->lastRequest,
              slot->requestCount, slot->peerAddress.c_str());
  } else {
    logprintf("for fd %d, lastReq was %d, numRequests: %d\n", slot->fd, slot->lastRequest,
              slot->requestCount);
  }
  logprintf("\tlast connect: %s\n\tlast read: %s\n\twritePending: %s\n",
            ctimeText(slot->connectTime).c_str(), ctimeText(slot->lastIoTime).c_str(),
            slot->writePending ? "True" : "False");
}

void flushAllStreams() { std::fflush(nullptr); }

void dumpHosts() {
  dbdom* head = dbdomlist();
  if (head == nullptr) return;
  // The list is a ring: head ends the walk and gets no entry itself.
  for (dbdom* d = head->next; d != head; d = d->next) {
    // Descriptor 0 is valid, so only negative ones print NULL; 26 prints as 1a.
    if (d->socket >= 0) {
      logprintf("host: %s - %x\n", d->host.c_str(), static_cast<std::uint32_t>(d->socket));
    } else {
      logprintf("host: %s - NULL\n", d->host.c_str());
    }
  }
}

}  // namespace tallro::server
