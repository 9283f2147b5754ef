// The server's periodic state work: one pass after every turn of the receive
// loop (and once before it starts) that writes the week files whose
// write-behind delay has passed, installs changed users, domains, permission,
// notification, default-alarm and option files, rebuilds the group tree,
// runs the daily to-do propagation and now and then refreshes the user lists
// of the other domains from their servers.
//
// Every step is gated by its own time stamp (the settable clock) or by a
// file's modification time, so a pass with nothing due is cheap.
#pragma once

#include <cstdint>
#include <string>

namespace tallro {
struct dbdom;
}

namespace tallro::server {

// Bounds of one contact with another domain's server: the request time-out
// (seconds of silence) and the attempts the domain record has while the pass
// talks to it. A server that stays quiet costs at most two waits of the
// time-out per call (its own values are restored afterwards).
inline constexpr std::uint16_t REMOTE_CONTACT_TIMEOUT = 3;
inline constexpr std::uint8_t REMOTE_CONTACT_TRIES = 1;

// One pass over the served database `db`. A user list found empty requests the
// stop of the server (stopServer) and ends the pass.
void periodicPass(dbdom* db);

// Re-reads "db/domains" (set up the domain records when it changed) and
// contacts the other domains' servers when remotedbupdateinterval has passed.
void checkDomainState(dbdom* db);

// One contact with the server of every domain record other than the served
// one that has a host: its users (from the server, or from the domain's cache
// file under "db/remoteUsers" when it cannot be reached) and its notify-mail set.
// A domain whose users are still not known is contacted again at a later pass,
// after 5 s and twice as long after each try, up to remotedbupdateinterval.
void contactRemoteServers();

// A delivery came from the domain `name`: when its users are not known here,
// were last read more than a minute ago, or `refused` (an item of it was
// left out), its server is contacted at the next pass (a domain started
// before the other learns its users so, and a user added there is known
// before the item naming him is offered again).
void contactDomainSoon(const std::string& name, bool refused);

// Reads the domain's users again (unless a list was just received for it) and
// installs them when they changed or `force` is set, then writes its cache
// file. The domain's refresh time becomes now.
void refreshDomainUsers(dbdom* dom, int force);

// Opens or refreshes the session with the domain's server: 0 or a negative error.
int connectServer(dbdom* dom);

// flag 0: every timed step (users, groups, propagation, remote contact, the
// refresh time of every domain record but the served one) is due at the next
// pass; flag 1: only the group refresh.
void resetPeriodicTimes(int flag);

// The write-behind delay the next pass gives the served database, after it
// wrote what was pending; -1 when none. Set by a forced flush (which sets the
// database's delay to 0 meanwhile); async-signal-safe.
void setPendingWriteDelay(std::int32_t seconds);
std::int32_t pendingWriteDelay();

// Test seam: every time stamp and flag back to that of a new process.
void resetPeriodicWorkForTesting();

}  // namespace tallro::server
