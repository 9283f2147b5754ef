#include "store/todo_states.h"

#include "runtime/calendar_dates.h"
#include "store/completions.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/user_sets.h"

namespace tallro {

namespace {

int inviteeCount(const Event* item, const Event* chain) {
  if (chain == nullptr || chain->nextCopy == nullptr) return countbits(&item->invitees);
  int n = 0;
  for (const Event* record = chain; record != nullptr; record = record->nextCopy.get())
    n += countbits(&record->invitees);
  return n;
}

// The latest zone-adjusted completion over the chain; TIME_UNSET when none.
std::int32_t latestCompletion(const Event* chain) {
  std::int32_t latest = TIME_UNSET;
  bool found = false;
  for (const Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    for (const TodoCompletion& entry : record->completions) {
      if (entry.user < 0) continue;
      std::int32_t t = ZoneAdjustedTime(&entry.time);
      if (!found || t > latest) latest = t;
      found = true;
    }
  }
  return latest;
}

}  // namespace

int isTodoComplete(const Event* item, std::int32_t user, std::int32_t* completion,
                   const Event* chain) {
  if (item == nullptr) return 0;
  const Event* whole = chain != nullptr ? chain : item;
  const int invitees = inviteeCount(item, chain);
  std::int32_t t = TIME_UNSET;
  if (invitees < 2) {
    if (item->end.seconds == TIME_UNSET) return 0;
    t = ZoneAdjustedTime(&item->end);
    int hour = 0;
    TimeToClock(t, &hour, nullptr, nullptr);
    if (hour < 17 || hour > 19) return 0;
  } else if (user < 0) {
    if (countChainCompletions(whole) < invitees) return 0;
    t = latestCompletion(whole);
  } else {
    const Event* main = evfinddbcopy(const_cast<Event*>(whole), maindbdom());
    if (main == nullptr) return 0;
    t = userCompletionTime(main, user);
    if (t == TIME_UNSET) return 0;
  }
  if (completion != nullptr) *completion = t;
  return 1;
}

UserSet todoCompletedUsers(const Event* item) {
  UserSet done;
  if (item == nullptr) return done;
  if (item->completionCount() > 0) {
    for (int u = 0; u < nbits(&item->invitees); ++u)
      if (testbit(&item->invitees, u) && findCompletion(item, u) >= 0) setbit(&done, u);
    return done;
  }
  if (!isTodoComplete(item, -1, nullptr, nullptr)) return done;
  for (int u = 0; u < nbits(&item->invitees); ++u) {
    if (testbit(&item->invitees, u)) {
      setbit(&done, u);
      break;
    }
  }
  return done;
}

std::int32_t userCompletionTime(const Event* item, std::int32_t user) {
  if (item == nullptr) return TIME_UNSET;
  int i = findCompletion(item, user);
  if (i < 0) return TIME_UNSET;
  return ZoneAdjustedTime(&item->completions[i].time);
}

int todoShownInRange(Event* item, std::int32_t user, std::int32_t rangeStart) {
  if (item == nullptr) return 0;
  const Event* copy = evfinddbcopy(item, maindbdom());
  if (copy == nullptr) return 0;
  if (copy->owner == user) return 1;
  std::int32_t done = TIME_UNSET;
  if (!isTodoComplete(copy, user, &done, item)) return 1;
  return done >= rangeStart;
}

int todoDoneByDay(const TimeRange& range, const Event* item, std::int32_t user) {
  // A range without an end has no last day.
  if (range.end.seconds == TIME_UNSET) return 0;
  std::int32_t done = TIME_UNSET;
  if (!isTodoComplete(item, user, &done, item)) return 0;
  std::int32_t last = range.end.seconds - 1;
  int y1 = 0, m1 = 0, d1 = 0, y2 = 0, m2 = 0, d2 = 0;
  TimeToDate(&done, &y1, &m1, &d1);
  TimeToDate(&last, &y2, &m2, &d2);
  return CompareDates(y1, m1, d1, y2, m2, d2) <= 0;
}

void dropHiddenTodos(ItemList* list, std::int32_t rangeStart, std::int32_t user) {
  if (list == nullptr) return;
  for (Event* item = list->first(); item != nullptr;) {
    Event* following = list->next(item);
    if (item->type == ITEM_TODO && !todoShownInRange(item, user, rangeStart)) evfree(item);
    item = following;
  }
}

}  // namespace tallro
