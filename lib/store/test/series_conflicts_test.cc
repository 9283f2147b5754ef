// The overbooking check of repeating meetings, on a real database tree.
#include "store/series_conflicts.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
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

using testing::local;
using testing::repeating;
using testing::ScopedWorkdays;
using testing::setOf;
using testing::startsOf;

// A weekly meeting of alice with alice and bob on Wednesdays at 10:00 from
// March 13, 2024, without a series end (56 days: eight Wednesdays); today is
// March 1. alice checks.
class SeriesConflicts : public testing::SeriesTreeTest {
 protected:
  SeriesConflicts() {
    // Noon on March 1 lies twelve days before the first instance, so the whole series is still
    // ahead when it is checked.
    clock_.set(local(2024, 3, 1, 12));
    // The login is shared beyond one test object, so it is reset before alice (user 0) logs in and
    // again in the destructor. Otherwise a later test could start with her identity.
    ResetSessionIdentityForTesting();
    SetLoginUser(0);
  }
  ~SeriesConflicts() override { ResetSessionIdentityForTesting(); }

  // The mask 8 is 1 << 3, Wednesday when Sunday is bit 0. No series range is given, so tests that
  // need an end set seriesEnd themselves.
  static std::unique_ptr<Event> weekly() {
    return repeating("swim", local(2024, 3, 13, 10), {REPEAT_WEEKLY, 0, 0, 8});
  }

  // Stores a half-hour meeting of `owner` with the invitees at that time.
  void busy(const std::string& title, std::int32_t start, std::vector<int> invitees, int owner,
            void (*adjust)(Event*) = nullptr) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->owner = owner;
    e->invitees = setOf(invitees);
    e->start = {start, 480, 0};
    e->end = {start + 1800, 480, 0};
    e->created = 1600000000;
    // The adjustment runs before the item goes into the list, so the stored record already carries
    // the changed replies or invitees.
    if (adjust != nullptr) adjust(e.get());
    ItemList list;
    list.append(std::move(e));
    store(&list);
  }

  ScopedWorkdays workdays_;
};

TEST_F(SeriesConflicts, TheWholeSeriesIsCheckedAlsoWithoutASeriesEnd) {
  // The dentist starts half an hour into the 10:00 meeting, so a conflict is found by overlap and
  // not by equal starts. The May 8 meeting is exactly 56 days after March 13, the first Wednesday
  // past the eight that are checked, and must not be reported.
  busy("dentist", local(2024, 3, 27, 10, 30), {1}, 1);
  busy("after the series", local(2024, 5, 8, 10), {1}, 1);
  std::unique_ptr<Event> item = weekly();
  std::string report = "old";
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, &report, nullptr, 1), 0);
  // The old text is replaced. A report is a newline followed by one line for each date with a
  // conflict, naming the busy invitees.
  EXPECT_EQ(report, "\nMarch 27, 2024 : (bob)\n");
  // The report is optional: with null in its place the result is still 0.
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, nullptr, nullptr, 1), 0);
  EXPECT_EQ(seriesIsFree(item.get(), item->start.seconds), 0);

  // Moved to Thursdays at the same time, nobody is busy.
  const std::int32_t thursday = item->start.seconds + 86400;
  // The item's own start stays on Wednesday; the new first start is passed as an argument. The
  // mask has to move along with it, here to bit 4 for Thursday.
  item->repeat.dayMask = 1 << 4;
  EXPECT_EQ(checkSeriesConflicts(item.get(), thursday, &report, nullptr, 1), 1);
  // A check that finds the series free still resets the report, to the lone newline and not to an
  // empty string.
  EXPECT_EQ(report, "\n");
  EXPECT_EQ(seriesIsFree(item.get(), thursday), 1);
}

// One meeting of bob and carol at each Wednesday of the series, answered
// differently.
TEST_F(SeriesConflicts, WhoCountsAsBusy) {
  struct Case {
    const char* name;
    void (*adjust)(Event*);
    const char* line;  // null: not busy
  };
  // Case i is stored on March 13 + 7 * i, so its place in the table fixes the date in its line:
  // the fourth case (i = 3) falls on March 34, which is April 3. A case put in between shifts the
  // dates of all that follow.
  const Case cases[] = {
      {"invited", nullptr, "March 13, 2024 : (bob)\n"},
      {"declined", [](Event* e) { e->declined = setOf({1}); }, nullptr},
      {"uninterested", [](Event* e) { e->uninterested = setOf({1}); }, nullptr},
      {"uninterested but accepted",
       [](Event* e) {
         // Acceptance outweighs the lack of interest: the same item without it, one case above,
         // leaves bob free.
         e->uninterested = setOf({1});
         e->accepted = setOf({1});
       },
       "April 3, 2024 : (bob)\n"},
      {"declined and accepted (undecided)",
       [](Event* e) {
         e->declined = setOf({1});
         e->accepted = setOf({1});
       },
       "April 10, 2024 : (bob)\n"},
      {"carol alone, not invited to the series", [](Event* e) { e->invitees = setOf({2}); },
       nullptr},
  };
  std::string expected = "\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    busy(cases[i].name, local(2024, 3, 13 + 7 * static_cast<int>(i), 10), {1, 2}, 2,
         cases[i].adjust);
    // Carol is invited to these meetings too but never appears in the expected lines, because the
    // series invites just alice and bob.
    if (cases[i].line != nullptr) expected += cases[i].line;
  }
  std::unique_ptr<Event> item = weekly();
  std::string report;
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, &report, nullptr, 1), 0);
  EXPECT_EQ(report, expected);
}

// Rescheduling a stored series: mode 2 passes over its own instances.
TEST_F(SeriesConflicts, ModeTwoPassesOverTheSeriesItself) {
  std::unique_ptr<Event> item = weekly();
  item->seriesStart = local(2024, 3, 13);
  // The end on March 20 leaves two instances, March 13 and 20. They are stored, so the checks
  // below meet the series' own records in the database.
  item->seriesEnd = local(2024, 3, 20, 23, 59, 59);
  ItemList series;
  expandSeries(&series, item.get(), nullptr, 0, 0);
  store(&series);
  busy("dentist", local(2024, 3, 20, 10), {1}, 1);
  std::string report;
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, &report, nullptr, 1), 0);
  // Mode 1 counts the stored instances as conflicts for both invitees. On March 20 bob is busy
  // twice, with the series and the dentist, but is named once.
  EXPECT_EQ(report, "\nMarch 13, 2024 : (alice, bob)\nMarch 20, 2024 : (alice, bob)\n");
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, &report, nullptr, 2), 0);
  EXPECT_EQ(report, "\nMarch 20, 2024 : (bob)\n");
}

// The instances of a given list that conflict are taken off it; the others
// remain to be stored.
TEST_F(SeriesConflicts, ConflictingInstancesLeaveTheGivenList) {
  busy("dentist", local(2024, 3, 20, 10), {1}, 1);
  busy("doctor", local(2024, 4, 3, 10), {0}, 0);
  std::unique_ptr<Event> item = weekly();
  item->seriesEnd = local(2024, 4, 10, 23, 59, 59);
  ItemList instances;
  expandSeries(&instances, item.get(), nullptr, 0, 0);
  // Five Wednesdays from March 13 to April 10. Two of them conflict, one for bob and one for
  // alice, which leaves the three starts expected below.
  ASSERT_EQ(evlistlen(&instances), 5);
  std::string report;
  // The result is 0 although three instances remain: it tells that some date conflicts, not that
  // nothing can be stored.
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, &report, &instances, 1), 0);
  EXPECT_EQ(report, "\nMarch 20, 2024 : (bob)\nApril 3, 2024 : (alice)\n");
  EXPECT_EQ(startsOf(instances),
            (std::vector<std::string>{"2024-03-13 10:00", "2024-03-27 10:00", "2024-04-10 10:00"}));
}

TEST_F(SeriesConflicts, TheReportGrowsAsLongAsItNeeds) {
  std::unique_ptr<UserList> users = NewUserList();
  std::vector<int> everyone;
  for (int i = 0; i < 12; ++i) {
    // Names of 85 or 86 characters make each report line over 1000 characters long, so 21 lines
    // come to more than 22000, well past the 8192 tested below.
    const std::string name = "user" + std::to_string(i) + std::string(80, 'x');
    NewUlistEntry(db_, users.get(), name.c_str(), name.c_str(), "", name.c_str(), 0, -1);
    everyone.push_back(i);
  }
  // The new list has to be in newUsers before EffectUserChanges is called, since the call gets no
  // list of its own.
  db_->newUsers = std::move(users);
  EffectUserChanges(db_, db_);
  // One long meeting of everybody over the three weeks of a daily series.
  std::unique_ptr<Event> retreat = evnew();
  retreat->title = "retreat";
  retreat->owner = 1;
  retreat->invitees = setOf(everyone);
  retreat->start = {local(2024, 3, 13), 480, 0};
  // The retreat ends at midnight as April 3 begins, so it covers the daily instances from March 13
  // to April 2: 19 in March and 2 in April, 21 in all.
  retreat->end = {local(2024, 4, 3), 480, 0};
  retreat->created = 1600000000;
  ItemList list;
  list.append(std::move(retreat));
  store(&list);

  std::unique_ptr<Event> item = repeating("standup", local(2024, 3, 13, 9), {REPEAT_DAILY, 0, 0, 0},
                                          local(2024, 3, 13), local(2024, 4, 2, 23, 59, 59));
  item->invitees = setOf(everyone);
  std::string report;
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, &report, nullptr, 1), 0);
  EXPECT_GT(report.size(), 8192u);
  int lines = 0;
  for (char c : report) lines += c == '\n';
  // One newline opens the report and each of the 21 dates ends with one. The last three characters
  // show that the final line was not cut short.
  EXPECT_EQ(lines, 1 + 21);
  EXPECT_EQ(report.substr(report.size() - 3), "x)\n");
}

TEST_F(SeriesConflicts, AFailedFetchIsNeitherFreeNorBusy) {
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  setdbdomhost(far, "farhost:1");
  RemoteCalls fake;
  // The current domain is taken as remote by its host, so the fetch goes to the fake call, which
  // answers with a failure.
  fake.isRemoteDom = testing::remoteByHost;
  fake.RemGetEventsWithStamp = [](dbdom*, UserSet*, const TimeRange&, int, int) {
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kFailed, nullptr};
  };
  testing::FakeRemoteCalls remote(fake);
  CurrentDomainScope scope(far);
  testing::LogCapture log;
  std::unique_ptr<Event> item = weekly();
  std::string report;
  // A failed fetch gives -1, with or without a report, so a caller can tell it from a conflict (0)
  // and from a free series (1).
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, &report, nullptr, 1), -1);
  EXPECT_EQ(checkSeriesConflicts(item.get(), item->start.seconds, nullptr, nullptr, 1), -1);
  // This answer has no third value: a failed fetch counts as not free.
  EXPECT_EQ(seriesIsFree(item.get(), item->start.seconds), 0);
  ItemList instances;
  expandSeries(&instances, item.get(), nullptr, 0, 0);
  EXPECT_EQ(seriesConflicts(item.get(), &instances, 1, &report), 1)
      << "nobody asks for conflict checks: no fetch";
}

TEST_F(SeriesConflicts, OnlyInviteesWhoAskForItAreChecked) {
  busy("dentist", local(2024, 3, 20, 10), {0, 1}, 1);
  std::unique_ptr<Event> item = weekly();
  ItemList instances;
  expandSeries(&instances, item.get(), nullptr, 0, 0);
  std::string report = "untouched";
  // The dentist overlaps the second instance, yet neither alice nor bob asks for checks. The
  // result is 1 and the report is not even reset.
  EXPECT_EQ(seriesConflicts(item.get(), &instances, 1, &report), 1);
  EXPECT_EQ(report, "untouched");

  // bob refuses overlapping meetings.
  std::unique_ptr<Event> bobs = evnew();
  bobs->owner = 1;
  bobs->invitees = setOf({1});
  AddToDat(db_, bobs.get());
  EXPECT_EQ(seriesConflicts(item.get(), &instances, 1, &report), 0);
  // Alice is at the dentist as well but is not named, as bob alone has asked for checks.
  EXPECT_EQ(report, "\nMarch 20, 2024 : (bob)\n");
  // The series without an end expands to eight instances; the one on March 20 was taken off the
  // list.
  EXPECT_EQ(evlistlen(&instances), 7);

  // Not a meeting, no rule, or no list: nothing to check.
  std::unique_ptr<Event> todo = weekly();
  todo->type = ITEM_TODO;
  EXPECT_EQ(seriesConflicts(todo.get(), &instances, 1, &report), 1);
  EXPECT_EQ(seriesConflicts(item.get(), nullptr, 1, &report), 1);
  // Without a rule nothing is checked, even though the dentist is at this very time. The report
  // keeps the text of the earlier check, unlike after a check that finds the series free.
  std::unique_ptr<Event> once = repeating("once", local(2024, 3, 20, 10), {});
  EXPECT_EQ(checkSeriesConflicts(once.get(), once->start.seconds, &report, nullptr, 1), 1);
  EXPECT_EQ(report, "\nMarch 20, 2024 : (bob)\n");
}

}  // namespace
}  // namespace tallro
