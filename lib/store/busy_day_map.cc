#include "store/busy_day_map.h"

#include <algorithm>
#include <climits>
#include <new>
#include <set>
#include <tuple>
#include <utility>

#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/time_ranges.h"
#include "store/change_marks.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/item_compare.h"
#include "store/popup_note_rights.h"
#include "store/remote_calls.h"
#include "store/todo_states.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"

namespace tallro {

namespace {

// A server that keeps asking for the map again is given up after this many tries.
constexpr int kRepeatTries = 5;
// The month views look a date up at 06:00, clear of a daylight-saving hour.
constexpr std::int32_t kLookupOffset = 6 * 3600;

// The day of `seconds` counted from `start`, rounded down: a time before the
// start is in a day below 0.
std::int64_t dayIndex(std::int64_t seconds, std::int64_t start) {
  const std::int64_t offset = seconds - start;
  if (offset >= 0) return offset / BUSY_DAY_SECONDS;
  return -((-offset + BUSY_DAY_SECONDS - 1) / BUSY_DAY_SECONDS);
}

// A span with an unset end, or one that does not run forward, has no days.
bool spanHasDays(const TimeRange& span) {
  return span.start.seconds != TIME_UNSET && span.end.seconds != TIME_UNSET &&
         span.end.seconds > span.start.seconds;
}

// The flags of the map's day that holds t, or 0 when none does.
std::uint8_t dayFlags(const BusyDayMap* map, std::int32_t t) {
  if (map == nullptr) return 0;
  const std::int64_t day = dayIndex(t, static_cast<std::int32_t>(map->start));
  if (day < 0 || day >= static_cast<std::int64_t>(map->days.size())) return 0;
  return map->days[static_cast<std::size_t>(day)];
}

// Day starts past the 32-bit seconds stay at the last second they can name.
std::int32_t clampSeconds(std::int64_t t) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(t, INT32_MIN, INT32_MAX));
}

// 1 when the waiting pass runs for the item: the user has not answered it, or
// he answered without being uninterested and has an unseen note he may read.
bool waitsForUser(Event* item, std::int32_t user) {
  if (evnoreply(item, user)) return true;
  if (testbit(&item->uninterested, user)) return false;
  int readable = 0;
  return hasUnseenPopupNote(item, user, &readable) != 0;
}

FetchedBusyDays notFetched(FetchStatus status) { return FetchedBusyDays{status, nullptr}; }

FetchedBusyDays fetchedMap(std::unique_ptr<BusyDayMap> map) {
  return FetchedBusyDays{FetchStatus::kFetched, std::move(map)};
}

// The map the server sent, measured within its reply.
FetchedBusyDays remoteMap(const RemoteAnswer<std::string>& answer) {
  if (answer.status == RemoteStatus::kRetry) return notFetched(FetchStatus::kRetry);
  if (!answer.answered()) return notFetched(FetchStatus::kFailed);
  auto map = std::make_unique<BusyDayMap>();
  if (busyDayMapFromWire(answer.value, map.get()) < 0) {
    logmsg("GetHotDays: the server's busy-day map of %zu bytes is malformed\n",
           answer.value.size());
    return notFetched(FetchStatus::kFailed);
  }
  return fetchedMap(std::move(map));
}

// Built from the local week files: each qualifying item of the span marks its
// days while its week file is held.
FetchedBusyDays localMap(dbdom* d, std::int32_t user, const TimeRange& span, int kind, int mode) {
  auto map = std::make_unique<BusyDayMap>();
  buildArray(span, map.get());
  // The empty map of a span without days has nothing to mark.
  if (user < 0 || !spanHasDays(span)) return fetchedMap(std::move(map));
  UserSet who;
  setbit(&who, user);
  // An item held by several week files is marked once: by its identity.
  std::set<std::tuple<std::int32_t, std::uint16_t, std::int32_t>> marked;
  lockForRead(d);
  visitRangeItems(d, &span, &who, kind, [&](Event* item) {
    if (xdbHidden(d, item)) return;
    if (!marked.emplace(item->id, item->type, item->created).second) return;
    markItemDays(item, user, map.get(), mode);
  });
  unlockForRead(d);
  return fetchedMap(std::move(map));
}

}  // namespace

BusyDayMap buildEmptyArray() {
  BusyDayMap map;
  map.days.assign(1, 0);
  return map;
}

int buildArray(const TimeRange& span, BusyDayMap* out) {
  if (!spanHasDays(span)) {
    *out = buildEmptyArray();
    return 1;
  }
  const std::int64_t length =
      static_cast<std::int64_t>(span.end.seconds) - static_cast<std::int64_t>(span.start.seconds);
  const std::int64_t days = (length + BUSY_DAY_SECONDS - 1) / BUSY_DAY_SECONDS;
  try {
    out->days.assign(static_cast<std::size_t>(days), 0);
  } catch (const std::bad_alloc&) {
    logfatal("%s", "buildArray: out of memory");
  }
  out->start = static_cast<std::uint32_t>(span.start.seconds);
  return static_cast<int>(days);
}

int arrayLength(const BusyDayMap& map) { return static_cast<int>(map.days.size()) + 5; }

std::string busyDayMapToWire(const BusyDayMap& map) {
  std::string wire;
  wire.reserve(map.days.size() + 5);
  for (int shift = 24; shift >= 0; shift -= 8)
    wire.push_back(static_cast<char>((map.start >> shift) & 0xff));
  wire.append(map.days.begin(), map.days.end());
  wire.push_back(static_cast<char>(BUSY_DAY_END));
  return wire;
}

int busyDayMapFromWire(std::string_view received, BusyDayMap* out) {
  if (received.size() < 4) return -1;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received[i]); };
  std::size_t end = 4;
  while (end < received.size() && byte(end) < BUSY_DAY_END) ++end;
  if (end == received.size() || end == 4) return -1;
  out->start = static_cast<std::uint32_t>(byte(0)) << 24 |
               static_cast<std::uint32_t>(byte(1)) << 16 |
               static_cast<std::uint32_t>(byte(2)) << 8 | static_cast<std::uint32_t>(byte(3));
  out->days.assign(received.begin() + 4, received.begin() + static_cast<std::ptrdiff_t>(end));
  return static_cast<int>(end - 4);
}

int dayHasMark(const BusyDayMap* map, std::int32_t t) {
  return dayFlags(map, t) & BUSY_DAY_WAITING;
}

int dayHasEvent(const BusyDayMap* map, std::int32_t t) { return dayFlags(map, t) & BUSY_DAY_EVENT; }

int todoOpenOnDay(Event* item, std::int32_t user, std::int32_t dayStart) {
  if (item == nullptr) return 0;
  const Event* record = evfinddbcopy(item, maindbdom());
  if (record == nullptr) record = item;
  if (record->owner == user) return 1;
  const std::int32_t done = userCompletionTime(record, user);
  return done == TIME_UNSET || dayStart <= done;
}

void markItemDays(Event* item, std::int32_t user, BusyDayMap* map, int mode) {
  if (item == nullptr || map == nullptr || map->days.empty()) return;
  const std::int64_t n = static_cast<std::int64_t>(map->days.size());
  const std::int64_t s = static_cast<std::int32_t>(map->start);
  const std::int64_t start = item->start.seconds;
  // The last second the item occupies; an item without length sits on its start.
  const std::int64_t lastSecond = std::max(start, static_cast<std::int64_t>(item->end.seconds) - 1);
  std::int64_t first = dayIndex(start, s);
  std::int64_t last = dayIndex(lastSecond, s);
  if (first >= n || last < 0) return;
  first = std::max<std::int64_t>(first, 0);
  last = std::min(last, n - 1);

  const int typeBits = mode & (BUSY_DAY_EVENT | BUSY_DAY_TODO);
  if (typeBits != 0) {
    for (std::int64_t k = first; k <= last; ++k) {
      std::uint8_t& day = map->days[static_cast<std::size_t>(k)];
      if ((day & (BUSY_DAY_EVENT | BUSY_DAY_TODO)) == typeBits) continue;
      switch (item->type) {
        case ITEM_EVENT:
          day |= BUSY_DAY_EVENT;
          break;
        case ITEM_REMINDER:
          day |= BUSY_DAY_EVENT | BUSY_DAY_TODO;
          break;
        case ITEM_TODO:
          if (todoOpenOnDay(item, user, clampSeconds(s + BUSY_DAY_SECONDS * k)))
            day |= BUSY_DAY_TODO;
          break;
        default:
          break;
      }
    }
  }

  if ((mode & BUSY_DAY_WAITING) == 0 || item->start.seconds == item->end.seconds) return;
  if (!waitsForUser(item, user)) return;
  for (std::int64_t k = first; k <= last; ++k) {
    std::uint8_t& day = map->days[static_cast<std::size_t>(k)];
    if (day & BUSY_DAY_WAITING) continue;
    if (item->type == ITEM_TODO &&
        !todoOpenOnDay(item, user, clampSeconds(s + BUSY_DAY_SECONDS * k)))
      continue;
    day |= BUSY_DAY_WAITING;
  }
}

FetchedBusyDays GetHotDays(std::int32_t user, const TimeRange& span, int kind, int mode) {
  dbdom* d = curdbdom();
  if (d == nullptr) return notFetched(FetchStatus::kFailed);
  if (isRemoteDom(d)) return remoteMap(RemGetHotDays(d, user, span, kind, mode));
  return localMap(d, user, span, kind, mode);
}

int hasAwaitingReply(std::int32_t user, const TimeRange& range) {
  FetchedBusyDays got = notFetched(FetchStatus::kRetry);
  for (int attempt = 0; attempt < kRepeatTries && got.status == FetchStatus::kRetry; ++attempt)
    got = GetHotDays(user, range, ITEM_ANY, BUSY_DAY_WAITING);
  if (got.status == FetchStatus::kRetry)
    logmsg("hasAwaitingReply: server asked for %d repeats, giving up\n", kRepeatTries);
  if (!got.fetched()) return -1;
  for (std::uint8_t day : got.map->days)
    if (day & BUSY_DAY_WAITING) return 1;
  return 0;
}

int dayHasItemsForUser(std::int32_t /*user*/, int year, int month, int day, const BusyDayMap* map) {
  if (map == nullptr) return 0;
  return dayHasMark(map, DateToTime(year, month, day) + kLookupOffset) != 0;
}

int dayHasItemsForUser(std::int32_t user, int year, int month, int day, ItemList* items) {
  if (items == nullptr) return 0;
  TimeRange range;
  DayRange(&range, year, month, day);
  const auto onDay = [&](Event* item) {
    const TimeRange times{item->start, item->end};
    if (!ItemOverlapsRange(item->type, &times, &range)) return false;
    return item->type != ITEM_TODO || todoShownInRange(item, user, range.start.seconds) != 0;
  };
  for (Event* item = items->first(); item != nullptr; item = items->next(item))
    if (onDay(item) && evnoreply(item, user)) return 1;
  for (Event* item = items->first(); item != nullptr; item = items->next(item)) {
    if (!onDay(item) || testbit(&item->uninterested, user)) continue;
    int readable = 0;
    if (hasUnseenPopupNote(item, user, &readable)) return 1;
  }
  return 0;
}

int dayHasEvents(std::int32_t /*user*/, int year, int month, int day, const BusyDayMap* map) {
  if (map == nullptr) return 0;
  return dayHasEvent(map, DateToTime(year, month, day) + kLookupOffset) != 0;
}

}  // namespace tallro
