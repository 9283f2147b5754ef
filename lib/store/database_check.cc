#include "store/database_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/file_status.h"
#include "runtime/logging.h"
#include "runtime/system_time.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_text_records.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"

namespace tallro {
namespace {

// Marks of the chains of a week file.
constexpr std::uint8_t kKeep = 0;
constexpr std::uint8_t kOutside = 2;

// Local 00:00 of today's day of the month, three months back and 24 ahead.
TimeRange checkRange() {
  const std::int32_t now = static_cast<std::int32_t>(clockNow());
  struct tm local;
  LocalTimeInto(&now, &local);
  int year = local.tm_year;
  int month = local.tm_mon + 24;
  int day = local.tm_mday - 1;
  TimeRange range;
  NormalizeDate(&year, &month, &day);
  MakeTimeValue(&range.end, year, month, day, 0, 0, 0);
  month -= 27;
  NormalizeDate(&year, &month, &day);
  MakeTimeValue(&range.start, year, month, day, 0, 0, 0);
  return range;
}

// Whether the cache holds what the week file holds: it was read at its
// present time and, when there is a file, the reader got past its head (a
// file it cannot open or whose head it refuses reads as an empty week).
bool weekFileReadable(const dbf* file) {
  if (!weekFileWasRead(file)) return false;
  if (fileMtime(file->path) == TIME_UNSET || fileSize(file->path) == 0) return true;
  std::FILE* stream = openEvFile(file->path, "r");
  if (stream == nullptr) return false;
  TimeRange week = weekRange(file->index);
  const bool headRead = readWeekHeader(stream, &week) == 0;
  closeEvFile(stream);
  return headRead;
}

bool sameStoredItem(const Event* a, const Event* b) {
  return a->id == b->id && a->created == b->created && a->title == b->title;
}

// Neither within the week nor overlapping it, in raw seconds.
bool outsideWeek(const Event* chain, const TimeRange& week) {
  const std::int32_t start = chain->start.seconds;
  const std::int32_t end = chain->end.seconds;
  const bool within = start >= week.start.seconds && end <= week.end.seconds;
  const bool overlaps = end > week.start.seconds && start < week.end.seconds;
  return !within && !overlaps;
}

// Whether the week files can keep the item at all (insertItems stores no
// other).
bool placeable(const Event* item) {
  return item->start.seconds != TIME_UNSET && item->end.seconds != TIME_UNSET &&
         item->end.seconds > item->start.seconds;
}

// Removes every chain that a later chain of the file repeats, but those
// `outside` marks (which leave the file by being filed elsewhere); the number
// of repeats found, one for each later chain that repeats one.
int dropRepeatedChains(dbf* file, const std::vector<std::uint8_t>* outside) {
  std::vector<Event*> chains;
  for (Event* c = file->first(); c != nullptr; c = file->following(c)) chains.push_back(c);
  int repeats = 0;
  std::vector<Event*> dropped;
  for (std::size_t i = 0; i < chains.size(); ++i) {
    if (outside != nullptr && (*outside)[i] == kOutside) continue;
    int later = 0;
    for (std::size_t j = i + 1; j < chains.size(); ++j)
      if (sameStoredItem(chains[i], chains[j])) ++later;
    repeats += later;
    if (later != 0) dropped.push_back(chains[i]);
  }
  for (Event* chain : dropped) {
    markWeekFileChanged(nullptr, file);
    accountRecordSize(file, chain, 1);
    weekFileTake(file, chain);  // freed here
  }
  return repeats;
}

// Files one misfiled item into every week it overlaps and then takes it out
// of the file it was found in. Nothing changes when a week it goes into was
// not read whole (or the change path refuses it): the item stays where it is.
void fileMisfiledItem(dbdom* d, const MisfiledItem& misfiled, TouchedFiles* touched) {
  const Event* item = misfiled.item.get();
  if (!placeable(item)) {
    logprintf("For %s: '%s' has no time span to file it by, left in place\n",
              misfiled.file->path.c_str(), item->title.c_str());
    return;
  }
  TimeRange span{item->start, item->end};
  loadWeekFiles(d, &span);
  dbd* directory = nullptr;
  dbf* target = nullptr;
  const std::int32_t last = weekOfTime(item->end.seconds - 1);  // the end is exclusive
  for (std::int32_t week = weekOfTime(item->start.seconds); week <= last; ++week) {
    directory = findHalfYear(d, halfYearOfWeek(week), directory);
    target = findWeekFile(directory, week, target);
    if (!weekFileReadable(target)) {
      logprintf("For %s: %s was not read, '%s' left in place\n", misfiled.file->path.c_str(),
                target->path.c_str(), item->title.c_str());
      return;
    }
  }
  ItemList added;
  added.append(evdup(item));
  if (insertItems(d, touched, &added) != 0) return;
  ItemList removed;
  removed.append(evdup(item));
  removeFromWeekFile(misfiled.file, touched, &removed, CHANGE_PLAIN, 0);
}

}  // namespace

int checkWeekFile(MisfiledItems* misfiled, dbf* file) {
  if (!weekFileReadable(file)) {
    logprintf("For %s: not read, left as it is\n", file->path.c_str());
    return 0;
  }
  const TimeRange& week = file->range;
  std::vector<std::uint8_t> marks;
  for (Event* c = file->first(); c != nullptr; c = file->following(c))
    marks.push_back(outsideWeek(c, week) ? kOutside : kKeep);
  const int outside = static_cast<int>(std::count(marks.begin(), marks.end(), kOutside));

  // The outside chains are picked by their places before the repeats go.
  std::size_t at = 0;
  for (Event* c = file->first(); c != nullptr; c = file->following(c), ++at)
    if (marks[at] == kOutside) misfiled->push_back(MisfiledItem{file, evdup(c)});
  const int dups = dropRepeatedChains(file, &marks);

  if (outside != 0 || dups != 0)
    logprintf("For %s: Out of bound events: %d, dups: %d\n", file->path.c_str(), outside, dups);
  return 0;
}

int checkdbConsistency(dbdom* d) {
  const TimeRange range = checkRange();
  MisfiledItems misfiled;
  lockForWrite(d);
  walkWeekFiles(
      d, &range, [&misfiled](dbf* file) { return checkWeekFile(&misfiled, file); }, 0);
  TouchedFiles touched;
  for (const MisfiledItem& m : misfiled) fileMisfiledItem(d, m, &touched);
  // An item filed into a week that held another version of it.
  for (dbf* file : touched) {
    const int dups = dropRepeatedChains(file, nullptr);
    if (dups != 0)
      logprintf("For %s: Out of bound events: 0, dups: %d\n", file->path.c_str(), dups);
  }
  unlockForWrite(d);
  return flushdb(d, 1);
}

void emptyEvlistReport() {
  dbdom* main = maindbdom();
  if (main == nullptr) return;
  for (dbd* directory = main->dirsFirst; directory != nullptr; directory = directory->next) {
    for (dbf* file = directory->filesFirst; file != nullptr; file = file->next) {
      if (file->first() == nullptr && weekFileExpectedSize(file) > 100)
        logprintf("empty evlist: %s\n", file->path.c_str());
    }
  }
}

}  // namespace tallro
