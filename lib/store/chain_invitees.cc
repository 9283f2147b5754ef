/*
 * Intersects the invitees of each record in a copy chain with its own database's users, stopping
 * at the first that keeps one.
 */
#include "store/chain_invitees.h"

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/user_sets.h"

namespace tallro {

int evchainnousers(const Event* chain) {
  for (const Event* e = chain; e != nullptr; e = e->nextCopy.get()) {
    const dbdom* d = e->database.empty() ? curdbdom() : finddbdom(e->database);
    if (d == nullptr) continue;
    UserSet users;
    // The local set leaves the record's own invitees untouched.
    copybits(&users, d->loginUsers.get());
    orbits(&users, d->resources.get());
    andbits(&users, &e->invitees);
    if (countbits(&users) > 0) return 0;
  }
  return 1;
}

}  // namespace tallro
