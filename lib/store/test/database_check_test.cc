// The database check on a real database tree: duplicates within a week file,
// items stored in a week they do not touch, the files the check must leave
// alone, a full disk, and the report lines.
#include "store/database_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/file_status.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::failWith;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedSystemCalls;
using testing::writeFile;

using Titles = std::vector<std::string>;

class DatabaseCheck : public testing::WeekFileTreeTest {
 protected:
  // A week two weeks from now, well inside the range the check covers.
  const std::int32_t week_ = weekOfTime(static_cast<std::int32_t>(clock_.now())) + 2;

  // Noon on the Wednesday of a week.
  static std::int32_t midweek(std::int32_t week) { return weekStart(week) + 3 * 86400 + 43200; }
  // From Saturday 23:00 of a week to Sunday 01:00 of the next.
  static std::int32_t acrossTheWeekEnd(std::int32_t week) { return weekStart(week + 1) - 3600; }

  dbf* weekFile(std::int32_t week) {
    TimeRange range = weekRange(week);
    loadWeekFiles(db_, &range);
    return getWeekFile(getHalfYear(db_, halfYearOfWeek(week)), week);
  }

  // Puts the item into the week's file whatever its times, as a faulty
  // writer of old might have.
  void fileInto(std::int32_t week, std::unique_ptr<Event> item) {
    dbf* file = weekFile(week);
    accountRecordSize(file, item.get(), 0);
    weekFileAppend(file, std::move(item));
    markDirty(db_, file);
  }

  // Writes what the fixture filed and forgets the cache, so that the check
  // reads the files.
  void writeFixture() {
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
  }

  // The titles of the chains the week's file holds on disk, in file order.
  Titles stored(std::int32_t week) {
    freeCache(db_);
    Titles titles;
    dbf* file = weekFile(week);
    for (Event* c = file->first(); c != nullptr; c = file->following(c)) titles.push_back(c->title);
    freeCache(db_);
    return titles;
  }

  std::string reportLine(std::int32_t week, int outside, int dups) {
    return "For " + weekPath(week) + ": Out of bound events: " + std::to_string(outside) +
           ", dups: " + std::to_string(dups) + "\n";
  }
};

TEST_F(DatabaseCheck, DuplicatesInAWeekFileAreRemovedAndReported) {
  struct Case {
    const char* name;
    std::vector<std::unique_ptr<Event>> (*items)(std::int32_t start);
    Titles kept;
    int dups;
  } cases[] = {
      {"two copies keep one",
       [](std::int32_t start) {
         std::vector<std::unique_ptr<Event>> v;
         v.push_back(item("review", 11, start));
         v.push_back(item("review", 11, start + 600));
         return v;
       },
       {"review"},
       1},
      {"three copies keep one; the first counts twice",
       [](std::int32_t start) {
         std::vector<std::unique_ptr<Event>> v;
         for (int i = 0; i < 3; ++i) v.push_back(item("review", 11, start + 600 * i));
         return v;
       },
       {"review"},
       3},
      {"another title is another item",
       [](std::int32_t start) {
         std::vector<std::unique_ptr<Event>> v;
         v.push_back(item("review", 11, start));
         v.push_back(item("review moved", 11, start));
         return v;
       },
       {"review", "review moved"},
       0},
      {"another creation time is another item",
       [](std::int32_t start) {
         std::vector<std::unique_ptr<Event>> v;
         v.push_back(item("review", 11, start));
         v.push_back(item("review", 11, start));
         v.back()->created += 1;
         return v;
       },
       {"review", "review"},
       0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(weekPath(week_));
    freeCache(db_);
    std::vector<std::unique_ptr<Event>> items = c.items(midweek(week_));
    const std::int32_t lastStart = items.back()->start.seconds;
    for (auto& e : items) fileInto(week_, std::move(e));
    writeFixture();
    const std::string before = readFile(weekPath(week_));
    LogCapture log;
    EXPECT_EQ(checkdbConsistency(db_), 0);
    EXPECT_EQ(stored(week_), c.kept);
    if (c.dups == 0) {
      EXPECT_EQ(log.text(), "");
      EXPECT_EQ(readFile(weekPath(week_)), before);
    } else {
      EXPECT_EQ(log.text(), reportLine(week_, 0, c.dups));
      // The last of the copies stays.
      freeCache(db_);
      EXPECT_EQ(weekFile(week_)->first()->start.seconds, lastStart);
    }
  }
}

TEST_F(DatabaseCheck, AnItemInAWeekItDoesNotTouchIsFiledIntoEveryWeekItDoes) {
  struct Case {
    const char* name;
    bool alsoInFirstWeek;  // besides the wrong week, the item is in its first week
    bool served;           // the server's own database, with a write delay
  } cases[] = {
      {"filed in neither of its weeks", false, false},
      {"filed in only one of its weeks", true, false},
      {"in the served database", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.served) {
      setserverdb(db_, static_cast<std::int32_t>(::getpid()));
      setwritedelay(db_, 900);
    }
    const std::int32_t wrong = week_ + 5;
    fileInto(wrong, item("standup", 21, midweek(wrong)));
    fileInto(wrong, item("night shift", 22, acrossTheWeekEnd(week_), 7200));
    if (c.alsoInFirstWeek) fileInto(week_, item("night shift", 22, acrossTheWeekEnd(week_), 7200));
    writeFixture();
    LogCapture log;
    EXPECT_EQ(checkdbConsistency(db_), 0);
    EXPECT_EQ(stored(week_), Titles{"night shift"});
    EXPECT_EQ(stored(week_ + 1), Titles{"night shift"});
    EXPECT_EQ(stored(wrong), Titles{"standup"});
    EXPECT_EQ(log.text(), reportLine(wrong, 1, 0));
    // Nothing is left to repair.
    LogCapture again;
    EXPECT_EQ(checkdbConsistency(db_), 0);
    EXPECT_EQ(again.text(), "");
    freeCache(db_);
    for (std::int32_t w : {week_, week_ + 1, wrong}) std::filesystem::remove(weekPath(w));
    db_->kind = DBDOM_OTHER;
    setwritedelay(db_, 0);
  }
}

TEST_F(DatabaseCheck, AnItemThatTouchesItsWeekStaysWhereItIs) {
  // It starts the week before and ends inside this one.
  fileInto(week_, item("overnight", 31, weekStart(week_) - 3600, 7200));
  fileInto(week_, item("standup", 32, midweek(week_)));
  writeFixture();
  const std::string before = readFile(weekPath(week_));
  const std::int32_t mtime = fileMtime(weekPath(week_));
  LogCapture log;
  EXPECT_EQ(checkdbConsistency(db_), 0);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(readFile(weekPath(week_)), before);
  EXPECT_EQ(fileMtime(weekPath(week_)), mtime);
  EXPECT_FALSE(std::filesystem::exists(weekPath(week_ - 1)));
}

TEST_F(DatabaseCheck, OnlyTheWeeksAroundTodayAreChecked) {
  const std::int32_t today = weekOfTime(static_cast<std::int32_t>(clock_.now()));
  struct Case {
    const char* name;
    std::int32_t week;
    bool checked;
  } cases[] = {
      {"five months ago", today - 22, false},
      {"two months ago", today - 9, true},
      {"23 months ahead", today + 100, true},
      {"26 months ahead", today + 113, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileInto(c.week, item("review", 41, midweek(c.week)));
    fileInto(c.week, item("review", 41, midweek(c.week)));
  }
  writeFixture();
  LogCapture log;
  EXPECT_EQ(checkdbConsistency(db_), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored(c.week).size(), c.checked ? 1u : 2u);
    EXPECT_EQ(log.text().find(weekPath(c.week)) != std::string::npos, c.checked) << log.text();
  }
}

// A week file whose text the cache could not read reads as an empty week:
// written out, it would lose every item in it.
TEST_F(DatabaseCheck, AWeekFileThatCouldNotBeReadIsNeverWritten) {
  const std::int32_t wrong = week_ + 5;
  fileInto(wrong, item("night shift", 22, acrossTheWeekEnd(week_), 7200));
  fileInto(wrong, item("standup", 23, midweek(wrong)));
  fileInto(wrong, item("standup", 23, midweek(wrong)));
  fileInto(week_, item("kept", 24, midweek(week_)));
  writeFixture();
  // The head of the item's first week names another week.
  std::string unreadable = readFile(weekPath(week_));
  unreadable.replace(0, unreadable.find('\n'), "#B\t0x10 @0x1e0 %0x0");
  writeFile(weekPath(week_), unreadable);
  const std::string wrongBefore = readFile(weekPath(wrong));
  LogCapture log;
  EXPECT_EQ(checkdbConsistency(db_), 0);
  EXPECT_EQ(readFile(weekPath(week_)), unreadable);
  EXPECT_FALSE(std::filesystem::exists(weekPath(week_ + 1)));
  // The item stays where it was; the duplicate goes all the same.
  EXPECT_EQ(stored(wrong), (Titles{"night shift", "standup"}));
  EXPECT_NE(readFile(weekPath(wrong)), wrongBefore);
  EXPECT_NE(log.text().find("For " + weekPath(week_) + ": not read, left as it is\n"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("For " + weekPath(wrong) + ": " + weekPath(week_) +
                            " was not read, 'night shift' left in place\n"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find(reportLine(wrong, 1, 1)), std::string::npos) << log.text();
}

TEST_F(DatabaseCheck, AFullDiskIsReportedAndLeavesTheOldFiles) {
  const std::int32_t wrong = week_ + 5;
  fileInto(wrong, item("night shift", 22, acrossTheWeekEnd(week_), 7200));
  fileInto(wrong, item("standup", 23, midweek(wrong)));
  fileInto(wrong, item("standup", 23, midweek(wrong)));
  writeFixture();
  const std::string before = readFile(weekPath(wrong));
  {
    SystemCalls calls;
    calls.fsync = [](int) { return failWith(ENOSPC); };
    ScopedSystemCalls full(std::move(calls));
    LogCapture log;
    EXPECT_NE(checkdbConsistency(db_), 0);
  }
  EXPECT_EQ(readFile(weekPath(wrong)), before);
  EXPECT_FALSE(std::filesystem::exists(weekPath(week_)));
  // The repaired weeks are still to be written, and the next flush does it.
  EXPECT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(stored(wrong), Titles{"standup"});
  EXPECT_EQ(stored(week_), Titles{"night shift"});
  EXPECT_EQ(stored(week_ + 1), Titles{"night shift"});
}

TEST_F(DatabaseCheck, ADatabaseWithNothingToRepairIsLeftAlone) {
  fileInto(week_, item("standup", 51, midweek(week_)));
  fileInto(week_ + 1, item("review", 52, midweek(week_ + 1)));
  writeFixture();
  const std::int32_t mtime = fileMtime(weekPath(week_));
  LogCapture log;
  EXPECT_EQ(checkdbConsistency(db_), 0);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(fileMtime(weekPath(week_)), mtime);
  EXPECT_EQ(stored(week_), Titles{"standup"});
}

TEST_F(DatabaseCheck, EmptyItemListsWithAnExpectedTextAreReported) {
  dbf* empty = weekFile(week_);
  dbf* small = weekFile(week_ + 1);
  empty->expectedSize = 101;
  small->expectedSize = 100;
  LogCapture log;
  emptyEvlistReport();
  EXPECT_EQ(log.text(), "empty evlist: " + weekPath(week_) + "\n");
}

}  // namespace
}  // namespace tallro
