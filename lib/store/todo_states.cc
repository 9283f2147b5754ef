/*
 * Answers whether a to-do is done and changes that answer, in one of two ways chosen by the number
 * of invitees over the chain of copies. Below two, the hour of the end is the state; from two on,
 * completion entries on the main database's copy are, and the end follows once everybody is done.
 * isTodoComplete is the one reader of both forms, and the display and filter functions build on
 * it. The marking functions check the right first, duplicate the item before changing it when a
 * store is wanted, and hand new and old version together to modifyItem. A user without the right
 * to change the item is led to the stored version instead of his own copy.
 */
#include "store/todo_states.h"

#include <cerrno>
#include <cstdint>
#include <memory>

#include "directory/item_rights.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "store/completions.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

namespace {

// The counts of the records are added up, so a user invited on two records counts twice. A chain
// of a single record says nothing more than the item, whose own invitees are then taken.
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
  // The flag, not a comparison with TIME_UNSET, lets the first entry in, so the result doesn't
  // depend on how that value compares with real times.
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

// Four hours: a deadline closer than this to the given time is near.
constexpr std::int64_t kDeadlineNear = 14400;

// The record that holds the user's completion: the main database's copy.
Event* mainCopy(Event* item) { return evfinddbcopy(item, maindbdom()); }

// The local date of the range's last second.
bool rangeLastDay(const TimeRange& range, int* year, int* month, int* day) {
  if (range.end.seconds == TIME_UNSET) return false;
  // The range's end is exclusive: one ending at 00:00 on 5 March has 4 March as its last day.
  std::int32_t last = range.end.seconds - 1;
  TimeToDate(&last, year, month, day);
  return true;
}

// The deadline as a time value in the zone the to-do was made in.
TimeValue deadlineValue(const Event* item) {
  return TimeValue{item->deadline, item->start.zone, item->start.dst};
}

// Who may set the user's done state: whoever may change the item, and the
// invitee himself, or one acting for him.
bool mayMarkTodo(Event* item, std::int32_t user, bool invitee) {
  if (mayModifyEvent(item)) return true;
  return invitee && (user == GetLoginUser() || user == GetEffectiveUser());
}

// Only the main database's copy counts, so a user invited solely on another copy is no invitee
// here. True also proves that this copy exists, which the marking functions rely on.
bool isInvitee(Event* item, std::int32_t user) {
  const Event* copy = mainCopy(item);
  return user >= 0 && copy != nullptr && testbit(&copy->invitees, user);
}

// Stores `item` in place of `stored` in the current database; 0 or -1.
int storeTodo(Event* item, Event* stored, std::int32_t user) {
  return modifyItem(curdbdom(), item, stored, user) == 0 ? 0 : -1;
}

}  // namespace

// *completion is written only when the answer is 1, so callers set it to TIME_UNSET beforehand.
// With fewer than two invitees the user is not looked at: the end speaks for everyone.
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
    // Marking writes 18:00 or 12:00, and the hour on either side of 18 counts as done too: 17:00
    // and 19:59 are done, 16:59 and 20:00 are not.
    if (hour < 17 || hour > 19) return 0;
  } else if (user < 0) {
    if (countChainCompletions(whole) < invitees) return 0;
    t = latestCompletion(whole);
  } else {
    // The cast is only for evfinddbcopy's parameter; the copy is read, not changed.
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
    // Entries of users who are not invited on this record are left out.
    for (int u = 0; u < nbits(&item->invitees); ++u)
      if (testbit(&item->invitees, u) && findCompletion(item, u) >= 0) setbit(&done, u);
    return done;
  }
  // With a null chain the invitees are counted on this record alone.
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
  // The main copy is judged, but the whole chain decides how many invitees there are. With a range
  // from Monday 00:00, a to-do completed on Sunday at 18:00 is hidden and one completed on Monday
  // at 18:00 is shown.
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
  // Dates are compared, not seconds: for a range ending at 12:00, a completion at 18:00 of the
  // same day still counts, one on the next day does not.
  return CompareDates(y1, m1, d1, y2, m2, d2) <= 0;
}

void dropHiddenTodos(ItemList* list, std::int32_t rangeStart, std::int32_t user) {
  if (list == nullptr) return;
  for (Event* item = list->first(); item != nullptr;) {
    // The successor is read first, because evfree takes the item out of the list and its links are
    // gone afterwards.
    Event* following = list->next(item);
    if (item->type == ITEM_TODO && !todoShownInRange(item, user, rangeStart)) evfree(item);
    item = following;
  }
}

// The date is settled before anything is changed, so a missing end or range end returns -1 with
// the item untouched.
int setToDoTime(const TimeRange& range, Event* item, int hour, int dateFromRange, std::int32_t user,
                int store) {
  if (item == nullptr) return -1;
  int year = 0, month = 0, day = 0;
  if (dateFromRange) {
    if (!rangeLastDay(range, &year, &month, &day)) return -1;
  } else {
    if (item->end.seconds == TIME_UNSET) return -1;
    std::int32_t end = ZoneAdjustedTime(&item->end);
    TimeToDate(&end, &year, &month, &day);
  }
  // Taken before the end changes, since the store needs the version that is being replaced.
  std::unique_ptr<Event> stored = store ? evdup(item) : nullptr;

  TimeValue end;
  MakeTimeValue(&end, year, month, day, hour, 0, 0);
  // The end keeps the zone the item was made in, at the same wall-clock
  // hour there. A zone word of 0 names no zone: such a time is never moved.
  const TimeValue own = item->end;
  if (own.zone != 0 && own.zone != end.zone) {
    // The zone words are minutes. With own.zone 300, end.zone -60 and equal dst words, 360 minutes
    // or 21600 seconds are added, which keeps the hour the same on the other zone's clock.
    const std::int64_t moved =
        static_cast<std::int64_t>(end.seconds) + 60 * ((own.zone - end.zone) + (own.dst - end.dst));
    end.seconds = static_cast<std::int32_t>(moved);
    end.zone = own.zone;
    end.dst = own.dst;
  }
  item->end = end;
  if (user >= 0) setbit(&item->accepted, user);
  // The walk goes forward from the item, so it must be the head of its chain for every record to
  // get the new end.
  for (Event* copy = item->nextCopy.get(); copy != nullptr; copy = copy->nextCopy.get())
    copy->end = end;

  if (store && storeTodo(item, stored.get(), user) != 0) {
    logprintf("setToDoTime: cannot set todo state\n");
    return -1;
  }
  return 0;
}

namespace {

// The order of the checks matters: a refusal comes before any change, then the single-invitee
// case, where the end is the state, and only then the question whether a shared to-do concerns
// this user.
int markComplete(Event* item, const TimeRange& range, std::int32_t user, int store) {
  if (item == nullptr) return -1;
  const bool invitee = isInvitee(item, user);
  if (!mayMarkTodo(item, user, invitee)) return -EPERM;
  const int invitees = inviteeCount(item, item);
  if (invitees < 2) return setToDoTime(range, item, 18, 1, user, store);
  if (!invitee) return 0;

  int year = 0, month = 0, day = 0;
  if (!rangeLastDay(range, &year, &month, &day)) return -1;
  std::unique_ptr<Event> stored = store ? evdup(item) : nullptr;
  TimeValue done;
  MakeTimeValue(&done, year, month, day, 18, 0, 0);
  // The main copy cannot be null here, because isInvitee found the user on it.
  AddTodoCompletion(mainCopy(item), done, user);
  setbit(&item->accepted, user);
  int result = 0;
  if (store && storeTodo(item, stored.get(), user) != 0) {
    logprintf("markTodoComplete: cannot store todo '%s'\n", item->title.c_str());
    result = -1;
  }
  // With three invitees and two entries, the third entry makes 3 == 3 and the end moves to 18:00.
  // setToDoTime takes its own duplicate, which already holds the new entry, so its store replaces
  // the version written just above.
  if (countChainCompletions(item) == invitees && setToDoTime(range, item, 18, 1, user, store) != 0)
    result = -1;
  return result;
}

// The range is passed on but does not choose the day: the end goes to 12:00 of its own date, so
// reopening a to-do doesn't move it to another day.
int markIncomplete(Event* item, const TimeRange& range, std::int32_t user, int store) {
  if (item == nullptr) return -1;
  const bool invitee = isInvitee(item, user);
  if (!mayMarkTodo(item, user, invitee)) return -EPERM;
  const int invitees = inviteeCount(item, item);
  if (invitees < 2) return setToDoTime(range, item, 12, 0, user, store);
  if (!invitee) return 0;

  // Counted before the removal, because only a to-do that was done for all has its end moved back:
  // 3 of 3 becoming 2 moves it, 2 of 3 becoming 1 does not.
  const int before = countChainCompletions(item);
  std::unique_ptr<Event> stored = store ? evdup(item) : nullptr;
  removeTodoCompletion(mainCopy(item), user);
  setbit(&item->accepted, user);
  int result = 0;
  if (store && storeTodo(item, stored.get(), user) != 0) {
    logprintf("markTodoIncomplete: cannot store todo '%s'\n", item->title.c_str());
    result = -1;
  }
  if (before == invitees && setToDoTime(range, item, 12, 0, user, store) != 0) result = -1;
  return result;
}

int markTodo(Event* item, const TimeRange& range, std::int32_t user, int store, bool complete) {
  return complete ? markComplete(item, range, user, store)
                  : markIncomplete(item, range, user, store);
}

// A user who may not change the item only marks it: the mark is made on the
// stored version, so that nothing else he changed in his copy is stored. His
// copy takes the mark too; when no stored version is found it is not stored.
int markStoredVersion(Event* item, const TimeRange& range, std::int32_t user, bool complete) {
  const char* caller = complete ? "markTodoComplete" : "markTodoIncomplete";
  // The right is judged on the caller's copy before the fetch; the marking judges it again on the
  // stored version.
  if (!mayMarkTodo(item, user, isInvitee(item, user))) return -EPERM;
  TimeRange span;
  span.start = item->start;
  span.end = item->end;
  FetchedItem stored = GetEventById(curdbdom(), nullptr, span, ITEM_TODO, item->id, item->created);
  if (stored.item == nullptr) {
    const int result = markTodo(item, range, user, 0, complete);
    if (result != 0) return result;
    logprintf("%s: cannot find the stored todo '%s'\n", caller, item->title.c_str());
    return -1;
  }
  const int result = markTodo(stored.item.get(), range, user, 1, complete);
  // The caller's copy follows only after the stored version was marked, so on a failure it doesn't
  // claim a state the database lacks.
  if (result == 0) markTodo(item, range, user, 0, complete);
  return result;
}

}  // namespace

// Without a store the caller's copy can be marked directly, since nothing else in it gets written.
// A null item falls through to markComplete, which answers -1.
int markTodoComplete(Event* item, const TimeRange& range, std::int32_t user, int store) {
  if (item != nullptr && store && !mayModifyEvent(item))
    return markStoredVersion(item, range, user, true);
  return markComplete(item, range, user, store);
}

int markTodoIncomplete(Event* item, const TimeRange& range, std::int32_t user, int store) {
  if (item != nullptr && store && !mayModifyEvent(item))
    return markStoredVersion(item, range, user, false);
  return markIncomplete(item, range, user, store);
}

std::int32_t todoDisplayDate(const Event* item, std::int32_t user, int* year, int* month,
                             int* day) {
  std::int32_t done = TIME_UNSET;
  if (item == nullptr) return done;
  if (!isTodoComplete(item, user, &done, item)) done = TIME_UNSET;
  std::int32_t shown = done;
  if (shown == TIME_UNSET) {
    // Neither a completion nor an end: the date outputs keep what the caller put there.
    if (item->end.seconds == TIME_UNSET) return done;
    shown = ZoneAdjustedTime(&item->end);
  }
  TimeToDate(&shown, year, month, day);
  return done;
}

// There is no lower limit, so a deadline already past is near as well. At 10:00 a deadline of
// 13:59 is near and 14:00 is not. The sum is made in 64 bits so that a late t cannot overflow.
int deadlineIsNear(std::int32_t t, const Event* item) {
  if (item == nullptr || item->deadline == TIME_UNSET) return 0;
  const TimeValue deadline = deadlineValue(item);
  return ZoneAdjustedTime(&deadline) < static_cast<std::int64_t>(t) + kDeadlineNear ? 1 : 0;
}

int deadlineNoticeDue(const Event* item) {
  if (item == nullptr || item->deadline == TIME_UNSET) return 0;
  const TimeValue deadline = deadlineValue(item);
  int hour = 0;
  TimeToClock(ZoneAdjustedTime(&deadline), &hour, nullptr, nullptr);
  return hour == 2 ? 1 : 0;
}

}  // namespace tallro
