// Users added to meetings: the sets they join, by item type, with the
// programs' hook and with the owner-not-attending hook on.
#include "directory/meeting_attendees.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::membersOf;
using testing::ScopedHooks;
using testing::setOf;

// An item of `type` owned by 0 with 0 invited and reading, 1 changing.
std::unique_ptr<Event> itemOf(std::uint16_t type) {
  std::unique_ptr<Event> e = evnew();
  e->type = type;
  e->owner = 0;
  e->invitees = setOf({0});
  e->readers = setOf({0});
  // User 1 rather than the owner is the changer, so that adding {0, 1} later finds each set
  // holding a different one of the two.
  e->changers = setOf({1});
  return e;
}

// Plain vectors of user numbers, so that expected sets can be written as literals and compared
// with ==: w holds the invitees, r the readers, c the changers and x the uninterested.
struct Sets {
  std::vector<int> w, r, c, x;
};

Sets setsOf(const Event& e) {
  return {membersOf(e.invitees), membersOf(e.readers), membersOf(e.changers),
          membersOf(e.uninterested)};
}

// The four checks are EXPECTs, so one mismatch does not hide the others, and the letter printed
// tells which set differs.
void expectSets(const Event& e, const Sets& want) {
  const Sets got = setsOf(e);
  EXPECT_EQ(got.w, want.w) << "W";
  EXPECT_EQ(got.r, want.r) << "R";
  EXPECT_EQ(got.c, want.c) << "C";
  EXPECT_EQ(got.x, want.x) << "X";
}

ProgramHooks ownerAway(int on) {
  ProgramHooks h;
  // The value is captured by copy because the hook is called after this function has returned.
  h.ownerNotAttending = [on] { return on; };
  return h;
}

TEST(MeetingAttendeesTest, UsersJoinMeetingsOnly) {
  const Sets untouched = {{0}, {0}, {1}, {}};
  struct Case {
    const char* name;
    std::uint16_t type;
    int ownerNotAttending;
    std::vector<int> added;
    Sets want;
  };
  // Joining is a union: {0, 1} added to invitees {0}, readers {0} and changers {1} gives {0, 1}
  // three times. With the hook on, the added user 2 also enters the uninterested set, but a to-do
  // stays untouched even then.
  const Case cases[] = {
      {"a meeting", ITEM_EVENT, 0, {2, 5}, {{0, 2, 5}, {0, 2, 5}, {1, 2, 5}, {}}},
      {"already there", ITEM_EVENT, 0, {0, 1}, {{0, 1}, {0, 1}, {0, 1}, {}}},
      {"nobody", ITEM_EVENT, 0, {}, untouched},
      {"owner not attending", ITEM_EVENT, 1, {2}, {{0, 2}, {0, 2}, {1, 2}, {2}}},
      {"a to-do", ITEM_TODO, 0, {2}, untouched},
      {"a to-do, owner not attending", ITEM_TODO, 1, {2}, untouched},
      {"a reminder", ITEM_REMINDER, 0, {2}, untouched},
      {"an unknown type", 7, 0, {2}, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook must be in place before AddUsersToMeeting runs, since the expected uninterested set
    // depends on it.
    ScopedHooks hooks(ownerAway(c.ownerNotAttending));
    std::unique_ptr<Event> item = itemOf(c.type);
    const UserSet added = setOf(c.added);
    AddUsersToMeeting(item.get(), &added);
    expectSets(*item, c.want);
    EXPECT_EQ(membersOf(item->accepted), std::vector<int>{}) << "replies stay as they were";
  }
}

// The set is in one database's numbering: only the record given takes it,
// not the copies of other databases that hang from it.
TEST(MeetingAttendeesTest, OnlyTheRecordGivenOfAChain) {
  std::unique_ptr<Event> item = itemOf(ITEM_EVENT);
  std::unique_ptr<Event> far = evnew();
  far->database = "far";
  far->invitees = setOf({3});
  Event* copy = appendCopy(item.get(), std::move(far));
  const UserSet added = setOf({2});
  AddUsersToMeeting(copy, &added);
  // The copy began with invitee 3 alone, so 2 joins that set and becomes the sole reader and
  // changer.
  expectSets(*copy, {{2, 3}, {2}, {2}, {}});
  expectSets(*item, {{0}, {0}, {1}, {}});
  AddUsersToMeeting(item.get(), &added);
  expectSets(*item, {{0, 2}, {0, 2}, {1, 2}, {}});
  expectSets(*copy, {{2, 3}, {2}, {2}, {}});

  // A null record or a null set is accepted and changes nothing.
  AddUsersToMeeting(nullptr, &added);
  AddUsersToMeeting(item.get(), nullptr);
  expectSets(*item, {{0, 2}, {0, 2}, {1, 2}, {}});
}

TEST(MeetingAttendeesTest, EveryMeetingOfAList) {
  ItemList list;
  for (std::uint16_t type : {ITEM_EVENT, ITEM_TODO, ITEM_EVENT, ITEM_REMINDER})
    list.append(itemOf(type));
  const UserSet added = setOf({4});
  AddUsersToMeetingList(&list, &added);
  // One entry per list item, in list order: user 4 joins the first and third, which are the
  // meetings.
  const std::vector<std::vector<int>> wantInvitees = {{0, 4}, {0}, {0, 4}, {0}};
  std::size_t i = 0;
  for (const Event* e = list.first(); e != nullptr; e = list.next(e), ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(membersOf(e->invitees), wantInvitees[i]);
  }
  // Without this count, a list that ended early would pass with its remaining items unchecked.
  EXPECT_EQ(i, wantInvitees.size());
  AddUsersToMeetingList(nullptr, &added);
  ItemList empty;
  AddUsersToMeetingList(&empty, &added);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace tallro
