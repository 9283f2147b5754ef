// Meeting titles that start with the resources booked for them: with Room1
// and Beamer invited, "Budget review" reads "Room1, Beamer: Budget review".
// A prefix is the resources' names as appendUserNames writes them (full names
// where known, ", " between them), then ": ".
#pragma once

#include <cstdint>

#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

// Rewrites a meeting's title; other item types and null are left alone. An
// old prefix is removed first: a text before the first ':' (leading colons
// skipped) that names a resource (user name or full name), whose first
// comma-separated piece ends in one (what comes before it is kept), or whose
// later piece names any user; the one blank the prefix put after its ':'
// goes with it. Then, when the record invites resources, their names and
// ": " go in front, so a rewrite of a rewritten title changes nothing. Names
// are those of the record's own database when it names a known one, else of
// the current one. `extraUser` (ignored when negative) counts only when it is
// a resource among the invitees.
void PrefixTitleWithUsers(Event* item, std::int32_t extraUser);
// PrefixTitleWithUsers(item, user) for a meeting when the user is a resource
// of the current database.
void PrefixTitleForResource(Event* item, std::int32_t user);
// PrefixTitleWithUsers(item, -1) for every item of the list.
void PrefixTitlesOfList(ItemList* list);

}  // namespace tallro
