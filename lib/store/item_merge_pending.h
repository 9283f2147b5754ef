// Declaration of the merge of two versions of an item, used by the exchange of
// unfinished items until the item record layer provides it.
#pragma once

#include <memory>

#include "store/item_record.h"

namespace tallro {

struct dbdom;

// A new chain: `stored` (the local version) merged with `incoming` (the
// version sent from `sender`). The inputs are not changed.
std::unique_ptr<Event> evmerge(dbdom* sender, dbdom* local, Event* incoming, Event* stored);

}  // namespace tallro
