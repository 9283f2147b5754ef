// The client's query cache: the last item-list answers of a remote domain's
// server, kept per domain record, keyed by user set, time span and item kind.
//
// A slot holds an answer from the server or a list derived from a wider
// answer. Slots are kept sorted so that the last one is always the one to give
// up: occupied before free, non-empty lists before empty ones, answers from the
// server before derived ones, a higher stamp before a lower one (unset lowest).
// New answers are written into the last slot and the slots sorted again.
//
// The slots own their lists. A list the cache hands out stays the cache's and
// is valid only until the next cache operation on that record; callers that
// keep it copy it. Slot pointers are valid only until the next cache operation
// (the slots move when they are sorted).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {
struct dbdom;
}

namespace tallro::wire {

// The stamp of a slot that came with none; sent to ask for a fresh answer.
inline constexpr std::uint32_t NO_CACHE_STAMP = 0x80000000u;

struct QuerySlot {
  std::unique_ptr<ItemList> list;        // the cached answer; null: free slot
  UserSet users;                         // the users of the query
  TimeRange span;                        // the time span of the query
  std::int32_t kind = ITEM_ANY;          // item type of the query; ITEM_ANY: any
  std::uint32_t stamp = NO_CACHE_STAMP;  // database change stamp of the answer
  std::int32_t derived = 0;              // 1: built from another slot's list; 0: from the server
};

// n > 0: the record gets n free slots (an earlier cache is freed) and a slot
// count of n; n <= 0: the cache is freed and the count set to 0 (cache off).
void CreateWithCache(dbdom* d, int n);

// The slot to answer the query from, or null. With the cache on and none made
// yet, makes one of getQueryCacheSlots() slots. Looks among all slots but the
// last for an occupied slot with an equal key, then for one that covers it.
QuerySlot* FindSlot(dbdom* d, const UserSet& users, const TimeRange& span, int kind);

// The slot's list when its key equals the query, else DeriveSlot from it.
const ItemList* FromCache(dbdom* d, const UserSet& users, const TimeRange& span, int kind,
                          QuerySlot* slot);
// A list derived from `source` (deep copies of its items of that kind, users
// and span, in its order), kept in the last slot as a derived answer with the
// source's stamp. Null when it cannot be derived: no source, the source is the
// last slot, or its list is empty (ask the server then).
const ItemList* DeriveSlot(dbdom* d, const UserSet& users, const TimeRange& span, int kind,
                           QuerySlot* source);

// Stores a server's answer in the last slot (giving up what it held) and sorts
// the slots. An empty or null list is not stored; nothing is stored while the
// cache is off. The list is freed when it is not kept.
void StoreInCache(dbdom* d, std::unique_ptr<ItemList> list, const UserSet& users,
                  const TimeRange& span, int kind, std::uint32_t stamp);

// Frees the slot's list and user set; the slot becomes free. Null is ignored.
void ClearSlot(QuerySlot* slot);
// Frees every slot's answer (the slots stay, free). The store's dispatcher
// has the same name: where both are seen, call this one as wire::ClearWithCache.
void ClearWithCache(dbdom* d);
// Frees the answers whose span overlaps `span` (each starts before the other ends).
void DropSlotsOverlappingSpan(dbdom* d, const TimeRange& span);
// Frees the answers whose key overlaps the given one: kinds equal or one of
// them any, a shared user, overlapping spans.
void DropSlotsForKey(dbdom* d, const UserSet& users, const TimeRange& span, int kind);

// Follows a change the client made itself, given the database's change stamps
// before and after it (from the server's reply). One item added and/or one
// removed is applied to the slots; more clears the cache. A slot whose stamp
// is not stampBefore missed a change and is freed; the others take stampAfter.
void UpdateCacheForListChange(dbdom* d, const ItemList* added, const ItemList* removed,
                              std::int32_t stampBefore, std::int32_t stampAfter);
// The removal of oldItem, then the insertion of a copy of newItem (either may
// be null), each as its own pass over the slots. With both given and the two
// stamps differing, the second pass frees every slot.
void UpdateCacheForChange(dbdom* d, const Event* newItem, const Event* oldItem,
                          std::int32_t stampBefore, std::int32_t stampAfter);

// Debugging: one line per slot on standard output, "<i>: NULL" for a free
// slot, else "<i>: <list head> (<first link>, <second link>)" in hex.
void DumpCache(dbdom* d);

}  // namespace tallro::wire

namespace tallro {

// What a domain record's queryCache member owns.
struct QueryCache {
  std::vector<wire::QuerySlot> slots;

  // Allocated through memalloc; a failure is fatal and named "CreateWithCache".
  static void* operator new(std::size_t size);
  static void operator delete(void* block);
};

}  // namespace tallro
