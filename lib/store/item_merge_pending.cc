#include "store/item_merge_pending.h"

namespace tallro {

// Placeholder body: takes the incoming version as it is.
std::unique_ptr<Event> evmerge(dbdom*, dbdom*, Event* incoming, Event*) { return evdup(incoming); }

}  // namespace tallro
