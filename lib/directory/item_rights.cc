#include "directory/item_rights.h"

#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/user_sets.h"

namespace tallro {

namespace {

// The reader and changer sets that make a record readable by everyone.
int isPublicPrivacy(const UserSet* readers, const UserSet* changers, std::int32_t owner) {
  return owner >= 0 && countbits(readers) == 0 && countbits(changers) == 1 &&
         testbit(changers, owner);
}

}  // namespace

int mayViewEventFor(Event* chain, std::int32_t user) {
  if (chain == nullptr) return 0;
  Event* owned = nullptr;
  for (Event* record = chain; record != nullptr && owned == nullptr;
       record = record->nextCopy.get())
    if (record->owner >= 0) owned = record;
  if (owned != nullptr && (countbits(&owned->readers) == 0 ||
                           isPublicPrivacy(&owned->readers, &owned->changers, owned->owner)))
    return 1;
  const Event* copy = evgetdbcopy(chain, logindbdom());
  if (copy == nullptr) return 0;
  return user == copy->owner || testbit(&copy->readers, user) || testbit(&copy->invitees, user);
}

}  // namespace tallro
