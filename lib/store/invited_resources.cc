/*
 * Walks an item's chain of copies and counts invited resources by set arithmetic on each copy's
 * own database.
 */
#include "store/invited_resources.h"

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

int evchainnoresources(const Event* item) {
  int resources = 0;
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    const dbdom* d = copy->database.empty() ? maindbdom() : finddbdom(copy->database);
    if (d == nullptr) continue;
    UserSet invited;
    // Works on a scratch set, leaving the item unchanged. Invitees {1,4,7}, resources {4,7} and
    // login users {7} leave {4}, so the result is 0.
    copybits(&invited, &copy->invitees);
    andbits(&invited, d->resources.get());
    andnotbits(&invited, d->loginUsers.get());
    resources += countbits(&invited);
  }
  return resources == 0;
}

}  // namespace tallro
