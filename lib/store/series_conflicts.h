// The overbooking check of a repeating meeting: which invitees are already
// busy at which of its instances.
#pragma once

#include <cstdint>
#include <string>

#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

// Checks the instances of the repeating item, moved to `start` (keeping its
// length): the given list, or the item's series expanded from today's local
// midnight up to its series end (the default span when none is set). An
// instance is checked up to the series end and when it ends after the moved
// start; each database copy's invitees are looked up at its time. Without a
// report any item found there makes the series busy. With one, the busy
// invitees of each copy (invited there, and not declined or uninterested
// without having accepted) give a line "<date> : (<names>)\n" after the
// report's leading "\n", and an instance of the given list with such a line
// is taken off the list and freed; mode 2 passes over the items of the
// series itself (same creation time and owner). 1 when free (also for an item
// that does not repeat: the report is then left alone), 0 when busy, -1 when
// a fetch failed (nothing can be said).
int checkSeriesConflicts(Event* item, std::int32_t start, std::string* report, ItemList* instances,
                         int mode);

// checkSeriesConflicts at the item's start without report or list, mode 1;
// 1 only when the series is free (a failed check is not free).
int seriesIsFree(Event* item, std::int32_t start);

// For a repeating meeting (type 1) and its instances: each copy's invitees are
// narrowed to those who ask for conflict checks and have neither declined nor
// dropped out, and the check runs from the series start (the start when
// unset). 0 when conflicts were found (*report holds them), 1 when free or
// not applicable, -1 when a fetch failed.
int seriesConflicts(Event* item, ItemList* instances, int mode, std::string* report);

}  // namespace tallro
