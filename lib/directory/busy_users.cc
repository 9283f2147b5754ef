#include "directory/busy_users.h"

#include "directory/domain_user_sets.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/time_value.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_compare.h"
#include "store/item_fetch.h"

namespace tallro {
namespace {

// A server that keeps asking for the fetch again is given up after this many tries.
constexpr int kFetchTries = 5;

// The database a record's user ids belong to: the one it names, else the main one.
dbdom* recordDomain(const Event* record) {
  if (!record->database.empty()) {
    if (dbdom* d = finddbdom(record->database)) return d;
  }
  return maindbdom();
}

// The invitees that count as busy at an event: all but those who declined or
// dropped out without also accepting.
UserSet busyAt(const Event* event) {
  UserSet away = event->declined;
  orbits(&away, &event->uninterested);
  andnotbits(&away, &event->accepted);
  UserSet busy = event->invitees;
  andnotbits(&busy, &away);
  return busy;
}

}  // namespace

std::optional<UserSet> busyUsersAt(dbdom* d, const Event* item, Event* except) {
  UserSet busy;
  if (item == nullptr || item->start.seconds == TIME_UNSET || item->end.seconds == TIME_UNSET)
    return busy;
  CurrentDomainScope scope(d);
  const UserSet all = GetAllUsers();
  const TimeRange span{item->start, item->end};
  FetchedItems fetched{FetchStatus::kRetry, nullptr};
  for (int attempt = 0; attempt < kFetchTries && fetched.status == FetchStatus::kRetry; ++attempt)
    fetched = GetEventsWith(&all, span, ITEM_EVENT);
  if (!fetched.fetched()) return std::nullopt;
  const Event* stored = evfinddbcopy(except, curdbdom());
  const ItemList& events = *fetched.items;
  for (const Event* e = events.first(); e != nullptr; e = events.next(e)) {
    if (stored != nullptr && evdifferone(e, stored) == 0) continue;
    const UserSet users = busyAt(e);
    orbits(&busy, &users);
  }
  return busy;
}

int busyUsersByDomain(Event* chain, Event* except, DomainUserSet* selection) {
  if (chain == nullptr || selection == nullptr) return 0;
  for (const Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    dbdom* d = recordDomain(record);
    std::optional<UserSet> busy = busyUsersAt(d, chain, except);
    if (!busy) return -1;
    const char* name = d != nullptr && !d->name.empty() ? d->name.c_str() : nullptr;
    if (DomainUserSet* node = GetDomainUserSetNode(selection, name)) copybits(&node->set, &*busy);
  }
  return 0;
}

UserSet conflictCheckedInvitees(std::int32_t user, const Event* item, dbdom* d,
                                const UserSet* candidates) {
  UserSet checked;
  if (candidates == nullptr || item == nullptr) return checked;
  copybits(&checked, candidates);
  andbits(&checked, &item->invitees);
  andnotbits(&checked, &item->declined);
  andnotbits(&checked, &item->uninterested);
  const UserSet noConflict = GetNoConflictUsers(d, user);
  andbits(&checked, &noConflict);
  return checked;
}

}  // namespace tallro
