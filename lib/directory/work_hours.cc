/*
 * Answers when people work: one user's day through GetTodayWorkHours, or through CommonWorkHours
 * the window shared by a meeting's invitees. Times come from two places in a domain, the rows of
 * `workHours` and the records in `dats`, and rows are ignored when mainisserverdb() is nonzero.
 * For one user a fully set record overrides the row, while the common window reads a single source
 * per domain. The two net functions turn records into rows for sending and received rows back into
 * host order, ready for setWorkHoursTable.
 */
#include "directory/work_hours.h"

#include <arpa/inet.h>

#include <ctime>
#include <memory>
#include <new>
#include <utility>

#include "directory/permissions.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/system_time.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

std::int32_t netWord(std::int32_t value) {
  return static_cast<std::int32_t>(htonl(static_cast<std::uint32_t>(value)));
}
std::int32_t hostWord(std::int32_t value) {
  return static_cast<std::int32_t>(ntohl(static_cast<std::uint32_t>(value)));
}

TimeValue atClock(int year, int month, int day, int hour, int minute, int second) {
  TimeValue value;
  MakeTimeValue(&value, year, month, day, hour, minute, second);
  return value;
}

// The local clock time (hour and minute) of `seconds` on the given day.
std::int32_t sameClockOn(std::int32_t seconds, int year, int month, int day) {
  struct tm broken {};
  LocalTimeInto(&seconds, &broken);
  // The stored date and seconds are dropped, so 08:30:45 on some other date becomes 08:30:00 on
  // the given day and can be compared with the meeting's bounds.
  return atClock(year, month, day, broken.tm_hour, broken.tm_min, 0).seconds;
}

}  // namespace

// Replacing the vector ends the life of the old rows, so a pointer obtained earlier from
// FindWorkHours must not be used after this call.
void setWorkHoursTable(dbdom* d, std::vector<WorkHoursEntry> table) {
  d->workHours = std::move(table);
}

// Scans in table order, so the first of two rows for the same user wins.
const WorkHoursEntry* FindWorkHours(const dbdom* d, std::int32_t user) {
  if (d == nullptr) return nullptr;
  for (const WorkHoursEntry& entry : d->workHours) {
    if (entry.user == user) return &entry;
  }
  return nullptr;
}

TimeRange GetTodayWorkHours(dbdom* d, std::int32_t user) {
  TimeRange result;
  UnsetTimeRange(&result);
  if (!mainisserverdb()) {
    if (const WorkHoursEntry* entry = FindWorkHours(d, user)) {
      result.start.seconds = entry->start;
      result.end.seconds = entry->end;
    }
  }
  const int slot = FindDat(d, user);
  if (slot >= 0) {
    const Event* record = datAt(d, slot);
    // Both bounds must be set before either is taken; otherwise a record's start could be paired
    // with a row's end.
    if (record->start.seconds != TIME_UNSET && record->end.seconds != TIME_UNSET) {
      result.start = record->start;
      result.end = record->end;
    }
  }
  // One missing bound discards the other as well: a row with only a start of 10:00 yields 08:00 to
  // 17:00.
  if (result.start.seconds == TIME_UNSET || result.end.seconds == TIME_UNSET) {
    int year = 0, month = 0, day = 0;
    TodayDate(&year, &month, &day);
    result.start = atClock(year, month, day, 8, 0, 0);
    result.end = atClock(year, month, day, 17, 0, 0);
  }
  return result;
}

TimeRange CommonWorkHours(const Event* item, int year, int month, int day) {
  // Starts as the whole day because narrowing can only shrink it.
  TimeRange result{atClock(year, month, day, 0, 0, 0), atClock(year, month, day, 23, 59, 59)};
  const TimeRange standard{atClock(year, month, day, 8, 0, 0), atClock(year, month, day, 17, 0, 0)};
  bool anyCovered = false;
  const bool server = mainisserverdb() != 0;
  // Keeps the latest start and the earliest end: 07:00-16:00 followed by 09:00-18:00 leaves
  // 09:00-16:00.
  auto narrow = [&](std::int32_t start, std::int32_t end) {
    if (start == TIME_UNSET || end == TIME_UNSET) {
      start = standard.start.seconds;
      end = standard.end.seconds;
    }
    const std::int32_t from = sameClockOn(start, year, month, day);
    const std::int32_t to = sameClockOn(end, year, month, day);
    if (from > result.start.seconds) result.start.seconds = from;
    if (to < result.end.seconds) result.end.seconds = to;
  };
  // Each copy in the chain has its own domain and invitees, but they all narrow the same window.
  for (const Event* part = item; part != nullptr; part = part->nextCopy.get()) {
    dbdom* dom = part->database.empty() ? maindbdom() : finddbdom(part->database);
    if (dom == nullptr) continue;
    // Begins as all invitees of this copy; whoever is still in it after the scan has no entry in
    // the source used.
    UserSet uncovered;
    copybits(&uncovered, &part->invitees);
    if (!server && !dom->workHours.empty()) {
      for (const WorkHoursEntry& entry : dom->workHours) {
        if (!testbit(&part->invitees, entry.user)) continue;
        clearbit(&uncovered, entry.user);
        anyCovered = true;
        narrow(entry.start, entry.end);
      }
    } else {
      for (const std::unique_ptr<Event>& record : dom->dats) {
        // An ownerless record is skipped before its index reaches the bit set.
        if (record->owner < 0 || !testbit(&part->invitees, record->owner)) continue;
        clearbit(&uncovered, record->owner);
        anyCovered = true;
        narrow(record->start.seconds, record->end.seconds);
      }
    }
    // Invitees without an entry pull the window inside standard hours: 07:00-20:00 becomes
    // 08:00-17:00, while 09:00-16:00 stays.
    if (countbits(&uncovered) != 0) {
      if (result.start.seconds < standard.start.seconds) result.start = standard.start;
      if (result.end.seconds > standard.end.seconds) result.end = standard.end;
    }
  }
  // Without this choice, an item with no invitees would return the untouched whole day.
  return anyCovered ? result : standard;
}

std::vector<WorkHoursEntry> WorkHoursToNet(const dbdom* d) {
  std::vector<WorkHoursEntry> table;
  if (d == nullptr) return table;
  table.reserve(d->dats.size());
  for (const std::unique_ptr<Event>& record : d->dats) {
    table.push_back(WorkHoursEntry{netWord(record->owner), netWord(record->start.seconds),
                                   netWord(record->end.seconds)});
  }
  return table;
}

// The caller guarantees that `table` holds at least `count` rows.
std::vector<WorkHoursEntry> WorkHoursFromNet(const WorkHoursEntry* table, std::uint16_t count) {
  std::vector<WorkHoursEntry> host;
  if (table == nullptr || count == 0) return host;
  try {
    host.reserve(count);
  } catch (const std::bad_alloc&) {
    OutOfMem("WorkHoursFromNet");
  }
  for (int i = 0; i < count; ++i) {
    host.push_back(
        WorkHoursEntry{hostWord(table[i].user), hostWord(table[i].start), hostWord(table[i].end)});
  }
  return host;
}

}  // namespace tallro
