// Whether an item still waits for a user: an answer he has not given or a
// popup note he has not seen. The views and the in box ask it.
#pragma once

#include <cstdint>

#include "store/item_record.h"

namespace tallro {

// 1 when the user has not answered the item or has an unseen popup note on
// it, else 0. Where the item carries its computed note flags (noteReadable and
// noteUnseen not NOTE_NOT_COMPUTED) they are used; otherwise the notes are
// examined (hasUnseenPopupNote). *readableNote (when given) becomes 1 when the
// user may read a note of the item.
int eventPendingForUser(Event* item, std::int32_t user, int* readableNote);

}  // namespace tallro
