// The repeats a fetch leaves out: an item over several weeks is held by each
// of their week files, and a walk over the weeks meets it once per file.
#pragma once

#include <cstddef>
#include <vector>

#include "store/item_record.h"

namespace tallro {

// Which items of a walk's result (in its order; null: none there) are
// repeats, true at their places. An item is a repeat when an earlier item
// that is not itself one has its number and is equal to it (evdiffer 0), and
// no item between the two that is not a repeat starts after the earlier one's
// end. Items alike in every value but their number are not repeats. Items that
// seldom overlap are compared pair by pair, as a walk over them costs; past a
// few pairs per item the rest are found by their contents, about n log n
// whatever the number of items that overlap.
std::vector<bool> repeatedItems(const std::vector<const Event*>& items);

// The same with at most `pairSteps` places looked at pair by pair (and a few
// hundred from any one item) before the contents take over (0: by the
// contents alone).
std::vector<bool> repeatedItems(const std::vector<const Event*>& items, std::size_t pairSteps);

}  // namespace tallro
