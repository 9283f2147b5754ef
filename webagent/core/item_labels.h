// The words that name an item's type and the users it goes to, as the web
// agent names them: the store's own words.
#pragma once

#include "store/item_record.h"
#include "store/item_summary.h"

namespace tallro::webagent {

// "Event", "To-do" or "Reminder"; "" for any other type. Constant texts.
inline const char* itemTypeLabel(const Event& item) { return itemTypeWord(&item); }
// "Invited", "Delegated" or "Notified"; "" for any other type.
inline const char* itemUsersLabel(const Event& item) { return itemRoleWord(&item); }

}  // namespace tallro::webagent
