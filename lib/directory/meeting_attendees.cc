/*
 * Merges a set of users into a meeting's invitees, readers and changers, and into its uninterested
 * set if a hook says so, for one item or a whole list.
 */
#include "directory/meeting_attendees.h"

#include "runtime/hooks.h"

namespace tallro {

void AddUsersToMeeting(Event* item, const UserSet* set) {
  if (item == nullptr || set == nullptr || item->type != ITEM_EVENT) return;
  orbits(&item->invitees, set);
  orbits(&item->readers, set);
  orbits(&item->changers, set);
  if (ownerNotAttending()) orbits(&item->uninterested, set);
}

void AddUsersToMeetingList(ItemList* list, const UserSet* set) {
  if (list == nullptr) return;
  for (Event* item = list->first(); item != nullptr; item = list->next(item))
    AddUsersToMeeting(item, set);
}

}  // namespace tallro
