#include "store/series_edit.h"

#include <bit>
#include <climits>
#include <ctime>
#include <utility>
#include <vector>

#include "directory/item_rights.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/system_time.h"
#include "runtime/time_zones.h"
#include "store/completions.h"
#include "store/copy_chains.h"
#include "store/database_domains.h"
#include "store/item_replies.h"
#include "store/item_series.h"
#include "store/popup_note_rights.h"
#include "store/repeat_rule.h"

namespace tallro {
namespace {

constexpr std::uint32_t kLateMonthDays = 0x70000000u;  // days 29, 30 and 31
constexpr int kFifthWeek = 1 << 4;

bool repeats(const Event* item) {
  return item->repeat.type > REPEAT_NONE && item->repeat.type <= REPEAT_YEARLY;
}

bool monthly(int type) { return type >= REPEAT_MONTHLY && type <= REPEAT_YEARLY; }

int bitsIn(std::int32_t mask) { return std::popcount(static_cast<std::uint32_t>(mask)); }

bool hasRange(const Event* item) {
  return item->seriesStart != TIME_UNSET && item->seriesEnd != TIME_UNSET;
}

std::int32_t clampSeconds(std::int64_t t) {
  if (t > INT32_MAX) return INT32_MAX;
  if (t <= INT32_MIN) return INT32_MIN + 1;
  return static_cast<std::int32_t>(t);
}

// Days since 1970-01-01 of the local date of `t`.
std::int64_t dayNumber(std::int32_t t) {
  struct tm date;
  LocalTimeInto(&t, &date);
  date.tm_hour = 0;
  date.tm_min = 0;
  date.tm_sec = 0;
  const std::int64_t seconds = mkgmtime(&date);
  return seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
}

bool sameLocalDate(std::int32_t a, std::int32_t b) { return dayNumber(a) == dayNumber(b); }

// The local date of `t` moved by `days`, at the given clock time.
std::int32_t movedDate(std::int32_t t, std::int64_t days, int hour, int minute, int second) {
  struct tm date;
  LocalTimeInto(&t, &date);
  date.tm_mday += static_cast<int>(days);
  date.tm_hour = hour;
  date.tm_min = minute;
  date.tm_sec = second;
  return EmitLacol(&date);
}

// Rules whose instances pair up one to one with a new series of the other.
bool compatibleRules(const RepeatRule& a, const RepeatRule& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case REPEAT_DAILY:
    case REPEAT_WORKDAY:
      return true;
    case REPEAT_WEEKLY:
    case REPEAT_BIWEEKLY:
      return bitsIn(a.dayMask) == bitsIn(b.dayMask);
    default:
      break;
  }
  if (!monthly(a.type)) return false;
  for (const RepeatRule* r : {&a, &b}) {
    if ((r->weekMask & kFifthWeek) != 0) return false;
    if ((static_cast<std::uint32_t>(r->dayMask) & kLateMonthDays) != 0) return false;
  }
  return bitsIn(a.dayMask) == bitsIn(b.dayMask) && bitsIn(a.weekMask) == bitsIn(b.weekMask);
}

bool sameShape(const Event* edited, const Event* stored) {
  return sameLocalDate(edited->start.seconds, stored->start.seconds) &&
         edited->seriesStart == stored->seriesStart && edited->seriesEnd == stored->seriesEnd &&
         sameRepeat(&edited->repeat, &stored->repeat);
}

bool sameTimes(const Event* a, const Event* b) {
  return a->start.seconds == b->start.seconds && a->end.seconds == b->end.seconds;
}

// The edited clock time on the item's own date, with the edited length, on
// every record.
void retime(Event* item, const Event* edited) {
  struct tm date;
  LocalTimeInto(&item->start.seconds, &date);
  struct tm clock;
  LocalTimeInto(&edited->start.seconds, &clock);
  date.tm_hour = clock.tm_hour;
  date.tm_min = clock.tm_min;
  date.tm_sec = clock.tm_sec;
  const std::int32_t start = EmitLacol(&date);
  const std::int64_t length =
      static_cast<std::int64_t>(edited->end.seconds) - edited->start.seconds;
  for (Event* r = item; r != nullptr; r = r->nextCopy.get()) {
    r->start.seconds = start;
    r->end.seconds = clampSeconds(start + length);
  }
}

template <typename E>
E* copyNamed(E* chain, const std::string& name) {
  for (E* r = chain; r != nullptr; r = r->nextCopy.get())
    if (r->database == name) return r;
  return nullptr;
}

// Members the edit added are added, those it removed are removed; members
// that only the target has stay.
void mergeMembers(UserSet* target, const UserSet* edited, const UserSet* stored) {
  UserSet added = *edited;
  andnotbits(&added, stored);
  UserSet removed = *stored;
  andnotbits(&removed, edited);
  orbits(target, &added);
  andnotbits(target, &removed);
}

void mergeRecordMembers(Event* target, const Event* edited, const Event* stored) {
  mergeMembers(&target->invitees, &edited->invitees, &stored->invitees);
  mergeMembers(&target->readers, &edited->readers, &stored->readers);
  mergeMembers(&target->changers, &edited->changers, &stored->changers);
}

void mergeChainMembers(Event* target, const Event* edited, const Event* stored) {
  if (edited->nextCopy == nullptr) {
    mergeRecordMembers(target, edited, stored);
    return;
  }
  for (const Event* e = edited; e != nullptr; e = e->nextCopy.get()) {
    if (finddbdom(e->database) == nullptr) continue;
    Event* t = copyNamed(target, e->database);
    const Event* s = copyNamed(stored, e->database);
    if (t != nullptr && s != nullptr) mergeRecordMembers(t, e, s);
  }
}

// Merges the changes of the edit (`edited` against `stored`) into an instance.
void mergeEdit(Event* target, Event* edited, const Event* stored, bool mayChange) {
  const std::int32_t user = GetEffectiveUser();
  if (target->type == ITEM_TODO && user >= 0) {
    // The edited item serves every instance: its own completions stay.
    CompletionList kept = edited->completions;
    carryCompletion(user, edited, target);
    edited->completions = std::move(kept);
  }
  mergePopupsFrom(target, edited, stored);
  if (!mayChange) return;
  if (!edited->title.empty() && !target->title.empty() && edited->title != target->title)
    target->title = edited->title;
  copyRepeat(&target->repeat, &edited->repeat);
  target->priority = edited->priority;
  // A deadline keeps its distance from each instance's own start.
  if (edited->deadline != TIME_UNSET && edited->start.seconds != TIME_UNSET) {
    target->deadline = clampSeconds(static_cast<std::int64_t>(target->start.seconds) +
                                    edited->deadline - edited->start.seconds);
  } else {
    target->deadline = TIME_UNSET;
  }
  target->created = edited->created;
  evspreadchain(target);
  mergeChainMembers(target, edited, stored);
}

// The series range of the edited item follows its move by whole local days.
void followMove(Event* edited, const Event* stored) {
  std::int32_t first = edited->seriesStart;
  std::int32_t last = edited->seriesEnd;
  if (first != TIME_UNSET) {
    const std::int64_t days = dayNumber(edited->start.seconds) - dayNumber(stored->start.seconds);
    first = movedDate(first, days, 0, 0, 0);
  }
  if (last != TIME_UNSET) {
    const std::int64_t days = dayNumber(edited->end.seconds) - dayNumber(stored->end.seconds);
    last = movedDate(last, days, 23, 59, 59);
  }
  if (first != TIME_UNSET && last != TIME_UNSET && last < first) last = localDayEnd(first);
  setSeriesRange(edited, first, last);
}

// A weekly rule takes the edited weekday, a monthly day rule the edited day.
void followDay(Event* edited, const Event* stored) {
  RepeatRule& rule = edited->repeat;
  if (rule.type == REPEAT_WEEKLY || rule.type == REPEAT_BIWEEKLY) {
    const int weekday = DayOfWeek(&edited->start.seconds);
    if (weekday != DayOfWeek(&stored->start.seconds)) rule.dayMask = 1 << weekday;
  } else if (monthly(rule.type) && (rule.flags & REPEAT_DATES) != 0) {
    const int day = DayOfMonth(&edited->start.seconds);
    if (day != DayOfMonth(&stored->start.seconds)) rule.dayMask = 1 << day;
  }
  for (Event* r = edited->nextCopy.get(); r != nullptr; r = r->nextCopy.get())
    copyRepeat(&r->repeat, &rule);
}

// Generates the series of the edited item again, one instance per stored
// one, and lets each new instance take over the stored one it pairs with.
int regenerate(ItemList* made, Event* edited, const Event* stored, const ItemList* instances,
               bool selfRemoved, int fromFlag, std::int32_t fromTime) {
  if (!sameTimes(edited, stored)) followMove(edited, stored);
  followDay(edited, stored);
  // The end comes from the moved range, so a later series keeps its last day.
  std::int32_t until = hasRange(edited) ? seriesEnd(edited) : 0;
  const int merges = generateSeries(made, edited, until != 0 ? &until : nullptr,
                                    evlistlen(instances), fromFlag, fromTime);
  Event* t = made->first();
  const Event* i = instances->first();
  for (; t != nullptr && i != nullptr; t = made->next(t), i = instances->next(i)) {
    // The right to change is the stored instance's: the edit cannot grant it.
    const bool mayChange = selfRemoved || mayModifyEvent(const_cast<Event*>(i));
    if (!mayChange) {
      // The stored instance stays as it is, apart from the user's own part.
      evassign(t, i);
      mergeEdit(t, edited, stored, false);
      continue;
    }
    const TimeValue start = t->start;
    const TimeValue end = t->end;
    const std::int32_t first = t->seriesStart;
    const std::int32_t last = t->seriesEnd;
    evassign(t, i);
    for (Event* r = t; r != nullptr; r = r->nextCopy.get()) {
      r->start = start;
      r->end = end;
    }
    setSeriesRange(t, first, last);
    mergeEdit(t, edited, stored, true);
    resetReplies(t, -1, nullptr);
  }
  return merges;
}

void appendAll(ItemList* to, ItemList* from) {
  while (!from->empty()) {
    Event* item = from->first();
    item->links.unlink();
    to->append(std::unique_ptr<Event>(item));
  }
}

}  // namespace

int applySeriesEdit(ItemList* add, ItemList* remove, Event* edited, Event* stored, int fromFlag,
                    std::int32_t fromTime) {
  if (add == nullptr || remove == nullptr || edited == nullptr) return 0;
  if (stored != nullptr && stored->type == ITEM_TODO && !repeats(stored))
    return expandSeries(add, edited, nullptr, fromFlag, fromTime);

  const bool selfRemoved = stored != nullptr && evselfremoved(stored, edited) != 0;
  ItemList storedInstances;
  if (stored != nullptr &&
      collectSeriesInstances(&storedInstances, stored, fromFlag, fromTime) < 0) {
    return -1;
  }
  const bool mayChangeSeries = stored == nullptr || selfRemoved || mayModifyEvent(stored) != 0;
  ItemList made;
  int merges = 0;
  if (!repeats(edited)) {
    // The caller stores the edited item itself.
  } else if (stored != nullptr && (sameShape(edited, stored) || !mayChangeSeries)) {
    // A user who may not change the series changes only his own part of each
    // stored instance, whatever shape the edit takes.
    for (const Event* i = storedInstances.first(); i != nullptr; i = storedInstances.next(i)) {
      std::unique_ptr<Event> copy = evdup(i);
      const bool mayChange = mayChangeSeries && (selfRemoved || mayModifyEvent(copy.get()));
      if (mayChange) retime(copy.get(), edited);
      mergeEdit(copy.get(), edited, stored, mayChange);
      if (!sameTimes(copy.get(), i)) resetReplies(copy.get(), -1, nullptr);
      made.append(std::move(copy));
    }
  } else if (stored != nullptr && !storedInstances.empty() &&
             compatibleRules(edited->repeat, stored->repeat) &&
             edited->seriesStart == stored->seriesStart && edited->seriesEnd == stored->seriesEnd) {
    merges = regenerate(&made, edited, stored, &storedInstances, selfRemoved, fromFlag, fromTime);
  } else {
    merges = expandSeries(&made, edited, nullptr, fromFlag, fromTime);
  }
  appendAll(add, &made);
  appendAll(remove, &storedInstances);
  return merges;
}

void copySeriesReplies(ItemList* list, const ItemList* instances, const Event* templ, int fromFlag,
                       std::int32_t fromTime) {
  if (list == nullptr || instances == nullptr || templ == nullptr) return;
  for (const Event* i = instances->first(); i != nullptr; i = instances->next(i)) {
    if (fromFlag && i->start.seconds < fromTime) continue;
    std::unique_ptr<Event> copy = evdup(i);
    for (Event* r = copy.get(); r != nullptr; r = r->nextCopy.get()) {
      const Event* from = copyNamed(templ, r->database);
      if (from == nullptr && r == copy.get() && templ->nextCopy == nullptr) from = templ;
      if (from == nullptr) continue;
      copybits(&r->accepted, &from->accepted);
      copybits(&r->declined, &from->declined);
      copybits(&r->uninterested, &from->uninterested);
    }
    list->append(std::move(copy));
  }
}

}  // namespace tallro
