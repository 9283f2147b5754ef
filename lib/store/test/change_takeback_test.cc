// A change of a database written at once is answered by what its write
// stored: failed, nothing of it is left in the cache or on disk for a later
// flush or start; stored, it is all there after a start.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/system_calls.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/item_moves.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::Utc;
namespace fs = std::filesystem;

const std::int32_t kWeekA = weekOfTime(Utc(2024, 3, 13, 12));
const std::int32_t kWeekB = kWeekA + 1;
const std::int32_t kWeekC = kWeekA + 26;  // in the next half-year

using Move = testing::ItemMove;
using Placement = testing::ItemPlacement;

class ChangeTakeBackTest : public testing::ItemMovesTest {
 protected:
  ChangeTakeBackTest() { setwritedelay(db_, 0); }

  // An item moved within its week goes two hours later.
  std::int32_t startOf(const Move& m, bool moved) const override {
    const std::int32_t week = moved ? m.to : m.from;
    return weekStart(week) + 86400 + 3600 * m.id + (moved && m.from == m.to ? 7200 : 0);
  }

  static TimeRange allWeeks() {
    TimeRange range = weekRange(kWeekA);
    range.end = weekRange(kWeekC).end;
    return range;
  }

  Placement visible() { return testing::placedIn(db_, allWeeks()); }

  // What a stop and a start show: the cache gone, a commit record finished.
  Placement afterRestart() {
    freeCache(db_);
    setserverdb(db_, 1);
    db_->kind = DBDOM_OTHER;
    Placement found = visible();
    freeCache(db_);
    return found;
  }

  // A new tree with the items where they start.
  void plant(const std::vector<Move>& moves) {
    ASSERT_NO_FATAL_FAILURE(plantItems(moves));
    ASSERT_EQ(afterRestart(), placement(moves, false));
  }

  // The moves as one change, as a client sends it: the stored versions out,
  // the moved ones in.
  int move(const std::vector<Move>& moves) {
    TimeRange range = allWeeks();
    std::unique_ptr<ItemList> stored = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    std::unique_ptr<ItemList> later = movedVersions(stored.get(), moves);
    return applyChanges(db_, later.get(), stored.get(), CHANGE_PLAIN);
  }

  // After the answer: the cache, a later flush and a start all show the
  // change when it was answered stored, and nothing of it otherwise.
  void expectAnswerTrue(int answer, const std::vector<Move>& moves) {
    const Placement truth = placement(moves, answer == 0);
    EXPECT_EQ(visible(), truth) << "the cache";
    EXPECT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(afterRestart(), truth) << "after a later flush and a start";
    EXPECT_FALSE(fs::exists(domains_.path("db/database/events/") + FLUSH_LIST_NAME));
  }
};

const std::vector<Move> kOneWeek = {{1, kWeekA, kWeekA}, {2, kWeekA, kWeekA}};
const std::vector<Move> kNextWeek = {{1, kWeekA, kWeekB}, {2, kWeekB, kWeekB}};
const std::vector<Move> kSwap = {{1, kWeekA, kWeekB}, {2, kWeekB, kWeekA}};
const std::vector<Move> kNextHalfYear = {{1, kWeekA, kWeekC}, {2, kWeekB, kWeekB}};

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0; }

// Every step of the write fails in turn, each with an error it meets on a
// full or failing disk or a folder it may not write: the answer is the truth.
// A folder sync that fails after a rename answers nothing (the program is
// told and stops): the start then finds the change whole or not at all.
TEST_F(ChangeTakeBackTest, AChangeAnsweredFailedLeavesNothingWhereverItsWriteFails) {
  struct Case {
    const char* name;
    std::vector<Move> moves;
  };
  const Case cases[] = {
      {"a change of one week", kOneWeek},
      {"an item moved to the next week", kNextWeek},
      {"two items swapped between weeks", kSwap},
      {"an item moved into the next half-year", kNextHalfYear},
  };
  for (const Case& c : cases) {
    int step = 0;
    for (;; ++step) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      ASSERT_LT(step, 200) << "the write takes no end of steps";
      plant(c.moves);
      if (HasFatalFailure()) return;
      int steps = 0;
      bool reached = false;
      auto failed = [&] {
        if (steps++ != step) return false;
        reached = true;
        return true;
      };
      SystemCalls calls;
      calls.open = [&](const char* path, int flags, mode_t mode) {
        if (writes(flags) && failed()) return testing::failWith(EACCES);
        return ::open(path, flags, mode);
      };
      calls.write = [&](int fd, const void* data, size_t size) -> ssize_t {
        if (failed()) return testing::failWith(ENOSPC);
        return ::write(fd, data, size);
      };
      calls.fsync = [&](int fd) { return failed() ? testing::failWith(EIO) : ::fsync(fd); };
      calls.rename = [&](const char* from, const char* to) {
        return failed() ? testing::failWith(EIO) : ::rename(from, to);
      };
      calls.unlink = [&](const char* path) {
        return failed() ? testing::failWith(EIO) : ::unlink(path);
      };
      calls.mkdir = [&](const char* path, mode_t mode) {
        return failed() ? testing::failWith(EACCES) : ::mkdir(path, mode);
      };
      int told = 0;
      ProgramHooks hooks;
      hooks.onCommitUnsynced = [&](dbdom*) { ++told; };
      int answer = 0;
      {
        testing::ScopedHooks scopedHooks(hooks);
        testing::ScopedSystemCalls scoped(calls);
        answer = move(c.moves);
      }
      if (told != 0) {
        const Placement after = afterRestart();
        EXPECT_TRUE(after == placement(c.moves, false) || after == placement(c.moves, true));
        EXPECT_FALSE(fs::exists(domains_.path("db/database/events/") + FLUSH_LIST_NAME));
        continue;
      }
      if (!reached) {
        EXPECT_EQ(answer, 0);
        expectAnswerTrue(answer, c.moves);
        break;
      }
      expectAnswerTrue(answer, c.moves);
      if (HasFailure()) return;
    }
    EXPECT_GT(step, 0) << "no step of the write was seen";
  }
}

// A week's folder that may not be written (the flush fails the same way each
// time): the change is answered failed, and neither of its weeks keeps it.
TEST_F(ChangeTakeBackTest, AWeekWhoseFolderCannotBeWrittenTakesTheWholeChangeBack) {
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::int32_t refused;  // the week whose half-year folder refuses writing
  };
  const Case cases[] = {
      {"the week moved to", kNextHalfYear, kWeekC},
      {"the week moved from", kNextHalfYear, kWeekA},
      {"the only week", kOneWeek, kWeekA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.moves);
    if (HasFatalFailure()) return;
    const std::string folder =
        domains_.path("db/database/events/") + hexPathPart(halfYearOfWeek(c.refused)) + "/";
    auto inFolder = [folder](const char* path) { return std::string(path).starts_with(folder); };
    SystemCalls calls;
    calls.open = [&](const char* path, int flags, mode_t mode) {
      if (writes(flags) && inFolder(path)) return testing::failWith(EACCES);
      return ::open(path, flags, mode);
    };
    calls.mkdir = [&](const char* path, mode_t mode) {
      return inFolder((std::string(path) + "/").c_str()) ? testing::failWith(EACCES)
                                                         : ::mkdir(path, mode);
    };
    int answer = 0;
    {
      testing::ScopedSystemCalls scoped(calls);
      answer = move(c.moves);
    }
    EXPECT_EQ(answer, kChangeNotWritten);
    expectAnswerTrue(answer, c.moves);
  }
}

// The disk fails on the commit record once the flush has put it in place: a
// change whose weeks all wait under it is stored (the next start installs
// them), so a record that cannot be read or looked at is taken to name them.
// Moved out of reach, the record is seen only through the system calls.
TEST_F(ChangeTakeBackTest, ARecordTheTakeBackCannotReadKeepsTheChange) {
  struct Case {
    const char* name;
    bool looks;   // its lstat still works
    bool before;  // nor did it before the change: no record is seen either
  };
  const Case cases[] = {
      {"its read fails", true, false},
      {"every look at it fails", false, false},
      {"no look at it ever works", false, true},
  };
  const std::string list = domains_.path("db/database/events/") + FLUSH_LIST_NAME;
  const std::string away = list + ".out-of-reach";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(kNextWeek);
    if (HasFatalFailure()) return;
    bool failing = false;
    SystemCalls calls;
    calls.rename = [&](const char* from, const char* to) {
      if (!std::string(from).ends_with("TMP")) return ::rename(from, to);
      if (!failing) ::rename(list.c_str(), away.c_str());
      failing = true;
      return testing::failWith(EIO);
    };
    calls.open = [&](const char* path, int flags, mode_t mode) {
      if (failing && path == list) return testing::failWith(EIO);
      return ::open(path, flags, mode);
    };
    calls.lstat = [&](const char* path, struct stat* st) {
      if (path != list || !(failing || c.before)) return ::lstat(path, st);
      return c.looks ? ::lstat(away.c_str(), st) : testing::failWith(EIO);
    };
    calls.stat = [&](const char* path, struct stat* st) {
      if (path != list || !(failing || c.before)) return ::stat(path, st);
      return c.looks ? ::stat(away.c_str(), st) : testing::failWith(EIO);
    };
    int answer = -1;
    {
      testing::ScopedSystemCalls scoped(calls);
      answer = move(kNextWeek);
    }
    ASSERT_TRUE(failing) << "no install was tried";
    fs::rename(away, list);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(visible(), placement(kNextWeek, true)) << "the cache";
    EXPECT_EQ(afterRestart(), placement(kNextWeek, true)) << "after a start";
    EXPECT_FALSE(fs::exists(list));
  }
}

// A change over two weeks answered stored (its second install failed), then a
// start whose finish cannot reach the record and whose look at it fails:
// the second week's new text, older than any writer, stays for the next
// start, which installs it.
TEST_F(ChangeTakeBackTest, AChangeAnsweredStoredOutlivesAStartThatCannotSeeItsRecord) {
  plant(kNextWeek);
  if (HasFatalFailure()) return;
  std::vector<std::string> installs;  // the TMPs renamed, the second failing
  SystemCalls install;
  install.rename = [&](const char* from, const char* to) {
    if (!std::string(from).ends_with("TMP")) return ::rename(from, to);
    if (std::find(installs.begin(), installs.end(), from) == installs.end())
      installs.push_back(from);
    return installs.size() == 2 && installs[1] == from ? testing::failWith(EIO)
                                                       : ::rename(from, to);
  };
  int answer = -1;
  {
    testing::ScopedSystemCalls scoped(install);
    answer = move(kNextWeek);
  }
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(answer, 0);
  const std::string list = domains_.path("db/database/events/") + FLUSH_LIST_NAME;
  const std::string away = list + ".out-of-reach";
  ASSERT_TRUE(fs::exists(list));
  clock_.advance(3600);  // its TMP is a leftover by age

  SystemCalls failing;
  failing.open = [&](const char* path, int flags, mode_t mode) {
    if (path == list) return testing::failWith(EIO);
    return ::open(path, flags, mode);
  };
  failing.lstat = [&](const char* path, struct stat* st) {
    if (path == list) return testing::failWith(EIO);
    return ::lstat(path, st);
  };
  fs::rename(list, away);
  {
    testing::ScopedSystemCalls scoped(failing);
    freeCache(db_);
    setserverdb(db_, 1);
    db_->kind = DBDOM_OTHER;
  }
  fs::rename(away, list);
  EXPECT_EQ(afterRestart(), placement(kNextWeek, true));
  EXPECT_FALSE(fs::exists(list));
}

}  // namespace
}  // namespace tallro
