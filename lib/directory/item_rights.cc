/*
 * Decides who may view or change an item, and turns privacy labels into reader and changer sets
 * and back. An item is a chain of records linked by nextCopy: the tests that open it to everybody
 * read the record evownedcopy picks, while membership is tested in the copy for the login
 * database. The records keep sets and no label, so privacyLabelOf has to derive one by comparing
 * sets. Labels are matched as text against the message catalogue, which is why "Default" is
 * resolved before a label is applied.
 */
#include "directory/item_rights.h"

#include <cstring>

#include "directory/ignored_users.h"
#include "directory/session_identity.h"
#include "runtime/hooks.h"
#include "runtime/message_catalogues.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"

namespace tallro {
namespace {

constexpr int kPrivacySet = 25;

const char* publicLabel() { return catgets(processCatalogue(), kPrivacySet, 5, "Public"); }
const char* privateLabel() { return catgets(processCatalogue(), kPrivacySet, 3, "Private"); }
const char* customLabel() { return catgets(processCatalogue(), kPrivacySet, 7, "Custom..."); }

bool sameText(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// "Default" becomes the catalogue text of the site default; other labels stay.
const char* resolveDefault(const char* label) {
  if (!sameText(label, "Default")) return label;
  return getSiteDefaultPrivacy() == "Public" ? publicLabel() : privateLabel();
}

// A user below 0 is nobody, never the missing owner of a record.
bool isOwner(std::int32_t user, std::int32_t owner) { return user >= 0 && user == owner; }

// The set becomes exactly the owner; empty for a record without owner.
void makeOwnerOnly(UserSet* set, std::int32_t owner) {
  freebits(set);
  if (owner >= 0) setbit(set, owner);
}

// Count and membership together prove equality: one member, and it is the owner. Without an owner
// the empty set matches, which is what makeOwnerOnly leaves in that case.
bool isOwnerOnly(const UserSet* set, std::int32_t owner) {
  if (owner < 0) return countbits(set) == 0;
  return countbits(set) == 1 && testbit(set, owner);
}

// The sets as the privacy tests count them: without the ignored users, except
// that the owner stays a changer.
struct CountedSets {
  UserSet readers;
  UserSet changers;
};

// Works on copies, so the record's sets stay as they are; a null set counts as empty. The order
// matters: the readers lose the ignored users before the owner is taken out of `ignored`. With
// owner 4, readers {4,7}, changers {4,7} and ignored users {4,7}, the counted readers are empty
// and the counted changers are {4}.
CountedSets countedSets(const UserSet* readers, const UserSet* changers, std::int32_t owner) {
  CountedSets counted;
  if (readers != nullptr) counted.readers = *readers;
  if (changers != nullptr) counted.changers = *changers;
  UserSet ignored = GetIgnoredUsers();
  if (countbits(&ignored) == 0) return counted;
  andnotbits(&counted.readers, &ignored);
  if (owner >= 0 && testbit(&ignored, owner)) clearbit(&ignored, owner);
  andnotbits(&counted.changers, &ignored);
  return counted;
}

// The copy of the chain for the login user's database, looked up only: the
// rights checks never add a record to an item's chain. Null when there is
// none; nobody has rights in a copy that does not exist.
const Event* loginCopy(Event* chain) { return evexistingdbcopy(chain, logindbdom()); }

// The domain of a record's database name; the main domain when none is known.
dbdom* recordDomain(const Event* record) {
  if (!record->database.empty()) {
    if (dbdom* d = finddbdom(record->database)) return d;
  }
  return maindbdom();
}

const UserSet* domainAllUsers(dbdom* d) {
  // Stands in for a domain without a user set, so callers can pass the result on without a null
  // test. It is static because its address is returned.
  static const UserSet kNone;
  const UserSet* all = GetDomainAllUsers(d);
  return all != nullptr ? all : &kNone;
}

}  // namespace

int mayViewEventFor(Event* chain, std::int32_t user) {
  if (chain == nullptr) return 0;
  // This block can open the item to everybody, even to a user below 0, before the login copy is
  // looked up. A chain without an owner skips it, so empty readers alone do not make such an item
  // visible.
  if (evowner(chain) >= 0) {
    const Event* owned = evownedcopy(chain);
    if (countbits(&owned->readers) == 0 ||
        isPublicPrivacy(&owned->readers, &owned->changers, owned->owner))
      return 1;
  }
  const Event* copy = loginCopy(chain);
  if (copy == nullptr) return 0;
  return isOwner(user, copy->owner) || testbit(&copy->readers, user) ||
                 testbit(&copy->invitees, user)
             ? 1
             : 0;
}

int mayViewEvent(Event* chain) { return mayViewEventFor(chain, GetEffectiveUser()); }

int mayModifyEvent(Event* chain) {
  if (chain == nullptr) return 0;
  // Unlike the view test, this one needs no owner: a chain without owner and changers may be
  // changed by everybody.
  if (countbits(&evownedcopy(chain)->changers) == 0) return 1;
  std::int32_t user = GetEffectiveUser();
  const Event* copy = loginCopy(chain);
  if (copy == nullptr) return 0;
  return isOwner(user, copy->owner) || testbit(&copy->changers, user) ? 1 : 0;
}

std::unique_ptr<ItemList> visibleCopies(ItemList* list) {
  auto visible = std::make_unique<ItemList>();
  if (list == nullptr) return visible;
  for (Event* item = list->first(); item != nullptr; item = list->next(item)) {
    if (mayViewEvent(item)) visible->append(evdup(item));
  }
  return visible;
}

void dropHiddenItems(ItemList* list) {
  if (list == nullptr) return;
  Event* item = list->first();
  while (item != nullptr) {
    // Fetched before the unlink, because the step to the next item starts from this item's place
    // in the list.
    Event* following = list->next(item);
    if (!mayViewEvent(item)) item->links.unlink();
    item = following;
  }
}

int isMeOrInSet(std::int32_t owner, const UserSet* set) {
  std::int32_t user = GetEffectiveUser();
  return isOwner(user, owner) || testbit(set, user) ? 1 : 0;
}

void orSetBits(UserSet* a, const UserSet* b) {
  if (a == nullptr || b == nullptr || a == b) return;
  for (int i = nbits(b) - 1; i >= 0; --i) {
    if (testbit(b, i)) setbit(a, i);
  }
}

int isPublicPrivacy(const UserSet* readers, const UserSet* changers, std::int32_t owner) {
  if (owner < 0) return 0;
  const CountedSets counted = countedSets(readers, changers, owner);
  return countbits(&counted.readers) == 0 && isOwnerOnly(&counted.changers, owner) ? 1 : 0;
}

int isPrivatePrivacy(const UserSet* readers, const UserSet* changers, std::int32_t owner) {
  if (owner < 0) return 0;
  const CountedSets counted = countedSets(readers, changers, owner);
  return isOwnerOnly(&counted.readers, owner) && isOwnerOnly(&counted.changers, owner) ? 1 : 0;
}

const char* setPrivacy(Event* chain, const char* label) {
  if (label == nullptr) return nullptr;
  // Resolved once, before the loop: the two rules below know the catalogue texts only and would
  // let "Default" change nothing. With owner 4, "Public" then gives readers {} and changers {4},
  // and "Private" gives {4} and {4}.
  const char* applied = resolveDefault(label);
  for (Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    applyPrivacyReaders(&record->readers, applied, record->owner);
    applyPrivacyChangers(&record->changers, applied, record->owner);
  }
  return applied;
}

void applyPrivacyReaders(UserSet* readers, const char* label, std::int32_t owner) {
  if (readers == nullptr || label == nullptr) return;
  if (sameText(label, publicLabel())) {
    freebits(readers);
  } else if (sameText(label, privateLabel()) && owner >= 0) {
    makeOwnerOnly(readers, owner);
  }
}

void applyPrivacyChangers(UserSet* changers, const char* label, std::int32_t owner) {
  if (changers == nullptr || label == nullptr) return;
  if (sameText(label, publicLabel()) || sameText(label, privateLabel()))
    makeOwnerOnly(changers, owner);
}

const char* privacyLabelOf(Event* chain, Event* reference, const char* label) {
  if (chain == nullptr) return nullptr;
  if (label == nullptr) {
    dbdom* d = recordDomain(chain);
    const Event* copy = evfinddbcopy(reference, d);
    // Both named labels need the owner as the only changer, so this test comes first. The private
    // test precedes the public one: when the invitees are all users of the domain, both would
    // match and the private text is returned.
    if (!isOwnerOnly(&chain->changers, chain->owner)) return customLabel();
    if (copy != nullptr && diffbits(&chain->readers, &copy->invitees) == 0) return privateLabel();
    if (diffbits(&chain->readers, domainAllUsers(d)) == 0) return publicLabel();
    return customLabel();
  }
  const char* applied = resolveDefault(label);
  // "Default" resolves to the catalogue text, which must count as private in
  // every language.
  bool isPrivate = sameText(applied, "Private") || sameText(applied, privateLabel());
  for (Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    dbdom* d = recordDomain(record);
    if (isPrivate) {
      const Event* copy = evfinddbcopy(reference, d);
      if (copy != nullptr) {
        copybits(&record->readers, &copy->invitees);
      } else {
        // Without a reference copy there are no invitees to take over. The old readers must still
        // go, or they would keep their access under "Private".
        freebits(&record->readers);
      }
      // Must follow the copy, which replaces the whole set. Invitees {2,5} and owner 4 give the
      // readers {2,4,5}.
      if (record->owner >= 0) setbit(&record->readers, record->owner);
    } else {
      copybits(&record->readers, domainAllUsers(d));
    }
    makeOwnerOnly(&record->changers, record->owner);
  }
  return applied;
}

}  // namespace tallro
