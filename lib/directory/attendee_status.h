// The attendee list of the item editor filtered by status: per database of a
// multi-database item, the users a status label selects ("Invited",
// "Accepted", "Available", ...) in that database's copy of the item, and the
// users the acting user may not schedule.
//
// The labels are the catalogue texts of the list's choices; a label that is
// none of them selects nobody. For each kind of item, in this order:
//
//   events     All 7/1, Invited 7/2, Accepted 7/3, Declined 7/4, Undecided 7/5,
//              Responded 7/46, Oblivious 7/6, Uninterested 7/7, Available 8/20,
//              Unavailable 8/27, Matched 8/26
//   to-dos     All 7/1, Delegated 8/21, Complete 8/22, Incomplete 8/23,
//              Seen 8/24, Oblivious 8/9, Matched 8/26
//   reminders  All 7/1, Sent 8/25, Seen 8/24, Oblivious 8/9, Matched 8/26
#pragma once

#include <cstdint>
#include <functional>

#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;
struct DomainUserSet;

// Kinds of statusRows.
enum STATUS_KIND : int {
  STATUS_EVENT = 1,
  STATUS_TODO = 2,
  STATUS_REMINDER = 3,
};

// Receives a set of database d's users; d is the current domain during the call.
using StatusSetCallback = std::function<void(dbdom* d, const UserSet& users)>;

// For each node of `databases`, in order: d is the node's database (the main
// one when the node has no name or an unknown one), and its node of
// `selection` (the selection's first node for a node without a name) becomes
// the users the label selects in the item's copy for d ("Matched" leaves it
// alone; without a copy for d nobody is invited). Then, with d current, the
// row callback gets the users busy at the item's time in d (events; the
// stored version `except` of a changed item, may be null, does not count) or
// an empty set (to-dos, reminders), and statusRows runs with the list
// callback. The item's chain is not changed; the previous current domain
// comes back at the end. 0, or -1 when the busy users of a database could
// not be fetched: that database's node is left as it was, and the databases
// after it are not visited. -1 for a null selection. Either callback may be
// empty.
int filterByEventStatus(Event* item, Event* except, std::int32_t user, DomainUserSet* selection,
                        const char* label, const DomainUserSet* databases,
                        const StatusSetCallback& rowCallback,
                        const StatusSetCallback& listCallback);
int filterByTodoStatus(Event* item, Event* except, std::int32_t user, DomainUserSet* selection,
                       const char* label, const DomainUserSet* databases,
                       const StatusSetCallback& rowCallback, const StatusSetCallback& listCallback);
int filterByReminderStatus(Event* item, Event* except, std::int32_t user, DomainUserSet* selection,
                           const char* label, const DomainUserSet* databases,
                           const StatusSetCallback& rowCallback,
                           const StatusSetCallback& listCallback);

// Calls the callback with the users of database d whose calendars `user` may
// not schedule into (GetSchedulableCalendars); for reminders (kind 3) in the
// home database, an administrator login user gets an empty set.
void statusRows(dbdom* d, std::int32_t user, int kind, const StatusSetCallback& callback);

// The node of the selection for d's database name (the first node for a null
// or nameless d); null when there is none.
DomainUserSet* userSetOfDomain(const dbdom* d, DomainUserSet* selection);

}  // namespace tallro
