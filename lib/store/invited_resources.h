// Whether an item invites resources (users without a login) in any of its
// databases.
#pragma once

namespace tallro {

struct Event;

// 1 when no copy of the item's chain invites a resource, else 0. A copy counts
// the invitees that are resources and not login users of its own database (the
// main context for a copy that names none); a copy whose database has no
// record counts nothing. A null item invites nothing.
int evchainnoresources(const Event* item);

}  // namespace tallro
