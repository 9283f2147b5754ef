/*
 * Classifies an item's permissions by walking its chain of copies and testing the readers,
 * changers and owner of each. One copy that fails settles the answer for the whole chain. The
 * remaining functions answer related questions: whether the owner copy's set is empty, and which
 * users a database has.
 */
#include "webagent/core/copy_privacy.h"

#include "directory/item_rights.h"
#include "directory/session_identity.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"

namespace tallro::webagent {
namespace {

using PrivacyTest = int (*)(const UserSet*, const UserSet*, std::int32_t);

bool everyCopy(const Event* item, PrivacyTest test) {
  // Without this test an empty chain would pass the loop and count as both private and public.
  if (item == nullptr) return false;
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    if (test(&copy->readers, &copy->changers, copy->owner) == 0) return false;
  }
  return true;
}

}  // namespace

bool allCopiesPrivate(const Event* item) { return everyCopy(item, isPrivatePrivacy); }
bool allCopiesPublic(const Event* item) { return everyCopy(item, isPublicPrivacy); }

bool allCopiesDefault(const Event* item) {
  if (item == nullptr) return false;
  for (const Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
    // A copy that is already private needs no look at its invitees.
    if (isPrivatePrivacy(&copy->readers, &copy->changers, copy->owner) != 0) continue;
    // Nobody named reads as everyone: that is Open, not Default.
    if (countbits(&copy->readers) == 0 || copy->owner < 0) return false;
    UserSet others;
    // Taking the invitees out of the readers shows whether anyone else may read. With owner 4,
    // readers {4, 7, 9} and invitees {7, 9}, only {4} is left, as in a private copy; a further
    // reader 12 would remain and fail the test.
    copybits(&others, &copy->readers);
    andnotbits(&others, &copy->invitees);
    // The owner may be an invitee too and was then just removed. The index is not negative, as
    // checked above.
    setbit(&others, copy->owner);
    if (isPrivatePrivacy(&others, &copy->changers, copy->owner) == 0) return false;
  }
  return true;
}

bool namesNobody(const Event* item, UserSet Event::*set) {
  if (item == nullptr) return false;
  // The rights checks read the owner copy alone.
  const Event* owned = evownedcopy(const_cast<Event*>(item));
  // A chain without an owner copy is judged by the item passed in.
  return countbits(&((owned != nullptr ? owned : item)->*set)) == 0;
}

UserSet everyoneIn(const std::string& database) {
  dbdom* d = database.empty() ? maindbdom() : finddbdom(database);
  if (d == nullptr) return UserSet();
  const UserSet* all = GetDomainAllUsers(d);
  // Returns a copy, so the caller may change the set without touching the database's own.
  return all != nullptr ? *all : UserSet();
}

}  // namespace tallro::webagent
