// The done state of to-dos as the fetches and lists see it. A to-do with at
// most one invitee over its chain is done when its end's hour (in this
// process's zone) is 17, 18 or 19; a to-do with several invitees keeps one
// completion entry per invitee, and the main database's copy says who is done.
// Marking one done sets its end to 18:00 (or the user's entry to 18:00 of the
// day); undone, to 12:00.
#pragma once

#include <cstdint>

#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/item_replies.h"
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

// Sets the item's end to hour:00:00 of the local date of the range's last
// second (dateFromRange) or of the end's own date, kept in the item's own zone
// words, on every record of the chain, and adds the user (when >= 0) to Y.
// With `store`, the change replaces the stored version in the current
// database (modifyItem for the user). 0, or -1 when the store failed (logged;
// the item keeps its new end).
int setToDoTime(const TimeRange& range, Event* item, int hour, int dateFromRange, std::int32_t user,
                int store);

// Mark the to-do done or not done for `user` on the day of the range's last
// second. Allowed to a user who may change the item (mayModifyEvent) and to
// the invitee it concerns when the process acts as or for him (he is the
// login or the effective user). With at most one invitee the end moves (18:00
// of the range's day; 12:00 of the end's date); otherwise the user's
// completion entry on the main database's copy is added (18:00 of the day) or
// removed, and the end follows when the to-do becomes done, or stops being
// done, for all. 0 when done (also when a multi-user to-do does not concern
// the user: nothing changes then); -EPERM when refused; -1 when a store failed.
// With `store`, a user who may not change the item marks the stored version
// (found by id over the item's span), so only the mark is stored; -1 (logged,
// the item marked but not stored) when it is not found.
int markTodoComplete(Event* item, const TimeRange& range, std::int32_t user, int store);
int markTodoIncomplete(Event* item, const TimeRange& range, std::int32_t user, int store);

// The local date of the user's completion time, or of the end (zone-adjusted)
// when he has none; returns the completion time, TIME_UNSET when none.
std::int32_t todoDisplayDate(const Event* item, std::int32_t user, int* year, int* month, int* day);

// 1 when the deadline is set and, taken with the start's zone words and
// zone-adjusted, lies before t + 4 hours.
int deadlineIsNear(std::int32_t t, const Event* item);
// 1 when the zone-adjusted deadline's hour is 2: its notice has not been sent.
// (After sending it, the deadline moves on to 03:00.)
int deadlineNoticeDue(const Event* item);

}  // namespace tallro
