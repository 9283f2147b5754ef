// The week-file cache and its writing, on a real database tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/repeat_rule.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/file_times.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/text_counts.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::countOf;
using testing::failingInstall;
using testing::failWith;
using testing::FakeClock;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedSystemCalls;
using testing::setMtime;
using testing::Utc;
using testing::writeFile;

namespace fs = std::filesystem;

const std::int32_t kWednesday = Utc(2024, 3, 13, 12);  // noon UTC, week 2828
const std::int32_t kWeek = weekOfTime(kWednesday);

std::string hex(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<std::uint32_t>(value));
  return text;
}

// The head lines of a week file, as the format writes them.
std::string weekHead(std::int32_t week) {
  return "#B\t" + hex(weekStart(week)) + " @0x1e0 %0x0\n#F\t" + hex(weekStart(week + 1)) +
         " @0x1e0 %0x0\n\n";
}

struct Rec {
  std::string title;
  std::int32_t start;
  std::int32_t end;
  std::string owner;  // empty: none
  std::string invitees;
  std::int32_t id;
  std::int32_t created = 1700000000;
  std::string database;  // empty: none
};

std::string recordText(const Rec& r) {
  std::string text = "#T\t" + r.title + "\n#B\t" + hex(r.start) + "\n#F\t" + hex(r.end) + "\n";
  if (!r.database.empty()) text += "#J\t" + r.database + "\n";
  if (!r.invitees.empty()) text += "#W\t" + r.invitees + "\n";
  if (!r.owner.empty()) text += "#O\t" + r.owner + "\n";
  text += "#I\t" + std::to_string(r.id) + "\n#f\t" + std::to_string(r.created) + "\n\n";
  return text;
}

std::string weekText(std::int32_t week, const std::vector<Rec>& records) {
  std::string text = weekHead(week);
  for (const Rec& r : records) text += recordText(r);
  return text + "#n\t" + std::to_string(records.size()) + "\n\n";
}

Rec meeting(const std::string& title, std::int32_t id, std::int32_t start = kWednesday) {
  return Rec{title, start, start + 3600, "alice", "alice,bob", id, 1700000000, ""};
}

// The disk fills up: the new text never reaches it.
SystemCalls fullDisk() {
  SystemCalls calls;
  calls.fsync = [](int) { return failWith(ENOSPC); };
  return calls;
}

// How the calls on one file's descriptor fail; 0: they do not.
struct DescriptorFaults {
  int okWrites = 0;  // writes that succeed before the first failing one
  int writeErr = 0;
  int fsyncErr = 0;
  int closeErr = 0;
  int openErr = 0;
  int readErr = 0;  // read and pread
};

// The calls on the descriptor of the file at `path` fail as `faults` says;
// every other call is the real one.
SystemCalls failingFile(const std::string& path, DescriptorFaults faults) {
  auto fd = std::make_shared<int>(-1);
  auto writes = std::make_shared<int>(0);
  SystemCalls calls;
  calls.open = [=](const char* name, int flags, mode_t mode) {
    if (path != name) return ::open(name, flags, mode);
    if (faults.openErr != 0) return failWith(faults.openErr);
    *fd = ::open(name, flags, mode);
    return *fd;
  };
  calls.write = [=](int f, const void* data, size_t size) -> ssize_t {
    if (f == *fd && faults.writeErr != 0 && (*writes)++ >= faults.okWrites)
      return failWith(faults.writeErr);
    return ::write(f, data, size);
  };
  calls.fsync = [=](int f) {
    if (f == *fd && faults.fsyncErr != 0) return failWith(faults.fsyncErr);
    return ::fsync(f);
  };
  calls.read = [=](int f, void* buffer, size_t size) -> ssize_t {
    if (f == *fd && faults.readErr != 0) return failWith(faults.readErr);
    return ::read(f, buffer, size);
  };
  calls.pread = [=](int f, void* buffer, size_t size, off_t offset) -> ssize_t {
    if (f == *fd && faults.readErr != 0) return failWith(faults.readErr);
    return ::pread(f, buffer, size, offset);
  };
  calls.close = [=](int f) {
    const bool fails = f == *fd && faults.closeErr != 0;
    if (f == *fd) *fd = -1;
    const int closed = ::close(f);
    return fails ? failWith(faults.closeErr) : closed;
  };
  return calls;
}

class WeekFiles : public testing::WeekFileTreeTest {
 protected:
  using WeekFileTreeTest::item;
  static std::unique_ptr<Event> item(const std::string& title, std::int32_t id) {
    return WeekFileTreeTest::item(title, id, kWednesday);
  }

  static TimeRange rangeOf(std::int32_t start, std::int32_t end) {
    TimeRange range;
    range.start.seconds = start;
    range.end.seconds = end;
    return range;
  }

  static TimeRange weekSpanOf(std::int32_t week) { return weekRange(week); }

  std::vector<std::string> titlesOf(std::int32_t start, std::int32_t end) {
    TimeRange range = rangeOf(start, end);
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    std::vector<std::string> titles;
    for (Event* e = items->first(); e != nullptr; e = items->next(e)) titles.push_back(e->title);
    return titles;
  }

  std::vector<std::string> weekTitles(std::int32_t week) {
    return titlesOf(weekStart(week), weekStart(week + 1));
  }

  // The week file's record, loaded from disk first as a change would.
  dbf* loadedFile(std::int32_t week) {
    TimeRange range = weekSpanOf(week);
    loadWeekFiles(db_, &range);
    return getWeekFile(getHalfYear(db_, halfYearOfWeek(week)), week);
  }

  // Moves the items titled "X" of weeks first to last by `weeks` weeks as one
  // change, their stored versions out and nothing else.
  int moveXByWeeks(std::int32_t first, std::int32_t last, std::int32_t weeks) {
    TimeRange range = rangeOf(weekStart(first), weekStart(last + 1));
    std::unique_ptr<ItemList> stored = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    ItemList removed;
    ItemList moved;
    for (Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
      if (e->title != "X") continue;
      removed.append(evdup(e));
      std::unique_ptr<Event> there = evdup(e);
      there->start.seconds += weeks * WEEK_SECONDS;
      there->end.seconds += weeks * WEEK_SECONDS;
      moved.append(std::move(there));
    }
    return applyChanges(db_, &moved, &removed, CHANGE_FORCED);
  }

  // Moves the items titled "X" of weeks first to last a week later as one
  // change, the stored versions out.
  int moveXAWeekLater(std::int32_t first, std::int32_t last) {
    TimeRange weeks = rangeOf(weekStart(first), weekStart(last + 1));
    std::unique_ptr<ItemList> stored = queryWeekFiles(db_, &weeks, nullptr, ITEM_ANY);
    ItemList later;
    for (Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
      if (e->title != "X") continue;
      std::unique_ptr<Event> moved = evdup(e);
      moved->start.seconds += WEEK_SECONDS;
      moved->end.seconds += WEEK_SECONDS;
      later.append(std::move(moved));
    }
    return applyChanges(db_, &later, stored.get(), CHANGE_FORCED);
  }

  // Adds an item to the cache as a change does; the caller's delay rules.
  dbf* place(std::unique_ptr<Event> item) {
    dbf* file = loadedFile(weekOfTime(item->start.seconds));
    accountRecordSize(file, item.get(), 0);
    weekFileAppend(file, std::move(item));
    markDirty(db_, file);
    return file;
  }
};

TEST_F(WeekFiles, LoadsTheItemsOfARangeFromTheWeekFiles) {
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11), meeting("review", 12)}));
  writeFile(weekPath(kWeek + 1),
            weekText(kWeek + 1, {meeting("planning", 13, kWednesday + 7 * 86400)}));

  EXPECT_EQ(weekTitles(kWeek), (std::vector<std::string>{"standup", "review"}));
  EXPECT_EQ(titlesOf(weekStart(kWeek), weekStart(kWeek + 2)),
            (std::vector<std::string>{"standup", "review", "planning"}));
  // Only the items that overlap the range.
  EXPECT_EQ(titlesOf(kWednesday + 7 * 86400, kWednesday + 7 * 86400 + 60),
            (std::vector<std::string>{"planning"}));

  dbf* file = loadedFile(kWeek);
  EXPECT_EQ(file->count, 2);
  EXPECT_EQ(file->fileTime, fileMtime(weekPath(kWeek)));
  for (Event* e = file->first(); e != nullptr; e = file->following(e)) EXPECT_EQ(e->weekFile, file);
}

TEST_F(WeekFiles, FreeingTheCacheFreesEveryCachedChainOnce) {
  Rec owned = meeting("trip", 21);
  Rec copy = owned;
  copy.owner = "";
  copy.database = "east";
  writeFile(weekPath(kWeek),
            weekText(kWeek, {meeting("standup", 11), owned, copy, meeting("review", 12)}));
  writeFile(weekPath(kWeek + 1),
            weekText(kWeek + 1, {meeting("planning", 13, kWednesday + 7 * 86400)}));
  TimeRange range = rangeOf(weekStart(kWeek), weekStart(kWeek + 2));
  loadWeekFiles(db_, &range);
  ASSERT_EQ(loadedFile(kWeek)->count, 3);
  // The sanitizer build reports any chain freed twice or left behind.
  freeCache(db_);
  EXPECT_EQ(db_->dirsFirst, nullptr);
  EXPECT_EQ(db_->dirsLast, nullptr);
  EXPECT_EQ(weekTitles(kWeek), (std::vector<std::string>{"standup", "trip", "review"}))
      << "the files are read again after the cache is gone";
}

TEST_F(WeekFiles, ReadingGroupsRecordsIntoChains) {
  struct Case {
    const char* name;
    std::vector<Rec> records;
    std::vector<int> chainLengths;
  };
  Rec owned = meeting("trip", 21);
  Rec unowned = owned;
  unowned.owner = "";
  unowned.database = "east";
  Rec otherDb = unowned;
  otherDb.database = "west";
  Rec noUsers = unowned;
  noUsers.invitees = "";
  Rec otherCreated = unowned;
  otherCreated.created += 1;
  Rec ownedEast = owned;
  ownedEast.database = "east";
  const Case cases[] = {
      {"one owned and one unowned record form one chain", {owned, unowned}, {2}},
      {"two owned records form two chains", {owned, owned}, {1, 1}},
      {"a copy repeating a database name is dropped", {owned, unowned, unowned}, {2}},
      {"copies of two databases", {owned, unowned, otherDb}, {3}},
      {"a copy without invitees is dropped", {owned, noUsers}, {1}},
      {"another creation time starts another chain", {owned, otherCreated}, {1}},
      {"a copy naming the database of a lone first record is dropped", {ownedEast, unowned}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(weekPath(kWeek), weekText(kWeek, c.records));
    invalidateCache(db_, 0);
    dbf* file = loadedFile(kWeek);
    std::vector<int> lengths;
    for (Event* e = file->first(); e != nullptr; e = file->following(e)) {
      int n = 0;
      for (Event* r = e; r != nullptr; r = r->nextCopy.get()) {
        ++n;
        EXPECT_EQ(r->weekFile, file);
        EXPECT_EQ(r->head, r == e ? nullptr : e);
      }
      lengths.push_back(n);
    }
    EXPECT_EQ(lengths, c.chainLengths);
    EXPECT_EQ(file->count, static_cast<int>(c.chainLengths.size()));
  }
}

TEST_F(WeekFiles, TheExpectedSizeOfAReadFileCountsTheKeptRecordsOnly) {
  Rec owned = meeting("trip", 21);
  Rec copy = owned;
  copy.owner = "";
  copy.database = "east";
  Rec repeated = copy;  // dropped from its chain
  Rec ownerless = meeting("nobody's", 22);
  ownerless.owner = "";  // a lone record without an owner is dropped
  writeFile(weekPath(kWeek),
            weekText(kWeek, {meeting("standup", 11), ownerless, owned, copy, repeated}));
  dbf* file = loadedFile(kWeek);
  ASSERT_EQ(file->count, 2);
  std::int32_t size = weekHeaderSize(&file->range);
  for (Event* e = file->first(); e != nullptr; e = file->following(e))
    for (Event* r = e; r != nullptr; r = r->nextCopy.get()) size += recordTextSize(file, r);
  EXPECT_EQ(weekFileExpectedSize(file), size);
}

// A read may give less than asked for; the rest follows, and the week is read
// whole.
TEST_F(WeekFiles, AWeekReadInSmallPiecesIsReadWhole) {
  writeFile(weekPath(kWeek),
            weekText(kWeek, {meeting("first", 11), meeting("second", 12, kWednesday + 7200)}));
  SystemCalls calls;
  calls.read = [](int fd, void* buffer, size_t size) -> ssize_t {
    return ::read(fd, buffer, std::min<size_t>(size, 7));
  };
  ScopedSystemCalls scoped(calls);
  int unread = 0;
  TimeRange week = weekSpanOf(kWeek);
  std::unique_ptr<ItemList> items = queryWeekFiles(db_, &week, nullptr, ITEM_ANY, &unread);
  EXPECT_EQ(unread, 0);
  std::vector<std::string> titles;
  for (Event* e = items->first(); e != nullptr; e = items->next(e)) titles.push_back(e->title);
  EXPECT_EQ(titles, (std::vector<std::string>{"first", "second"}));
}

TEST_F(WeekFiles, AHeadNamingAnotherWeekGivesNoItems) {
  std::string text = weekText(kWeek, {meeting("standup", 11)});
  text.replace(text.find(hex(weekStart(kWeek))), hex(weekStart(kWeek)).size(),
               hex(weekStart(kWeek + 1)));
  writeFile(weekPath(kWeek), text);
  EXPECT_TRUE(weekTitles(kWeek).empty());
}

TEST_F(WeekFiles, ReReadsAFileReplacedByAnotherProcess) {
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("old", 11)}));
  EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"old"});

  // Another process installs a new file: the file and its directory get new times.
  writeFile(weekPath(kWeek) + "X", weekText(kWeek, {meeting("new", 12)}));
  fs::rename(weekPath(kWeek) + "X", weekPath(kWeek));
  setMtime(weekPath(kWeek), kWednesday + 100);
  setMtime(fs::path(weekPath(kWeek)).parent_path().string(), kWednesday + 100);
  EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"new"});

  // Without a new directory time the file is not looked at again in this pass.
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("unseen", 13)}));
  setMtime(weekPath(kWeek), kWednesday + 200);
  EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"new"});
}

TEST_F(WeekFiles, TheServedDatabaseWithADelayKeepsItsCacheAsTheReference) {
  setserverdb(db_, 4242);
  setwritedelay(db_, 900);
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("cached", 11)}));
  EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"cached"});
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("on disk", 12)}));
  setMtime(weekPath(kWeek), kWednesday + 100);
  setMtime(fs::path(weekPath(kWeek)).parent_path().string(), kWednesday + 100);
  EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"cached"});
}

TEST_F(WeekFiles, AnItemOverTwoWeeksIsCollectedOnceAfterDroppingDuplicates) {
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  Rec both = meeting("overnight", 31, saturday23);
  both.end = saturday23 + 7200;
  writeFile(weekPath(kWeek), weekText(kWeek, {both}));
  writeFile(weekPath(kWeek + 1), weekText(kWeek + 1, {both}));
  TimeRange range = rangeOf(weekStart(kWeek), weekStart(kWeek + 2));
  std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
  EXPECT_EQ(evlistlen(items.get()), 2);
  EXPECT_EQ(items->first()->weekFile, nullptr) << "copies, not the cached records";
  dropDuplicateItems(items.get(), 1);
  EXPECT_EQ(evlistlen(items.get()), 1);
  EXPECT_EQ(loadedFile(kWeek)->count, 1) << "the cache keeps both copies";
  EXPECT_EQ(loadedFile(kWeek + 1)->count, 1);
}

// A range of no length (or one ending before it starts) overlaps the items
// that hold its start; at a week's start such a range walked no week at all
// and missed the items held over the boundary, which a range of no length a
// moment later found.
TEST_F(WeekFiles, ARangeOfNoLengthAtAWeekStartFindsTheItemsOverIt) {
  const std::int32_t boundary = weekStart(kWeek + 1);
  Rec both = meeting("overnight", 31, boundary - 3600);
  both.end = boundary + 3600;
  writeFile(weekPath(kWeek), weekText(kWeek, {both}));
  writeFile(weekPath(kWeek + 1), weekText(kWeek + 1, {both}));
  struct Case {
    const char* name;
    std::int32_t start;
    std::int32_t end;
  };
  const Case cases[] = {
      {"no length at the week's start", boundary, boundary},
      {"no length a minute later", boundary + 60, boundary + 60},
      {"ending before it starts, at the week's start", boundary, boundary - 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titlesOf(c.start, c.end), std::vector<std::string>{"overnight"});
  }
}

TEST_F(WeekFiles, AnUnsetRangeWalksNothing) {
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  TimeRange unset;
  EXPECT_EQ(evlistlen(queryWeekFiles(db_, &unset, nullptr, ITEM_ANY).get()), 0);
  TimeRange openEnded = rangeOf(kWednesday, TIME_UNSET);
  int visits = walkWeekFiles(
      db_, &openEnded, [](dbf*) { return 1; }, 1);
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(db_->dirsFirst, nullptr) << "no records were made";
  EXPECT_EQ(rangeChangedSince(db_, &openEnded, db_->changeStamp + 1000), 0);
}

TEST_F(WeekFiles, WithoutUserStateTheMainDatabaseReadsNoWeekFile) {
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  db_->users.reset();
  LogCapture log;
  EXPECT_TRUE(weekTitles(kWeek).empty());
  EXPECT_NE(log.text().find("No user state at"), std::string::npos);
  EXPECT_NE(log.text().find("aborting read of " + weekPath(kWeek)), std::string::npos);
}

TEST_F(WeekFiles, WritesANewWeekFileAndReadsItBack) {
  dbf* file = place(item("lunch", 41));
  EXPECT_EQ(file->dirty, 1);
  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(file->dirty, 0);
  EXPECT_EQ(file->changed, TIME_UNSET);
  EXPECT_TRUE(fs::exists(weekPath(kWeek)));
  EXPECT_FALSE(fs::exists(weekPath(kWeek) + "sav"));
  EXPECT_FALSE(fs::exists(weekPath(kWeek) + "TMP"));
  EXPECT_EQ(file->expectedSize, static_cast<std::int32_t>(fileSize(weekPath(kWeek))));
  EXPECT_EQ(file->fileTime, fileMtime(weekPath(kWeek)));
  EXPECT_EQ(db_->lastChange, TIME_UNSET);
  EXPECT_EQ(db_->changeStamp, fileCtime(domains_.path("db/database/locks/active1")));
  EXPECT_EQ(db_->ownChangeStamp, db_->changeStamp);

  std::string text = readFile(weekPath(kWeek));
  EXPECT_EQ(text.rfind(weekHead(kWeek), 0), 0u) << text;
  EXPECT_NE(text.find("#T\tlunch\n"), std::string::npos);
  EXPECT_NE(text.find("#n\t1\n\n"), std::string::npos);

  invalidateCache(db_, 0);
  file->checked = 0;
  EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"lunch"});
}

// Repeating items of every rule type keep their G lines through a read and a
// write of their week file.
TEST_F(WeekFiles, AWeekOfRepeatingItemsIsWrittenBackByteForByte) {
  const fs::path golden = fs::path(STORE_GOLDEN_DIR) / "repeating_week.txt";
  const std::string text = readFile(golden.string());
  ASSERT_FALSE(text.empty());
  writeFile(weekPath(kWeek), text);
  dbf* file = loadedFile(kWeek);
  ASSERT_EQ(file->count, 11);
  std::vector<std::string> rules;
  for (Event* e = file->first(); e != nullptr; e = file->following(e))
    rules.push_back(formatRepeat(&e->repeat));
  EXPECT_EQ(rules, (std::vector<std::string>{"DP 0 0", "K 0 0", "W 0 10", "", "BN 0 34", "MNL 1 32",
                                             "MD 0 -2147467264", "XPN 2 4", "QD 0 1", "S 1 2",
                                             "AD 0 16777216"}));
  markDirty(db_, file);
  ASSERT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(readFile(weekPath(kWeek)), text);
  EXPECT_EQ(file->expectedSize, static_cast<std::int32_t>(text.size()));
}

TEST_F(WeekFiles, ItemsAtAWeekStartAreReadBackFromTheWeeksTheyAreWrittenTo) {
  const std::int32_t sunday = weekStart(kWeek + 1);
  struct Case {
    const char* name;
    ITEM_TYPE type;
    std::int32_t start, end;
    std::vector<std::int32_t> weeks;  // the week files that store it, and only their weeks show it
  };
  const Case cases[] = {
      {"an hour from the week start", ITEM_EVENT, sunday, sunday + 3600, {kWeek + 1}},
      {"an hour up to the week start", ITEM_EVENT, sunday - 3600, sunday, {kWeek}},
      {"over the week start", ITEM_EVENT, sunday - 3600, sunday + 3600, {kWeek, kWeek + 1}},
      {"a reminder from the week start", ITEM_REMINDER, sunday, sunday + 3600, {kWeek + 1}},
      {"a to-do up to the week start", ITEM_TODO, sunday - 3600, sunday, {kWeek}},
      // Such an item may not be stored: no file keeps it and no reader finds it.
      {"no length at the week start", ITEM_EVENT, sunday, sunday, {}},
      {"a reminder of no length at the week start", ITEM_REMINDER, sunday, sunday, {}},
      {"no length inside the week", ITEM_EVENT, sunday + 3600, sunday + 3600, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    for (const auto& entry : fs::directory_iterator(domains_.path("db/database/events")))
      fs::remove_all(entry.path());
    std::unique_ptr<Event> e = item("edge", 51, c.start, c.end - c.start);
    e->type = c.type;
    ASSERT_EQ(addItem(db_, e.get()), 0);
    ASSERT_EQ(db_->lastChange, TIME_UNSET) << "written at once without a write delay";
    if (!c.weeks.empty()) {
      // The writer's own cache, which it does not read again, holds the same.
      TimeRange around = weekRange(kWeek);  // the week files' zone, as the item's
      around.start.seconds = c.start - 1;
      around.end.seconds = c.end + 1;
      EXPECT_EQ(evlistlen(queryWeekFiles(db_, &around, nullptr, ITEM_ANY).get()),
                static_cast<int>(c.weeks.size()));
    }

    freeCache(db_);  // a fresh cache reads what the disk holds
    for (std::int32_t week : {kWeek, kWeek + 1}) {
      SCOPED_TRACE(week);
      const bool stored = std::find(c.weeks.begin(), c.weeks.end(), week) != c.weeks.end();
      const std::string text = fs::exists(weekPath(week)) ? readFile(weekPath(week)) : "";
      EXPECT_EQ(text.find("\tedge\n") != std::string::npos, stored) << text;
      TimeRange range = weekRange(week);
      EXPECT_EQ(evlistlen(queryWeekFiles(db_, &range, nullptr, ITEM_ANY).get()), stored ? 1 : 0);
    }
  }
}

TEST_F(WeekFiles, IdsStayTheSameAcrossWritesAndWeekFiles) {
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  std::unique_ptr<Event> overnight = item("overnight", 777, saturday23);
  overnight->end.seconds = saturday23 + 7200;
  std::unique_ptr<Event> second = evdup(overnight.get());
  place(std::move(overnight));
  dbf* later = loadedFile(kWeek + 1);
  accountRecordSize(later, second.get(), 0);
  weekFileAppend(later, std::move(second));
  markDirty(db_, later);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(flushdb(db_, 1), 0);
    for (std::int32_t week : {kWeek, kWeek + 1})
      EXPECT_NE(readFile(weekPath(week)).find("#I\t777\n"), std::string::npos);
    markDirty(db_, loadedFile(kWeek));
    markDirty(db_, loadedFile(kWeek + 1));
  }

  // An id that is not valid on disk is made valid once, when read, and then
  // written back unchanged by every later write.
  Rec bad = meeting("bad id", -5);
  writeFile(weekPath(kWeek + 3), weekText(kWeek + 3, {bad}));
  dbf* file = loadedFile(kWeek + 3);
  ASSERT_NE(file->first(), nullptr);
  const std::int32_t id = file->first()->id;
  EXPECT_TRUE(itemIdValid(id));
  for (int round = 0; round < 2; ++round) {
    markDirty(db_, file);
    ASSERT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(file->first()->id, id);
    EXPECT_NE(readFile(weekPath(kWeek + 3)).find("#I\t" + std::to_string(id) + "\n"),
              std::string::npos);
  }
}

TEST_F(WeekFiles, WriteBehindWaitsForTheDelay) {
  setserverdb(db_, 4242);
  setwritedelay(db_, 900);
  const std::int32_t start = static_cast<std::int32_t>(clock_.now());
  dbf* file = place(item("lunch", 41));
  EXPECT_EQ(db_->pendingSince, start);

  struct Step {
    std::int64_t at;  // seconds after the change
    bool written;
  };
  for (const Step& step : {Step{0, false}, Step{899, false}, Step{900, true}}) {
    SCOPED_TRACE(step.at);
    clock_.set(start + step.at);
    EXPECT_EQ(runWriteBehind(db_), 0);
    EXPECT_EQ(fs::exists(weekPath(kWeek)), step.written);
    EXPECT_EQ(file->dirty, step.written ? 0 : 1);
  }
  EXPECT_EQ(db_->pendingSince, start + 900) << "the period starts again with the flush";

  // A change noted while none is pending starts a new period.
  clock_.set(start + 910);
  markDirty(db_, file);
  EXPECT_EQ(db_->pendingSince, start + 910);
  clock_.set(start + 1809);
  runWriteBehind(db_);
  EXPECT_EQ(file->dirty, 1);
  clock_.set(start + 1810);
  runWriteBehind(db_);
  EXPECT_EQ(file->dirty, 0);
  EXPECT_EQ(clock_.slept(), 0);
}

TEST_F(WeekFiles, AfterAQuietPeriodTheFirstChangeIsWrittenAtOnce) {
  setserverdb(db_, 4242);
  setwritedelay(db_, 900);
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  const std::int32_t start = static_cast<std::int32_t>(clock_.now());
  EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"standup"});
  EXPECT_EQ(db_->pendingSince, start) << "reading starts the period";

  auto onDisk = [&](const std::string& title) {
    return readFile(weekPath(kWeek)).find("#T\t" + title + "\n") != std::string::npos;
  };
  clock_.set(start + 3600);
  std::unique_ptr<Event> first = item("first", 41);
  ASSERT_EQ(addItem(db_, first.get()), 0);
  EXPECT_TRUE(onDisk("first")) << "written before the change returns";
  EXPECT_EQ(db_->pendingSince, start + 3600);

  clock_.set(start + 3610);
  std::unique_ptr<Event> second = item("second", 42);
  ASSERT_EQ(addItem(db_, second.get()), 0);
  EXPECT_FALSE(onDisk("second"));
  clock_.set(start + 3600 + 899);
  runWriteBehind(db_);
  EXPECT_FALSE(onDisk("second"));
  clock_.set(start + 3600 + 900);
  runWriteBehind(db_);
  EXPECT_TRUE(onDisk("second")) << "a delay after the previous flush started";
}

TEST_F(WeekFiles, FailedInstallsReportAndKeepWhatTheySay) {
  struct Case {
    const char* name;
    std::function<SystemCalls(const std::string& path)> calls;
    int result;
    std::string message;  // with <path> for the week file's path
    const char* disk;     // the week file's text afterwards: "old" or "new"
    bool tmpStays;
    bool keptDirty;  // the disk lacks the change: the week waits for the next flush
  };
  auto renameAsideFails = [](int err) {
    return [err](const std::string& path) {
      SystemCalls calls;
      calls.rename = [path, err](const char* from, const char* to) {
        if (path == from) return failWith(err);
        return ::rename(from, to);
      };
      return calls;
    };
  };
  const Case cases[] = {
      {"the old file cannot be moved aside", renameAsideFails(EACCES), EACCES,
       "tmprelink: unable to rename <path> (errno=13)!", "old", true, true},
      {"a read-only file system", renameAsideFails(EROFS), EROFS,
       "tmprelink: unable to rename <path> (errno=30)!", "old", true, true},
      {"the installed file is missing",
       [](const std::string& path) {
         SystemCalls calls;
         calls.stat = [path](const char* name, struct stat* buf) {
           if (path == name) return failWith(ENOENT);
           return ::stat(name, buf);
         };
         return calls;
       },
       -10, "tmprelink: target file <path> does not exist", "old", true, true},
      {"the saved copy cannot be removed",
       [](const std::string& path) {
         SystemCalls calls;
         calls.unlink = [path](const char* name) {
           if (path + "sav" == name) return failWith(EACCES);
           return ::unlink(name);
         };
         return calls;
       },
       EACCES, "tmprelink: unable to unlink saved <path>sav (errno=13)!", "new", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = weekPath(kWeek);
    fs::remove(path + "TMP");
    fs::remove(path + "sav");
    writeFile(path, weekText(kWeek, {meeting("standup", 11)}));
    const std::string old = readFile(path);
    invalidateCache(db_, 0);
    dbf* file = place(item("lunch", 41));
    const std::int32_t fileTime = file->fileTime;
    ASSERT_NE(fileTime, TIME_UNSET);
    ASSERT_EQ(writedbfile(file), 0);
    const std::string fresh = readFile(path + "TMP");

    LogCapture log;
    {
      ScopedSystemCalls calls(c.calls(path));
      EXPECT_EQ(tmprelink(file), c.result);
    }
    std::string message = c.message;
    message.replace(message.find("<path>"), 6, path);
    EXPECT_NE(log.text().find(message), std::string::npos) << log.text();
    EXPECT_EQ(readFile(path), std::string(c.disk) == "old" ? old : fresh);
    EXPECT_EQ(fs::exists(path + "TMP"), c.tmpStays);
    EXPECT_EQ(file->fileTime, fileTime) << "the cache is never dropped over a change";
    EXPECT_EQ(file->dirty, c.keptDirty ? 1 : 0);
    if (c.keptDirty) {
      // Once the install works, the kept change reaches the disk.
      file->checked = 0;
      EXPECT_EQ(flushdb(db_, 1), 0);
      EXPECT_NE(readFile(path).find("#T\tlunch\n"), std::string::npos);
    }
  }
}

TEST_F(WeekFiles, ATmpFileThatCannotBeOpenedLeavesTheWeekDirty) {
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  const std::string before = readFile(weekPath(kWeek));
  dbf* file = place(item("lunch", 41));
  fs::create_directory(weekPath(kWeek) + "TMP");  // no file can be opened by that name
  LogCapture log;
  EXPECT_EQ(flushdb(db_, 1), EISDIR);
  EXPECT_NE(log.text().find("tallyra: database write open failed:errno=" + std::to_string(EISDIR)),
            std::string::npos)
      << log.text();
  EXPECT_EQ(readFile(weekPath(kWeek)), before);
  EXPECT_EQ(file->dirty, 1);

  fs::remove(weekPath(kWeek) + "TMP");
  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
}

// Whatever was put at the TMP's name is neither written through nor installed:
// the flush writes a fresh file of its own.
TEST_F(WeekFiles, ALinkOrFifoAtTheTmpNameIsNeitherWrittenNorInstalled) {
  const std::string outside = domains_.path("outside");
  const std::string tmp = weekPath(kWeek) + "TMP";
  struct Case {
    const char* name;
    std::function<int()> plant;  // a descriptor to close afterwards, or -1
  };
  const Case cases[] = {
      {"a link to a file elsewhere",
       [&] {
         fs::create_symlink(outside, tmp);
         return -1;
       }},
      {"a FIFO with a reader",
       [&] {
         EXPECT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
         return ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK);
       }},
      {"a FIFO without one",
       [&] {
         EXPECT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
         return -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    writeFile(outside, "not a week\n");
    writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
    place(item("lunch", 41));
    const int reader = c.plant();
    EXPECT_EQ(flushdb(db_, 1), 0);
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(readFile(outside), "not a week\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(weekPath(kWeek))));
    EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    fs::remove(tmp);
  }
}

// A link to a file elsewhere put at the TMP's name between the removal of
// whatever was there and the open of the fresh file: the week is not written
// through it; the next flush writes it.
TEST_F(WeekFiles, ALinkPutAtTheTmpNameAfterItsRemovalIsNotWrittenThrough) {
  const std::string outside = domains_.path("outside");
  const std::string tmp = weekPath(kWeek) + "TMP";
  writeFile(outside, "not a week\n");
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  dbf* file = place(item("lunch", 41));
  bool planted = false;
  {
    SystemCalls calls;
    calls.unlink = [&](const char* path) {
      const int result = ::unlink(path);
      if (tmp == path && !planted) {
        fs::create_symlink(outside, tmp);
        planted = true;
      }
      return result;
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_NE(flushdb(db_, 1), 0);
  }
  ASSERT_TRUE(planted) << "the TMP's name was never cleared";
  EXPECT_EQ(readFile(outside), "not a week\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(weekPath(kWeek))));
  EXPECT_EQ(file->dirty, 1);

  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(readFile(outside), "not a week\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(weekPath(kWeek))));
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
}

TEST_F(WeekFiles, TheTraceLevelLogsReadsWritesAndDroppedRecords) {
  struct TraceLevel {
    explicit TraceLevel(int level) { setDbTraceLevel(level); }
    ~TraceLevel() { setDbTraceLevel(0); }
  };
  Rec nobody = meeting("nobody", 12);
  nobody.invitees = "";
  const std::string path = weekPath(kWeek);
  struct Case {
    int level;
    bool readsAndWrites;  // "opening", "no cached file", "writing"
    bool dropped;         // "LOG: invalid ..."
  };
  for (const Case& c : {Case{0, false, false}, Case{1, true, false}, Case{2, true, true}}) {
    SCOPED_TRACE(c.level);
    TraceLevel trace(c.level);
    writeFile(path, weekText(kWeek, {meeting("standup", 11), nobody}));
    invalidateCache(db_, 0);
    LogCapture log;
    EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"standup"});
    // Another process writes the week: its new time is seen in the next pass.
    writeFile(path, weekText(kWeek, {meeting("standup", 11)}));
    setMtime(path, kWednesday + 100 * (c.level + 1));
    setMtime(fs::path(path).parent_path().string(), kWednesday + 100 * (c.level + 1));
    EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"standup"});
    place(item("lunch", 41));
    ASSERT_EQ(flushdb(db_, 1), 0);

    const std::string text = log.text();
    EXPECT_EQ(text.find("opening " + path + " at ") != std::string::npos, c.readsAndWrites) << text;
    EXPECT_EQ(text.find("no cached file:" + path + "\n") != std::string::npos, c.readsAndWrites);
    EXPECT_EQ(text.find("writing " + path + " at ") != std::string::npos, c.readsAndWrites);
    const std::string dropped = "LOG: invalid single db event 'nobody' at ";
    ASSERT_EQ(text.find(dropped) != std::string::npos, c.dropped);
    if (c.dropped) {
      // The dropped record's text follows its line.
      const std::string after = text.substr(text.find(dropped));
      EXPECT_NE(after.find("#T\tnobody\n"), std::string::npos) << after;
    }
  }
}

TEST_F(WeekFiles, AFailedWriteLeavesTheOldWeekFileWhole) {
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  const std::string before = readFile(weekPath(kWeek));
  dbf* file = place(item("lunch", 41));

  LogCapture log;
  int result = 0;
  {
    ScopedSystemCalls full(fullDisk());
    result = flushdb(db_, 1);
  }
  EXPECT_EQ(result, ENOSPC);
  EXPECT_EQ(readFile(weekPath(kWeek)), before);
  EXPECT_FALSE(fs::exists(weekPath(kWeek) + "TMP"));
  EXPECT_FALSE(fs::exists(weekPath(kWeek) + "sav"));
  EXPECT_EQ(file->dirty, 1) << "the change is kept for the next flush";
  EXPECT_NE(log.text().find("tallyra: database write failed--errno=28"), std::string::npos);
  EXPECT_EQ(weekTitles(kWeek), (std::vector<std::string>{"standup", "lunch"}))
      << "the cache keeps the change the disk has not got";

  markDirty(db_, file);
  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
}

// A full disk or a failing descriptor at any step of the write: the old file
// stays byte for byte, no TMP is left, the failure is logged and returned, and
// the week stays dirty with the database still pending, so that the next
// write-behind writes the change once the space is back.
TEST_F(WeekFiles, AWeekFileWriteThatFailsAtAnyStepIsWrittenAgainLater) {
  struct Case {
    const char* name;
    DescriptorFaults faults;
    int result;
    std::string message;  // after "tallyra: database write "
    const char* step;     // "writedbfile: <step> failed for <TMP>"; none for the open
  };
  const Case cases[] = {
      {"no room for the TMP file", {.openErr = ENOSPC}, ENOSPC, "open failed:errno=28", nullptr},
      {"no space at all", {.writeErr = ENOSPC}, ENOSPC, "failed--errno=28", "write"},
      // Without the checks the first block would be installed: a torn file
      // larger than the old one, which the shrink guard lets through.
      {"space runs out part way through",
       {.okWrites = 1, .writeErr = ENOSPC},
       ENOSPC,
       "failed--errno=28",
       "write"},
      {"fsync fails", {.fsyncErr = EIO}, EIO, "failed--errno=5", "fsync"},
      {"close fails", {.closeErr = EIO}, EIO, "failed--errno=5", "close"},
  };
  setwritedelay(db_, 900);
  const std::string path = weekPath(kWeek);
  const std::string tmp = path + "TMP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, weekText(kWeek, {meeting("standup", 11)}));
    const std::string before = readFile(path);
    invalidateCache(db_, 0);
    // Far more text than one buffer of the stream, and than the old file.
    dbf* file = nullptr;
    for (int i = 0; i < 100; ++i)
      file = place(item("lunch " + std::to_string(i) + std::string(100, '.'), 100 + i));
    ASSERT_GT(static_cast<std::size_t>(weekFileExpectedSize(file)), 2u * BUFSIZ);

    LogCapture log;
    int result = 0;
    {
      ScopedSystemCalls calls(failingFile(tmp, c.faults));
      result = flushdb(db_, 1);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(readFile(path), before) << "the old file stays byte for byte";
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(path + "sav"));
    EXPECT_FALSE(fs::exists(path + "BAD"));
    EXPECT_NE(log.text().find("tallyra: database write " + c.message), std::string::npos)
        << log.text();
    if (c.step != nullptr) {
      EXPECT_NE(log.text().find("writedbfile: " + std::string(c.step) + " failed for " + tmp),
                std::string::npos)
          << log.text();
    }
    EXPECT_EQ(file->dirty, 1) << "the change is kept for the next flush";
    EXPECT_EQ(weekTitles(kWeek).size(), 101u) << "the cache keeps what the disk has not got";

    // The space is back: the next write-behind writes the change.
    clock_.set(clock_.now() + 900);
    EXPECT_EQ(runWriteBehind(db_), 0);
    EXPECT_EQ(file->dirty, 0);
    const std::string written = readFile(path);
    EXPECT_NE(written.find("#T\tlunch 99."), std::string::npos);
    EXPECT_NE(written.find("#n\t101\n\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp));
  }
}

// A write-behind flush that starts failing (a full disk, a write that fails)
// is told once, with the weeks and the items it keeps in memory, however
// often it is tried again; the first flush that passes is told once.
TEST_F(WeekFiles, AFlushThatStartsFailingIsToldOnceAndSoIsItsEnd) {
  struct Case {
    const char* name;
    std::function<SystemCalls()> faults;
  };
  const Case cases[] = {
      {"a full disk", fullDisk},
      {"every write fails",
       [] {
         SystemCalls calls;
         calls.write = [](int, const void*, size_t) -> ssize_t { return failWith(EIO); };
         return calls;
       }},
  };
  setwritedelay(db_, 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    fs::create_directories(domains_.path("db/database/events"));
    std::vector<std::string> told;
    ProgramHooks hooks;
    hooks.tellOperator = [&told](const std::string& line) { told.push_back(line); };
    testing::ScopedHooks scopedHooks(hooks);
    place(WeekFileTreeTest::item("lunch", 41, weekStart(kWeek) + 3600));
    place(WeekFileTreeTest::item("tea", 42, weekStart(kWeek) + 7200));
    place(WeekFileTreeTest::item("supper", 43, weekStart(kWeek + 1) + 3600));
    {
      ScopedSystemCalls calls(c.faults());
      for (int attempt = 0; attempt < 3; ++attempt) {
        clock_.advance(60);
        EXPECT_NE(runWriteBehind(db_), 0);
      }
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("flush: the write cache could not be written"), std::string::npos)
        << told[0];
    EXPECT_NE(told[0].find("2 week(s) with 3 item(s) wait in memory"), std::string::npos)
        << told[0];
    for (const std::int32_t week : {kWeek, kWeek + 1})
      EXPECT_NE(told[0].find(weekPath(week)), std::string::npos) << told[0];

    for (int attempt = 0; attempt < 2; ++attempt) {
      clock_.advance(60);
      place(WeekFileTreeTest::item("later " + std::to_string(attempt), 50 + attempt,
                                   weekStart(kWeek) + 10800 + 3600 * attempt));
      clock_.advance(60);
      EXPECT_EQ(runWriteBehind(db_), 0);
    }
    EXPECT_NE(readFile(weekPath(kWeek + 1)).find("#T\tsupper\n"), std::string::npos);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "flush: the write cache is written again");
  }
}

// A failing flush is told again after one that passed, and the line stays one
// line however many weeks wait: the first few are named, the others counted.
TEST_F(WeekFiles, AFlushThatFailsAgainIsToldAgainInOneBoundedLine) {
  setwritedelay(db_, 60);
  std::vector<std::string> told;
  ProgramHooks hooks;
  hooks.tellOperator = [&told](const std::string& line) { told.push_back(line); };
  testing::ScopedHooks scopedHooks(hooks);
  constexpr int kWeeks = 40;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (int week = 0; week < kWeeks; ++week) {
      place(WeekFileTreeTest::item("lunch " + std::to_string(week), 100 + week,
                                   weekStart(kWeek + week) + 3600 * (round + 1)));
    }
    {
      ScopedSystemCalls full(fullDisk());
      clock_.advance(60);
      EXPECT_NE(runWriteBehind(db_), 0);
    }
    ASSERT_EQ(told.size(), 2u * round + 1);
    const std::string& line = told.back();
    EXPECT_NE(line.find("40 week(s) with " + std::to_string(kWeeks * (round + 1)) + " item(s)"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(weekPath(kWeek)), std::string::npos) << line;
    EXPECT_EQ(line.find(weekPath(kWeek + kWeeks - 1)), std::string::npos) << line;
    EXPECT_NE(line.find(" and 30 more"), std::string::npos) << line;
    EXPECT_LT(line.size(), 20 * weekPath(kWeek).size()) << line;

    clock_.advance(60);
    EXPECT_EQ(runWriteBehind(db_), 0);
    ASSERT_EQ(told.size(), 2u * round + 2);
    EXPECT_EQ(told.back(), "flush: the write cache is written again");
  }
}

// A flush that keeps failing logs each of its lines (a week that cannot be
// written or installed, a record that cannot be locked, synced or written)
// once, however often the write-behind tries it again, as it tells the
// operator once; after a flush that passed, a failing one logs them again.
TEST_F(WeekFiles, AFailingFlushLogsEachOfItsLinesOnceUntilOnePasses) {
  const std::string events = domains_.path("db/database/events");
  const std::string list = events + "/" + FLUSH_LIST_NAME;
  const std::string first = weekPath(kWeek);
  auto failingRename = [](const std::string& name, bool from, int err) {
    return [=] {
      SystemCalls calls;
      calls.rename = [=](const char* source, const char* target) {
        if (name == (from ? source : target)) return failWith(err);
        return ::rename(source, target);
      };
      return calls;
    };
  };
  struct Case {
    const char* name;
    std::vector<std::int32_t> weeks;  // weeks that take an item
    std::function<SystemCalls()> faults;
    std::vector<std::string> lines;  // each logged once while the flush fails
  };
  const Case cases[] = {
      {"a TMP that cannot be made and a record that cannot be written",
       {kWeek, kWeek + 1, kWeek + 2},
       [&] {
         SystemCalls calls = failingFile(first + "TMP", {.openErr = EPERM});
         calls.rename = failingRename(list, false, EPERM)().rename;
         return calls;
       },
       {"tallyra: database write open failed:errno=1",
        "flush: unable to write " + list + " (errno=1)!"}},
      {"a full disk",
       {kWeek},
       fullDisk,
       {"tallyra: database write failed--errno=28",
        "writedbfile: fsync failed for " + first + "TMP"}},
      {"a week that cannot be installed",
       {kWeek},
       failingRename(first + "TMP", true, EIO),
       {"tmprelink: unable to rename " + first + "TMP to " + first + " (errno=5)!"}},
      {"a commit that cannot be locked",
       {kWeek, kWeek + 1},
       [] {
         SystemCalls calls;
         calls.flock = [](int, int) { return failWith(ENOLCK); };
         return calls;
       },
       {"flush: unable to lock " + events + " (errno=37)!"}},
      {"a folder that cannot be synced before the record",
       {kWeek, kWeek + 1},
       [] {
         SystemCalls calls;
         calls.fsync = [](int fd) {
           struct stat st {};
           if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return failWith(EIO);
           return ::fsync(fd);
         };
         return calls;
       },
       {"flush: unable to sync " + events + " (errno=5)!"}},
  };
  setwritedelay(db_, 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(events);
    fs::create_directories(events);
    LogCapture log;
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      const std::size_t runs = static_cast<std::size_t>(run);  // failing runs so far
      for (const std::int32_t week : c.weeks)
        place(WeekFileTreeTest::item("lunch " + std::to_string(run), 40 + run,
                                     weekStart(week) + 3600 * run));
      {
        ScopedSystemCalls calls(c.faults());
        for (int attempt = 0; attempt < 4; ++attempt) {
          clock_.advance(60);
          EXPECT_NE(runWriteBehind(db_), 0);
        }
      }
      const std::string text = log.text();
      for (const std::string& line : c.lines)
        EXPECT_EQ(countOf(text, line + "\n"), runs) << line << "\n" << text;
      EXPECT_EQ(countOf(text, "flush: the write cache could not be written"), runs) << text;

      clock_.advance(60);
      EXPECT_EQ(runWriteBehind(db_), 0);
      EXPECT_EQ(countOf(log.text(), "flush: the write cache is written again"), runs);
      for (const std::int32_t week : c.weeks)
        EXPECT_NE(readFile(weekPath(week)).find("#T\tlunch " + std::to_string(run) + "\n"),
                  std::string::npos);
    }
  }
}

// A week that cannot be written on its own (no commit record) is tried again
// at every write-behind: a retry that puts nothing in place changes nothing a
// client holds, so the change stamp stays, neither later nor earlier than the
// change, and the database stays pending. The flush that writes it moves the
// stamp once.
TEST_F(WeekFiles, AFailedRetryOfAWeekWrittenAloneLeavesTheChangeStamp) {
  struct Case {
    const char* name;
    std::function<SystemCalls(const std::string& tmp)> faults;
  };
  const Case cases[] = {
      {"a full disk", [](const std::string&) { return fullDisk(); }},
      {"its TMP file cannot be made",
       [](const std::string& tmp) {
         SystemCalls calls;
         calls.open = [tmp](const char* path, int flags, mode_t mode) {
           if (tmp == path) return failWith(EACCES);
           return ::open(path, flags, mode);
         };
         return calls;
       }},
  };
  setwritedelay(db_, 60);
  const std::string stamp = domains_.path("db/database/locks/active1");
  writeFile(stamp, "");  // as a running server has it
  const std::string tmp = weekPath(kWeek) + "TMP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    fs::create_directories(domains_.path("db/database/events"));
    clock_.advance(60);
    flushdb(db_, 1);
    const std::int32_t before = dbfStamp(db_);  // what a client's cache held before the change
    clock_.advance(60);
    dbf* file = place(WeekFileTreeTest::item("lunch", 41, weekStart(kWeek) + 3600));
    const std::int32_t seen = dbfStamp(db_);  // what a client's cache holds after the change
    ASSERT_EQ(dbChangedSince(db_, before), 1);
    auto moved = std::make_shared<int>(0);  // chmods of the change stamp
    SystemCalls calls = c.faults(tmp);
    calls.chmod = [=](const char* path, mode_t mode) {
      if (stamp == path) ++*moved;
      return ::chmod(path, mode);
    };
    {
      ScopedSystemCalls scoped(calls);
      for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        clock_.advance(60);
        EXPECT_NE(runWriteBehind(db_), 0);
        EXPECT_EQ(dbChangedSince(db_, seen), 0) << "a failed retry moved the change stamp";
        EXPECT_EQ(dbChangedSince(db_, before), 1) << "a failed retry set the change stamp back";
        EXPECT_NE(db_->lastChange, TIME_UNSET) << "no longer pending";
        EXPECT_EQ(file->dirty, 1);
      }
    }
    EXPECT_EQ(*moved, 0);

    // The disk is back: the next write-behind writes the week and moves the stamp.
    SystemCalls counting;
    counting.chmod = calls.chmod;
    ScopedSystemCalls scoped(counting);
    clock_.advance(60);
    EXPECT_EQ(runWriteBehind(db_), 0);
    EXPECT_EQ(file->dirty, 0);
    EXPECT_EQ(*moved, 1) << "other processes read the week again";
    EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
  }
}

TEST_F(WeekFiles, WriteWeekFileReportsEveryLostWrite) {
  struct Case {
    const char* name;
    int items;
  };
  // Few items fit into the stream's buffer and fail only at the final flush;
  // many fail part way, after which the rest fits into the emptied buffer.
  const Case cases[] = {{"the final flush fails", 2}, {"a record fails part way", 100}};
  setwritedelay(db_, 900);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invalidateCache(db_, 0);
    fs::remove(weekPath(kWeek));
    dbf* file = nullptr;
    for (int i = 0; i < c.items; ++i)
      file = place(item("lunch " + std::to_string(i) + std::string(100, '.'), 100 + i));
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    std::int32_t written = 0;
    EXPECT_EQ(writeWeekFile(full, file, &written), -1);
    std::fclose(full);
    file->dirty = 0;
  }
}

TEST_F(WeekFiles, AFailedInstallMovesTheOldFileBack) {
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  const std::string before = readFile(weekPath(kWeek));
  place(item("lunch", 41));
  LogCapture log;
  int result = 0;
  {
    ScopedSystemCalls calls(failingInstall());
    result = flushdb(db_, 1);
  }
  EXPECT_EQ(result, EIO);
  EXPECT_EQ(readFile(weekPath(kWeek)), before);
  EXPECT_FALSE(fs::exists(weekPath(kWeek) + "sav"));
  EXPECT_NE(log.text().find("tmprelink: unable to rename"), std::string::npos);

  // The change was kept and goes in with the next write-behind, even after a
  // walk that looks at the week again.
  EXPECT_NE(db_->lastChange, TIME_UNSET) << "the database stays pending";
  invalidateCache(db_, 0);
  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
}

TEST_F(WeekFiles, TheShrinkGuardKeepsARefusedWriteAsideAsBad) {
  struct Case {
    const char* name;
    int unwritable;  // chains of 10 that the writer leaves out
    bool badExists;
    int result;
  };
  const Case cases[] = {
      {"8 of 10 chains: refused, kept as BAD", 2, false, -5},
      {"9 of 10 chains: installed", 1, false, 0},
      {"a second refusal leaves TMP when BAD exists", 2, true, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rec> records;
    for (int i = 0; i < 10; ++i) records.push_back(meeting("item " + std::to_string(i), 100 + i));
    fs::remove(weekPath(kWeek) + "BAD");
    fs::remove(weekPath(kWeek) + "TMP");
    if (c.badExists) writeFile(weekPath(kWeek) + "BAD", "earlier");
    writeFile(weekPath(kWeek), weekText(kWeek, records));
    const std::string before = readFile(weekPath(kWeek));
    invalidateCache(db_, 0);
    dbf* file = loadedFile(kWeek);
    ASSERT_EQ(file->count, 10);
    // Items the writer may not store (end not after start) drop out of the text.
    Event* e = file->first();
    for (int i = 0; i < c.unwritable; ++i, e = file->following(e)) e->end = e->start;
    markDirty(db_, file);

    LogCapture log;
    EXPECT_EQ(flushdb(db_, 1), c.result);
    if (c.result == 0) {
      EXPECT_NE(readFile(weekPath(kWeek)), before);
      EXPECT_FALSE(fs::exists(weekPath(kWeek) + "BAD"));
      continue;
    }
    EXPECT_EQ(readFile(weekPath(kWeek)), before) << "the old file stays";
    EXPECT_NE(log.text().find("writedbfile fail: incomplete write - "), std::string::npos);
    EXPECT_EQ(file->fileTime, TIME_UNSET) << "the cache takes the disk version again";
    if (c.badExists) {
      EXPECT_EQ(readFile(weekPath(kWeek) + "BAD"), "earlier");
      EXPECT_TRUE(fs::exists(weekPath(kWeek) + "TMP"));
    } else {
      EXPECT_NE(readFile(weekPath(kWeek) + "BAD").find("#n\t8\n"), std::string::npos);
      EXPECT_FALSE(fs::exists(weekPath(kWeek) + "TMP"));
    }
  }
}

// A week read from disk learns its expected size only when it is written.
// The guard must then decide as it did when the read summed every record and
// each change added or took off its chain's share: that sum is kept here by
// hand, and the flush's decision must be the one it gives.
TEST_F(WeekFiles, TheShrinkGuardDecidesOnALateLearntSizeAsOnTheSizeSummedAtTheRead) {
  struct Case {
    const char* name;
    int unwritable;  // chains the writer leaves out
    bool add;        // a chain is added before the write
    bool remove;     // a chain is removed before the write
    int result;
  };
  const Case cases[] = {
      {"as read, 2 of 11 left out: refused", 2, false, false, -5},
      {"as read, 1 of 11 left out: installed", 1, false, false, 0},
      {"one added, 2 of 12 left out: refused", 2, true, false, -5},
      {"one removed, 2 of 10 left out: refused", 2, false, true, -5},
      {"one removed, 1 of 10 left out: installed", 1, false, true, 0},
      {"one added and one removed, 1 of 11 left out: installed", 1, true, true, 0},
  };
  setwritedelay(db_, 900);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec owned = meeting("trip", 21);
    Rec copy = owned;
    copy.owner = "";
    copy.database = "east";
    Rec repeated = copy;  // dropped from its chain at the read
    std::vector<Rec> records = {owned, copy, repeated};
    for (int i = 0; i < 10; ++i) records.push_back(meeting("item " + std::to_string(i), 100 + i));
    fs::remove(weekPath(kWeek) + "BAD");
    writeFile(weekPath(kWeek), weekText(kWeek, records));
    invalidateCache(db_, 0);
    dbf* file = loadedFile(kWeek);
    ASSERT_EQ(file->count, 11);
    ASSERT_EQ(file->sizeUnknown, 1);

    auto chainSize = [file](const Event* chain) {
      std::int32_t size = 0;
      for (const Event* r = chain; r != nullptr; r = r->nextCopy.get())
        size += recordTextSize(file, r);
      return size;
    };
    std::int32_t summed = weekHeaderSize(&file->range);
    for (Event* e = file->first(); e != nullptr; e = file->following(e)) summed += chainSize(e);
    if (c.remove) {
      std::unique_ptr<Event> gone = evdup(file->following(file->first()));
      summed -= chainSize(gone.get());
      ASSERT_EQ(deleteItem(db_, gone.get()), 0);
    }
    if (c.add) {
      std::unique_ptr<Event> e = item("added", 300);
      ASSERT_EQ(addItem(db_, e.get()), 0);
      for (Event* cached = file->first(); cached != nullptr; cached = file->following(cached))
        if (cached->title == "added") summed += chainSize(cached);
    }
    ASSERT_EQ(file->sizeUnknown, 1) << "changes of whole chains do not learn it";
    // Left out by the writer (end not after start); the text keeps its length.
    int left = c.unwritable;
    for (Event* e = file->first(); e != nullptr && left > 0; e = file->following(e)) {
      if (e->title.starts_with("item ")) {
        e->end = e->start;
        --left;
      }
    }
    markDirty(db_, file);
    const std::int32_t count = file->count;

    LogCapture log;
    const int result = flushdb(db_, 1);
    EXPECT_EQ(result, c.result);
    const std::string written = result == 0 ? weekPath(kWeek) : weekPath(kWeek) + "BAD";
    const std::int64_t size = fileSize(written);
    const bool refused =
        shrankBelow(size, summed, 90) && shrankBelow(count - c.unwritable, count, 90);
    EXPECT_EQ(result == -5, refused);
    if (c.result == -5) {
      EXPECT_NE(log.text().find(" != " + std::to_string(summed) + "/"), std::string::npos)
          << log.text();
    }
  }
}

TEST_F(WeekFiles, ChainsForwardedEverywhereAreLeftOutOfTheFileButStayCached) {
  std::vector<Rec> records;
  for (int i = 0; i < 10; ++i) records.push_back(meeting("item " + std::to_string(i), 100 + i));
  writeFile(weekPath(kWeek), weekText(kWeek, records));
  dbf* file = loadedFile(kWeek);
  ASSERT_EQ(file->count, 10);
  // Three items forwarded everywhere, one still pending.
  Event* e = file->first();
  for (int i = 0; i < 3; ++i, e = file->following(e))
    for (Event* r = e; r != nullptr; r = r->nextCopy.get()) r->xdbState = XDB_FORWARDED;
  e->xdbState = XDB_PENDING;
  markDirty(db_, file);

  LogCapture log;
  EXPECT_EQ(flushdb(db_, 1), 0) << "leaving them out is no incomplete write";
  EXPECT_FALSE(fs::exists(weekPath(kWeek) + "BAD"));
  const std::string text = readFile(weekPath(kWeek));
  EXPECT_NE(text.find("#n\t7\n"), std::string::npos);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(text.find("#T\titem " + std::to_string(i) + "\n"), std::string::npos) << i;
  EXPECT_NE(text.find("#T\titem 3\n"), std::string::npos);
  EXPECT_EQ(file->count, 10);
  EXPECT_EQ(file->first()->title, "item 0");
}

// A new user list renumbers users, and cached items hold user sets by id: the
// served database writes its pending weeks, then reads every week afresh.
TEST_F(WeekFiles, InstallingNewUsersWritesPendingWeeksAndEmptiesTheCache) {
  setserverdb(db_, 77);
  setwritedelay(db_, 3600);
  dbf* file = place(item("lunch", 41));
  ASSERT_EQ(file->dirty, 1);
  struct UsersFileHere {
    explicit UsersFileHere(std::string path) : saved(std::exchange(DbPaths::get().users, path)) {}
    ~UsersFileHere() { DbPaths::get().users = saved; }
    std::string saved;
  } usersFile(domains_.path("db/users"));
  writeFile(domains_.path("db/users"), "alice,alice\nbob,bob\ncarol,carol\ndave,dave\n");
  int changed = 0;
  ReadUsersFile(db_, &changed);
  ASSERT_EQ(changed, 1);

  ASSERT_EQ(EffectUserChanges(db_, db_), 0);
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
  EXPECT_EQ(file->dirty, 0);
  EXPECT_EQ(file->fileTime, TIME_UNSET) << "the week is read again at its next use";
  EXPECT_EQ(db_->writeDelay, 3600);
  EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"lunch"});
}

// A user taken out, by a '-' before his name or by his line gone from the
// list (cut short, taken out by hand, an older backup), lost every stored item
// naming him: his name was left out when a week was read, his meetings
// vanished from the attendees' calendars and each week written dropped them
// and him for good (or, for a name the list lacked, the week was refused for
// everyone). His name is now entered past the listed users when a week is
// read: the week is served and written as usual, every line naming him kept,
// and with his line back he has it all. He becomes no user by it.
TEST_F(WeekFiles, AUserTakenOutKeepsEveryStoredItem) {
  auto install = [this](std::initializer_list<const char*> names) {
    std::unique_ptr<UserList> list = NewUserList();
    for (const char* name : names) NewUlistEntry(db_, list.get(), name, name, "", name, 0, -1);
    db_->newUsers = std::move(list);
    EffectUserChanges(db_, db_);
    freeCache(db_);
  };
  struct Case {
    const char* name;
    std::string lines;  // of the harbour meeting, besides its times and id
  };
  const Case cases[] = {
      {"the owner alone", "#W\talice,bob\n#O\tdave\n"},
      {"the owner, also invited", "#W\talice,dave\n#O\tdave\n"},
      {"an invitee", "#W\talice,dave\n#O\talice\n"},
      {"an accepted user", "#W\talice\n#Y\tdave\n#O\talice\n"},
      {"a declined user", "#W\talice\n#N\tdave\n#O\talice\n"},
      {"a reader", "#W\talice\n#R\tdave\n#O\talice\n"},
      {"an agent (a changer)", "#W\talice\n#C\tdave\n#O\talice\n"},
      {"an alarm's user", "#W\talice\n#O\talice\n#A\t600,0\n#V\tdave\n"},
      {"a completion's user", "#W\talice\n#O\talice\n#Z\tdave\n#Q\t0x65f19fc0\n"},
      {"a class's user", "#W\talice\n#O\talice\n#K\tprivate:dave\n"},
      {"a note's reader", "#W\talice\n#O\talice\n#P\tnote7 5\n#S\tdave\n"},
      {"a note's recipient", "#W\talice\n#O\talice\n#P\tnote7 5\n#r\tdave\n"},
  };
  struct Out {
    const char* name;
    std::initializer_list<const char*> list;
  };
  const Out outs[] = {
      {"marked '-'", {"alice", "bob", "carol", "-dave"}},
      {"his line gone", {"alice", "bob", "carol"}},
  };
  const std::string path = weekPath(kWeek);
  const TimeRange week = weekSpanOf(kWeek);
  // The lines naming dave, each to be written as it was read.
  auto daveLines = [](const std::string& lines) {
    std::vector<std::string> found;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
      if (lines.find("dave", at) < end) found.push_back(lines.substr(at, end + 1 - at));
    return found;
  };
  for (const Out& out : outs) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(out.name) + ": " + c.name);
      install(out.list);
      const std::string harbour = "#T\tharbour\n#B\t" + hex(kWednesday + 7200) + "\n#F\t" +
                                  hex(kWednesday + 10800) + "\n" + c.lines +
                                  "#I\t12\n#f\t1700000000\n\n";
      writeFile(path, weekHead(kWeek) + recordText(meeting("standup", 11)) + harbour + "#n\t2\n\n");
      setwritedelay(db_, 0);
      auto add = [this](const char* title, std::int32_t id) {
        ItemList added;
        ItemList none;
        added.append(item(title, id, kWednesday + 14400));
        return applyChanges(db_, &added, &none, CHANGE_FORCED);
      };
      LogCapture log;
      // Served: alice has the harbour meeting, whoever owns it.
      int unread = 0;
      std::unique_ptr<ItemList> items = queryWeekFiles(db_, &week, nullptr, ITEM_ANY, &unread);
      EXPECT_EQ(unread, 0);
      bool served = false;
      for (const Event* e = items->first(); e != nullptr; e = items->next(e))
        served = served || (e->title == "harbour" && testbit(&e->invitees, 0));
      EXPECT_TRUE(served);
      // Written with another change of the week: every line naming him kept.
      EXPECT_EQ(add("review", 13), 0);
      std::string written = readFile(path);
      EXPECT_NE(written.find("#T\treview\n"), std::string::npos);
      for (const std::string& line : daveLines(c.lines))
        EXPECT_NE(written.find(line), std::string::npos) << line << written;
      EXPECT_EQ(log.text().find("refused"), std::string::npos) << log.text();
      // He is no user: not counted among all users, no login, no resource.
      {
        CurrentDomainScope scope(db_);
        const std::int32_t dave = useridbyname("dave");
        EXPECT_GE(dave, 3);
        EXPECT_EQ(CountAllUsers(), 3);
        EXPECT_EQ(testbit(db_->allUsers.get(), dave), 0);
        EXPECT_EQ(testbit(db_->loginUsers.get(), dave), 0);
        EXPECT_EQ(testbit(db_->resources.get(), dave), 0);
      }

      // His line back: read again from the file, he has everything he had.
      install({"alice", "bob", "carol", "dave"});
      EXPECT_EQ(add("retro", 14), 0);
      written = readFile(path);
      EXPECT_NE(written.find("#T\tretro\n"), std::string::npos);
      EXPECT_NE(written.find("#T\tharbour\n"), std::string::npos);
      for (const std::string& line : daveLines(c.lines))
        EXPECT_NE(written.find(line), std::string::npos) << line << written;
      std::unique_ptr<ItemList> back = queryWeekFiles(db_, &week, nullptr, ITEM_ANY, &unread);
      const Event* harbourBack = nullptr;
      for (const Event* e = back->first(); e != nullptr; e = back->next(e))
        if (e->title == "harbour") harbourBack = e;
      ASSERT_NE(harbourBack, nullptr);
      if (c.lines.find("#O\tdave") != std::string::npos) {
        EXPECT_EQ(harbourBack->owner, 3);
      }
    }
  }
}

// A "__ALL__" line is all the listed users: one entered from a stored item
// neither makes a set "__ALL__" nor is part of one.
TEST_F(WeekFiles, AUserTakenOutIsNoneOfAllUsers) {
  std::unique_ptr<UserList> list = NewUserList();
  for (const char* name : {"alice", "bob", "carol", "-dave"})
    NewUlistEntry(db_, list.get(), name, name, "", name, 0, -1);
  db_->newUsers = std::move(list);
  EffectUserChanges(db_, db_);
  freeCache(db_);
  const std::string path = weekPath(kWeek);
  auto meetingWith = [](const char* title, const std::string& invitees, int id) {
    return "#T\t" + std::string(title) + "\n#B\t" + hex(kWednesday + 7200) + "\n#F\t" +
           hex(kWednesday + 10800) + "\n#W\t" + invitees + "\n#O\talice\n#I\t" +
           std::to_string(id) + "\n#f\t1700000000\n\n";
  };
  writeFile(path, weekHead(kWeek) + meetingWith("all", "__ALL__", 21) +
                      meetingWith("all and dave", "__ALL__,dave", 22) +
                      meetingWith("two and dave", "alice,bob,dave", 23) + "#n\t3\n\n");
  setwritedelay(db_, 0);
  ItemList added;
  ItemList none;
  added.append(item("review", 13, kWednesday + 14400));
  ASSERT_EQ(applyChanges(db_, &added, &none, CHANGE_FORCED), 0);
  const std::string written = readFile(path);
  EXPECT_NE(written.find("#T\tall\n#B"), std::string::npos) << written;
  EXPECT_NE(written.find("#W\t__ALL__\n"), std::string::npos) << written;
  EXPECT_NE(written.find("#W\talice,bob,carol,dave\n"), std::string::npos) << written;
  EXPECT_NE(written.find("#W\talice,bob,dave\n"), std::string::npos) << written;
  CurrentDomainScope scope(db_);
  EXPECT_EQ(CountAllUsers(), 3);
}

// A week the reader refuses is tried again at each walk: it is logged once
// for each version of the file, in one line, whatever the reason.
TEST_F(WeekFiles, ARefusedWeekIsLoggedOnceForEachVersionOfItsFile) {
  {
    CurrentDomainScope scope(db_);
    for (int i = useridbynameadd("filler"); i < USERSET_MAX_INDEX; ++i)
      useridbynameadd(("filler" + std::to_string(i)).c_str());
  }
  const std::string path = weekPath(kWeek);
  auto harbour = [](const char* invitee) {
    return weekHead(kWeek) + "#T\tharbour\n#B\t" + hex(kWednesday + 7200) + "\n#F\t" +
           hex(kWednesday + 10800) + "\n#W\talice," + invitee +
           "\n#O\talice\n#I\t12\n#f\t1700000000\n\n#n\t1\n\n";
  };
  struct Case {
    const char* name;
    std::string first;   // the file refused
    std::string second;  // another version of it, refused too
    std::string logged;  // the first version's line
  };
  const Case cases[] = {
      {"a name the user name table has no room for", harbour("zora"), harbour("erin"),
       "names zora, for whom the user name table has no room, week refused"},
      {"no head", "#T\tharbour\n\n", "#T\tharbour again\n\n", "has no head of its week, week refused"},
  };
  const TimeRange week = weekSpanOf(kWeek);
  auto walk = [&] {
    int unread = 0;
    queryWeekFiles(db_, &week, nullptr, ITEM_ANY, &unread);
    return unread;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, c.first);
    LogCapture log;
    auto refusals = [&] {
      int lines = 0;
      const std::string text = log.text();
      for (std::size_t at = 0; (at = text.find("week refused", at)) != std::string::npos; ++at)
        ++lines;
      return lines;
    };
    EXPECT_NE(walk(), 0);
    EXPECT_NE(walk(), 0);
    EXPECT_NE(walk(), 0);
    EXPECT_EQ(refusals(), 1) << log.text();
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(",,"), std::string::npos) << log.text();
    writeFile(path, c.second);
    setMtime(path, kWednesday + 100);
    EXPECT_NE(walk(), 0);
    EXPECT_NE(walk(), 0);
    EXPECT_EQ(refusals(), 2) << log.text();
  }
}

TEST_F(WeekFiles, DeletingEveryItemOfAWeekIsInstalled) {
  std::vector<Rec> records;
  for (int i = 0; i < 10; ++i) records.push_back(meeting("item " + std::to_string(i), 100 + i));
  writeFile(weekPath(kWeek), weekText(kWeek, records));
  dbf* file = loadedFile(kWeek);
  while (Event* e = file->first()) {
    accountRecordSize(file, e, 1);
    weekFileTake(file, e);  // freed here
  }
  markDirty(db_, file);
  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(readFile(weekPath(kWeek)), weekText(kWeek, {}));
}

TEST_F(WeekFiles, AWeekFileGoneSinceItWasReadExpectsNothingOfTheNextWrite) {
  std::vector<Rec> records;
  for (int i = 0; i < 10; ++i) records.push_back(meeting("item " + std::to_string(i), 100 + i));
  writeFile(weekPath(kWeek), weekText(kWeek, records));
  dbf* file = loadedFile(kWeek);
  ASSERT_EQ(file->count, 10);
  // Another process removes the week; this one reads it again as empty.
  fs::remove(weekPath(kWeek));
  setMtime(fs::path(weekPath(kWeek)).parent_path().string(), kWednesday + 100);
  EXPECT_TRUE(weekTitles(kWeek).empty());
  EXPECT_EQ(file->count, 0);
  place(item("lunch", 41));
  EXPECT_EQ(flushdb(db_, 1), 0) << "a stale count would refuse this write";
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
}

TEST_F(WeekFiles, ALostFileIsRestoredFromItsSavedCopy) {
  const std::string saved = weekText(kWeek, {meeting("saved", 11)});
  struct Case {
    const char* name;
    bool emptyFile;
  };
  for (const Case& c : {Case{"file missing", false}, Case{"file empty", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(weekPath(kWeek));
    writeFile(weekPath(kWeek) + "sav", saved);
    if (c.emptyFile) writeFile(weekPath(kWeek), "");
    invalidateCache(db_, 0);
    for (dbd* d = db_->dirsFirst; d != nullptr; d = d->next)
      for (dbf* f = d->filesFirst; f != nullptr; f = f->next) f->checked = 0;
    LogCapture log;
    EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"saved"});
    EXPECT_EQ(readFile(weekPath(kWeek)), saved);
    EXPECT_FALSE(fs::exists(weekPath(kWeek) + "sav"));
    EXPECT_NE(log.text().find("LOG: renaming " + weekPath(kWeek) + "sav to " + weekPath(kWeek)),
              std::string::npos);
  }
}

TEST_F(WeekFiles, TheUserStateGuardKeepsTheFileDirty) {
  dbf* file = place(item("lunch", 41));
  std::unique_ptr<UserList> users = std::move(db_->users);
  LogCapture log;
  EXPECT_EQ(flushdb(db_, 1), -1);
  EXPECT_NE(log.text().find("No user state at"), std::string::npos);
  EXPECT_NE(log.text().find("aborting write of " + weekPath(kWeek)), std::string::npos);
  EXPECT_FALSE(fs::exists(weekPath(kWeek)));
  EXPECT_EQ(file->dirty, 1);
  ASSERT_NE(file->first(), nullptr) << "the change stays in the cache";

  db_->users = std::move(users);
  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(file->dirty, 0);
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
}

TEST_F(WeekFiles, ChangeStampsAndRangeChanges) {
  // The files get real change times: the clock stands after any second this
  // test can reach, so a second ticking over during the writes changes nothing.
  clock_.set(std::time(nullptr) + 2);
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  setwritedelay(db_, 900);
  TimeRange week = weekSpanOf(kWeek);
  loadWeekFiles(db_, &week);
  const std::int32_t now = static_cast<std::int32_t>(clock_.now());
  EXPECT_EQ(dbfStamp(db_), now) << "a missing change stamp file is made and taken as now";
  EXPECT_TRUE(fs::exists(domains_.path("db/database/locks/active1")));
  EXPECT_EQ(rangeChangedSince(db_, &week, now), 0);
  dbf* file = loadedFile(kWeek);
  EXPECT_EQ(weekFileChangedSince(file, file->fileTime - 1), 1);
  EXPECT_EQ(weekFileChangedSince(file, file->fileTime), 0);

  clock_.set(now + 5);
  place(item("lunch", 41));
  EXPECT_EQ(dbfStamp(db_), now + 5) << "the last change";
  EXPECT_EQ(rangeChangedSince(db_, &week, now), 1);
  db_->lastChange = TIME_UNSET;
  TimeRange other = weekSpanOf(kWeek + 30);
  EXPECT_EQ(rangeChangedSince(db_, &other, now), 0) << "another half-year did not change";
  EXPECT_EQ(rangeChangedSince(db_, &week, now), 1) << "the week file changed";
  EXPECT_EQ(rangeChangedSince(db_, &week, now + 5), 0);
}

// A half-year folder that cannot be looked at just now (its stat fails) may
// hold any of its weeks: each is refused, never served as an empty week nor
// changed, and served again once the folder can be looked at.
TEST_F(WeekFiles, AWeekWhoseFolderCannotBeLookedAtIsRefused) {
  struct Case {
    const char* name;
    bool readBefore;  // the week was in the cache before the folder failed
  };
  const Case cases[] = {
      {"a week never read", false},
      {"a week read before", true},
  };
  const std::string path = weekPath(kWeek);
  const fs::path folder = fs::path(path).parent_path().lexically_normal();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    writeFile(path, weekText(kWeek, {meeting("standup", 11)}));
    if (c.readBefore) {
      ASSERT_EQ(weekTitles(kWeek), std::vector<std::string>{"standup"});
    }
    {
      SystemCalls calls;
      calls.stat = [folder](const char* name, struct stat* st) {
        if (fs::path(name).lexically_normal() == folder) return failWith(EIO);
        return ::stat(name, st);
      };
      ScopedSystemCalls scoped(calls);
      int unread = 0;
      TimeRange week = weekSpanOf(kWeek);
      std::unique_ptr<ItemList> items = queryWeekFiles(db_, &week, nullptr, ITEM_ANY, &unread);
      EXPECT_EQ(unread, 1) << "served as an empty week";
      EXPECT_TRUE(items->empty());
      ItemList added;
      added.append(item("lunch", 41));
      EXPECT_NE(applyChanges(db_, &added, nullptr, CHANGE_FORCED), 0);
    }
    EXPECT_EQ(readFile(path), weekText(kWeek, {meeting("standup", 11)}));
    EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"standup"});
  }
}

TEST_F(WeekFiles, FlushAndClearCache) {
  writeFile(weekPath(kWeek), weekText(kWeek, {meeting("standup", 11)}));
  setwritedelay(db_, 900);
  db_->sessionStamp = 7;
  dbf* file = loadedFile(kWeek);
  EXPECT_EQ(flushAndClearCache(db_, 1), 0) << "nothing to write";
  EXPECT_EQ(file->fileTime, TIME_UNSET);
  EXPECT_EQ(db_->sessionStamp, 8);
  EXPECT_EQ(db_->writeDelay, 900);

  file = place(item("lunch", 41));
  {
    ScopedSystemCalls full(fullDisk());
    LogCapture log;
    EXPECT_EQ(flushAndClearCache(db_, 1), ENOSPC);
    EXPECT_NE(log.text().find(": write failed, no cache clear for"), std::string::npos);
  }
  EXPECT_NE(file->fileTime, TIME_UNSET) << "the cache stays";
  EXPECT_EQ(db_->sessionStamp, 8);
  EXPECT_EQ(db_->writeDelay, 900);
  EXPECT_EQ(db_->forcedFlush, 0);
}

TEST_F(WeekFiles, AFlushDueDuringAWalkKeepsTheCallersDatabaseCurrent) {
  const std::string root = domains_.path("db/second");
  fs::create_directories(root + "/locks");
  fs::create_directories(root + "/events");
  dbdom* second = newdbdom(root);
  installUsers(second);
  setwritedelay(second, 900);

  CurrentDomainScope caller(second);
  TimeRange week = weekSpanOf(kWeek);
  loadWeekFiles(second, &week);
  dbf* file = getWeekFile(getHalfYear(second, halfYearOfWeek(kWeek)), kWeek);
  std::unique_ptr<Event> lunch = item("lunch", 41);
  accountRecordSize(file, lunch.get(), 0);
  weekFileAppend(file, std::move(lunch));
  markDirty(second, file);
  clock_.set(clock_.now() + 900);

  // The walk starts with the due flush, which writes with the main database
  // current and then gives the caller's back.
  std::unique_ptr<ItemList> items = queryWeekFiles(second, &week, nullptr, ITEM_ANY);
  EXPECT_EQ(file->dirty, 0) << "the flush was due";
  EXPECT_NE(
      readFile(root + "/events/" + hexPathPart(halfYearOfWeek(kWeek)) + "/" + hexPathPart(kWeek))
          .find("#T\tlunch\n"),
      std::string::npos);
  EXPECT_EQ(curdbdom(), second);
  // A flush called outside a walk does the same.
  markDirty(second, file);
  EXPECT_EQ(flushdb(second, 1), 0);
  EXPECT_EQ(curdbdom(), second);
}

// A flush of two weeks, X moving from the first to the second: when the
// second's TMP cannot be written whole, nothing is installed, the first week
// keeps X on disk, and both weeks wait for the next flush, which moves it.
TEST_F(WeekFiles, AWeekThatTookAnItemAndCannotBeWrittenLeavesItWhereItWas) {
  const std::int32_t giving = kWeek;
  const std::int32_t taking = kWeek + 1;
  struct Case {
    const char* name;
    DescriptorFaults faults;  // of the taking week's TMP
  };
  const Case cases[] = {
      {"its TMP cannot be opened", {.openErr = ENOSPC}},
      {"a write fails", {.writeErr = ENOSPC}},
      {"its fsync fails", {.fsyncErr = EIO}},
      {"its close fails", {.closeErr = EIO}},
  };
  const std::string list = domains_.path("db/database/events/") + FLUSH_LIST_NAME;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    writeFile(weekPath(giving), weekText(giving, {meeting("X", 11, weekStart(giving) + 7200)}));
    writeFile(weekPath(taking), weekText(taking, {meeting("stays", 12, weekStart(taking) + 7200)}));
    const std::string givingText = readFile(weekPath(giving));
    const std::string takingText = readFile(weekPath(taking));

    setwritedelay(db_, 900);
    ASSERT_EQ(moveXAWeekLater(giving, taking), 0);
    ASSERT_NE(db_->lastChange, TIME_UNSET) << "the change waits for the write-behind";
    dbf* givingFile = getWeekFile(getHalfYear(db_, halfYearOfWeek(giving)), giving);
    dbf* takingFile = getWeekFile(getHalfYear(db_, halfYearOfWeek(taking)), taking);

    {
      ScopedSystemCalls calls(failingFile(weekPath(taking) + "TMP", c.faults));
      EXPECT_NE(flushdb(db_, 1), 0);
    }
    EXPECT_EQ(readFile(weekPath(giving)), givingText) << "the week X left keeps it";
    EXPECT_EQ(readFile(weekPath(taking)), takingText);
    EXPECT_FALSE(fs::exists(weekPath(giving) + "TMP"));
    EXPECT_FALSE(fs::exists(list));
    EXPECT_EQ(givingFile->dirty, 1);
    EXPECT_EQ(takingFile->dirty, 1);

    EXPECT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(readFile(weekPath(giving)).find("#T\tX\n"), std::string::npos);
    EXPECT_NE(readFile(weekPath(taking)).find("#T\tX\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(list));
  }
}

// A week whose TMP can never be written (kWeek): the other weeks' changes
// are still written, and only a change that touched it and another week
// waits whole with it. X moves in one change between two of the weeks.
TEST_F(WeekFiles, AWeekThatCannotBeWrittenHoldsBackOnlyTheWeeksAChangeLinkedToIt) {
  struct Case {
    const char* name;
    std::int32_t from, to;              // X's move; 0: none
    std::vector<std::int32_t> lunches;  // weeks that take an item of their own
    std::vector<std::int32_t> written;  // weeks whose file takes the new text
    std::vector<std::int32_t> held;     // weeks whose change waits in the cache
  };
  const Case cases[] = {
      {"a change of another week", 0, 0, {kWeek, kWeek + 1}, {kWeek + 1}, {kWeek}},
      {"a move out of the week", kWeek, kWeek + 1, {kWeek + 2}, {kWeek + 2}, {kWeek, kWeek + 1}},
      {"a move into the week", kWeek + 1, kWeek, {kWeek + 2}, {kWeek + 2}, {kWeek, kWeek + 1}},
      {"a move between two others", kWeek + 1, kWeek + 2, {kWeek}, {kWeek + 1, kWeek + 2}, {kWeek}},
  };
  const std::string list = domains_.path("db/database/events/") + FLUSH_LIST_NAME;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    const std::int32_t xWeek = c.from != 0 ? c.from : kWeek + 1;
    for (std::int32_t week = kWeek; week <= kWeek + 2; ++week) {
      std::vector<Rec> records = {meeting("stays", 12, weekStart(week) + 3600)};
      if (week == xWeek) records.push_back(meeting("X", 30, weekStart(week) + 7200));
      writeFile(weekPath(week), weekText(week, records));
    }
    const std::string oldTexts[] = {readFile(weekPath(kWeek)), readFile(weekPath(kWeek + 1)),
                                    readFile(weekPath(kWeek + 2))};
    setwritedelay(db_, 900);
    if (c.from != 0) {
      ASSERT_EQ(moveXByWeeks(kWeek, kWeek + 2, c.to - c.from), 0);
    }
    for (const std::int32_t week : c.lunches)
      place(WeekFileTreeTest::item("lunch", 41 + week - kWeek, weekStart(week) + 10800));

    {
      ScopedSystemCalls calls(failingFile(weekPath(kWeek) + "TMP", {.openErr = EACCES}));
      EXPECT_EQ(flushdb(db_, 1), EACCES);
    }
    EXPECT_FALSE(fs::exists(list));
    std::string texts;
    for (std::int32_t week = kWeek; week <= kWeek + 2; ++week) {
      SCOPED_TRACE(week - kWeek);
      const std::string text = readFile(weekPath(week));
      texts += text;
      const bool held = std::find(c.held.begin(), c.held.end(), week) != c.held.end();
      if (std::find(c.written.begin(), c.written.end(), week) != c.written.end()) {
        EXPECT_NE(text, oldTexts[week - kWeek]) << "not written";
      } else {
        EXPECT_EQ(text, oldTexts[week - kWeek]);
      }
      EXPECT_FALSE(fs::exists(weekPath(week) + "TMP"));
      EXPECT_EQ(getWeekFile(getHalfYear(db_, halfYearOfWeek(week)), week)->dirty, held ? 1 : 0);
    }
    EXPECT_NE(texts.find("#T\tX\n"), std::string::npos) << "X is lost";
    EXPECT_EQ(texts.find("#T\tX\n"), texts.rfind("#T\tX\n")) << "X is there twice";

    // Once the week can be written, the rest follows.
    EXPECT_EQ(flushdb(db_, 1), 0);
    texts.clear();
    for (std::int32_t week = kWeek; week <= kWeek + 2; ++week) texts += readFile(weekPath(week));
    const std::int32_t xNow = c.from != 0 ? c.to : xWeek;
    EXPECT_NE(readFile(weekPath(xNow)).find("#T\tX\n"), std::string::npos);
    EXPECT_EQ(texts.find("#T\tX\n"), texts.rfind("#T\tX\n"));
    for (const std::int32_t week : c.lunches)
      EXPECT_NE(readFile(weekPath(week)).find("#T\tlunch\n"), std::string::npos);
  }
}

// The commit record of a flush cut short: weeks kWeek and kWeek + 1, their
// files old and their TMPs new and whole.
class CutFlushRecord : public WeekFiles {
 protected:
  static std::string listed(std::int32_t week) {
    return hexPathPart(halfYearOfWeek(week)) + "/" + hexPathPart(week);
  }
  std::string listPath() const { return domains_.path("db/database/events/") + FLUSH_LIST_NAME; }
  std::string asidePath() const {
    return domains_.path("db/database/events/") + FLUSH_LIST_ASIDE_NAME;
  }
  static std::string oldText(std::int32_t week) {
    return weekText(week, {meeting("old", 11, weekStart(week) + 7200)});
  }
  static std::string newText(std::int32_t week) {
    return weekText(week, {meeting("new", 11, weekStart(week) + 7200)});
  }
  // The planted weeks' TMPs cannot be renamed into place.
  SystemCalls failingInstalls() {
    const std::string first = weekPath(kWeek) + "TMP";
    const std::string second = weekPath(kWeek + 1) + "TMP";
    SystemCalls calls;
    calls.rename = [first, second](const char* from, const char* to) {
      if (first == from || second == from) return failWith(EIO);
      return ::rename(from, to);
    };
    return calls;
  }
  void plant() {
    for (const std::int32_t week : {kWeek, kWeek + 1}) {
      writeFile(weekPath(week), oldText(week));
      writeFile(weekPath(week) + "TMP", newText(week));
    }
    writeFile(listPath(), listed(kWeek) + "\n" + listed(kWeek + 1) + "\n");
  }
};

TEST_F(CutFlushRecord, AnInstallThatFailsKeepsTheRecordForTheNextStart) {
  plant();
  const std::string second = weekPath(kWeek + 1);
  {
    SystemCalls calls;
    calls.rename = [second](const char* from, const char* to) {
      if (second + "TMP" == from) return failWith(EIO);
      return ::rename(from, to);
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(finishCutFlush(db_), -1);
  }
  EXPECT_TRUE(fs::exists(listPath())) << "the record stays for the next start";
  EXPECT_EQ(readFile(weekPath(kWeek)), newText(kWeek));
  EXPECT_EQ(readFile(second), oldText(kWeek + 1));
  EXPECT_EQ(readFile(second + "TMP"), newText(kWeek + 1));

  // The week installed already has no TMP left: the next start installs the
  // other and removes the record.
  EXPECT_EQ(finishCutFlush(db_), 1);
  EXPECT_EQ(readFile(weekPath(kWeek)), newText(kWeek));
  EXPECT_EQ(readFile(second), newText(kWeek + 1));
  EXPECT_FALSE(fs::exists(second + "TMP"));
  EXPECT_FALSE(fs::exists(listPath()));
}

// Every record a start finds leaves a line when it goes, also one whose weeks
// were all installed before the cut, which the start only removes.
TEST_F(CutFlushRecord, ARecordAStartRemovesIsLoggedAsFinished) {
  struct Case {
    const char* name;
    int tmps;  // of the two weeks, how many still wait at their TMP
  };
  const Case cases[] = {
      {"both weeks to install", 2},
      {"one installed before the cut", 1},
      {"both installed before the cut: only the record goes", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    for (int week = c.tmps; week < 2; ++week)
      fs::rename(weekPath(kWeek + week) + "TMP", weekPath(kWeek + week));
    LogCapture log;
    EXPECT_EQ(finishCutFlush(db_), c.tmps);
    EXPECT_FALSE(fs::exists(listPath()));
    EXPECT_EQ(readFile(weekPath(kWeek)), newText(kWeek));
    EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "of a flush cut short"), static_cast<std::size_t>(c.tmps)) << text;
    EXPECT_EQ(countOf(text, "flush: " + listPath() + " finished"), 1u) << text;
    // No record, no line.
    LogCapture again;
    EXPECT_EQ(finishCutFlush(db_), 0);
    EXPECT_EQ(countOf(again.text(), "finished"), 0u) << again.text();
  }
}

// A start that could not finish the record, X having moved from kWeek to
// kWeek + 1: the week X moved to still holds its old text, and a change read
// from that would be written over the committed one at the next flush.
TEST_F(CutFlushRecord, NoWeekIsReadFromItsOldTextWhileTheRecordStands) {
  const Rec x = meeting("X", 30, weekStart(kWeek) + 7200);
  const Rec movedX = meeting("X", 30, weekStart(kWeek + 1) + 7200);
  const Rec stays = meeting("stays", 12, weekStart(kWeek + 1) + 3600);
  struct Case {
    const char* name;
    int failures;  // installs of the second TMP that fail
  };
  const Case cases[] = {
      {"an install that works at the next read", 1},
      {"an install that keeps failing", 1 << 20},
  };
  const std::string second = weekPath(kWeek + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    writeFile(weekPath(kWeek), weekText(kWeek, {x}));
    writeFile(weekPath(kWeek) + "TMP", weekText(kWeek, {}));
    writeFile(second, weekText(kWeek + 1, {stays}));
    writeFile(second + "TMP", weekText(kWeek + 1, {stays, movedX}));
    writeFile(listPath(), listed(kWeek) + "\n" + listed(kWeek + 1) + "\n");
    auto failures = std::make_shared<int>(c.failures);
    {
      SystemCalls calls;
      calls.rename = [second, failures](const char* from, const char* to) {
        if (second + "TMP" == from && (*failures)-- > 0) return failWith(EIO);
        return ::rename(from, to);
      };
      ScopedSystemCalls scoped(calls);
      ASSERT_EQ(finishCutFlush(db_), -1);
      int unread = 0;
      TimeRange both = rangeOf(weekStart(kWeek), weekStart(kWeek + 2));
      queryWeekFiles(db_, &both, nullptr, ITEM_ANY, &unread);
      if (*failures > 0) {
        EXPECT_NE(unread, 0) << "a week shown without X, neither old nor new";
        EXPECT_EQ(readFile(second + "TMP"), weekText(kWeek + 1, {stays, movedX}));
        continue;
      }
      EXPECT_EQ(unread, 0);
    }
    // A change to the week X moved to, then the flush.
    place(WeekFileTreeTest::item("lunch", 41, weekStart(kWeek + 1) + 10800));
    ASSERT_EQ(flushdb(db_, 1), 0);
    const std::string texts = readFile(weekPath(kWeek)) + readFile(second);
    EXPECT_NE(texts.find("#T\tX\n"), std::string::npos) << "X is lost";
    EXPECT_EQ(texts.find("#T\tX\n"), texts.rfind("#T\tX\n")) << "X is there twice";
    EXPECT_NE(texts.find("#T\tlunch\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(listPath()));
  }
}

// The start's finishing of the record fails at any one of its renames,
// unlinks or syncs (or at two in a row: a failed install's way back fails
// too): a later attempt installs both weeks, whatever the first left half
// done.
TEST_F(CutFlushRecord, AFinishingThatFailsAtAnyStepIsFinishedByTheNextAttempt) {
  for (const int failing : {1, 2}) {
    int step = 0;
    for (;; ++step) {
      SCOPED_TRACE(std::to_string(failing) + " failing from step " + std::to_string(step));
      ASSERT_LT(step, 100);
      freeCache(db_);
      fs::remove_all(domains_.path("db/database/events"));
      plant();
      int calls = 0;
      bool reached = false;
      auto at = [&](const std::function<int()>& call) {
        const int index = calls++;
        if (index < step || index >= step + failing) return call();
        reached = true;
        return failWith(EIO);
      };
      {
        SystemCalls faults;
        faults.rename = [&](const char* from, const char* to) {
          return at([&] { return ::rename(from, to); });
        };
        faults.unlink = [&](const char* path) { return at([&] { return ::unlink(path); }); };
        faults.fsync = [&](int fd) { return at([&] { return ::fsync(fd); }); };
        // A sync failed after an install: a program would stop here, and the
        // next start is the later attempt.
        ProgramHooks hooks;
        hooks.onCommitUnsynced = [](dbdom*) {};
        testing::ScopedHooks scopedHooks(hooks);
        ScopedSystemCalls scoped(faults);
        finishCutFlush(db_);
      }
      if (!reached) break;
      EXPECT_GE(finishCutFlush(db_), 0);
      for (const std::int32_t week : {kWeek, kWeek + 1}) {
        EXPECT_EQ(readFile(weekPath(week)), newText(week));
        EXPECT_FALSE(fs::exists(weekPath(week) + "TMP"));
      }
      EXPECT_FALSE(fs::exists(listPath()));
      if (HasFailure()) return;
    }
    EXPECT_GT(step, 3) << "no step of the finishing was seen";
  }
}

// A record or a TMP that cannot be opened or read just now is no proof of
// damage: the record stays, untouched, for a later attempt, and meanwhile
// holds the weeks it names.
TEST_F(CutFlushRecord, ARecordThatCannotBeReadJustNowStays) {
  struct Case {
    const char* name;
    std::string path;  // whose open or read fails
    DescriptorFaults faults;
  };
  const Case cases[] = {
      {"the record cannot be opened", listPath(), {.openErr = EIO}},
      {"the record cannot be read", listPath(), {.readErr = EIO}},
      {"a TMP cannot be opened", weekPath(kWeek + 1) + "TMP", {.openErr = EIO}},
      {"a TMP cannot be read", weekPath(kWeek + 1) + "TMP", {.readErr = EIO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    {
      ScopedSystemCalls calls(failingFile(c.path, c.faults));
      EXPECT_EQ(finishCutFlush(db_), -1);
      for (const std::int32_t week : {kWeek, kWeek + 1}) {
        SCOPED_TRACE(week - kWeek);
        int unread = 0;
        TimeRange one = rangeOf(weekStart(week), weekStart(week + 1));
        queryWeekFiles(db_, &one, nullptr, ITEM_ANY, &unread);
        EXPECT_NE(unread, 0) << "served from the text the record replaces";
      }
    }
    EXPECT_TRUE(fs::exists(listPath()));
    EXPECT_FALSE(fs::exists(asidePath()));
    EXPECT_EQ(readFile(weekPath(kWeek)), oldText(kWeek));
    EXPECT_EQ(finishCutFlush(db_), 2);
    EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
  }
}

// A week an earlier attempt installed, whose folder cannot be looked at just
// now: no proof of damage, the record stands, holds every week it names, and
// is finished later. The look fails only under the commit lock, so that the
// week walk itself still sees the folder.
TEST_F(CutFlushRecord, AFolderThatCannotBeLookedAtJustNowKeepsTheRecord) {
  plant();
  fs::rename(weekPath(kWeek) + "TMP", weekPath(kWeek));
  const fs::path folder = fs::path(weekPath(kWeek)).parent_path().lexically_normal();
  {
    auto locked = std::make_shared<bool>(false);
    SystemCalls calls;
    calls.flock = [locked](int fd, int operation) {
      const int result = ::flock(fd, operation);
      if (result == 0) *locked = (operation & LOCK_UN) == 0;
      return result;
    };
    calls.stat = [folder, locked](const char* path, struct stat* st) {
      if (*locked && fs::path(path).lexically_normal() == folder) return failWith(EIO);
      return ::stat(path, st);
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(finishCutFlush(db_), -1);
    for (const std::int32_t week : {kWeek, kWeek + 1}) {
      SCOPED_TRACE(week - kWeek);
      int unread = 0;
      TimeRange one = rangeOf(weekStart(week), weekStart(week + 1));
      queryWeekFiles(db_, &one, nullptr, ITEM_ANY, &unread);
      EXPECT_NE(unread, 0) << "served while the record stands";
    }
  }
  EXPECT_TRUE(fs::exists(listPath()));
  EXPECT_FALSE(fs::exists(asidePath()));
  EXPECT_EQ(readFile(weekPath(kWeek + 1)), oldText(kWeek + 1));
  EXPECT_EQ(finishCutFlush(db_), 1);
  EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
  EXPECT_FALSE(fs::exists(listPath()));
}

// A record that stands holds back the weeks it names and those only: a change
// to another week is stored and served at once, however many requests try
// the record again meanwhile; what keeps it standing is logged once, and its
// end once.
TEST_F(CutFlushRecord, AStandingRecordHoldsBackOnlyTheWeeksItNames) {
  const std::int32_t other = kWeek + 2;
  constexpr int kRequests = 5;
  struct Case {
    const char* name;
    std::function<SystemCalls()> faults;  // while the record stands
    const char* logged;
  };
  const Case cases[] = {
      {"its installs fail", [&] { return failingInstalls(); }, "unable to install"},
      {"the events folder cannot be locked",
       [] {
         SystemCalls calls;
         calls.flock = [](int, int) { return failWith(ENOLCK); };
         return calls;
       },
       "unable to lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    setwritedelay(db_, 0);
    LogCapture log;
    {
      ScopedSystemCalls calls(c.faults());
      ASSERT_EQ(finishCutFlush(db_), -1);
      for (int request = 0; request < kRequests; ++request) {
        SCOPED_TRACE(request);
        const std::string title = "lunch " + std::to_string(request);
        ItemList added;
        added.append(
            WeekFileTreeTest::item(title, 41 + request, weekStart(other) + 3600 * (request + 1)));
        EXPECT_EQ(applyChanges(db_, &added, nullptr, CHANGE_FORCED), 0);
        EXPECT_NE(readFile(weekPath(other)).find("#T\t" + title + "\n"), std::string::npos)
            << "not stored";
        EXPECT_EQ(weekTitles(other).size(), static_cast<std::size_t>(request + 1));

        ItemList refused;
        refused.append(WeekFileTreeTest::item("tea", 60 + request, weekStart(kWeek) + 10800));
        EXPECT_NE(applyChanges(db_, &refused, nullptr, CHANGE_FORCED), 0);
        int unread = 0;
        TimeRange named = rangeOf(weekStart(kWeek), weekStart(kWeek + 1));
        queryWeekFiles(db_, &named, nullptr, ITEM_ANY, &unread);
        EXPECT_NE(unread, 0) << "served from the text the record replaces";
      }
    }
    EXPECT_EQ(readFile(weekPath(kWeek)), oldText(kWeek));
    EXPECT_TRUE(fs::exists(listPath()));
    // The next request finishes the record.
    EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"new"});
    EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
    EXPECT_FALSE(fs::exists(listPath()));
    EXPECT_EQ(weekTitles(other).size(), static_cast<std::size_t>(kRequests));
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "flush: finish blocked: "), 1u) << text;
    EXPECT_EQ(countOf(text, c.logged), 1u) << text;
    EXPECT_EQ(countOf(text, "flush: " + listPath() + " finished"), 1u) << text;
  }
}

// What was logged of a standing record goes with its database: one made in
// its place afterwards (the allocator likes to give it the same address)
// logs nothing of that record when a flush of its own finishes.
TEST_F(CutFlushRecord, ADatabaseMadeInThePlaceOfOneWithAStandingRecordLogsNothingOfIt) {
  plant();
  {
    ScopedSystemCalls calls(failingInstalls());
    LogCapture log;
    ASSERT_EQ(finishCutFlush(db_), -1);
    ASSERT_EQ(countOf(log.text(), "flush: finish blocked: "), 1u) << log.text();
  }
  for (const std::int32_t week : {kWeek, kWeek + 1}) fs::remove(weekPath(week) + "TMP");
  fs::remove(listPath());
  const std::string root = db_->root;
  initdbdoms(nullptr);
  freedbdom(db_);
  db_ = newdbdom(root);
  initdbdoms(db_);
  installUsers(db_);
  setwritedelay(db_, 60);
  LogCapture log;
  ItemList added;
  added.append(WeekFileTreeTest::item("lunch", 41, weekStart(kWeek + 2) + 3600));
  ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_FORCED), 0);
  ASSERT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(log.text(), "");
  EXPECT_NE(readFile(weekPath(kWeek + 2)).find("#T\tlunch\n"), std::string::npos);
}

// A week a standing record holds is refused at every read until the record
// is finished, and each retry of the record moves the week away and back (its
// status-change time moves): it is logged once while the record holds it, and
// once again when a record holds it after a read took it.
TEST_F(CutFlushRecord, AWeekHeldByAStandingRecordIsLoggedOnceWhileItIsHeld) {
  const std::string refused =
      weekPath(kWeek) + " waits for a flush cut short to be finished, week refused\n";
  setserverdb(db_, 4242);
  setwritedelay(db_, 900);
  LogCapture log;
  for (std::size_t held = 1; held <= 2; ++held) {
    SCOPED_TRACE(held);
    freeCache(db_);
    plant();
    {
      ScopedSystemCalls scoped(failingInstalls());
      ASSERT_EQ(finishCutFlush(db_), -1);
      for (int request = 0; request < 3; ++request) {
        int unread = 0;
        TimeRange named = rangeOf(weekStart(kWeek), weekStart(kWeek + 1));
        queryWeekFiles(db_, &named, nullptr, ITEM_ANY, &unread);
        EXPECT_NE(unread, 0) << "served from the text the record replaces";
      }
    }
    // The disk is back: the next read finishes the record.
    EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"new"});
    EXPECT_FALSE(fs::exists(listPath()));
    EXPECT_EQ(countOf(log.text(), refused), held) << log.text();
  }
}

// A record left standing is tried again at every request, whatever the
// delay and whatever was refused while it stood: once its installs work
// again, the next read finishes it and serves its weeks, with no time passed.
// The weeks dirty beside it still wait for their delay.
TEST_F(CutFlushRecord, TheNextReadAfterTheDiskRecoversFinishesAStandingRecord) {
  const std::int32_t other = kWeek + 2;
  struct Case {
    const char* name;
    std::int32_t delay;
    bool refusedChange;  // else a change of another week, held by the delay
  };
  const Case cases[] = {
      {"a delay of 20 s", 20, false},
      {"a delay of 900 s", 900, false},
      {"no delay, after a change of two weeks refused while it stood", 0, true},
  };
  setserverdb(db_, 4242);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    setwritedelay(db_, c.delay);
    {
      ScopedSystemCalls scoped(failingInstalls());
      ASSERT_EQ(finishCutFlush(db_), -1);
      if (c.refusedChange) {
        ItemList added;
        added.append(WeekFileTreeTest::item("lunch", 41, weekStart(other) + 3600));
        added.append(WeekFileTreeTest::item("tea", 42, weekStart(other + 1) + 3600));
        EXPECT_NE(applyChanges(db_, &added, nullptr, CHANGE_FORCED), 0);
      } else {
        place(WeekFileTreeTest::item("lunch", 41, weekStart(other) + 3600));
      }
      int unread = 0;
      TimeRange named = rangeOf(weekStart(kWeek), weekStart(kWeek + 2));
      queryWeekFiles(db_, &named, nullptr, ITEM_ANY, &unread);
      EXPECT_EQ(unread, 2) << "served from the text the record replaces";
    }
    EXPECT_TRUE(fs::exists(listPath()));
    // The disk is back: the next read.
    EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"new"});
    EXPECT_EQ(weekTitles(kWeek + 1), std::vector<std::string>{"new"});
    EXPECT_FALSE(fs::exists(listPath()));
    EXPECT_EQ(db_->cutFlushStands.load(), 0);
    EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
    EXPECT_FALSE(fs::exists(weekPath(other))) << "written before its delay";
    EXPECT_EQ(clock_.slept(), 0);
  }
}

// While the disk fails, a record left standing is tried again at every
// request: a retry that installs nothing changes nothing a client holds, so
// the change stamp stays (every client's cache check answers "not changed")
// while the database stays pending. The retry that finishes the record moves
// the stamp once, so that other processes look at its weeks again.
TEST_F(CutFlushRecord, OnlyTheRetryThatFinishesARecordMovesTheChangeStamp) {
  struct Case {
    const char* name;
    std::int32_t delay;
  };
  const Case cases[] = {
      {"a delay of 900 s", 900},
      {"no delay", 0},
  };
  const std::string stamp = domains_.path("db/database/locks/active1");
  const std::string first = weekPath(kWeek) + "TMP";
  const std::string second = weekPath(kWeek + 1) + "TMP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    setwritedelay(db_, c.delay);
    auto failing = std::make_shared<bool>(true);
    auto moved = std::make_shared<int>(0);  // chmods of the change stamp
    SystemCalls calls;
    calls.rename = [=](const char* from, const char* to) {
      if (*failing && (first == from || second == from)) return failWith(EIO);
      return ::rename(from, to);
    };
    calls.chmod = [=](const char* path, mode_t mode) {
      if (stamp == path) ++*moved;
      return ::chmod(path, mode);
    };
    ScopedSystemCalls scoped(calls);
    ASSERT_EQ(finishCutFlush(db_), -1);
    TimeRange named = rangeOf(weekStart(kWeek), weekStart(kWeek + 2));
    int unread = 0;
    queryWeekFiles(db_, &named, nullptr, ITEM_ANY, &unread);
    const std::int32_t seen = dbfStamp(db_);  // what a client's cache holds
    for (int request = 0; request < 3; ++request) {
      SCOPED_TRACE(request);
      clock_.advance(5);
      queryWeekFiles(db_, &named, nullptr, ITEM_ANY, &unread);
      EXPECT_EQ(unread, 2);
      EXPECT_EQ(dbChangedSince(db_, seen), 0) << "a retry moved the change stamp";
    }
    EXPECT_EQ(*moved, 0);
    EXPECT_NE(db_->lastChange, TIME_UNSET) << "no longer pending";
    ASSERT_TRUE(fs::exists(listPath()));

    // The disk is back: the next request finishes the record.
    *failing = false;
    clock_.advance(5);
    EXPECT_EQ(weekTitles(kWeek), std::vector<std::string>{"new"});
    EXPECT_FALSE(fs::exists(listPath()));
    EXPECT_EQ(*moved, 1) << "other processes keep the weeks the record replaced";
  }
}

// A flush that fails still moves the change stamp, once, when it changed the
// disk: a week it put in place (alone, or of a record it finished in part), or
// a commit record it wrote. Other processes read their weeks again only when
// the stamp moves.
TEST_F(CutFlushRecord, AFailedFlushThatChangedTheDiskMovesTheChangeStamp) {
  const std::string stamp = domains_.path("db/database/locks/active1");
  const std::string first = weekPath(kWeek) + "TMP";
  const std::string second = weekPath(kWeek + 1) + "TMP";
  struct Case {
    const char* name;
    bool record;                        // plant() a record that a first attempt leaves standing
    std::vector<std::int32_t> placed;   // weeks that take a lunch in the cache
    std::set<std::string> refused;      // TMPs whose rename fails
    std::string unopened;               // a TMP that cannot be made
    bool due;                           // the write-behind flushes; else it tries the record alone
    std::vector<std::int32_t> lunches;  // weeks whose file holds the lunch afterwards
  };
  const Case cases[] = {
      {"a week written alone beside one that cannot be written",
       false,
       {kWeek, kWeek + 2},
       {},
       first,
       true,
       {kWeek + 2}},
      {"a record written, none of its weeks installed",
       false,
       {kWeek, kWeek + 1},
       {first, second},
       "",
       true,
       {}},
      {"a record finished in part by a flush", true, {}, {second}, "", true, {}},
      {"a record finished in part by a retry of the record alone",
       true,
       {},
       {second},
       "",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    fs::create_directories(domains_.path("db/database/events"));
    setwritedelay(db_, 60);
    if (c.record) {
      plant();
      ScopedSystemCalls calls(failingInstall());
      ASSERT_EQ(finishCutFlush(db_), -1);
    }
    for (const std::int32_t week : c.placed)
      place(WeekFileTreeTest::item("lunch", 41 + week - kWeek, weekStart(week) + 3600));
    if (c.due) clock_.advance(60);
    ASSERT_EQ(isFlushDue(db_) != 0, c.due);

    auto moved = std::make_shared<int>(0);  // chmods of the change stamp
    SystemCalls calls = failingFile(c.unopened, {.openErr = EACCES});
    calls.rename = [&c](const char* from, const char* to) {
      if (c.refused.count(from) != 0) return failWith(EIO);
      return ::rename(from, to);
    };
    calls.chmod = [=](const char* path, mode_t mode) {
      if (stamp == path) ++*moved;
      return ::chmod(path, mode);
    };
    ScopedSystemCalls scoped(calls);
    runWriteBehind(db_);
    EXPECT_EQ(*moved, 1) << "other processes keep their old weeks";
    for (const std::int32_t week : c.lunches)
      EXPECT_NE(readFile(weekPath(week)).find("#T\tlunch\n"), std::string::npos) << week - kWeek;
    if (c.record) {
      EXPECT_EQ(readFile(weekPath(kWeek)), newText(kWeek)) << "not installed";
    }
  }
}

// Weeks outside a standing record are installed alone; once the folder sync
// after one of those renames failed, no other week is put in place: each keeps
// its text in the cache for the program, which is told once and stops.
TEST_F(CutFlushRecord, NoWeekIsInstalledAloneAfterAFolderSyncFailed) {
  const std::vector<std::int32_t> others = {kWeek + 2, kWeek + 3};
  plant();
  setwritedelay(db_, 60);
  for (std::size_t i = 0; i < others.size(); ++i) {
    ItemList added;
    added.append(
        WeekFileTreeTest::item("lunch", 41 + static_cast<int>(i), weekStart(others[i]) + 3600));
    ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_FORCED), 0);
  }
  const std::string first = weekPath(kWeek) + "TMP";
  const std::string second = weekPath(kWeek + 1) + "TMP";
  std::set<std::string> othersTmp;
  for (const std::int32_t week : others) othersTmp.insert(weekPath(week) + "TMP");
  auto renamedAlone = std::make_shared<bool>(false);
  auto failed = std::make_shared<int>(0);
  int told = 0;
  {
    SystemCalls calls;
    // The record's installs fail: it stands.
    calls.rename = [=](const char* from, const char* to) {
      if (first == from || second == from) return failWith(EIO);
      const int result = ::rename(from, to);
      if (result == 0 && othersTmp.count(from) != 0) *renamedAlone = true;
      return result;
    };
    // The first folder sync after a week put in place alone fails.
    calls.fsync = [=](int fd) {
      struct stat st {};
      if (*renamedAlone && *failed == 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ++*failed;
        return failWith(EIO);
      }
      return ::fsync(fd);
    };
    ProgramHooks hooks;
    hooks.onCommitUnsynced = [&told](dbdom*) { ++told; };
    testing::ScopedHooks scopedHooks(hooks);
    ScopedSystemCalls scoped(calls);
    EXPECT_NE(flushdb(db_, 1), 0);
  }
  ASSERT_EQ(*failed, 1);
  EXPECT_EQ(told, 1);
  int installed = 0;
  for (const std::int32_t week : others) {
    SCOPED_TRACE(week);
    if (fs::exists(weekPath(week))) ++installed;
    EXPECT_FALSE(fs::exists(weekPath(week) + "TMP"));
    EXPECT_EQ(getWeekFile(getHalfYear(db_, halfYearOfWeek(week)), week)->dirty, 1)
        << "its text is kept for the rescue copy";
  }
  EXPECT_EQ(installed, 1) << "a week was put in place after the failed sync";
  EXPECT_TRUE(fs::exists(listPath()));
  EXPECT_EQ(readFile(weekPath(kWeek)), oldText(kWeek));
}

// A flush that finishes a record left standing and also holds a week the
// record does not name: when a folder sync fails after the record's installs,
// that week is not put in place either (nothing is, once a sync failed); its
// text stays in the cache for the program, which is told once.
TEST_F(CutFlushRecord, AFailedSyncInFinishingARecordPutsNoOtherWeekInPlace) {
  const std::int32_t other = kWeek + 2;
  plant();
  setwritedelay(db_, 60);
  dbf* file = nullptr;
  {
    ScopedSystemCalls calls(failingInstall());
    ASSERT_EQ(finishCutFlush(db_), -1);
    file = place(WeekFileTreeTest::item("lunch", 41, weekStart(other) + 3600));
  }
  auto failed = std::make_shared<int>(0);
  int told = 0;
  {
    SystemCalls calls;
    // The first folder sync fails: the one after the record's installs.
    calls.fsync = [failed](int fd) {
      struct stat st {};
      if (*failed == 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ++*failed;
        return failWith(EIO);
      }
      return ::fsync(fd);
    };
    ProgramHooks hooks;
    hooks.onCommitUnsynced = [&told](dbdom*) { ++told; };
    testing::ScopedHooks scopedHooks(hooks);
    ScopedSystemCalls scoped(calls);
    EXPECT_NE(flushdb(db_, 1), 0);
  }
  ASSERT_EQ(*failed, 1);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1)) << "not installed under the record";
  EXPECT_FALSE(fs::exists(weekPath(other))) << "put in place after the failed sync";
  EXPECT_FALSE(fs::exists(weekPath(other) + "TMP"));
  EXPECT_EQ(file->dirty, 1) << "its text is kept for the rescue copy";
}

TEST_F(CutFlushRecord, ARecordThatCannotBeTrustedIsSetAsideAndInstallsNothing) {
  const std::string events = domains_.path("db/database/events/");
  struct Case {
    const char* name;
    std::function<void()> spoil;  // after plant()
    const char* logged;
  };
  const Case cases[] = {
      {"a line that names no week, beside a planted TMP",
       [&] {
         writeFile(domains_.path("db/database/x/yTMP"), newText(kWeek));
         writeFile(listPath(), listed(kWeek) + "\n../x/y\n");
       },
       "names no week: '../x/y'"},
      {"a line cut short", [&] { writeFile(listPath(), listed(kWeek) + "\n" + listed(kWeek + 1)); },
       "is cut short"},
      {"a TMP that is not whole",
       [&] {
         const std::string text = newText(kWeek + 1);
         writeFile(weekPath(kWeek + 1) + "TMP", text.substr(0, text.size() - 6));
       },
       "TMP, which is not whole"},
      {"a whole TMP that holds another week",
       [&] { writeFile(weekPath(kWeek + 1) + "TMP", newText(kWeek)); },
       "TMP, which holds another week"},
      {"a TMP that is a link to a whole text",
       [&] {
         writeFile(events + "elsewhere", newText(kWeek + 1));
         fs::remove(weekPath(kWeek + 1) + "TMP");
         fs::create_symlink(events + "elsewhere", weekPath(kWeek + 1) + "TMP");
       },
       "TMP, which is not whole"},
      {"a TMP that is a FIFO",
       [&] {
         fs::remove(weekPath(kWeek + 1) + "TMP");
         ASSERT_EQ(::mkfifo((weekPath(kWeek + 1) + "TMP").c_str(), 0600), 0);
       },
       "TMP, which is not a regular file"},
      {"a TMP that is a directory",
       [&] {
         fs::remove(weekPath(kWeek + 1) + "TMP");
         fs::create_directory(weekPath(kWeek + 1) + "TMP");
       },
       "TMP, which is not a regular file"},
      {"a link to a record",
       [&] {
         fs::rename(listPath(), events + "elsewhere");
         fs::create_symlink(events + "elsewhere", listPath());
       },
       "cannot be opened"},
      {"a FIFO",
       [&] {
         fs::remove(listPath());
         ASSERT_EQ(::mkfifo(listPath().c_str(), 0600), 0);
       },
       "is not a regular file"},
      {"a directory",
       [&] {
         fs::remove(listPath());
         fs::create_directory(listPath());
       },
       "is not a regular file"},
      {"a huge sparse file", [&] { fs::resize_file(listPath(), std::uintmax_t{8} << 30); },
       "is too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(domains_.path("db/database/events"));
    fs::remove_all(domains_.path("db/database/x"));
    plant();
    c.spoil();
    // Should the open wait on the FIFO, a writer ends the wait after a while
    // and the case fails instead of hanging.
    std::atomic<bool> done = false;
    std::atomic<bool> waited = false;
    std::thread guard([&] {
      for (int i = 0; i < 3000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) return;
      waited = true;
      const int fd = ::open(listPath().c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    LogCapture log;
    // A sync that could only fail must not stop the start.
    int told = 0;
    ProgramHooks hooks;
    hooks.onCommitUnsynced = [&told](dbdom*) { ++told; };
    testing::ScopedHooks scopedHooks(hooks);
    const int installed = finishCutFlush(db_);
    done = true;
    guard.join();
    EXPECT_FALSE(waited) << "the start waited on the record";
    EXPECT_EQ(told, 0);
    EXPECT_EQ(installed, 0);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("nothing of it installed; set aside"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(listPath())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(asidePath())));
    EXPECT_EQ(readFile(weekPath(kWeek)), oldText(kWeek));
    EXPECT_EQ(readFile(weekPath(kWeek + 1)), oldText(kWeek + 1));
    EXPECT_FALSE(fs::exists(domains_.path("db/database/x/y")));
    EXPECT_TRUE(fs::exists(weekPath(kWeek) + "TMP")) << "left as it is";

    // The flushes that follow are not held up by it.
    dbf* file = place(item("lunch", 41));
    EXPECT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(file->dirty, 0);
    EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
    freeCache(db_);
  }
}

// A week the record installed, whose half-year folder went since (taken away
// by hand, say): that week went with it, but the weeks still to install are
// the commit's all the same. They are installed, the folders that are there
// synced, and the record goes; the start does not stop on the missing folder.
TEST_F(CutFlushRecord, AWeekGoneWithItsFolderLeavesTheOtherWeeksOfTheRecordInstalled) {
  // A week a year on, in a half-year that has no folder: its TMP is gone, as
  // if installed, into a folder that is not there.
  const std::int32_t far = kWeek + 53;
  const std::string farFolder = fs::path(weekPath(far)).parent_path().string();
  ASSERT_NE(farFolder, fs::path(weekPath(kWeek)).parent_path().string());
  struct Case {
    const char* name;
    bool fileAtFolder;  // a file holds the half-year's name
    bool farFirst;      // the record names the far week before the others
    bool installFails;  // the first attempt cannot install the second week
  };
  const Case cases[] = {
      {"no half-year folder, named last", false, false, false},
      {"no half-year folder, named first", false, true, false},
      {"a file at the half-year's name", true, false, false},
      {"an install that fails at the first attempt", false, false, true},
  };
  const std::string second = weekPath(kWeek + 1) + "TMP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    if (c.fileAtFolder) writeFile(farFolder, "x");
    const std::string both = listed(kWeek) + "\n" + listed(kWeek + 1) + "\n";
    writeFile(listPath(), c.farFirst ? listed(far) + "\n" + both : both + listed(far) + "\n");
    LogCapture log;
    int told = 0;
    ProgramHooks hooks;
    hooks.onCommitUnsynced = [&told](dbdom*) { ++told; };
    testing::ScopedHooks scopedHooks(hooks);
    if (c.installFails) {
      SystemCalls calls;
      calls.rename = [second](const char* from, const char* to) {
        if (second == from) return failWith(EIO);
        return ::rename(from, to);
      };
      ScopedSystemCalls scoped(calls);
      EXPECT_EQ(finishCutFlush(db_), -1);
      EXPECT_TRUE(fs::exists(listPath()));
    }
    EXPECT_EQ(finishCutFlush(db_), c.installFails ? 1 : 2);
    EXPECT_EQ(told, 0) << "no sync of a folder that is not there";
    EXPECT_EQ(readFile(weekPath(kWeek)), newText(kWeek));
    EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
    EXPECT_FALSE(fs::exists(listPath()));
    EXPECT_FALSE(fs::exists(asidePath()));
    EXPECT_EQ(db_->cutFlushStands.load(), 0);
    EXPECT_EQ(fs::is_regular_file(farFolder), c.fileAtFolder) << "left as it is";
    EXPECT_EQ(testing::countOf(log.text(), "whose folder is not there"), 1u) << log.text();
    fs::remove(farFolder);
  }
}

// Whatever stands at the name a damaged record is set aside as, the record
// goes out of the way of the flushes, and nothing is written through a link.
TEST_F(CutFlushRecord, TheNameADamagedRecordIsSetAsideAsMayBeTaken) {
  const std::string events = domains_.path("db/database/events/");
  struct Case {
    const char* name;
    std::function<void()> take;
  };
  const Case cases[] = {
      {"by an earlier record", [&] { writeFile(asidePath(), listed(kWeek) + "\n"); }},
      {"by a directory",
       [&] {
         fs::create_directory(asidePath());
         writeFile(asidePath() + "/inside", "x");
       }},
      {"by a link",
       [&] {
         writeFile(events + "elsewhere", "kept\n");
         fs::create_symlink(events + "elsewhere", asidePath());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    writeFile(listPath(), listed(kWeek) + "\n../x\n");
    c.take();
    EXPECT_EQ(finishCutFlush(db_), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(listPath())));
    if (fs::exists(events + "elsewhere")) {
      EXPECT_EQ(readFile(events + "elsewhere"), "kept\n");
    }
    dbf* file = place(item("lunch", 41));
    EXPECT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(file->dirty, 0);
    EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
  }
}

// A start that cannot finish a record naming kWeek, kWeek + 1 (old files)
// and a third week that has no file, whose TMP holds three items: while the
// record stands none of the three weeks is served or changed, since each
// holds the text the record replaces, or none; once the installs work again
// a stop and a start leave every committed item in place.
TEST_F(CutFlushRecord, EveryWeekTheRecordNamesWaitsForItWithAFileOrWithout) {
  const std::int32_t third = kWeek + 2;
  const std::string thirdTmp = weekPath(third) + "TMP";
  const std::vector<Rec> committed = {meeting("c0", 20, weekStart(third) + 7200),
                                      meeting("c1", 21, weekStart(third) + 10800),
                                      meeting("c2", 22, weekStart(third) + 14400)};
  struct Case {
    const char* name;
    std::function<SystemCalls()> faults;  // while the record stands
  };
  const Case cases[] = {
      {"every install fails",
       [] {
         SystemCalls calls;
         calls.rename = [](const char* from, const char* to) {
           if (std::string_view(from).ends_with("TMP")) return failWith(EIO);
           return ::rename(from, to);
         };
         return calls;
       }},
      {"the third week's TMP cannot be read just now",
       [thirdTmp] {
         auto fd = std::make_shared<int>(-1);
         SystemCalls calls;
         calls.open = [thirdTmp, fd](const char* path, int flags, mode_t mode) {
           const int opened = ::open(path, flags, mode);
           if (thirdTmp == path) *fd = opened;
           return opened;
         };
         calls.pread = [fd](int f, void* buffer, size_t size, off_t offset) -> ssize_t {
           if (f == *fd) return failWith(EIO);
           return ::pread(f, buffer, size, offset);
         };
         return calls;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    writeFile(thirdTmp, weekText(third, committed));
    writeFile(listPath(), listed(kWeek) + "\n" + listed(kWeek + 1) + "\n" + listed(third) + "\n");
    {
      ScopedSystemCalls calls(c.faults());
      ASSERT_EQ(finishCutFlush(db_), -1);
      for (const std::int32_t week : {kWeek, kWeek + 1, third}) {
        SCOPED_TRACE(week - kWeek);
        int unread = 0;
        TimeRange one = rangeOf(weekStart(week), weekStart(week + 1));
        queryWeekFiles(db_, &one, nullptr, ITEM_ANY, &unread);
        EXPECT_NE(unread, 0) << "served from the text the record replaces";
      }
      ItemList added;
      added.append(WeekFileTreeTest::item("added", 50, weekStart(third) + 86400));
      EXPECT_NE(applyChanges(db_, &added, nullptr, CHANGE_FORCED), 0);
      EXPECT_EQ(getWeekFile(getHalfYear(db_, halfYearOfWeek(third)), third)->dirty, 0);
    }
    EXPECT_TRUE(fs::exists(listPath()));
    // A stop and a start, the installs working again.
    EXPECT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
    EXPECT_EQ(finishCutFlush(db_), 0);
    EXPECT_FALSE(fs::exists(listPath()));
    EXPECT_EQ(readFile(weekPath(kWeek)), newText(kWeek));
    EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
    EXPECT_EQ(readFile(weekPath(third)), weekText(third, committed)) << "C's items are lost";
    int unread = 0;
    TimeRange all = rangeOf(weekStart(kWeek), weekStart(third + 1));
    queryWeekFiles(db_, &all, nullptr, ITEM_ANY, &unread);
    EXPECT_EQ(unread, 0);
  }
}

// A read on another thread while a flush installs its weeks, after a start
// that left a record standing: the reader installs nothing. The system calls
// let it run between the flush's renames of week `a`: had it finished the
// flush's record, its way back would put a's old text over the new one.
TEST_F(CutFlushRecord, AReadDuringAFlushLeavesItsInstallsAlone) {
  const std::int32_t a = kWeek + 2;
  const std::int32_t b = kWeek + 3;
  const std::int32_t z = kWeek - 1;  // read by the other thread
  // A walk during a flush looks at no directory it has not seen before.
  ASSERT_EQ(halfYearOfWeek(z), halfYearOfWeek(b));
  writeFile(weekPath(a), weekText(a, {meeting("X", 30, weekStart(a) + 7200)}));
  writeFile(weekPath(b), weekText(b, {meeting("stays", 12, weekStart(b) + 3600)}));
  writeFile(weekPath(z), weekText(z, {meeting("z", 13, weekStart(z) + 3600)}));
  setwritedelay(db_, 900);
  ASSERT_EQ(moveXAWeekLater(a, b), 0);

  // A start that could not finish an earlier record.
  plant();
  {
    SystemCalls calls;
    const std::string second = weekPath(kWeek + 1) + "TMP";
    calls.rename = [second](const char* from, const char* to) {
      if (second == from) return failWith(EIO);
      return ::rename(from, to);
    };
    ScopedSystemCalls scoped(calls);
    ASSERT_EQ(finishCutFlush(db_), -1);
  }

  struct Order {
    std::mutex lock;
    std::condition_variable changed;
    bool readerMoved = false;     // the reader renamed a to its sav
    bool flushInstalled = false;  // the flush renamed a's TMP to a
    bool readerDone = false;
    std::thread reader;
  } order;
  auto waitFor = [&order](const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(order.lock);
    order.changed.wait_for(hold, std::chrono::seconds(10), done);
  };
  auto tell = [&order](bool Order::*flag) {
    {
      const std::lock_guard<std::mutex> hold(order.lock);
      order.*flag = true;
    }
    order.changed.notify_all();
  };
  const std::thread::id flushing = std::this_thread::get_id();
  const std::string path = weekPath(a);
  const std::string sav = path + "sav";
  const std::string tmp = path + "TMP";
  SystemCalls calls;
  calls.rename = [&](const char* from, const char* to) {
    const bool flush = std::this_thread::get_id() == flushing;
    if (flush && path == from && sav == to && !order.reader.joinable()) {
      order.reader = std::thread([&] {
        TimeRange week = rangeOf(weekStart(z), weekStart(z + 1));
        queryWeekFiles(db_, &week, nullptr, ITEM_ANY);
        tell(&Order::readerDone);
      });
      waitFor([&] { return order.readerMoved || order.readerDone; });
      return ::rename(from, to);
    }
    if (!flush && path == from && sav == to) {
      const int result = ::rename(from, to);
      tell(&Order::readerMoved);
      return result;
    }
    if (!flush && tmp == from && path == to) {
      waitFor([&] { return order.flushInstalled; });
      return ::rename(from, to);
    }
    if (flush && tmp == from && path == to) {
      const int result = ::rename(from, to);
      tell(&Order::flushInstalled);
      waitFor([&] { return order.readerDone; });
      return result;
    }
    return ::rename(from, to);
  };
  {
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(flushdb(db_, 1), 0);
    ASSERT_TRUE(order.reader.joinable()) << "the flush installed no week a";
    order.reader.join();
  }
  EXPECT_EQ(readFile(weekPath(a)).find("#T\tX\n"), std::string::npos) << "a's old text is back";
  const std::string bText = readFile(weekPath(b));
  EXPECT_NE(bText.find("#T\tX\n"), std::string::npos);
  EXPECT_EQ(bText.find("#T\tX\n"), bText.rfind("#T\tX\n"));
  EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
  EXPECT_FALSE(fs::exists(listPath()));
  EXPECT_EQ(db_->cutFlushStands.load(), 0);
}

// The file lock that keeps two processes' commits apart cannot be taken: a
// flush of two weeks names and installs nothing, both wait, and the next
// flush commits them.
TEST_F(CutFlushRecord, AFlushThatCannotLockTheCommitInstallsNothing) {
  for (const std::int32_t week : {kWeek, kWeek + 1}) writeFile(weekPath(week), oldText(week));
  TimeRange both = rangeOf(weekStart(kWeek), weekStart(kWeek + 2));
  loadWeekFiles(db_, &both);
  setwritedelay(db_, 900);
  dbf* first = place(WeekFileTreeTest::item("lunch", 41, weekStart(kWeek) + 10800));
  dbf* second = place(WeekFileTreeTest::item("tea", 42, weekStart(kWeek + 1) + 10800));
  {
    SystemCalls calls;
    calls.flock = [](int, int) { return failWith(ENOLCK); };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(flushdb(db_, 1), ENOLCK);
  }
  for (const std::int32_t week : {kWeek, kWeek + 1}) {
    EXPECT_EQ(readFile(weekPath(week)), oldText(week));
    EXPECT_FALSE(fs::exists(weekPath(week) + "TMP"));
  }
  EXPECT_FALSE(fs::exists(listPath()));
  EXPECT_EQ(first->dirty, 1);
  EXPECT_EQ(second->dirty, 1);

  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
  EXPECT_NE(readFile(weekPath(kWeek + 1)).find("#T\ttea\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(listPath()));
}

// The commit lock is exclusive: a second process holding the events folder's
// lock, even shared, makes a flush wait until it lets go.
TEST_F(CutFlushRecord, AFlushWaitsForASecondProcessHoldingTheCommitLock) {
  const std::string events = domains_.path("db/database/events");
  writeFile(weekPath(kWeek), oldText(kWeek));
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::fflush(nullptr);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(events.c_str(), O_RDONLY | O_DIRECTORY);
    char byte = fd >= 0 && ::flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
    if (::write(held[1], &byte, 1) != 1) _exit(1);
    if (::read(release[0], &byte, 1) < 0) _exit(1);
    _exit(0);  // the lock goes with the process
  }
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  bool waited = false;
  bool released = false;
  auto letGo = [&] {
    if (!released && ::write(release[1], "r", 1) == 1) released = true;
  };
  dbf* file = place(item("lunch", 41));
  {
    SystemCalls calls;
    calls.flock = [&](int fd, int operation) {
      if ((operation & (LOCK_UN | LOCK_NB)) != 0) return ::flock(fd, operation);
      // Tried first without waiting: a refusal is the wait, which ends once
      // the holder lets go.
      if (::flock(fd, operation | LOCK_NB) == 0) return 0;
      if (errno != EWOULDBLOCK) return -1;
      waited = true;
      letGo();
      return ::flock(fd, operation);
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(flushdb(db_, 1), 0);
  }
  letGo();
  int status = 0;
  while (::waitpid(holder, &status, 0) < 0 && errno == EINTR) {
  }
  for (const int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(waited) << "the flush took the lock beside another process's";
  EXPECT_EQ(file->dirty, 0);
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
}

TEST_F(CutFlushRecord, ARecordThatCannotBeRemovedStopsTheNextFlush) {
  plant();
  ASSERT_EQ(finishCutFlush(db_), 2);
  writeFile(listPath(), listed(kWeek) + "\n" + listed(kWeek + 1) + "\n");  // a removal lost
  const std::string before = readFile(weekPath(kWeek));
  dbf* file = place(item("lunch", 41));
  {
    SystemCalls calls;
    const std::string list = listPath();
    calls.unlink = [list](const char* path) {
      if (list == path) return failWith(EACCES);
      return ::unlink(path);
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(flushdb(db_, 1), EACCES);
  }
  EXPECT_FALSE(fs::exists(weekPath(kWeek) + "TMP")) << "no TMP the record names is written";
  EXPECT_EQ(readFile(weekPath(kWeek)), before);
  EXPECT_EQ(file->dirty, 1);

  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_NE(readFile(weekPath(kWeek)).find("#T\tlunch\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(listPath()));
}

TEST(WeekFileWriting, ShrankBelow) {
  struct Case {
    std::int64_t fresh, old;
    int result;
  };
  const Case cases[] = {
      {85, 100, 1}, {90, 100, 0},  {89, 100, 1}, {0, 100, 0},
      {10, 0, 0},   {120, 100, 0}, {8, 10, 1},   {9, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fresh << "/" << c.old);
    EXPECT_EQ(shrankBelow(c.fresh, c.old, 90), c.result);
  }
  EXPECT_EQ(pathWithSuffix("events/3C/61D", "sav"), "events/3C/61Dsav");
}

// A read that ends one byte before the size the file had when opened is no
// whole week, however well the rest parses; a read interrupted by a signal
// is tried again and the week is read whole.
TEST_F(WeekFiles, AWeekReadOneByteShortIsRefusedAndOneInterruptedIsReadWhole) {
  const std::string text =
      weekText(kWeek, {meeting("first", 11), meeting("second", 12, kWednesday + 7200)});
  const off_t size = static_cast<off_t>(text.size());
  struct Case {
    const char* name;
    std::function<ssize_t(int, void*, size_t, int)> read;  // the int: reads before
    bool whole;
  };
  const Case cases[] = {
      {"one byte short",
       [size](int fd, void* buffer, size_t want, int) -> ssize_t {
         const off_t at = ::lseek(fd, 0, SEEK_CUR);
         if (at >= size - 1) return 0;
         return ::read(fd, buffer, std::min<size_t>(want, static_cast<size_t>(size - 1 - at)));
       },
       false},
      {"interrupted once",
       [](int fd, void* buffer, size_t want, int before) -> ssize_t {
         if (before == 0) return failWith(EINTR);
         return ::read(fd, buffer, want);
       },
       true},
  };
  const std::string path = weekPath(kWeek);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    writeFile(path, text);
    auto fd = std::make_shared<int>(-1);
    auto reads = std::make_shared<int>(0);
    SystemCalls calls;
    calls.open = [path, fd](const char* name, int flags, mode_t mode) {
      const int opened = ::open(name, flags, mode);
      if (path == name) *fd = opened;
      return opened;
    };
    calls.read = [fd, reads, read = c.read](int f, void* buffer, size_t want) -> ssize_t {
      if (f == *fd) return read(f, buffer, want, (*reads)++);
      return ::read(f, buffer, want);
    };
    int unread = 0;
    std::unique_ptr<ItemList> items;
    {
      ScopedSystemCalls scoped(calls);
      TimeRange week = weekSpanOf(kWeek);
      items = queryWeekFiles(db_, &week, nullptr, ITEM_ANY, &unread);
    }
    EXPECT_GT(*reads, 0) << "the week was not read through the calls";
    std::vector<std::string> titles;
    for (Event* e = items->first(); e != nullptr; e = items->next(e)) titles.push_back(e->title);
    if (c.whole) {
      EXPECT_EQ(unread, 0);
      EXPECT_EQ(titles, (std::vector<std::string>{"first", "second"}));
    } else {
      EXPECT_NE(unread, 0) << "a text cut short is served";
      EXPECT_TRUE(titles.empty());
    }
  }
}

// The check of a TMP the record names reads its tail (the count line) and its
// head: either read failing just now is no proof of damage, and the record
// stays for a later attempt instead of being set aside.
TEST_F(CutFlushRecord, ATmpWhoseTailOrHeadCannotBeReadJustNowKeepsTheRecord) {
  struct Case {
    const char* name;
    bool tail;  // the read past the start fails, else the one at the start
  };
  const Case cases[] = {
      {"only the tail read fails", true},
      {"only the head read fails", false},
  };
  const std::string tmp = weekPath(kWeek + 1) + "TMP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    auto fd = std::make_shared<int>(-1);
    SystemCalls calls;
    calls.open = [tmp, fd](const char* path, int flags, mode_t mode) {
      const int opened = ::open(path, flags, mode);
      if (tmp == path) *fd = opened;
      return opened;
    };
    calls.pread = [fd, tail = c.tail](int f, void* buffer, size_t size, off_t at) -> ssize_t {
      if (f == *fd && (at > 0) == tail) return failWith(EIO);
      return ::pread(f, buffer, size, at);
    };
    {
      ScopedSystemCalls scoped(calls);
      EXPECT_EQ(finishCutFlush(db_), -1);
    }
    EXPECT_TRUE(fs::exists(listPath()));
    EXPECT_FALSE(fs::exists(asidePath())) << "set aside as damaged";
    EXPECT_EQ(finishCutFlush(db_), 2);
    EXPECT_EQ(readFile(weekPath(kWeek + 1)), newText(kWeek + 1));
  }
}

// While a record stands, a change that moves an item between two weeks it
// does not name waits whole: installed alone, by two renames, a failure (or a
// crash) between them would leave the item in both weeks or in neither.
TEST_F(CutFlushRecord, AChangeOverTwoWeeksTheRecordDoesNotNameWaitsForIt) {
  const std::int32_t a = kWeek + 2;
  const std::int32_t b = kWeek + 3;
  struct Case {
    const char* name;
    std::int32_t from, to;
  };
  const Case cases[] = {
      {"a move to the later week", a, b},
      {"a move to the earlier week", b, a},
  };
  const std::string first = weekPath(kWeek) + "TMP";
  const std::string second = weekPath(kWeek + 1) + "TMP";
  // The week installed last of the two.
  const std::string last = weekPath(b) + "TMP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    fs::remove_all(domains_.path("db/database/events"));
    plant();
    for (const std::int32_t week : {a, b}) {
      std::vector<Rec> records = {meeting("stays", 12, weekStart(week) + 3600)};
      if (week == c.from) records.push_back(meeting("X", 30, weekStart(week) + 7200));
      writeFile(weekPath(week), weekText(week, records));
    }
    setwritedelay(db_, 900);
    ASSERT_EQ(moveXByWeeks(a, b, c.to - c.from), 0);
    {
      // The record's installs fail, and so would the second of the change's.
      SystemCalls calls;
      calls.rename = [first, second, last](const char* from, const char* to) {
        if (first == from || second == from || last == from) return failWith(EIO);
        return ::rename(from, to);
      };
      ScopedSystemCalls scoped(calls);
      EXPECT_NE(flushdb(db_, 1), 0);
    }
    const std::string texts = readFile(weekPath(a)) + readFile(weekPath(b));
    EXPECT_NE(texts.find("#T\tX\n"), std::string::npos) << "X is in neither week";
    EXPECT_EQ(texts.find("#T\tX\n"), texts.rfind("#T\tX\n")) << "X is in both weeks";
    EXPECT_NE(readFile(weekPath(c.from)).find("#T\tX\n"), std::string::npos);
    for (const std::int32_t week : {a, b})
      EXPECT_EQ(getWeekFile(getHalfYear(db_, halfYearOfWeek(week)), week)->dirty, 1);

    // Once the record is finished, the change follows.
    EXPECT_EQ(flushdb(db_, 1), 0);
    EXPECT_FALSE(fs::exists(listPath()));
    EXPECT_NE(readFile(weekPath(c.to)).find("#T\tX\n"), std::string::npos);
    EXPECT_EQ(readFile(weekPath(c.from)).find("#T\tX\n"), std::string::npos);
  }
}

// A flush of two weeks whose second install fails leaves its record standing
// and that week dirty: the cache holds its text, which is served and changed
// as any other, and installed with its later changes once the disk lets it.
TEST_F(CutFlushRecord, AWeekLeftDirtyByAFailedInstallIsServedAndChangedFromTheCache) {
  const std::int32_t a = kWeek + 2;
  const std::int32_t b = kWeek + 3;
  for (const std::int32_t week : {a, b}) writeFile(weekPath(week), oldText(week));
  setwritedelay(db_, 900);
  place(WeekFileTreeTest::item("lunch", 41, weekStart(a) + 10800));
  dbf* held = place(WeekFileTreeTest::item("tea", 42, weekStart(b) + 10800));
  const std::string tmp = weekPath(b) + "TMP";
  SystemCalls calls;
  calls.rename = [tmp](const char* from, const char* to) {
    if (tmp == from) return failWith(EIO);
    return ::rename(from, to);
  };
  {
    ScopedSystemCalls scoped(calls);
    EXPECT_NE(flushdb(db_, 1), 0);
    ASSERT_TRUE(fs::exists(listPath()));
    ASSERT_EQ(held->dirty, 1);
    EXPECT_EQ(readFile(weekPath(b)), oldText(b));

    int unread = 0;
    TimeRange week = weekSpanOf(b);
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &week, nullptr, ITEM_ANY, &unread);
    EXPECT_EQ(unread, 0) << "refused, its text in the cache dropped";
    std::vector<std::string> titles;
    for (Event* e = items->first(); e != nullptr; e = items->next(e)) titles.push_back(e->title);
    EXPECT_EQ(titles, (std::vector<std::string>{"old", "tea"}));
    ItemList later;
    later.append(WeekFileTreeTest::item("supper", 43, weekStart(b) + 14400));
    EXPECT_EQ(applyChanges(db_, &later, nullptr, CHANGE_FORCED), 0);
  }
  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_FALSE(fs::exists(listPath()));
  const std::string text = readFile(weekPath(b));
  for (const char* title : {"#T\told\n", "#T\ttea\n", "#T\tsupper\n"})
    EXPECT_NE(text.find(title), std::string::npos) << title;
  EXPECT_NE(readFile(weekPath(a)).find("#T\tlunch\n"), std::string::npos);
}

// A flush whose install of one week fails leaves its record standing: every
// week it names is the record's until it is finished, and a later flush that
// cannot lock the events folder writes none of them alone, neither over the
// TMP the record still names nor in place of the week.
TEST_F(CutFlushRecord, TheWeeksOfARecordAFlushLeftStandingAreHeldBack) {
  const std::int32_t a = kWeek + 2;
  const std::int32_t b = kWeek + 3;
  for (const std::int32_t week : {a, b}) writeFile(weekPath(week), oldText(week));
  setwritedelay(db_, 900);
  dbf* installed = place(WeekFileTreeTest::item("lunch", 41, weekStart(a) + 10800));
  dbf* pending = place(WeekFileTreeTest::item("tea", 42, weekStart(b) + 10800));
  const std::string tmp = weekPath(b) + "TMP";
  SystemCalls calls;
  calls.rename = [tmp](const char* from, const char* to) {
    if (tmp == from) return failWith(EIO);
    return ::rename(from, to);
  };
  {
    ScopedSystemCalls scoped(calls);
    EXPECT_NE(flushdb(db_, 1), 0);
  }
  ASSERT_TRUE(fs::exists(listPath()));
  const std::string committed = readFile(tmp);
  EXPECT_TRUE(weekNamedByCommit(installed));
  EXPECT_TRUE(weekNamedByCommit(pending));

  {
    // The change itself tries the record again: without the lock it stands.
    SystemCalls locked;
    locked.flock = [](int, int) { return failWith(ENOLCK); };
    ScopedSystemCalls scoped(locked);
    place(WeekFileTreeTest::item("supper", 43, weekStart(b) + 14400));
    EXPECT_NE(flushdb(db_, 1), 0);
  }
  EXPECT_EQ(readFile(tmp), committed) << "the TMP the record names was written again";
  EXPECT_EQ(readFile(weekPath(b)), oldText(b)) << "installed alone beside the record";
  EXPECT_EQ(pending->dirty, 1);
  EXPECT_TRUE(fs::exists(listPath()));

  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_FALSE(fs::exists(listPath()));
  const std::string text = readFile(weekPath(b));
  for (const char* title : {"#T\ttea\n", "#T\tsupper\n"})
    EXPECT_NE(text.find(title), std::string::npos) << title;
  EXPECT_NE(readFile(weekPath(a)).find("#T\tlunch\n"), std::string::npos);
}

}  // namespace
}  // namespace tallro
