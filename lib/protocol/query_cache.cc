#include "protocol/query_cache.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/memory.h"
#include "runtime/time_ranges.h"
#include "store/database_domains.h"
#include "store/item_compare.h"

namespace tallro {

void* QueryCache::operator new(std::size_t size) {
  void* block = memalloc(nullptr, size);
  if (block == nullptr) OutOfMem("CreateWithCache");
  return block;
}

void QueryCache::operator delete(void* block) { memfree(block); }

}  // namespace tallro

namespace tallro::wire {
namespace {

void releaseQueryCache(QueryCache* cache) { delete cache; }

std::vector<QuerySlot>* slotsOf(dbdom* d) {
  return d->queryCache != nullptr ? &d->queryCache->slots : nullptr;
}

// The record's slots, the cache made on first use while it is on; null when off.
std::vector<QuerySlot>* usableSlots(dbdom* d) {
  if (!querycacheon(d)) return nullptr;
  if (d->queryCache == nullptr) CreateWithCache(d, getQueryCacheSlots());
  std::vector<QuerySlot>* slots = slotsOf(d);
  return slots != nullptr && !slots->empty() ? slots : nullptr;
}

bool occupied(const QuerySlot& slot) { return slot.list != nullptr; }

// Stamps are times; the unset stamp counts as the oldest.
std::int32_t stampTime(std::uint32_t stamp) { return static_cast<std::int32_t>(stamp); }

// True when a is to be kept before b: the last slot is the one to give up.
bool SlotOrder(const QuerySlot& a, const QuerySlot& b) {
  if (occupied(a) != occupied(b)) return occupied(a);
  if (!occupied(a)) return false;
  if (a.list->empty() != b.list->empty()) return !a.list->empty();
  if (a.derived != b.derived) return a.derived == 0;
  return stampTime(a.stamp) > stampTime(b.stamp);
}

void sortSlots(std::vector<QuerySlot>* slots) {
  std::stable_sort(slots->begin(), slots->end(), SlotOrder);
}

bool kindsMatch(int slotKind, int kind) { return slotKind == ITEM_ANY || slotKind == kind; }

// Spans are [start, end); a span of no length is the one instant it names,
// which lies in a span from its start up to, not including, its end.
bool holdsInstant(const TimeRange& span, std::int32_t t) {
  return span.start.seconds <= t && t < span.end.seconds;
}

bool spansOverlap(const TimeRange& a, const TimeRange& b) {
  if (a.start.seconds == a.end.seconds) return holdsInstant(b, a.start.seconds);
  if (b.start.seconds == b.end.seconds) return holdsInstant(a, b.start.seconds);
  return a.start.seconds < b.end.seconds && b.start.seconds < a.end.seconds;
}

bool keyEquals(const QuerySlot& slot, const UserSet& users, const TimeRange& span, int kind) {
  return slot.kind == kind && slot.span.start.seconds == span.start.seconds &&
         slot.span.end.seconds == span.end.seconds && !diffbits(&slot.users, &users);
}

bool keyCovers(const QuerySlot& slot, const UserSet& users, const TimeRange& span, int kind) {
  return kindsMatch(slot.kind, kind) && span.start.seconds >= slot.span.start.seconds &&
         span.end.seconds <= slot.span.end.seconds && containsbits(&slot.users, &users);
}

bool keysOverlap(const QuerySlot& slot, const UserSet& users, const TimeRange& span, int kind) {
  return (slot.kind == kind || slot.kind == ITEM_ANY || kind == ITEM_ANY) &&
         overlapbits(&slot.users, &users) && spansOverlap(slot.span, span);
}

// The item belongs to the answer of a query with this key.
bool itemMatches(const Event* item, const UserSet& users, const TimeRange& span, int kind) {
  const TimeRange itemSpan{item->start, item->end};
  return kindsMatch(kind, item->type) && overlapbits(&item->invitees, &users) &&
         ItemOverlapsRange(item->type, &itemSpan, &span);
}

// A copy of a query's users and span, taken before the last slot is cleared
// (the caller may have passed that slot's own key).
struct QueryKey {
  QueryKey(const UserSet& u, const TimeRange& s) : users(u), span(s) {}
  UserSet users;
  TimeRange span;
};

void setKey(QuerySlot* slot, const UserSet& users, const TimeRange& span, int kind) {
  copybits(&slot->users, &users);
  CopyTimeRange(&slot->span, &span);
  slot->kind = kind;
}

// A copy of the item at its place by start, then end: before the first entry
// that starts later, or at the same second and ends at or after it.
void insertInOrder(ItemList* list, const Event* item) {
  std::unique_ptr<Event> copy = evdup(item);
  for (Event* entry = list->first(); entry != nullptr; entry = list->next(entry)) {
    if (entry->start.seconds > item->start.seconds ||
        (entry->start.seconds == item->start.seconds && entry->end.seconds >= item->end.seconds)) {
      copy.release()->links.insertBefore(&entry->links);
      return;
    }
  }
  list->append(std::move(copy));
}

// One pass of a change over the occupied slots: a slot that missed a change
// is freed, the others take the new stamp and follow the removal of oldItem or
// the insertion of newItem where the item belongs to their answer.
void ApplyChangeToSlots(dbdom* d, const Event* newItem, const Event* oldItem,
                        std::int32_t stampBefore, std::int32_t stampAfter) {
  std::vector<QuerySlot>* slots = slotsOf(d);
  if (slots == nullptr) return;
  const Event* item = oldItem != nullptr ? oldItem : newItem;
  for (QuerySlot& slot : *slots) {
    if (!occupied(slot)) continue;
    if (slot.stamp != static_cast<std::uint32_t>(stampBefore)) {
      ClearSlot(&slot);
      continue;
    }
    slot.stamp = static_cast<std::uint32_t>(stampAfter);
    if (item == nullptr || !itemMatches(item, slot.users, slot.span, slot.kind)) continue;
    if (oldItem != nullptr) {
      if (Event* entry = evfindequal(slot.list.get(), oldItem)) evfree(entry);
    } else {
      insertInOrder(slot.list.get(), newItem);
    }
  }
  sortSlots(slots);
}

}  // namespace

void CreateWithCache(dbdom* d, int n) {
  d->queryCache.reset();
  d->querySlotCount = 0;
  if (n <= 0) return;
  d->queryCache = QueryCachePtr(new QueryCache, QueryCacheDeleter{releaseQueryCache});
  d->queryCache->slots.resize(static_cast<std::size_t>(n));
  d->querySlotCount = n;
}

QuerySlot* FindSlot(dbdom* d, const UserSet& users, const TimeRange& span, int kind) {
  std::vector<QuerySlot>* slots = usableSlots(d);
  if (slots == nullptr) return nullptr;
  // The last slot is the next one given up: never answer from it.
  const std::size_t searched = slots->size() - 1;
  for (std::size_t i = 0; i < searched; ++i) {
    QuerySlot& slot = (*slots)[i];
    if (occupied(slot) && keyEquals(slot, users, span, kind)) return &slot;
  }
  for (std::size_t i = 0; i < searched; ++i) {
    QuerySlot& slot = (*slots)[i];
    if (occupied(slot) && keyCovers(slot, users, span, kind)) return &slot;
  }
  return nullptr;
}

const ItemList* FromCache(dbdom* d, const UserSet& users, const TimeRange& span, int kind,
                          QuerySlot* slot) {
  if (slot == nullptr || !occupied(*slot)) return nullptr;
  if (keyEquals(*slot, users, span, kind)) return slot->list.get();
  return DeriveSlot(d, users, span, kind, slot);
}

const ItemList* DeriveSlot(dbdom* d, const UserSet& users, const TimeRange& span, int kind,
                           QuerySlot* source) {
  std::vector<QuerySlot>* slots = slotsOf(d);
  if (slots == nullptr || slots->empty() || source == nullptr) return nullptr;
  QuerySlot* last = &slots->back();
  if (source == last || !occupied(*source) || source->list->empty()) return nullptr;
  const QueryKey key(users, span);
  ClearSlot(last);
  setKey(last, key.users, key.span, kind);
  last->stamp = source->stamp;
  last->derived = 1;
  auto list = std::make_unique<ItemList>();
  const ItemList* from = source->list.get();
  for (const Event* item = from->first(); item != nullptr; item = from->next(item)) {
    if (itemMatches(item, users, span, kind)) list->append(evdup(item));
  }
  const ItemList* derived = list.get();
  last->list = std::move(list);
  sortSlots(slots);
  return derived;
}

void StoreInCache(dbdom* d, std::unique_ptr<ItemList> list, const UserSet& users,
                  const TimeRange& span, int kind, std::uint32_t stamp) {
  if (list == nullptr || list->empty()) return;
  std::vector<QuerySlot>* slots = usableSlots(d);
  if (slots == nullptr) return;
  QuerySlot* last = &slots->back();
  const QueryKey key(users, span);
  ClearSlot(last);
  setKey(last, key.users, key.span, kind);
  last->stamp = stamp;
  last->derived = 0;
  last->list = std::move(list);
  sortSlots(slots);
}

void ClearSlot(QuerySlot* slot) {
  if (slot == nullptr) return;
  slot->list.reset();
  freebits(&slot->users);
  UnsetTimeRange(&slot->span);
  slot->kind = ITEM_ANY;
  slot->stamp = NO_CACHE_STAMP;
  slot->derived = 0;
}

void ClearWithCache(dbdom* d) {
  std::vector<QuerySlot>* slots = slotsOf(d);
  if (slots == nullptr) return;
  for (QuerySlot& slot : *slots) ClearSlot(&slot);
}

void DropSlotsOverlappingSpan(dbdom* d, const TimeRange& span) {
  std::vector<QuerySlot>* slots = slotsOf(d);
  if (slots == nullptr) return;
  for (QuerySlot& slot : *slots) {
    if (occupied(slot) && spansOverlap(slot.span, span)) ClearSlot(&slot);
  }
  sortSlots(slots);
}

void DropSlotsForKey(dbdom* d, const UserSet& users, const TimeRange& span, int kind) {
  std::vector<QuerySlot>* slots = slotsOf(d);
  if (slots == nullptr) return;
  for (QuerySlot& slot : *slots) {
    if (occupied(slot) && keysOverlap(slot, users, span, kind)) ClearSlot(&slot);
  }
  sortSlots(slots);
}

void UpdateCacheForListChange(dbdom* d, const ItemList* added, const ItemList* removed,
                              std::int32_t stampBefore, std::int32_t stampAfter) {
  const int addedCount = added != nullptr ? evlistlen(added) : 0;
  const int removedCount = removed != nullptr ? evlistlen(removed) : 0;
  if (addedCount == 0 && removedCount == 0) return;
  if (addedCount > 1 || removedCount > 1) {
    wire::ClearWithCache(d);
    return;
  }
  UpdateCacheForChange(d, addedCount == 1 ? added->first() : nullptr,
                       removedCount == 1 ? removed->first() : nullptr, stampBefore, stampAfter);
}

void UpdateCacheForChange(dbdom* d, const Event* newItem, const Event* oldItem,
                          std::int32_t stampBefore, std::int32_t stampAfter) {
  if (oldItem != nullptr) ApplyChangeToSlots(d, nullptr, oldItem, stampBefore, stampAfter);
  if (newItem != nullptr) ApplyChangeToSlots(d, newItem, nullptr, stampBefore, stampAfter);
}

void DumpCache(dbdom* d) {
  std::vector<QuerySlot>* slots = slotsOf(d);
  if (slots == nullptr) return;
  for (std::size_t i = 0; i < slots->size(); ++i) {
    const QuerySlot& slot = (*slots)[i];
    if (!occupied(slot)) {
      std::printf("%d: NULL\n", static_cast<int>(i));
      continue;
    }
    const ItemLink& head = slot.list->links;
    std::printf("%d: %" PRIxPTR " (%" PRIxPTR ", %" PRIxPTR ")\n", static_cast<int>(i),
                reinterpret_cast<std::uintptr_t>(slot.list.get()),
                reinterpret_cast<std::uintptr_t>(head.next),
                reinterpret_cast<std::uintptr_t>(head.previous));
  }
}

}  // namespace tallro::wire
