// Who may see the details of an item.
#pragma once

#include <cstdint>

#include "store/item_record.h"

namespace tallro {

// 1 when `user` may see the item's details: the first owned record of the
// chain has no readers, or the user owns, reads or is invited to the chain's
// copy for the login database (that copy is made on the chain when missing).
int mayViewEventFor(Event* chain, std::int32_t user);

}  // namespace tallro
