// Notification preference sets: per database, the users who get the automatic
// notice when an item they take part in is deleted (notify.del) and the users
// who get mail notices (notify.mail), each kept in its own file of the database
// and in every domain record (dbdom::notifyDelete, dbdom::notifyMail).
//
// File format: one record of the item text format holding the set as its R
// line ("#R\t" and the names joined by ',', "__ALL__" for every user), then an
// empty line. The empty set is the record "#R\t\n\n", so that the last user
// who leaves the set stays out of it when the file is read again.
//
// On the wire a set travels as an item record with owner 0 whose R set is the
// notification set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;

// The file's text for a set, names in the current domain, then the names no
// user here has that the file keeps (`unlisted`).
std::string notifySetText(const UserSet* set, std::span<const std::string> unlisted = {});
// Reads the first record of the file into *set (names in the current domain):
// the set is emptied and becomes a copy of the record's R set. A missing or
// unreadable file, or one without a record, leaves the set as it was. 1 when
// the set was taken from the file, -1 when the file is there but cannot be
// read, else 0.
int readExtBitInfo(const std::string& path, UserSet* set);
// Replaces the file by the set (names in the current domain), as
// replaceFileText does; the names the file holds that no user here has (a
// user the list marks '-' or lacks) stay in it. 0, or -1 (logged) with the
// old file left whole, also when the file is there but cannot be read.
int putExtBitInfo(const std::string& path, const UserSet* set);

// The resolved paths of the two files, in the current domain.
std::string notifyDeletePath();
std::string notifyMailPath();

// The main domain's notify.del set itself (not a copy); nullptr without one.
UserSet* GetNotifyDeleteSet();

// Installs a set received in `record` (its R set). A set whose member count
// differs by two or more from the domain's is refused: a client that lost
// track must not wipe or flood the set. So is, in a database not behind a
// server, one that puts a row that is nobody (isListedUserRow: a user taken
// out, a group) into the set or takes one out (logged). With `save`, the set
// is also written to the domain's file, and a failed write keeps the old set
// in memory as on disk. 0 when taken (and stored when asked), -1 when refused
// or not stored; a null record is -1 too.
int TakeNotifyDeleteSet(dbdom* d, const Event* record, int save);
int TakeNotifyMailSet(dbdom* d, const Event* record, int save);

// A new record with owner 0 whose R set is a copy of the domain's set.
std::unique_ptr<Event> NotifyDeleteRecord(dbdom* d);
std::unique_ptr<Event> NotifyMailRecord(dbdom* d);

// Brings the domain's set up to date. A remote domain asks its server (whose
// reply installs the set without saving), then reconciles the effective
// user's preference. A local one reads its file when the file is newer than
// the time remembered at the last read, or missing or empty (which counts as
// changed on every call), and reconciles unless it is the served database.
// *changed (may be null) becomes 1 when the file was read. 0, or -1 when the
// server did not answer or the file is there but cannot be read (nothing is
// stored then).
int CheckNotifyDelete(dbdom* d, int* changed);
int CheckNotifyByMail(dbdom* d, int* changed);

// On the home domain only: puts the user into the set or takes him out as the
// program's preference hook (deleteNoticePref / mailNoticePref) says, and
// stores a changed set (the file, or the domain's server). 0, or -1 when a
// changed set could not be stored.
int ReconcileNotifyDeletePref(dbdom* d, std::int32_t user);
int ReconcileNotifyMailPref(dbdom* d, std::int32_t user);

// 1 when a mail notice should go to the user of the current domain: he is in
// its notify.mail set and has a mail address; never in a standalone copy, and
// in a client never the effective user himself on the main domain unless the
// notifySelfByMail hook says so.
int WantsMailNotice(std::int32_t user);
// 1 when the user's mail address is not empty and is not a "MAPI:" address.
int HasMailAddress(std::int32_t user);
// The user's mail column in the current domain when it is not empty, else the
// login; "" for neither or no such user.
std::string UserMailAddress(std::int32_t user);

// Forgets the modification times remembered for both files, so the next check
// reads them again.
void ResetNotifyStamps();

}  // namespace tallro
