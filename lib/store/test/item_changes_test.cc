// Applying item changes to the week files of a real database tree.
#include "store/item_changes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "runtime/file_status.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/lock_files.h"
#include "store/name_tables.h"
#include "store/popup_entries.h"
#include "store/todo_cache_carry.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/file_times.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/no_free_descriptor.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/text_counts.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

// The week's index by user holds, for each user, exactly the chains of the
// list that invite him, in list order.
void expectUserIndexInStep(const dbf* file) {
  for (std::size_t u = 0; u < file->byUser.size(); ++u) {
    std::vector<Event*> walked;
    for (Event* e = file->first(); e != nullptr; e = file->following(e))
      if (e->invitees.test(static_cast<int>(u))) walked.push_back(e);
    EXPECT_EQ(file->byUser[u], walked) << "user " << u;
  }
}

using testing::FakeClock;
using testing::ScopedDomains;
using testing::Utc;

namespace fs = std::filesystem;

const std::int32_t kWednesday = Utc(2024, 3, 13, 12);
const std::int32_t kWeek = weekOfTime(kWednesday);

class ItemChanges : public testing::WeekFileTreeTest {
 protected:
  using WeekFileTreeTest::item;
  static std::unique_ptr<Event> item(const std::string& title, std::int32_t id) {
    return WeekFileTreeTest::item(title, id, kWednesday);
  }

  static std::unique_ptr<ItemList> listOf(std::vector<std::unique_ptr<Event>> items) {
    auto list = std::make_unique<ItemList>();
    for (auto& e : items) list->append(std::move(e));
    return list;
  }

  dbf* fileOf(std::int32_t week) {
    return getWeekFile(getHalfYear(db_, halfYearOfWeek(week)), week);
  }

  // The titles cached in a week file, in file order.
  std::vector<std::string> cachedTitles(std::int32_t week) {
    TimeRange range = weekRange(week);
    loadWeekFiles(db_, &range);
    std::vector<std::string> titles;
    dbf* file = fileOf(week);
    for (Event* e = file->first(); e != nullptr; e = file->following(e)) titles.push_back(e->title);
    return titles;
  }

  // The titles of a week as read back from disk into an empty cache.
  std::vector<std::string> diskTitles(std::int32_t week) {
    freeCache(db_);
    return cachedTitles(week);
  }

  // An empty database: no cached and no stored week files.
  void clearEvents() {
    freeCache(db_);
    for (const auto& entry : fs::directory_iterator(domains_.path("db/database/events")))
      fs::remove_all(entry.path());
  }

  // "first" in kWeek and "second" in the week after, each week file padded
  // past 3 MiB with lines that end no record.
  void storeTwoLargeWeeks() {
    ASSERT_EQ(add(item("first", 70)), 0);
    ASSERT_EQ(add(item("second", 71, kWednesday + 7 * 86400)), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    const std::string filler(79, 'x');
    for (std::int32_t week : {kWeek, kWeek + 1}) {
      std::string text = testing::readFile(weekPath(week));
      while (text.size() < (std::size_t{3} << 20)) text += filler + "\n";
      testing::writeFile(weekPath(week), text);
    }
  }

  // The row a stored item naming "dave", whom the users list lacks, gives him.
  std::int32_t unlistedDave() {
    const CurrentDomainScope scope(db_);
    return storeduserid("dave");
  }

  // The row of a group that an old slip left in stored items.
  std::int32_t groupRow(const char* name) {
    const CurrentDomainScope scope(db_);
    const std::int32_t row = useridbynameadd(name);
    setbit(db_->groupNames.get(), row);
    return row;
  }

  // Stores the item as it is (addItem would give it a new creation time).
  int add(std::unique_ptr<Event> e) {
    ItemList added;
    added.append(std::move(e));
    return applyChanges(db_, &added, nullptr, CHANGE_PLAIN);
  }
  // Stores the item as the week files hold it from before, also where it
  // names a user taken out, for whom no client's change makes anything.
  int addAsStored(std::unique_ptr<Event> e) {
    ItemList added;
    added.append(std::move(e));
    return applyChanges(db_, &added, nullptr, CHANGE_NO_CHECK);
  }
  // A client's change of `read` into `fresh`: as lists of the added and the
  // removed versions, or as one modify.
  int replace(const Event& fresh, const Event& read, bool asLists) {
    if (!asLists) {
      const std::unique_ptr<Event> newItem = evdup(&fresh), oldItem = evdup(&read);
      return modifyItem(db_, newItem.get(), oldItem.get(), 0);
    }
    ItemList added, removed;
    added.append(evdup(&fresh));
    removed.append(evdup(&read));
    return applyChanges(db_, &added, &removed, 0);
  }
};

TEST_F(ItemChanges, AddDeleteAndReplaceAcrossWeekBoundaries) {
  setwritedelay(db_, 60);
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  struct Case {
    const char* name;
    std::int32_t start;
    std::int32_t length;
    std::vector<std::int32_t> weeks;
  };
  const Case cases[] = {
      {"inside one week", kWednesday, 3600, {kWeek}},
      {"over the week's end", saturday23, 7200, {kWeek, kWeek + 1}},
      {"ending at the next week's start", saturday23, 3600, {kWeek}},
      {"over three weeks", kWednesday, 14 * 86400, {kWeek, kWeek + 1, kWeek + 2}},
  };
  std::int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    clearEvents();
    ++id;
    ASSERT_EQ(add(item("trip", id, c.start, c.length)), 0);
    for (std::int32_t w = kWeek - 1; w <= kWeek + 3; ++w) {
      bool inWeek = std::find(c.weeks.begin(), c.weeks.end(), w) != c.weeks.end();
      EXPECT_EQ(cachedTitles(w),
                inWeek ? std::vector<std::string>{"trip"} : std::vector<std::string>{})
          << "week " << w;
      if (inWeek) {
        EXPECT_EQ(fileOf(w)->dirty, 1);
      }
    }
    ASSERT_EQ(flushdb(db_, 1), 0);
    for (std::int32_t w : c.weeks) EXPECT_EQ(diskTitles(w), std::vector<std::string>{"trip"});

    // Replaced by a version one week later: gone from the old weeks, in the new.
    std::unique_ptr<Event> old = item("trip", id, c.start, c.length);
    std::unique_ptr<Event> moved = item("trip moved", id, c.start + 7 * 86400, c.length);
    ASSERT_EQ(modifyItem(db_, moved.get(), old.get(), -1), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    for (std::int32_t w = kWeek - 1; w <= kWeek + 4; ++w) {
      bool inNew = std::find(c.weeks.begin(), c.weeks.end(), w - 1) != c.weeks.end();
      EXPECT_EQ(diskTitles(w),
                inNew ? std::vector<std::string>{"trip moved"} : std::vector<std::string>{})
          << "week " << w;
    }

    ASSERT_EQ(deleteItem(db_, moved.get()), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    for (std::int32_t w : c.weeks) EXPECT_EQ(diskTitles(w + 1), std::vector<std::string>{});
  }
}

TEST_F(ItemChanges, InsertsInOrderOfStartThenEndAndKeepsOneCopy) {
  setwritedelay(db_, 60);
  ASSERT_EQ(add(item("late", 1, kWednesday + 7200)), 0);
  ASSERT_EQ(add(item("early", 2, kWednesday - 7200)), 0);
  ASSERT_EQ(add(item("same start, longer", 3, kWednesday, 7200)), 0);
  ASSERT_EQ(add(item("same start, shorter", 4, kWednesday, 1800)), 0);
  // The same item again at its place stays once.
  std::unique_ptr<Event> again = item("late", 1, kWednesday + 7200);
  ItemList added;
  added.append(evdup(again.get()));
  ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
  EXPECT_EQ(cachedTitles(kWeek), (std::vector<std::string>{"early", "same start, shorter",
                                                           "same start, longer", "late"}));
  dbf* file = fileOf(kWeek);
  EXPECT_EQ(file->count, 4);
  ASSERT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(file->expectedSize, static_cast<std::int32_t>(fileSize(weekPath(kWeek))));
  EXPECT_EQ(diskTitles(kWeek), (std::vector<std::string>{"early", "same start, shorter",
                                                         "same start, longer", "late"}));
}

// A week file keeps one chain of an item: of one identity (id, kind and
// creation time) the insertion leaves out the one next to it, and of one item
// key (id, creation time, owner and title) the to-do carry drops the later
// ones at the next start. A change that would leave a second one beside the
// first is refused and changes nothing; the same item again at its place, an
// item of another creation time, and a replacement of the stored version go
// in. What went in is what the files give back, and the carry drops none of
// it.
TEST_F(ItemChanges, ASecondChainOfAnItemKeyInAWeekIsRefused) {
  setwritedelay(db_, 60);
  const std::int32_t twoHours = 7200;
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  auto twin = [](std::int32_t start, std::int32_t length = 3600) {
    return item("Twin", 4242, start, length);
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Event>()> stored;
    std::function<int(dbdom*)> change;
    int result;
    std::vector<std::int32_t> starts;  // of the week's chains afterwards, in file order
  };
  auto added = [](std::vector<std::unique_ptr<Event>> items, ItemList* removed = nullptr,
                  int mode = CHANGE_PLAIN) {
    return [items = std::make_shared<std::vector<std::unique_ptr<Event>>>(std::move(items)),
            removed, mode](dbdom* d) {
      ItemList list;
      for (const std::unique_ptr<Event>& e : *items) list.append(evdup(e.get()));
      return applyChanges(d, &list, removed, mode);
    };
  };
  auto one = [](std::unique_ptr<Event> e) {
    std::vector<std::unique_ptr<Event>> v;
    v.push_back(std::move(e));
    return v;
  };
  auto two = [](std::unique_ptr<Event> a, std::unique_ptr<Event> b) {
    std::vector<std::unique_ptr<Event>> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
  };
  auto stored = [&] { return twin(kWednesday); };
  auto none = [] { return std::unique_ptr<Event>(); };
  ItemList linkedRemoval;
  linkedRemoval.append(item("Twin", 4242, kWednesday - 86400));  // other times: linked match
  const Case cases[] = {
      {"two hours later", stored, added(one(twin(kWednesday + twoHours))), -1, {kWednesday}},
      {"two hours earlier", stored, added(one(twin(kWednesday - twoHours))), -1, {kWednesday}},
      {"at its place, a minute longer",
       stored,
       added(one(twin(kWednesday, 3660))),
       -1,
       {kWednesday}},
      {"as a to-do",
       stored,
       [&](dbdom* d) {
         std::unique_ptr<Event> todo = twin(kWednesday + twoHours);
         todo->type = ITEM_TODO;
         return added(one(std::move(todo)))(d);
       },
       -1,
       {kWednesday}},
      {"at its place with another answer",
       stored,
       [&](dbdom* d) {
         std::unique_ptr<Event> answered = twin(kWednesday);
         setbit(&answered->accepted, 1);
         return added(one(std::move(answered)))(d);
       },
       -1,
       {kWednesday}},
      {"over the week's end, standing in the first week",
       [&] { return twin(saturday23 - twoHours); },
       added(one(twin(saturday23, 7200))),
       -1,
       {saturday23 - twoHours}},
      {"beside an unrelated item in one change",
       stored,
       added(two(item("other", 7, kWednesday + 60), twin(kWednesday + twoHours))),
       -1,
       {kWednesday}},
      {"twice in one change",
       none,
       added(two(twin(kWednesday), twin(kWednesday + twoHours))),
       -1,
       {}},
      {"the same item again at its place", stored, added(one(twin(kWednesday))), 0, {kWednesday}},
      {"twice at one place in one change",
       none,
       added(two(twin(kWednesday), twin(kWednesday))),
       0,
       {kWednesday}},
      {"another title",
       stored,
       added(one(item("Twins", 4242, kWednesday + twoHours))),
       -1,
       {kWednesday}},
      {"another owner",
       stored,
       [&](dbdom* d) {
         std::unique_ptr<Event> bobs = twin(kWednesday + twoHours);
         bobs->owner = 1;
         return added(one(std::move(bobs)))(d);
       },
       -1,
       {kWednesday}},
      {"another creation time",
       stored,
       [&](dbdom* d) {
         std::unique_ptr<Event> later = twin(kWednesday + twoHours);
         later->created += 1;
         return added(one(std::move(later)))(d);
       },
       0,
       {kWednesday, kWednesday + twoHours}},
      {"another item number",
       stored,
       added(one(item("Twin", 4243, kWednesday + twoHours))),
       0,
       {kWednesday, kWednesday + twoHours}},
      {"in the next week", stored, added(one(twin(kWednesday + 7 * 86400))), 0, {kWednesday}},
      {"moved by a replacement",
       stored,
       [&](dbdom* d) {
         std::unique_ptr<Event> old = twin(kWednesday);
         std::unique_ptr<Event> moved = twin(kWednesday + twoHours);
         return modifyItem(d, moved.get(), old.get(), -1);
       },
       0,
       {kWednesday + twoHours}},
      {"moved by a change from a linked database",
       stored,
       added(one(twin(kWednesday + twoHours)), &linkedRemoval, CHANGE_LINKED),
       0,
       {kWednesday + twoHours}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    const std::unique_ptr<Event> first = c.stored();
    if (first != nullptr) {
      ASSERT_EQ(add(evdup(first.get())), 0);
    }
    EXPECT_EQ(c.change(db_), c.result);
    auto starts = [&](std::int32_t week) {
      TimeRange range = weekRange(week);
      loadWeekFiles(db_, &range);
      std::vector<std::int32_t> found;
      dbf* file = fileOf(week);
      for (Event* e = file->first(); e != nullptr; e = file->following(e))
        found.push_back(e->start.seconds);
      return found;
    };
    const std::int32_t week = first != nullptr ? weekOfTime(first->start.seconds) : kWeek;
    EXPECT_EQ(starts(week), c.starts);
    ASSERT_EQ(flushdb(db_, 1), 0);
    for (std::int32_t w = week; w <= week + 1; ++w) {
      SCOPED_TRACE(w);
      freeCache(db_);
      const std::vector<std::int32_t> written = starts(w);
      EXPECT_EQ(dropDupTodosInFile(fileOf(w)), 0);
      EXPECT_EQ(starts(w), written);
    }
  }
}

// Thousands of chains put into a week of thousands in one change land where
// putting them in one at a time puts them: before the first chain of the
// file (whatever its order) that does not start earlier, or ends earlier at
// the same start; a chain whose neighbour there (the last chain, at the end)
// is the same item is left out. Keys and item numbers are drawn from small
// ranges, so that equal places and repeated items are common.
TEST_F(ItemChanges, ALargeInsertionPlacesEachChainAsOneAtATimeWould) {
  struct Model {
    std::int32_t start;
    std::int32_t end;
    std::int32_t id;
    std::string title;
  };
  using Key = std::pair<std::int32_t, std::int32_t>;
  auto keyOf = [](const Event& e) { return Key(e.start.seconds, e.end.seconds); };
  std::mt19937 random(23);
  auto draw = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
  auto chain = [&](const std::string& title, int fromHour) {
    const std::int32_t start = weekStart(kWeek) + (fromHour + draw(40)) * 3600;
    return item(title, draw(60), start, (1 + draw(3)) * 1800);
  };
  struct Case {
    const char* name;
    int held;
    bool heldInOrder;
    int added;
    int addedFromHour;  // the first hour of the week an added chain may start
    // Added in order of start and end, each followed by the same item a
    // minute longer: that one goes at the end, after its twin.
    bool addedInOrderTwice;
    // First of all, the file's last chain again, a minute longer.
    bool lastAgain;
  };
  const Case cases[] = {
      {"into an empty week", 0, true, 3000, 0, false, false},
      {"into a week in order", 3000, true, 3000, 0, false, true},
      {"into a week in any order", 3000, false, 3000, 0, false, false},
      {"one into a week in any order", 500, false, 1, 0, false, false},
      {"twins in order into an empty week", 0, true, 1000, 0, true, false},
      {"twins in order after a week's chains", 1000, false, 1000, 50, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<dbf> file = newdbf();
    file->range = weekRange(kWeek);
    file->expectedSize = weekHeaderSize(&file->range);
    std::vector<Model> model;
    std::vector<std::unique_ptr<Event>> held;
    for (int i = 0; i < c.held; ++i) held.push_back(chain("held " + std::to_string(i), 0));
    auto byKey = [&](const auto& a, const auto& b) { return keyOf(*a) < keyOf(*b); };
    if (c.heldInOrder) std::stable_sort(held.begin(), held.end(), byKey);
    for (std::unique_ptr<Event>& e : held) {
      model.push_back({e->start.seconds, e->end.seconds, e->id, e->title});
      accountRecordSize(file.get(), e.get(), 0);
      weekFileAppend(file.get(), std::move(e));
    }
    std::vector<std::unique_ptr<Event>> added;
    for (int i = 0; i < c.added; ++i)
      added.push_back(chain("added " + std::to_string(i), c.addedFromHour));
    if (c.addedInOrderTwice) {
      std::stable_sort(added.begin(), added.end(), byKey);
      std::vector<std::unique_ptr<Event>> twice;
      for (std::unique_ptr<Event>& e : added) {
        std::unique_ptr<Event> twin = evdup(e.get());
        twin->title += " again";
        twin->end.seconds += 60;
        twice.push_back(std::move(e));
        twice.push_back(std::move(twin));
      }
      added = std::move(twice);
    }
    if (c.lastAgain) {
      std::unique_ptr<Event> again = evdup(file->at(file->items.previous));
      again->title += " again";
      again->end.seconds += 60;
      added.insert(added.begin(), std::move(again));
    }
    for (const std::unique_ptr<Event>& e : added) {
      auto stop = model.begin();
      while (stop != model.end() && Key(stop->start, stop->end) < keyOf(*e)) ++stop;
      const Model* there = stop != model.end() ? &*stop : model.empty() ? nullptr : &model.back();
      if (there != nullptr && there->id == e->id) continue;
      model.insert(stop, {e->start.seconds, e->end.seconds, e->id, e->title});
    }
    const int linked = insertIntoWeekFile(file.get(), std::move(added));
    EXPECT_EQ(linked, static_cast<int>(model.size()) - c.held);

    std::vector<std::string> expected;
    for (const Model& m : model) expected.push_back(m.title);
    std::vector<std::string> titles;
    std::int32_t size = weekHeaderSize(&file->range);
    for (Event* e = file->first(); e != nullptr; e = file->following(e)) {
      titles.push_back(e->title);
      size += recordTextSize(file.get(), e);
      EXPECT_EQ(e->weekFile, file.get());
    }
    EXPECT_EQ(titles, expected);
    EXPECT_EQ(file->count, static_cast<int>(expected.size()));
    expectUserIndexInStep(file.get());
    EXPECT_EQ(file->expectedSize, size);
  }
}

// Thousands of items removed from a week of thousands in one change each take
// what removing them one at a time takes: the first chain in file order, not
// taken yet, of the same identity and owner and, unless the change is the
// router's, the same title, times and invitees (their members, whatever the
// size of the set). Every field is drawn from a small range, so that most
// items match several chains and some none.
TEST_F(ItemChanges, ALargeRemovalTakesWhatOneAtATimeWould) {
  std::mt19937 random(29);
  auto draw = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
  auto chain = [&](const std::string& title) {
    std::unique_ptr<Event> e =
        item(title + std::to_string(draw(2)), draw(15), weekStart(kWeek) + draw(3) * 3600);
    e->type = draw(4) == 0 ? ITEM_REMINDER : ITEM_EVENT;
    e->created = 1700000000 + draw(2);
    e->owner = draw(2);
    e->invitees = UserSet();
    setbit(&e->invitees, e->owner);
    if (draw(2) == 0) setbit(&e->invitees, 2);
    if (draw(3) == 0) clearbit(&e->invitees, 40 + draw(40));  // a wider set, no more members
    return e;
  };
  auto same = [](const Event& c, const Event& r, int mode) {
    if (c.id != r.id || c.type != r.type || c.created != r.created || c.owner != r.owner)
      return false;
    return mode == CHANGE_LINKED ||
           (c.title == r.title && c.start.seconds == r.start.seconds &&
            c.end.seconds == r.end.seconds &&
            testing::membersOf(c.invitees) == testing::membersOf(r.invitees));
  };
  for (const int mode : {CHANGE_PLAIN, CHANGE_LINKED}) {
    SCOPED_TRACE(mode);
    std::unique_ptr<dbf> file = newdbf();
    file->range = weekRange(kWeek);
    std::vector<const Event*> held;
    for (int i = 0; i < 3000; ++i) {
      std::unique_ptr<Event> e = chain("meeting ");
      e->modified = i;  // tells the chains apart; not compared
      held.push_back(e.get());
      weekFileAppend(file.get(), std::move(e));
    }
    ItemList removed;
    for (int i = 0; i < 3000; ++i) {
      removed.append(chain("meeting "));
    }
    std::vector<bool> taken(held.size(), false);
    int found = 0;
    for (const Event* r = removed.first(); r != nullptr; r = removed.next(r)) {
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (taken[i] || !same(*held[i], *r, mode)) continue;
        taken[i] = true;
        ++found;
        break;
      }
    }
    std::vector<std::int32_t> expected;
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!taken[i]) expected.push_back(held[i]->modified);
    ASSERT_GT(found, 0);
    ASSERT_LT(found, 3000);

    EXPECT_EQ(removeFromWeekFile(file.get(), nullptr, &removed, mode, 1), found);
    EXPECT_EQ(file->count, 3000);
    TouchedFiles touched;
    EXPECT_EQ(removeFromWeekFile(file.get(), &touched, &removed, mode, 0), found);
    std::vector<std::int32_t> left;
    for (Event* e = file->first(); e != nullptr; e = file->following(e))
      left.push_back(e->modified);
    EXPECT_EQ(left, expected);
    EXPECT_EQ(file->count, static_cast<int>(expected.size()));
    expectUserIndexInStep(file.get());
    EXPECT_EQ(touched, TouchedFiles{file.get()});
  }
}

TEST_F(ItemChanges, RemovalThresholdAndARefusedRemovalRemovesNothing) {
  setwritedelay(db_, 60);
  struct Case {
    const char* name;
    int toRemove;  // items asked for, the first `stored` of which are stored
    int stored;
    int mode;
    int result;
  };
  const Case cases[] = {
      {"all found", 4, 4, CHANGE_PLAIN, 0},
      {"3 of 4 found: 25% missing", 4, 3, CHANGE_PLAIN, 0},
      {"2 of 4 found: 50% missing", 4, 2, CHANGE_PLAIN, -1},
      {"none of 1 found", 1, 0, CHANGE_PLAIN, -1},
      {"forced removal is never refused", 4, 2, CHANGE_FORCED, 0},
  };
  std::int32_t base = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    clearEvents();
    base += 10;
    std::vector<std::unique_ptr<Event>> stored;
    for (int i = 0; i < c.stored; ++i)
      stored.push_back(item("m" + std::to_string(i), base + i, kWednesday + i * 60));
    ItemList storedList;
    for (auto& e : stored) storedList.append(evdup(e.get()));
    ASSERT_EQ(applyChanges(db_, &storedList, nullptr, CHANGE_PLAIN), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);

    ItemList removed;
    for (int i = 0; i < c.toRemove; ++i)
      removed.append(item("m" + std::to_string(i), base + i, kWednesday + i * 60));
    ItemList added;
    added.append(item("replacement", base + 9));
    EXPECT_EQ(applyChanges(db_, &added, &removed, c.mode), c.result);
    const int left = c.result == 0 ? 1 : c.stored;
    EXPECT_EQ(static_cast<int>(cachedTitles(kWeek).size()), left);
    ASSERT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(static_cast<int>(diskTitles(kWeek).size()), left);
  }
}

// An item with an unset time is never stored, so a removal cannot find it. The
// range of a removal list holding one began at the unset time, and the removal
// then "succeeded" having walked no week: it removed nothing, not even the
// stored items beside it. Such an item now counts as one not found.
TEST_F(ItemChanges, AnUnsetTimeInARemovalListCountsAsAnItemNotFound) {
  setwritedelay(db_, 60);
  auto unset = [](bool start, bool end) {
    std::unique_ptr<Event> e = item("never stored", 99);
    if (start) e->start.seconds = TIME_UNSET;
    if (end) e->end.seconds = TIME_UNSET;
    return e;
  };
  struct Case {
    const char* name;
    int stored;       // stored items asked for beside the unset one
    bool unsetStart;  // which times of the extra item are unset
    bool unsetEnd;
    int mode;
    int result;
  };
  const Case cases[] = {
      {"unset start alone", 0, true, false, CHANGE_PLAIN, -1},
      {"unset times alone", 0, true, true, CHANGE_PLAIN, -1},
      {"one stored and an unset start: 50% missing", 1, true, false, CHANGE_PLAIN, -1},
      {"one stored and an unset end: 50% missing", 1, false, true, CHANGE_PLAIN, -1},
      {"three stored and an unset start: 25% missing", 3, true, false, CHANGE_PLAIN, 0},
      {"forced: one stored and unset times", 1, true, true, CHANGE_FORCED, 0},
  };
  std::int32_t base = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    base += 10;
    for (int i = 0; i < c.stored; ++i)
      ASSERT_EQ(add(item("m" + std::to_string(i), base + i, kWednesday + i * 60)), 0);
    ASSERT_EQ(add(item("kept", base + 9, kWednesday + 7200)), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);

    ItemList removed;
    for (int i = 0; i < c.stored; ++i)
      removed.append(item("m" + std::to_string(i), base + i, kWednesday + i * 60));
    removed.append(unset(c.unsetStart, c.unsetEnd));
    EXPECT_EQ(applyChanges(db_, nullptr, &removed, c.mode), c.result);
    ASSERT_EQ(flushdb(db_, 1), 0);
    const int left = c.result == 0 ? 1 : c.stored + 1;
    EXPECT_EQ(static_cast<int>(diskTitles(kWeek).size()), left);
  }
}

TEST_F(ItemChanges, AnItemOverTwoWeeksCountsOncePerFile) {
  setwritedelay(db_, 60);
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  ASSERT_EQ(add(item("long", 7, saturday23, 7200)), 0);
  // Two items to remove, one of them stored over two weeks: 2 found of 2.
  ItemList removed;
  removed.append(item("long", 7, saturday23, 7200));
  removed.append(item("never stored", 8));
  EXPECT_EQ(applyChanges(db_, nullptr, &removed, CHANGE_PLAIN), 0);
  EXPECT_EQ(cachedTitles(kWeek), std::vector<std::string>{});
  EXPECT_EQ(cachedTitles(kWeek + 1), std::vector<std::string>{});
}

TEST_F(ItemChanges, RemovalMatchesTitleTimesInviteesAndOwnerUnlessLinked) {
  setwritedelay(db_, 60);
  struct Case {
    const char* name;
    void (*change)(Event*);
    int plain;   // found in a plain change
    int linked;  // found in a change from a linked database
  };
  const Case cases[] = {
      {"same", [](Event*) {}, 1, 1},
      {"other title", [](Event* e) { e->title = "other"; }, 0, 1},
      {"other start", [](Event* e) { e->start.seconds += 60; }, 0, 1},
      {"other end", [](Event* e) { e->end.seconds += 60; }, 0, 1},
      {"other invitees", [](Event* e) { setbit(&e->invitees, 2); }, 0, 1},
      {"other owner", [](Event* e) { e->owner = 1; }, 0, 0},
      {"other id", [](Event* e) { e->id += 1; }, 0, 0},
  };
  std::int32_t id = 2000;
  for (const Case& c : cases) {
    for (int mode : {CHANGE_PLAIN, CHANGE_LINKED}) {
      SCOPED_TRACE(std::string(c.name) + (mode == CHANGE_LINKED ? " linked" : " plain"));
      ++id;
      ASSERT_EQ(add(item("x", id)), 0);
      ItemList removed;
      std::unique_ptr<Event> r = item("x", id);
      c.change(r.get());
      removed.append(std::move(r));
      const int found = mode == CHANGE_LINKED ? c.linked : c.plain;
      EXPECT_EQ(applyChanges(db_, nullptr, &removed, mode), found ? 0 : -1);
      // Clean up what is left for the next case.
      ItemList rest;
      rest.append(item("x", id));
      applyChanges(db_, nullptr, &rest, CHANGE_FORCED);
      EXPECT_EQ(cachedTitles(kWeek), std::vector<std::string>{});
    }
  }
}

TEST_F(ItemChanges, ChangeStampLastChangeAndImmediateWrite) {
  const std::string active = activeStampPath(db_->root);
  // Without a write delay the change is on disk when the call returns and the
  // change stamp has moved.
  setwritedelay(db_, 0);
  ASSERT_EQ(add(item("now", 1)), 0);
  EXPECT_EQ(fileOf(kWeek)->dirty, 0);
  EXPECT_NE(testing::readFile(weekPath(kWeek)).find("#T\tnow\n"), std::string::npos);
  EXPECT_EQ(db_->changeStamp, fileCtime(active));
  EXPECT_EQ(db_->ownChangeStamp, db_->changeStamp);

  // With a delay the change waits, marked as pending.
  setwritedelay(db_, 600);
  const std::int32_t before = db_->changeStamp;
  clock_.advance(5);
  ASSERT_EQ(add(item("later", 2, kWednesday + 60)), 0);
  dbf* file = fileOf(kWeek);
  EXPECT_EQ(file->dirty, 1);
  EXPECT_EQ(file->changed, static_cast<std::int32_t>(clockNow()));
  EXPECT_EQ(db_->lastChange, static_cast<std::int32_t>(clockNow()));
  EXPECT_NE(db_->pendingSince, TIME_UNSET);
  EXPECT_EQ(db_->changeStamp, before);
  EXPECT_EQ(testing::readFile(weekPath(kWeek)).find("#T\tlater\n"), std::string::npos);
  // A second change keeps the period's start.
  const std::int32_t since = db_->pendingSince;
  clock_.advance(5);
  ASSERT_EQ(add(item("third", 3, kWednesday + 120)), 0);
  EXPECT_EQ(db_->pendingSince, since);
  EXPECT_EQ(db_->lastChange, static_cast<std::int32_t>(clockNow()));
  // The write-behind writes once the delay has passed.
  clock_.advance(600);
  EXPECT_EQ(runWriteBehind(db_), 0);
  EXPECT_EQ(diskTitles(kWeek), (std::vector<std::string>{"now", "later", "third"}));
}

TEST_F(ItemChanges, AFlushDueAtAChangeRunsOutsideTheChangesWriteLock) {
  struct Case {
    const char* name;
    std::function<int(dbdom*)> change;
  };
  const Case cases[] = {
      {"a deletion",
       [](dbdom* d) {
         std::unique_ptr<Event> gone = item("first", 1);
         return deleteItem(d, gone.get());
       }},
      {"a replacement",
       [](dbdom* d) {
         std::unique_ptr<Event> old = item("first", 1);
         std::unique_ptr<Event> fresh = item("first again", 1);
         return modifyItem(d, fresh.get(), old.get(), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    setwritedelay(db_, 60);
    ASSERT_EQ(add(item("first", 1)), 0);
    ASSERT_EQ(add(item("second", 2, kWednesday + 60)), 0);
    clock_.advance(60);  // the two additions are due to be written
    testing::LogCapture log;
    ASSERT_EQ(c.change(db_), 0);
    EXPECT_EQ(log.text(), "");
    // The due flush wrote the additions; the change itself waits.
    EXPECT_NE(testing::readFile(weekPath(kWeek)).find("#T\tsecond\n"), std::string::npos);
    EXPECT_EQ(fileOf(kWeek)->dirty, 1);
  }
}

TEST_F(ItemChanges, AddItemGivesEveryCopyTheFirstRecordsTimes) {
  setwritedelay(db_, 60);
  const std::int32_t t = static_cast<std::int32_t>(clockNow());
  struct Case {
    const char* name;
    std::uint8_t standalone;
    std::int32_t created, modified;          // of the first record before
    std::int32_t copyCreated, copyModified;  // of the copies before
    std::int32_t wantCreated, wantModified;  // of every record after
  };
  const Case cases[] = {
      {"new times everywhere", 0, 100, 200, 0, 300, t, t},
      {"standalone copy: set times stay, copies follow", 1, 100, 200, 0, 300, 100, 200},
      {"standalone copy: unset times become now", 1, 0, 0, 50, 60, t, t},
  };
  std::int32_t id = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_->standalone = c.standalone;
    std::unique_ptr<Event> e = item("stamped", ++id);
    e->created = c.created;
    e->modified = c.modified;
    for (const char* name : {"other", "third"}) {
      std::unique_ptr<Event> copy = evnew();
      copy->database = name;
      copy->created = c.copyCreated;
      copy->modified = c.copyModified;
      copy->nextCopy = std::move(e->nextCopy);
      e->nextCopy = std::move(copy);
    }
    ASSERT_EQ(addItem(db_, e.get()), 0);
    db_->standalone = 0;
    for (const Event* r = e.get(); r != nullptr; r = r->nextCopy.get()) {
      EXPECT_EQ(r->created, c.wantCreated) << r->database;
      EXPECT_EQ(r->modified, c.wantModified) << r->database;
    }
  }
}

TEST_F(ItemChanges, ReplacingKeepsOtherAnswersAndTakesTheUsersOwn) {
  setwritedelay(db_, 60);
  std::unique_ptr<Event> stored = item("meeting", 9);
  setbit(&stored->invitees, 2);
  setbit(&stored->accepted, 1);  // bob accepted
  setbit(&stored->declined, 2);  // carol declined
  ASSERT_EQ(add(evdup(stored.get())), 0);

  // Alice (0) accepts, from a version that knows nothing of the others' answers.
  std::unique_ptr<Event> fresh = evdup(stored.get());
  freebits(&fresh->accepted);
  freebits(&fresh->declined);
  setbit(&fresh->accepted, 0);
  ASSERT_EQ(modifyItem(db_, fresh.get(), stored.get(), 0), 0);

  TimeRange range = weekRange(kWeek);
  std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
  ASSERT_EQ(evlistlen(items.get()), 1);
  const Event* now = items->first();
  EXPECT_TRUE(testbit(&now->accepted, 0));
  EXPECT_TRUE(testbit(&now->accepted, 1));
  EXPECT_TRUE(testbit(&now->declined, 2));
  EXPECT_FALSE(testbit(&now->declined, 0));
}

// A twin made alike in the same second, with other answers, stored after the
// item and so standing before it in the week: the replacement takes the
// answers of its own stored version, and the twin stays as it was.
TEST_F(ItemChanges, ReplacingTakesTheAnswersOfItsOwnVersionNotOfATwin) {
  setwritedelay(db_, 60);
  std::unique_ptr<Event> stored = item("meeting", 9);
  setbit(&stored->invitees, 2);
  setbit(&stored->accepted, 1);  // bob accepted this one
  ASSERT_EQ(add(evdup(stored.get())), 0);
  std::unique_ptr<Event> twin = item("meeting", 8);
  setbit(&twin->invitees, 2);
  setbit(&twin->declined, 1);  // and declined the twin
  ASSERT_EQ(add(evdup(twin.get())), 0);

  std::unique_ptr<Event> fresh = evdup(stored.get());
  freebits(&fresh->accepted);
  setbit(&fresh->accepted, 0);
  ASSERT_EQ(modifyItem(db_, fresh.get(), stored.get(), 0), 0);

  TimeRange range = weekRange(kWeek);
  std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
  ASSERT_EQ(evlistlen(items.get()), 2);
  for (const Event* now = items->first(); now != nullptr; now = items->next(now)) {
    SCOPED_TRACE(now->id);
    const bool mine = now->id == 9;
    EXPECT_EQ(testbit(&now->accepted, 0), mine);
    EXPECT_EQ(testbit(&now->accepted, 1), mine);
    EXPECT_EQ(testbit(&now->declined, 1), !mine);
  }
}

// dave is a name the stored items hold whom the users list marks '-' or
// lacks (a row past the listed users). A client that reads items in the names
// form cannot name him and sends the item without him, as its old version and
// as its new one: the change is stored, and he stays in every set, as owner
// and as a note's reader, whatever the change. Before, a change of an item
// he was invited to was refused, and one where he only read it dropped him.
TEST_F(ItemChanges, AChangeSentWithoutAUserTheListLacksKeepsHim) {
  setwritedelay(db_, 60);
  const std::int32_t dave = unlistedDave();
  ASSERT_EQ(dave, 3);
  struct Case {
    const char* name;
    std::int32_t owner;
    bool invited;     // else a reader alone
    bool everywhere;  // the client left him out of every set, else of the invitees
    bool bobOut;      // the change takes bob, a listed user, out of the invitees and readers
    bool asLists;     // sent as lists of removed and added items, as a series edit is
  } const cases[] = {
      {"invited to alice's meeting", 0, true, true, false, false},
      {"a reader of alice's meeting", 0, false, true, false, false},
      {"his own meeting", dave, true, true, false, false},
      {"left out of the invitees alone", 0, true, false, false, false},
      {"bob taken out beside him", 0, true, true, true, false},
      {"a reader, the change sent as lists", 0, false, true, false, true},
      {"a reader, bob taken out, as lists", 0, false, true, true, true},
  };
  std::int32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    std::unique_ptr<Event> stored = item("meeting", ++id);
    stored->owner = c.owner;
    if (c.invited) setbit(&stored->invitees, dave);
    setbit(&stored->invitees, 1);
    for (std::int32_t user : {0, 1, dave}) setbit(&stored->readers, user);
    setbit(&stored->changers, c.owner);
    setbit(&stored->accepted, dave);
    popupadd(stored.get(), "note", 0);
    setbit(&stored->popups.back().recipients, dave);
    ASSERT_EQ(addAsStored(evdup(stored.get())), 0);

    // What such a client read, and its change: a new title and alice's answer.
    std::unique_ptr<Event> read = evdup(stored.get());
    if (read->owner == dave && c.everywhere) read->owner = -1;
    clearbit(&read->invitees, dave);
    for (UserSet* set :
         {&read->readers, &read->changers, &read->accepted, &read->popups.back().recipients})
      if (c.everywhere) clearbit(set, dave);
    std::unique_ptr<Event> fresh = evdup(read.get());
    fresh->title = "renamed";
    setbit(&fresh->accepted, 0);
    if (c.bobOut) {
      clearbit(&fresh->invitees, 1);
      clearbit(&fresh->readers, 1);
    }
    EXPECT_EQ(replace(*fresh, *read, c.asLists), 0);

    TimeRange range = weekRange(kWeek);
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    ASSERT_EQ(evlistlen(items.get()), 1);
    const Event* now = items->first();
    EXPECT_EQ(now->title, "renamed");
    EXPECT_EQ(now->owner, c.owner);
    EXPECT_EQ(testbit(&now->invitees, dave) != 0, c.invited);
    EXPECT_TRUE(testbit(&now->readers, dave));
    EXPECT_EQ(testbit(&now->invitees, 1) != 0, !c.bobOut);
    EXPECT_EQ(testbit(&now->readers, 1) != 0, !c.bobOut);
    EXPECT_EQ(testbit(&now->changers, dave) != 0, c.owner == dave);
    EXPECT_TRUE(testbit(&now->accepted, dave));
    EXPECT_TRUE(testbit(&now->accepted, 0));
    ASSERT_EQ(now->popups.size(), 1u);
    EXPECT_TRUE(testbit(&now->popups[0].recipients, dave));
  }
}

// Two instances of a weekly series (one id) on two Wednesdays; dave,
// whom the users list lacks, reads the first alone. A client that cannot
// name him renames or moves the series as lists of removed and added items:
// he stays a reader of the first only, his answer kept while it stays put.
TEST_F(ItemChanges, ASeriesChangedWithoutAUserTheListLacksKeepsHimWhereHeWas) {
  setwritedelay(db_, 60);
  const std::int32_t dave = unlistedDave();
  ASSERT_EQ(dave, 3);
  struct Case {
    const char* name;
    std::int32_t shift;  // seconds the change moves each instance
  } const cases[] = {{"renamed", 0}, {"moved an hour later", 3600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ItemList stored, removed, added;
    for (int day = 0; day < 2; ++day) {
      std::unique_ptr<Event> instance = item("weekly", 50, kWednesday + day * 7 * 86400);
      for (std::int32_t user : {0, 1}) setbit(&instance->readers, user);
      if (day == 0) {
        setbit(&instance->readers, dave);
        setbit(&instance->accepted, dave);
      }
      removed.append(evdup(instance.get()));
      clearbit(&removed.last()->readers, dave);
      clearbit(&removed.last()->accepted, dave);
      std::unique_ptr<Event> fresh = evdup(removed.last());
      fresh->title = "renamed";
      fresh->start.seconds += c.shift;
      fresh->end.seconds += c.shift;
      added.append(std::move(fresh));
      stored.append(std::move(instance));
    }
    ASSERT_EQ(applyChanges(db_, &stored, nullptr, CHANGE_NO_CHECK), 0);
    // Sent in the other order: the pairs are found by their starts.
    ItemList reversed;
    while (!added.empty()) {
      Event* last = added.last();
      last->links.unlink();
      reversed.append(std::unique_ptr<Event>(last));
    }
    ASSERT_EQ(applyChanges(db_, &reversed, &removed, 0), 0);

    TimeRange range = weekRange(kWeek);
    range.end = weekRange(kWeek + 1).end;
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    ASSERT_EQ(evlistlen(items.get()), 2);
    for (const Event* e = items->first(); e != nullptr; e = items->next(e)) {
      const bool first = e->start.seconds == kWednesday + c.shift;
      SCOPED_TRACE(first ? "the first Wednesday" : "the second");
      EXPECT_EQ(e->title, "renamed");
      EXPECT_EQ(testbit(&e->readers, dave) != 0, first);
      EXPECT_EQ(testbit(&e->accepted, dave) != 0, first && c.shift == 0);
    }
  }
}

// No client's change makes anything for a row that is nobody: dave, a name
// the stored items hold whom the users list lacks, or the row of the group
// "All". Before, each was stored: a meeting he owned, an invitation, his
// answer, an alarm or a note for him; so was one whose J line names a
// database the site lacks (its names are the main database's), and an answer
// alice put in for him was answered stored and dropped. Each is refused now,
// logged once, and the stored meeting stays as it was, also where he is in it
// already and the change adds his answer or alarm.
TEST_F(ItemChanges, NothingNewIsMadeForARowThatIsNoUser) {
  setwritedelay(db_, 60);
  const std::int32_t dave = unlistedDave();
  ASSERT_EQ(dave, 3);
  const std::int32_t all = groupRow("All");
  ASSERT_EQ(all, 4);
  enum class How { kNew, kModified, kAsLists };
  struct Case {
    const char* name;
    How how;
    std::int32_t row;                                // nobody's row the change names
    std::function<void(Event*, std::int32_t)> make;  // the change, on a copy of the stored item
    std::int32_t acting = 0;                         // the acting user of a modification
    bool storedWithHim = false;                      // the stored meeting invites dave
  };
  // A record of a database the site lacks is read with the main database's names.
  const auto elsewhere = [](Event* e) { e->database = "nowhere"; };
  const Case cases[] = {
      {"a new meeting he owns", How::kNew, dave, [](Event* e, std::int32_t r) { e->owner = r; }},
      {"a new meeting All's row owns", How::kNew, all,
       [](Event* e, std::int32_t r) { e->owner = r; }},
      {"a new meeting inviting him", How::kNew, dave,
       [](Event* e, std::int32_t r) { setbit(&e->invitees, r); }},
      {"an invitation", How::kModified, dave,
       [](Event* e, std::int32_t r) { setbit(&e->invitees, r); }},
      {"an invitation of All's row", How::kModified, all,
       [](Event* e, std::int32_t r) { setbit(&e->invitees, r); }},
      {"a reader", How::kModified, dave, [](Event* e, std::int32_t r) { setbit(&e->readers, r); }},
      {"the owner", How::kModified, dave, [](Event* e, std::int32_t r) { e->owner = r; }},
      {"his answer, acting as him", How::kModified, dave,
       [](Event* e, std::int32_t r) { setbit(&e->accepted, r); }, dave},
      {"an alarm of his", How::kModified, dave,
       [](Event* e, std::int32_t r) {
         e->alarms.push_back(AlarmEntry{r, 10, 0, ""});
       }},
      {"a note for him", How::kModified, dave,
       [](Event* e, std::int32_t r) {
         popupadd(e, "note", 0);
         setbit(&e->popups.back().recipients, r);
       }},
      {"an invitation sent as lists", How::kAsLists, dave,
       [](Event* e, std::int32_t r) { setbit(&e->invitees, r); }},
      {"a changer", How::kModified, dave,
       [](Event* e, std::int32_t r) { setbit(&e->changers, r); }},
      {"All's row a changer", How::kModified, all,
       [](Event* e, std::int32_t r) { setbit(&e->changers, r); }},
      {"a new meeting he owns, of a database the site lacks", How::kNew, dave,
       [&](Event* e, std::int32_t r) {
         elsewhere(e);
         e->owner = r;
       }},
      {"a new meeting inviting him, of a database the site lacks", How::kNew, dave,
       [&](Event* e, std::int32_t r) {
         elsewhere(e);
         setbit(&e->invitees, r);
       }},
      {"an invitation, of a database the site lacks", How::kModified, dave,
       [&](Event* e, std::int32_t r) {
         elsewhere(e);
         setbit(&e->invitees, r);
       }},
      {"his answer, of a database the site lacks, as lists", How::kAsLists, dave,
       [&](Event* e, std::int32_t r) {
         elsewhere(e);
         setbit(&e->accepted, r);
       }},
      {"his answer put in by alice", How::kModified, dave,
       [](Event* e, std::int32_t r) { setbit(&e->accepted, r); }},
      {"his decline put in by alice", How::kModified, dave,
       [](Event* e, std::int32_t r) { setbit(&e->declined, r); }},
      {"his answer acting as him, in a meeting he is in", How::kModified, dave,
       [](Event* e, std::int32_t r) { setbit(&e->accepted, r); }, dave, true},
      {"his alarm acting as him, in a meeting he is in", How::kModified, dave,
       [](Event* e, std::int32_t r) {
         e->alarms.push_back(AlarmEntry{r, 10, 0, ""});
       },
       dave, true},
      {"his answer acting as him as lists, in a meeting he is in", How::kAsLists, dave,
       [](Event* e, std::int32_t r) { setbit(&e->accepted, r); }, dave, true},
      {"his alarm acting as him as lists, in a meeting he is in", How::kAsLists, dave,
       [](Event* e, std::int32_t r) {
         e->alarms.push_back(AlarmEntry{r, 10, 0, ""});
       },
       dave, true},
  };
  std::int32_t id = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    std::unique_ptr<Event> stored = item("alice's", ++id);
    for (std::int32_t user : {0, 1}) setbit(&stored->readers, user);
    if (c.storedWithHim) setbit(&stored->invitees, dave);
    ASSERT_EQ(addAsStored(evdup(stored.get())), 0);
    std::unique_ptr<Event> fresh = evdup(stored.get());
    fresh->title = "changed";
    if (c.how == How::kNew) fresh->id = ++id;
    c.make(fresh.get(), c.row);
    testing::LogCapture log;
    int result = 0;
    if (c.how == How::kNew) {
      result = add(evdup(fresh.get()));
    } else if (c.how == How::kModified) {
      result = modifyItem(db_, fresh.get(), stored.get(), c.acting);
    } else {
      ItemList added, removed;
      added.append(evdup(fresh.get()));
      removed.append(evdup(stored.get()));
      result = applyChanges(db_, &added, &removed, c.acting);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(cachedTitles(kWeek), std::vector<std::string>{"alice's"});
    EXPECT_EQ(testing::countOf(log.text(), "whom the users file does not name, refused"), 1u)
        << log.text();
    ASSERT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(testing::readFile(weekPath(kWeek)).find("changed"), std::string::npos);
  }
}

// The places dave holds are matched item by item: a change that removes his
// meeting and adds a new one (another id, the same creation time) inviting
// him or owned by him was stored, his places pooled over the whole change.
// It is refused now; his meeting changed beside a new one without him, and
// his series lengthened by an instance, are stored. A new item that only
// shares his series' creation time (another title, rule or owner than the
// instances the change puts back, a day past their series, or none put back)
// was stored as an instance of the series: it is refused too.
TEST_F(ItemChanges, AnItemHeIsInMakesNothingForHimInAnother) {
  setwritedelay(db_, 60);
  const std::int32_t dave = unlistedDave();
  ASSERT_EQ(dave, 3);
  struct Case {
    const char* name;
    bool series;  // the stored meeting is a weekly series of two
    std::function<void(Event*, std::int32_t)> extra;  // his place in the new item; null: none
    int result;
    bool putBack = true;  // a series' instances are put back renamed beside it
  } const cases[] = {
      {"a new meeting inviting him in place of his", false,
       [](Event* e, std::int32_t r) { setbit(&e->invitees, r); }, -1},
      {"a new meeting he owns in place of his", false,
       [](Event* e, std::int32_t r) {
         e->owner = r;
         setbit(&e->invitees, r);
       },
       -1},
      {"his meeting kept beside a new one without him", false, nullptr, 0},
      {"his series lengthened by an instance", true,
       [](Event* e, std::int32_t r) { setbit(&e->invitees, r); }, 0},
      {"a new item of his series' creation time, titled otherwise", true,
       [](Event* e, std::int32_t r) {
         setbit(&e->invitees, r);
         e->title = "party";
       },
       -1},
      {"a new item of his series' creation time, repeating daily", true,
       [](Event* e, std::int32_t r) {
         setbit(&e->invitees, r);
         e->repeat.type = static_cast<std::int8_t>(REPEAT_DAILY);
       },
       -1},
      {"a new item of his series' creation time, alice's", true,
       [](Event* e, std::int32_t r) {
         setbit(&e->invitees, r);
         e->owner = 0;
       },
       -1},
      {"a new item of his series' creation time, past its last day", true,
       [](Event* e, std::int32_t r) {
         setbit(&e->invitees, r);
         e->start.seconds += 7 * 86400;
         e->end.seconds += 7 * 86400;
       },
       -1},
      {"his series replaced by a new item of its creation time", true,
       [](Event* e, std::int32_t r) { setbit(&e->invitees, r); }, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ItemList stored;
    for (int n = 0; n < (c.series ? 2 : 1); ++n) {
      std::unique_ptr<Event> e = item("his", 90 + n, kWednesday + n * 7 * 86400);
      e->owner = dave;
      setbit(&e->invitees, dave);
      if (c.series) {
        e->repeat.type = static_cast<std::int8_t>(REPEAT_WEEKLY);
        e->seriesStart = kWednesday - 12 * 3600;
        e->seriesEnd = kWednesday + 7 * 86400 + 12 * 3600;
      }
      stored.append(std::move(e));
    }
    ASSERT_EQ(applyChanges(db_, &stored, nullptr, CHANGE_NO_CHECK), 0);
    ItemList removed, added;
    for (const Event* e = stored.first(); e != nullptr; e = stored.next(e)) {
      removed.append(evdup(e));
      // A new item with him replaces his meeting; else it is kept, renamed,
      // a series lengthened to three weeks.
      if (c.extra == nullptr || (c.series && c.putBack)) {
        added.append(evdup(e));
        added.last()->title = "renamed";
        if (c.series) added.last()->seriesEnd += 7 * 86400;
      }
    }
    // A series' third instance is made as its first one is.
    std::unique_ptr<Event> extra =
        c.series ? evdup(stored.first()) : item("new", 99, kWednesday + 3600);
    if (c.series) {
      extra->id = 92;
      extra->title = "renamed";
      extra->seriesEnd += 7 * 86400;
      extra->start.seconds += 14 * 86400;
      extra->end.seconds += 14 * 86400;
      clearbit(&extra->invitees, dave);
    }
    if (c.extra) c.extra(extra.get(), dave);
    added.append(std::move(extra));
    testing::LogCapture log;
    EXPECT_EQ(applyChanges(db_, &added, &removed, 0), c.result);
    EXPECT_EQ(testing::countOf(log.text(), "whom the users file does not name, refused"),
              c.result == 0 ? 0u : 1u)
        << log.text();
    const std::vector<std::string> kept = c.result == 0 ? std::vector<std::string>{"renamed", "new"}
                                                        : std::vector<std::string>{"his"};
    EXPECT_EQ(cachedTitles(kWeek),
              c.series && c.result == 0 ? std::vector<std::string>{"renamed"} : kept);
  }
}

// Two weekly series of two made in one second (one creation time), dave
// invited to his alone. Both put back a week longer: the third instance of
// his invites him, as the others do, and is stored; a third instance of hers
// inviting him was stored too (the places were pooled over every series of
// that creation time). It is refused now: he is in no instance of hers.
TEST_F(ItemChanges, ASeriesHeIsInLengthensNoOtherSeriesOfItsCreationTimeForHim) {
  setwritedelay(db_, 60);
  const std::int32_t dave = unlistedDave();
  ASSERT_EQ(dave, 3);
  struct Case {
    const char* name;
    std::int32_t lengthened;  // the first id of the series given a third instance with him
    int result;
  } const cases[] = {{"his series", 90, 0}, {"hers", 80, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ItemList stored, removed, added;
    for (const std::int32_t first : {80, 90}) {
      for (int n = 0; n < 2; ++n) {
        std::unique_ptr<Event> e =
            item(first == 90 ? "his" : "hers", first + n, kWednesday + n * 7 * 86400);
        if (first == 90) setbit(&e->invitees, dave);
        e->repeat.type = static_cast<std::int8_t>(REPEAT_WEEKLY);
        stored.append(std::move(e));
      }
    }
    ASSERT_EQ(applyChanges(db_, &stored, nullptr, CHANGE_NO_CHECK), 0);
    for (const Event* e = stored.first(); e != nullptr; e = stored.next(e)) {
      removed.append(evdup(e));
      added.append(evdup(e));
      if (e->id != c.lengthened + 1) continue;
      std::unique_ptr<Event> third = evdup(e);
      third->id = c.lengthened + 2;
      third->start.seconds += 7 * 86400;
      third->end.seconds += 7 * 86400;
      setbit(&third->invitees, dave);
      added.append(std::move(third));
    }
    testing::LogCapture log;
    EXPECT_EQ(applyChanges(db_, &added, &removed, 0), c.result);
    EXPECT_EQ(testing::countOf(log.text(), "whom the users file does not name, refused"),
              c.result == 0 ? 0u : 1u)
        << log.text();
    TimeRange range = weekRange(kWeek + 2);
    EXPECT_EQ(evlistlen(queryWeekFiles(db_, &range, nullptr, ITEM_ANY).get()),
              c.result == 0 ? 1 : 0);
  }
}

// The row of the group "All", which an old slip left in alice's meeting,
// read also by dave, whom the users list lacks. Her change that takes All
// out and leaves dave out (her client cannot name him) drops All's row and
// keeps dave: a group is no user taken out.
TEST_F(ItemChanges, AGroupsRowGoesWhenTheOwnerTakesItOut) {
  setwritedelay(db_, 60);
  const std::int32_t dave = unlistedDave();
  ASSERT_EQ(dave, 3);
  const std::int32_t all = groupRow("All");
  ASSERT_EQ(all, 4);
  for (const bool asLists : {false, true}) {
    SCOPED_TRACE(asLists ? "sent as lists" : "modified");
    clearEvents();
    std::unique_ptr<Event> stored = item("alice's", 70);
    setbit(&stored->invitees, all);
    for (std::int32_t row : {dave, all}) setbit(&stored->readers, row);
    ASSERT_EQ(addAsStored(evdup(stored.get())), 0);
    std::unique_ptr<Event> read = evdup(stored.get());
    clearbit(&read->readers, dave);
    std::unique_ptr<Event> fresh = evdup(read.get());
    fresh->title = "without All";
    clearbit(&fresh->invitees, all);
    clearbit(&fresh->readers, all);
    ASSERT_EQ(replace(*fresh, *read, asLists), 0);
    TimeRange range = weekRange(kWeek);
    std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    ASSERT_EQ(evlistlen(items.get()), 1);
    const Event* now = items->first();
    EXPECT_EQ(now->title, "without All");
    EXPECT_FALSE(testbit(&now->invitees, all));
    EXPECT_FALSE(testbit(&now->readers, all));
    EXPECT_TRUE(testbit(&now->readers, dave));
  }
}

TEST_F(ItemChanges, AFailedReplacementKeepsTheStoredItem) {
  setwritedelay(db_, 60);
  ASSERT_EQ(add(item("kept", 30)), 0);
  ASSERT_EQ(flushdb(db_, 1), 0);
  // The caller's old version is out of date: its title differs.
  std::unique_ptr<Event> stale = item("renamed meanwhile", 30);
  std::unique_ptr<Event> fresh = item("new title", 30);
  EXPECT_EQ(modifyItem(db_, fresh.get(), stale.get(), 0), -1);
  EXPECT_EQ(cachedTitles(kWeek), std::vector<std::string>{"kept"});
  ASSERT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(diskTitles(kWeek), std::vector<std::string>{"kept"});
}

TEST_F(ItemChanges, AddedRecordsWithoutInviteesTakeThemBackUnlessUnchecked) {
  setwritedelay(db_, 60);
  struct Case {
    int mode;
    int invitees;  // members stored after the change
  };
  const Case cases[] = {{CHANGE_PLAIN, 2}, {CHANGE_NO_CHECK, 0}};
  std::int32_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    clearEvents();
    ++id;
    testing::LogCapture log;
    ASSERT_EQ(add(item("x", id)), 0);
    ItemList added;
    std::unique_ptr<Event> emptied = item("x", id);
    freebits(&emptied->invitees);
    added.append(std::move(emptied));
    ItemList removed;
    removed.append(item("x", id));
    ASSERT_EQ(applyChanges(db_, &added, &removed, c.mode), 0);
    dbf* file = fileOf(kWeek);
    ASSERT_EQ(file->count, 1);
    EXPECT_EQ(countbits(&file->first()->invitees), c.invitees);
    EXPECT_EQ(log.text().find("LOG: invalid dbchange") != std::string::npos,
              c.mode == CHANGE_PLAIN);
  }
}

TEST_F(ItemChanges, RemoteChangesGoToTheServer) {
  int changes = 0;
  int builtFlag = -1;
  RemoteCalls calls;
  calls.isRemoteDom = [](dbdom* d) { return d->host.empty() ? 0 : 1; };
  calls.RemDbChange = [&](dbdom*, ItemList*, ItemList*, int flag) {
    ++changes;
    builtFlag = flag;
    return 0;
  };
  calls.RemDbChevent = [&](dbdom*, Event*, Event*, int) { return -1; };
  installRemoteCalls(calls);
  dbdom* remote = newdbdom("");
  setdbdomhost(remote, "calhost:3");
  ItemList added;
  added.append(item("sent", 1));
  EXPECT_EQ(applyChanges(remote, &added, nullptr, CHANGE_PLAIN), 0);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(builtFlag, 0);
  EXPECT_EQ(remote->changeStamp, static_cast<std::int32_t>(clockNow()));
  remote->changeStamp = TIME_UNSET;
  std::unique_ptr<Event> a = item("a", 2);
  EXPECT_EQ(modifyItem(remote, a.get(), nullptr, 0), -1);
  EXPECT_EQ(remote->changeStamp, TIME_UNSET);
}

TEST_F(ItemChanges, CrossDatabaseMarks) {
  dbdom* other = newdbdom("");
  setdbdomname(other, "other");
  auto chain = [](std::int32_t id, const char* title) {
    std::unique_ptr<Event> e = item(title, id);
    e->database = "main";
    e->nextCopy = evnew();
    e->nextCopy->database = "other";
    e->nextCopy->head = e.get();
    return e;
  };
  struct Case {
    const char* name;
    int mode;
    bool withAdded;
    bool withRemoved;
    bool changedElsewhere;
    bool differ;
    int propagate;
  };
  const Case cases[] = {
      {"added only", CHANGE_PLAIN, true, false, false, false, 1},
      {"removed only", CHANGE_PLAIN, false, true, false, false, 1},
      {"same on both sides", CHANGE_PLAIN, true, true, false, false, 0},
      {"a copy changed elsewhere", CHANGE_PLAIN, true, true, true, false, 1},
      {"times differ", CHANGE_PLAIN, true, true, false, true, 1},
      {"forced", CHANGE_FORCED, true, false, false, false, 0},
      {"linked", CHANGE_LINKED, true, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    other->propagate = 0;
    ItemList added;
    ItemList removed;
    std::unique_ptr<Event> a = chain(1, "x");
    if (c.changedElsewhere) a->nextCopy->changedElsewhere = 1;
    if (c.differ) {
      a->start.seconds += 60;
      a->nextCopy->start.seconds += 60;
    }
    added.append(std::move(a));
    removed.append(chain(1, "x"));
    markCrossDbChanges(c.mode, c.withAdded ? &added : nullptr, c.withRemoved ? &removed : nullptr);
    EXPECT_EQ(other->propagate, c.propagate);
  }
}

// An added list that holds, beside a valid item, one that cannot be placed
// (a time unset) or that the week files never keep (no length, or ending before
// it starts). Such an item once left weeks out of the range read before the
// insertion, and a week never read was then written holding only the new
// items; in a week that was read, it made the written text look short to the
// shrink guard, which then refused the week's new text.
TEST_F(ItemChanges, AnInvalidItemInAnAddedListCostsTheStoredItemsNothing) {
  setwritedelay(db_, 60);
  const std::int32_t lastWeek = kWednesday - 7 * 86400;
  auto unsetTimes = [] {
    std::unique_ptr<Event> e = item("unplaced", 90);
    e->start.seconds = TIME_UNSET;
    e->end.seconds = TIME_UNSET;
    return e;
  };
  auto unsetStart = [] {
    std::unique_ptr<Event> e = item("unplaced", 90);
    e->start.seconds = TIME_UNSET;
    return e;
  };
  auto unsetEnd = [lastWeek] {
    std::unique_ptr<Event> e = item("unplaced", 90, lastWeek);
    e->end.seconds = TIME_UNSET;
    return e;
  };
  auto noLength = [] { return item("no length", 91, weekStart(kWeek), 0); };
  auto backwards = [lastWeek] {
    std::unique_ptr<Event> e = item("backwards", 92);
    e->end.seconds = lastWeek + 3600;
    return e;
  };
  auto fresh = [] { return item("new", 80); };
  auto freshLastWeek = [lastWeek] { return item("new", 80, lastWeek); };
  using Make = std::function<std::unique_ptr<Event>()>;
  struct Case {
    const char* name;
    std::vector<Make> added;
    std::vector<std::string> lastWeekTitles;
    std::vector<std::string> weekTitles;
    const char* skipped;  // the title of the item left out
  };
  const std::vector<std::string> storedAndNew = {"stored a", "new", "stored b"};
  const std::vector<std::string> stored = {"stored a", "stored b"};
  const Case cases[] = {
      {"valid, then unset times", {fresh, unsetTimes}, {}, storedAndNew, "unplaced"},
      {"unset times, then valid", {unsetTimes, fresh}, {}, storedAndNew, "unplaced"},
      {"valid, then unset start", {fresh, unsetStart}, {}, storedAndNew, "unplaced"},
      {"unset end a week earlier, then valid", {unsetEnd, fresh}, {}, storedAndNew, "unplaced"},
      {"valid, then no length at the start of its week",
       {fresh, noLength},
       {},
       storedAndNew,
       "no length"},
      {"valid a week earlier, then no length at the week's start",
       {freshLastWeek, noLength},
       {"new"},
       stored,
       "no length"},
      {"no length at the week's start, then valid a week earlier",
       {noLength, freshLastWeek},
       {"new"},
       stored,
       "no length"},
      {"valid a week earlier, then ending before it starts",
       {freshLastWeek, backwards},
       {"new"},
       stored,
       "backwards"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ASSERT_EQ(add(item("stored a", 70, kWednesday - 7200)), 0);
    ASSERT_EQ(add(item("stored b", 71, kWednesday + 7200)), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);  // as a process that has read nothing yet

    ItemList added;
    for (const Make& make : c.added) added.append(make());
    testing::LogCapture log;
    ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
    for (std::int32_t w : {kWeek - 1, kWeek}) {
      const std::vector<std::string> cached = cachedTitles(w);
      EXPECT_EQ(std::find(cached.begin(), cached.end(), c.skipped), cached.end()) << "week " << w;
    }
    ASSERT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(log.text().find("was not read"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(std::string("insertItems: item '") + c.skipped +
                              "' has no time span, not stored"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(diskTitles(kWeek - 1), c.lastWeekTitles);
    EXPECT_EQ(diskTitles(kWeek), c.weekTitles);
  }
}

// The last guard: whatever the range loaded before, nothing goes into a week
// whose cached items are not those on disk, and then nothing of the change goes
// in at all.
TEST_F(ItemChanges, InsertingIntoAWeekNotReadFromDiskIsRefused) {
  setwritedelay(db_, 60);
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  const std::string next = weekPath(kWeek + 1);
  struct Case {
    const char* name;
    bool readNext;  // the load before the insertion covers the next week
    std::function<void()> beforeLoad;
    std::function<void()> afterLoad;
  };
  const Case cases[] = {
      {"never read", false, [] {}, [] {}},
      {"changed on disk since it was read", true, [] {},
       [&] { testing::setMtime(next, clockNow() + 10); }},
      {"brought back from its sav copy since it was found missing", true,
       [&] { fs::rename(next, next + "kept"); }, [&] { fs::rename(next + "kept", next + "sav"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ASSERT_EQ(add(item("stored", 70, weekStart(kWeek + 1) + 86400)), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
    c.beforeLoad();
    TimeRange range = weekRange(kWeek);
    if (c.readNext) range.end = weekRange(kWeek + 1).end;
    loadWeekFiles(db_, &range);
    c.afterLoad();

    ItemList added;
    added.append(item("over the weekend", 81, saturday23, 7200));
    TouchedFiles touched;
    testing::LogCapture log;
    lockForWrite(db_);
    EXPECT_EQ(insertItems(db_, &touched, &added), -1);
    unlockForWrite(db_);
    EXPECT_NE(log.text().find("insertItems: " + next + " was not read from disk, change refused"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(touched.empty());
    EXPECT_EQ(fileOf(kWeek)->count, 0) << "nothing of the change went in";
    EXPECT_EQ(fileOf(kWeek)->dirty, 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    EXPECT_FALSE(fs::exists(weekPath(kWeek)));
    EXPECT_EQ(diskTitles(kWeek + 1), std::vector<std::string>{"stored"});
  }
}

// A read given up for want of the user list leaves the week unread: no change
// goes into it (nor takes out what it replaces) until a later walk has read it.
TEST_F(ItemChanges, AWeekWhoseReadWasGivenUpIsReadBeforeAChangeGoesIn) {
  setwritedelay(db_, 60);
  const std::int32_t lastWeek = kWednesday - 7 * 86400;
  struct Case {
    const char* name;
    bool replace;  // while the users are missing, a replacement into the week is tried
  };
  const Case cases[] = {{"after a query", false}, {"after a refused replacement", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ASSERT_EQ(add(item("old version", 60, lastWeek)), 0);
    ASSERT_EQ(add(item("stored", 61)), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
    EXPECT_EQ(cachedTitles(kWeek - 1), std::vector<std::string>{"old version"});

    std::unique_ptr<UserList> users = std::move(db_->users);
    {
      testing::LogCapture log;
      EXPECT_EQ(cachedTitles(kWeek), std::vector<std::string>{});
      EXPECT_NE(log.text().find("aborting read of " + weekPath(kWeek)), std::string::npos);
      if (c.replace) {
        ItemList added;
        added.append(item("new version", 60));
        ItemList removed;
        removed.append(item("old version", 60, lastWeek));
        EXPECT_EQ(applyChanges(db_, &added, &removed, CHANGE_PLAIN), -1);
        EXPECT_NE(log.text().find("insertItems: " + weekPath(kWeek) +
                                  " was not read from disk, change refused"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(fileOf(kWeek - 1)->dirty, 0) << "the old version stays";
      }
    }
    db_->users = std::move(users);

    ASSERT_EQ(add(item("new", 62, kWednesday + 7200)), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(diskTitles(kWeek - 1), std::vector<std::string>{"old version"});
    EXPECT_EQ(diskTitles(kWeek), (std::vector<std::string>{"stored", "new"}));
  }
}

// A week file that is there but cannot be read (it cannot be opened, its head
// lines are not those of its week, reading it fails or ends short of the
// file) was taken for an empty week: a change went into it, and the next
// flush wrote the week holding only the new item over the stored ones. Such a
// week now takes no change nor is it served, the change is refused and the
// file stays as it was.
TEST_F(ItemChanges, AWeekFileThatCannotBeReadIsNeverWrittenOver) {
  setwritedelay(db_, 60);
  const std::string path = weekPath(kWeek);
  auto replaceText = [&](const std::string& from, const std::string& to) {
    std::string text = testing::readFile(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    testing::writeFile(path, text);
  };
  auto hex = [](std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<std::uint32_t>(value));
    return std::string(text);
  };
  // The reads of the week file's descriptor: each gives what `read` makes of
  // the file's offset and the size asked.
  auto reads = [&](std::function<ssize_t(int fd, void* buffer, size_t size)> read) {
    auto fd = std::make_shared<int>(-1);
    SystemCalls calls;
    calls.open = [path, fd](const char* name, int flags, mode_t mode) {
      const int opened = ::open(name, flags, mode);
      if (path == name) *fd = opened;
      return opened;
    };
    calls.read = [fd, read](int f, void* buffer, size_t size) -> ssize_t {
      if (f == *fd) return read(f, buffer, size);
      return ::read(f, buffer, size);
    };
    return calls;
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;  // turns the stored file into one that cannot be read
    bool noDescriptor;            // no descriptor is left while the change is made
    const char* logged;
    std::function<SystemCalls()> faults = nullptr;  // while the change is made
  };
  const Case cases[] = {
      {"its head names another week",
       [&] { replaceText(hex(weekStart(kWeek)), hex(weekStart(kWeek + 1))); }, false,
       "has no head of its week"},
      {"its head lacks the end line",
       [&] { replaceText("#F\t" + hex(weekStart(kWeek + 1)), "#Z\tjunk"); }, false,
       "has no head of its week"},
      {"no descriptor is left to open it", [] {}, true, "cannot be opened (errno=24)"},
      {"reading it fails",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
         testing::writeFile(path + "/kept", "x");
       },
       false, "could not be read (errno=21)"},
      {"a read fails", [] {}, false, "could not be read (errno=5)",
       [&] { return reads([](int, void*, size_t) -> ssize_t { return testing::failWith(EIO); }); }},
      {"a read ends short of the file", [] {}, false, "ended after 40 of its 166 bytes",
       [&] {
         return reads([](int f, void* buffer, size_t size) -> ssize_t {
           const off_t at = ::lseek(f, 0, SEEK_CUR);
           if (at >= 40) return 0;
           return ::read(f, buffer, std::min<size_t>(size, static_cast<size_t>(40 - at)));
         });
       }},
      {"a FIFO is at its name",
       [&] {
         fs::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       false, "is not a regular file"},
      {"it is a link to a device",
       [&] {
         fs::remove(path);
         fs::create_symlink("/dev/null", path);
       },
       false, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ASSERT_EQ(add(item("stored", 70)), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
    c.spoil();
    const bool isFile = fs::is_regular_file(path);
    const std::string before = isFile ? testing::readFile(path) : "";

    testing::LogCapture log;
    // Should a read wait on a FIFO, a writer ends the wait after a while and
    // the case fails instead of hanging.
    std::atomic<bool> done = false;
    std::atomic<bool> waited = false;
    std::thread guard([&] {
      for (int i = 0; i < 3000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (done) return;
      waited = true;
      while (!done) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    {
      std::optional<testing::ScopedSystemCalls> faults;
      if (c.faults) faults.emplace(c.faults());
      std::optional<testing::NoFreeDescriptor> noDescriptor;
      if (c.noDescriptor) noDescriptor.emplace();
      EXPECT_EQ(add(item("new", 71, kWednesday + 7200)), -1);
      int unread = 0;
      TimeRange week = weekRange(kWeek);
      queryWeekFiles(db_, &week, nullptr, ITEM_ANY, &unread);
      EXPECT_NE(unread, 0) << "served as an empty week";
    }
    done = true;
    guard.join();
    EXPECT_FALSE(waited) << "the read waited on the week's file";
    EXPECT_NE(log.text().find("readWeekFile: " + path + " " + c.logged + ", week refused"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("insertItems: " + path + " was not read from disk, change refused"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(fileOf(kWeek)->dirty, 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    ASSERT_EQ(fs::is_regular_file(path), isFile);
    if (isFile) {
      EXPECT_EQ(testing::readFile(path), before);
    }
    fs::remove_all(path);
  }
}

// A removal could not see the items of a week whose file could not be read,
// and took them for items not found: a forced replacement, or one whose other
// items were found, stored the new version while the old one stayed in that
// week, so the item was held twice once the file read again. A removal over
// such a week is now refused, and nothing of the change goes in.
TEST_F(ItemChanges, ARemovalOverAWeekThatCannotBeReadIsRefused) {
  setwritedelay(db_, 60);
  const std::string path = weekPath(kWeek);
  const std::int32_t nextWeek = kWednesday + 7 * 86400;
  struct Case {
    const char* name;
    int others;  // items stored next week and removed beside the one in the spoiled week
    int mode;
  };
  const Case cases[] = {
      {"forced", 0, CHANGE_FORCED},
      {"three of four found", 3, CHANGE_PLAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ASSERT_EQ(add(item("old", 70)), 0);
    for (int i = 0; i < c.others; ++i)
      ASSERT_EQ(add(item("other " + std::to_string(i), 80 + i, nextWeek + 3600 * (i + 1))), 0);
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
    const std::string good = testing::readFile(path);
    std::string spoiled = good;
    spoiled.replace(0, 2, "#Z");
    testing::writeFile(path, spoiled);

    ItemList added;
    added.append(item("new", 70, nextWeek));
    ItemList removed;
    removed.append(item("old", 70));
    for (int i = 0; i < c.others; ++i)
      removed.append(item("other " + std::to_string(i), 80 + i, nextWeek + 3600 * (i + 1)));
    EXPECT_EQ(applyChanges(db_, &added, &removed, c.mode), -1);
    ASSERT_EQ(flushdb(db_, 1), 0);

    testing::writeFile(path, good);
    EXPECT_EQ(diskTitles(kWeek), std::vector<std::string>{"old"});
    EXPECT_EQ(static_cast<int>(diskTitles(kWeek + 1).size()), c.others);
  }
}

// A week changed in memory and then replaced on disk by a file that cannot
// be read kept its dirty mark over an emptied cache, and the next flush wrote
// an empty week over the file.
TEST_F(ItemChanges, AFailedReadOfAChangedWeekLeavesTheFileToItsWriter) {
  setwritedelay(db_, 60);
  const std::string path = weekPath(kWeek);
  ASSERT_EQ(add(item("stored", 70)), 0);
  ASSERT_EQ(flushdb(db_, 1), 0);
  ASSERT_EQ(add(item("pending", 71, kWednesday + 7200)), 0);
  ASSERT_EQ(fileOf(kWeek)->dirty, 1);

  // Another process installs a week whose head this reader does not take.
  std::string text = testing::readFile(path);
  text.replace(0, 2, "#Z");
  testing::writeFile(path + "X", text);
  fs::rename(path + "X", path);
  testing::setMtime(path, clockNow() + 100);
  testing::setMtime(fs::path(path).parent_path().string(), clockNow() + 100);
  TimeRange range = weekRange(kWeek);
  testing::LogCapture log;
  loadWeekFiles(db_, &range);
  EXPECT_NE(log.text().find("readWeekFile: " + path + " has no head of its week, week refused"),
            std::string::npos)
      << log.text();

  ASSERT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(testing::readFile(path), text);
}

// A week file is read whole into a buffer its thread keeps for the next one.
// The buffer kept the room of the largest week the thread had ever read, so
// that every worker thread held on to its own copy of a large week's size.
TEST_F(ItemChanges, ALargeWeekFileIsReadAndItsThreadGivesItsRoomBack) {
  const std::string path = weekPath(kWeek);
  ASSERT_EQ(add(item("stored", 70)), 0);
  ASSERT_EQ(flushdb(db_, 1), 0);
  // Lines after the count line end no record: read with the file, taken by none.
  std::string text = testing::readFile(path);
  const std::string filler(79, 'x');
  while (text.size() < (std::size_t{8} << 20)) text += filler + "\n";
  testing::writeFile(path, text);

  EXPECT_EQ(diskTitles(kWeek), std::vector<std::string>{"stored"});
  EXPECT_LE(weekTextRoom(), std::size_t{1} << 20);
  // A small week keeps its room for the next read.
  testing::writeFile(path, text.substr(0, text.find(filler)));
  EXPECT_EQ(diskTitles(kWeek), std::vector<std::string>{"stored"});
  EXPECT_GT(weekTextRoom(), 0u);
}

// The weeks of one walk share one room for their texts: each large week
// taking fresh pages from the system cost a page fault per 4 KiB of text.
TEST_F(ItemChanges, TheWeeksOfOneWalkShareTheRoomOfTheirTextsUntilTheWalkEnds) {
  ASSERT_NO_FATAL_FAILURE(storeTwoLargeWeeks());
  freeCache(db_);
  TimeRange range{weekRange(kWeek).start, weekRange(kWeek + 1).end};
  std::vector<std::size_t> rooms;
  walkWeekFiles(
      db_, &range,
      [&rooms](dbf*) {
        rooms.push_back(weekTextRoom());
        return 0;
      },
      1);
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_GT(rooms[0], std::size_t{3} << 20);
  EXPECT_GE(rooms[1], rooms[0]);
  EXPECT_LE(weekTextRoom(), std::size_t{1} << 20);
  EXPECT_EQ(diskTitles(kWeek + 1), std::vector<std::string>{"second"});
}

// A walk inside another keeps the shared room for the outer one, and the
// room goes back when the outermost walk ends, also when its visitor throws.
TEST_F(ItemChanges, TheRoomOfAWalkGoesBackWhenTheOutermostWalkEndsHoweverItEnds) {
  ASSERT_NO_FATAL_FAILURE(storeTwoLargeWeeks());
  const std::size_t kept = std::size_t{1} << 20;

  freeCache(db_);
  TimeRange both{weekRange(kWeek).start, weekRange(kWeek + 1).end};
  EXPECT_THROW(walkWeekFiles(
                   db_, &both,
                   [](dbf* file) -> int {
                     if (!file->unread && file->count > 0) throw std::runtime_error("visitor");
                     return 0;
                   },
                   1),
               std::runtime_error);
  EXPECT_LE(weekTextRoom(), kept) << "the walk left by the throw still counts";

  freeCache(db_);
  TimeRange first = weekRange(kWeek);
  TimeRange second = weekRange(kWeek + 1);
  std::size_t afterInner = 0;
  walkWeekFiles(
      db_, &first,
      [&](dbf*) {
        walkWeekFiles(
            db_, &second, [](dbf*) { return 0; }, 1);
        afterInner = weekTextRoom();
        return 0;
      },
      1);
  EXPECT_GT(afterInner, std::size_t{3} << 20);
  EXPECT_LE(weekTextRoom(), kept);
}

TEST_F(ItemChanges, ChangedMultiDatabaseItemsGetANewModificationTime) {
  setwritedelay(db_, 60);
  // One item with a copy for another database, stored at 1700000000.
  auto chain = [](bool copies) {
    std::unique_ptr<Event> e = item("x", 60);
    e->database = "database";
    if (copies) {
      std::unique_ptr<Event> copy = evdup(e.get());
      copy->database = "other";
      copy->owner = -1;
      copy->head = e.get();
      e->nextCopy = std::move(copy);
    }
    return e;
  };
  struct Case {
    const char* name;
    bool copies;
    std::function<void(Event*)> change;
    int mode;
    bool stamped;
  };
  const Case cases[] = {
      {"title changed", true, [](Event* e) { e->title = "y"; }, CHANGE_PLAIN, true},
      {"readers of the copy changed", true, [](Event* e) { setbit(&e->nextCopy->readers, 2); },
       CHANGE_PLAIN, true},
      {"title changed, unchecked", true, [](Event* e) { e->title = "y"; }, CHANGE_NO_CHECK, true},
      {"only a popup note", true,
       [](Event* e) {
         e->popups.push_back({"popupnotes/1/2.a00001", 1, kWednesday, {}, {}});
       },
       CHANGE_PLAIN, false},
      {"single-database item", false, [](Event* e) { e->title = "y"; }, CHANGE_PLAIN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ASSERT_EQ(add(chain(c.copies)), 0);
    clock_.advance(100);
    ItemList added;
    std::unique_ptr<Event> changed = chain(c.copies);
    c.change(changed.get());
    added.append(std::move(changed));
    ItemList removed;
    removed.append(chain(c.copies));
    ASSERT_EQ(applyChanges(db_, &added, &removed, c.mode), 0);
    dbf* file = fileOf(kWeek);
    ASSERT_EQ(file->count, 1);
    const std::int32_t want = c.stamped ? static_cast<std::int32_t>(clockNow()) : 1700000000;
    for (const Event* r = file->first(); r != nullptr; r = r->nextCopy.get())
      EXPECT_EQ(r->modified, want) << r->database;
    // The stamp reaches the disk with the item.
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
    TimeRange range = weekRange(kWeek);
    loadWeekFiles(db_, &range);
    file = fileOf(kWeek);
    ASSERT_EQ(file->count, 1);
    for (const Event* r = file->first(); r != nullptr; r = r->nextCopy.get())
      EXPECT_EQ(r->modified, want) << r->database;
  }
}

// The week-file writer leaves out a chain that evvalid refuses. Taken into the
// cache, such an item would be answered as stored, vanish at the write, and
// make the shrink guard refuse the whole week with the other items of the
// change: the change is refused before anything is removed or inserted.
TEST_F(ItemChanges, AnAdditionTheWeekFilesCannotKeepIsRefusedWhole) {
  using Make = std::function<std::unique_ptr<Event>()>;
  const Make noOwner = [] {
    std::unique_ptr<Event> e = item("bad", 81);
    e->owner = -1;
    return e;
  };
  // A chain with a copy for another database, owned in none of them or in both.
  auto chain = [](std::int32_t firstOwner, std::int32_t copyOwner) {
    std::unique_ptr<Event> e = item("bad", 83);
    e->owner = firstOwner;
    std::unique_ptr<Event> copy = item("bad", 83);
    copy->database = "elsewhere";
    copy->owner = copyOwner;
    copy->head = e.get();
    e->nextCopy = std::move(copy);
    return e;
  };
  struct Case {
    const char* name;
    Make bad;
    std::int32_t writeDelay;
  };
  const Case cases[] = {
      {"no owner, written at once", noOwner, 0},
      {"no owner, written later", noOwner, 60},
      {"a chain owned nowhere", [&] { return chain(-1, -1); }, 0},
      {"a chain owned twice", [&] { return chain(0, 1); }, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    setwritedelay(db_, 0);
    ASSERT_EQ(add(item("kept", 70, kWednesday - 7200)), 0);
    setwritedelay(db_, c.writeDelay);

    ItemList added;
    added.append(item("new", 71, kWednesday + 7200));
    added.append(c.bad());
    ItemList removed;
    removed.append(item("kept", 70, kWednesday - 7200));
    testing::LogCapture log;
    EXPECT_EQ(applyChanges(db_, &added, &removed, CHANGE_PLAIN), -1);
    EXPECT_NE(log.text().find("item 'bad' cannot be stored"), std::string::npos) << log.text();
    EXPECT_EQ(cachedTitles(kWeek), std::vector<std::string>{"kept"});
    ASSERT_EQ(flushdb(db_, 1), 0);
    EXPECT_EQ(diskTitles(kWeek), std::vector<std::string>{"kept"});
  }
}

// With a write delay of 0 the change is in its file when applyChanges returns,
// so a write that failed fails the change.
TEST_F(ItemChanges, AChangeWrittenAtOnceFailsWithItsWrite) {
  for (const testing::WriteFailure& failure : testing::newFileWriteFailures()) {
    SCOPED_TRACE(failure.label);
    clearEvents();
    setwritedelay(db_, 0);
    int result = 0;
    {
      SystemCalls calls;
      failure.inject(calls);
      testing::ScopedSystemCalls failing(calls);
      result = add(item("new", 71, kWednesday));
    }
    EXPECT_EQ(result, kChangeNotWritten);
    EXPECT_EQ(diskTitles(kWeek), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tallro
