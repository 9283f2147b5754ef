#include "store/item_replies.h"

#include <memory>

#include "runtime/logging.h"
#include "store/change_marks.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_compare.h"
#include "store/item_series.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

void putIn(UserSet* set, std::int32_t user, bool member) {
  if (member) {
    setbit(set, user);
  } else if (testbit(set, user)) {
    clearbit(set, user);
  }
}

// Frees the instances that start before the from time. They get no answered
// copy, and removed without one they would be lost: an
// occurrence at or after the from time that a move off a non-working day put
// before it is collected all the same.
void dropInstancesBefore(ItemList* list, std::int32_t fromTime) {
  for (Event* e = list->first(); e != nullptr;) {
    Event* following = list->next(e);
    if (e->start.seconds < fromTime) evfree(e);
    e = following;
  }
}

}  // namespace

void setResponseStatus(Event* item, std::int32_t user, int code) {
  if (item == nullptr || user < 0) return;
  bool accepted = false;
  bool declined = false;
  bool uninterested = false;
  switch (code) {
    case REPLY_ACCEPTED:
      accepted = true;
      break;
    case REPLY_DECLINED:
      declined = true;
      break;
    case REPLY_UNDECIDED:
      accepted = declined = true;
      break;
    case REPLY_UNINTERESTED:
      uninterested = true;
      break;
    case REPLY_WITHDRAW:
      break;
    default:
      return;
  }
  putIn(&item->accepted, user, accepted);
  putIn(&item->declined, user, declined);
  putIn(&item->uninterested, user, uninterested);
}

int getResponseStatus(const Event* item, std::int32_t user) {
  if (item == nullptr) return REPLY_NONE;
  const bool accepted = testbit(&item->accepted, user);
  const bool declined = testbit(&item->declined, user);
  if (accepted && declined) return REPLY_UNDECIDED;
  if (accepted) return REPLY_ACCEPTED;
  if (declined) return REPLY_DECLINED;
  if (testbit(&item->uninterested, user)) return REPLY_UNINTERESTED;
  return REPLY_NONE;
}

int ownerHasNotReplied(const Event* item) {
  return item != nullptr && evnoreply(item, item->owner) ? 1 : 0;
}

void setResponseList(ItemList* list, std::int32_t user, int code) {
  if (list == nullptr) return;
  for (Event* item = list->first(); item != nullptr; item = list->next(item)) {
    if (ownerHasNotReplied(item)) setResponseStatus(item, user, code);
  }
}

int setSeriesResponse(dbdom* domain, Event* item, std::int32_t user, int code,
                      std::int32_t fromTime, int fromFlag) {
  // A user below 0 would also be read as a mode of applyChanges.
  if (domain == nullptr || item == nullptr || user < 0) return 1;
  // The user's id names him only in his own database's record.
  Event* own = evfinddbcopy(item, domain);
  if (own == nullptr) {
    logmsg("setSeriesResponse: \"%s\" has no copy for database %s\n", item->title.c_str(),
           domain->name.c_str());
    return 1;
  }
  CurrentDomainScope scope(domain);
  ItemList instances;
  if (collectSeriesInstances(&instances, item, fromFlag, fromTime) < 0) {
    logmsg("setSeriesResponse: could not fetch the series of \"%s\"\n", item->title.c_str());
    return 1;
  }
  if (fromFlag) dropInstancesBefore(&instances, fromTime);
  setResponseStatus(own, user, code);
  // Each instance keeps everyone else's answers of its own: only the user's
  // answer, on the record of his database, changes.
  ItemList answered;
  for (const Event* i = instances.first(); i != nullptr; i = instances.next(i)) {
    std::unique_ptr<Event> copy = evdup(i);
    Event* record = evfinddbcopy(copy.get(), domain);
    if (record != nullptr) setResponseStatus(record, user, code);
    answered.append(std::move(copy));
  }
  // applyChanges takes the cache locks itself; the database lock is this one's.
  lockdb(domain);
  const int result = applyChanges(domain, &answered, &instances, user);
  unlockdb(domain);
  if (result == kChangeUnanswered) {
    logmsg("setSeriesResponse: whether the answers to \"%s\" were stored is not known",
           item->title.c_str());
    return kChangeUnanswered;
  }
  if (result != 0) {
    logmsg("setSeriesResponse: the answers to \"%s\" were not stored\n", item->title.c_str());
    return 1;
  }
  return 0;
}

void resetReplies(Event* chain, std::int32_t user, const dbdom* domain) {
  const bool named = domain != nullptr && !domain->name.empty();
  for (Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    const bool accepted = user >= 0 && testbit(&record->accepted, user);
    const bool declined = user >= 0 && testbit(&record->declined, user);
    const bool uninterested = user >= 0 && testbit(&record->uninterested, user);
    freebits(&record->accepted);
    freebits(&record->declined);
    freebits(&record->uninterested);
    if (user < 0) continue;
    // The user's id names him only in his own database's records.
    if (named && !record->database.empty() && record->database != domain->name) continue;
    if (accepted) setbit(&record->accepted, user);
    if (declined) setbit(&record->declined, user);
    if (uninterested) setbit(&record->uninterested, user);
  }
}

}  // namespace tallro
