#include "store/item_series.h"

#include <climits>
#include <ctime>
#include <utility>

#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/option_files.h"
#include "runtime/system_time.h"
#include "runtime/time_zones.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_compare.h"
#include "store/item_replies.h"
#include "store/repeat_rule.h"

namespace tallro {
namespace {

// Occurrences generated when neither an end nor a count is given.
constexpr int kDefaultCount = 25;
// More steps than there are days from 1904 to 2035: stepping moves on by at
// least a day per step and ends there, so only a fault reaches this.
constexpr int kMaxSeriesSteps = 50000;
// A walk over stored instances ends after this many misses in a row, and
// looks at the series range only after this many steps.
constexpr int kMaxMisses = 6;
constexpr int kRangeSteps = 6;
// The farthest a move off a non-working day looks, in days.
constexpr int kMaxWorkdayDistance = 366;
// Fetches that the server keeps asking to repeat are given up after this many.
constexpr int kFetchTries = 5;
constexpr std::int32_t kDaySeconds = 86400;
constexpr int kFirstYear = 4;   // 1904
constexpr int kLastYear = 135;  // 2035

// Default span of a series without a set end, by repeat type.
constexpr std::int32_t kDefaultSpan[] = {0,        604800,   604800,   4838400,  4838400,
                                         15724800, 15724800, 31449600, 62899200, 157248000};

bool repeats(const Event* item) {
  return item->repeat.type > REPEAT_NONE && item->repeat.type <= REPEAT_YEARLY;
}

bool hasRange(const Event* item) {
  return item->seriesStart != TIME_UNSET && item->seriesEnd != TIME_UNSET;
}

bool sameTimes(const Event* a, const Event* b) {
  return a->start.seconds == b->start.seconds && a->end.seconds == b->end.seconds;
}

std::int32_t clampSeconds(std::int64_t t) {
  if (t > INT32_MAX) return INT32_MAX;
  if (t <= INT32_MIN) return INT32_MIN + 1;  // never the unset value
  return static_cast<std::int32_t>(t);
}

void setChainId(Event* chain, std::int32_t id) {
  for (Event* r = chain; r != nullptr; r = r->nextCopy.get()) r->id = id;
}

// Moves a copy back to the date of its series start, keeping its clock time.
void alignToSeriesStart(Event* copy) {
  if (!hasRange(copy) || copy->start.seconds == TIME_UNSET) return;
  const std::int64_t back = static_cast<std::int64_t>(localDayStart(copy->start.seconds)) -
                            localDayStart(copy->seriesStart);
  shiftItemTimes(copy, -back, 1);
}

// Lets a counted series hold the copy's own dates.
void widenSeriesRange(Event* copy) {
  std::int32_t first = copy->seriesStart;
  std::int32_t last = copy->seriesEnd;
  if (first != TIME_UNSET && first > copy->start.seconds)
    first = localDayStart(copy->start.seconds);
  if (last != TIME_UNSET && copy->end.seconds != TIME_UNSET && last < copy->end.seconds)
    last = localDayEnd(copy->end.seconds);
  setSeriesRange(copy, first, last);
}

// The local wall-clock time of the item's start.
struct tm wallClockOf(const Event* item) {
  struct tm wall;
  LocalTimeInto(&item->start.seconds, &wall);
  return wall;
}

// Puts an occurrence back at the series' wall-clock time. Each occurrence is
// made from the one before: one that fell into the span the clocks skip came
// out later, and every later one would have followed it.
void keepWallClock(Event* occurrence, const struct tm& wall) {
  struct tm date;
  LocalTimeInto(&occurrence->start.seconds, &date);
  if (date.tm_hour == wall.tm_hour && date.tm_min == wall.tm_min && date.tm_sec == wall.tm_sec)
    return;
  date.tm_hour = wall.tm_hour;
  date.tm_min = wall.tm_min;
  date.tm_sec = wall.tm_sec;
  const std::int32_t start = EmitLacol(&date);
  shiftItemTimes(occurrence, static_cast<std::int64_t>(start) - occurrence->start.seconds, 1);
}

// Steps the occurrence until it starts at or after `fromTime`, the search
// flag clear. Null when no occurrence is left there.
std::unique_ptr<Event> skipBefore(std::unique_ptr<Event> current, std::int32_t fromTime) {
  const struct tm wall = wallClockOf(current.get());
  for (int step = 0; current->start.seconds < fromTime; ++step) {
    if (step >= kMaxSeriesSteps) {
      logmsg("series: stopped after %d steps looking for %d\n", kMaxSeriesSteps, fromTime);
      return nullptr;
    }
    std::unique_ptr<Event> next = nextOccurrenceCopy(current.get(), step, 0);
    if (next != nullptr) keepWallClock(next.get(), wall);
    if (next == nullptr || (step >= 1 && sameTimes(next.get(), current.get()))) return nullptr;
    current = std::move(next);
  }
  return current;
}

// Takes the item off its list and hands it to the caller.
std::unique_ptr<Event> takeOff(Event* item) {
  item->links.unlink();
  return std::unique_ptr<Event>(item);
}

void appendAll(ItemList* to, ItemList* from) {
  while (!from->empty()) to->append(takeOff(from->first()));
}

bool hasCreation(std::int32_t created) { return created != 0 && created != TIME_UNSET; }

// Whether a stored item is the instance the probe stands for.
bool isInstanceOf(const Event* stored, const Event* probe) {
  if (stored->title != probe->title || stored->start.seconds != probe->start.seconds) return false;
  if (evowner(stored) != evowner(probe)) return false;
  if (hasCreation(stored->created) && hasCreation(probe->created) &&
      stored->created != probe->created) {
    return false;
  }
  return true;
}

bool holdsItem(const ItemList* list, const Event* item) {
  for (const Event* e = list->first(); e != nullptr; e = list->next(e)) {
    if (!eviddiffer(e, item) && e->start.seconds == item->start.seconds) return true;
  }
  return false;
}

// The calendars a walk reads for the probe: those of its invitees who are
// users of the current database. A row only stored items hold (a user the
// users list marks '-' or lacks) is nobody's calendar, and a server refuses
// to read it; each instance he is in is on its other invitees' calendars.
// With no user among them, all are asked, and a refusal fails the walk.
UserSet calendarsOf(const Event* probe) {
  const dbdom* d = curdbdom();
  UserSet users = probe->invitees;
  if (d == nullptr || d->allUsers == nullptr) return users;
  andbits(&users, d->allUsers.get());
  return countbits(&users) > 0 ? users : probe->invitees;
}

// Looks up the stored instance of the probe and moves it into `found`.
// Probes that a move put on one day (a to-do's deadline keeps them apart)
// meet the same stored items: each takes the first not collected yet, so
// every instance is collected once. 1 found, 0 none, -1 the fetch failed.
int findStoredInstance(const Event* probe, ItemList* found) {
  TimeRange span;
  span.start = probe->start;
  span.end = probe->end;
  const UserSet users = calendarsOf(probe);
  FetchedItems fetched = fetchSeriesItems(&users, span, probe->type);
  if (!fetched.fetched()) return -1;
  bool matched = false;
  for (Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e)) {
    if (!isInstanceOf(e, probe)) continue;
    matched = true;
    if (holdsItem(found, e)) continue;
    found->append(takeOff(e));
    return 1;
  }
  return matched ? 1 : 0;
}

// The probe has left its series range widened by a day; a bound that is not
// set holds nothing back.
bool leftRange(const Event* probe) {
  if (probe->seriesStart != TIME_UNSET && probe->start.seconds < probe->seriesStart) return true;
  return probe->seriesEnd != TIME_UNSET &&
         static_cast<std::int64_t>(probe->end.seconds) >
             static_cast<std::int64_t>(probe->seriesEnd) + kDaySeconds - 1;
}

}  // namespace

void shiftItemTimes(Event* chain, std::int64_t delta, int moveDeadline) {
  for (Event* r = chain; r != nullptr; r = r->nextCopy.get()) {
    if (r->start.seconds != TIME_UNSET) r->start.seconds = clampSeconds(r->start.seconds + delta);
    if (r->end.seconds != TIME_UNSET) r->end.seconds = clampSeconds(r->end.seconds + delta);
    if (moveDeadline && r->type == ITEM_TODO && r->deadline != TIME_UNSET)
      r->deadline = clampSeconds(r->deadline + delta);
  }
}

void setSeriesRange(Event* chain, std::int32_t start, std::int32_t end) {
  for (Event* r = chain; r != nullptr; r = r->nextCopy.get()) {
    r->seriesStart = start;
    r->seriesEnd = end;
  }
}

std::int32_t localDayStart(std::int32_t t) {
  int year = 0;
  int month = 0;
  int day = 0;
  TimeToDate(&t, &year, &month, &day);
  return DateToTime(year, month, day);
}

std::int32_t localDayEnd(std::int32_t t) {
  struct tm date;
  LocalTimeInto(&t, &date);
  date.tm_hour = 23;
  date.tm_min = 59;
  date.tm_sec = 59;
  return EmitLacol(&date);
}

std::unique_ptr<Event> nextOccurrenceCopy(const Event* item, int step, int search) {
  if (item == nullptr || item->start.seconds == TIME_UNSET) return nullptr;
  struct tm date;
  LocalTimeInto(&item->start.seconds, &date);
  if (!nextOccurrence(&date, &item->repeat, step, search)) return nullptr;
  const std::int32_t start = EmitLacol(&date);
  std::unique_ptr<Event> copy = evdup(item);
  shiftItemTimes(copy.get(), static_cast<std::int64_t>(start) - item->start.seconds, 1);
  return copy;
}

std::int32_t moveOffNonWorkday(Event* item) {
  if (item == nullptr || item->repeat.type == REPEAT_NONE) return 0;
  const bool back = (item->repeat.flags & REPEAT_PREVIOUS) != 0;
  const bool on = (item->repeat.flags & REPEAT_NEXT) != 0;
  if ((!back && !on) || item->start.seconds == TIME_UNSET) return 0;
  struct tm day;
  LocalTimeInto(&item->start.seconds, &day);
  if (repeatIsWorkday(day.tm_year, day.tm_mon, day.tm_mday - 1)) return 0;
  for (int distance = 1; distance <= kMaxWorkdayDistance; ++distance) {
    for (int sign : {-1, 1}) {
      if ((sign < 0 && !back) || (sign > 0 && !on)) continue;
      struct tm candidate = day;
      candidate.tm_mday += sign * distance;
      const std::int32_t start = EmitLacol(&candidate);
      struct tm date;
      LocalTimeInto(&start, &date);
      if (date.tm_year < kFirstYear || date.tm_year > kLastYear) continue;
      if (!repeatIsWorkday(date.tm_year, date.tm_mon, date.tm_mday - 1)) continue;
      shiftItemTimes(item, static_cast<std::int64_t>(start) - item->start.seconds, 0);
      return start;
    }
  }
  logmsg("moveOffNonWorkday: no working day within %d days of \"%s\" at %d\n", kMaxWorkdayDistance,
         item->title.c_str(), item->start.seconds);
  return 0;
}

std::int32_t seriesEnd(const Event* item) {
  if (!repeats(item) || item->start.seconds == TIME_UNSET) return item->start.seconds;
  if (item->seriesEnd != TIME_UNSET) return item->seriesEnd;
  return clampSeconds(static_cast<std::int64_t>(item->start.seconds) +
                      kDefaultSpan[item->repeat.type]);
}

int generateSeries(ItemList* list, Event* item, std::int32_t* end, int count, int fromFlag,
                   std::int32_t fromTime) {
  if (list == nullptr || item == nullptr || item->start.seconds == TIME_UNSET) return 0;
  std::unique_ptr<Event> origin = evdup(item);
  if (count > 0) widenSeriesRange(origin.get());
  alignToSeriesStart(origin.get());
  const std::int32_t firstId = item->id;
  const std::int32_t until = end != nullptr ? *end : 0;
  if (until == 0 && count <= 0) count = kDefaultCount;
  if (fromFlag) {
    origin = skipBefore(std::move(origin), fromTime);
    if (origin == nullptr) return 0;
  }

  ItemList made;
  int madeCount = 0;
  const Event* current = origin.get();
  const struct tm wall = wallClockOf(current);
  for (int step = 0;; ++step) {
    if (step >= kMaxSeriesSteps) {
      logmsg("generateSeries: \"%s\" stopped after %d steps\n", item->title.c_str(), step);
      break;
    }
    std::unique_ptr<Event> next = nextOccurrenceCopy(current, step, 1);
    if (next == nullptr) break;
    keepWallClock(next.get(), wall);
    if (step >= 1 && sameTimes(next.get(), current)) break;
    if (until != 0 && next->start.seconds >= until) break;
    if (count > 0 && madeCount >= count) break;
    resetReplies(next.get(), -1, nullptr);
    current = next.get();
    made.append(std::move(next));
    ++madeCount;
  }

  int merges = 0;
  std::uint32_t position = 0;
  std::int32_t previousMove = 0;
  for (Event* e = made.first(); e != nullptr; e = made.next(e), ++position) {
    if (item->seriesStart != TIME_UNSET && e->start.seconds < item->seriesStart)
      setSeriesRange(item, localDayStart(e->start.seconds), item->seriesEnd);
    const std::int32_t moved = moveOffNonWorkday(e);
    if (moved != 0 && moved == previousMove) ++merges;
    previousMove = moved;
    // Ids stay non-negative 31-bit numbers also in a very long series.
    setChainId(e, static_cast<std::int32_t>((static_cast<std::uint32_t>(firstId) + position) &
                                            0x7fffffffu));
  }
  if (end != nullptr && !made.empty()) *end = made.last()->start.seconds;

  for (Event* e = made.first(); e != nullptr;) {
    Event* following = made.next(e);
    if (following != nullptr && !evdiffer(e, following)) evfree(e);
    e = following;
  }
  appendAll(list, &made);
  return merges;
}

int expandSeries(ItemList* list, Event* item, std::int32_t* end, int fromFlag,
                 std::int32_t fromTime) {
  if (item == nullptr) return 0;
  std::int32_t until = seriesEnd(item);
  const int merges = generateSeries(list, item, &until, 0, fromFlag, fromTime);
  if (end != nullptr) *end = until;
  return merges;
}

int collectSeriesInstances(ItemList* list, const Event* stored, int fromFlag,
                           std::int32_t fromTime) {
  if (list == nullptr || stored == nullptr || stored->start.seconds == TIME_UNSET) return 0;
  std::unique_ptr<Event> current = evdup(stored);
  alignToSeriesStart(current.get());
  const bool inRange =
      !hasRange(current.get()) || (current->seriesStart <= current->start.seconds &&
                                   current->seriesEnd >= current->end.seconds);
  if (fromFlag) {
    current = skipBefore(std::move(current), fromTime);
    if (current == nullptr) return 0;
  }

  ItemList found;
  const struct tm wall = wallClockOf(current.get());
  std::unique_ptr<Event> previousProbe;  // the last kept probe
  int misses = 0;
  for (int step = 0; misses < kMaxMisses; ++step) {
    if (step >= kMaxSeriesSteps) {
      logmsg("collectSeriesInstances: \"%s\" stopped after %d steps\n", stored->title.c_str(),
             step);
      break;
    }
    const Event* lastKept = previousProbe != nullptr ? previousProbe.get() : current.get();
    if (inRange && step >= kRangeSteps && leftRange(lastKept)) break;
    std::unique_ptr<Event> next = nextOccurrenceCopy(current.get(), step, 0);
    if (next == nullptr) break;
    keepWallClock(next.get(), wall);
    if (step >= 1 && sameTimes(next.get(), current.get())) break;
    current = std::move(next);

    std::unique_ptr<Event> probe = evdup(current.get());
    moveOffNonWorkday(probe.get());
    if (previousProbe != nullptr && !evdiffer(probe.get(), previousProbe.get())) continue;
    const int result = findStoredInstance(probe.get(), &found);
    if (result < 0) return -1;
    if (result > 0) {
      misses = 0;
    } else if (!(inRange && hasRange(probe.get()))) {
      ++misses;
    }
    previousProbe = std::move(probe);
  }
  const int count = evlistlen(&found);
  appendAll(list, &found);
  return count;
}

const char* applyRecurringLimit(int type, std::int32_t seriesStart, std::int32_t* seriesEnd,
                                int* reached) {
  if (reached != nullptr) *reached = 0;
  if (seriesEnd == nullptr || seriesStart == TIME_UNSET || *seriesEnd == TIME_UNSET) return nullptr;
  if (!getClientOptionBool("limitRecurring")) return nullptr;
  std::int64_t span = 0;
  const char* label = nullptr;
  if (type == REPEAT_DAILY || type == REPEAT_WORKDAY) {
    span = 63072000;  // 730 days
    label = "two years";
  } else if (type == REPEAT_WEEKLY || type == REPEAT_BIWEEKLY) {
    span = 315360000;  // 3650 days
    label = "ten years";
  } else {
    return nullptr;
  }
  const std::int32_t limit = clampSeconds(seriesStart + span);
  if (*seriesEnd > limit) {
    *seriesEnd = limit;
    return label;
  }
  if (*seriesEnd == limit && reached != nullptr) *reached = 1;
  return nullptr;
}

void dropRepeatedItems(ItemList* list) {
  if (list == nullptr) return;
  for (Event* e = list->first(); e != nullptr;) {
    Event* following = list->next(e);
    for (const Event* later = following; later != nullptr; later = list->next(later)) {
      if (!eviddiffer(e, later)) {
        evfree(e);
        break;
      }
    }
    e = following;
  }
}

FetchedItems fetchSeriesItems(const UserSet* users, const TimeRange& span, int kind) {
  FetchedItems fetched = GetEventsWith(users, span, kind);
  for (int attempt = 1; attempt < kFetchTries && fetched.status == FetchStatus::kRetry; ++attempt)
    fetched = GetEventsWith(users, span, kind);
  if (!fetched.fetched()) {
    logmsg("series: the items at %d could not be fetched (%s)\n", span.start.seconds,
           fetchFailureText(fetched.status, "the server kept asking again"));
  }
  return fetched;
}

}  // namespace tallro
