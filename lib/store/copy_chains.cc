#include "store/copy_chains.h"

#include <string>

namespace tallro {
namespace {

bool hasInvitees(const Event* item) { return countbits(&item->invitees) > 0; }

}  // namespace

void evspreadchain(Event* item) {
  if (item == nullptr) return;
  for (Event* copy = item->nextCopy.get(); copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->title != item->title) copy->title = item->title;
    copy->type = item->type;
    copy->priority = item->priority;
    copy->id = item->id;
    copy->created = item->created;
    copy->deadline = item->deadline;
    copy->start = item->start;
    copy->end = item->end;
    copy->repeat = item->repeat;
    copy->seriesStart = item->seriesStart;
    copy->seriesEnd = item->seriesEnd;
  }
}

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

}  // namespace tallro
