// The calendar server's carry of to-dos in its week-file cache.
#include "store/todo_cache_carry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_text_records.h"
#include "store/todo_propagation.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/pending_stop.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/todo_days.h"

namespace tallro {
namespace {

using testing::LogCapture;

// A cached chain as the tests look at it.
struct Chain {
  std::string title;
  std::int32_t end;
  bool operator==(const Chain&) const = default;
};

void PrintTo(const Chain& c, std::ostream* out) { *out << "{" << c.title << ", " << c.end << "}"; }

// A wall clock time in the zone of TZ; a day past the month's end is the
// next month's.
struct LocalTime {
  int year, month, day, hour, minute;
};

std::int32_t localTime(const LocalTime& t) {
  struct tm broken = testing::Fields(t.year, t.month, t.day, t.hour, t.minute);
  broken.tm_isdst = -1;
  return static_cast<std::int32_t>(std::mktime(&broken));
}

class CacheCarry : public testing::TodoDaysTest {
 protected:
  // Today is a Sunday in UTC: its first 8 hours lie in the week before (the
  // weeks run from Sunday 08:00 here), so a test must count weeks as the
  // walk does.
  CacheCarry() {
    today_ = testing::Utc(2027, 3, 28);
    clock_.set(today_ + 10 * kHour);
    resetPropagateForTesting();
    setserverdb(db_, static_cast<std::int32_t>(getpid()));
  }
  ~CacheCarry() override { resetPropagateForTesting(); }

  void add(std::unique_ptr<Event> e) { ASSERT_EQ(addItem(db_, e.get()), 0); }

  // The week file's chains as the disk holds them, in file order.
  std::vector<Chain> onDisk(std::int32_t week) {
    freeCache(db_);
    std::vector<Chain> chains;
    TimeRange range = weekRange(week);
    range.end.seconds = range.start.seconds + 1;
    walkWeekFiles(
        db_, &range,
        [&](dbf* file) {
          for (Event* c = file->first(); c != nullptr; c = file->following(c))
            chains.push_back({c->title, c->end.seconds});
          return 0;
        },
        1);
    return chains;
  }

  // Writes a week file holding the records, as another process would have.
  void writeWeek(std::int32_t week, const std::vector<const Event*>& records) {
    std::string text;
    const TimeRange range = weekRange(week);
    writeWeekHeader(nullptr, &range, stringPrinter(&text));
    for (const Event* e : records) writeEvText(nullptr, e, nullptr, stringPrinter(&text));
    text += "#n\t" + std::to_string(records.size()) + "\n\n";
    std::filesystem::create_directories(std::filesystem::path(weekPath(week)).parent_path());
    std::ofstream(weekPath(week)) << text;
  }

  // 06:00 on the Wednesday of a week (the weeks run from Sunday 08:00 here).
  static std::int32_t midWeek(std::int32_t week) {
    return weekStart(week) / kDay * kDay + 3 * kDay + 6 * kHour;
  }

  // The week the walk starts at: the one that holds the end of today.
  std::int32_t todaysWeek() const { return weekOfTime(day(1) - 1); }

  std::int32_t now() const { return day(0) + 10 * kHour; }
  std::int32_t noon() const { return day(0) + 12 * kHour; }
};

TEST_F(CacheCarry, AnUndoneToDoIsCarriedIntoEveryWeekUpToToday) {
  const std::int32_t from = day(-17) + 6 * kHour;
  add(todo("undone", from, day(-17) + 12 * kHour));
  std::unique_ptr<Event> half = todo("shared, half done", from, day(-17) + 12 * kHour, {1, 2});
  half->completions.push_back({1, {day(-17) + 18 * kHour, 0, 0}});
  add(std::move(half));
  add(todo("overlaps today", day(-2) + 6 * kHour, day(1) + 12 * kHour));
  add(todo("done", day(-5) + 6 * kHour, day(-5) + 18 * kHour));
  std::unique_ptr<Event> done = todo("shared, done", from, day(-17) + 12 * kHour, {1, 2});
  done->completions.push_back({1, {day(-17) + 18 * kHour, 0, 0}});
  done->completions.push_back({2, {day(-17) + 18 * kHour, 0, 0}});
  add(std::move(done));

  EXPECT_EQ(carryTodosInCache(db_, now()), 1);

  for (std::int32_t week = weekOfTime(from); week <= todaysWeek(); ++week) {
    SCOPED_TRACE(week);
    std::vector<Chain> chains = onDisk(week);
    for (const char* title : {"undone", "shared, half done"}) {
      SCOPED_TRACE(title);
      int found = 0;
      for (const Chain& c : chains) {
        if (c.title != title) continue;
        ++found;
        EXPECT_EQ(c.end, noon());
      }
      EXPECT_EQ(found, 1);
    }
  }
  EXPECT_EQ(titlesOn(day(0)),
            (std::vector<std::string>{"overlaps today", "shared, half done", "undone"}));
  EXPECT_EQ(todoOn(day(0), "undone")->start.seconds, from);  // the start stays
  EXPECT_EQ(todoOn(day(1), "overlaps today")->end.seconds, day(1) + 12 * kHour);
  EXPECT_EQ(todoOn(day(-5), "done")->end.seconds, day(-5) + 18 * kHour);
  EXPECT_EQ(todoOn(day(-17), "shared, done")->end.seconds, day(-17) + 12 * kHour);

  // The next day carries them on; nothing is doubled.
  nextDays(1);
  EXPECT_EQ(carryTodosInCache(db_, now()), 1);
  EXPECT_EQ(titlesOn(day(0)),
            (std::vector<std::string>{"overlaps today", "shared, half done", "undone"}));
  EXPECT_EQ(todoOn(day(0), "undone")->end.seconds, noon());
}

TEST_F(CacheCarry, RepeatingToDosAreLeftToTheOrdinaryCarry) {
  std::unique_ptr<Event> daily = todo("daily", day(-3) + 6 * kHour, day(-3) + 12 * kHour);
  daily->repeat = {1, 0, 0, 0};
  add(std::move(daily));
  add(todo("once", day(-3) + 6 * kHour, day(-3) + 12 * kHour));
  EXPECT_EQ(carryTodosInCache(db_, now()), 1);
  EXPECT_EQ(todoOn(day(-3), "daily")->end.seconds, day(-3) + 12 * kHour);
  EXPECT_EQ(todoOn(day(-3), "once")->end.seconds, noon());
}

TEST_F(CacheCarry, RecordsOutsideTheirWeekAndDuplicatesAreDropped) {
  add(todo("anchor", day(-20) + 6 * kHour, day(-20) + 12 * kHour));
  const std::int32_t week = weekOfTime(day(-10));
  std::unique_ptr<Event> stray = todo("stray", day(-30), day(-30) + kHour);
  std::unique_ptr<Event> twice = todo("twice", midWeek(week), midWeek(week) + 12 * kHour);
  writeWeek(week, {stray.get(), twice.get(), twice.get()});

  LogCapture log;
  EXPECT_EQ(carryTodosInCache(db_, now()), 1);
  EXPECT_NE(log.text().find("got 1 dups for " + weekPath(week)), std::string::npos);
  const std::vector<Chain> chains = onDisk(week);
  EXPECT_EQ(chains, (std::vector<Chain>{{"anchor", noon()}, {"twice", twice->end.seconds}}));
}

TEST_F(CacheCarry, AnEmptyWeekBetweenACarriedToDosStartAndTodayGetsItsCopy) {
  // Stored in its first and last week only; the weeks between have no file.
  std::unique_ptr<Event> gap = todo("gap", day(-23) + 6 * kHour, day(-8) + 12 * kHour);
  const std::int32_t first = weekOfTime(gap->start.seconds);
  const std::int32_t last = weekOfTime(gap->end.seconds);
  ASSERT_GE(last - first, 2);
  writeWeek(first, {gap.get()});
  writeWeek(last, {gap.get()});

  EXPECT_EQ(carryTodosInCache(db_, now()), 1);
  for (std::int32_t week = first; week <= todaysWeek(); ++week) {
    SCOPED_TRACE(week);
    EXPECT_EQ(onDisk(week), (std::vector<Chain>{{"gap", noon()}}));
  }
}

TEST_F(CacheCarry, TenWeeksWithoutACarryEndTheWalk) {
  struct Case {
    const char* label;
    int weeksBack;  // of an undone to-do
    bool carried;
  };
  const Case cases[] = {{"the tenth week is visited", 9, true}, {"the eleventh is not", 10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int32_t thisWeek = todaysWeek();
    // A done to-do in every week keeps them all from being empty.
    add(todo("long", weekStart(thisWeek - 15), day(3) + 18 * kHour));
    const std::int32_t week = thisWeek - c.weeksBack;
    add(todo("old", midWeek(week), midWeek(week) + 6 * kHour));
    carryTodosInCache(db_, now());
    std::unique_ptr<Event> old = todoOn(midWeek(week) - 6 * kHour, "old");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->end.seconds == noon(), c.carried);
    nextDays(200);  // the next case on weeks of its own
  }
}

TEST_F(CacheCarry, TheWalkStartsAtTodaysWeekWhateverLastsBeyondIt) {
  // In every week from last week to twenty weeks ahead.
  add(todo("long", day(-7) + 6 * kHour, day(140) + 12 * kHour));
  add(todo("undone", day(-10) + 6 * kHour, day(-10) + 12 * kHour));
  EXPECT_EQ(carryTodosInCache(db_, now()), 1);
  EXPECT_EQ(todoOn(day(0), "undone")->end.seconds, noon());
  EXPECT_EQ(todoOn(day(0), "long")->end.seconds, day(140) + 12 * kHour);
}

TEST_F(CacheCarry, WithoutToDosInTheLast42DaysNothingChanges) {
  add(todo("old", day(-50) + 6 * kHour, day(-50) + 12 * kHour));
  EXPECT_EQ(carryTodosInCache(db_, now()), 0);
  EXPECT_EQ(todoOn(day(-50), "old")->end.seconds, day(-50) + 12 * kHour);
  EXPECT_EQ(titlesOn(day(0)), std::vector<std::string>{});
}

// Another user's item of the to-do's id, creation time and title, or a
// meeting of hers that has its owner too (the twin check lets either stand
// beside the to-do), is another item: the carry neither moves its end nor
// takes it for the to-do's copy in its week.
TEST_F(CacheCarry, AnotherItemOfTheToDosKeyKeepsItsEnd) {
  struct Case {
    const char* name;
    bool meeting;  // else a to-do that its owner has done
    int owner;
  };
  const Case cases[] = {
      {"bob's done to-do", false, 1}, {"bob's meeting", true, 1}, {"alice's own meeting", true, 0}};
  std::int32_t id = 4240;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    std::unique_ptr<Event> open = todo("Plan", day(-10) + 9 * kHour, day(-10) + 10 * kHour);
    open->id = id;
    add(std::move(open));
    const std::int32_t from = day(-2) + 9 * kHour;
    // A to-do of one invitee that ends at 18:00 is done.
    const std::int32_t to = day(-2) + 18 * kHour;
    std::unique_ptr<Event> other = c.meeting ? evnew() : todo("Plan", from, to, {c.owner}, c.owner);
    other->title = "Plan";
    other->id = id;
    other->owner = c.owner;
    other->invitees = testing::setOf({c.owner});
    other->start = {from, 0, 0};
    other->end = {to, 0, 0};
    add(std::move(other));

    EXPECT_EQ(carryTodosInCache(db_, now()), 1);
    TimeRange range{{day(-2), 0, 0}, {day(1), 0, 0}};
    const UserSet whose = testing::setOf({c.owner});
    FetchedItems fetched = GetEventsForUser(&whose, range, c.meeting ? ITEM_EVENT : ITEM_TODO, -1);
    ASSERT_TRUE(fetched.fetched());
    std::vector<std::int32_t> ends;
    for (const Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e))
      ends.push_back(e->end.seconds);
    EXPECT_EQ(ends, std::vector<std::int32_t>{to});
    // Alice's to-do alone is carried to today; a week that holds her meeting
    // of its key takes no copy of it.
    const std::unique_ptr<Event> carried = todoOn(day(-10), "Plan");
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->owner, 0);
    EXPECT_EQ(carried->end.seconds, noon());
    const bool passedOver = c.meeting && c.owner == 0 && weekOfTime(from) == todaysWeek();
    EXPECT_EQ(todoOn(day(0), "Plan") == nullptr, passedOver);
    nextDays(200);  // the next case on weeks of its own
  }
}

// A meeting of alice's with her open to-do's id, creation time, title and
// owner in a later week: a copy of the to-do there would be taken for the
// meeting's duplicate by the next day's drop, which keeps the first of the
// two whatever its kind. The carry passes over that week (saying so once)
// and goes on to the weeks after it; the meeting stays through the days.
TEST_F(CacheCarry, AWeekHoldingAnotherKindOfTheToDosKeyTakesNoCopy) {
  const std::int32_t created = day(-30);
  std::unique_ptr<Event> open = todo("Plan", day(-17) + 9 * kHour, day(-17) + 10 * kHour);
  open->id = 4300;
  open->created = created;
  add(std::move(open));
  std::unique_ptr<Event> meeting = evnew();
  meeting->title = "Plan";
  meeting->id = 4300;
  meeting->created = created;
  meeting->owner = 0;
  meeting->invitees = testing::setOf({0});
  meeting->start = {day(-9) + 9 * kHour, 0, 0};
  meeting->end = {day(-9) + 18 * kHour, 0, 0};
  add(std::move(meeting));
  const std::int32_t meetingWeek = weekOfTime(day(-9));
  ASSERT_LT(weekOfTime(day(-17)), meetingWeek);
  ASSERT_LT(meetingWeek, todaysWeek());

  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    LogCapture log;
    EXPECT_EQ(carryTodosInCache(db_, now()), 1);
    const std::string text = log.text();
    const std::string passed = "carryTodosInCache: to-do 4300 'Plan' not copied into ";
    const std::size_t at = text.find(passed);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) {
      EXPECT_EQ(text.find(passed, at + 1), std::string::npos) << text;
    }
    TimeRange range{{weekStart(meetingWeek), 0, 0}, {weekStart(meetingWeek + 1), 0, 0}};
    const UserSet alice = testing::setOf({0});
    FetchedItems meetings = GetEventsForUser(&alice, range, ITEM_EVENT, -1);
    ASSERT_TRUE(meetings.fetched());
    EXPECT_EQ(testing::titlesOf(meetings.items.get()), std::vector<std::string>{"Plan"});
    // The to-do is carried to today all the same.
    const std::unique_ptr<Event> carried = todoOn(day(0), "Plan");
    ASSERT_NE(carried, nullptr);
    EXPECT_EQ(carried->end.seconds, noon());
    nextDays(1);
  }
}

// A to-do another domain sent that waits there (pending) is hidden here: it
// is that domain's to carry. Neither its end moves nor does an empty week
// take a copy of it; an open to-do of ours beside it is carried all the same.
TEST_F(CacheCarry, APendingToDoFromAnotherDomainIsNotCarried) {
  dbdom* there = newdbdom("");
  setdbdomname(there, "there");
  installUsers(there);
  // Stored in its first and last week only; the weeks between have no file.
  std::unique_ptr<Event> pending = todo("pending", day(-23) + 6 * kHour, day(-8) + 12 * kHour);
  pending->database = "there";
  pending->xdbState = XDB_PENDING;
  const std::int32_t first = weekOfTime(pending->start.seconds);
  const std::int32_t last = weekOfTime(pending->end.seconds);
  ASSERT_GE(last - first, 2);
  std::unique_ptr<Event> ours = todo("ours", day(-23) + 6 * kHour, day(-23) + 12 * kHour);
  writeWeek(first, {pending.get(), ours.get()});
  writeWeek(last, {pending.get()});

  EXPECT_EQ(carryTodosInCache(db_, now()), 1);
  for (std::int32_t week = first; week <= todaysWeek(); ++week) {
    SCOPED_TRACE(week);
    std::vector<Chain> expected;
    if (week == first || week == last) expected.push_back({"pending", pending->end.seconds});
    expected.push_back({"ours", noon()});
    EXPECT_EQ(onDisk(week), expected);
  }
}

TEST_F(CacheCarry, TheServersDailyRunCarriesInTheCacheAndThenTheRepeatingToDos) {
  add(todo("undone", day(-2) + 6 * kHour, day(-2) + 12 * kHour));
  std::unique_ptr<Event> daily = todo("daily", day(-1) + 6 * kHour, day(-1) + 12 * kHour);
  daily->repeat = {1, 0, 0, 0};
  add(std::move(daily));
  nextDays(1);
  clock_.set(day(0) + kHour);  // the first call after midnight
  EXPECT_EQ(Propagate(db_), 1);
  EXPECT_EQ(titlesOn(day(0)), (std::vector<std::string>{"daily", "undone"}));
  for (const char* title : {"daily", "undone"})
    EXPECT_EQ(todoOn(day(0), title)->end.seconds, noon()) << title;
}

// The carried end is 12:00 of the local day, also on a day whose clocks are
// put forward or back (by an hour or by half of one) and late in the evening
// west of UTC. The walk starts at the week that holds the local day's end; on
// a Sunday east of UTC that week starts after the local noon, and a carried
// to-do, which ends at that noon, takes no copy there.
TEST_F(CacheCarry, TheCarriedEndIsTheLocalDaysNoon) {
  testing::RequireZoneFiles();
  struct Case {
    const char* zone;
    LocalTime now;  // the wall clock there
  };
  const Case cases[] = {
      {"America/Los_Angeles", {2026, 12, 17, 23, 30}},
      {"Asia/Kolkata", {2027, 1, 10, 0, 10}},    // a Sunday whose noon is before 08:00 UTC
      {"Europe/London", {2027, 3, 28, 23, 30}},  // 23 hours long
      {"Australia/Lord_Howe", {2027, 4, 3, 23, 30}},
      {"Australia/Lord_Howe", {2027, 4, 4, 23, 30}},  // 24 and a half
      {"Australia/Lord_Howe", {2027, 4, 5, 10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.now.month) + "-" +
                 std::to_string(c.now.day) + " " + std::to_string(c.now.hour));
    testing::ScopedTz zone(c.zone);
    const std::int32_t at = localTime(c.now);
    const std::int32_t midnight = localTime({c.now.year, c.now.month, c.now.day, 0, 0});
    const std::int32_t noon = localTime({c.now.year, c.now.month, c.now.day, 12, 0});
    const std::int32_t end = localTime({c.now.year, c.now.month, c.now.day + 1, 0, 0});
    clock_.set(at);
    const std::string title = "open " + std::to_string(c.now.day);
    add(todo(title, midnight - 10 * kDay, midnight - 9 * kDay));
    EXPECT_EQ(carryTodosInCache(db_, at), 1);
    // In every week it overlaps up to the walk's first, and in no other.
    for (std::int32_t week = weekOfTime(midnight - 10 * kDay); week <= weekOfTime(end - 1);
         ++week) {
      SCOPED_TRACE(week);
      const std::vector<Chain> chains = onDisk(week);
      EXPECT_EQ(std::count(chains.begin(), chains.end(), Chain{title, noon}),
                weekStart(week) < noon ? 1 : 0);
      for (const Chain& chain : chains) EXPECT_GT(chain.end, weekStart(week)) << chain.title;
    }
  }
}

}  // namespace
// Of the chains of a file that share id, creation time, owner and title,
// the first stays where it was and the later ones go, whatever kind they
// are and whatever their times; the carry marks are cleared.
TEST(DropDupTodos, TheFirstOfEachItemKeyStaysInPlace) {
  struct Record {
    std::int32_t label;  // the start's offset, which tells the records apart
    std::int32_t id;
    std::int32_t created;
    std::int32_t owner;
    const char* title;
    std::uint16_t type;
  };
  constexpr std::int32_t kUnset = TIME_UNSET;
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::vector<std::int32_t> kept;
  };
  const Case cases[] = {
      {"no duplicate", {{1, 7, 100, 0, "a", ITEM_TODO}, {2, 8, 100, 0, "a", ITEM_TODO}}, {1, 2}},
      {"three of one to-do",
       {{1, 7, 100, 0, "a", ITEM_TODO},
        {2, 7, 100, 0, "a", ITEM_TODO},
        {3, 7, 100, 0, "a", ITEM_TODO}},
       {1}},
      {"interleaved keys",
       {{1, 7, 100, 0, "a", ITEM_TODO},
        {2, 8, 100, 0, "b", ITEM_TODO},
        {3, 7, 100, 0, "a", ITEM_TODO},
        {4, 9, 100, 0, "c", ITEM_TODO},
        {5, 8, 100, 0, "b", ITEM_TODO},
        {6, 7, 100, 0, "a", ITEM_TODO}},
       {1, 2, 4}},
      {"another owner", {{1, 7, 100, 0, "a", ITEM_TODO}, {2, 7, 100, 1, "a", ITEM_TODO}}, {1, 2}},
      {"another creation time",
       {{1, 7, 100, 0, "a", ITEM_TODO}, {2, 7, 101, 0, "a", ITEM_TODO}},
       {1, 2}},
      {"another title", {{1, 7, 100, 0, "a", ITEM_TODO}, {2, 7, 100, 0, "A", ITEM_TODO}}, {1, 2}},
      {"a title that is a prefix",
       {{1, 7, 100, 0, "ab", ITEM_TODO}, {2, 7, 100, 0, "a", ITEM_TODO}},
       {1, 2}},
      {"created at zero", {{1, 7, 0, 0, "a", ITEM_TODO}, {2, 7, 0, 0, "a", ITEM_TODO}}, {1}},
      {"creation unset",
       {{1, 7, kUnset, 0, "a", ITEM_TODO}, {2, 7, kUnset, 0, "a", ITEM_TODO}},
       {1}},
      {"zero and unset", {{1, 7, 0, 0, "a", ITEM_TODO}, {2, 7, kUnset, 0, "a", ITEM_TODO}}, {1, 2}},
      {"id zero", {{1, 0, 100, 0, "a", ITEM_TODO}, {2, 0, 100, 0, "a", ITEM_TODO}}, {1}},
      {"owned by all",
       {{1, 7, 100, OWNER_ALL, "a", ITEM_TODO}, {2, 7, 100, OWNER_ALL, "a", ITEM_TODO}},
       {1}},
      {"a meeting and a to-do of one key",
       {{1, 7, 100, 0, "a", ITEM_EVENT},
        {2, 7, 100, 0, "a", ITEM_TODO},
        {3, 7, 100, 0, "a", ITEM_REMINDER}},
       {1}},
      {"a to-do after a meeting of its key",
       {{1, 9, 100, 0, "x", ITEM_TODO},
        {2, 7, 100, 0, "a", ITEM_EVENT},
        {3, 7, 100, 0, "a", ITEM_TODO}},
       {1, 2}},
  };
  const std::int32_t base = 1700006400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbf file;
    file.range = {{base - 86400, 480, 0}, {base + 6 * 86400, 480, 0}};
    file.expectedSize = weekHeaderSize(&file.range);
    for (const Record& r : c.records) {
      std::unique_ptr<Event> e = r.type == ITEM_TODO ? evnewtodo() : evnew();
      e->type = r.type;
      e->id = r.id;
      e->created = r.created;
      e->owner = r.owner;
      e->title = r.title;
      setbit(&e->invitees, 0);
      e->start = {base + r.label * 60, 480, 0};
      e->end = {base + r.label * 60 + 3600, 480, 0};
      e->workMark = 1;
      accountRecordSize(&file, e.get(), 0);
      weekFileAppend(&file, std::move(e));
    }
    const std::int32_t sizeBefore = file.expectedSize;
    EXPECT_EQ(dropDupTodosInFile(&file), static_cast<int>(c.records.size() - c.kept.size()));
    std::vector<std::int32_t> kept;
    for (const Event* e = file.first(); e != nullptr; e = file.following(e)) {
      kept.push_back((e->start.seconds - base) / 60);
      EXPECT_EQ(e->workMark, 0);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(file.count, static_cast<std::int32_t>(c.kept.size()));
    ASSERT_EQ(file.byUser.size() > 0, true);
    EXPECT_EQ(file.byUser[0].size(), c.kept.size());
    // What the file must hold now is what the kept chains make.
    std::int32_t left = file.expectedSize;
    file.sizeUnknown = 1;
    EXPECT_EQ(weekFileExpectedSize(&file), left);
    EXPECT_LE(left, sizeBefore);
  }
}

// The copies of the carried to-dos go into the later week each before the
// first chain there that starts later or ends no earlier, the copies made
// before it included; a to-do that stands there already (same id, creation
// time and title) is not copied again but takes the later end. The week's
// index by user follows the new order.
TEST(CopyCarriedTodos, EachCopyStandsBeforeTheFirstChainThatStartsLaterOrEndsNoEarlier) {
  struct Record {
    const char* title;        // also its id's source: one title, one item
    std::int32_t start, end;  // minutes from the week's start
    bool carried;
  };
  struct Case {
    const char* name;
    std::vector<Record> later, earlier;
    std::vector<Chain> expected;  // the later week, in order (end in minutes)
    int copied;
  };
  const Case cases[] = {
      {"into an empty week",
       {},
       {{"A", 1, 100, true}, {"B", 2, 100, true}, {"C", 3, 100, true}},
       {{"C", 100}, {"B", 100}, {"A", 100}},
       3},
      {"among chains, one past the copies made before it",
       {{"x", 10, 20, false}, {"y", 50, 200, false}, {"z", 70, 90, false}},
       {{"A", 60, 300, true},
        {"B", 5, 100, true},
        {"C", 65, 300, true},
        {"D", 1, 50, false},
        {"y", 50, 300, true},
        {"A", 60, 300, true}},
       {{"B", 100}, {"x", 20}, {"y", 300}, {"C", 300}, {"A", 300}, {"z", 90}},
       4},
      {"a standing one with a later end is left alone",
       {{"x", 10, 500, false}},
       {{"x", 10, 300, true}, {"E", 20, 300, true}},
       {{"E", 300}, {"x", 500}},
       1},
  };
  const std::int32_t base = 1700006400;
  const auto fill = [&](dbf* file, const std::vector<Record>& records) {
    file->range = {{base - 86400, 480, 0}, {base + 6 * 86400, 480, 0}};
    file->expectedSize = weekHeaderSize(&file->range);
    for (const Record& r : records) {
      std::unique_ptr<Event> e = evnewtodo();
      e->type = ITEM_TODO;
      e->id = r.title[0];
      e->created = 100;
      e->title = r.title;
      setbit(&e->invitees, 0);
      e->start = {base + r.start * 60, 480, 0};
      e->end = {base + r.end * 60, 480, 0};
      e->workMark = r.carried ? 1 : 0;
      accountRecordSize(file, e.get(), 0);
      weekFileAppend(file, std::move(e));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbf later;
    dbf earlier;
    fill(&later, c.later);
    fill(&earlier, c.earlier);
    EXPECT_EQ(copyCarriedTodos(&later, &earlier), c.copied);
    std::vector<Chain> got;
    std::vector<const Event*> order;
    for (const Event* e = later.first(); e != nullptr; e = later.following(e)) {
      got.push_back({e->title, (e->end.seconds - base) / 60});
      order.push_back(e);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(later.count, static_cast<std::int32_t>(c.expected.size()));
    ASSERT_FALSE(later.byUser.empty());
    EXPECT_EQ(std::vector<const Event*>(later.byUser[0].begin(), later.byUser[0].end()), order);
    const std::int32_t counted = later.expectedSize;
    later.sizeUnknown = 1;
    EXPECT_EQ(weekFileExpectedSize(&later), counted);
  }
}

// Three weeks in a row: a carried to-do in the first, a meeting (or a
// reminder) of its item key in the second, which takes no copy of it and
// keeps its chains as they were. Handed on, the to-do is copied into the
// third, marked to go on; without, it stops there.
TEST(CopyCarriedTodos, AWeekHoldingAnotherKindOfTheKeyIsPassedOver) {
  const std::int32_t base = 1700006400;
  struct Case {
    const char* name;
    std::uint16_t type;  // of the item in the second week
    bool handedOn;
  };
  const Case cases[] = {{"a meeting, handed on", ITEM_EVENT, true},
                        {"a reminder, handed on", ITEM_REMINDER, true},
                        {"a meeting, not handed on", ITEM_EVENT, false}};
  const auto add = [&](dbf* file, std::uint16_t type, bool carried) {
    std::unique_ptr<Event> e = type == ITEM_TODO ? evnewtodo() : evnew();
    e->type = type;
    e->id = 7;
    e->created = 100;
    e->owner = 0;
    e->title = "Plan";
    setbit(&e->invitees, 0);
    e->start = {base, 480, 0};
    e->end = {base + 3600, 480, 0};
    e->workMark = carried ? 1 : 0;
    accountRecordSize(file, e.get(), 0);
    weekFileAppend(file, std::move(e));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbf weeks[3];
    for (dbf& file : weeks) {
      file.range = {{base - 86400, 480, 0}, {base + 6 * 86400, 480, 0}};
      file.expectedSize = weekHeaderSize(&file.range);
    }
    add(&weeks[0], ITEM_TODO, true);
    add(&weeks[1], c.type, false);
    PassedTodos passed;
    PassedTodos* handed = c.handedOn ? &passed : nullptr;
    LogCapture log;
    EXPECT_EQ(copyCarriedTodos(&weeks[1], &weeks[0], handed), 0);
    EXPECT_EQ(copyCarriedTodos(&weeks[2], &weeks[1], handed), c.handedOn ? 1 : 0);
    EXPECT_NE(log.text().find("to-do 7 'Plan' not copied"), std::string::npos) << log.text();
    ASSERT_EQ(weeks[1].count, 1);
    EXPECT_EQ(weeks[1].first()->type, c.type);
    EXPECT_EQ(weeks[1].first()->workMark, 0);
    ASSERT_EQ(weeks[2].count, c.handedOn ? 1 : 0);
    if (c.handedOn) {
      EXPECT_EQ(weeks[2].first()->type, ITEM_TODO);
      EXPECT_EQ(weeks[2].first()->workMark, 1);
    }
    EXPECT_TRUE(passed.empty());
  }
}

// A stop that waits ends the carry before its walk, and before any fetch:
// no week is even read (the fetch of weeks full of to-dos held a stop for
// minutes). Nothing is carried then, and the next run, without a stop,
// carries all.
TEST_F(CacheCarry, AWaitingStopEndsTheCarry) {
  add(todo("last week", day(-7) + 6 * kHour, day(-7) + 12 * kHour));
  add(todo("a month ago", day(-30) + 6 * kHour, day(-30) + 12 * kHour));
  struct Case {
    const char* name;
    std::function<int()> run;
  };
  const Case cases[] = {
      {"in the cache", [this] { return carryTodosInCache(db_, now()); }},
      {"by the daily run",
       [this] {
         resetPropagateForTesting();
         return Propagate(db_);
       }},
      {"by changes", [this] { return carryForwardTodos(db_, now(), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    freeCache(db_);
    {
      testing::PendingStop stop;
      EXPECT_EQ(c.run(), -1);
    }
    for (const int back : {-7, -30}) {
      const std::int32_t week = weekOfTime(day(back));
      EXPECT_EQ(weekFileWasRead(
                    findWeekFile(findHalfYear(db_, halfYearOfWeek(week), nullptr), week, nullptr)),
                0)
          << back << " days";
    }
    EXPECT_EQ(todoOn(day(-7), "last week")->end.seconds, day(-7) + 12 * kHour);
    EXPECT_EQ(todoOn(day(-30), "a month ago")->end.seconds, day(-30) + 12 * kHour);
    EXPECT_EQ(titlesOn(day(0)), std::vector<std::string>{});
  }
  EXPECT_EQ(carryTodosInCache(db_, now()), 1);
  EXPECT_EQ(titlesOn(day(0)), (std::vector<std::string>{"a month ago", "last week"}));
}

}  // namespace tallro
