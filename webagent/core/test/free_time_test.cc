// The free-time search: the next free slot of a meeting's participants, the
// week of busy time the grid draws, and who is busy at an item's time.
#include "webagent/core/free_time.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/holidays.h"
#include "directory/session_identity.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/item_fetch.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/linked_databases.h"
#include "testsupport/scoped_tz.h"

namespace tallro::webagent {
namespace {

using tallro::testing::membersOf;

constexpr std::int32_t kHour = 3600;
constexpr std::int32_t kMinute = 60;
constexpr std::int32_t kDay = 86400;

// Fixture for the searches: "here" is the database the tests store into, "far" a linked one whose
// answers are set through farEvents_ and farStatus_. Session identity, holidays and the free-time
// data are global to the process, so both ends of a test clear them, the destructor in the reverse
// order of the constructor.
class FreeTimeTest : public tallro::testing::LinkedDatabasesTest {
 protected:
  // 00:00 UTC on Wednesday 13 March 2024.
  static constexpr std::int32_t kWednesday = kNoon - 12 * kHour;

  FreeTimeTest() {
    ResetSessionIdentityForTesting();
    resetHolidays();
    initFreeTime();
  }
  ~FreeTimeTest() override {
    freeFreeTime();
    resetHolidays();
    ResetSessionIdentityForTesting();
  }

  // Participants: users of "here" and of "far".
  static std::unique_ptr<DomainUserSet> participants(const std::vector<int>& here,
                                                     const std::vector<int>& far) {
    std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
    // The head of the list carries the users of "here". A node for "far" is asked for only when it
    // has users, so a case without far users does not depend on farStatus_.
    for (int u : here) setbit(&list->set, u);
    if (!far.empty()) {
      DomainUserSet* node = GetDomainUserSetNode(list.get(), "far");
      for (int u : far) setbit(&node->set, u);
    }
    return list;
  }

  // Only the length of this range matters to the search; its start does not. Searching from 9:00
  // with lasting(kHour) is expected to give 9:00 to 10:00, although the range itself begins at
  // midnight.
  static TimeRange lasting(std::int32_t seconds) {
    TimeRange times;
    times.start = {kWednesday, 0, 0};
    times.end = {kWednesday + seconds, 0, 0};
    return times;
  }

  // The expected times are seconds counted from midnight UTC, while the working day is a matter of
  // local clock time; pinning the zone makes 8:00 equal to kWednesday + 8 * kHour. As a member it
  // is set before the constructor body runs and restored after the destructor body.
  tallro::testing::ScopedTz utc_{"UTC"};
};

TEST_F(FreeTimeTest, FindsTheFirstFreeSlotOfAllParticipants) {
  const std::int32_t w = kWednesday;
  struct Case {
    const char* name;
    // A user in the first set is expected to be busy, answered or not, unless he is also in the
    // third set (declined) or the fourth (dropped out).
    std::vector<std::pair<std::int32_t, Sets>> here;  // one-hour meetings of "here"
    std::vector<std::pair<std::int32_t, Sets>> far;   // two-hour meetings of "far"
    RemoteStatus farStatus;
    std::vector<int> hereUsers;
    std::vector<int> farUsers;
    std::int32_t from;
    std::int32_t length;
    // When true, a copy of the first "here" meeting is passed as the item being edited, so such a
    // case needs at least one entry in here.
    bool editedIsTheBusyMeeting;
    FreeSlotStatus status;
    std::int32_t start;  // when found
    // The database that gave no answer; empty unless the status is kUnreachable.
    const char* database;
  };
  const RemoteStatus ok = RemoteStatus::kAnswered;
  // Times are offsets from Wednesday midnight. With both databases busy, a search from 9:00 is
  // pushed to 11:00 by the two-hour far meeting, then to 12:00 by the local one at 11:00. The
  // Saturday case starts at day 3, 16 March, and lands on day 5, Monday the 18th, still at 10:00.
  // An hour from 16:30 no longer fits the day and moves to 8:00 on Thursday.
  const Case cases[] = {
      {"nobody busy: the start is rounded down to the half hour",
       {},
       {},
       ok,
       {0, 1},
       {},
       w + 9 * kHour + 10 * kMinute,
       90 * kMinute,
       false,
       FreeSlotStatus::kFound,
       w + 9 * kHour,
       ""},
      {"one busy: the slot follows his meeting",
       {{w + 9 * kHour, {{0, 1}, {0}}}},
       {},
       ok,
       {0, 1},
       {},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 10 * kHour,
       ""},
      {"one who has not answered is busy",
       {{w + 9 * kHour, {{1}}}},
       {},
       ok,
       {0, 1},
       {},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 10 * kHour,
       ""},
      {"one who declined is free",
       {{w + 9 * kHour, {{0, 1}, {}, {0}}}},
       {},
       ok,
       {0},
       {},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 9 * kHour,
       ""},
      {"one who dropped out is free",
       {{w + 9 * kHour, {{0, 1}, {0}, {}, {0}}}},
       {},
       ok,
       {0},
       {},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 9 * kHour,
       ""},
      {"a meeting of somebody else does not count",
       {{w + 9 * kHour, {{2}}}},
       {},
       ok,
       {0, 1},
       {},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 9 * kHour,
       ""},
      {"before the working day: its start",
       {},
       {},
       ok,
       {0},
       {},
       w + 6 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 8 * kHour,
       ""},
      {"late in the day: the next working morning",
       {},
       {},
       ok,
       {0},
       {},
       w + 16 * kHour + 30 * kMinute,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + kDay + 8 * kHour,
       ""},
      {"a Saturday start moves to Monday at its clock time",
       {},
       {},
       ok,
       {0},
       {},
       w + 3 * kDay + 10 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 5 * kDay + 10 * kHour,
       ""},
      {"longer than the working day",
       {},
       {},
       ok,
       {0},
       {},
       w + 9 * kHour,
       10 * kHour,
       false,
       FreeSlotStatus::kNoWorkday,
       0,
       ""},
      {"no length",
       {},
       {},
       ok,
       {0},
       {},
       w + 9 * kHour,
       0,
       false,
       FreeSlotStatus::kNoWorkday,
       0,
       ""},
      {"across databases: busy far away",
       {},
       {{w + 9 * kHour, {{3}}}},
       ok,
       {0},
       {3},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 11 * kHour,
       ""},
      {"across databases: both busy one after the other",
       {{w + 11 * kHour, {{0}}}},
       {{w + 9 * kHour, {{3}}}},
       ok,
       {0},
       {3},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kFound,
       w + 12 * kHour,
       ""},
      {"a database that cannot be asked is not free",
       {},
       {},
       RemoteStatus::kFailed,
       {0},
       {3},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kUnreachable,
       0,
       "far"},
      {"a database that keeps asking again is not free",
       {},
       {},
       RemoteStatus::kRetry,
       {0},
       {3},
       w + 9 * kHour,
       kHour,
       false,
       FreeSlotStatus::kUnreachable,
       0,
       "far"},
      {"the edited meeting is not busy against itself",
       {{w + 9 * kHour, {{0, 1}, {0}}}},
       {},
       ok,
       {0, 1},
       {},
       w + 9 * kHour,
       kHour,
       true,
       FreeSlotStatus::kFound,
       w + 9 * kHour,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The far events and status are fixture members and outlive a case, so both are set anew
    // before each search.
    evfreelist(&farEvents_);
    farStatus_ = c.farStatus;
    std::vector<std::unique_ptr<Event>> stored;
    std::unique_ptr<Event> edited;
    for (const auto& [start, sets] : c.here)
      stored.push_back(meeting(c.name, "here", start, kHour, sets));
    // The copy has to be taken before stored is moved into storeHere below, after which its front
    // element can no longer be used.
    if (c.editedIsTheBusyMeeting) edited = evdup(stored.front().get());
    for (const auto& [start, sets] : c.far)
      farEvents_.append(meeting(c.name, "far", start, 2 * kHour, sets));
    storeHere(std::move(stored));
    // edited is null in all cases but the last, which means that no meeting is left out of the
    // search. The participant list is a temporary that lives until the call returns.
    const FreeSlot found = findFreeTimeForItem(
        c.from, lasting(c.length), participants(c.hereUsers, c.farUsers).get(), edited.get());
    EXPECT_EQ(found.status, c.status);
    if (c.status == FreeSlotStatus::kFound) {
      EXPECT_EQ(found.slot.start.seconds, c.start);
      EXPECT_EQ(found.slot.end.seconds, c.start + c.length);
    }
    EXPECT_EQ(found.database, c.database);
    // Nothing stays behind for the next case.
    if (!c.here.empty()) {
      // From a day before to eight days after Wednesday, wide enough for every meeting the cases
      // store in "here".
      TimeRange all{{w - kDay, 0, 0}, {w + 8 * kDay, 0, 0}};
      FetchedItems left = GetEventsWith(db_->allUsers.get(), all, ITEM_ANY);
      ASSERT_TRUE(left.fetched());
      // Passing the fetched items with no new list beside them removes them. The asserts end the
      // whole test on failure, since a leftover meeting would make later cases fail for the wrong
      // reason.
      ASSERT_EQ(applyChanges(db_, nullptr, left.items.get(), CHANGE_NO_CHECK), 0);
    }
  }
}

TEST_F(FreeTimeTest, ASearchGivesUpAfterAYear) {
  // Alice is away for two years.
  std::vector<std::unique_ptr<Event>> stored;
  // 730 days outlast the one-year search but do end, in March 2026. A search without a limit would
  // therefore find a slot there instead of reporting kNoneFound.
  stored.push_back(meeting("away", "here", kWednesday, 730 * kDay, {{0}, {0}}));
  storeHere(std::move(stored));
  const FreeSlot found = findFreeTimeForItem(kWednesday + 9 * kHour, lasting(kHour),
                                             participants({0}, {}).get(), nullptr);
  EXPECT_EQ(found.status, FreeSlotStatus::kNoneFound);
}

TEST_F(FreeTimeTest, TheWeekGridMergesBusyTimeAndFlagsSlots) {
  std::vector<std::unique_ptr<Event>> stored;
  // "long" covers 10:00 to 12:00 for user 0 and "inside" 11:00 to 11:30 for user 1, so together
  // they must give one interval, not two. "quarter" runs from 9:15 to 9:45 on Thursday and so
  // touches two half-hour slots without filling either.
  stored.push_back(meeting("long", "here", kWednesday + 10 * kHour, 2 * kHour, {{0}, {0}}));
  stored.push_back(meeting("inside", "here", kWednesday + 11 * kHour, kHour / 2, {{1}}));
  stored.push_back(meeting("declined", "here", kWednesday + 14 * kHour, kHour, {{0}, {}, {0}}));
  stored.push_back(
      meeting("quarter", "here", kWednesday + kDay + 9 * kHour + 15 * kMinute, kHour / 2, {{1}}));
  storeHere(std::move(stored));
  // Its invitees, users 0 and 1, are the people the grid is computed for. The item is never
  // stored, and its own hour from noon must not show as busy.
  std::unique_ptr<Event> item = meeting("edited", "here", kNoon, kHour, {{0, 1}});
  // Any date of the week: Wednesday 13 March 2024 (year 124, month 2, day 12).
  computeWeekAvailability(item.get(), 124, 2, 12);
  EXPECT_TRUE(weekAvailabilityUnreachable().empty());

  // Each call hands out the next interval of that weekday, so the second call below returns null
  // once the single merged one is used up. Weekday 3 is Wednesday, and offsets are seconds from
  // its midnight.
  const BusyOffsets* first = nextBusyInterval(3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->start, 10 * kHour);
  EXPECT_EQ(first->end, 12 * kHour);
  EXPECT_EQ(nextBusyInterval(3), nullptr);  // the declined one makes nobody busy

  struct Case {
    int weekday;
    std::int32_t start;
    int busy;
  };
  // A slot is busy when any part of it overlaps an interval, and touching ends do not count: with
  // 10:00 to 12:00 taken, the slots at 9:30 and 12:00 are free. Thursday's 9:15 to 9:45 flags both
  // 9:00 and 9:30.
  const Case cases[] = {
      {3, 11 * kHour + 30 * kMinute, 1},
      {3, 12 * kHour, 0},
      {3, 9 * kHour + 30 * kMinute, 0},
      {3, 10 * kHour, 1},
      {4, 9 * kHour, 1},
      {4, 9 * kHour + 30 * kMinute, 1},
      {4, 10 * kHour, 0},
      {2, 10 * kHour, 0},
      {3, 14 * kHour, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.weekday << " " << c.start);
    EXPECT_EQ(isSlotBusy(c.weekday, c.start, c.start + 1800), c.busy);
  }
  // Merging joins the times but not the people: users 0 and 1 are both counted.
  EXPECT_EQ(busyUserCount(3, 0), 2);
}

TEST_F(FreeTimeTest, TheWeekGridNamesADatabaseItCouldNotAsk) {
  farStatus_ = RemoteStatus::kFailed;
  std::unique_ptr<Event> item = meeting("edited", "here", kNoon, kHour, {{0}});
  // The pointer leads into item, which keeps ownership. Inviting user 3 through it is what gives
  // the grid a reason to ask "far".
  Event* farCopy = evgetdbcopy(item.get(), far_);
  ASSERT_NE(farCopy, nullptr);
  setbit(&farCopy->invitees, 3);
  computeWeekAvailability(item.get(), 124, 2, 12);
  EXPECT_EQ(weekAvailabilityUnreachable(), std::vector<std::string>{"far"});
}

TEST_F(FreeTimeTest, UsersBusyInRangeLeavesOutTheEditedItemAndFailsWithoutAnAnswer) {
  std::unique_ptr<Event> edited = meeting("edited", "here", kNoon, kHour, {{2}});
  // The stored meeting is moved away below, so the search gets a duplicate and has to recognise
  // the edited item by its contents, not by its address.
  std::unique_ptr<Event> editedCopy = evdup(edited.get());
  std::vector<std::unique_ptr<Event>> stored;
  stored.push_back(std::move(edited));
  stored.push_back(meeting("other", "here", kNoon, kHour, {{0, 1}, {}, {1}}));
  storeHere(std::move(stored));
  const TimeRange range{{kNoon, 0, 0}, {kNoon + kHour, 0, 0}};
  std::unique_ptr<UserSet> busy = usersBusyInRange(db_, editedCopy.get(), range);
  ASSERT_NE(busy, nullptr);
  // User 1 declined "other", and user 2 is busy only through the edited item, which leaves user 0.
  // Without an edited item, user 2 appears as well.
  EXPECT_EQ(membersOf(*busy), std::vector<int>{0});
  busy = usersBusyInRange(db_, nullptr, range);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(membersOf(*busy), (std::vector<int>{0, 2}));

  farStatus_ = RemoteStatus::kFailed;
  // Null means that the database gave no answer and must be kept apart from an empty set, which
  // means that nobody is busy.
  EXPECT_EQ(usersBusyInRange(far_, nullptr, range), nullptr);
  EXPECT_EQ(curdbdom(), db_);  // the current database came back
}

}  // namespace
}  // namespace tallro::webagent
