// Carrying an edit into a stored series, on a real database tree.
#include "store/series_edit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "store/completions.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_series.h"
#include "store/repeat_rule.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_workdays.h"
#include "testsupport/series_fixtures.h"

namespace tallro {
namespace {

using testing::idsOf;
using testing::local;
using testing::membersOf;
using testing::repeating;
using testing::ScopedWorkdays;
using testing::setOf;
using testing::startsOf;
using testing::when;

// A weekly series on Wednesdays at 10:00 from March 13 to April 3, 2024, of
// alice with alice and bob, bob having accepted every instance. alice edits.
class SeriesEdit : public testing::SeriesTreeTest {
 protected:
  SeriesEdit() {
    // The same reset runs in the destructor, so alice's login (user 0) lasts for one test and
    // decides there what she may change.
    ResetSessionIdentityForTesting();
    SetLoginUser(0);
  }
  ~SeriesEdit() override { ResetSessionIdentityForTesting(); }

  static std::unique_ptr<Event> weekly(std::int32_t owner = 0) {
    // The range runs to the last second of April 3, so the 10:00 instance of that day still
    // belongs to it: March 13, 20 and 27 and April 3, four in all.
    std::unique_ptr<Event> item =
        repeating("swim", local(2024, 3, 13, 10), {REPEAT_WEEKLY, 0, 0, 8}, local(2024, 3, 13),
                  local(2024, 4, 3, 23, 59, 59));
    item->owner = owner;
    return item;
  }

  // Stores the series of `item` with bob's answer on each instance; the first
  // instance as stored is kept in stored_.
  void storeSeries(Event* item) {
    ItemList series;
    expandSeries(&series, item, nullptr, 0, 0);
    // The answers are set before the list is stored, so that a test can tell replies carried over
    // from replies emptied.
    for (Event* e = series.first(); e != nullptr; e = series.next(e)) setbit(&e->accepted, 1);
    store(&series);
    // The list still holds its instances after the store. The copy outlives it and serves as the
    // stored side of each edit.
    stored_ = evdup(series.first());
  }

  // Each edit starts from a fresh copy, so stored_ stays as it was and the two can be passed to
  // applySeriesEdit as the new and the old state.
  std::unique_ptr<Event> edited() const { return evdup(stored_.get()); }

  // Bob's is the single acceptance that storeSeries sets, so a count of 1 means his reply was kept
  // and 0 that it was emptied.
  static std::vector<int> acceptedCounts(const ItemList& list) {
    std::vector<int> out;
    for (const Event* e = list.first(); e != nullptr; e = list.next(e))
      out.push_back(countbits(&e->accepted));
    return out;
  }

  ScopedWorkdays workdays_;
  std::unique_ptr<Event> stored_;
};

TEST_F(SeriesEdit, ANewTitleKeepsEveryInstanceAndItsReplies) {
  storeSeries(weekly().get());
  std::unique_ptr<Event> edit = edited();
  edit->title = "swim club";
  // The popup is added to the edit alone. Finding it on each instance below shows that additions
  // to one instance spread over the series.
  edit->popups.push_back({"popupnotes/1/1.a000001", 0, 1700000000, {}, setOf({1})});
  ItemList add;
  ItemList remove;
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), 0);
  // A change is given as two lists: remove holds the stored instances, add their replacements.
  // Equal numbers in both show that the items keep their identity.
  EXPECT_EQ(idsOf(remove), (std::vector<int>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(idsOf(add), (std::vector<int>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(startsOf(add), startsOf(remove));
  EXPECT_EQ(testing::titlesOf(add), std::vector<std::string>(4, "swim club"));
  EXPECT_EQ(acceptedCounts(add), (std::vector<int>{1, 1, 1, 1}));
  for (const Event* e = add.first(); e != nullptr; e = add.next(e)) {
    ASSERT_EQ(e->popups.size(), 1u);
    EXPECT_EQ(e->popups[0].name, "popupnotes/1/1.a000001");
  }
}

TEST_F(SeriesEdit, ANewClockTimeMovesEveryInstanceAndEmptiesItsReplies) {
  storeSeries(weekly().get());
  std::unique_ptr<Event> edit = edited();
  // The start moves by an hour and the end by an hour and a half, so the hour-long meeting becomes
  // one of 5400 seconds. Both the new clock time and the new length must reach each instance.
  edit->start.seconds += 3600;
  edit->end.seconds += 5400;
  ItemList add;
  ItemList remove;
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), 0);
  EXPECT_EQ(startsOf(add), (std::vector<std::string>{"2024-03-13 11:00", "2024-03-20 11:00",
                                                     "2024-03-27 11:00", "2024-04-03 11:00"}));
  for (const Event* e = add.first(); e != nullptr; e = add.next(e))
    EXPECT_EQ(e->end.seconds - e->start.seconds, 5400);
  // An acceptance was given for the old time, so it does not carry over to the new one. The item
  // numbers do.
  EXPECT_EQ(acceptedCounts(add), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(idsOf(add), (std::vector<int>{1000, 1001, 1002, 1003}));
}

TEST_F(SeriesEdit, AUserWhoMayNotChangeTheSeriesChangesOnlyHisOwnPart) {
  std::unique_ptr<Event> item = weekly(1);  // bob's, bob alone may change it
  // Alice is invited but is neither the owner nor among the changers, so her title and time are
  // not hers to set.
  item->changers = setOf({1});
  storeSeries(item.get());
  std::unique_ptr<Event> edit = edited();
  edit->title = "alice's title";
  edit->start.seconds += 3600;
  edit->end.seconds += 3600;
  ItemList add;
  ItemList remove;
  // The foreign changes are dropped without an error: the result is 0 and the add list repeats the
  // stored instances.
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), 0);
  EXPECT_EQ(startsOf(add), startsOf(remove));
  EXPECT_EQ(testing::titlesOf(add), std::vector<std::string>(4, "swim"));
  EXPECT_EQ(acceptedCounts(add), (std::vector<int>{1, 1, 1, 1}));

  // Leaving the invitees is her own part: it reaches every instance.
  std::unique_ptr<Event> leave = edited();
  // Alice takes herself off the invitees, so bob must be the one member left on all four
  // instances.
  clearbit(&leave->invitees, 0);
  ItemList add2;
  ItemList remove2;
  EXPECT_EQ(applySeriesEdit(&add2, &remove2, leave.get(), stored_.get(), 0, 0), 0);
  ASSERT_EQ(evlistlen(&add2), 4);
  for (const Event* e = add2.first(); e != nullptr; e = add2.next(e))
    EXPECT_EQ(membersOf(e->invitees), std::vector<int>{1});
}

// Whatever shape the edit takes (moved, a rule of another kind, herself
// named a changer on the edit), the stored series of someone who did not let
// her change it stays as it is.
TEST_F(SeriesEdit, AnEditOfAnotherKindByAUserWhoMayNotChangeTheSeriesChangesNothing) {
  struct Case {
    const char* name;
    int days;          // the move of the edit
    bool newRule;      // a monthly rule instead of the weekly one
    bool selfChanger;  // alice names herself a changer on the edit
  };
  const Case cases[] = {
      {"moved", 1, false, false},
      {"moved, herself a changer", 1, false, true},
      {"another rule", 0, true, false},
      {"another rule, herself a changer", 0, true, true},
  };
  std::unique_ptr<Event> item = weekly(1);  // bob's, bob alone may change it
  item->changers = setOf({1});
  storeSeries(item.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> edit = edited();
    edit->title = "alice's title";
    // The rows with another rule have 0 days here, so each row tests either a move or a new rule,
    // never both at once.
    edit->start.seconds += c.days * 86400;
    edit->end.seconds += c.days * 86400;
    // Bit 0 stands for the 1st of the month, so 1 << 12 is the 13th, the day of the first
    // instance.
    if (c.newRule) edit->repeat = {REPEAT_MONTHLY, REPEAT_DATES, 0, 1 << 12};
    // The right to change must come from the stored series. If the changers on the edit counted,
    // alice could grant it to herself.
    if (c.selfChanger) setbit(&edit->changers, 0);
    ItemList add;
    ItemList remove;
    applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0);
    // The four titles expected below rule out two empty lists, so equal numbers and starts mean
    // that each stored instance is replaced by itself.
    EXPECT_EQ(idsOf(add), idsOf(remove));
    EXPECT_EQ(startsOf(add), startsOf(remove));
    EXPECT_EQ(testing::titlesOf(add), std::vector<std::string>(4, "swim"));
    EXPECT_EQ(acceptedCounts(add), (std::vector<int>{1, 1, 1, 1}));
    for (const Event* e = add.first(); e != nullptr; e = add.next(e)) {
      // Bob alone remains a changer: alice's entry for herself must not be written to an instance
      // either.
      EXPECT_EQ(membersOf(e->changers), std::vector<int>{1});
      EXPECT_EQ(e->repeat.type, REPEAT_WEEKLY);
    }
  }
}

TEST_F(SeriesEdit, InviteesAddedOrRemovedReachEachInstanceAndItsOwnStay) {
  std::unique_ptr<Event> item = weekly();
  ItemList series;
  expandSeries(&series, item.get(), nullptr, 0, 0);
  // The second instance differs from the others before it is stored. storeSeries offers no place
  // for that, so this test stores the list and fills stored_ itself.
  setbit(&series.next(series.first())->invitees, 2);  // carol on the second only
  store(&series);
  stored_ = evdup(series.first());
  std::unique_ptr<Event> edit = edited();
  // What counts is the difference between the edit and stored_: bob leaves the invitees and carol
  // joins the readers.
  clearbit(&edit->invitees, 1);
  setbit(&edit->readers, 2);
  ItemList add;
  ItemList remove;
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), 0);
  std::vector<std::vector<int>> invitees;
  for (const Event* e = add.first(); e != nullptr; e = add.next(e)) {
    invitees.push_back(membersOf(e->invitees));
    EXPECT_EQ(membersOf(e->readers), std::vector<int>{2});
  }
  // The difference is applied to each instance's own invitees: the second goes from {0, 1, 2} to
  // {0, 2}. Copying the edit's set instead would give {0} and lose carol there.
  EXPECT_EQ(invitees, (std::vector<std::vector<int>>{{0}, {0, 2}, {0}, {0}}));
}

// Moved by a day, the series follows: its range moves by that day, the weekly
// rule takes the new weekday, and each new instance takes over a stored one.
TEST_F(SeriesEdit, AMovedSeriesIsGeneratedAgainAndTakesOverTheStoredInstances) {
  storeSeries(weekly().get());
  std::unique_ptr<Event> edit = edited();
  edit->start.seconds += 86400;
  edit->end.seconds += 86400;
  ItemList add;
  ItemList remove;
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), 0);
  // The end of the range has to move as well: with the old end on April 3 the instance of April 4
  // would fall outside and three would remain.
  EXPECT_EQ(startsOf(add), (std::vector<std::string>{"2024-03-14 10:00", "2024-03-21 10:00",
                                                     "2024-03-28 10:00", "2024-04-04 10:00"}));
  // The new instances take the stored numbers in order, so the one of March 14 replaces that of
  // March 13. The replies are emptied, as after a new clock time.
  EXPECT_EQ(idsOf(add), (std::vector<int>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(acceptedCounts(add), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(evlistlen(&remove), 4);
  // The call also writes to the edit itself: its mask goes from 1 << 3 to 1 << 4 and its range
  // moves by a day. A caller that goes on using the edit sees the adjusted rule.
  EXPECT_EQ(edit->repeat.dayMask, 1 << 4);  // Thursday
  EXPECT_EQ(when(edit->seriesStart), "2024-03-14 00:00");
  EXPECT_EQ(edit->seriesEnd, local(2024, 4, 4, 23, 59, 59));
  for (const Event* e = add.first(); e != nullptr; e = add.next(e)) {
    EXPECT_EQ(e->seriesStart, edit->seriesStart);
    EXPECT_EQ(e->seriesEnd, edit->seriesEnd);
    EXPECT_EQ(e->repeat.dayMask, 1 << 4);
  }
}

TEST_F(SeriesEdit, AnotherKindOfRuleGivesANewSeries) {
  storeSeries(weekly().get());
  std::unique_ptr<Event> edit = edited();
  edit->repeat = {REPEAT_MONTHLY, REPEAT_DATES, 0, 1 << 12};  // the 13th
  // With the end on May 31 the 13th comes up three times, in March, April and May. The four weekly
  // instances are all removed, so the lists differ in length.
  edit->seriesEnd = local(2024, 5, 31, 23, 59, 59);
  ItemList add;
  ItemList remove;
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), 0);
  EXPECT_EQ(startsOf(add),
            (std::vector<std::string>{"2024-03-13 10:00", "2024-04-13 10:00", "2024-05-13 10:00"}));
  EXPECT_EQ(acceptedCounts(add), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(evlistlen(&remove), 4);
}

TEST_F(SeriesEdit, AnEditThatNoLongerRepeatsOnlyRemovesTheInstances) {
  storeSeries(weekly().get());
  std::unique_ptr<Event> edit = edited();
  // An empty rule ends the repetition. The edit is not put into the add list as a single item.
  edit->repeat = {};
  ItemList add;
  ItemList remove;
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), 0);
  EXPECT_TRUE(add.empty());
  EXPECT_EQ(idsOf(remove), (std::vector<int>{1000, 1001, 1002, 1003}));
  // A null edit is accepted too, and likewise leaves nothing to add.
  EXPECT_EQ(applySeriesEdit(&add, &remove, nullptr, stored_.get(), 0, 0), 0);
  EXPECT_TRUE(add.empty());
}

TEST_F(SeriesEdit, AToDoThatStartsToRepeatIsExpanded) {
  // The item has no rule on its stored side, so there are no earlier instances to find and the
  // remove list stays empty.
  std::unique_ptr<Event> todo = repeating("plants", local(2024, 3, 13, 9), {});
  todo->type = ITEM_TODO;
  std::unique_ptr<Event> edit = evdup(todo.get());
  edit->repeat = {REPEAT_DAILY, 0, 0, 0};
  edit->seriesStart = local(2024, 3, 13);
  edit->seriesEnd = local(2024, 3, 15, 23, 59, 59);
  ItemList add;
  ItemList remove;
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), todo.get(), 0, 0), 0);
  EXPECT_EQ(startsOf(add),
            (std::vector<std::string>{"2024-03-13 09:00", "2024-03-14 09:00", "2024-03-15 09:00"}));
  EXPECT_TRUE(remove.empty());
}

// A deadline keeps its distance from each instance's start, and the acting
// user's completion reaches each instance half a day after its start.
TEST_F(SeriesEdit, AToDoSeriesKeepsDeadlinesAndCompletionsPerInstance) {
  std::unique_ptr<Event> item = weekly();
  item->type = ITEM_TODO;
  // The deadline is stored one day after the start and edited to two days. It has to be set anew
  // from each instance's start; the edit's absolute time would be right for the first instance
  // only.
  item->deadline = item->start.seconds + 86400;
  storeSeries(item.get());
  std::unique_ptr<Event> edit = edited();
  edit->deadline = edit->start.seconds + 2 * 86400;
  AddTodoCompletion(edit.get(), edit->start, 0);
  // A copy of the edit's own completions, to show at the end that giving each instance its own
  // time leaves those of the edit alone.
  const CompletionList before = edit->completions;
  ItemList add;
  ItemList remove;
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), 0);
  ASSERT_EQ(evlistlen(&add), 4);
  for (const Event* e = add.first(); e != nullptr; e = add.next(e)) {
    SCOPED_TRACE(when(e->start.seconds));
    EXPECT_EQ(e->deadline - e->start.seconds, 2 * 86400);
    const int i = findCompletion(e, 0);
    // Stops the test before a negative index is used when an instance has no completion of alice.
    ASSERT_GE(i, 0);
    // 43200 seconds are twelve hours: the instance of March 20 at 10:00 is completed at 22:00 that
    // day, whatever time the edit carries.
    EXPECT_EQ(e->completions[i].time.seconds, e->start.seconds + 43200);
  }
  ASSERT_EQ(edit->completions.size(), before.size());
  EXPECT_EQ(edit->completions[0].time.seconds, before[0].time.seconds);
}

TEST_F(SeriesEdit, AFailedFetchLeavesBothListsAlone) {
  // The series is stored before the remote domain becomes the current one, so the failing fetch
  // affects just the edit.
  storeSeries(weekly().get());
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  setdbdomhost(far, "farhost:1");
  RemoteCalls fake;
  fake.isRemoteDom = testing::remoteByHost;
  fake.RemGetEventsWithStamp = [](dbdom*, UserSet*, const TimeRange&, int, int) {
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kFailed, nullptr};
  };
  testing::FakeRemoteCalls remote(fake);
  CurrentDomainScope scope(far);
  testing::LogCapture log;
  std::unique_ptr<Event> edit = edited();
  edit->title = "swim club";
  ItemList add;
  ItemList remove;
  // A failure gives -1 and must not leave half a result: a filled remove list without its
  // replacements would cost the series its instances.
  EXPECT_EQ(applySeriesEdit(&add, &remove, edit.get(), stored_.get(), 0, 0), -1);
  EXPECT_TRUE(add.empty());
  EXPECT_TRUE(remove.empty());
}

TEST_F(SeriesEdit, RepliesCopiedToASeries) {
  std::unique_ptr<Event> item = weekly();
  ItemList instances;
  expandSeries(&instances, item.get(), nullptr, 0, 0);
  std::unique_ptr<Event> answer = evdup(item.get());
  answer->accepted = setOf({1});
  // Bob is both accepted and declined here. The copies must show the two sets as they stand,
  // without one cancelling the other.
  answer->declined = setOf({1});
  answer->uninterested = setOf({2});
  ItemList copies;
  copySeriesReplies(&copies, &instances, answer.get(), 1, local(2024, 3, 21));
  // The given time is midnight as March 21 begins, so the instances of March 13 and 20 are passed
  // over and those of March 27 and April 3 are copied.
  EXPECT_EQ(idsOf(copies), (std::vector<int>{1002, 1003}));
  for (const Event* e = copies.first(); e != nullptr; e = copies.next(e)) {
    EXPECT_EQ(membersOf(e->accepted), std::vector<int>{1});
    EXPECT_EQ(membersOf(e->declined), std::vector<int>{1});
    EXPECT_EQ(membersOf(e->uninterested), std::vector<int>{2});
  }
  // The replies go onto new items: the given list keeps its four instances, and its first one
  // still has no acceptance.
  EXPECT_EQ(evlistlen(&instances), 4);
  EXPECT_EQ(countbits(&instances.first()->accepted), 0);
}

}  // namespace
}  // namespace tallro
