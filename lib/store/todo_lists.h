// To-dos in lists: their order, the key by which two to-dos count as the
// same task, the repeating ones among a list, and the default time of a new
// to-do (06:00-12:00 of its day, each new one a second after the last).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "runtime/time_value.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

struct dbdom;

// 1 when the item's repeat rule is not the empty one.
int itemRepeats(const Event* item);

// The to-dos of all users of local database d in the range (with
// repeatingOnly only the repeating ones) as the fetch gives them, hidden ones
// left out, but with equal ones (an item over several weeks is held by each of
// their files) dropped by one look-up each: the fetch compares each item with
// every later one it overlaps, which for weeks full of to-dos that last to
// today held a server's carry for minutes, deaf to a stop. Fails as
// GetLocalEvents does.
FetchedItems fetchLocalTodos(dbdom* d, const TimeRange& range, bool repeatingOnly);

// The list order of to-dos: priority ascending as a signed value (-1 High
// first), then creation time, then start. Negative when a sorts before b,
// positive after, 0 equal.
int comparePriority(const Event* a, const Event* b);
// Sorts the list in place by comparePriority; equal items keep their order.
void sortByPriority(ItemList* list);

// 1 when some record of the chain has an owner.
int hasOwnedCopy(const Event* item);
// Appends to `list` a copy of every item of `items` that repeats.
void copyRepeatingItems(ItemList* list, const ItemList* items);
// 1 when priority, owner, deadline and title are equal.
int sameTodoKey(const Event* a, const Event* b);
// 1 when the to-do does not repeat, the list is null, or no item of the list
// has the same key; else 0.
int todoNotListed(const Event* todo, const ItemList* list);

// The to-do keys (sameTodoKey) of items, found by one look-up each: a list
// of many thousand repeating to-dos is not walked for each of them.
class TodoKeys {
 public:
  TodoKeys() = default;
  // The keys of every item of the list (none when it is null).
  explicit TodoKeys(const ItemList* list);
  void add(const Event* item);
  // As todoNotListed against the items added.
  bool notListed(const Event* todo) const;

 private:
  struct Key {
    std::int16_t priority;
    std::int32_t owner;
    std::int32_t deadline;
    std::string title;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  static Key keyOf(const Event* item);
  std::unordered_set<Key, KeyHash> keys_;
};

// The default time of a new to-do of `owner` on the date: 06:00-12:00, the
// start one second past the last start handed out for that day. The first
// time in the process (for an owner >= 0, outside a multi-user view) the
// owner's stored to-dos of that day that the acting user may view are looked
// at, and counting goes on from the start of the last of them. When that
// look cannot be made it is tried again at the next call.
void nextTodoStart(std::int32_t owner, TimeRange* range, int year, int month, int day);
// Moves a to-do's start to its series start's date at nextTodoStart for its
// owner, keeping its length. Nothing for another type or an unset series start.
void moveTodoToSeriesStart(Event* item);

// Test seam: nextTodoStart forgets its remembered start.
void resetNextTodoStartForTesting();

}  // namespace tallro
