// Who is busy at an item's time, database by database, and which invitees
// want their meetings checked for overlaps: the overbooking checks and the
// attendee list of the item editor ask these.
#pragma once

#include <cstdint>
#include <optional>

#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;
struct DomainUserSet;

// The users of database d (made current for the call; null: the current
// one) who are busy during the item's time: the invitees of its events that
// overlap it, less those who declined or dropped out without also accepting.
// The event that is `except`'s copy for d is left out (the stored version of
// an item being changed; may be null). Nobody is busy at an item without a
// start or an end. nullopt when the events could not be fetched: a server
// that did not answer, or kept asking for the fetch again.
std::optional<UserSet> busyUsersAt(dbdom* d, const Event* item, Event* except);

// For every record of the chain, the busy users of its database at the
// chain's time (busyUsersAt) become the selection's node of that database. A
// record that names no database, or one unknown here, stands for the main
// database. 0, or -1 when a fetch failed (the nodes done before keep their
// new sets).
int busyUsersByDomain(Event* chain, Event* except, DomainUserSet* selection);

// The candidates that are invitees (W) of the record, have neither declined
// (N) nor dropped out (X), and refuse overlapping meetings in domain d
// (GetNoConflictUsers for `user`). Empty when no candidates are given.
UserSet conflictCheckedInvitees(std::int32_t user, const Event* item, dbdom* d,
                                const UserSet* candidates);

}  // namespace tallro
