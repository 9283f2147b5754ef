#include "store/todo_cache_carry.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/termination_signals.h"
#include "runtime/thread_layer.h"
#include "runtime/time_ranges.h"
#include "store/change_marks.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/remote_calls.h"
#include "store/todo_lists.h"
#include "store/todo_states.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"

namespace tallro {

namespace {

constexpr int kWindowDays = 42;
// Weeks in a row without a carry or an empty week that end the walk.
constexpr int kQuietWeeks = 10;

// The carry mark of a chain (its first record's workMark).
constexpr std::uint8_t kCarried = 1;

class ItemLockHold {
 public:
  explicit ItemLockHold(dbf* file) : lock_(file->itemLock.get()) { lockIfAny(lock_, true); }
  ~ItemLockHold() { unlockIfAny(lock_); }
  ItemLockHold(const ItemLockHold&) = delete;
  ItemLockHold& operator=(const ItemLockHold&) = delete;

 private:
  RwLock* lock_;
};

// Brings one week file into the cache as a walk over the week files does.
void loadWeek(dbdom* d, dbf* file, bool rechecked) {
  lockIfAny(file->itemLock.get(), true);
  lockIfAny(file->loadLock.get(), true);
  restoreFromSav(file);
  if ((rechecked || file->fileTime == TIME_UNSET) && weekFileNeedsRead(d, file)) {
    const bool served = isserverdb(d);
    if (served) blockAlarm();
    readWeekFile(d, file);
    if (served) unblockAlarm();
  }
  unlockIfAny(file->loadLock.get());
  unlockIfAny(file->itemLock.get());
}

// Unlinks, uncounts and frees a cached chain.
void dropChain(dbf* file, Event* chain) {
  accountRecordSize(file, chain, 1);
  weekFileTake(file, chain);  // freed here
}

// Gives every record of a cached chain the end; the file's expected size
// follows the text, whose length may change with it.
void setChainEnd(dbf* file, Event* chain, const TimeValue& end) {
  accountRecordSize(file, chain, 1);
  for (Event* record = chain; record != nullptr; record = record->nextCopy.get()) record->end = end;
  accountRecordSize(file, chain, 0);
}

bool overlapsWeek(const Event* chain, const dbf* file) {
  return chain->end.seconds > file->range.start.seconds &&
         chain->start.seconds < file->range.end.seconds;
}

bool carriable(const dbdom* d, Event* chain, const TodoKeys* repeating, std::int32_t todayStart) {
  if (d->standalone && d->mergeState == 1 && !chain->changedElsewhere) return false;
  // Hidden from the to-dos of the window, as a fetch hides it: another
  // domain's state waits, and that domain carries its own to-do.
  if (xdbHidden(d, chain)) return false;
  return chain->type == ITEM_TODO && !isTodoComplete(chain, -1, nullptr, chain) &&
         chain->end.seconds <= todayStart && chain->start.seconds <= todayStart &&
         hasOwnedCopy(chain) && (repeating == nullptr || repeating->notListed(chain));
}

// What sameItemKey compares, for a set of the chains seen.
struct ItemKey {
  const Event* chain;
  bool operator==(const ItemKey& other) const { return sameItemKey(chain, other.chain) != 0; }
};

struct ItemKeyHash {
  std::size_t operator()(const ItemKey& key) const {
    const Event* e = key.chain;
    std::size_t hash = std::hash<std::string>{}(e->title);
    for (std::int32_t value : {e->id, e->created, e->owner})
      hash ^= static_cast<std::uint32_t>(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    return hash;
  }
};

// The chains of one item key in a later week, as copyCarriedTodos looks for
// them: the first of each kind (a meeting, a to-do, a reminder; any other
// kind shares one place). Another user's item, or a meeting, that shares id,
// creation time and title is another item and never takes the carried end.
struct KindsOfKey {
  Event* first[4] = {};
  static std::size_t slot(std::uint16_t type) { return type <= ITEM_REMINDER ? type : 0; }
  void add(Event* chain) {
    Event*& at = first[slot(chain->type)];
    if (at == nullptr) at = chain;
  }
  Event* of(std::uint16_t type) const {
    Event* chain = first[slot(type)];
    return chain != nullptr && chain->type == type ? chain : nullptr;
  }
  bool otherThan(std::uint16_t type) const {
    for (const Event* chain : first)
      if (chain != nullptr && chain->type != type) return true;
    return false;
  }
};

void clearMarks(const std::vector<dbf*>& files) {
  for (dbf* file : files) {
    ItemLockHold hold(file);
    for (Event* chain = file->first(); chain != nullptr; chain = file->following(chain))
      chain->workMark = 0;
  }
}

}  // namespace

int sameItemKey(const Event* a, const Event* b) {
  return a->id == b->id && a->created == b->created && a->owner == b->owner && a->title == b->title
             ? 1
             : 0;
}

int carryTodosInFile(dbdom* d, dbf* file, const TodoKeys* repeating, const TimeRange& today) {
  const std::int32_t todayStart = today.start.seconds;
  int year = 0, month = 0, day = 0;
  TimeToDate(&todayStart, &year, &month, &day);
  TimeValue noon;
  MakeTimeValue(&noon, year, month, day, 12, 0, 0);

  int carried = 0;
  int dropped = 0;
  {
    ItemLockHold hold(file);
    for (Event* chain = file->first(); chain != nullptr;) {
      Event* following = file->following(chain);
      if (!overlapsWeek(chain, file)) {
        dropChain(file, chain);
        ++dropped;
      } else {
        chain->workMark = 0;
        if (carriable(d, chain, repeating, todayStart)) {
          setChainEnd(file, chain, noon);
          chain->workMark = kCarried;
          ++carried;
        }
      }
      chain = following;
    }
  }
  if (carried > 0 || dropped > 0) markWeekFileChanged(nullptr, file);
  if (dropped > 0) logprintf("got %d dups for %s\n", dropped, file->path.c_str());
  return carried + dropped;
}

int copyCarriedTodos(dbf* later, dbf* earlier) { return copyCarriedTodos(later, earlier, nullptr); }

int copyCarriedTodos(dbf* later, dbf* earlier, PassedTodos* passed) {
  if (later == earlier) return 0;
  int copied = 0;
  {
    ItemLockHold holdLater(later);
    ItemLockHold holdEarlier(earlier);
    // The first chains of each item key in the later week: one look-up per
    // to-do, where a walk of the whole week for each held a starting server
    // for minutes when a week was full of to-dos.
    std::unordered_map<ItemKey, KindsOfKey, ItemKeyHash> standing;
    for (Event* c = later->first(); c != nullptr; c = later->following(c))
      standing[ItemKey{c}].add(c);
    // The marked chains of the earlier week, then those carried past the
    // weeks before this one.
    std::vector<Event*> carried;
    for (Event* todo = earlier->first(); todo != nullptr; todo = earlier->following(todo)) {
      if (todo->workMark != kCarried) continue;
      todo->workMark = 0;
      carried.push_back(todo);
    }
    const std::size_t fromEarlier = carried.size();
    PassedTodos passing;
    if (passed != nullptr) {
      passing = std::move(*passed);
      passed->clear();
      for (const std::unique_ptr<Event>& todo : passing) carried.push_back(todo.get());
    }
    // The copies are linked at the end; the first of them in the week's
    // order stands just before earliestBefore (null: at the end).
    std::vector<WeekFilePlacement> pending;
    Event* earliest = nullptr;
    Event* earliestBefore = nullptr;
    for (std::size_t slot = 0; slot < carried.size(); ++slot) {
      Event* todo = carried[slot];
      // Ended before the later week starts: on a Sunday east of UTC today's
      // noon lies in the week before the walk's first. Neither that week nor
      // any after it takes a copy.
      if (!overlapsWeek(todo, later)) continue;
      const auto found = standing.find(ItemKey{todo});
      Event* there = found != standing.end() ? found->second.of(todo->type) : nullptr;
      if (there == nullptr && found != standing.end() && found->second.otherThan(todo->type)) {
        // An item of another kind with the to-do's key: a copy beside it
        // would be taken for its duplicate, and one of the two dropped. The
        // to-do goes on to the weeks after this one.
        if (slot < fromEarlier) {
          logprintf(
              "carryTodosInCache: to-do %d '%s' not copied into %s: another item there has its "
              "key\n",
              static_cast<int>(todo->id), todo->title.c_str(), later->path.c_str());
        }
        if (passed != nullptr) {
          passed->push_back(slot < fromEarlier ? evdup(todo)
                                               : std::move(passing[slot - fromEarlier]));
        }
        continue;
      }
      if (there != nullptr) {
        // A copy that an empty week was filled with before the carry reached
        // it still has the old end: it takes the new one.
        if (there->end.seconds < todo->end.seconds) {
          setChainEnd(later, there, todo->end);
          there->workMark = kCarried;
          ++copied;
        }
        continue;
      }
      // Before the first chain that starts later or ends no earlier, with
      // the copies not linked yet taken where they will stand.
      const auto goesBefore = [&](const Event* c) {
        return c->start.seconds > todo->start.seconds || c->end.seconds >= todo->end.seconds;
      };
      Event* place = nullptr;
      bool placed = false;
      for (Event* c = later->first(); c != nullptr && c != earliestBefore;
           c = later->following(c)) {
        if (goesBefore(c)) {
          place = c;
          placed = true;
          break;
        }
      }
      if (!placed && earliest != nullptr) {
        if (goesBefore(earliest)) {
          place = earliest;
          placed = true;
        } else {
          // Past the first copy not linked yet: they are linked, and the
          // week is walked as it now stands.
          weekFileInsertAll(later, std::move(pending));
          pending.clear();
          earliest = earliestBefore = nullptr;
          for (Event* c = later->first(); c != nullptr && place == nullptr; c = later->following(c))
            if (goesBefore(c)) place = c;
        }
      }
      std::unique_ptr<Event> copy = evdup(todo);
      copy->workMark = kCarried;  // goes on into the next later week
      accountRecordSize(later, copy.get(), 0);
      standing[ItemKey{copy.get()}].add(copy.get());
      // A copy placed before the first one not linked yet, or before a chain
      // ahead of it, is the first one now.
      if (earliest == nullptr || placed) {
        if (place != earliest) earliestBefore = place;
        earliest = copy.get();
      }
      pending.emplace_back(std::move(copy), place);
      ++copied;
    }
    // Linked at once: the week's index is brought up to date once, not once
    // per copy.
    if (!pending.empty()) weekFileInsertAll(later, std::move(pending));
  }
  if (copied > 0) {
    markWeekFileChanged(nullptr, later);
    linkWeekFiles({later, earlier});
  }
  return copied;
}

int fillEmptyWeekFile(dbdom* d, dbf* file, const ItemList* todos) {
  int added = 0;
  {
    ItemLockHold hold(file);
    for (const Event* todo = todos->first(); todo != nullptr; todo = todos->next(todo)) {
      if (!overlapsWeek(todo, file)) continue;
      std::unique_ptr<Event> copy = evdup(todo);
      accountRecordSize(file, copy.get(), 0);
      weekFileAppend(file, std::move(copy));
      ++added;
    }
  }
  if (added > 0) {
    markWeekFileChanged(nullptr, file);
    markDirty(d, nullptr);
  }
  return added;
}

int dropDupTodosInFile(dbf* file) {
  std::vector<Event*> dups;
  {
    ItemLockHold hold(file);
    // One look-up per chain: a week of many thousand items takes a moment,
    // where comparing every pair held a starting server for minutes.
    std::unordered_set<ItemKey, ItemKeyHash> seen;
    for (Event* chain = file->first(); chain != nullptr; chain = file->following(chain)) {
      chain->workMark = 0;
      if (!seen.insert(ItemKey{chain}).second) dups.push_back(chain);
    }
    for (Event* chain : dups) accountRecordSize(file, chain, 1);
    weekFileFreeAll(file, dups);
  }
  // The cache no longer holds what the file does: it is written again.
  if (!dups.empty()) markWeekFileChanged(nullptr, file);
  return static_cast<int>(dups.size());
}

int carryTodosInCache(dbdom* d, std::int32_t now) {
  if (d == nullptr || isRemoteDom(d)) return 0;
  int year = 0, month = 0, day = 0;
  TimeToDate(&now, &year, &month, &day);
  TimeRange today;
  DayRange(&today, year, month, day);
  int fromYear = year, fromMonth = month, fromDay = day - kWindowDays;
  NormalizeDate(&fromYear, &fromMonth, &fromDay);
  TimeRange window;
  MakeTimeValue(&window.start, fromYear, fromMonth, fromDay, 0, 0, 0);
  MakeTimeValue(&window.end, year, month, day, 23, 59, 59);

  // A stop that waits already reads no week: the fetch alone is long when the
  // weeks are full.
  if (stopSignalWaiting()) {
    logprintf("carryTodosInCache: a stop waits, carry left for the next run\n");
    return -1;
  }
  FetchedItems fetched = fetchLocalTodos(d, window, false);
  if (!fetched.fetched()) {
    logprintf("carryTodosInCache: cannot fetch the to-dos of %s\n", d->name.c_str());
    return -1;
  }
  const ItemList& todos = *fetched.items;
  if (todos.empty()) return 0;

  // A flush that is due runs before the write lock is taken.
  runWriteBehind(d);
  lockForWrite(d);
  ItemList repeatingTodos;
  copyRepeatingItems(&repeatingTodos, &todos);
  const TodoKeys repeating(&repeatingTodos);
  TimeRange span;
  itemListRange(&span, &todos);
  span.start.seconds = std::min(span.start.seconds, today.start.seconds);
  // The walk starts at today's week: later weeks hold nothing to carry, and
  // a to-do that lasts far beyond today must not use up the quiet weeks.
  span.end.seconds = today.end.seconds;
  checkChangeStamp(d);

  const std::int32_t firstWeek = weekOfTime(span.start.seconds);
  std::vector<dbf*> visited;  // today's week first
  int changed = 0;
  int quiet = 0;
  dbd* directory = nullptr;
  bool rechecked = false;
  bool stopped = false;
  for (std::int32_t week = weekOfTime(span.end.seconds - 1);
       week >= firstWeek && quiet < kQuietWeeks; --week) {
    // The walk is as long as the weeks are full: a stop does not wait for
    // it. The weeks walked are carried whole; the rest waits for the next run.
    if (stopSignalWaiting()) {
      logprintf("carryTodosInCache: a stop waits, carry left for the next run\n");
      stopped = true;
      break;
    }
    const std::int32_t half = halfYearOfWeek(week);
    if (directory == nullptr || directory->index != half) {
      directory = findHalfYear(d, half, directory);
      rechecked = !d->flushing && checkHalfYearDir(d, directory) > 0;
    }
    dbf* file = findWeekFile(directory, week, nullptr);
    loadWeek(d, file, rechecked);
    if (!weekFileWasRead(file)) {
      logprintf("carryTodosInCache: %s was not read from disk, carry stopped\n",
                file->path.c_str());
      break;
    }
    visited.push_back(file);
    if (file->first() != nullptr) {
      if (carryTodosInFile(d, file, &repeating, today) != 0) {
        changed = 1;
        quiet = 0;
        PassedTodos passed;
        for (std::size_t slot = visited.size() - 1; slot >= 1; --slot)
          copyCarriedTodos(visited[slot - 1], visited[slot], &passed);
      }
      if (dropDupTodosInFile(file) > 0) changed = 1;
    } else {
      quiet = 0;
      if (fillEmptyWeekFile(d, file, &todos) > 0) changed = 1;
    }
    ++quiet;
  }
  clearMarks(visited);

  if (changed) {
    d->lastChange = now;
    if (d->pendingSince == TIME_UNSET) d->pendingSince = now;
  }
  unlockForWrite(d);
  runWriteBehind(d);
  return stopped ? -1 : changed;
}

}  // namespace tallro
