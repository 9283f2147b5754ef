// Whether an item is private or public in every database it has a copy in;
// the editor's permission kind starts from this.
#pragma once

#include <string>

#include "store/user_sets.h"

namespace tallro {
struct Event;
}

namespace tallro::webagent {

// True when every copy of the chain is private (public); false for no item.
bool allCopiesPrivate(const Event* item);
bool allCopiesPublic(const Event* item);
// True when every copy is as the permission "Default" stores it: only its
// owner changes it, and its owner and invitees read it (private, or the
// invitees of a meeting added to its readers).
bool allCopiesDefault(const Event* item);

// True when the owner copy of the chain names nobody in `set` (Event::readers
// or Event::changers): then everyone may read, or change, the item. False for
// no item.
bool namesNobody(const Event* item, UserSet Event::*set);

// Every user of the named database (the main one for ""); empty for a
// database not known here.
UserSet everyoneIn(const std::string& database);

}  // namespace tallro::webagent
