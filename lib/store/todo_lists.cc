/*
 * Gathers, orders and matches to-dos, and hands out default start times for new ones. The lists it
 * fills hold copies made by evdup, so a fetched list can be used after the cache's read lock is
 * gone. One to-do key serves both the linear search and the hashed set. Start times run on a
 * counter shared by the whole process, lastTodoStart, which is seeded from stored to-dos while it
 * is still -1 and then moves on a second per call.
 */
#include "store/todo_lists.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "directory/item_rights.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/time_ranges.h"
#include "store/change_marks.h"
#include "store/item_compare.h"
#include "store/item_fetch.h"
#include "store/repeat_rule.h"
#include "store/todo_states.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"

namespace tallro {

namespace {

// Fetches of the day's to-dos before nextTodoStart counts from 06:00.
constexpr int kFetchTries = 5;

// The last start nextTodoStart handed out; -1 until the stored to-dos were
// looked at.
std::int32_t lastTodoStart = -1;

// Takes 64 bits so that the difference of two 32-bit times cannot overflow: 2000000000 minus
// -2000000000 is 4000000000.
int sign(std::int64_t difference) { return difference < 0 ? -1 : difference > 0 ? 1 : 0; }

// The start of the last to-do of the owner on that range that the acting
// user may view, 0 when there is none; TIME_UNSET when no fetch answered.
std::int32_t lastStoredTodoStart(std::int32_t owner, const TimeRange& range) {
  for (int attempt = 0; attempt < kFetchTries; ++attempt) {
    UserSet users;
    // The first try asks for the owner's items, the later ones for the effective user's.
    setbit(&users, attempt == 0 ? owner : GetEffectiveUser());
    FetchedItems fetched = GetEventsWith(&users, range, ITEM_TODO);
    if (!fetched.fetched()) continue;
    std::int32_t last = 0;
    // Each viewable item overwrites the one before, so the result follows the list's order and is
    // not a maximum.
    for (Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e))
      if (mayViewEvent(e)) last = e->start.seconds;
    return last;
  }
  logprintf("nextTodoStart: cannot fetch the to-dos of user %d, counting from 06:00\n", owner);
  return TIME_UNSET;
}

}  // namespace

FetchedItems fetchLocalTodos(dbdom* d, const TimeRange& range, bool repeatingOnly) {
  const UserSet none;
  const UserSet* users = GetDomainAllUsers(d);
  auto list = std::make_unique<ItemList>();
  // Bare pointers into the cache, followed only while the read lock is held.
  std::unordered_multimap<std::int32_t, const Event*> taken;  // the cache's chains, by id
  lockForRead(d);
  const int unread =
      visitRangeItems(d, &range, users != nullptr ? users : &none, ITEM_TODO, [&](Event* chain) {
        if ((repeatingOnly && !itemRepeats(chain)) || xdbHidden(d, chain) ||
            !todoShownInRange(chain, -1, range.start.seconds))
          return;
        // The id only narrows the search; evdiffer decides, so different items that share an id
        // both stay.
        const auto [from, to] = taken.equal_range(chain->id);
        for (auto it = from; it != to; ++it)
          if (evdiffer(it->second, chain) == 0) return;
        taken.emplace(chain->id, chain);
        list->append(evdup(chain));
      });
  unlockForRead(d);
  // A single unread week fails the whole fetch, so a caller such as carryTodosInCache never takes
  // a partial list for a full one.
  if (unread != 0) return FetchedItems{};
  return FetchedItems{FetchStatus::kFetched, std::move(list)};
}

int itemRepeats(const Event* item) {
  const RepeatRule none;
  return item != nullptr && !sameRepeat(&item->repeat, &none) ? 1 : 0;
}

int comparePriority(const Event* a, const Event* b) {
  if (a->priority != b->priority) return sign(a->priority - b->priority);
  if (a->created != b->created)
    return sign(static_cast<std::int64_t>(a->created) - static_cast<std::int64_t>(b->created));
  return sign(static_cast<std::int64_t>(a->start.seconds) -
              static_cast<std::int64_t>(b->start.seconds));
}

void sortByPriority(ItemList* list) {
  if (list == nullptr) return;
  // The pointers are gathered first because relinking during the walk would change what next
  // returns. Moving each item to the end in sorted order then sorts the list: 3,1,2 becomes 3,2,1,
  // then 3,1,2, then 1,2,3.
  std::vector<Event*> items;
  for (Event* e = list->first(); e != nullptr; e = list->next(e)) items.push_back(e);
  std::stable_sort(items.begin(), items.end(),
                   [](const Event* a, const Event* b) { return comparePriority(a, b) < 0; });
  for (Event* e : items) {
    e->links.unlink();
    e->links.insertBefore(&list->links);
  }
}

int hasOwnedCopy(const Event* item) {
  for (const Event* record = item; record != nullptr; record = record->nextCopy.get())
    if (record->owner != -1) return 1;
  return 0;
}

void copyRepeatingItems(ItemList* list, const ItemList* items) {
  if (list == nullptr || items == nullptr) return;
  for (const Event* e = items->first(); e != nullptr; e = items->next(e))
    if (itemRepeats(e)) list->append(evdup(e));
}

int sameTodoKey(const Event* a, const Event* b) {
  return a->priority == b->priority && a->owner == b->owner && a->deadline == b->deadline &&
                 a->title == b->title
             ? 1
             : 0;
}

int todoNotListed(const Event* todo, const ItemList* list) {
  // A to-do that does not repeat counts as not listed even when its key equals a listed one.
  if (!itemRepeats(todo) || list == nullptr) return 1;
  for (const Event* e = list->first(); e != nullptr; e = list->next(e))
    if (sameTodoKey(todo, e)) return 0;
  return 1;
}

TodoKeys::TodoKeys(const ItemList* list) {
  if (list == nullptr) return;
  for (const Event* e = list->first(); e != nullptr; e = list->next(e)) add(e);
}

void TodoKeys::add(const Event* item) { keys_.insert(keyOf(item)); }

bool TodoKeys::notListed(const Event* todo) const {
  return !itemRepeats(todo) || keys_.count(keyOf(todo)) == 0;
}

TodoKeys::Key TodoKeys::keyOf(const Event* item) {
  return {item->priority, item->owner, item->deadline, item->title};
}

std::size_t TodoKeys::KeyHash::operator()(const Key& key) const {
  std::size_t hash = std::hash<std::string>{}(key.title);
  for (std::int32_t value : {std::int32_t{key.priority}, key.owner, key.deadline})
    hash ^= static_cast<std::uint32_t>(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return hash;
}

void nextTodoStart(std::int32_t owner, TimeRange* range, int year, int month, int day) {
  Range6To12(range, year, month, day);
  std::int32_t start = lastTodoStart;
  bool looked = true;
  if (start == -1 && owner >= 0 && !isMultiUserView()) {
    start = lastStoredTodoStart(owner, *range);
    if (start == TIME_UNSET) {
      start = 0;
      looked = false;
    }
  }
  // With no start to go on from, or one from another day, counting begins at 06:00: the first
  // to-do gets 06:00:01, the next on that day 06:00:02.
  if (start == 0 || start == -1 || !TimeInDay(start, year, month, day))
    start = range->start.seconds;
  ++start;
  range->start.seconds = start;
  // After a failed look the counter stays -1, so the next call looks again.
  if (looked) lastTodoStart = start;
}

void moveTodoToSeriesStart(Event* item) {
  // Returns before nextTodoStart is called, so an item that is not moved uses up no start.
  if (item == nullptr || item->type != ITEM_TODO || item->seriesStart == TIME_UNSET) return;
  int year = 0, month = 0, day = 0;
  TimeToDate(&item->seriesStart, &year, &month, &day);
  const std::int64_t length =
      static_cast<std::int64_t>(item->end.seconds) - static_cast<std::int64_t>(item->start.seconds);
  TimeRange range;
  nextTodoStart(item->owner, &range, year, month, day);
  item->start = range.start;
  // Copies zone and dst along with the seconds, which the next line replaces: a two-hour to-do
  // moved to 06:00:01 ends at 08:00:01, not at the range's 12:00.
  item->end = range.start;
  item->end.seconds = static_cast<std::int32_t>(range.start.seconds + length);
}

void resetNextTodoStartForTesting() { lastTodoStart = -1; }

}  // namespace tallro
