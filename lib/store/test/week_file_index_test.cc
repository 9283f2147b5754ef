// The per-week index of cached chains: after every kind of change a fetch
// through it finds what a plain walk over the week's chains finds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/time_ranges.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/item_text_records.h"
#include "store/todo_cache_carry.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/file_times.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::failingInstall;
using testing::LogCapture;
using testing::ScopedSystemCalls;
using testing::setMtime;

namespace fs = std::filesystem;

const std::int32_t kFirstWeek = weekOfTime(1710331200);  // 13 March 2024
constexpr int kWeeks = 4;
constexpr int kUserCount = 140;
// Invitees are drawn from these; each pair u, u + 128 shares its index bit.
const int kInvitees[] = {0, 1, 2, 7, 128, 129, 130, 135};

class WeekFileIndex : public testing::WeekFileTreeTest {
 protected:
  WeekFileIndex() : random_(18) {
    std::unique_ptr<UserList> list = NewUserList();
    for (int u = 0; u < kUserCount; ++u) {
      const std::string name = "user" + std::to_string(u);
      NewUlistEntry(db_, list.get(), name.c_str(), name.c_str(), "", name.c_str(), 0, -1);
    }
    db_->newUsers = std::move(list);
    EffectUserChanges(db_, db_);
    // Changes stay in the cache until a step flushes them.
    setwritedelay(db_, 3600);
  }

  int draw(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }

  TimeRange allWeeks() const {
    TimeRange range = weekRange(kFirstWeek);
    range.end = weekRange(kFirstWeek + kWeeks - 1).end;
    return range;
  }

  dbf* weekFile(std::int32_t week) {
    return getWeekFile(getHalfYear(db_, halfYearOfWeek(week)), week);
  }

  std::unique_ptr<Event> randomItem(const std::string& title) {
    const std::int32_t start = weekStart(kFirstWeek) + draw(kWeeks * 7 * 24) * 3600 - 7200;
    // Mostly short; some last days and so lie in two or three week files.
    const std::int32_t length = draw(4) == 0 ? draw(12) * 86400 + 3600 : (1 + draw(6)) * 1800;
    std::unique_ptr<Event> e = item(title, 1000 + draw(100000), start, length);
    e->type = draw(5) == 0 ? ITEM_REMINDER : ITEM_EVENT;
    e->owner = kInvitees[draw(std::size(kInvitees))];
    e->invitees = UserSet{};
    setbit(&e->invitees, e->owner);
    for (int more = draw(3); more > 0; --more) setbit(&e->invitees, kInvitees[draw(8)]);
    return e;
  }

  // A copy of a random cached chain of the weeks; null when they hold none.
  std::unique_ptr<Event> randomCachedItem() {
    TimeRange range = allWeeks();
    std::vector<Event*> chains;
    visitRangeItems(db_, &range, nullptr, ITEM_ANY, [&](Event* e) { chains.push_back(e); });
    return chains.empty() ? nullptr : evdup(chains[draw(static_cast<int>(chains.size()))]);
  }

  // Another process replaces the week's file: random items, sometimes one
  // twice, written by the store's own formatter.
  void rewriteWeekOnDisk(std::int32_t week, int step) {
    const std::string path = weekPath(week);
    fs::create_directories(fs::path(path).parent_path());
    std::FILE* stream = std::fopen(path.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    TimeRange range = weekRange(week);
    writeWeekHeader(stream, &range, filePrinter);
    const int count = draw(6);
    std::unique_ptr<Event> previous;
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<Event> e =
          randomItem("disk " + std::to_string(step) + "-" + std::to_string(i));
      const std::int32_t length = e->end.seconds - e->start.seconds;
      e->start.seconds = weekStart(week) + draw(7 * 24) * 3600;
      e->end.seconds = e->start.seconds + length;
      if (previous != nullptr && draw(3) == 0) e = evdup(previous.get());  // a repeat
      writeEvText(stream, e.get(), &range.start, filePrinter);
      previous = std::move(e);
    }
    writeCountLine(stream, count, filePrinter);
    std::fclose(stream);
    // A time of its own, so that the next walk sees the change.
    setMtime(path, 1600000000 + step);
    setMtime(fs::path(path).parent_path().string(), 1600000000 + step);
  }

  // A week file whose head is another week's: the read refuses it.
  void spoilWeekOnDisk(std::int32_t week, int step) {
    const std::string path = weekPath(week);
    fs::create_directories(fs::path(path).parent_path());
    std::FILE* stream = std::fopen(path.c_str(), "w");
    ASSERT_NE(stream, nullptr);
    TimeRange other = weekRange(week + 10);
    writeWeekHeader(stream, &other, filePrinter);
    writeCountLine(stream, 0, filePrinter);
    std::fclose(stream);
    setMtime(path, 1600000000 + step);
    setMtime(fs::path(path).parent_path().string(), 1600000000 + step);
  }

  // The chains a walk over the week files' lists selects, in fetch order.
  std::vector<Event*> plainWalk(const TimeRange& range, const UserSet* users, int type) {
    std::vector<Event*> found;
    walkWeekFiles(
        db_, &range,
        [&](dbf* file) {
          if (file->unread) return 1;
          for (Event* c = file->first(); c != nullptr; c = file->following(c)) {
            if (type != ITEM_ANY && c->type != type) continue;
            if (users != nullptr && !overlapbits(&c->invitees, users)) continue;
            TimeRange span{c->start, c->end};
            if (ItemOverlapsRange(c->type, &span, &range)) found.push_back(c);
          }
          return 0;
        },
        1);
    return found;
  }

  std::vector<Event*> indexFetch(const TimeRange& range, const UserSet* users, int type) {
    std::vector<Event*> found;
    visitRangeItems(db_, &range, users, type, [&](Event* e) { found.push_back(e); });
    return found;
  }

  // Every cached week's count is its list's length, and every user's fetch
  // (and one of several users, and one of all) equals the walk.
  void expectIndexExact(int step) {
    SCOPED_TRACE("after step " + std::to_string(step));
    for (dbd* h = db_->dirsFirst; h != nullptr; h = h->next) {
      for (dbf* f = h->filesFirst; f != nullptr; f = f->next) {
        int length = 0;
        for (Event* c = f->first(); c != nullptr; c = f->following(c)) ++length;
        ASSERT_EQ(length, f->count) << f->path;
      }
    }
    TimeRange range = allWeeks();
    if (draw(2) == 0) {  // a part of the weeks
      range.start.seconds += draw(kWeeks * 7) * 86400;
      range.end.seconds = range.start.seconds + (1 + draw(10)) * 86400;
    }
    const int type = draw(3) == 0 ? ITEM_REMINDER : ITEM_ANY;
    std::vector<UserSet> sets;
    for (int u : kInvitees) {
      sets.emplace_back();
      setbit(&sets.back(), u);
    }
    sets.emplace_back();  // nobody
    setbit(&sets.back(), 50);
    sets.emplace_back();  // two users
    setbit(&sets.back(), 2);
    setbit(&sets.back(), 135);
    for (const UserSet& users : sets)
      ASSERT_EQ(indexFetch(range, &users, type), plainWalk(range, &users, type));
    ASSERT_EQ(indexFetch(range, nullptr, type), plainWalk(range, nullptr, type));
  }

  std::mt19937 random_;
};

TEST_F(WeekFileIndex, FetchesThroughTheIndexEqualAPlainWalkAfterEveryKindOfChange) {
  LogCapture log;  // refused reads and failed writes are logged
  int changes = 0;
  for (int step = 0; step < 400; ++step) {
    const std::int32_t week = kFirstWeek + draw(kWeeks);
    switch (draw(12)) {
      case 0:
      case 1:
      case 2: {  // add
        std::unique_ptr<Event> e = randomItem("item " + std::to_string(step));
        changes += addItem(db_, e.get()) == 0;
        break;
      }
      case 3: {  // delete
        if (std::unique_ptr<Event> e = randomCachedItem()) changes += deleteItem(db_, e.get()) == 0;
        break;
      }
      case 4: {  // modify: new invitees, times or title
        std::unique_ptr<Event> old = randomCachedItem();
        if (old == nullptr) break;
        std::unique_ptr<Event> changed = evdup(old.get());
        if (draw(2) == 0) setbit(&changed->invitees, kInvitees[draw(8)]);
        if (draw(2) == 0) clearbit(&changed->invitees, kInvitees[draw(8)]);
        if (countbits(&changed->invitees) == 0) setbit(&changed->invitees, changed->owner);
        if (draw(2) == 0) {
          changed->start.seconds += (draw(5) - 2) * 86400;
          changed->end.seconds += (draw(5) - 2) * 86400;
        }
        changed->title += "'";
        changes +=
            modifyItem(db_, changed.get(), old.get(), draw(2) == 0 ? changed->owner : -1) == 0;
        break;
      }
      case 5:  // another process replaced the file
        rewriteWeekOnDisk(week, step);
        break;
      case 6:  // duplicate removal in the cache
        rewriteWeekOnDisk(week, step);
        loadWeekFiles(db_, &weekFile(week)->range);
        dropDupTodosInFile(weekFile(week));
        break;
      case 7:  // a carried to-do copied into the next week
        if (Event* first = weekFile(week)->first()) {
          first->workMark = 1;
          TimeRange next = weekRange(week + 1);
          loadWeekFiles(db_, &next);
          copyCarriedTodos(weekFile(week + 1), weekFile(week));
        }
        break;
      case 8:  // cache clears
        if (draw(3) == 0)
          freeCache(db_);
        else if (draw(2) == 0)
          invalidateCache(db_, 0);
        else
          flushAndClearCache(db_, 0);
        break;
      case 9: {  // a change whose write fails: the week stays dirty
        std::unique_ptr<Event> e = randomItem("unwritten " + std::to_string(step));
        addItem(db_, e.get());
        ScopedSystemCalls calls(failingInstall());
        flushdb(db_, 1);
        break;
      }
      case 10:  // a file the read refuses
        spoilWeekOnDisk(week, step);
        break;
      default:
        flushdb(db_, 1);
        break;
    }
    expectIndexExact(step);
    if (HasFatalFailure()) return;
  }
  // Most changes went in: the sequence did not run on empty or refused weeks.
  EXPECT_GT(changes, 100);
}

}  // namespace
}  // namespace tallro
