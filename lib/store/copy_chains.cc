#include "store/copy_chains.h"

#include <algorithm>
#include <string>
#include <vector>

#include "store/database_domains.h"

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

void sortevchain(Event* chain) {
  if (chain == nullptr || chain->nextCopy == nullptr) return;
  std::vector<std::unique_ptr<Event>> copies;
  for (std::unique_ptr<Event> next = std::move(chain->nextCopy); next != nullptr;) {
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

int compareCopyDb(const Event* a, const Event* b) {
  if (a->database.empty() || b->database.empty())
    return (a->database.empty() ? 0 : 1) - (b->database.empty() ? 0 : 1);
  return a->database.compare(b->database);
}

Event* frontCopyForDb(dbdom* dom, Event* chain) {
  if (chain == nullptr || chain->nextCopy == nullptr || dom == nullptr || dom->name.empty())
    return chain;
  Event* found = nullptr;
  for (Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    if (record->database == dom->name) {
      found = record;
      break;
    }
  }
  if (found == nullptr || found == chain) return chain;
  Event held;
  evassignone(&held, chain);
  evassignone(chain, found);
  evassignone(found, &held);
  std::swap(chain->changedElsewhere, found->changedElsewhere);
  sortevchain(chain);
  return chain;
}

}  // namespace tallro
