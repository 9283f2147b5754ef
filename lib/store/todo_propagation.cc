#include "store/todo_propagation.h"

#include <memory>
#include <string>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/termination_signals.h"
#include "runtime/time_ranges.h"
#include "store/change_marks.h"
#include "store/completions.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/lock_files.h"
#include "store/name_tables.h"
#include "store/popup_note_files.h"
#include "store/remote_calls.h"
#include "store/todo_cache_carry.h"
#include "store/todo_lists.h"
#include "store/todo_states.h"
#include "store/user_sets.h"

namespace tallro {

namespace {

// Fetches of one range before a pass gives up.
constexpr int kFetchTries = 5;
constexpr int kLookBackDays = 60;
// From this many days back, a to-do longer than a day ends the look-back.
constexpr int kLongTodoDays = 29;
constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int32_t kServerRunGap = 14400;  // seconds between two server runs
constexpr std::int32_t kDayRunFrom = 29700;    // 08:15, seconds after midnight
constexpr std::int32_t kDayRunUntil = 64800;   // 18:00

std::int32_t lastCheck = 0;  // Propagate's last look
std::int32_t lastRun = 0;    // its last run

// The to-dos of all users of d in the range, as the caller's copies.
FetchedItems fetchAllTodos(dbdom* d, const TimeRange& range, const char* caller) {
  CurrentDomainScope scope(d);
  const UserSet users = GetAllUsers();
  for (int attempt = 0; attempt < kFetchTries; ++attempt) {
    FetchedItems fetched = GetEventsWith(&users, range, ITEM_TODO);
    if (fetched.fetched()) return fetched;
  }
  logprintf("%s: cannot fetch the to-dos of %s, giving up\n", caller, d->name.c_str());
  return FetchedItems{};
}

// The to-dos a carry looks at: with repeatingOnly on a local database only
// the repeating ones, else all.
FetchedItems fetchCarriedTodos(dbdom* d, const TimeRange& range, int repeatingOnly,
                               const char* caller) {
  if (!repeatingOnly || isRemoteDom(d)) return fetchAllTodos(d, range, caller);
  FetchedItems fetched = fetchLocalTodos(d, range, true);
  if (!fetched.fetched())
    logprintf("%s: cannot fetch the to-dos of %s, giving up\n", caller, d->name.c_str());
  return fetched;
}

// The change stamp: the status-change time of locks/active1, made (empty)
// when missing, the stamp being now then.
std::int32_t changeStamp(dbdom* d, std::int32_t now) {
  std::string path;
  {
    CurrentDomainScope scope(d);
    path = activeStampPath(dbpath(d->root));
  }
  std::int32_t stamp = fileCtime(path);
  if (stamp != TIME_UNSET) return stamp;
  const int fd = RCreat(path, 0600);
  if (fd >= 0) RCloseFd(fd);
  return now;
}

// A client looks at the change stamp: a database changed since midnight is
// not propagated that day.
bool clientRuleApplies(dbdom* d) {
  if (isserverdb(d) || (d->standalone && d->mergeState == 1)) return false;
  if (GetLoginUserName() != nullptr) return true;
  CurrentDomainScope scope(d);
  return useridbyname("Demo") < 0;
}

bool serverRanRecently(const dbdom* d, std::int32_t now, std::int32_t midnight) {
  if (!isserverdb(d) || lastRun <= midnight) return false;
  const std::int32_t sinceMidnight = lastRun - midnight;
  return now - lastRun < kServerRunGap ||
         (sinceMidnight > kDayRunFrom && sinceMidnight < kDayRunUntil);
}

// True when `keeper` has an entry for every user who completed `other`, so
// that removing `other` loses no completion.
bool holdsCompletionsOf(const Event* keeper, const Event* other) {
  for (const TodoCompletion& entry : other->completions) {
    if (entry.user >= 0 && findCompletion(keeper, entry.user) < 0) return false;
  }
  return true;
}

}  // namespace

int removeRedundantTodos(dbdom* d, std::int32_t time, int verbose) {
  int year = 0, month = 0, day = 0;
  TimeToDate(&time, &year, &month, &day);
  int fromYear = year, fromMonth = month - 2, fromDay = day;
  NormalizeDate(&fromYear, &fromMonth, &fromDay);
  TimeRange range;
  MakeTimeValue(&range.start, fromYear, fromMonth, fromDay, 0, 0, 0);
  MakeTimeValue(&range.end, year, month, day, 0, 0, 0);

  lockdb(d);
  FetchedItems fetched = fetchAllTodos(d, range, "removeRedundantTodos");
  if (!fetched.fetched()) {
    unlockdb(d);
    return -1;
  }
  const ItemList& todos = *fetched.items;
  ItemList redundant;
  for (const Event* a = todos.first(); a != nullptr; a = todos.next(a)) {
    for (const Event* b = todos.next(a); b != nullptr; b = todos.next(b)) {
      if (b->type == a->type && b->title == a->title && b->owner == a->owner &&
          !diffbits(&b->invitees, &a->invitees) && !diffbits(&b->readers, &a->readers) &&
          !diffbits(&b->changers, &a->changers) && b->start.seconds <= a->start.seconds &&
          b->end.seconds >= a->end.seconds && holdsCompletionsOf(b, a)) {
        redundant.append(evdup(a));
        break;
      }
    }
  }
  const int n = evlistlen(&redundant);
  int result = n;
  if (n > 0) {
    if (deleteItems(d, &redundant) != 0) {
      logprintf("removeRedundantTodos: cannot remove %d todo(s)\n", n);
      result = -1;
    } else if (verbose || isserverdb(d)) {
      logprintf("removed %d todo(s)\n", n);
    }
  } else if (verbose) {
    logprintf("no redundant todos\n");
  }
  unlockdb(d);
  return result;
}

int carryForwardTodos(dbdom* d, std::int32_t now, int repeatingOnly) {
  int year = 0, month = 0, day = 0;
  TimeToDate(&now, &year, &month, &day);
  TimeRange today;
  DayRange(&today, year, month, day);
  TimeValue noon;
  MakeTimeValue(&noon, year, month, day, 12, 0, 0);

  if (stopSignalWaiting()) return -1;
  FetchedItems todays = fetchCarriedTodos(d, today, repeatingOnly, "carryForwardTodos");
  if (!todays.fetched()) return -1;
  ItemList todaysRepeatingTodos;
  copyRepeatingItems(&todaysRepeatingTodos, todays.items.get());
  const TodoKeys todaysRepeating(&todaysRepeatingTodos);
  TodoKeys carriedRepeating;

  int carried = 0;
  int result = 0;
  bool stop = false;
  for (int back = 1; back <= kLookBackDays && !stop; ++back) {
    // Each day is one change: a stop waits for none of the days left.
    if (stopSignalWaiting()) return -1;
    TimeRange range;
    DayRange(&range, year, month, day - back);
    FetchedItems fetched = fetchCarriedTodos(d, range, repeatingOnly, "carryForwardTodos");
    if (!fetched.fetched()) return -1;
    ItemList added;
    ItemList removed;
    const ItemList& todos = *fetched.items;
    for (const Event* t = todos.first(); t != nullptr; t = todos.next(t)) {
      if (d->standalone && d->mergeState == 1 && !t->changedElsewhere) continue;
      const bool repeats = itemRepeats(t) != 0;
      const std::int64_t length =
          static_cast<std::int64_t>(t->end.seconds) - static_cast<std::int64_t>(t->start.seconds);
      if (length > kDaySeconds && back >= kLongTodoDays && (repeats || !repeatingOnly)) stop = true;
      if (repeatingOnly && !repeats) continue;
      if (isTodoComplete(t, -1, nullptr, t)) continue;
      if (t->end.seconds > today.start.seconds && t->start.seconds < today.end.seconds) continue;
      if (!hasOwnedCopy(t)) continue;
      if (repeats && (!todaysRepeating.notListed(t) || !carriedRepeating.notListed(t))) continue;
      std::unique_ptr<Event> moved = evdup(t);
      for (Event* record = moved.get(); record != nullptr; record = record->nextCopy.get())
        record->end = noon;
      if (repeats) carriedRepeating.add(moved.get());
      removed.append(evdup(t));
      added.append(std::move(moved));
    }
    if (added.empty()) continue;
    const int n = evlistlen(&added);
    if (applyChanges(d, &added, &removed, CHANGE_NO_CHECK) != 0) {
      logprintf("carryForwardTodos: cannot carry %d todo(s) of %d day(s) ago\n", n, back);
      result = -1;
      continue;
    }
    carried += n;
  }
  return result < 0 ? result : carried;
}

int Propagate(dbdom* d) {
  if (d == nullptr || isRemoteDom(d)) return 0;
  const std::int32_t now = NowExact();
  const std::int32_t midnight = TodayMidnight();
  if (!isserverdb(d) && lastCheck > midnight) return 0;
  const std::int32_t previousCheck = lastCheck;
  lastCheck = now;
  if (debugTrace()) logprintf("Propagate: have not checked since midnight\n");

  const std::int32_t stamp = changeStamp(d, now);
  if (clientRuleApplies(d)) {
    if (stamp > midnight) return 0;
  } else if (serverRanRecently(d, now, midnight)) {
    return 0;
  }

  const std::int32_t previousRun = lastRun;
  lastRun = now;
  if (debugTrace()) logprintf("Propagate: active not touched since midnite, propagating\n");

  int result = 0;
  if (!isserverdb(d)) {
    result = carryForwardTodos(d, now, 0);
  } else {
    const int changed = carryTodosInCache(d, now);
    if (changed > 0) purgeEmptyPopupNotes(d);
    result = changed < 0 ? changed : 0;
    // A stop that waits now is not kept waiting for the second pass, which
    // the next run makes.
    if (stopSignalWaiting() || carryForwardTodos(d, now, 1) < 0) result = -1;
  }
  if (result < 0) {
    // Not counted as a run: the next call tries again.
    lastCheck = previousCheck;
    lastRun = previousRun;
    return -1;
  }
  return 1;
}

void resetPropagateForTesting() {
  lastCheck = 0;
  lastRun = 0;
}

}  // namespace tallro
