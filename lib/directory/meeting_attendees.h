// Users added to a meeting: invited, and allowed to read and change it.
#pragma once

#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

// For a meeting (type 1) only: the set's members join its invitees (W),
// readers (R) and changers (C), and its uninterested set (X) too when the
// program's hook ownerNotAttending answers non-zero. Only this record of the
// chain changes, so the set must be in its database's numbering. Other item
// types and null arguments are left alone.
void AddUsersToMeeting(Event* item, const UserSet* set);
// AddUsersToMeeting for every item of the list.
void AddUsersToMeetingList(ItemList* list, const UserSet* set);

}  // namespace tallro
