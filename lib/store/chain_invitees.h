// Whether the invitees of an item's copies are real users of their databases.
#pragma once

#include "store/item_record.h"

namespace tallro {

// 1 when no record of the chain keeps an invitee once its invitees are
// intersected with its database's login users and resources (a record without
// a database name is the current database's; one of a database this process
// does not know keeps none). 0 otherwise; 1 for a null chain.
int evchainnousers(const Event* chain);

}  // namespace tallro
