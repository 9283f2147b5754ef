// Whether an item is private or public in every database it has a copy in;
// the editor's permission kind starts from this.
#pragma once

namespace tallro {
struct Event;
}

namespace tallro::webagent {

// True when every copy of the chain is private (public); false for no item.
bool allCopiesPrivate(const Event* item);
bool allCopiesPublic(const Event* item);

}  // namespace tallro::webagent
