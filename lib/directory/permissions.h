// Permission records: per owner, who may read, change, schedule and act for
// the owner's calendar, whether the owner refuses overlapping meetings, and
// the owner's working day. A record is an item record whose fields carry these
// meanings; its copy chain holds one part per linked database whose users the
// part's sets name:
//
//   owner         the user the record belongs to; OWNER_ALL = site defaults;
//                 -1 on a derived default or a computed record
//   invitees (W)  the owner refuses overlapping meetings when the owner is in it
//   start, end    working day (clock time only; both must be set)
//   readers (R), changers (C), accepted (Y: agents), declined (N: schedulers,
//   empty = anybody), uninterested (X: non-empty closes scheduling)
//
// Each domain owns a table of records (dbdom::dats). The site-default record,
// when present, is always the first record, followed by its derived default
// record, whose sets name every owner that has no non-empty list of its own
// for the right.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;

// Query modes.
enum DatMode : int {
  DAT_READ = 0,
  DAT_CHANGE = 1,
  DAT_SCHEDULE = 2,
  DAT_AGENT = 3,
  DAT_NO_CONFLICT = 4,  // owners that refuse overlapping meetings
};

// The record held at slot i (0 <= i < dats.size()); it stays the table's.
Event* datAt(const dbdom* d, int i);

// The slot holding the owner's record, or -1.
int FindDat(const dbdom* d, std::int32_t owner);
// FindDat; when nothing is found and `load` is set, a remote domain that
// computes permissions on its server (not the served database) is asked for
// that owner's record first.
int FindDatLoading(dbdom* d, std::int32_t owner, int load);
// The user's record in the current domain (loading allowed), or nullptr. The
// record stays the table's.
Event* GetUserDat(std::int32_t user);
// A deep copy of that record, or nullptr.
std::unique_ptr<Event> GetUserDatCopy(std::int32_t user);

// Stores a deep copy of `record` (nullptr is ignored) in the domain's table in
// place of the owner's record, or appended. A site-default record goes first,
// its derived default record right after it. The caller keeps `record`.
void AddToDat(dbdom* d, const Event* record);
// The derived default record of a site-default record.
std::unique_ptr<Event> MakeDefaultDat(dbdom* d, const Event* siteDefault);
// Frees the table; for the main domain the expected file size is forgotten.
void FreeDats(dbdom* d);
// Overwrites the user's record in the main domain by a copy of `record`,
// adding an empty one first when the user has none.
void SetDatPerm(std::int32_t user, const Event* record);
// The first record that is a computed answer of the server, or nullptr.
Event* findComputedDat(const dbdom* d);

// The owners that grant `user` the right of `mode` in domain `d`. `asking`
// names the database whose users the parts' sets name (nullptr: the home
// domain; mode 4 always asks `d` itself).
UserSet QueryPermUsers(dbdom* d, std::int32_t user, int mode, dbdom* asking);
// QueryPermUsers for the five modes, asking the domain itself when it computes
// permissions on its server.
UserSet GetReadableCalendars(dbdom* d, std::int32_t user);
UserSet GetWritableCalendars(dbdom* d, std::int32_t user);
UserSet GetSchedulableCalendars(dbdom* d, std::int32_t user);
UserSet GetAgentCalendars(dbdom* d, std::int32_t user);
UserSet GetNoConflictUsers(dbdom* d, std::int32_t user);

// The login user's rights on `user`'s calendar in the current domain.
int MayReadCalendar(std::int32_t user);
int MayWriteCalendar(std::int32_t user);
int IsAgentFor(std::int32_t user);
int MaySchedule(std::int32_t user);
// 1 when the current domain is the home domain and user is the owner, or the
// owner's record has a part for the home database whose set of the mode (0 R,
// 1 C, 2 N, 3 Y) holds the user.
int UserInDatSet(std::int32_t owner, std::int32_t user, int mode);
int DatAllowsRead(std::int32_t owner, std::int32_t user);
int DatAllowsWrite(std::int32_t owner, std::int32_t user);
int DatAllowsSchedule(std::int32_t owner, std::int32_t user);
int DatAllowsAgent(std::int32_t owner, std::int32_t user);

// Whether permissions are computed by the domain's server (nullptr: the
// process switch alone).
int UseServerPerms(dbdom* d);
void SetUseServerPerms(int flag);

// The records the server sends for a permission request: every record, or
// (for a user known in the named database) the answer computed for that user
// and a copy of the user's own record with empty lists filled in from the site
// defaults. With `omit` set the list is empty. The caller owns the list.
std::unique_ptr<ItemList> MakeDatReplyList(dbdom* d, std::int32_t user, const char* domainName,
                                           int omit, const char* userName);
// Installs records received from a server and frees the list (nullptr is
// ignored). Nothing is installed in the served database.
void ApplyReceivedDats(dbdom* d, std::unique_ptr<ItemList> list);

// The process-wide expected size of the permission file (-1 = unknown).
std::int64_t expectedDatSize();
void setExpectedDatSize(std::int64_t size);

}  // namespace tallro
