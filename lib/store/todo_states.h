// The done state of to-dos as the fetches and lists see it. A to-do with at
// most one invitee over its chain is done when its end's hour (in this
// process's zone) is 17, 18 or 19; a to-do with several invitees keeps one
// completion entry per invitee, and the main database's copy says who is done.
#pragma once

#include <cstdint>

#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

// 1 when the to-do is done for `user` (-1: for all its invitees), with the
// zone-adjusted completion time in *completion (may be null). The invitees are
// counted over `chain`'s records when it is given and has more than one
// record, else over the item's own W. With several invitees, one user's
// completion is read from the main database's copy of the chain (0 when there
// is none); for all users, the item is done when the chain holds at least as
// many completion entries as invitees, and the completion time is the latest
// entry.
int isTodoComplete(const Event* item, std::int32_t user, std::int32_t* completion,
                   const Event* chain);

// The users who completed the to-do on this record: when it has completion
// entries, its invitees that have one; else its lowest-numbered invitee when
// the to-do is done (isTodoComplete for all users). Empty for null.
UserSet todoCompletedUsers(const Event* item);

// The zone-adjusted time of the user's completion entry on this record, or
// TIME_UNSET when it has none.
std::int32_t userCompletionTime(const Event* item, std::int32_t user);

// 1 when the to-do is shown to the user in a range starting at rangeStart:
// he owns the main database's copy, has not completed it, or completed it at
// or after rangeStart. 0 when the chain has no copy for the main database.
int todoShownInRange(Event* item, std::int32_t user, std::int32_t rangeStart);

// 1 when the user's completion time lies on or before the local date of the
// range's last second (end - 1).
int todoDoneByDay(const TimeRange& range, const Event* item, std::int32_t user);

// Unlinks and frees the list's to-dos that todoShownInRange rejects; the list
// must own its items.
void dropHiddenTodos(ItemList* list, std::int32_t rangeStart, std::int32_t user);

}  // namespace tallro
