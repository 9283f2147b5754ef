// Automatic notices: their texts and the reminders filed with them.
#include "store/automatic_notices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_ranges.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/name_tables.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::CatalogueRoot;
using testing::membersOf;
using testing::setOf;
using testing::Utc;

// Checks the wording of automatic notices and the reminders that are filed with them. The wording
// tests compare the result of noticeText with whole expected strings, one of them after replacing
// the message catalogue so that the fixed parts become too long. The filing tests call one of the
// notice functions on a database of three users and then read the reminders of a day back through
// remindersOn, so what they compare has passed through the store. Filings that are counted within
// one test use different days, so that an earlier notice cannot change a later count.
TEST(NoticeText, TheTitleIsCutSoThatTheTextStaysWithin104Characters) {
  const std::string t120(120, 't');
  struct Case {
    const char* label;
    int kind;
    std::string title;
    std::string text;
  };
  // The text may have 100 characters uncut, and a cut adds four more for the space and three dots,
  // which gives the bound of 104. With 29 fixed characters a title of 71 makes exactly 100 and
  // stays whole; one of 72 makes 101 and is cut back to 71, giving 29 + 71 + 4 = 104.
  const Case cases[] = {
      {"reschedule", NOTICE_RESCHEDULE, "Budget", "Reschedule the calendar item \"Budget\"!"},
      {"deleted", NOTICE_DELETED, "Budget", "The event \"Budget\" has been deleted"},
      {"deadline", NOTICE_DEADLINE, "Budget", "The deadline for \"Budget\" is today"},
      // The fixed parts of a deletion notice take 29 characters.
      {"120 characters: cut to 71", NOTICE_DELETED, t120,
       "The event \"" + std::string(71, 't') + " ...\" has been deleted"},
      {"exactly 100: whole", NOTICE_DELETED, std::string(71, 't'),
       "The event \"" + std::string(71, 't') + "\" has been deleted"},
      {"101: cut", NOTICE_DELETED, std::string(72, 't'),
       "The event \"" + std::string(71, 't') + " ...\" has been deleted"},
      {"empty title", NOTICE_DEADLINE, "", "The deadline for \"\" is today"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(noticeText(c.kind, c.title), c.text);
    EXPECT_LE(noticeText(c.kind, c.title).size(), 104u);
  }
}

TEST(NoticeText, FixedPartsThatLeaveNoRoomGiveAnEmptyTitle) {
  CatalogueRoot root;
  struct Case {
    const char* label;
    std::size_t openingLength;  // with its double quote; the closing " is today" takes 9
    std::string title;
  };
  // The quote after the title counts as well: an opening of 89, that quote and the closing 9 make
  // 99, so one character of the title fits. With 90 the sum is 100 and none fits. With 120 the
  // room would be negative and must come out as an empty title, not as a huge length.
  const Case cases[] = {
      {"one character left", 89, "t"},
      {"no room left", 90, ""},
      {"the fixed parts alone are too long", 120, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One character less than openingLength, since the quote supplies the last.
    const std::string opening = std::string(c.openingLength - 1, 'o') + "\"";
    root.write("En_US", "$set 9\n1 a\n2 b\n3 c\n4 " + opening + "\n5  is today\n");
    // The catalogue file changes with each case, so the catalogues are reset and opened again
    // before a text is asked for.
    resetCatalogues();
    catopen("tallro");
    EXPECT_EQ(noticeText(NOTICE_DEADLINE, "title"), opening + c.title + " ...\" is today");
  }
}

// Notices filed into a database of alice (0), bob (1) and carol (2).
class NoticeFiling : public testing::WeekFileTreeTest {
 protected:
  // The session identity outlives a test, so it is cleared before alice (0) logs in and again in
  // the destructor. The deletion test relies on this login: the notice's owner is the acting user.
  NoticeFiling() {
    ResetSessionIdentityForTesting();
    SetLoginUser(0);
  }
  ~NoticeFiling() override { ResetSessionIdentityForTesting(); }

  // The reminders of 11:00-12:00 on the day.
  std::unique_ptr<ItemList> remindersOn(std::int32_t day) {
    TimeRange range;
    // The whole day is fetched, not just the hour of the notice, so a reminder filed at a wrong
    // hour is still found and then fails the check of its start.
    range.start = {day, 0, 0};
    range.end = {day + 86400, 0, 0};
    const UserSet all = setOf({0, 1, 2});
    FetchedItems fetched = GetEventsWith(&all, range, ITEM_REMINDER);
    EXPECT_TRUE(fetched.fetched());
    // The caller owns the list, and the events that first() points to live no longer than it does.
    // The tests therefore keep the list in a variable while they look at a notice.
    return std::move(fetched.items);
  }

  testing::ScopedTz tz_{"UTC"};
  const std::int32_t day_ = Utc(2024, 3, 13);
};

TEST_F(NoticeFiling, ADeletedMeetingIsNoticedToThoseWhoWantIt) {
  // Each set of the notice is the meeting's set reduced to those named here: invitees {0,1,2}
  // become {1,2}, readers {0,1} become {1}, and changers {0} become empty.
  db_->notifyDelete = setOf({1, 2});
  std::unique_ptr<Event> meeting = item("Budget", 500, day_ + 15 * 3600);
  meeting->invitees = setOf({0, 1, 2});
  meeting->readers = setOf({0, 1});
  meeting->changers = setOf({0});
  ASSERT_EQ(deletedEventNotice(db_, meeting.get()), 0);

  std::unique_ptr<ItemList> filed = remindersOn(day_);
  ASSERT_EQ(evlistlen(filed.get()), 1);
  const Event* notice = filed->first();
  EXPECT_EQ(notice->title, "The event \"Budget\" has been deleted");
  EXPECT_EQ(notice->type, ITEM_REMINDER);
  // The meeting is at 15:00, but its notice stands at 11:00 of the same day.
  EXPECT_EQ(notice->start.seconds, day_ + 11 * 3600);
  EXPECT_EQ(notice->end.seconds, day_ + 12 * 3600);
  EXPECT_EQ(notice->owner, 0);  // the acting user
  EXPECT_EQ(membersOf(notice->invitees), (std::vector<int>{1, 2}));
  EXPECT_EQ(membersOf(notice->readers), (std::vector<int>{1}));
  EXPECT_TRUE(membersOf(notice->changers).empty());

  // Nobody who wants it: nothing is filed.
  db_->notifyDelete = setOf({});
  std::unique_ptr<Event> other = item("Other", 501, day_ + 86400 + 15 * 3600);
  EXPECT_EQ(deletedEventNotice(db_, other.get()), 0);
  EXPECT_EQ(evlistlen(remindersOn(day_ + 86400).get()), 0);
}

// A notice is a new item: a row that is nobody (dave, a name the stored
// items hold whom the users list lacks) is given none, also where he wants
// notices; before, the notice was filed for him too.
TEST_F(NoticeFiling, ADeletedMeetingIsNoticedToNoRowThatIsNoUser) {
  std::int32_t dave = -1;
  {
    // The name is looked up while db_ is the current database; the block ends the scope before
    // anything is filed.
    const CurrentDomainScope scope(db_);
    dave = storeduserid("dave");
  }
  // The three users hold rows 0 to 2, so the stored name gets the next row. The sets below rely on
  // this number being no user.
  ASSERT_EQ(dave, 3);
  db_->notifyDelete = setOf({1, dave});
  std::unique_ptr<Event> meeting = item("Budget", 500, day_ + 15 * 3600);
  meeting->invitees = setOf({0, 1, dave});
  meeting->readers = setOf({0, 1, dave});
  meeting->changers = setOf({0, dave});
  ASSERT_EQ(deletedEventNotice(db_, meeting.get()), 0);
  std::unique_ptr<ItemList> filed = remindersOn(day_);
  ASSERT_EQ(evlistlen(filed.get()), 1);
  EXPECT_EQ(membersOf(filed->first()->invitees), std::vector<int>{1});
  EXPECT_EQ(membersOf(filed->first()->readers), std::vector<int>{1});
  EXPECT_TRUE(membersOf(filed->first()->changers).empty());

  // He alone wants it: nothing is filed.
  db_->notifyDelete = setOf({dave});
  std::unique_ptr<Event> other = item("Other", 501, day_ + 86400 + 15 * 3600);
  other->invitees = setOf({0, dave});
  EXPECT_EQ(deletedEventNotice(db_, other.get()), 0);
  EXPECT_EQ(evlistlen(remindersOn(day_ + 86400).get()), 0);
}

TEST_F(NoticeFiling, ADeadlineIsNoticedToTheOwnerAndWhenNearToWhoHasNotDoneIt) {
  struct Case {
    const char* label;
    std::int32_t owner;
    std::vector<int> invitees;
    std::int32_t before;  // seconds from now to the deadline
    std::vector<int> told;
  };
  // Every case has carol (2) as having done the to-do. In the first she is an invitee and is left
  // out; in the third she is the owner and is told all the same. One hour ahead counts as near,
  // five hours do not.
  const Case cases[] = {
      {"near: the owner and the invitee who has not done it", 0, {0, 1, 2}, 3600, {0, 1}},
      {"not near: the owner alone", 0, {0, 1, 2}, 5 * 3600, {0}},
      {"an owner numbered above every invitee is told too", 2, {0, 1}, 3600, {0, 1, 2}},
  };
  // Each case has its deadline at 02:00 of a day of its own.
  std::int32_t day = day_ + 2 * 86400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int32_t deadline = day + 2 * 3600;
    std::unique_ptr<Event> todo = evnewtodo();
    todo->title = "Report";
    todo->owner = c.owner;
    todo->invitees = setOf(c.invitees);
    todo->start = {day_, 0, 0};
    todo->end = {day_ + 12 * 3600, 0, 0};
    todo->deadline = deadline;
    // Carol has done it (a to-do of several keeps one entry per invitee).
    todo->completions.push_back({2, {day_ + 18 * 3600, 0, 0}});
    // The last argument stands for the present time, so the distance to the deadline does not
    // depend on the clock of the machine.
    ASSERT_EQ(deadlineNotice(db_, todo.get(), deadline - c.before), 0);

    std::unique_ptr<ItemList> filed = remindersOn(day);
    ASSERT_EQ(evlistlen(filed.get()), 1);
    const Event* notice = filed->first();
    EXPECT_EQ(notice->title, "The deadline for \"Report\" is today");
    // The deadline is at 02:00 and the reminder at 11:00 of that day: the deadline picks the day,
    // not the hour.
    EXPECT_EQ(notice->start.seconds, day + 11 * 3600);
    EXPECT_EQ(notice->owner, c.owner);
    EXPECT_EQ(membersOf(notice->invitees), c.told);
    EXPECT_EQ(membersOf(notice->readers), c.told);
    EXPECT_EQ(membersOf(notice->changers), (std::vector<int>{c.owner}));
    day += 86400;
  }
}

TEST_F(NoticeFiling, ARescheduleNoticeIsForOneUser) {
  ASSERT_EQ(rescheduleNotice(db_, 1, day_ + 20 * 3600, "Weekly"), 0);
  std::unique_ptr<ItemList> filed = remindersOn(day_);
  ASSERT_EQ(evlistlen(filed.get()), 1);
  const Event* notice = filed->first();
  EXPECT_EQ(notice->title, "Reschedule the calendar item \"Weekly\"!");
  EXPECT_EQ(notice->owner, 1);
  for (const UserSet* set : {&notice->invitees, &notice->readers, &notice->changers})
    EXPECT_EQ(membersOf(set), (std::vector<int>{1}));
  // A user number below zero is refused with -1.
  EXPECT_EQ(rescheduleNotice(db_, -1, day_, "Weekly"), -1);
}

}  // namespace
}  // namespace tallro
