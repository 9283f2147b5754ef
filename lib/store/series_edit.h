// Carrying an edit of a repeating item into its series, and answers given
// for a whole series. The acting user is GetEffectiveUser.
#pragma once

#include <cstdint>

#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

// Fills `add` with the new versions of the series' instances and `remove` with
// the stored instances they replace, for the edited item `edited` of the
// stored item `stored` (null for a new item); the caller applies both.
// - A stored to-do that does not repeat: `add` is the expansion of `edited`.
// - Otherwise the stored instances go into `remove`; an edited item that does
//   not repeat adds nothing (the caller stores it itself).
// - Same dates, series range and rule: each stored instance is kept with the
//   edit merged in, at the edited clock time on its own date; a moved time
//   empties its replies.
// - Compatible rules: the series is generated again from the edited item
//   (its series range follows the move; a W or B, or a monthly day rule,
//   takes its new weekday or day), and each new instance takes over the
//   stored one it pairs with, with the edit merged in.
// - Else `add` is the expansion of `edited`; nothing is carried over.
// Where the acting user may not change the stored item (mayModifyEvent), or a
// stored instance, that instance stays as stored apart from his own part
// (alarm, completion, popups): an edited item cannot grant him the right.
// The edited item's series range and day mask are brought up to date. The
// number of occurrences merged by moves off non-working days; 0 without an
// edited item; -1, both lists unchanged, when the stored instances could not
// be fetched.
int applySeriesEdit(ItemList* add, ItemList* remove, Event* edited, Event* stored, int fromFlag,
                    std::int32_t fromTime);

// Appends to `list` a copy of each instance (from the from time on, with the
// flag) whose reply sets Y, N and X are those of the template (its record of
// the same database on a chain of several).
void copySeriesReplies(ItemList* list, const ItemList* instances, const Event* templ, int fromFlag,
                       std::int32_t fromTime);

}  // namespace tallro
