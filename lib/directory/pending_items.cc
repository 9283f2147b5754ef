/*
 * Combines the test for a missing answer with the one for unseen notes; their order depends on
 * whether the caller wants the readable flag.
 */
#include "directory/pending_items.h"

#include "store/item_compare.h"
#include "store/popup_note_rights.h"

namespace tallro {

int eventPendingForUser(Event* item, std::int32_t user, int* readableNote) {
  if (item == nullptr) return 0;
  if (item->noteReadable != NOTE_NOT_COMPUTED && item->noteUnseen != NOTE_NOT_COMPUTED) {
    if (readableNote != nullptr) *readableNote = item->noteReadable != 0 ? 1 : 0;
    return item->noteUnseen != 0 || evnoreply(item, user) ? 1 : 0;
  }
  if (readableNote != nullptr) {
    *readableNote = 0;
    // The note test goes first because it fills *readableNote, which a true evnoreply would
    // otherwise skip.
    return hasUnseenPopupNote(item, user, readableNote) || evnoreply(item, user) ? 1 : 0;
  }
  return evnoreply(item, user) || hasUnseenPopupNote(item, user, nullptr) ? 1 : 0;
}

}  // namespace tallro
