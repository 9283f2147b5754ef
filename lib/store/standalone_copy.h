// A local standalone copy: a private copy of the login user's part of a
// database reached through a server, kept under HOME/.tallyra/ so that the
// calendar can be used while the server is out of reach, refreshed from that
// database and later merged back into it.
//
// Markers of a copy, below its root "db/database" (resolved under the
// personal directory while the copy is current):
//   locks/usrname   the user who changed the copy since its last refresh or merge
//   locks/localusr  the user the copy was made for
//   locks/remhost   the host (host[:N]) of the database it belongs to
// Each holds one text, written whole through the checked writer.
#pragma once

#include <optional>
#include <string>

namespace tallro {

struct dbdom;

// Refreshes the copy `local` from the remote database: its users, settings
// files and permission records, the login user's items from one month back to
// three months ahead (to-dos the acting user completed left out) and their
// popup notes; usrname and the database lock are removed and localusr written.
// The items are fetched before anything of the copy is touched, and the old
// items and notes are kept aside until the fresh ones are stored: 0 when
// refreshed, or nothing done for a database that is not remote; -1 (logged,
// the copy's items and notes left as they were) when the items could not be
// fetched or the items or notes could not be stored.
int UpdateLocalInfo(dbdom* remote, dbdom* local);

// Merges the copy's changes (items changed or deleted there) into the remote
// database, each replacement, addition and removal, and each changed note of
// an item, only where the acting user may change the item (and an existing
// note of the server); an item whose remote version has the same id and
// modification time is unchanged and left alone. Meetings that would overbook
// an invitee who refuses overlapping meetings lose that invitee, or are not
// merged when that leaves no valid meeting; *report (when given) receives the
// overbooking report, nullopt when there is nothing to report. On success the
// copy's record is freed and replaced by a fresh standalone record at the
// tail (findstandalonedbdom). 0 when merged, or nothing done for a database
// that is not remote; -1 (logged) when an item fetch failed: nothing is
// changed on either side then and the copy's record stays; -1 (logged) too
// when a write to the remote database failed: the other writes are made, and
// the copy's record and its changed-by marker stay for the next merge.
int MergeLocalInfo(dbdom* remote, dbdom* local, std::optional<std::string>* report);

// Writes the copy's locks/remhost with the remote record's host. 0 or -1 (logged).
int CreateRemoteFile(dbdom* remote, dbdom* local);

// Writes the login user's name into d's marker, `which` 0 locks/usrname (only
// for the main database) or 1 locks/localusr. usrname is rewritten by the
// first call of the process and afterwards only written when missing;
// localusr is always written. 0, or -1 (logged) when it could not be written.
int createstandalonefile(dbdom* d, int which);
// The copy changed: createstandalonefile(d, 0). Item and popup-note writes to
// a standalone copy call it.
void markStandaloneChanged(dbdom* d);
// createstandalonefile(local, 1) with the copy current.
int writeLocalUserMarker(dbdom* local);
// 1 when the copy has both usrname and remhost, remhost is the remote
// record's host and usrname the login user's name; else 0.
int isOwnStandaloneCopy(dbdom* remote, dbdom* local);
// The text of the copy's locks/localusr; none when missing or unreadable.
std::optional<std::string> readLocalUser(dbdom* local);

// Creates HOME/.tallyra/ and below it db, db/database and its events,
// popupnotes and locks (mode 0700 each, when missing) and an empty
// locks/active1 (mode 0644, when missing). 0; the negative errno of the first
// directory that could not be made; -1 without HOME or when active1 could
// not be made.
int makeStandaloneTree();
// 0 when HOME/.tallyra/db/database/locks is missing; else makes its active1
// (mode 0644) when missing and returns 1.
int ensureStandaloneStamp();
// HOME/.tallyra/; none without HOME.
std::optional<std::string> standaloneHomeDir();
// Removes one file (a link itself, never its target); RUnlink's result,
// logged on failure.
int delFile(const std::string& path);

// Test seam: the next usrname marker is again the first of the process.
void resetStandaloneMarkerForTesting();

}  // namespace tallro
