#include "store/item_replies.h"

#include "store/database_domains.h"
#include "store/item_compare.h"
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
