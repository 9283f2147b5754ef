// Week files survive a writer killed at any point: a child process keeps
// replacing the items of a few weeks and flushing them while the parent kills
// it at random moments and then reads what the disk holds.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "runtime/hooks.h"
#include "runtime/system_calls.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_checks.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/item_text_records.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/item_moves.h"
#include "testsupport/killed_child.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/temp_dir.h"
#include "testsupport/unsynced_names.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::readFile;
using testing::Utc;

namespace fs = std::filesystem;

const std::int32_t kFirstWeek = weekOfTime(Utc(2024, 3, 13, 12));
// Two neighbours and one in the next half-year, whose directory a write makes.
const std::int32_t kWeeks[] = {kFirstWeek, kFirstWeek + 1, kFirstWeek + 26};

constexpr int kKills = 40;
constexpr int kGenerationsPerChild = 12;  // a child stops on its own after these
constexpr int kMaxDelayMicros = 100000;

// Every week file of generation g holds this many items, so that a file with
// the items of two generations, or a part of one, shows.
int itemsOf(int generation) { return 1 + generation % 5; }

TimeRange allWeeks() {
  TimeRange range = weekRange(kWeeks[0]);
  range.end = weekRange(kWeeks[2]).end;
  return range;
}

// What a week file (or its saved copy) holds, as the week-file reader sees it.
struct WeekText {
  std::string problem;  // empty when whole and well-formed
  int generation = 0;
  int items = 0;
};

WeekText readWeekText(const std::string& path, std::int32_t week) {
  WeekText result;
  const std::string text = readFile(path);
  std::FILE* stream = openEvFile(path, "r");
  if (stream == nullptr) {
    result.problem = "cannot be opened";
    return result;
  }
  TimeRange range = weekRange(week);
  if (readWeekHeader(stream, &range) != 0) result.problem = "bad head";
  int count = -1;
  while (result.problem.empty()) {
    std::unique_ptr<Event> record = readEvText(stream, &count);
    if (record == nullptr) break;
    int generation = 0;
    int index = 0;
    char extra = 0;
    if (std::sscanf(record->title.c_str(), "g%d i%d%c", &generation, &index, &extra) != 2) {
      result.problem = "unknown title '" + record->title + "'";
    } else if (result.items > 0 && generation != result.generation) {
      result.problem = "items of two generations";
    } else if (index != result.items) {
      result.problem = "items out of order";
    } else if (!evvalid(record.get()) || countbits(&record->invitees) != 2 ||
               weekOfTime(record->start.seconds) != week ||
               record->end.seconds != record->start.seconds + 3600) {
      result.problem = "malformed item '" + record->title + "'";
    }
    result.generation = generation;
    ++result.items;
  }
  closeEvFile(stream);
  if (!result.problem.empty()) return result;
  if (result.items == 0 || result.items != itemsOf(result.generation))
    result.problem = std::to_string(result.items) + " items, not a whole generation";
  else if (count != result.items || !text.ends_with("#n\t" + std::to_string(count) + "\n\n"))
    result.problem = "no count line of " + std::to_string(result.items);
  return result;
}

class WeekFileCrash : public testing::WeekFileTreeTest {
 protected:
  // The items of one week of one generation: "g<generation> i<index>", an hour
  // each, none reaching into another week.
  static void addGeneration(ItemList* list, int generation, std::int32_t week) {
    for (int i = 0; i < itemsOf(generation); ++i) {
      std::unique_ptr<Event> e = item("g" + std::to_string(generation) + " i" + std::to_string(i),
                                      generation * 100 + static_cast<int>(week % 10) * 10 + i,
                                      weekStart(week) + 86400 + 7200 * i);
      list->append(std::move(e));
    }
  }

  // The child's work: generations first .. first + count - 1, each replacing
  // every item of the weeks and written before the next one starts, every
  // third by the write-behind. Never returns.
  [[noreturn]] void writeGenerations(int first, int count) {
    freeCache(db_);  // a new process starts from the disk
    for (int generation = first; generation < first + count; ++generation) {
      TimeRange range = allWeeks();
      std::unique_ptr<ItemList> stored = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
      ItemList added;
      for (std::int32_t week : kWeeks) addGeneration(&added, generation, week);
      const bool behind = generation % 3 == 0;
      setwritedelay(db_, behind ? 60 : 0);
      if (applyChanges(db_, &added, stored.get(), CHANGE_FORCED) != 0) _exit(2);
      if (behind) {
        clock_.advance(60);
        if (runWriteBehind(db_) != 0) _exit(3);
      }
      if (db_->lastChange != TIME_UNSET) _exit(4);  // the generation was not written
    }
    _exit(0);
  }

  // Runs a child that writes `count` generations from `first`; with a delay
  // it is killed after that many microseconds. The child's exit status, or -1
  // when it was killed.
  int runChild(int first, int count, int delayMicros) {
    return testing::runKilledChild([&] { writeGenerations(first, count); }, delayMicros);
  }

  // Checks every week file and saved copy of the tree, then reads the weeks
  // into a fresh cache; each week must hold one whole generation, none older
  // than the one seen before (`seen`, updated) and none past `last`.
  void checkTree(std::map<std::int32_t, int>* seen, int last) {
    for (std::int32_t week : kWeeks) {
      SCOPED_TRACE(weekPath(week));
      EXPECT_FALSE(fs::exists(weekPath(week) + "BAD"));
      int onDisk = 0;
      for (const char* suffix : {"", "sav"}) {
        const std::string path = weekPath(week) + suffix;
        if (!fs::exists(path)) continue;
        WeekText text = readWeekText(path, week);
        EXPECT_EQ(text.problem, "") << path << ":\n" << readFile(path);
        EXPECT_LE(text.generation, last) << path;
        // A saved copy beside its file is the leftover of an install cut short
        // (the next write removes it); it stands for the week only while the
        // file itself is missing.
        if (onDisk != 0) continue;
        EXPECT_GE(text.generation, (*seen)[week]) << path;
        onDisk = text.generation;
      }
      if ((*seen)[week] > 0) {
        EXPECT_GT(onDisk, 0) << "a written week was lost";
      }
      (*seen)[week] = onDisk;
    }

    freeCache(db_);
    TimeRange range = allWeeks();
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    std::map<std::int32_t, int> counts;
    for (Event* e = items->first(); e != nullptr; e = items->next(e)) {
      const std::int32_t week = weekOfTime(e->start.seconds);
      EXPECT_EQ(e->title.rfind("g" + std::to_string((*seen)[week]) + " i", 0), 0u) << e->title;
      ++counts[week];
    }
    for (std::int32_t week : kWeeks) {
      const int generation = (*seen)[week];
      EXPECT_EQ(counts[week], generation > 0 ? itemsOf(generation) : 0) << weekPath(week);
    }
  }
};

TEST_F(WeekFileCrash, AKilledWriterLeavesEveryWeekFileWholeAndReadable) {
  std::mt19937 random(20241314);
  std::uniform_int_distribution<int> delay(0, kMaxDelayMicros);
  std::map<std::int32_t, int> seen;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const int first = 1 + kill * kGenerationsPerChild;
    const int status = runChild(first, kGenerationsPerChild, delay(random));
    ASSERT_TRUE(status == -1 || status == 0) << "the child failed with " << status;
    checkTree(&seen, first + kGenerationsPerChild - 1);
    if (HasFailure()) return;
  }

  // A writer that is left alone ends with its last generation in every week.
  const int first = 1 + kKills * kGenerationsPerChild;
  ASSERT_EQ(runChild(first, 3, -1), 0);
  checkTree(&seen, first + 2);
  for (std::int32_t week : kWeeks) EXPECT_EQ(seen[week], first + 2) << weekPath(week);
}

// A test outside a suite named ...Crash, which the clock runs would start,
// fails before it forks a child to kill.
TEST(KilledChild, IsRefusedOutsideACrashSuite) {
  static int status = 0;
  EXPECT_NONFATAL_FAILURE(status = testing::runKilledChild([] { _exit(0); }, -1),
                          "suite whose name ends in Crash, not KilledChild");
  EXPECT_EQ(status, -2);
}

// A flush that moves items between weeks, killed as it installs: once the
// next start finished the flush each item is there once, as it was moved,
// with no temporary left.
const std::int32_t kGiving = kFirstWeek;
const std::int32_t kTaking = kFirstWeek + 1;

// The write-behind's flush, once its delay has passed, under these calls.
void flushBehind(dbdom* db, testing::FakeClock* clock, const SystemCalls& calls) {
  testing::ScopedSystemCalls scoped(calls);
  clock->advance(900);
  runWriteBehind(db);
}

class CutFlushCrash : public testing::WeekFileTreeTest {
 protected:
  // Ids -> (start, end) of every item in the two weeks as the disk holds them.
  testing::ItemPlacement onDisk() {
    freeCache(db_);
    TimeRange range = weekRange(kGiving);
    range.end = weekRange(kTaking).end;
    testing::ItemPlacement found = testing::placedIn(db_, range);
    freeCache(db_);
    return found;
  }
};

TEST_F(CutFlushCrash, AnItemMovedToTheNextWeekIsNeverLost) {
  const std::int32_t boundary = weekStart(kTaking);
  struct Placed {
    const char* title;
    std::int32_t start;
    std::int32_t length;
  };
  // Moved an hour later: wholly into the next week, onto the boundary, or
  // staying in the first week; one of the next week stays where it is.
  const Placed placed[] = {
      {"into the next week", boundary - 1800, 1200},
      {"into the next week too", boundary - 2400, 1800},
      {"onto the boundary", boundary - 5400, 3600},
      {"staying", boundary - 86400, 3600},
      {"in the next week", boundary + 86400, 3600},
  };
  std::map<std::int32_t, std::pair<std::int32_t, std::int32_t>> moved;  // id -> new times
  {
    ItemList list;
    std::int32_t id = 100;
    for (const Placed& p : placed) {
      const bool moves = p.start < boundary;
      moved[id] = {p.start + (moves ? 3600 : 0), p.start + p.length + (moves ? 3600 : 0)};
      list.append(item(p.title, id++, p.start, p.length));
    }
    ASSERT_EQ(applyChanges(db_, &list, nullptr, CHANGE_FORCED), 0);
    ASSERT_EQ(db_->lastChange, TIME_UNSET);
  }
  const auto before = onDisk();
  ASSERT_EQ(before.size(), moved.size());

  struct Case {
    const char* name;
    std::string killedAfter;  // the rename to this path ends the writer
  };
  const Case cases[] = {
      {"killed once the first week is installed", ""},
      {"killed once the flush named its weeks", "list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the items as they were written.
    freeCache(db_);
    for (const std::int32_t week : {kGiving, kTaking}) {
      std::filesystem::remove(weekPath(week) + "TMP");
    }
    {
      ItemList again;
      for (const auto& [id, times] : before) {
        const Placed& p = placed[id - 100];
        again.append(item(p.title, id, p.start, p.length));
      }
      TimeRange range = weekRange(kGiving);
      range.end = weekRange(kTaking).end;
      std::unique_ptr<ItemList> stored = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
      dropDuplicateItems(stored.get(), 1);
      ASSERT_EQ(applyChanges(db_, &again, stored.get(), CHANGE_FORCED), 0);
      ASSERT_EQ(onDisk(), before);
    }

    const std::string list = domains_.path("db/database/events/") + FLUSH_LIST_NAME;
    const std::string stop = c.killedAfter.empty() ? std::string() : list;
    const int status = testing::runKilledChild(
        [&] {
          freeCache(db_);
          setwritedelay(db_, 900);
          TimeRange range = weekRange(kGiving);
          std::unique_ptr<ItemList> stored = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
          ItemList later;
          for (Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
            std::unique_ptr<Event> copy = evdup(e);
            copy->start.seconds += 3600;
            copy->end.seconds += 3600;
            later.append(std::move(copy));
          }
          if (applyChanges(db_, &later, stored.get(), CHANGE_FORCED) != 0) _exit(2);
          SystemCalls calls = realSystemCalls();
          calls.rename = [&](const char* from, const char* to) {
            const int result = ::rename(from, to);
            const std::string target = to;
            const bool week = target == weekPath(kGiving) || target == weekPath(kTaking);
            if (result == 0 && (stop.empty() ? week : target == stop)) ::raise(SIGKILL);
            return result;
          };
          flushBehind(db_, &clock_, calls);
          _exit(3);  // never killed
        },
        -1);
    ASSERT_EQ(status, -1) << "the writer was not killed";

    // The next start finishes the flush: each item once, as it was moved.
    testing::LogCapture log;
    setserverdb(db_, 1);
    db_->kind = DBDOM_OTHER;
    EXPECT_NE(log.text().find("of a flush cut short"), std::string::npos) << log.text();
    const auto after = onDisk();
    ASSERT_EQ(after.size(), moved.size());
    for (const auto& [id, times] : moved) {
      SCOPED_TRACE(placed[id - 100].title);
      ASSERT_EQ(after.count(id), 1u);
      EXPECT_EQ(after.at(id), (std::set<std::pair<std::int32_t, std::int32_t>>{times}));
    }
    // (A sav beside its week is the old text of an install cut short, which
    // the next write of that week removes.)
    for (const std::int32_t week : {kGiving, kTaking}) {
      EXPECT_FALSE(std::filesystem::exists(weekPath(week) + "TMP")) << weekPath(week);
    }
    EXPECT_FALSE(std::filesystem::exists(list));
  }
}

// Items moved between three neighbouring weeks in one write-behind: a swap
// (X from A to B, Y from B to A) and a chain (X from A to B, Y from B to C),
// each beside an item that stays. Wherever the flush fails or is killed,
// every item is in exactly one week file once the next start finished what
// was committed: the weeks hold all the moves or none of them.
const std::int32_t kWeekA = kFirstWeek;
const std::int32_t kWeekB = kFirstWeek + 1;
const std::int32_t kWeekC = kFirstWeek + 2;

using Move = testing::ItemMove;
using Placement = testing::ItemPlacement;

// How the chosen step of the flush goes.
enum class StepEnd {
  kFailsThenKilled,   // it fails (ENOSPC for a write, EIO else); the writer is killed after
  kFailsThenRetried,  // it fails; the writer flushes again, and then ends
  kKilledAfter,       // it succeeds, and the writer is killed at once
};

constexpr int kPastTheLastStep = 5;  // the child's exit status: no step left to choose
// The child's exit status when a folder sync failed after a rename: the
// program stops there, as the server does, and the next start decides.
constexpr int kStoppedUnsynced = 7;

class FlushStepsCrash : public testing::ItemMovesTest {
 protected:
  static TimeRange threeWeeks() {
    TimeRange range = weekRange(kWeekA);
    range.end = weekRange(kWeekC).end;
    return range;
  }

  std::int32_t startOf(const Move& m, bool moved) const override {
    return weekStart(moved ? m.to : m.from) + 86400 + 3600 * m.id;
  }

  Placement onDisk() {
    freeCache(db_);
    Placement found = testing::placedIn(db_, threeWeeks());
    freeCache(db_);
    return found;
  }

  // A new tree with the items where they start.
  void plant(const std::vector<Move>& moves) {
    ASSERT_NO_FATAL_FAILURE(plantItems(moves));
    ASSERT_EQ(onDisk(), placement(moves, false));
  }

  // Moves the items as one change, kept in the cache for the write-behind.
  void moveInCache(const std::vector<Move>& moves) {
    freeCache(db_);
    setwritedelay(db_, 900);
    TimeRange range = threeWeeks();
    std::unique_ptr<ItemList> stored = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    std::unique_ptr<ItemList> later = movedVersions(stored.get(), moves);
    if (applyChanges(db_, later.get(), stored.get(), CHANGE_FORCED) != 0) _exit(2);
    if (db_->lastChange == TIME_UNSET) _exit(3);  // written before the write-behind
  }

  // The writer: moves the items as one change and flushes it by the
  // write-behind, the step-th of its writes, fsyncs, renames and unlinks
  // ending as `end` says. Never returns.
  [[noreturn]] void moveAndFlush(const std::vector<Move>& moves, int step, StepEnd end) {
    moveInCache(moves);

    int steps = 0;
    bool reached = false;
    auto at = [&](int err, const std::function<long()>& call) -> long {
      if (steps++ != step) return call();
      reached = true;
      if (end != StepEnd::kKilledAfter) {
        errno = err;
        return -1;
      }
      const long result = call();
      ::raise(SIGKILL);
      return result;
    };
    SystemCalls calls;
    calls.write = [&](int fd, const void* data, size_t size) -> ssize_t {
      return at(ENOSPC, [&] { return ::write(fd, data, size); });
    };
    calls.fsync = [&](int fd) { return static_cast<int>(at(EIO, [&] { return ::fsync(fd); })); };
    calls.rename = [&](const char* from, const char* to) {
      return static_cast<int>(at(EIO, [&] { return ::rename(from, to); }));
    };
    calls.unlink = [&](const char* path) {
      return static_cast<int>(at(EIO, [&] { return ::unlink(path); }));
    };
    ProgramHooks hooks;
    hooks.onCommitUnsynced = [](dbdom*) { _exit(kStoppedUnsynced); };
    testing::ScopedHooks scopedHooks(hooks);
    flushBehind(db_, &clock_, calls);
    if (!reached) _exit(kPastTheLastStep);
    if (end == StepEnd::kFailsThenRetried) _exit(flushdb(db_, 1) == 0 ? 0 : 6);
    ::raise(SIGKILL);
    _exit(4);
  }
};

TEST_F(FlushStepsCrash, ASwapOrAChainLosesNothingWhereverTheFlushFailsOrIsKilled) {
  struct Case {
    const char* name;
    std::vector<Move> moves;
  };
  const Case cases[] = {
      {"a swap", {{1, kWeekA, kWeekB}, {2, kWeekB, kWeekA}, {3, kWeekA, kWeekA}}},
      {"a chain", {{1, kWeekA, kWeekB}, {2, kWeekB, kWeekC}, {3, kWeekC, kWeekC}}},
  };
  const std::pair<StepEnd, const char*> ends[] = {
      {StepEnd::kFailsThenKilled, "fails, then killed"},
      {StepEnd::kFailsThenRetried, "fails, then flushed again"},
      {StepEnd::kKilledAfter, "killed after it"},
  };
  const std::string list = domains_.path("db/database/events/") + FLUSH_LIST_NAME;
  const std::string aside = domains_.path("db/database/events/") + FLUSH_LIST_ASIDE_NAME;
  for (const Case& c : cases) {
    const Placement before = placement(c.moves, false);
    const Placement moved = placement(c.moves, true);
    for (const auto& [end, endName] : ends) {
      int step = 0;
      for (;; ++step) {
        SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step) + " " + endName);
        ASSERT_LT(step, 200) << "the flush takes no end of steps";
        plant(c.moves);
        // By value: clang 14 takes no structured binding into a lambda.
        const int status =
            testing::runKilledChild([&, end = end] { moveAndFlush(c.moves, step, end); }, -1);
        if (status == kPastTheLastStep) break;
        const bool stopped = status == kStoppedUnsynced && end != StepEnd::kKilledAfter;
        if (!stopped) {
          ASSERT_EQ(status, end == StepEnd::kFailsThenRetried ? 0 : -1);
        }

        freeCache(db_);
        setserverdb(db_, 1);  // the next start
        db_->kind = DBDOM_OTHER;
        const Placement after = onDisk();
        if (end == StepEnd::kFailsThenRetried && !stopped)
          EXPECT_EQ(after, moved) << "the next flush finishes the moves";
        else
          EXPECT_TRUE(after == before || after == moved) << "the moves are cut apart";
        EXPECT_FALSE(fs::exists(list));
        EXPECT_FALSE(fs::exists(aside));
        if (HasFailure()) return;
      }
      EXPECT_GT(step, 0) << "no call of the flush was seen";
    }
  }
}

// A crash takes back the names made in a directory since it was last
// synced. The writer is killed the moment its record is on the disk, every
// name not synced by then dropped: the record names no TMP that is gone, and
// the next start installs the moves.
TEST_F(FlushStepsCrash, ARecordOnTheDiskNamesNoTMPThatACrashTakesBack) {
  const std::vector<Move> moves = {{1, kWeekA, kWeekB}, {2, kWeekB, kWeekC}, {3, kWeekC, kWeekC}};
  plant(moves);
  const std::string events = domains_.path("db/database/events");
  const std::string list = events + "/" + FLUSH_LIST_NAME;
  const int status = testing::runKilledChild(
      [&] {
        moveInCache(moves);
        auto parent = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
        std::map<std::string, std::set<std::string>> unsynced;  // directory -> names made
        std::map<int, std::string> directories;                 // open descriptors
        SystemCalls calls;
        calls.open = [&](const char* path, int flags, mode_t mode) {
          const bool made = (flags & O_CREAT) != 0 && ::access(path, F_OK) != 0;
          const int fd = ::open(path, flags, mode);
          if (fd >= 0 && made) unsynced[parent(path)].insert(path);
          if (fd >= 0 && (flags & O_DIRECTORY) != 0) directories[fd] = path;
          return fd;
        };
        calls.mkdir = [&](const char* path, mode_t mode) {
          const int result = ::mkdir(path, mode);
          if (result == 0) unsynced[parent(path)].insert(path);
          return result;
        };
        calls.rename = [&](const char* from, const char* to) {
          const int result = ::rename(from, to);
          if (result == 0) unsynced[parent(to)].insert(to);
          return result;
        };
        calls.close = [&](int fd) {
          directories.erase(fd);
          return ::close(fd);
        };
        calls.fsync = [&](int fd) {
          const int result = ::fsync(fd);
          const auto directory = directories.find(fd);
          if (result != 0 || directory == directories.end()) return result;
          unsynced.erase(directory->second);
          if (directory->second == events && fs::exists(list)) {
            for (const auto& [in, names] : unsynced)
              for (const std::string& name : names) fs::remove_all(name);
            ::raise(SIGKILL);
          }
          return result;
        };
        flushBehind(db_, &clock_, calls);
        _exit(3);  // never killed
      },
      -1);
  ASSERT_EQ(status, -1) << "no record reached the disk";

  freeCache(db_);
  setserverdb(db_, 1);  // the next start
  db_->kind = DBDOM_OTHER;
  EXPECT_EQ(onDisk(), placement(moves, true)) << "the record names TMPs that are gone";
  EXPECT_FALSE(fs::exists(list));
}

// A flush whose install of week B failed leaves its record, naming A and B;
// the next flush, of A's new change, is killed while it writes A's TMP,
// before any record of its own. The next start installs no half-written TMP
// of A, and what the record committed is in both weeks.
TEST_F(FlushStepsCrash, ANewFlushKilledBeforeItsRecordLeavesTheCommittedWeeks) {
  plant({{1, kWeekA, kWeekA}, {2, kWeekB, kWeekB}});
  const std::string list = domains_.path("db/database/events/") + FLUSH_LIST_NAME;
  const std::string tmpA = weekPath(kWeekA) + "TMP";
  const std::string tmpB = weekPath(kWeekB) + "TMP";
  const int status = testing::runKilledChild(
      [&] {
        freeCache(db_);
        setwritedelay(db_, 900);
        auto add = [&](const char* title, std::int32_t id, std::int32_t week) {
          ItemList added;
          added.append(item(title, id, weekStart(week) + 2 * 86400));
          if (applyChanges(db_, &added, nullptr, CHANGE_FORCED) != 0)
            _exit(static_cast<int>(20 + id));
        };
        add("committed in A", 10, kWeekA);
        add("committed in B", 11, kWeekB);
        {
          SystemCalls calls;
          calls.rename = [&](const char* from, const char* to) {
            if (tmpB == from) return testing::failWith(EIO);
            return ::rename(from, to);
          };
          testing::ScopedSystemCalls scoped(calls);
          if (flushdb(db_, 1) != EIO || !fs::exists(list) || !fs::exists(tmpB)) _exit(4);
        }
        add("never committed", 12, kWeekA);
        int fdA = -1;
        SystemCalls calls;
        calls.open = [&](const char* path, int flags, mode_t mode) {
          const int fd = ::open(path, flags, mode);
          if (tmpA == path) fdA = fd;
          return fd;
        };
        calls.write = [&](int fd, const void* data, size_t size) -> ssize_t {
          if (fd != fdA) return ::write(fd, data, size);
          const ssize_t written = ::write(fd, data, size / 2);
          ::raise(SIGKILL);
          return written;
        };
        testing::ScopedSystemCalls scoped(calls);
        clock_.advance(900);
        flushdb(db_, 1);
        _exit(3);  // never killed
      },
      -1);
  ASSERT_EQ(status, -1) << "the writer was not killed";

  freeCache(db_);
  setserverdb(db_, 1);  // the next start
  db_->kind = DBDOM_OTHER;
  const Placement after = onDisk();
  auto at = [](std::int32_t week) {
    const std::int32_t start = weekStart(week) + 2 * 86400;
    return std::set<std::pair<std::int32_t, std::int32_t>>{{start, start + 3600}};
  };
  Placement expected = placement({{1, kWeekA, kWeekA}, {2, kWeekB, kWeekB}}, false);
  expected[10] = at(kWeekA);
  expected[11] = at(kWeekB);
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(fs::exists(list));
  EXPECT_FALSE(fs::exists(domains_.path("db/database/events/") + FLUSH_LIST_ASIDE_NAME));
}

class WrittenAtOnce : public testing::WeekFileTreeTest {};

// A change of one week written at once is answered stored only once a crash
// can no longer take it back.
TEST_F(WrittenAtOnce, AChangeAnsweredStoredOutlivesACrash) {
  struct Case {
    const char* name;
    std::int32_t neighbour;  // a week written (and synced) before, or 0
    std::int32_t week;
  };
  const Case cases[] = {
      {"a week of a half-year on the disk", kFirstWeek + 1, kFirstWeek},
      {"a week of a half-year made for it", 0, kFirstWeek + 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    const std::string events = domains_.path("db/database/events");
    fs::remove_all(events);
    fs::create_directories(events);
    setwritedelay(db_, 0);
    if (c.neighbour != 0) {
      ItemList planted;
      planted.append(item("neighbour", 1, weekStart(c.neighbour) + 86400));
      ASSERT_EQ(applyChanges(db_, &planted, nullptr, CHANGE_FORCED), 0);
    }
    testing::UnsyncedNames names;
    {
      testing::ScopedSystemCalls scoped(names.calls());
      ItemList added;
      added.append(item("answered stored", 2, weekStart(c.week) + 86400));
      ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_FORCED), 0);
    }
    names.crash();

    freeCache(db_);
    TimeRange range = weekRange(c.week);
    int unread = 0;
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY, &unread);
    EXPECT_EQ(unread, 0);
    int found = 0;
    for (Event* e = items->first(); e != nullptr; e = items->next(e)) found += e->id == 2 ? 1 : 0;
    EXPECT_EQ(found, 1) << "the change answered stored is gone after the crash";
    freeCache(db_);
  }
}

// Whether descriptor `fd` is the folder at `path`.
bool isFolder(int fd, const std::string& path) {
  struct stat st {};
  struct stat at {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ::stat(path.c_str(), &at) == 0 &&
         st.st_dev == at.st_dev && st.st_ino == at.st_ino;
}

// The names a crash takes back, with every sync of `folder` failing while
// `failing` says so.
SystemCalls unsyncedWithFailingFolder(const testing::UnsyncedNames& names, std::string folder,
                                      std::function<bool()> failing) {
  SystemCalls calls = names.calls();
  calls.fsync = [folder, failing, synced = calls.fsync](int fd) {
    if (isFolder(fd, folder) && failing()) return testing::failWith(EIO);
    return synced(fd);
  };
  return calls;
}

// What the program is told of a commit whose folder sync failed.
struct Told {
  int times = 0;
  bool dirty = true;      // every week of the change was dirty then
  bool standing = false;  // the commit record stood then
};

// A folder sync that fails once a change of one week was renamed into place
// (its week's folder, or the events folder for a half-year made for it): a
// crash may take the change back or not, and no later sync says which. The
// program is told before anything is answered, the week still dirty for its
// rescue copy; the folders put back as they last reached the disk, the start
// serves none of the change.
TEST_F(WrittenAtOnce, AFolderSyncThatFailsAfterTheRenameIsToldBeforeAnyAnswer) {
  struct Case {
    const char* name;
    std::int32_t week;
    bool eventsFolder;  // the events folder's sync fails, else the week's folder's
  };
  const Case cases[] = {
      {"the week's folder", kFirstWeek, false},
      {"the events folder, for a half-year made for the week", kFirstWeek + 26, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    const std::string events = domains_.path("db/database/events");
    fs::remove_all(events);
    fs::create_directories(events);
    setwritedelay(db_, 0);
    ItemList planted;
    planted.append(item("neighbour", 1, weekStart(kFirstWeek + 1) + 86400));
    ASSERT_EQ(applyChanges(db_, &planted, nullptr, CHANGE_FORCED), 0);

    testing::UnsyncedNames names;
    const std::string folder =
        c.eventsFolder ? events : events + "/" + hexPathPart(halfYearOfWeek(c.week));
    Told told;
    ProgramHooks hooks;
    hooks.onCommitUnsynced = [&](dbdom* d) {
      ++told.times;
      const dbf* file = getWeekFile(getHalfYear(d, halfYearOfWeek(c.week)), c.week);
      told.dirty = file != nullptr && file->dirty != 0;
      names.crash();  // the power cut, before any answer
    };
    {
      testing::ScopedHooks scopedHooks(hooks);
      testing::ScopedSystemCalls scoped(
          unsyncedWithFailingFolder(names, folder, [] { return true; }));
      ItemList added;
      added.append(item("at stake", 2, weekStart(c.week) + 86400));
      applyChanges(db_, &added, nullptr, CHANGE_FORCED);
    }
    EXPECT_EQ(told.times, 1) << "a sync that failed is answered as one that worked";
    EXPECT_TRUE(told.dirty) << "the week's text is kept nowhere";

    freeCache(db_);
    TimeRange range = weekRange(c.week);
    int unread = 0;
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY, &unread);
    EXPECT_EQ(unread, 0);
    for (Event* e = items->first(); e != nullptr; e = items->next(e)) EXPECT_NE(e->id, 2);
    freeCache(db_);
  }
}

// A change of two weeks whose events folder's sync fails right after the
// commit record's rename: the program is told before any answer, the record
// standing with its texts. A crash then decides: the start installs the
// whole change when the record reached the disk, and none of it when not.
TEST_F(WrittenAtOnce, ARecordWhoseFolderSyncFailsIsToldAndTheStartDecides) {
  struct Case {
    const char* name;
    bool crash;  // the record's name is taken back
  };
  const Case cases[] = {
      {"the record reached the disk", false},
      {"a crash took the record back", true},
  };
  const std::int32_t weeks[] = {kFirstWeek, kFirstWeek + 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    const std::string events = domains_.path("db/database/events");
    const std::string list = events + "/" + FLUSH_LIST_NAME;
    fs::remove_all(events);
    fs::create_directories(events);
    setwritedelay(db_, 0);

    testing::UnsyncedNames names;
    Told told;
    ProgramHooks hooks;
    hooks.onCommitUnsynced = [&](dbdom* d) {
      ++told.times;
      for (const std::int32_t week : weeks) {
        const dbf* file = getWeekFile(getHalfYear(d, halfYearOfWeek(week)), week);
        if (file == nullptr || file->dirty == 0) told.dirty = false;
      }
      told.standing = fs::exists(list);
      if (c.crash) names.crash();
    };
    {
      testing::ScopedHooks scopedHooks(hooks);
      testing::ScopedSystemCalls scoped(
          unsyncedWithFailingFolder(names, events,
                                    [&] { return told.times == 0 && fs::exists(list); }));
      ItemList added;
      added.append(item("first", 2, weekStart(weeks[0]) + 86400));
      added.append(item("second", 3, weekStart(weeks[1]) + 86400));
      applyChanges(db_, &added, nullptr, CHANGE_FORCED);
    }
    EXPECT_EQ(told.times, 1) << "a record not known to be on the disk is taken as none";
    EXPECT_TRUE(told.dirty);
    EXPECT_TRUE(told.standing) << "a record that may be on the disk is removed";

    freeCache(db_);
    setserverdb(db_, 1);  // the next start
    db_->kind = DBDOM_OTHER;
    TimeRange range = weekRange(weeks[0]);
    range.end = weekRange(weeks[1]).end;
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    std::map<std::int32_t, int> found;
    for (Event* e = items->first(); e != nullptr; e = items->next(e)) ++found[e->id];
    const int expected = c.crash ? 0 : 1;
    EXPECT_EQ(found[2], expected);
    EXPECT_EQ(found[3], expected);
    EXPECT_FALSE(fs::exists(list));
    freeCache(db_);
  }
}

// A change of two weeks, each in its own half-year, written under a commit
// record: installed by the flush that wrote it, or by the start that found
// the record after an install failed. Both sync the folders of the weeks
// they installed before the record goes: a crash right after leaves each
// week with its new text.
TEST_F(WrittenAtOnce, WeeksInstalledUnderARecordOutliveACrash) {
  struct Case {
    const char* name;
    bool startFinishes;  // the second week's install fails; the start installs it
  };
  const Case cases[] = {
      {"the flush's own commit", false},
      {"the start's finish of the record", true},
  };
  const std::int32_t weeks[] = {kFirstWeek, kFirstWeek + 26};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    const std::string events = domains_.path("db/database/events");
    fs::remove_all(events);
    fs::create_directories(events);
    setwritedelay(db_, 0);
    testing::UnsyncedNames names;
    {
      SystemCalls calls = names.calls();
      if (c.startFinishes) {
        calls.rename = [second = weekPath(weeks[1]) + "TMP", rename = calls.rename](
                           const char* from, const char* to) {
          return second == from ? testing::failWith(EIO) : rename(from, to);
        };
      }
      testing::ScopedSystemCalls scoped(calls);
      ItemList added;
      added.append(item("first", 2, weekStart(weeks[0]) + 86400));
      added.append(item("second", 3, weekStart(weeks[1]) + 86400));
      applyChanges(db_, &added, nullptr, CHANGE_FORCED);
    }
    freeCache(db_);
    if (c.startFinishes) {
      ASSERT_TRUE(fs::exists(events + "/" + FLUSH_LIST_NAME));
      testing::ScopedSystemCalls scoped(names.calls());
      EXPECT_EQ(finishCutFlush(db_), 1);
    }
    names.crash();

    freeCache(db_);
    setserverdb(db_, 1);  // the start after the crash
    db_->kind = DBDOM_OTHER;
    for (const std::int32_t week : weeks) {
      SCOPED_TRACE(weekPath(week));
      TimeRange range = weekRange(week);
      std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
      int found = 0;
      for (Event* e = items->first(); e != nullptr; e = items->next(e)) ++found;
      EXPECT_EQ(found, 1) << "the week lost its new text";
    }
    freeCache(db_);
  }
}


// A folder sync that fails after weeks were put in place under a record (by
// the flush's own close, or by the finishing of a record left standing, at a
// start or at a later flush) reaches the program before anything is
// answered, the record standing and each week of the change still dirty.
TEST_F(WrittenAtOnce, AFolderSyncThatFailsAfterInstallsUnderARecordIsTold) {
  enum class Finisher { kClose, kStart, kFlush };
  struct Case {
    const char* name;
    Finisher finisher;
  };
  const Case cases[] = {
      {"the flush's close", Finisher::kClose},
      {"the start's finishing of the record", Finisher::kStart},
      {"a later flush's finishing of the record", Finisher::kFlush},
  };
  const std::int32_t weeks[] = {kFirstWeek, kFirstWeek + 26};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    const std::string events = domains_.path("db/database/events");
    const std::string list = events + "/" + FLUSH_LIST_NAME;
    fs::remove_all(events);
    fs::create_directories(events);
    setwritedelay(db_, 0);
    // The week whose folder's sync fails once it is put in place: the first
    // week in the flush's own commit, else the second, whose install failed.
    const std::int32_t failing = c.finisher == Finisher::kClose ? weeks[0] : weeks[1];
    const std::string failingTmp = weekPath(failing) + "TMP";
    const std::string folder = events + "/" + hexPathPart(halfYearOfWeek(failing));
    testing::UnsyncedNames names;
    Told told;
    ProgramHooks hooks;
    hooks.onCommitUnsynced = [&](dbdom* d) {
      ++told.times;
      const dbf* file = getWeekFile(getHalfYear(d, halfYearOfWeek(failing)), failing);
      told.dirty = c.finisher == Finisher::kStart || (file != nullptr && file->dirty != 0);
      told.standing = fs::exists(list);
    };
    testing::ScopedHooks scopedHooks(hooks);
    const SystemCalls failingSync = unsyncedWithFailingFolder(names, folder, [&] {
      return told.times == 0 && fs::exists(list) && !fs::exists(failingTmp);
    });
    {
      SystemCalls calls = failingSync;
      if (c.finisher != Finisher::kClose) {
        calls.rename = [failingTmp, rename = calls.rename](const char* from, const char* to) {
          return failingTmp == from ? testing::failWith(EIO) : rename(from, to);
        };
      }
      testing::ScopedSystemCalls scoped(calls);
      ItemList added;
      added.append(item("first", 2, weekStart(weeks[0]) + 86400));
      added.append(item("second", 3, weekStart(weeks[1]) + 86400));
      applyChanges(db_, &added, nullptr, CHANGE_FORCED);
    }
    if (c.finisher != Finisher::kClose) {
      ASSERT_EQ(told.times, 0);
      ASSERT_TRUE(fs::exists(list));
      testing::ScopedSystemCalls scoped(failingSync);
      if (c.finisher == Finisher::kStart) {
        freeCache(db_);
        EXPECT_EQ(finishCutFlush(db_), -1);
      } else {
        EXPECT_NE(flushdb(db_, 1), 0);
      }
    }
    EXPECT_EQ(told.times, 1) << "a sync that failed is answered as one that worked";
    EXPECT_TRUE(told.dirty) << "the week's text is kept nowhere";
    EXPECT_TRUE(told.standing) << "a record whose installs may not be on the disk is removed";
    freeCache(db_);
  }
}

}  // namespace
}  // namespace tallro
