/*
 * Keeps an item that lives in several databases as a linked chain of records and provides the
 * lookups, edits and merge that work on it. Each record owns the next through nextCopy, while
 * callers hold the first, so reordering swaps contents or relinks later records and leaves the
 * first in place. The schedule is shared along the chain; invitees, answers and owner belong to a
 * single record. Several lookups accept a lone record for whatever domain is asked, and evmerge
 * relies on them to join an arriving version with the stored one.
 */
#include "store/copy_chains.h"

#include <algorithm>
#include <string>
#include <vector>

#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "store/completions.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_compare.h"
#include "store/repeat_rule.h"
#include "store/todo_lists.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

bool hasInvitees(const Event* item) { return countbits(&item->invitees) > 0; }

bool scheduleDiffers(const Event* a, const Event* b) {
  return evscheddiffer(a, b) || !sameRepeat(&a->repeat, &b->repeat) ||
         a->seriesStart != b->seriesStart || a->seriesEnd != b->seriesEnd;
}

void markChangedElsewhere(Event* copy) {
  if (copy != nullptr) copy->changedElsewhere = 1;
}

// The schedule that every record of a chain shares with its first record.
void copySchedule(Event* to, const Event* from) {
  to->title = from->title;
  to->type = from->type;
  to->priority = from->priority;
  to->id = from->id;
  to->created = from->created;
  to->deadline = from->deadline;
  to->start = from->start;
  to->end = from->end;
  to->repeat = from->repeat;
  to->seriesStart = from->seriesStart;
  to->seriesEnd = from->seriesEnd;
}

}  // namespace

// Overwrites the later records in place, id included, so call it after editing the first record; a
// schedule edit made on a later one is lost.
void evspreadchain(Event* item) {
  if (item == nullptr) return;
  for (Event* copy = item->nextCopy.get(); copy != nullptr; copy = copy->nextCopy.get()) {
    copySchedule(copy, item);
  }
}

// A lone record is returned whatever its name, so a non-null result does not prove that the record
// belongs to `name`.
Event* evfindcopyname(Event* chain, const char* name) {
  if (chain == nullptr || chain->nextCopy == nullptr || name == nullptr) return chain;
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (!copy->database.empty() && copy->database == name) return copy;
  }
  return nullptr;
}

void evclearowners(Event* chain) {
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) copy->owner = -1;
}

void evnewchainid(Event* chain) {
  std::int32_t id = newItemId();
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) copy->id = id;
}

std::unique_ptr<Event> dropUserlessCopies(std::unique_ptr<Event> chain) {
  bool all = true;
  bool any = false;
  for (const Event* copy = chain.get(); copy != nullptr; copy = copy->nextCopy.get()) {
    if (hasInvitees(copy))
      any = true;
    else
      all = false;
  }
  if (all || !any) return chain;
  std::unique_ptr<Event> kept;
  std::unique_ptr<Event>* slot = &kept;
  for (const Event* copy = chain.get(); copy != nullptr; copy = copy->nextCopy.get()) {
    if (!hasInvitees(copy)) continue;
    std::unique_ptr<Event> record = evnew();
    evassignone(record.get(), copy);
    // Set after evassignone and before the move: kept is still null for the first record, so its
    // head is null, and later records point to the new first record, not into the chain about to
    // be freed.
    record->head = kept.get();
    *slot = std::move(record);
    slot = &(*slot)->nextCopy;
  }
  return kept;
}

std::int32_t evowner(const Event* chain) {
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->owner >= 0) return copy->owner;
  }
  return -1;
}

Event* evownedcopy(Event* chain) {
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->owner >= 0) return copy;
  }
  return chain;
}

int evnousers(const Event* chain) {
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (hasInvitees(copy)) return 0;
  }
  return 1;
}

int evlatercopyhasusers(const Event* chain) {
  if (chain == nullptr) return 0;
  return evnousers(chain->nextCopy.get()) ? 0 : 1;
}

void sortevchain(Event* chain) {
  if (chain == nullptr || chain->nextCopy == nullptr) return;
  std::vector<std::unique_ptr<Event>> copies;
  for (std::unique_ptr<Event> next = std::move(chain->nextCopy); next != nullptr;) {
    // Each record is cut from its successor before it is stored, so the vector owns single records
    // and the last one sorted ends the chain with a null link.
    std::unique_ptr<Event> following = std::move(next->nextCopy);
    copies.push_back(std::move(next));
    next = std::move(following);
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const std::unique_ptr<Event>& a, const std::unique_ptr<Event>& b) {
                     return compareCopyDb(a.get(), b.get()) < 0;
                   });
  std::unique_ptr<Event>* slot = &chain->nextCopy;
  for (std::unique_ptr<Event>& copy : copies) {
    *slot = std::move(copy);
    slot = &(*slot)->nextCopy;
  }
}

// A missing name is settled without comparing text: unnamed against named gives 0 - 1 = -1, and
// two unnamed records give 0.
int compareCopyDb(const Event* a, const Event* b) {
  if (a->database.empty() || b->database.empty())
    return (a->database.empty() ? 0 : 1) - (b->database.empty() ? 0 : 1);
  return a->database.compare(b->database);
}

Event* frontCopyForDb(dbdom* dom, Event* chain) {
  if (chain == nullptr || chain->nextCopy == nullptr || dom == nullptr || dom->name.empty())
    return chain;
  Event* found = evfinddbcopy(chain, dom);
  if (found == nullptr || found == chain) return chain;
  // Contents are exchanged through a temporary while both records stay where they are. With
  // records A, B, C and C asked for, the chain reads C, B, A here and C, A, B after the sort.
  Event held;
  evassignone(&held, chain);
  evassignone(chain, found);
  evassignone(found, &held);
  // The flag has to travel with the contents. This swap depends on evassignone leaving the flag
  // alone; if it were copied there, this line would undo the exchange.
  std::swap(chain->changedElsewhere, found->changedElsewhere);
  sortevchain(chain);
  return chain;
}

Event* evfinddbcopy(Event* chain, const dbdom* dom) {
  if (chain == nullptr || dom == nullptr || chain->nextCopy == nullptr || dom->name.empty()) {
    return chain;
  }
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->database == dom->name) return copy;
  }
  return nullptr;
}

Event* evgetdbcopy(Event* chain, dbdom* dom) {
  dbdom* main = maindbdom();
  if (chain == nullptr || dom == nullptr || dom == main) return chain;
  Event* last = chain;
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->database == dom->name) return copy;
    last = copy;
  }
  if (dom->name.empty()) return chain;
  // Done before the schedule is copied, so that the new record takes over the valid id.
  revalidateItemId(&chain->id);
  std::unique_ptr<Event> copy = evnew();
  copySchedule(copy.get(), chain);
  copy->database = dom->name;
  copy->head = chain;
  // With two records, copies are told apart by name. Without this, evfinddbcopy for the main
  // domain would no longer find an unnamed first record.
  if (chain->database.empty() && main != nullptr && !main->name.empty()) {
    chain->database = main->name;
  }
  last->nextCopy = std::move(copy);
  return last->nextCopy.get();
}

Event* evexistingdbcopy(Event* chain, const dbdom* dom) {
  if (chain == nullptr || dom == nullptr || dom == maindbdom() || dom->name.empty()) return chain;
  if (chain->nextCopy == nullptr) return chain->database == dom->name ? chain : nullptr;
  return evfinddbcopy(chain, dom);
}

Event* evgetcopyname(Event* chain, const char* name) {
  if (chain == nullptr || name == nullptr) return chain;
  dbdom* dom = finddbdom(name);
  if (dom == nullptr) return nullptr;
  return evgetdbcopy(chain, dom);
}

dbdom* ownerDomainOf(const Event* chain) {
  if (chain == nullptr || chain->nextCopy == nullptr) return curdbdom();
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->owner < 0) continue;
    if (copy->database.empty()) return curdbdom();
    // A record with an owner but an unknown database is passed over, and the search goes on to a
    // later one.
    if (dbdom* d = finddbdom(copy->database)) return d;
  }
  return curdbdom();
}

// Works on a duplicate of stored in three steps: the schedule of the whole chain, the sender's
// copy, then the local copy's answers and access sets. A version with one record serves as the
// copy for sender and local alike, so r0 and r1 may be the same record.
std::unique_ptr<Event> evmerge(dbdom* sender, dbdom* local, Event* incoming, Event* stored) {
  std::unique_ptr<Event> res = evdup(stored);
  if (res == nullptr || incoming == nullptr) return res;
  // Strictly later, so the incoming version wins a tie: stored 200 against incoming 200 is not
  // newer, 201 against 200 is.
  const bool storedNewer = stored->modified > incoming->modified;
  const bool pending = incoming->xdbState == XDB_PENDING;

  bool rescheduled = false;
  if (scheduleDiffers(incoming, res.get())) {
    if (!pending && storedNewer) {
      markChangedElsewhere(evfinddbcopy(res.get(), sender));
    } else {
      // Only a moved start or end counts; a changed repeat rule alone does not bring over the
      // local answers below.
      rescheduled = incoming->start.seconds != stored->start.seconds ||
                    incoming->end.seconds != stored->end.seconds;
      for (Event* r = res.get(); r != nullptr; r = r->nextCopy.get()) evassignsched(r, incoming);
    }
  }

  const Event* a0 = evfinddbcopy(incoming, sender);
  Event* r0 = evfinddbcopy(res.get(), sender);
  if (a0 != nullptr && r0 != nullptr) {
    if (storedNewer) {
      // The sender's users answer on its copy, and an answer changes no
      // modified time: a newer change made here (other than a move, which
      // reset the answers to the old times) keeps the answers given there,
      // or the sender, taking the newer version back, keeps them alone.
      if (incoming->start.seconds == stored->start.seconds &&
          incoming->end.seconds == stored->end.seconds) {
        copybits(&r0->accepted, &a0->accepted);
        copybits(&r0->declined, &a0->declined);
        copybits(&r0->uninterested, &a0->uninterested);
      }
      r0->changedElsewhere = 1;
    } else {
      // A state the stored copy already reached survives, unless the sender
      // still has the item pending.
      const std::uint8_t kept = (r0->xdbState != XDB_NONE && !pending) ? r0->xdbState : 0;
      // The state to keep is read before this assignment and put back after it, because r0 takes
      // its contents from a0 here.
      evassignone(r0, a0);
      if (kept > 0) r0->xdbState = kept;
      r0->alarms.clear();
    }
  }

  const Event* a1 = evfinddbcopy(incoming, local);
  Event* r1 = evfinddbcopy(res.get(), local);
  // Answers given here were given to the old times: a reschedule resets the
  // answers where it is made, and this copy follows it, as the sender's copy
  // does. An older reschedule is not taken above, and the sender is sent the
  // newer version back: both sides end with the same times and answers.
  if (rescheduled && a1 != nullptr && r1 != nullptr) {
    copybits(&r1->accepted, &a1->accepted);
    copybits(&r1->declined, &a1->declined);
    copybits(&r1->uninterested, &a1->uninterested);
  }
  // An incoming local copy without invitees is not taken as a request to empty the stored sets.
  if (a1 == nullptr || r1 == nullptr || !hasInvitees(a1)) return res;
  if (!diffbits(&a1->invitees, &r1->invitees) && !diffbits(&a1->readers, &r1->readers) &&
      !diffbits(&a1->changers, &r1->changers)) {
    return res;
  }
  // The three sets go together: a difference in one copies them all or, when the stored version is
  // newer, only flags the sender's copy.
  if (storedNewer) {
    markChangedElsewhere(evfinddbcopy(res.get(), sender));
  } else {
    copybits(&r1->invitees, &a1->invitees);
    copybits(&r1->readers, &a1->readers);
    copybits(&r1->changers, &a1->changers);
  }
  return res;
}

// Puts the acting user back into a duplicate of b and compares again. With invitees 3 and 5 in a,
// 3 in b and acting user 5, the result is 1; had 3 gone as well, the duplicate would still differ
// and the result would be 0.
int evselfremoved(const Event* a, const Event* b) {
  if (evdiffer(a, b) == 0) return 0;
  if (a == nullptr || b == nullptr) return 0;
  std::unique_ptr<Event> withSelf = evdup(b);
  setbit(&withSelf->invitees, GetEffectiveUser());
  return evdiffer(a, withSelf.get()) == 0 ? 1 : 0;
}

void evmakenew(Event* chain, int year, int month, int day) {
  if (chain == nullptr) return;
  evclearowners(chain);
  evnewchainid(chain);
  TimeRange todoTimes;
  if (chain->type == ITEM_TODO) nextTodoStart(-1, &todoTimes, year, month, day);
  for (Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    dbdom* domain = nullptr;
    if (!record->database.empty()) {
      domain = finddbdom(record->database);
    } else if (record == chain) {
      // A later record without a name gets no domain, so its invitees are left as they are.
      domain = maindbdom();
    }
    for (UserSet* set : {&record->accepted, &record->declined, &record->seen, &record->uninterested,
                         &record->extraSet})
      freebits(set);
    if (domain != nullptr) {
      const UserSet schedulable = GetSchedulableCalendars(domain, GetLoginUser());
      // An empty set means no restriction here, since intersecting with it would remove every
      // invitee. Invitees 2, 4, 7 with schedulable 4, 7, 9 leave 4 and 7.
      if (countbits(&schedulable) > 0) andbits(&record->invitees, &schedulable);
    }
    // Must follow the emptying of the sets, or the acting user's acceptance would be wiped. A
    // negative user id leaves the record without an owner and sets no bit.
    if (record == chain) {
      record->owner = GetEffectiveUser();
      if (record->owner >= 0) setbit(&record->accepted, record->owner);
    }
    freeCompletionlist(&record->completions);
    // Every copy keeps the schedule of the first record.
    if (chain->type == ITEM_TODO) {
      record->start = todoTimes.start;
      record->end = todoTimes.end;
    }
  }
}

}  // namespace tallro
