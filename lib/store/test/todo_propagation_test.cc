// The daily propagation of to-dos, over days that the test clock lets pass.
#include "store/todo_propagation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/time_ranges.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/remote_calls.h"
#include "store/todo_states.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/todo_days.h"

namespace tallro {
namespace {

using testing::LogCapture;
using Titles = std::vector<std::string>;

class Propagation : public testing::TodoDaysTest {
 protected:
  // Resetting here as well as in the destructor keeps an earlier test's login or daily check out
  // of this one, whatever ran before it.
  Propagation() {
    resetPropagateForTesting();
    ResetSessionIdentityForTesting();
  }
  ~Propagation() override {
    resetPropagateForTesting();
    ResetSessionIdentityForTesting();
  }

  // The record is freed when this returns, so a test that needs it later fetches the stored one. A
  // failed ASSERT_EQ leaves only this helper, and the calling test goes on.
  void add(std::unique_ptr<Event> e) { ASSERT_EQ(addItem(db_, e.get()), 0); }
  // A to-do of the day `offset` days from today, 06:00 to `endHour`.
  void addOn(const std::string& title, int offset, int endHour = 12,
             std::initializer_list<int> invitees = {0}) {
    // With offset -1 and endHour 12 the to-do runs from 06:00 to 12:00 yesterday. An endHour of 18
    // makes a to-do with one invitee count as done, because its end hour decides.
    add(todo(title, day(offset) + 6 * kHour, day(offset) + endHour * kHour, invitees));
  }
};

// Sixty days is the limit of the look-back: the to-do of 60 days ago is carried and the one of 61
// days ago is left where it was.
TEST_F(Propagation, UndoneToDosAreCarriedToTodayDayAfterDayAndDoneOnesStay) {
  addOn("yesterday", -1);
  addOn("done yesterday", -1, 18);
  addOn("60 days ago", -60);
  addOn("61 days ago", -61);
  addOn("today", 0);
  // Bob has done his part of one shared to-do; both have done the other.
  std::unique_ptr<Event> half =
      todo("shared, half done", day(-3) + 6 * kHour, day(-3) + 12 * kHour, {1, 2});
  // One entry for two invitees leaves the to-do undone as a whole, so it is still carried.
  half->completions.push_back({1, {day(-3) + 18 * kHour, 0, 0}});
  add(std::move(half));
  std::unique_ptr<Event> both =
      todo("shared, done", day(-3) + 6 * kHour, day(-3) + 12 * kHour, {0, 1});
  both->completions.push_back({0, {day(-3) + 18 * kHour, 0, 0}});
  both->completions.push_back({1, {day(-3) + 18 * kHour, 0, 0}});
  add(std::move(both));

  // The three are "yesterday", "60 days ago" and "shared, half done". "done yesterday" ends at
  // 18:00, "shared, done" has an entry for both invitees, and "today" needs no carrying.
  EXPECT_EQ(carryForwardTodos(db_, day(0) + 10 * kHour, 0), 3);
  // Titles are expected in alphabetical order and not by start: "today" comes before "yesterday"
  // although it starts a day later.
  EXPECT_EQ(titlesOn(day(0)), (Titles{"60 days ago", "shared, half done", "today", "yesterday"}));
  std::unique_ptr<Event> carried = todoOn(day(0), "yesterday");
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->start.seconds, day(-1) + 6 * kHour);  // the start stays
  // Carrying moves the end to today and keeps its time of day, so one record grows from yesterday
  // 06:00 to today 12:00 and no second one is made.
  EXPECT_EQ(carried->end.seconds, day(0) + 12 * kHour);
  // The carried to-dos span the days up to today.
  EXPECT_EQ(titlesOn(day(-1)),
            (Titles{"60 days ago", "done yesterday", "shared, half done", "yesterday"}));
  EXPECT_EQ(titlesOn(day(-61)), (Titles{"61 days ago"}));
  EXPECT_EQ(titlesOn(day(-3)), (Titles{"60 days ago", "shared, done", "shared, half done"}));

  // The next days carry them on, today's to-do with them.
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // day() moves along with the clock, so the same expectations hold in each round without
    // adjusting the offsets.
    nextDays(1);
    // The count rises from three to four because "today" is now a day old and undone itself.
    EXPECT_EQ(carryForwardTodos(db_, day(0) + 10 * kHour, 0), 4);
    EXPECT_EQ(titlesOn(day(0)), (Titles{"60 days ago", "shared, half done", "today", "yesterday"}));
    EXPECT_EQ(todoOn(day(0), "today")->end.seconds, day(0) + 12 * kHour);
  }
  // Each user sees a shared to-do by his own part of it: bob did his before
  // today, carol has not.
  EXPECT_EQ(titlesOn(day(0), 1), (Titles{"60 days ago", "today", "yesterday"}));
  EXPECT_EQ(titlesOn(day(0), 2),
            (Titles{"60 days ago", "shared, half done", "today", "yesterday"}));
  // Done on the way, one stays on the day it was done.
  std::unique_ptr<Event> done = todoOn(day(0), "yesterday");
  TimeRange view;
  // DayRange fills the whole range first; only the two second counts are then replaced with
  // today's midnight and tomorrow's.
  DayRange(&view, 0, 0, 0);
  view.start.seconds = day(0);
  view.end.seconds = day(1);
  SetLoginUser(0);
  std::unique_ptr<Event> before = evdup(done.get());
  // The last argument 1 has the new state stored. The end becomes 18:00 of the view's day, which
  // is what stops the next pass from carrying the to-do.
  ASSERT_EQ(markTodoComplete(done.get(), view, 0, 1), 0);
  nextDays(1);
  EXPECT_EQ(carryForwardTodos(db_, day(0) + 10 * kHour, 0), 3);
  EXPECT_EQ(titlesOn(day(0)), (Titles{"60 days ago", "shared, half done", "today"}));
  // Still 18:00 of the day it was marked on, which is day(-1) now that the clock has moved.
  EXPECT_EQ(todoOn(day(-1), "yesterday")->end.seconds, day(-1) + 18 * kHour);
}

// The last argument of carryForwardTodos selects the repeating mode, in which a to-do without a
// repeat rule, such as "plain", stays on its day.
TEST_F(Propagation, OnlyRepeatingToDosWithoutTheirEqualOnTodayAreCarriedInRepeatingMode) {
  auto repeating = [&](const std::string& title, int offset) {
    std::unique_ptr<Event> e = todo(title, day(offset) + 6 * kHour, day(offset) + 12 * kHour);
    e->repeat = {1, 0, 0, 0};  // daily
    return e;
  };
  add(repeating("standup", -1));
  add(repeating("standup", 0));  // today's instance: yesterday's is not carried
  add(repeating("review", -2));
  add(repeating("review", -3));  // equal to the one carried already
  addOn("plain", -1);
  // Days are taken from the nearest backwards. Yesterday's "standup" meets its equal on today,
  // "review" of two days back is carried, and "review" of three days back then meets that carried
  // one, which leaves a count of 1.
  EXPECT_EQ(carryForwardTodos(db_, day(0) + 10 * kHour, 1), 1);
  EXPECT_EQ(titlesOn(day(0)), (Titles{"review", "standup"}));
  EXPECT_EQ(todoOn(day(0), "review")->start.seconds, day(-2) + 6 * kHour);
  EXPECT_EQ(titlesOn(day(-3)), (Titles{"review"}));
  EXPECT_EQ(todoOn(day(-3), "review")->end.seconds, day(-3) + 12 * kHour);
  // "review" shows up on yesterday too, since its record now spans from two days back to today.
  EXPECT_EQ(titlesOn(day(-1)), (Titles{"plain", "review", "standup"}));
}

// The pass stops going further back once it meets, 29 days back, a to-do longer than a day. That
// to-do is itself carried, but older ones are not reached.
TEST_F(Propagation, ALongToDoFrom29DaysBackEndsTheLookBack) {
  struct Case {
    const char* label;
    int endDay;  // end of a to-do that starts 31 days back at 06:00
    int endHour;
    bool olderCarried;  // the undone to-do of 40 days back
  };
  // Both to-dos start 31 days back at 06:00. The first lasts 54 hours, up to 12:00 of 29 days
  // back; the second lasts 16 hours. Its end at 22:00 lies past the hours that mean done, so it is
  // undone like the first.
  const Case cases[] = {
      {"longer than a day", -29, 12, false},
      {"one day long", -31, 22, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    add(todo("long", day(-31) + 6 * kHour, day(c.endDay) + c.endHour * kHour));
    addOn("older", -40);
    // Only a lower bound, because the number depends on the case: "long" is carried in both,
    // "older" only in the second.
    EXPECT_GE(carryForwardTodos(db_, day(0) + 10 * kHour, 0), 1);
    EXPECT_EQ(todoOn(day(0), "older") != nullptr, c.olderCarried);
    EXPECT_NE(todoOn(day(0), "long"), nullptr);
    // A hundred days puts the first case's records beyond the sixty-day look-back, so they cannot
    // be counted or end the look-back in the second.
    nextDays(100);  // the next case on days of its own
  }
}

TEST_F(Propagation, AFetchThatFailsEndsThePassAsAFailure) {
  struct Case {
    const char* label;
    int answered;  // fetches answered before they fail
    int changes;   // days whose carry reached the server
  };
  // Fetches go from today backwards. With three answered, those are today, yesterday and two days
  // back; the fourth, for the third day back, fails after yesterday's to-do was already carried,
  // hence one change.
  const Case cases[] = {{"today's fetch", 0, 0}, {"the third day back", 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int fetches = 0;
    int changes = 0;
    RemoteCalls calls;
    calls.isRemoteDom = testing::remoteByHost;
    const std::int32_t yesterday = day(-1);
    calls.RemGetEventsWithStamp = [&](dbdom*, UserSet*, const TimeRange& span, int, int) {
      // A default-constructed answer stands for a failed fetch. The counter is raised after the
      // comparison, so exactly `answered` calls succeed.
      if (fetches++ >= c.answered) return RemoteAnswer<std::unique_ptr<ItemList>>{};
      auto list = std::make_unique<ItemList>();
      // The other days answer with an empty list, which is a success and lets the pass go on to
      // the day before.
      if (span.start.seconds == yesterday)
        list->append(todo("yesterday", yesterday + 6 * kHour, yesterday + 12 * kHour));
      return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered, std::move(list)};
    };
    calls.RemDbChange = [&](dbdom*, ItemList*, ItemList*, int) {
      ++changes;
      return 0;
    };
    // Declared after the counters and values its callbacks refer to, so it is destroyed before
    // them.
    testing::FakeRemoteCalls fake(calls);
    dbdom* remote = newdbdom("");
    setdbdomhost(remote, "elsewhere");
    LogCapture log;
    // The result is -1 even where one carry went through: a failure hides the number of changes,
    // and the change already sent stays.
    EXPECT_EQ(carryForwardTodos(remote, day(0) + 10 * kHour, 0), -1);
    EXPECT_EQ(changes, c.changes);
    EXPECT_NE(log.text().find("carryForwardTodos: cannot fetch"), std::string::npos);
    // The checks above are of the EXPECT kind and do not leave the loop on failure, so the domain
    // is freed either way.
    freedbdom(remote);
  }
}

TEST_F(Propagation, AClientPropagatesOnceADayAndOnlyWhenNothingChangedSinceMidnight) {
  addOn("yesterday", -1);  // changes the database now
  // The add above falls after midnight, so the pass is put off and yesterday's to-do does not
  // appear on today.
  EXPECT_EQ(Propagate(db_), 0);
  EXPECT_EQ(titlesOn(day(0)), Titles{});

  nextDays(2);
  // The last change now lies before midnight. The to-do is three days back by this time and is
  // still picked up.
  EXPECT_EQ(Propagate(db_), 1);
  EXPECT_EQ(titlesOn(day(0)), (Titles{"yesterday"}));
  clock_.advance(kHour);
  EXPECT_EQ(Propagate(db_), 0);  // checked today already

  // A database behind a server is its server's business.
  dbdom* remote = newdbdom("");
  setdbdomhost(remote, "elsewhere");
  nextDays(1);
  EXPECT_EQ(Propagate(remote), 0);
  // The refusal for the remote domain did not use up the day's check: the local database still
  // gets its pass on the same day.
  EXPECT_EQ(Propagate(db_), 1);
  EXPECT_EQ(titlesOn(day(0)), (Titles{"yesterday"}));
}

TEST_F(Propagation, TheServerRunsAfterMidnightThenEveryFourHoursUntilARunInTheDay) {
  // Entering this process as the database's server switches Propagate from the once-a-day rule to
  // the four-hour rule.
  setserverdb(db_, static_cast<std::int32_t>(getpid()));
  struct Step {
    int dayOffset;
    int hour;
    int minute;
    int ran;
  };
  // On the first day the run at 4:31 comes 4:01 after the one at 0:30, and the run at 8:40 is the
  // last, so 12:41 is refused. On the second day 4:09 is a minute short and 4:10 is enough. The
  // run at 8:10 does not yet end the day's runs, but the one at 12:10 does.
  const Step steps[] = {
      {1, 0, 30, 1}, {1, 2, 0, 0}, {1, 4, 31, 1}, {1, 8, 40, 1}, {1, 12, 41, 0}, {1, 20, 0, 0},
      {2, 0, 10, 1}, {2, 4, 9, 0}, {2, 4, 10, 1}, {2, 8, 10, 1}, {2, 12, 10, 1}, {2, 16, 11, 0},
  };
  // Taken once before the loop, so that each step's dayOffset counts from the same midnight.
  const std::int32_t base = day(0);
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.dayOffset) + " " + std::to_string(s.hour) + ":" +
                 std::to_string(s.minute));
    clock_.set(base + s.dayOffset * kDay + s.hour * kHour + s.minute * 60);
    EXPECT_EQ(Propagate(db_), s.ran);
  }
}

// A to-do is redundant when another with the same title, start and invitees spans it. The other
// two pairs each break one of these conditions and keep both records.
TEST_F(Propagation, RedundantToDosAreRemoved) {
  add(todo("inside", day(-10) + 6 * kHour, day(-10) + 12 * kHour));
  add(todo("inside", day(-10) + 6 * kHour, day(-9) + 12 * kHour));
  add(todo("other title", day(-10) + 6 * kHour, day(-10) + 12 * kHour));
  add(todo("other title", day(-10) + 7 * kHour, day(-9) + 12 * kHour));  // starts later
  add(todo("other invitees", day(-10) + 6 * kHour, day(-10) + 12 * kHour, {1}));
  add(todo("other invitees", day(-10) + 6 * kHour, day(-9) + 12 * kHour, {0}));
  {
    LogCapture log;
    // The last argument turns on reporting: with 0 even a real removal leaves no "removed" in the
    // log, while the call with 1 below reports that it found nothing.
    EXPECT_EQ(removeRedundantTodos(db_, day(0) + 10 * kHour, 0), 1);
    EXPECT_EQ(log.text().find("removed"), std::string::npos);
  }
  EXPECT_EQ(titlesOn(day(-10)),
            (Titles{"inside", "other invitees", "other invitees", "other title", "other title"}));
  // The longer record is the one that survives, ending a day later.
  EXPECT_EQ(todoOn(day(-10), "inside")->end.seconds, day(-9) + 12 * kHour);
  LogCapture log;
  EXPECT_EQ(removeRedundantTodos(db_, day(0) + 10 * kHour, 1), 0);
  EXPECT_NE(log.text().find("no redundant todos"), std::string::npos);
}

TEST_F(Propagation, ARedundantToDoWithCompletionsTheOtherLacksStays) {
  struct Case {
    const char* title;
    std::vector<int> innerDone;  // users who completed the spanned to-do
    std::vector<int> outerDone;  // users who completed the spanning one
    int removed;
  };
  // What counts is whether each user done on the spanned to-do is also done on the spanning one.
  // The order of entries does not matter, and neither do their times, which differ by an hour
  // here.
  const Case cases[] = {
      {"none done", {}, {}, 1},
      {"done on the spanning one", {}, {1}, 1},
      {"same users done", {0, 1}, {1, 0}, 1},
      {"done only on the spanned one", {1}, {}, 0},
      {"one more done on the spanned one", {0, 1}, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::unique_ptr<Event> inner =
        todo(c.title, day(-10) + 6 * kHour, day(-10) + 12 * kHour, {0, 1});
    for (int user : c.innerDone)
      inner->completions.push_back({static_cast<std::int16_t>(user), {day(-10) + 8 * kHour, 0, 0}});
    std::unique_ptr<Event> outer =
        todo(c.title, day(-10) + 6 * kHour, day(-9) + 12 * kHour, {0, 1});
    for (int user : c.outerDone)
      outer->completions.push_back({static_cast<std::int16_t>(user), {day(-10) + 9 * kHour, 0, 0}});
    add(std::move(inner));
    add(std::move(outer));
    // Pairs kept by an earlier case are still in the database and are met again, so they must add
    // nothing to this count.
    EXPECT_EQ(removeRedundantTodos(db_, day(0) + 10 * kHour, 0), c.removed);
    int copies = 0;
    // Each case has its own title, which keeps the records left by earlier cases out of the number
    // of copies.
    for (const std::string& title : titlesOn(day(-10))) copies += title == c.title ? 1 : 0;
    EXPECT_EQ(copies, 2 - c.removed);
    if (c.removed == 1) {
      // The spanning one stays and already held every completion.
      std::unique_ptr<Event> kept = todoOn(day(-10), c.title);
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->end.seconds, day(-9) + 12 * kHour);
      for (int user : c.innerDone) EXPECT_GE(findCompletion(kept.get(), user), 0) << user;
    }
  }
}

TEST_F(Propagation, MarkingAStoredToDoStoresIt) {
  SetLoginUser(1);
  add(todo("single", day(0) + 6 * kHour, day(0) + 12 * kHour, {1}));
  add(todo("shared", day(0) + 6 * kHour, day(0) + 12 * kHour, {1, 2}));
  TimeRange view;
  view.start = {day(0), 0, 0};
  view.end = {day(1), 0, 0};
  std::unique_ptr<Event> single = todoOn(day(0), "single");
  ASSERT_EQ(markTodoComplete(single.get(), view, 1, 1), 0);
  // With one invitee the mark is the end itself, moved from 12:00 to 18:00 of the view's day.
  EXPECT_EQ(todoOn(day(0), "single")->end.seconds, day(0) + 18 * kHour);
  std::unique_ptr<Event> shared = todoOn(day(0), "shared");
  ASSERT_EQ(markTodoComplete(shared.get(), view, 1, 1), 0);
  std::unique_ptr<Event> stored = todoOn(day(0), "shared");
  EXPECT_GE(findCompletion(stored.get(), 1), 0);
  // Marking a shared to-do also sets the user's accepted bit, besides adding his entry.
  EXPECT_EQ(testbit(&stored->accepted, 1), 1);
  ASSERT_EQ(markTodoIncomplete(stored.get(), view, 1, 1), 0);
  EXPECT_LT(findCompletion(todoOn(day(0), "shared").get(), 1), 0);

  // A to-do that is not stored cannot be stored in its new state.
  std::unique_ptr<Event> unknown = todo("unknown", day(0) + 6 * kHour, day(0) + 12 * kHour, {1});
  LogCapture log;
  // The failure comes from the storing step, after the new end was already written into the
  // caller's record.
  EXPECT_EQ(markTodoComplete(unknown.get(), view, 1, 1), -1);
  EXPECT_NE(log.text().find("setToDoTime: cannot set todo state"), std::string::npos);
  EXPECT_EQ(unknown->end.seconds, day(0) + 18 * kHour);  // the record keeps its new end
}

TEST_F(Propagation, AnInviteeWhoMayNotChangeAToDoStoresOnlyHisMark) {
  SetLoginUser(1);
  TimeRange view;
  view.start = {day(0), 0, 0};
  view.end = {day(1), 0, 0};
  struct Case {
    const char* title;
    std::initializer_list<int> invitees;
    bool complete;
    bool retitle;  // his copy also has another title
  };
  // In the two "high" cases only the priority differs from the stored record, which shows that a
  // changed priority alone is kept out too.
  const Case cases[] = {
      {"single done", {1}, true, true},        {"single undone", {1}, false, true},
      {"shared done", {1, 2}, true, true},     {"shared undone", {1, 2}, false, true},
      {"single done, high", {1}, true, false}, {"shared undone, high", {1, 2}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::unique_ptr<Event> e = todo(c.title, day(0) + 6 * kHour, day(0) + 12 * kHour, c.invitees);
    e->changers = testing::setOf({0});  // only the owner may change it
    // To-dos to be undone start out done in both ways, by an end at 18:00 and by an entry, so the
    // same setup serves one invitee and two.
    if (!c.complete) {
      e->end = {day(0) + 18 * kHour, 0, 0};
      e->completions.push_back({1, {day(0) + 18 * kHour, 0, 0}});
    }
    add(std::move(e));
    std::unique_ptr<Event> mine = todoOn(day(0), c.title);
    ASSERT_NE(mine, nullptr);
    if (c.retitle) mine->title = std::string(c.title) + " changed";
    // A change beyond his rights: the marking must succeed all the same and leave the stored
    // priority at 0.
    mine->priority = -1;
    if (c.complete) {
      EXPECT_EQ(markTodoComplete(mine.get(), view, 1, 1), 0);
    } else {
      EXPECT_EQ(markTodoIncomplete(mine.get(), view, 1, 1), 0);
    }
    std::unique_ptr<Event> stored = todoOn(day(0), c.title);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->priority, 0);
    EXPECT_EQ(todoOn(day(0), std::string(c.title) + " changed"), nullptr);
    if (c.invitees.size() == 1) {
      // One invitee: the stored end shows the mark, 18:00 when done and 12:00 when undone.
      EXPECT_EQ(stored->end.seconds, day(0) + (c.complete ? 18 : 12) * kHour);
    } else {
      EXPECT_EQ(findCompletion(stored.get(), 1) >= 0, c.complete);
    }
  }
}

}  // namespace
}  // namespace tallro
