/*
 * Fetches one user's items for the date range of a page, keeps deep copies of them in three groups
 * and hands them out day by day. fillViewCache turns a page kind into two dates; collectViewEvents
 * fetches, copies and sorts, and puts the finished cache in `current` together with its owner. The
 * three day iterators share nextOf, which moves a group's cursor forward only, so a caller rewinds
 * before each day. Rewinding and finding by id are also where a cache of another owner is dropped;
 * the iterators test only that a cache exists.
 */
#include "webagent/core/view_cache.h"

#include <algorithm>
#include <functional>

#include "directory/item_rights.h"
#include "directory/pending_items.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_fetch.h"
#include "store/remote_calls.h"
#include "store/todo_states.h"
#include "store/user_sets.h"
#include "webagent/core/user_fetch.h"

namespace tallro::webagent {
namespace {

constexpr std::int32_t kGroupGrowth = 16;

// Whose items the cache holds: the database they came from (and the server
// session that numbered its users) and the users of the request that filled
// it. The cache outlives its request, and the next one may come from
// another user.
struct CacheOwner {
  // Only compared, never followed, so it may outlive the database record it points to. Name and
  // host are compared as well, in case another record has the same address.
  const dbdom* domain = nullptr;
  std::string name;
  std::string host;
  // User ids hold for one server session only, so a changed stamp makes the ids below
  // incomparable.
  std::int32_t stamp = 0;
  std::int32_t login = -1;
  std::int32_t effective = -1;
  std::int32_t browsed = -1;
};

// Without a current database the name, host and stamp keep their defaults, and ownedNow then
// compares the users alone.
CacheOwner ownerNow() {
  CacheOwner owner;
  if (const dbdom* d = curdbdom()) {
    owner.domain = d;
    owner.name = d->name;
    owner.host = d->host;
    owner.stamp = d->sessionStamp;
  }
  owner.login = GetLoginUser();
  owner.effective = GetEffectiveUser();
  owner.browsed = GetBrowsedUser();
  return owner;
}

// Compared in place: a page asks once per day it writes.
bool ownedNow(const CacheOwner& owner) {
  // The pointers are compared first, so once `d` is known to be non-null the owner was filled from
  // a database too, and its name, host and stamp mean something.
  const dbdom* d = curdbdom();
  return owner.domain == d && owner.login == GetLoginUser() &&
         owner.effective == GetEffectiveUser() && owner.browsed == GetBrowsedUser() &&
         (d == nullptr ||
          (owner.stamp == d->sessionStamp && owner.name == d->name && owner.host == d->host));
}

std::unique_ptr<ViewCache> current;
CacheOwner currentOwner;
// The clipped copy nextViewMeeting hands out for an item that only overlaps
// the day.
ViewEntry clip;

DateTriple normalized(int year, int month, int day) {
  NormalizeDate(&year, &month, &day);
  return DateTriple{year, month, day};
}

std::int32_t dayTime(int year, int month, int day, int hour, int minute, int second) {
  TimeValue value;
  MakeTimeValue(&value, year, month, day, hour, minute, second);
  return value.seconds;
}

// The day's bounds: 00:00:00 and 23:59:59.
TimeRange dayBounds(int year, int month, int day) {
  // The end is the last second of the day, not the next midnight. A meeting that ends at 24:00
  // therefore ends one second past these bounds and goes through the clipping in nextViewMeeting.
  TimeRange bounds;
  MakeTimeValue(&bounds.start, year, month, day, 0, 0, 0);
  MakeTimeValue(&bounds.end, year, month, day, 23, 59, 59);
  return bounds;
}

// Fetches the user's items of the range, asking again as fetchForUser does.
FetchedItems fetchViewItems(std::int32_t user, const TimeRange& range) {
  // Each attempt overwrites this, so the caller gets the status and list of the last one. The set
  // is built anew inside the callback because the id asked for can differ between attempts.
  FetchedItems fetched;
  fetchForUser(user, [&](std::int32_t asked) {
    UserSet self;
    setbit(&self, asked);
    fetched = GetEventsForUser(&self, range, ITEM_ANY, asked);
    return fetched.status;
  });
  return fetched;
}

void setClock(std::int32_t offset, std::int32_t* hour, std::int32_t* minute) {
  *hour = offset / 3600;
  *minute = (offset - *hour * 3600) / 60;
}

void addEntry(ViewEntryGroup* group, const Event* item) {
  if (group->count == group->capacity) {
    // Growing moves the entries, so pointers to them hold only once the group is filled; entries
    // are added during a fill alone.
    group->capacity = std::max(group->capacity + kGroupGrowth, group->count + 1);
    group->entries.resize(static_cast<std::size_t>(group->capacity));
  }
  ViewEntry& entry = group->entries[static_cast<std::size_t>(group->count++)];
  entry = ViewEntry{};
  // A deep copy, which lets collectViewEvents free the fetched list while the entries live on.
  entry.item = std::shared_ptr<Event>(evdup(item));
  entry.title = item->title;
  entry.range.start = item->start;
  entry.range.end = item->type == ITEM_TODO ? item->start : item->end;
  int year = 0, month = 0, day = 0;
  TimeToDate(&item->start.seconds, &year, &month, &day);
  // Both clock times count from the midnight of the start's day. A meeting from 23:00 to 01:00
  // gets startHour 23 and endHour 25, which tells the iterator that it runs into another day. For
  // a task the end clock comes from the item's real end, although its range ends at the start.
  const std::int32_t midnight = DateToTime(year, month, day);
  setClock(item->start.seconds - midnight, &entry.startHour, &entry.startMinute);
  setClock(item->end.seconds - midnight, &entry.endHour, &entry.endMinute);
}

void distribute(ViewCache* cache, const ItemList& items, int typeMask) {
  // Items whose type bit is not in the mask are left out of the cache altogether, so findViewEvent
  // cannot find them either.
  for (const Event* item = items.first(); item != nullptr; item = items.next(item)) {
    if (item->type == ITEM_EVENT) {
      if (typeMask & VIEW_MEETINGS) addEntry(&cache->meetings, item);
    } else if (item->type == ITEM_TODO) {
      if (typeMask & (VIEW_TASKS | VIEW_TASKS_TOO)) addEntry(&cache->tasks, item);
    } else if (item->type == ITEM_REMINDER) {
      if (typeMask & VIEW_REMINDERS) addEntry(&cache->reminders, item);
    }
  }
}

// Orders the group's entries in use; equal keys keep the store's order.
void sortGroup(ViewEntryGroup* group, const std::function<bool(const Event&, const Event&)>& less) {
  // Sorts up to `count`, not to the end of the vector: the spare slots behind it have no item, and
  // the comparison dereferences both items.
  std::stable_sort(
      group->entries.begin(), group->entries.begin() + group->count,
      [&less](const ViewEntry& a, const ViewEntry& b) { return less(*a.item, *b.item); });
}

// The next entry of the group from its cursor on that `take` accepts.
ViewEntry* nextOf(ViewEntryGroup* group, const std::function<ViewEntry*(ViewEntry&)>& take) {
  while (group->cursor < group->count) {
    // The cursor moves before `take` decides, so a rejected entry is passed over until the next
    // rewind, just like a returned one.
    ViewEntry& entry = group->entries[static_cast<std::size_t>(group->cursor++)];
    if (ViewEntry* taken = take(entry)) return taken;
  }
  return nullptr;
}

void forEachEntry(const std::function<void(ViewEntry&)>& visit) {
  if (!current) return;
  for (ViewEntryGroup* group : {&current->meetings, &current->tasks, &current->reminders})
    for (std::int32_t i = 0; i < group->count; ++i)
      visit(group->entries[static_cast<std::size_t>(i)]);
}

std::int32_t countOf(const ViewEntryGroup& group) {
  return group.counted >= 0 ? group.counted : group.count;
}

// The cache when the request asking is one of those it was filled for; a
// cache of another user or database is dropped, never handed out.
ViewCache* ownCache() {
  if (current && !ownedNow(currentOwner)) {
    logmsg("view cache: filled for another user or database, dropped\n");
    // Moving `current` into the call leaves it null, so the return below yields null after a drop.
    destroyViewCache(std::move(current));
  }
  return current.get();
}

}  // namespace

std::string privateTitle() { return catgets(processCatalogue(), 3, 1, "(private)"); }

int fillViewCache(std::int32_t user, int year, int month, int day, int kind, int count,
                  int typeMask, int firstWeekday) {
  DateTriple start = normalized(year, month, day);
  DateTriple end;
  switch (kind) {
    case VIEW_RANGE_DAYS:
      end = normalized(start.year, start.month, start.day + count);
      break;
    case VIEW_RANGE_WEEKS: {
      // Days to go back to the start of the week. For a Wednesday (3) and weeks from Monday (1) it
      // is 2; for weeks from Saturday (6) it is -3, which becomes 4.
      int back = DayOfWeekOfDate(start.year, start.month, start.day) - firstWeekday;
      if (back < 0) back += 7;
      start = normalized(start.year, start.month, start.day - back);
      // Counts from the start already moved back, so the range is always whole weeks.
      end = normalized(start.year, start.month, start.day + 7 * count);
      break;
    }
    case VIEW_RANGE_MONTHS:
      start = normalized(start.year, start.month, 0);
      end = normalized(start.year, start.month + count, 0);
      break;
    case VIEW_RANGE_IN_BOX:
      inboxRange(&start.year, &start.month, &start.day, &end.year, &end.month, &end.day);
      break;
    default:
      logmsg("fillViewCache: no date range of kind %d\n", kind);
      // Drops the old cache as a failed fetch does, so the page cannot show the items of an
      // earlier range.
      destroyViewCache(std::move(current));
      return -1;
  }
  return collectViewEvents(user, typeMask, start, end, kind);
}

void inboxRange(int* year, int* month, int* day, int* endYear, int* endMonth, int* endDay) {
  // Both dates are worked out before anything is written, because year, month and day are input
  // and output at once. From the 20th of a month the window runs from the 6th to the 20th of the
  // next month.
  const DateTriple end = normalized(*year, *month + 1, *day);
  const DateTriple start = normalized(*year, *month, *day - 14);
  *year = start.year;
  *month = start.month;
  *day = start.day;
  *endYear = end.year;
  *endMonth = end.month;
  *endDay = end.day;
}

int collectViewEvents(std::int32_t user, int typeMask, const DateTriple& start,
                      const DateTriple& end, int kind) {
  // Goes first so that every failure below leaves no cache. It also empties the main database's
  // query cache before the fetch.
  destroyViewCache(std::move(current));
  TimeRange range;
  MakeTimeValue(&range.start, start.year, start.month, start.day, 0, 0, 0);
  // The range ends at 00:00 of the end date, so equal dates would give an empty range; one more
  // day makes it cover that day. The day may run past the end of the month here, which is left to
  // MakeTimeValue.
  const int endDay =
      CompareDates(start.year, start.month, start.day, end.year, end.month, end.day) == 0
          ? end.day + 1
          : end.day;
  MakeTimeValue(&range.end, end.year, end.month, endDay, 0, 0, 0);
  FetchedItems fetched = fetchViewItems(user, range);
  if (!fetched.fetched()) {
    logmsg("view cache: the items of user %d could not be fetched (%s)\n", user,
           fetchFailureText(fetched.status, "the session stamp kept changing"));
    return -1;
  }
  std::unique_ptr<ViewCache> cache = newViewCache();
  const ItemList* items = fetched.items.get();
  if (kind == VIEW_RANGE_IN_BOX) {
    cache->inbox = std::make_unique<ItemList>();
    for (Event* item = items->first(); item != nullptr; item = items->next(item)) {
      // The In Box keeps only what still waits for the user. The entries made from this list are
      // copies again, so clearListedMarks does not reach the items in `inbox`.
      if (!eventPendingForUser(item, user, nullptr)) continue;
      std::unique_ptr<Event> copy = evdup(item);
      copy->workMark = 0;
      cache->inbox->append(std::move(copy));
    }
    fetched.items.reset();
    // Must follow the reset above: `items` still pointed into the list just freed.
    items = cache->inbox.get();
  }
  distribute(cache.get(), *items, typeMask);
  fetched.items.reset();
  if (kind == VIEW_RANGE_IN_BOX)
    sortGroup(&cache->meetings, [](const Event& a, const Event& b) {
      if (a.start.seconds != b.start.seconds) return a.start.seconds < b.start.seconds;
      return a.end.seconds < b.end.seconds;
    });
  // Lower priority numbers come first, then earlier starts. Meetings are sorted for the In Box
  // only, and reminders keep the store's order.
  sortGroup(&cache->tasks, [](const Event& a, const Event& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.start.seconds < b.start.seconds;
  });
  current = std::move(cache);
  // Recorded after the fetch, because the fetch itself can bring a new session stamp; an owner
  // taken earlier would no longer match and the new cache would be dropped at the first rewind.
  currentOwner = ownerNow();
  return 0;
}

ViewCache* currentViewCache() { return current.get(); }

void rewindViewCache() {
  if (ownCache() == nullptr) return;
  current->meetings.cursor = 0;
  current->tasks.cursor = 0;
  current->reminders.cursor = 0;
}

ViewEntry* nextViewMeeting(std::int32_t user, int year, int month, int day) {
  if (!current) return nullptr;
  const TimeRange bounds = dayBounds(year, month, day);
  const std::int32_t dayStart = bounds.start.seconds;
  const std::int32_t dayEnd = bounds.end.seconds;
  return nextOf(&current->meetings, [&](ViewEntry& entry) -> ViewEntry* {
    Event* item = entry.item.get();
    if (testbit(&item->invitees, user) && testbit(&item->uninterested, user)) return nullptr;
    // Comes before the clipping so that a clipped copy carries the private title too. Once masked,
    // an entry is not checked again.
    if (!entry.masked && !mayViewEvent(item)) {
      entry.title = privateTitle();
      entry.masked = 1;
    }
    const std::int32_t start = entry.range.start.seconds;
    const std::int32_t end = entry.range.end.seconds;
    if (start >= dayStart && end <= dayEnd) return &entry;
    if (start >= dayEnd || end <= dayStart) return nullptr;
    // Only the clock fields of the copy are cut; its range keeps the meeting's full times. On the
    // first day of a meeting from 23:00 to 01:00 the copy reads 23:00 to 24:00, and the cached
    // entry stays whole for the following day.
    clip = entry;
    if (start < dayStart) {
      clip.startHour = 0;
      clip.startMinute = 0;
    }
    if (end > dayEnd) {
      clip.endHour = 24;
      clip.endMinute = 0;
    } else if (clip.endHour > 24) {
      clip.endHour %= 24;
    }
    return &clip;
  });
}

ViewEntry* nextViewTask(std::int32_t user, int year, int month, int day, std::uint8_t wantNotDone,
                        std::uint8_t wantDone) {
  if (!current) return nullptr;
  const TimeRange bounds = dayBounds(year, month, day);
  return nextOf(&current->tasks, [&](ViewEntry& entry) -> ViewEntry* {
    Event* item = entry.item.get();
    if (!mayViewEvent(item)) return nullptr;
    if (!todoShownInRange(item, user, bounds.start.seconds)) return nullptr;
    // Uses the item's own end, since the entry's range stops at the start. Both limits are
    // inclusive: a task that ends exactly at midnight still touches the day beginning then, unlike
    // a meeting.
    if (item->start.seconds > bounds.end.seconds || item->end.seconds < bounds.start.seconds)
      return nullptr;
    // Worked out anew for each day examined, because a task can be open on one day and done on a
    // later one.
    entry.done = todoDoneByDay(bounds, item, user) ? 1 : 0;
    if ((wantNotDone && !entry.done) || (wantDone && entry.done)) return &entry;
    return nullptr;
  });
}

ViewEntry* nextViewReminder(std::int32_t /*user*/, int year, int month, int day) {
  if (!current) return nullptr;
  const TimeRange bounds = dayBounds(year, month, day);
  return nextOf(&current->reminders, [&](ViewEntry& entry) -> ViewEntry* {
    if (!mayViewEvent(entry.item.get())) return nullptr;
    // There is no clipping here: a reminder that crosses midnight is returned for neither day.
    if (entry.range.start.seconds >= bounds.start.seconds &&
        entry.range.end.seconds <= bounds.end.seconds)
      return &entry;
    return nullptr;
  });
}

Event* findViewEvent(std::int32_t itemId) {
  if (ownCache() == nullptr) return nullptr;
  Event* found = nullptr;
  forEachEntry([&](ViewEntry& entry) {
    // The walk does not stop at a match, so the null test is what keeps the first one. The item
    // stays owned by the cache and is gone after the next fill or drop.
    if (found == nullptr && entry.item->id == itemId) found = entry.item.get();
  });
  return found;
}

void clearListedMarks() {
  forEachEntry([](ViewEntry& entry) { entry.item->workMark = 0; });
}

void freeViewCache() { destroyViewCache(std::move(current)); }

std::unique_ptr<ViewCache> newViewCache() { return std::make_unique<ViewCache>(); }

void destroyViewCache(std::unique_ptr<ViewCache> cache) {
  cache.reset();
  if (dbdom* main = maindbdom()) ClearWithCache(main);
}

void countViewItems(std::int32_t user, const TimeRange* range) {
  if (!current || range == nullptr) return;
  struct Walk {
    ViewEntryGroup* group;
    std::function<ViewEntry*(int, int, int)> next;
  };
  const Walk walks[] = {
      {&current->meetings, [user](int y, int m, int d) { return nextViewMeeting(user, y, m, d); }},
      {&current->tasks, [user](int y, int m, int d) { return nextViewTask(user, y, m, d, 1, 1); }},
      {&current->reminders,
       [user](int y, int m, int d) { return nextViewReminder(user, y, m, d); }},
  };
  int year = 0, month = 0, day = 0;
  TimeToDate(&range->start.seconds, &year, &month, &day);
  for (const Walk& walk : walks) {
    // The walk moves the cursors that the pages use, so rewind again before writing a day.
    walk.group->cursor = 0;
    std::int32_t sum = 0;
    for (int d = day; dayTime(year, month, d, 0, 0, 0) < range->end.seconds; ++d)
      while (walk.next(year, month, d) != nullptr) ++sum;
    walk.group->counted = sum;
  }
}

std::int32_t viewMeetingCount() { return current ? countOf(current->meetings) : 0; }
std::int32_t viewTaskCount() { return current ? countOf(current->tasks) : 0; }
std::int32_t viewReminderCount() { return current ? countOf(current->reminders) : 0; }

}  // namespace tallro::webagent
