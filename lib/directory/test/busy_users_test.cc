// Who is busy at an item's time, and whose meetings are checked for overlaps.
#include "directory/busy_users.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/linked_databases.h"

namespace tallro {
namespace {

using testing::membersOf;
using testing::setOf;

// Checks who counts as busy during an item's time, worked out from the stored meetings that
// overlap it, both in the local database and in one reached through remote calls. The tests store
// meetings first, then ask about another item laid over them and compare user numbers. The variant
// for several databases follows the item's chain of copies and fills a list of named sets. The
// last test covers which invitees have their overlaps checked, which depends on a record per user.
constexpr std::int32_t kHour = 3600;
constexpr std::int32_t kDay = 86400;

// The members of an answer; {-1} when the fetch failed.
std::vector<int> membersOf(const std::optional<UserSet>& busy) {
  // No user has the number -1, so a failed fetch cannot be mistaken for an empty answer, which
  // gives {}.
  if (!busy) return {-1};
  return testing::membersOf(*busy);
}

class BusyUsersTest : public testing::LinkedDatabasesTest {
 protected:
  // Reset here and in the destructor, so that no login reaches a test from the one before or leaks
  // into the next.
  BusyUsersTest() { ResetSessionIdentityForTesting(); }
  ~BusyUsersTest() override { ResetSessionIdentityForTesting(); }

  // The item asked about: a meeting of "here" from `start` for an hour.
  static std::unique_ptr<Event> asked(std::int32_t start) {
    // The item has no invitees of its own, so the users in an answer come from the stored
    // meetings.
    return meeting("asked", "here", start, kHour, {});
  }
};

// One stored meeting per day, each at noon; the item asked about lies over it.
TEST_F(BusyUsersTest, InviteesAreBusyUnlessTheyDeclinedOrDroppedOutWithoutAccepting) {
  struct Case {
    const char* name;
    Sets sets;
    std::vector<int> busy;
  };
  // Accepting outweighs declining or dropping out: with {0, 1} invited and 1 in both the accepted
  // and the declined set, 1 stays busy. Answers count for invitees alone, so in the last row 2
  // accepted without being invited and is left out.
  const Case cases[] = {
      {"every invitee", {{0, 1}, {}, {}, {}}, {0, 1}},
      {"accepted", {{0, 1}, {1}, {}, {}}, {0, 1}},
      {"declined", {{0, 1, 2}, {}, {1}, {}}, {0, 2}},
      {"dropped out", {{0, 1, 2}, {}, {}, {2}}, {0, 1}},
      {"declined and accepted", {{0, 1}, {1}, {1}, {}}, {0, 1}},
      {"dropped out and accepted", {{0, 1}, {0}, {}, {0}}, {0, 1}},
      {"declined and dropped out", {{0, 1}, {}, {0}, {0}}, {1}},
      {"answers of those not invited", {{0}, {2}, {1}, {}}, {0}},
  };
  std::vector<std::unique_ptr<Event>> stored;
  // The meetings are stored together, a day apart, so each question also has to leave out those of
  // the other days.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    stored.push_back(meeting(cases[i].name, "here", kNoon + i * kDay, kHour, cases[i].sets));
  storeHere(std::move(stored));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Starts half an hour into that day's meeting, so the two overlap in part: 12:30 to 13:30
    // against 12:00 to 13:00, taking kNoon as noon.
    std::unique_ptr<Event> item = asked(kNoon + i * kDay + kHour / 2);
    EXPECT_EQ(membersOf(busyUsersAt(db_, item.get(), nullptr)), cases[i].busy);
  }
}

TEST_F(BusyUsersTest, EveryOverlappingMeetingCountsButNotOtherItems) {
  std::vector<std::unique_ptr<Event>> stored;
  // Ends at the moment the item starts, and "after" starts at the moment it ends; touching is not
  // overlapping. User 0 is invited to these two and the to-do alone, so a 0 in the answer would
  // mean that one of them was counted.
  stored.push_back(meeting("before", "here", kNoon - kHour, kHour, {{0}}));
  stored.push_back(meeting("over the start", "here", kNoon - kHour / 2, kHour, {{1}}));
  stored.push_back(meeting("inside", "here", kNoon + 600, 600, {{2}}));
  stored.push_back(meeting("after", "here", kNoon + kHour, kHour, {{0}}));
  std::unique_ptr<Event> todo = meeting("a to-do", "here", kNoon, kHour, {{0}});
  todo->type = ITEM_TODO;
  stored.push_back(std::move(todo));
  storeHere(std::move(stored));
  std::unique_ptr<Event> item = asked(kNoon);
  EXPECT_EQ(membersOf(busyUsersAt(db_, item.get(), nullptr)), (std::vector<int>{1, 2}));
}

TEST_F(BusyUsersTest, TheStoredVersionOfTheChangedItemDoesNotCount) {
  std::unique_ptr<Event> old = meeting("ours", "here", kNoon, kHour, {{0, 1}});
  std::unique_ptr<Event> other = meeting("theirs", "here", kNoon, kHour, {{2}});
  // A duplicate, made before the original is moved into the store. The stored meeting is thus
  // recognised by its content and not by its address.
  std::unique_ptr<Event> except = evdup(old.get());
  std::vector<std::unique_ptr<Event>> stored;
  stored.push_back(std::move(old));
  stored.push_back(std::move(other));
  storeHere(std::move(stored));
  std::unique_ptr<Event> item = asked(kNoon);
  EXPECT_EQ(membersOf(busyUsersAt(db_, item.get(), except.get())), std::vector<int>{2});
  // A version that differs from the stored one does not stand for it.
  except->title = "ours, renamed";
  EXPECT_EQ(membersOf(busyUsersAt(db_, item.get(), except.get())), (std::vector<int>{0, 1, 2}));
}

TEST_F(BusyUsersTest, NobodyIsBusyAtAnItemWithoutATime) {
  // A meeting that would make 3 busy if far were asked, so the empty answers below come from the
  // missing time.
  farEvents_.append(meeting("far", "far", kNoon, kHour, {{3}}));
  for (bool unsetStart : {true, false}) {
    SCOPED_TRACE(unsetStart ? "no start" : "no end");
    std::unique_ptr<Event> item = asked(kNoon);
    (unsetStart ? item->start : item->end).seconds = TIME_UNSET;
    EXPECT_EQ(membersOf(busyUsersAt(far_, item.get(), nullptr)), std::vector<int>{});
  }
  EXPECT_EQ(farFetches_, 0);
  // A null item counts as one without a time: nobody is busy, and it is not a failure.
  EXPECT_EQ(membersOf(busyUsersAt(far_, nullptr, nullptr)), std::vector<int>{});
}

// A database served elsewhere: its server's answer, and its failures, which
// never pass for nobody being busy.
TEST_F(BusyUsersTest, ADatabaseServedElsewhereAnswersOrFails) {
  // User 1 is invited but declined, so the server's meeting leaves {3}.
  farEvents_.append(meeting("far", "far", kNoon, kHour, {{1, 3}, {}, {1}, {}}));
  std::unique_ptr<Event> item = asked(kNoon);
  struct Case {
    const char* name;
    std::vector<RemoteStatus> replies;  // the last one repeats
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"answered", {RemoteStatus::kAnswered}, {3}},
      {"asked again, then answered", {RemoteStatus::kRetry, RemoteStatus::kAnswered}, {3}},
      {"no answer", {RemoteStatus::kFailed}, {-1}},
      {"asked again without end", {RemoteStatus::kRetry}, {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count picks the reply below, so each case has to start at zero.
    farFetches_ = 0;
    RemoteCalls calls = farCalls();
    // The fixture's handler is kept under its own name, because the wrapper takes its place in
    // calls and still has to hand the request on.
    auto answer = calls.RemGetEventsWithStamp;
    calls.RemGetEventsWithStamp = [&, answer](dbdom* d, UserSet* users, const TimeRange& span,
                                              int kind, int asker) {
      // Stops at the last reply. With {kRetry, kAnswered} the first fetch gets index 0 and the
      // second index 1; with {kRetry} alone the index stays 0, so the caller has to give up by
      // itself and report a failure.
      std::size_t i = std::min<std::size_t>(farFetches_, c.replies.size() - 1);
      farStatus_ = c.replies[i];
      return answer(d, users, span, kind, asker);
    };
    testing::FakeRemoteCalls fake(calls);
    EXPECT_EQ(membersOf(busyUsersAt(far_, item.get(), nullptr)), c.expected);
    EXPECT_EQ(curdbdom(), db_);
  }
}

TEST_F(BusyUsersTest, BusyUsersByDomainFillsTheNodeOfEachCopysDatabase) {
  // The vector is filled inside a lambda because unique_ptr cannot be copied out of an initializer
  // list.
  storeHere([] {
    std::vector<std::unique_ptr<Event>> stored;
    stored.push_back(meeting("here", "here", kNoon, kHour, {{0, 2}}));
    return stored;
  }());
  farEvents_.append(meeting("far", "far", kNoon, kHour, {{1, 3}}));
  std::unique_ptr<Event> item = asked(kNoon);
  testing::appendCopy(item.get(), meeting("asked", "far", kNoon, kHour, {}));
  testing::appendCopy(item.get(), meeting("asked", "gone", kNoon, kHour, {}));

  std::unique_ptr<DomainUserSet> selection = NewDomainUserSet();
  selection->set = setOf({1});  // overwritten
  ASSERT_EQ(busyUsersByDomain(item.get(), nullptr, selection.get()), 0);
  EXPECT_EQ(selection->domain, "here");
  EXPECT_EQ(membersOf(selection->set), (std::vector<int>{0, 2}));
  // The selection began with a single node, so far's was added during the call.
  const DomainUserSet* far = FindDomainUserSetNode(selection.get(), "far");
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(membersOf(far->set), (std::vector<int>{1, 3}));
  // The record of a database unknown here stands for the main database.
  EXPECT_EQ(FindDomainUserSetNode(selection.get(), "gone"), nullptr);
  EXPECT_EQ(testing::chainLength(item.get()), 3);

  farStatus_ = RemoteStatus::kFailed;
  // One failed database makes the whole call fail, although here could be answered.
  EXPECT_EQ(busyUsersByDomain(item.get(), nullptr, selection.get()), -1);
}

// Bob refuses overlapping meetings in "here"; alice and carol do not.
TEST_F(BusyUsersTest, ConflictCheckedInvitees) {
  // A user's own record turns the check on when its invitees include that user. Carol has a record
  // without this and alice has none, so both ways of not refusing are covered.
  std::unique_ptr<Event> bob = evnew();
  bob->owner = 1;
  bob->invitees = setOf({1});
  AddToDat(db_, bob.get());
  std::unique_ptr<Event> carol = evnew();
  carol->owner = 2;
  AddToDat(db_, carol.get());
  struct Case {
    const char* name;
    Sets sets;
    std::vector<int> candidates;
    std::vector<int> expected;
  };
  // Unlike in the busy rule, accepting does not outweigh the other answers: bob, in the accepted
  // set and also in the declined or dropped-out set, is not checked.
  const Case cases[] = {
      {"invited", {{0, 1, 2}}, {0, 1, 2}, {1}},      {"accepted", {{1}, {1}}, {0, 1, 2}, {1}},
      {"not a candidate", {{0, 1, 2}}, {0, 2}, {}},  {"not invited", {{0, 2}}, {0, 1, 2}, {}},
      {"declined", {{1}, {}, {1}}, {1}, {}},         {"undecided", {{1}, {1}, {1}}, {1}, {}},
      {"dropped out", {{1}, {1}, {}, {1}}, {1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = meeting("m", "here", kNoon, kHour, c.sets);
    UserSet candidates = setOf(c.candidates);
    EXPECT_EQ(membersOf(conflictCheckedInvitees(0, item.get(), db_, &candidates)), c.expected);
  }
  std::unique_ptr<Event> item = meeting("m", "here", kNoon, kHour, {{1}});
  // Bob is invited and refuses overlaps, yet the answer is empty: null candidates mean nobody, not
  // everybody.
  EXPECT_EQ(membersOf(conflictCheckedInvitees(0, item.get(), db_, nullptr)), std::vector<int>{});
}

}  // namespace
}  // namespace tallro
