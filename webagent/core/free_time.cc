/*
 * Finds times at which a group of participants, possibly spread over several databases, is free.
 * The week path fetches a week's events once per database, cuts them into merged busy intervals
 * for each weekday and keeps them in one process-wide search; the day offsets for display, the
 * busy texts and the step to the next free slot read those intervals, so a week has to be built
 * first. The item path, findFreeTimeForItem, uses none of that state and asks the databases again
 * for each candidate time.
 */
#include "webagent/core/free_time.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "directory/domain_user_sets.h"
#include "directory/holidays.h"
#include "directory/item_rights.h"
#include "directory/work_hours.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_ranges.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/date_texts.h"
#include "store/item_compare.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/series_conflicts.h"

namespace tallro::webagent {
namespace {

constexpr std::int32_t kDay = 86400;
constexpr std::int32_t kHalfHour = 1800;
constexpr std::int32_t kHour = 3600;
// Split pieces follow a grid of at least an hour, even when the search step is smaller.
constexpr std::int32_t kMinimumSplit = 3600;
// An item shorter than this is searched for with the default duration instead.
constexpr std::int32_t kShortestSlotMinutes = 5;
// A server that keeps asking for the fetch again is given up after this many tries.
constexpr int kFetchTries = 5;

// Owns the one search of the process: null until initFreeTime and again after freeFreeTime, so
// readers that do not go through ensureSearch test for null.
std::unique_ptr<FreeTimeSearch>& searchContext() {
  static std::unique_ptr<FreeTimeSearch> search;
  return search;
}

// One record per weekday, Sunday first. They outlive a computation, so that the next one can tell
// whether a day's intervals changed.
std::array<WeekAvailability, 7>& weekRecords() {
  static std::array<WeekAvailability, 7> week;
  return week;
}

std::vector<std::string>& weekUnreachable() {
  static std::vector<std::string> names;
  return names;
}

// The events (type 1) of the users in the span from the current database;
// a server asking again is asked again a few times.
FetchedItems fetchEvents(const UserSet* users, const TimeRange& span) {
  // Starting from kRetry makes the first try happen. After the last try a kRetry result is
  // returned as it is, so callers test fetched() before they touch the items.
  FetchedItems fetched{FetchStatus::kRetry, nullptr};
  for (int attempt = 0; attempt < kFetchTries && fetched.status == FetchStatus::kRetry; ++attempt)
    fetched = GetEventsWith(users, span, ITEM_EVENT);
  return fetched;
}

// The invitees the event copy makes busy: invited, not declined without
// also accepting, not dropped out.
UserSet busyThrough(const Event* copy) {
  // With invitees 1 to 4, declined 2 and 3, accepted 3 and uninterested 4, away is first 2, then 2
  // and 4, which leaves 1 and 3 busy. An invitee who has not replied counts as busy.
  UserSet away = copy->declined;
  andnotbits(&away, &copy->accepted);
  orbits(&away, &copy->uninterested);
  UserSet busy = copy->invitees;
  andnotbits(&busy, &away);
  return busy;
}

// Both the id and the creation time must agree. A null on either side matches nothing, so a search
// without an edited item leaves no event out.
bool sameItem(const Event* a, const Event* b) {
  return a != nullptr && b != nullptr && a->id == b->id && a->created == b->created;
}

// Empty stands for the main database as well as for null.
std::string domainName(const dbdom* d) {
  return d != nullptr && d != maindbdom() ? d->name : std::string();
}

// The database a participants node or copy names: the main one for no name.
dbdom* namedDomain(const std::string& name) {
  // An unknown name gives null; the callers then fall back to the main database.
  if (name.empty()) return maindbdom();
  return finddbdom(name);
}

// Local wall-clock seconds of t after its local midnight.
std::int32_t clockSeconds(std::int32_t t) {
  // 14:30:15 gives 52215. This is the clock reading, which differs from the seconds elapsed since
  // midnight once the clock has been changed that day.
  int hour = 0, minute = 0, second = 0;
  TimeToClock(t, &hour, &minute, &second);
  return hour * kHour + minute * 60 + second;
}

std::int32_t midnightOf(std::int32_t t) {
  int y = 0, m = 0, d = 0;
  TimeToDate(&t, &y, &m, &d);
  return DateToTime(y, m, d);
}

// The participants' common working window of the date; unset when it is empty.
TimeRange commonWindow(const Event* participants, int year, int month, int day) {
  TimeRange window;
  if (participants == nullptr) return window;
  window = CommonWorkHours(participants, year, month, day);
  if (window.start.seconds == TIME_UNSET || window.end.seconds == TIME_UNSET ||
      window.end.seconds <= window.start.seconds) {
    // A half-set or reversed window is unset as a whole, so callers need to test only its start.
    UnsetTimeRange(&window);
  }
  return window;
}

void setCommonWorkHours(FreeTimeSearch* search) {
  search->window =
      commonWindow(search->participants.get(), search->year, search->month, search->day);
}

// One database's gathered events.
struct GatheredList {
  dbdom* domain = nullptr;
  std::unique_ptr<ItemList> events;
};

// The events of the week (or any range) that concern the participants of
// each copy of the participants item: one list per database asked. Databases
// that could not be asked are named in *unreachable and give no list.
std::vector<GatheredList> gatherParticipantItems(Event* participants, const TimeRange& range,
                                                 std::vector<std::string>* unreachable) {
  std::vector<GatheredList> lists;
  bool first = true;
  // The limit counts the lists made, so copies without invitees and databases that did not answer
  // do not use it up.
  for (Event* copy = participants; copy != nullptr && lists.size() < FREE_TIME_MAX_DATABASES;
       copy = copy->nextCopy.get()) {
    dbdom* d = maindbdom();
    if (!copy->database.empty()) {
      d = finddbdom(copy->database);
      // An unknown name stands for the main database on the first copy only.
      if (d == nullptr && !first) continue;
      if (d == nullptr) d = maindbdom();
    }
    first = false;
    if (countbits(&copy->invitees) == 0) continue;
    // The fetch works on the current database; the scope holds for the rest of this pass.
    CurrentDomainScope scope(d);
    FetchedItems fetched = fetchEvents(&copy->invitees, range);
    if (!fetched.fetched()) {
      unreachable->push_back(domainName(d));
      continue;
    }
    auto kept = std::make_unique<ItemList>();
    const ItemList& events = *fetched.items;
    for (const Event* e = events.first(); e != nullptr; e = events.next(e)) {
      // The item being scheduled must not block its own time.
      if (sameItem(e, participants)) continue;
      const Event* own = evfinddbcopy(const_cast<Event*>(e), d);
      if (own == nullptr) own = e;
      // The database's own copy of the event decides: it is kept when one of this copy's invitees
      // accepted it or has not replied yet.
      if (overlapbits(&own->accepted, &copy->invitees) || evanynoreply(own, &copy->invitees)) {
        // The list is returned to the caller while the fetch result ends with this pass, so it
        // takes duplicates.
        kept->append(evdup(e));
      }
    }
    lists.push_back({d, std::move(kept)});
  }
  return lists;
}

// The busy users of each copy of the event who are participants of the
// copy's database.
std::unique_ptr<WithSet> busyParticipants(Event* participants, const Event* event) {
  // Pairs each copy of the event with the participants' copy of the same database, because user
  // bits mean something only within one database. A null result says that the event keeps no
  // participant busy.
  std::unique_ptr<WithSet> head;
  std::unique_ptr<WithSet>* tail = &head;
  for (const Event* copy = event; copy != nullptr; copy = copy->nextCopy.get()) {
    const std::string& name = copy->database;
    Event* theirs = evfindcopyname(participants, name.empty() ? nullptr : name.c_str());
    if (theirs == nullptr) continue;
    UserSet busy = busyThrough(copy);
    andbits(&busy, &theirs->invitees);
    if (countbits(&busy) == 0) continue;
    std::unique_ptr<WithSet> node = newwithset();
    node->users = std::move(busy);
    // The main database gets its real name here, so that later merging by name finds one node for
    // it.
    node->database = name.empty() ? maindbdom()->name : name;
    *tail = std::move(node);
    tail = &(*tail)->next;
  }
  return head;
}

// Joins the users of `from` into `into`, database by database.
void mergeWithSets(std::unique_ptr<WithSet>* into, const WithSet* from) {
  for (; from != nullptr; from = from->next.get()) {
    WithSet* node = into->get();
    while (node != nullptr && node->database != from->database) node = node->next.get();
    if (node != nullptr) {
      orbits(&node->users, &from->users);
      continue;
    }
    // The new node gets its own bits and goes to the front, so `from` stays untouched and an empty
    // `into` ends up as a full copy in reverse order.
    std::unique_ptr<WithSet> copy = newwithset();
    copybits(&copy->users, &from->users);
    copy->database = from->database;
    copy->next = std::move(*into);
    *into = std::move(copy);
  }
}

void addToBounds(BusyBounds* table, std::int32_t start, std::int32_t end,
                 std::unique_ptr<WithSet> users, const TimeValue& dayStart) {
  BusyInterval interval;
  interval.start = start;
  interval.end = end;
  interval.users = std::move(users);
  // The interval takes the zone and daylight setting of the day's start; busyText needs them to
  // turn the plain seconds back into time values.
  interval.zone = dayStart.zone;
  interval.dst = dayStart.dst;
  table->intervals.push_back(std::move(interval));
}

// The busy table of one day from the gathered lists: each busy part inside
// the day, sorted and merged into runs. Returns the number of intervals.
int buildDayBounds(FreeTimeSearch* search, int weekday, BusyBounds* table,
                   const std::vector<GatheredList>& lists, const TimeRange& dayRange) {
  table->intervals.clear();
  const std::int32_t dayStart = dayRange.start.seconds;
  const std::int32_t dayEnd = dayRange.end.seconds;
  // The step is in seconds: 1800 still cuts by 3600, while 7200 cuts by 7200.
  const std::int32_t cut = std::max(search->step, kMinimumSplit);
  for (const GatheredList& list : lists) {
    for (const Event* e = list.events->first(); e != nullptr; e = list.events->next(e)) {
      const Event* own = evfinddbcopy(const_cast<Event*>(e), list.domain);
      if (own == nullptr) own = e;
      const std::int32_t start = own->start.seconds;
      const std::int32_t end = own->end.seconds;
      if (start == TIME_UNSET || end == TIME_UNSET || end <= start) continue;
      // Ranges are half open: an event that ends exactly at the day's start or begins at its end
      // does not touch the day.
      if (start >= dayEnd || end <= dayStart) continue;
      std::unique_ptr<WithSet> users = busyParticipants(search->participants.get(), e);
      if (users == nullptr) continue;
      // The event is clipped to the day. One from 22:00 to 02:00 gives 22:00 to midnight here and
      // midnight to 02:00 when the next day is built from the same lists.
      std::int32_t from = std::max(start, dayStart);
      const std::int32_t to = std::min(end, dayEnd);
      while (from < to) {
        std::int32_t piece = to;
        if (search->split != 0) {
          // The next multiple of the cut after `from`, counted in seconds since 1970. With a cut
          // of 3600, the range 5400 to 11700 becomes 5400-7200, 7200-10800 and 10800-11700. The
          // 64-bit sum cannot overflow near the end of the 32-bit range.
          const std::int64_t next = (static_cast<std::int64_t>(from) / cut + 1) * cut;
          piece = static_cast<std::int32_t>(std::min<std::int64_t>(next, to));
        }
        // Each interval owns its user sets, and the event's set is needed again for the next
        // piece, so each piece gets a copy.
        std::unique_ptr<WithSet> copy;
        mergeWithSets(&copy, users.get());
        addToBounds(table, from, piece, std::move(copy), dayRange.start);
        from = piece;
      }
    }
  }
  std::vector<BusyInterval>& all = table->intervals;
  // The merge below compares an interval with the last run only, which works just when the starts
  // ascend.
  std::sort(all.begin(), all.end(), [](const BusyInterval& a, const BusyInterval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<BusyInterval> merged;
  for (BusyInterval& interval : all) {
    interval.mark = 0;
    if (!merged.empty()) {
      BusyInterval& run = merged.back();
      // Unsplit, 9-10 and 10-11 join into 9-11. Split, touching pieces stay apart, or the cuts
      // made above would vanish at once; only real overlaps join.
      const bool joins = search->split != 0 ? interval.start < run.end : interval.start <= run.end;
      if (joins) {
        run.end = std::max(run.end, interval.end);
        mergeWithSets(&run.users, interval.users.get());
        continue;
      }
    }
    merged.push_back(std::move(interval));
  }
  all = std::move(merged);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i].mark = 1;
    // Called after the merge, so the index is the final position in the day's table, the one that
    // busyText and busyUserCount take.
    if (search->callback) search->callback(weekday, static_cast<int>(i), all[i]);
  }
  return static_cast<int>(all.size());
}

// The local range of weekday i of the week starting on the Sunday.
TimeRange weekdayRange(int year, int month, int sunday, int i) {
  // For day 2 on a Friday the Sunday is day -3, and i = 4 gives day 1, the Thursday.
  TimeRange range;
  DayRange(&range, year, month, sunday + i);
  return range;
}

// Sunday on or before the date, as a date whose day may be negative (the
// conversions carry it).
int sundayOf(int year, int month, int day) { return day - DayOfWeekOfDate(year, month, day); }

// Fetches once for the whole week and builds all seven days from the same lists. It leaves the
// search's own date alone, which is the caller's to set. On -1 the tables are still filled from
// the databases that answered.
int buildWeek(FreeTimeSearch* search, int year, int month, int day) {
  const int sunday = sundayOf(year, month, day);
  TimeRange week;
  WeekRange(&week, year, month, sunday, 1);
  // Gathering only appends names, so those of the previous week must go first.
  search->unreachable.clear();
  const std::vector<GatheredList> lists =
      gatherParticipantItems(search->participants.get(), week, &search->unreachable);
  for (int i = 0; i < 7; ++i) {
    buildDayBounds(search, i, &search->bounds[static_cast<std::size_t>(i)], lists,
                   weekdayRange(year, month, sunday, i));
  }
  return search->unreachable.empty() ? 0 : -1;
}

FreeTimeSearch& ensureSearch() {
  if (!searchContext()) initFreeTime();
  return *searchContext();
}

// A weekend day is out, and so is a listed holiday unless its entry marks it as a workday.
bool isSearchDay(int year, int month, int day) {
  const int weekday = DayOfWeekOfDate(year, month, day);
  if (weekday == firstWeekendDay() || weekday == secondWeekendDay()) return false;
  std::int32_t workday = 0;
  if (findHoliday(year, month, day, &workday) && workday == 0) return false;
  return true;
}

// t when it lies before today's midnight or not before now; else now rounded
// down to a multiple of the duration within the day.
std::int32_t firstCandidateTime(const FreeTimeSearch& search, std::int32_t t) {
  const std::int32_t now = static_cast<std::int32_t>(clockNow());
  if (t < midnightOf(now) || t >= now) return t;
  // With a duration of 45 minutes the unit is 2700 seconds: at 10:40 (38400) the result is 14
  // units, 37800, or 10:30. It may thus lie a little before now. The fallback of 30 keeps the
  // division away from zero.
  const std::int32_t unit = (search.duration > 0 ? search.duration : 30) * 60;
  const std::int32_t midnight = midnightOf(now);
  return midnight + (clockSeconds(now) / unit) * unit;
}

std::string localTimeText(std::int32_t t) {
  const auto seconds = static_cast<std::time_t>(t);
  struct tm broken = {};
  localtime_r(&seconds, &broken);
  char buffer[64];
  asctime_r(&broken, buffer);
  std::string text(buffer);
  // asctime_r ends its text with a newline, which the caller does not want.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Gives null for a weekday or index out of range and before there is a search. The pointer goes
// into the day's table, so it holds only until the week is built again or the search is released.
const BusyInterval* nthInterval(int weekday, int n) {
  FreeTimeSearch* search = searchContext().get();
  if (search == nullptr || weekday < 0 || weekday > 6 || n < 0) return nullptr;
  const auto& all = search->bounds[static_cast<std::size_t>(weekday)].intervals;
  if (static_cast<std::size_t>(n) >= all.size()) return nullptr;
  return &all[static_cast<std::size_t>(n)];
}

}  // namespace

std::unique_ptr<WithSet> newwithset() { return std::make_unique<WithSet>(); }

FreeTimeSearch* freeTimeSearch() { return searchContext().get(); }

// Replaces a search that already exists, so pointers obtained from freeTimeSearch() before the
// call are no longer valid.
void initFreeTime() {
  searchContext() = std::make_unique<FreeTimeSearch>();
  for (WeekAvailability& day : weekRecords()) day = WeekAvailability{};
  weekUnreachable().clear();
}

void freeFreeTime() {
  searchContext().reset();
  for (WeekAvailability& day : weekRecords()) day = WeekAvailability{};
  weekUnreachable().clear();
}

TimeRange computeWeekAvailability(const Event* participants, int year, int month, int day) {
  FreeTimeSearch& search = ensureSearch();
  // Compared before the set-up overwrites the date. For another date the last slot is forgotten;
  // for the same date it stays, so the next search goes on after it.
  if (search.year != year || search.month != month || search.day != day) {
    search.lastSlot = TIME_UNSET;
  }
  // The null callback also clears one set earlier, so this build reports no intervals.
  setupFreeTimeSearch(&search, participants, nullptr, year, month, day);
  buildWeek(&search, year, month, day);
  weekUnreachable() = search.unreachable;
  const int sunday = sundayOf(year, month, day);
  for (int i = 0; i < 7; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const TimeRange range = weekdayRange(year, month, sunday, i);
    std::vector<BusyOffsets> offsets;
    for (const BusyInterval& interval : search.bounds[index].intervals) {
      BusyOffsets o;
      o.start = interval.start <= range.start.seconds ? 0 : clockSeconds(interval.start);
      // The clock reads 0 at the next midnight, so an interval that reaches the day's end is given
      // 86400 instead: 22:00 to midnight becomes 79200 to 86400.
      o.end = interval.end >= range.end.seconds ? kDay : clockSeconds(interval.end);
      offsets.push_back(o);
    }
    WeekAvailability& record = weekRecords()[index];
    // Must come before the move below, which replaces the old intervals. A day that is empty now
    // and was empty before, also just after initFreeTime, counts as unchanged.
    record.unchanged = offsets.size() == record.intervals.size() &&
                       std::equal(offsets.begin(), offsets.end(), record.intervals.begin(),
                                  [](const BusyOffsets& a, const BusyOffsets& b) {
                                    return a.start == b.start && a.end == b.end;
                                  });
    record.intervals = std::move(offsets);
    record.position = 0;
  }
  return search.window;
}

const std::vector<std::string>& weekAvailabilityUnreachable() { return weekUnreachable(); }

// A cursor: each call hands out the next interval, then null until computeWeekAvailability rewinds
// it. The pointer is valid until that call replaces the intervals.
const BusyOffsets* nextBusyInterval(int weekday) {
  if (weekday < 0 || weekday > 6) return nullptr;
  WeekAvailability& record = weekRecords()[static_cast<std::size_t>(weekday)];
  if (record.position >= record.intervals.size()) return nullptr;
  return &record.intervals[record.position++];
}

int isSlotBusy(int weekday, std::int32_t start, std::int32_t end) {
  if (weekday < 0 || weekday > 6) return 0;
  for (const BusyOffsets& o : weekRecords()[static_cast<std::size_t>(weekday)].intervals) {
    // Touching is not busy: with 32400-36000 taken, 36000-39600 is free. The second test matters
    // only for empty ranges, which the overlap test cannot match with themselves.
    if ((start < o.end && end > o.start) || (start == o.start && end == o.end)) return 1;
  }
  return 0;
}

// Alternates two steps until one of them ends the search: move the candidate to a working day and
// into the common window, then ask each database for conflicts and jump past them. Unusable times
// or no participants return the result as constructed.
FreeSlot findFreeTimeForItem(std::int32_t from, const TimeRange& itemTimes,
                             const DomainUserSet* participants, const Event* edited) {
  FreeSlot result;
  const std::int64_t duration =
      static_cast<std::int64_t>(itemTimes.end.seconds) - itemTimes.start.seconds;
  if (itemTimes.start.seconds == TIME_UNSET || itemTimes.end.seconds == TIME_UNSET ||
      duration <= 0 || from == TIME_UNSET || participants == nullptr) {
    return result;
  }
  // From the half hour at or before `from`.
  const std::int32_t clock = clockSeconds(from);
  // 10:50 is 39000 seconds, 1200 past the half hour, so the search starts at 10:30.
  std::int64_t candidate = static_cast<std::int64_t>(from) - clock % kHalfHour;

  int year = 0, month = 0, day = 0;
  const auto start32 = static_cast<std::int32_t>(candidate);
  TimeToDate(&start32, &year, &month, &day);
  // The work hours are computed from an event, so the participants are put into a temporary one.
  std::unique_ptr<Event> everyone = evnew();
  DomainSetToEventUsers(participants, everyone.get());
  // Computed once, for the first day; its clock times then serve for each later day as well.
  const TimeRange window = commonWindow(everyone.get(), year, month, day);
  if (window.start.seconds == TIME_UNSET) return result;
  const std::int32_t windowStart = clockSeconds(window.start.seconds);
  // Built from the start and the length, not read from the clock, so that a window ending at
  // midnight gives 86400 and not 0.
  const std::int64_t windowEnd =
      windowStart + (static_cast<std::int64_t>(window.end.seconds) - window.start.seconds);
  if (windowEnd - windowStart < duration) return result;

  // The second bound keeps a candidate plus its duration within 32 bits, which the casts below
  // rely on.
  const std::int64_t horizon = std::min<std::int64_t>(
      candidate + static_cast<std::int64_t>(FREE_TIME_HORIZON_DAYS) * kDay, INT32_MAX - duration);
  // Outside the window the candidate advances by half an hour, or by the duration when that is
  // shorter: a 15-minute item moves in quarter hours.
  const std::int64_t move = std::min<std::int64_t>(duration, kHalfHour);
  while (true) {
    // Placed on a working day at its clock time, inside the window.
    std::int64_t placed = 0;
    while (true) {
      if (candidate > horizon) {
        result.status = FreeSlotStatus::kNoneFound;
        return result;
      }
      auto t = static_cast<std::int32_t>(candidate);
      int y = 0, m = 0, d = 0;
      TimeToDate(&t, &y, &m, &d);
      if (isWorkday(y, m, d) == 0) {
        const int before = DateToTime(y, m, d);
        nextWorkday(&y, &m, &d);
        const std::int32_t midnight = DateToTime(y, m, d);
        if (midnight <= before) {  // the calendar's dates ran out
          result.status = FreeSlotStatus::kNoneFound;
          return result;
        }
        int hour = 0, minute = 0, second = 0;
        TimeToClock(t, &hour, &minute, &second);
        // Rebuilt from the date and clock time, not by adding days, so that the hour stays the
        // same across a clock change.
        TimeValue moved;
        MakeTimeValue(&moved, y, m, d, hour, minute, second);
        candidate = moved.seconds;
        t = static_cast<std::int32_t>(candidate);
      }
      const std::int64_t offset = candidate - midnightOf(t);
      if (offset >= windowStart && offset + duration <= windowEnd) {
        placed = candidate;
        break;
      }
      candidate += move;
    }
    // Conflicts of the participants at the placed candidate.
    TimeRange span;
    span.start.seconds = static_cast<std::int32_t>(placed);
    span.end.seconds = static_cast<std::int32_t>(placed + duration);
    // Unset means that no conflict was found; the maximum taken below relies on it being lower
    // than the end of an event.
    std::int64_t latestEnd = TIME_UNSET;
    for (const DomainUserSet* node = participants; node != nullptr; node = node->next.get()) {
      if (countbits(&node->set) == 0) continue;
      dbdom* d = namedDomain(node->domain);
      if (d == nullptr) d = maindbdom();
      CurrentDomainScope scope(d);
      FetchedItems fetched = fetchEvents(&node->set, span);
      if (!fetched.fetched()) {
        // One silent database ends the search, since a slot found without its events might not be
        // free.
        result.status = FreeSlotStatus::kUnreachable;
        result.database = domainName(d);
        return result;
      }
      const ItemList& events = *fetched.items;
      for (const Event* e = events.first(); e != nullptr; e = events.next(e)) {
        if (sameItem(e, edited)) continue;
        const Event* own = evfinddbcopy(const_cast<Event*>(e), d);
        if (own == nullptr) own = e;
        UserSet busy = busyThrough(own);
        andbits(&busy, &node->set);
        // Only what overlaps the candidate counts, whatever the fetch handed out.
        if (countbits(&busy) == 0 || own->start.seconds == TIME_UNSET ||
            own->end.seconds == TIME_UNSET || own->start.seconds >= span.end.seconds ||
            own->end.seconds <= span.start.seconds) {
          continue;
        }
        latestEnd = std::max<std::int64_t>(latestEnd, own->end.seconds);
      }
    }
    if (latestEnd == TIME_UNSET) {
      result.status = FreeSlotStatus::kFound;
      result.slot.start.seconds = span.start.seconds;
      result.slot.end.seconds = span.end.seconds;
      SetLocalZone(&result.slot.start);
      SetLocalZone(&result.slot.end);
      result.database.clear();
      return result;
    }
    // No free start is skipped: a start before the latest end still overlaps that event. For an
    // hour at 9:00 against events ending at 9:45 and 10:30, the next candidate is 10:30. The
    // placed + 1 floor guarantees that the loop advances; the new time is then checked against the
    // window again.
    candidate = std::max(latestEnd, placed + 1);
  }
}

std::unique_ptr<UserSet> usersBusyInRange(dbdom* database, const Event* edited,
                                          const TimeRange& range) {
  CurrentDomainScope scope(database);
  auto busy = std::make_unique<UserSet>();
  dbdom* d = curdbdom();
  if (d == nullptr || !d->allUsers) return busy;
  FetchedItems fetched = fetchEvents(d->allUsers.get(), range);
  // Null means that the database could not be asked, unlike an empty set, which means nobody is
  // busy; callers must tell the two apart.
  if (!fetched.fetched()) return nullptr;
  const ItemList& events = *fetched.items;
  for (const Event* e = events.first(); e != nullptr; e = events.next(e)) {
    if (sameItem(e, edited)) continue;
    const Event* own = evfinddbcopy(const_cast<Event*>(e), d);
    const UserSet users = busyThrough(own != nullptr ? own : e);
    orbits(busy.get(), &users);
  }
  return busy;
}

void setupFreeTimeSearch(FreeTimeSearch* search, const Event* participants,
                         BusyIntervalCallback callback, int year, int month, int day) {
  if (search == nullptr) return;
  // The search keeps its own duplicate. When the caller passes the search's own item it stays, as
  // replacing it would destroy the object the caller points to.
  if (participants != search->participants.get()) search->participants = evdup(participants);
  search->year = year;
  search->month = month;
  search->day = day;
  search->weekday = DayOfWeekOfDate(year, month, day);
  search->callback = std::move(callback);
  if (search->step < 1) search->step = FREE_TIME_DEFAULT_STEP;
  // Comes last because the window depends on the participants and the date stored above. The busy
  // tables are not rebuilt here; the week has to be built after this call.
  setCommonWorkHours(search);
}

int computeWeekBounds(FreeTimeSearch* search, int year, int month, int day) {
  if (search == nullptr) return -1;
  return buildWeek(search, year, month, day);
}

// Looks from the last slot, or from the search's date, to the Saturday of that week. The busy
// tables are indexed by weekday alone, so they must hold the same week as the starting time.
std::int32_t findNextFree(FreeTimeSearch* search, std::string* text) {
  if (text != nullptr) *text = "None found";
  if (search == nullptr || search->year < 0) return TIME_UNSET;
  const std::int32_t reference =
      search->lastSlot != TIME_UNSET
          ? search->lastSlot
          : firstCandidateTime(*search, DateToTime(search->year, search->month, search->day));
  if (search->window.start.seconds == TIME_UNSET) return search->lastSlot;
  const std::int64_t length = static_cast<std::int64_t>(search->duration) * 60;
  const std::int32_t windowStartClock = clockSeconds(search->window.start.seconds);
  const std::int64_t windowLength =
      static_cast<std::int64_t>(search->window.end.seconds) - search->window.start.seconds;
  if (windowLength < length) return search->lastSlot;

  int y = 0, m = 0, d = 0;
  TimeToDate(&reference, &y, &m, &d);
  const std::int64_t step = search->step > 0 ? search->step : FREE_TIME_DEFAULT_STEP;
  // A repeated call starts where the last slot ended: after 9:00 with 60 minutes it looks from
  // 10:00.
  std::int64_t after = search->lastSlot != TIME_UNSET ? reference + length : reference;
  for (int weekday = DayOfWeekOfDate(y, m, d); weekday <= 6; ++weekday, ++d) {
    const std::int64_t ws = static_cast<std::int64_t>(DateToTime(y, m, d)) + windowStartClock;
    const std::int64_t we = ws + windowLength;
    if (!isSearchDay(y, m, d)) continue;
    std::int64_t candidate = std::max(ws, after);
    const auto& intervals = search->bounds[static_cast<std::size_t>(weekday)].intervals;
    // Walks the gaps between busy intervals; the extra round after the last interval covers the
    // gap up to the window's end. With a window of 8-17, busy 8:00-9:15 and 10-11, 60 minutes and
    // a step of 1800, the candidate goes from 8:00 to 9:30, does not fit before 10:00, moves to
    // 11:00 and fits.
    std::int64_t runEnd = ws;
    for (std::size_t i = 0; i <= intervals.size(); ++i) {
      const std::int64_t nextStart =
          i < intervals.size() ? std::min<std::int64_t>(intervals[i].start, we) : we;
      if (candidate >= runEnd && candidate + length <= nextStart && candidate >= ws &&
          candidate + length <= we) {
        search->lastSlot = static_cast<std::int32_t>(candidate);
        if (text != nullptr) *text = localTimeText(search->lastSlot);
        return search->lastSlot;
      }
      if (i == intervals.size()) break;
      // Clamped to the window, so that an interval before its start or past its end cannot pull
      // the candidate outside.
      runEnd = std::clamp<std::int64_t>(std::max<std::int64_t>(runEnd, intervals[i].end), ws, we);
      if (candidate < runEnd) {
        candidate = runEnd;
        // Rounds up to a multiple of the step: 9:15 becomes 9:30 with 1800.
        candidate = (candidate + step - 1) / step * step;
      }
    }
    // The lower limit belongs to the first day searched; later days start at their window.
    after = 0;
  }
  return TIME_UNSET;
}

std::int32_t nextFreeSlot() {
  FreeTimeSearch* search = searchContext().get();
  if (search == nullptr) return TIME_UNSET;
  Event* item = search->participants.get();
  search->duration = FREE_TIME_DEFAULT_DURATION;
  if (item != nullptr && item->start.seconds != TIME_UNSET && item->end.seconds != TIME_UNSET) {
    // Seconds beyond whole minutes are dropped: 3630 seconds search for 60 minutes.
    const std::int64_t minutes =
        (static_cast<std::int64_t>(item->end.seconds) - item->start.seconds) / 60;
    if (minutes >= kShortestSlotMinutes && minutes <= INT32_MAX) {
      search->duration = static_cast<std::int32_t>(minutes);
    }
  }
  std::int32_t slot = findNextFree(search, nullptr);
  // For a repeating item the slot must suit the whole series. findNextFree has stored the rejected
  // slot as the last one, so each round moves past it, until the week runs out.
  while (slot != TIME_UNSET && item != nullptr && item->repeat.type != 0 &&
         seriesIsFree(item, slot) != 1) {
    slot = findNextFree(search, nullptr);
  }
  return slot;
}

SlotOffsets findNextFreeSlot(Event* participants, bool* weekChanged, int year, int month, int day) {
  FreeTimeSearch& search = ensureSearch();
  if (participants != nullptr && participants != search.participants.get()) {
    // Handing back the search's own callback keeps it, since the set-up replaces whatever is
    // stored.
    setupFreeTimeSearch(&search, participants, search.callback, year, month, day);
    buildWeek(&search, year, month, day);
  }
  std::int32_t slot = nextFreeSlot();
  const std::int64_t horizon = static_cast<std::int64_t>(DateToTime(year, month, day)) +
                               static_cast<std::int64_t>(FREE_TIME_HORIZON_DAYS) * kDay;
  // One round per working day. From a Wednesday it tries Thursday and Friday on the tables already
  // built, then fetches the next week for Monday. It gives up when the dates stop advancing or
  // pass the horizon, which counts from the date given.
  while (slot == TIME_UNSET) {
    int y = search.year, m = search.month, d = search.day;
    const std::int32_t before = DateToTime(y, m, d);
    nextWorkday(&y, &m, &d);
    if (DateToTime(y, m, d) <= before || DateToTime(y, m, d) > horizon) return {};
    if (SameWeek(y, m, d, search.year, search.month, search.day) == 0) {
      buildWeek(&search, y, m, d);
      // Set to true only, so the caller must initialise it.
      if (weekChanged != nullptr) *weekChanged = true;
    }
    search.year = y;
    search.month = m;
    search.day = d;
    search.weekday = DayOfWeekOfDate(y, m, d);
    // Otherwise the search would go on from the old slot and not from the new day.
    search.lastSlot = TIME_UNSET;
    slot = nextFreeSlot();
  }
  if (Event* item = search.participants.get()) {
    item->start.seconds = slot;
    item->end.seconds = slot + search.duration * 60;
    SetLocalZone(&item->start);
    SetLocalZone(&item->end);
  }
  // The slot was written to the search's duplicate, so a separate item of the caller needs the
  // times copied over.
  if (participants != nullptr && participants != search.participants.get()) {
    participants->start = search.participants->start;
    participants->end = search.participants->end;
  }
  // The search's date follows the slot, so that a later call moves on from that day.
  TimeToDate(&slot, &search.year, &search.month, &search.day);
  return slotOffsets(slot, search.duration);
}

SlotOffsets slotOffsets(std::int32_t start, std::int32_t durationMinutes) {
  SlotOffsets offsets;
  offsets.weekday = DayOfWeek(&start);
  offsets.start = clockSeconds(start);
  // Added to the start and not read from the clock, so it can pass 86400: 23:30 for 60 minutes
  // gives 84600 to 88200.
  offsets.end = offsets.start + durationMinutes * 60;
  return offsets;
}

// Merging leaves one node per database, so nobody is counted twice within a database, while
// someone present in two databases counts in both.
int busyUserCount(int weekday, int n) {
  const BusyInterval* interval = nthInterval(weekday, n);
  if (interval == nullptr) return 0;
  int count = 0;
  for (const WithSet* node = interval->users.get(); node != nullptr; node = node->next.get())
    count += countbits(&node->users);
  return count;
}

// The short form gives the time range and the names of the busy users; the detailed form gives one
// line per event with its time, title and names. Both need the intervals of a built week.
std::string busyText(int weekday, int n, bool detailed) {
  const BusyInterval* interval = nthInterval(weekday, n);
  if (interval == nullptr) return "";
  std::string text;
  int namedDatabases = 0;
  for (const WithSet* node = interval->users.get(); node != nullptr; node = node->next.get())
    if (!node->database.empty()) ++namedDatabases;
  // A temporary event carries the interval's times, as the text function takes an event.
  auto event = evnew();
  event->start = {interval->start, interval->zone, interval->dst};
  event->end = {interval->end, interval->zone, interval->dst};
  if (!detailed) {
    text = TimeRangeText(event.get(), nullptr, 1, 1).value_or("");
    text += "\n";
  }
  for (const WithSet* node = interval->users.get(); node != nullptr; node = node->next.get()) {
    dbdom* d = namedDomain(node->database);
    // User numbers belong to one database, so names and events are looked up with that database
    // current.
    CurrentDomainScope scope(d != nullptr ? d : maindbdom());
    if (!detailed) {
      if (namedDatabases > 1) {
        text += "\n";
        text += catgets(processCatalogue(), 22, 8, "Busy users for");
        text += " " + node->database + ":\n";
      }
      for (int u = 0; u < nbits(&node->users); ++u) {
        if (testbit(&node->users, u) == 0) continue;
        const char* name = usernamebyid(u);
        text += name != nullptr ? name : "?";
        text += "\n";
      }
      continue;
    }
    const TimeRange span{event->start, event->end};
    // The intervals keep users but not events, so the events are fetched again here. A database
    // that does not answer adds no lines.
    FetchedItems fetched = fetchEvents(&node->users, span);
    if (!fetched.fetched()) continue;
    const ItemList& events = *fetched.items;
    for (Event* e = events.first(); e != nullptr; e = events.next(e)) {
      text += TimeRangeText(e, nullptr, 1, 1).value_or("");
      text += " ";
      // The title is shown only when mayViewEvent allows it; the time and the names appear in
      // either case.
      text += mayViewEvent(e) != 0 ? e->title : catgets(processCatalogue(), 3, 1, "(private)");
      text += " - ";
      UserSet invited = e->invitees;
      // Names only those invitees who are among the interval's busy users.
      andbits(&invited, &node->users);
      bool firstName = true;
      for (int u = 0; u < nbits(&invited); ++u) {
        if (testbit(&invited, u) == 0) continue;
        if (!firstName) text += " ";
        const char* name = usernamebyid(u);
        text += name != nullptr ? name : "?";
        firstName = false;
      }
      text += "\n";
    }
  }
  return text;
}

std::string workdayTextForSearch() {
  FreeTimeSearch* search = searchContext().get();
  if (search == nullptr) return catgets(processCatalogue(), 22, 21, "No valid common workday");
  // Recomputed for the search's present date, since findNextFreeSlot moves the date without
  // touching the window. The new window is also the one findNextFree then uses.
  setCommonWorkHours(search);
  if (search->window.start.seconds == TIME_UNSET)
    return catgets(processCatalogue(), 22, 21, "No valid common workday");
  auto window = evnew();
  window->start = search->window.start;
  window->end = search->window.end;
  return std::string(catgets(processCatalogue(), 22, 19, "Workday: ")) +
         TimeRangeText(window.get(), nullptr, 1, 1).value_or("");
}

// Takes effect when a week is next built; tables already built keep their intervals.
void setSplitByStep(bool split) { ensureSearch().split = split ? 1 : 0; }

void resetFreeTimeSearch() {
  // The next search starts again from the search's date. Without a search there is nothing to
  // reset, and none is created.
  if (FreeTimeSearch* search = searchContext().get()) search->lastSlot = TIME_UNSET;
}

}  // namespace tallro::webagent
