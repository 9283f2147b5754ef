// Done states of to-dos.
#include "store/todo_states.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/time_ranges.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/name_tables.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::membersOf;
using testing::setOf;

using testing::Utc;

// 13 March 2024; times carry zone word 0 and the process runs in UTC, so no
// time is moved by the zone adjustment.
const std::int32_t kDay = Utc(2024, 3, 13);

class TodoStates : public ::testing::Test {
 protected:
  // The name "here" matters: the chain tests put it in a record's database field to mark the copy
  // that belongs to the main database.
  TodoStates() {
    main_ = newdbdom(domains_.path("db/database"));
    setdbdomname(main_, "here");
    initdbdoms(main_);
  }

  // A to-do owned by alice (0) for the invitees, from 06:00 of the day to
  // `endHour`:`endMinute`.
  static std::unique_ptr<Event> todo(std::initializer_list<int> w, int endHour, int endMinute = 0) {
    std::unique_ptr<Event> e = evnewtodo();
    e->title = "todo";
    e->owner = 0;
    e->invitees = setOf(w);
    e->start = {kDay + 6 * 3600, 0, 0};
    // endHour may lie outside the day: 18 - 24 = -6 gives 18:00 of the day before, and 18 + 24 =
    // 42 gives 18:00 of the day after.
    e->end = {kDay + endHour * 3600 + endMinute * 60, 0, 0};
    return e;
  }

  // Adds the entry with no check of rights or invitation and leaves the accepted bits alone, so
  // tests can also enter a user who is not invited, or -1 for a free slot.
  static void complete(Event* e, int user, std::int32_t t) {
    e->completions.push_back({static_cast<std::int16_t>(user), {t, 0, 0}});
  }

  // Members are built in this order, so the process is already in UTC when the domains are made.
  testing::ScopedTz tz_{"UTC"};
  testing::ScopedDomains domains_;
  dbdom* main_ = nullptr;
};

TEST_F(TodoStates, ASingleUserToDoIsDoneByTheHourOfItsEnd) {
  struct Case {
    int hour;
    int minute;
    int done;
  };
  // The done hours run from 17:00 up to but not including 20:00; 16:59 and 20:00 are the nearest
  // values outside.
  const Case cases[] = {{16, 59, 0}, {17, 0, 1}, {17, 30, 1}, {18, 0, 1},
                        {19, 59, 1}, {20, 0, 0}, {12, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    std::unique_ptr<Event> e = todo({1}, c.hour, c.minute);
    std::int32_t t = TIME_UNSET;
    EXPECT_EQ(isTodoComplete(e.get(), 1, &t, nullptr), c.done);
    // User -1 asks about all invitees, which for a single one gives the same answer. The time
    // pointer may be null.
    EXPECT_EQ(isTodoComplete(e.get(), -1, nullptr, e.get()), c.done);
    if (c.done) {
      // For a single user the completion time is the end itself.
      EXPECT_EQ(t, e->end.seconds);
    }
  }
  // An unset end is never done.
  std::unique_ptr<Event> unset = todo({1}, 18);
  unset->end.seconds = TIME_UNSET;
  EXPECT_EQ(isTodoComplete(unset.get(), 1, nullptr, nullptr), 0);
}

TEST_F(TodoStates, AMultiUserToDoCountsItsCompletionEntries) {
  std::unique_ptr<Event> e = todo({1, 2, 3}, 12);
  e->database = "here";
  const std::int32_t first = kDay + 9 * 3600;
  const std::int32_t last = kDay + 18 * 3600;
  // The later time is entered first, so the check for all users below can tell the latest entry
  // from the last one in the list.
  complete(e.get(), 1, last);
  complete(e.get(), 2, first);
  struct Case {
    const char* label;
    int user;
    int done;
    std::int32_t time;
  };
  const Case two[] = {
      {"one user who completed it", 2, 1, first},
      {"one user who did not", 3, 0, TIME_UNSET},
      {"all users: one entry missing", -1, 0, TIME_UNSET},
  };
  for (const Case& c : two) {
    SCOPED_TRACE(c.label);
    std::int32_t t = TIME_UNSET;
    EXPECT_EQ(isTodoComplete(e.get(), c.user, &t, e.get()), c.done);
    // When the answer is no, the time still reads TIME_UNSET, as it was set before the call.
    EXPECT_EQ(t, c.time);
  }
  complete(e.get(), 3, first);
  std::int32_t t = TIME_UNSET;
  EXPECT_EQ(isTodoComplete(e.get(), -1, &t, e.get()), 1);
  // The entries stand at 18:00, 09:00 and 09:00, in that order.
  EXPECT_EQ(t, last);  // the latest entry
}

TEST_F(TodoStates, InviteesAreCountedOverTheChain) {
  // One invitee on each of two copies: a multi-user to-do, done by end hour no longer.
  std::unique_ptr<Event> e = todo({1}, 18);
  e->database = "here";
  std::unique_ptr<Event> copy = todo({2}, 18);
  copy->database = "there";
  // The chain is owned forwards through nextCopy; head is a plain pointer back to the first
  // record.
  copy->head = e.get();
  e->nextCopy = std::move(copy);
  // An end at 18:00 would do for one invitee, but the chain holds users 1 and 2, so user 1 needs
  // an entry of his own.
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 0);
  complete(e.get(), 1, kDay + 18 * 3600);
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 1);
  // Without the chain only the record's own invitees count.
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, nullptr), 1);

  // No copy for the main database: not done for any one user.
  e->database = "elsewhere";
  // His entry is still there, but it does not count while neither copy belongs to "here".
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 0);
  // Hidden as well, although his completion at 18:00 lies after the start of the range.
  EXPECT_EQ(todoShownInRange(e.get(), 1, kDay), 0);
}

TEST_F(TodoStates, UserCompletionTime) {
  std::unique_ptr<Event> e = todo({1, 2}, 12);
  complete(e.get(), 1, kDay + 3600);
  EXPECT_EQ(userCompletionTime(e.get(), 1), kDay + 3600);
  EXPECT_EQ(userCompletionTime(e.get(), 2), TIME_UNSET);
  EXPECT_EQ(userCompletionTime(nullptr, 1), TIME_UNSET);
  // A zone word moves the entry to the wall-clock time it was made at.
  e->completions[0].time = {kDay + 3600, 480, 0};
  // 480 minutes are 28800 seconds, so 01:00 on the 13th becomes 17:00 on the 12th.
  EXPECT_EQ(userCompletionTime(e.get(), 1), kDay + 3600 - 480 * 60);
}

// A to-do is hidden from a user only when his own completion lies before the start of the range.
// The start itself still counts as inside, and the owner goes on seeing the to-do.
TEST_F(TodoStates, ShownInRange) {
  struct Case {
    const char* label;
    int user;
    std::int32_t completed;  // bob's completion; TIME_UNSET: none
    int shown;
  };
  const Case cases[] = {
      {"not completed", 1, TIME_UNSET, 1},
      {"completed before the range", 1, kDay - 3600, 0},
      {"completed at the range start", 1, kDay, 1},
      {"completed within the range", 1, kDay + 3600, 1},
      {"the owner sees it completed before", 0, kDay - 3600, 1},
      {"another invitee who has not completed it", 2, kDay - 3600, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Event> e = todo({1, 2}, 12);
    if (c.completed != TIME_UNSET) complete(e.get(), 1, c.completed);
    EXPECT_EQ(todoShownInRange(e.get(), c.user, kDay), c.shown);
  }
}

TEST_F(TodoStates, DoneByDay) {
  TimeRange day;
  // The year counts from 1900, and month and day both count from 0, so 124, 2, 12 is 13 March
  // 2024.
  DayRange(&day, 124, 2, 12);  // 13 March 2024
  ASSERT_EQ(day.start.seconds, kDay);
  struct Case {
    const char* label;
    int endHour;  // single-user to-do: its end decides
    int done;
  };
  // Done by the day means done at a time before the day's end: 18:00 on the 12th or the 13th
  // qualifies and 18:00 on the 14th comes too late.
  const Case cases[] = {
      {"done the day before", 18 - 24, 1},
      {"done on the day", 18, 1},
      {"done the day after", 18 + 24, 0},
      {"not done", 12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Event> e = todo({1}, c.endHour);
    EXPECT_EQ(todoDoneByDay(day, e.get(), 1), c.done);
  }
  // A range without an end has no day to be done by, so the answer is 0 for a to-do that was done
  // by the 13th above.
  TimeRange open = day;
  open.end.seconds = TIME_UNSET;
  EXPECT_EQ(todoDoneByDay(open, todo({1}, 18).get(), 1), 0);
}

TEST_F(TodoStates, DropHiddenTodosFreesOnlyHiddenToDos) {
  ItemList list;
  std::unique_ptr<Event> hidden = todo({1, 2}, 12);
  hidden->title = "hidden";
  // Completed an hour before the range that is passed below, for the same user, which is what
  // hides it.
  complete(hidden.get(), 1, kDay - 3600);
  std::unique_ptr<Event> shown = todo({1, 2}, 12);
  shown->title = "shown";
  std::unique_ptr<Event> event = todo({1, 2}, 12);
  event->type = ITEM_EVENT;
  event->title = "event";
  complete(event.get(), 1, kDay - 3600);  // not a to-do: never dropped
  list.append(std::move(hidden));
  list.append(std::move(shown));
  list.append(std::move(event));
  dropHiddenTodos(&list, kDay, 1);
  std::vector<std::string> titles;
  for (Event* e = list.first(); e != nullptr; e = list.next(e)) titles.push_back(e->title);
  EXPECT_EQ(titles, (std::vector<std::string>{"shown", "event"}));
  // A null list is accepted; the call only has to return.
  dropHiddenTodos(nullptr, kDay, 1);
}

TEST_F(TodoStates, CompletedUsers) {
  struct Case {
    const char* name;
    std::vector<int> invitees;
    int endHour;
    std::vector<int> completedBy;  // completion entries; -1 a free slot
    std::vector<int> expected;
  };
  // With several invitees an end at 18:00 says nothing and the entries alone count, less those of
  // users not invited. A lone invitee is done by the end only as long as the record holds no entry
  // at all: even a free slot turns that off.
  const Case cases[] = {
      {"single user, done", {3}, 18, {}, {3}},
      {"single user, open", {3}, 12, {}, {}},
      {"no invitee, done", {}, 18, {}, {}},
      {"several, none done", {1, 2, 3}, 18, {}, {}},
      {"several, entries", {1, 2, 3}, 12, {3, 1}, {1, 3}},
      {"entries of non-invitees", {1, 2}, 12, {2, 4}, {2}},
      {"entries decide over the end", {1}, 18, {-1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> e = todo({}, c.endHour);
    e->invitees = setOf(c.invitees);
    for (int u : c.completedBy) complete(e.get(), u, kDay + 18 * 3600);
    EXPECT_EQ(testing::membersOf(todoCompletedUsers(e.get())), c.expected);
  }
  EXPECT_EQ(testing::membersOf(todoCompletedUsers(nullptr)), std::vector<int>{});
}

// The acting users of the marking rights: ann (0) owns the to-dos, bob (1)
// and cy (2) are invited, dee (3) may act for bob.
class TodoMarking : public TodoStates {
 protected:
  TodoMarking() {
    ResetSessionIdentityForTesting();
    // The tests use the numbers 0 to 3 directly, so the names have to be entered in this order.
    for (const char* name : {"ann", "bob", "cy", "dee"})
      setbit(main_->allUsers.get(), adduserentry(name, name, "", ""));
    DayRange(&day15_, 124, 2, 14);  // the day view of 15 March 2024
  }
  ~TodoMarking() override { ResetSessionIdentityForTesting(); }

  static void actAs(std::int32_t login, std::int32_t proxy) {
    // Without the reset, the proxy of the previous case would stay in force when this one has
    // none.
    ResetSessionIdentityForTesting();
    SetLoginUser(login);
    if (proxy >= 0) SetProxyUser(proxy);
  }

  // A to-do of ann's that only she may change.
  static std::unique_ptr<Event> owned(std::initializer_list<int> w) {
    std::unique_ptr<Event> e = todo(w, 12);
    // With only user 0 among the changers, the others must rely on being the invitee concerned.
    e->changers = setOf({0});
    return e;
  }

  TimeRange day15_;
};

TEST_F(TodoMarking, OnlyTheChangerOrTheInviteeConcernedMarksAToDo) {
  // Marking uses the day of the view, 15 March, and not the 13th on which the to-do ends.
  const std::int32_t done15 = Utc(2024, 3, 15, 18);
  struct Case {
    const char* label;
    std::int32_t login;
    std::int32_t proxy;  // -1: none
    std::int32_t user;   // whose done state is set
    int result;
  };
  // Two ways lead to a 0: being allowed to change the to-do, or acting as the very user whose
  // state is set, provided he is invited. While a proxy is set it is the proxy that counts, so dee
  // acting for cy cannot mark bob's part.
  const Case cases[] = {
      {"the owner, for an invitee", 0, -1, 1, 0},
      {"the invitee himself", 1, -1, 1, 0},
      {"an agent acting for the invitee", 3, 1, 1, 0},
      {"another invitee, for him", 2, -1, 1, -EPERM},
      {"someone acting for another user", 3, 2, 1, -EPERM},
      {"a user who is not invited, for himself", 3, -1, 3, -EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    actAs(c.login, c.proxy);
    // With one invitee the end says it; with two, the user's entry does.
    std::unique_ptr<Event> single = owned({1});
    EXPECT_EQ(markTodoComplete(single.get(), day15_, c.user, 0), c.result);
    // A refusal leaves the end untouched at noon of the 13th.
    EXPECT_EQ(single->end.seconds, c.result == 0 ? done15 : kDay + 12 * 3600);
    EXPECT_EQ(markTodoIncomplete(single.get(), day15_, c.user, 0), c.result);

    std::unique_ptr<Event> shared = owned({1, 2});
    EXPECT_EQ(markTodoComplete(shared.get(), day15_, c.user, 0), c.result);
    const int entry = findCompletion(shared.get(), c.user);
    if (c.result == 0) {
      // findCompletion returns an index, or a negative number for no entry, so it must be checked
      // before it is used below.
      ASSERT_GE(entry, 0);
      EXPECT_EQ(shared->completions[entry].time.seconds, done15);
      EXPECT_EQ(testbit(&shared->accepted, c.user), 1);
    } else {
      EXPECT_LT(entry, 0);
      EXPECT_EQ(countbits(&shared->accepted), 0);
      // Nor may he take back what the user did.
      complete(shared.get(), c.user, done15);
      EXPECT_EQ(markTodoIncomplete(shared.get(), day15_, c.user, 0), -EPERM);
      EXPECT_GE(findCompletion(shared.get(), c.user), 0);
    }
  }
}

TEST_F(TodoMarking, ASingleUserToDoIsDoneAt18AndUndoneAtNoonOfItsEndsDate) {
  actAs(0, -1);
  std::unique_ptr<Event> e = owned({1});
  // Starts on 8 March, so that the test can see that marking moves the end alone.
  e->start.seconds = kDay - 5 * 86400;
  ASSERT_EQ(markTodoComplete(e.get(), day15_, 1, 0), 0);
  EXPECT_EQ(e->end.seconds, Utc(2024, 3, 15, 18));
  EXPECT_EQ(e->start.seconds, kDay - 5 * 86400);  // the start stays
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 1);
  EXPECT_EQ(testbit(&e->accepted, 1), 1);

  // Undone in another day's view: noon of the date it was done on.
  TimeRange day20;
  DayRange(&day20, 124, 2, 19);
  ASSERT_EQ(markTodoIncomplete(e.get(), day20, 1, 0), 0);
  // The view shows 20 March, but undoing takes the date from the end and changes only the hour,
  // from 18:00 to 12:00.
  EXPECT_EQ(e->end.seconds, Utc(2024, 3, 15, 12));
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 0);
}

TEST_F(TodoMarking, TheEndKeepsTheZoneTheToDoWasMadeIn) {
  actAs(0, -1);
  std::unique_ptr<Event> e = owned({1});
  // 20:00 less eight hours is noon on the wall clock, so the to-do starts out undone.
  e->end = {kDay + 20 * 3600, 480, 0};  // made eight hours west of here
  e->nextCopy = owned({2});
  e->nextCopy->head = e.get();
  e->database = "here";
  e->nextCopy->database = "there";
  // With the second copy's invitees gone, one is left over the whole chain, so the end hour goes
  // on deciding.
  e->nextCopy->invitees = UserSet{};  // still one invitee over the chain
  ASSERT_EQ(setToDoTime(day15_, e.get(), 18, 1, 1, 0), 0);
  EXPECT_EQ(e->end.zone, 480);
  // For a wall clock of 18:00 on the 15th the stored seconds have to say 02:00 on the 16th,
  // because the zone word takes eight hours off again.
  EXPECT_EQ(ZoneAdjustedTime(&e->end), Utc(2024, 3, 15, 18));
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 1);
  // Every copy has the same end.
  EXPECT_EQ(e->nextCopy->end.seconds, e->end.seconds);
  EXPECT_EQ(e->nextCopy->end.zone, 480);
}

TEST_F(TodoMarking, AToDoOfThreeIsDoneForAllAfterTheThirdAndUndoneWhenOneWithdraws) {
  actAs(0, -1);
  std::unique_ptr<Event> e = todo({0, 1, 2}, 12);
  const std::int32_t noon = e->end.seconds;
  for (int user : {0, 1}) {
    ASSERT_EQ(markTodoComplete(e.get(), day15_, user, 0), 0);
    EXPECT_EQ(isTodoComplete(e.get(), -1, nullptr, e.get()), 0);
    // The end stays at noon of the 13th until the last invitee is done; it moves together with the
    // third entry.
    EXPECT_EQ(e->end.seconds, noon);
  }
  ASSERT_EQ(markTodoComplete(e.get(), day15_, 2, 0), 0);
  EXPECT_EQ(isTodoComplete(e.get(), -1, nullptr, e.get()), 1);
  EXPECT_EQ(e->end.seconds, Utc(2024, 3, 15, 18));
  EXPECT_EQ(membersOf(todoCompletedUsers(e.get())), (std::vector<int>{0, 1, 2}));

  ASSERT_EQ(markTodoIncomplete(e.get(), day15_, 1, 0), 0);
  EXPECT_EQ(isTodoComplete(e.get(), -1, nullptr, e.get()), 0);
  // One withdrawal makes the whole to-do undone: the end goes to noon of the 15th, not back to the
  // 13th, while the entries of users 0 and 2 stay.
  EXPECT_EQ(e->end.seconds, Utc(2024, 3, 15, 12));
  EXPECT_EQ(membersOf(todoCompletedUsers(e.get())), (std::vector<int>{0, 2}));
  // Withdrawing again changes nothing more.
  ASSERT_EQ(markTodoIncomplete(e.get(), day15_, 1, 0), 0);
  EXPECT_EQ(e->end.seconds, Utc(2024, 3, 15, 12));
}

TEST_F(TodoStates, DeadlineNearAndNoticeDue) {
  const std::int32_t twoAm = kDay + 2 * 3600;
  struct Case {
    const char* label;
    std::int32_t deadline;
    std::int16_t zone;  // the start's zone word
    std::int32_t now;
    int near;
    int due;
  };
  // Near means less than 14400 seconds ahead, or past, so exactly four hours is not near yet.
  // Whether a notice is due does not depend on now: a deadline reading 03:00 marks the notice as
  // sent, and 02:59 does not.
  const Case cases[] = {
      {"less than four hours before", twoAm, 0, twoAm - 14399, 1, 1},
      {"four hours before", twoAm, 0, twoAm - 14400, 0, 1},
      {"after it", twoAm, 0, twoAm + 60, 1, 1},
      {"notice sent: 03:00", twoAm + 3600, 0, twoAm, 1, 0},
      {"02:59 still due", twoAm + 3540, 0, twoAm, 1, 1},
      {"made eight hours west", twoAm + 8 * 3600, 480, twoAm - 3600, 1, 1},
      {"no deadline", TIME_UNSET, 0, twoAm, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Event> e = todo({1}, 12);
    e->deadline = c.deadline;
    // The deadline is a bare second count and is read with the zone of the start: 10:00 less 480
    // minutes is 02:00, one hour after the case's now.
    e->start.zone = c.zone;
    EXPECT_EQ(deadlineIsNear(c.now, e.get()), c.near);
    EXPECT_EQ(deadlineNoticeDue(e.get()), c.due);
  }
}

TEST_F(TodoStates, CompletedUsersDisplayDateAndTheOwnersReply) {
  // Single-user: the lowest invitee, once done.
  std::unique_ptr<Event> single = todo({2}, 12);
  EXPECT_TRUE(membersOf(todoCompletedUsers(single.get())).empty());
  // Moves the end to 18:00 on the 14th, which is a done hour.
  single->end.seconds = kDay + 18 * 3600 + 86400;
  EXPECT_EQ(membersOf(todoCompletedUsers(single.get())), (std::vector<int>{2}));

  int year = 0, month = 0, day = 0;
  std::unique_ptr<Event> shared = todo({1, 2}, 12);
  complete(shared.get(), 1, kDay - 86400 + 3600);
  // Completed at 01:00 on the 12th: the call returns that time and sets the date from it, with the
  // day counted from 0.
  EXPECT_EQ(todoDisplayDate(shared.get(), 1, &year, &month, &day), kDay - 86400 + 3600);
  EXPECT_EQ(day, 11);  // the day he completed it
  // User 2 has no entry, so the call returns TIME_UNSET but still fills in the date, taken from
  // the end on the 13th.
  EXPECT_EQ(todoDisplayDate(shared.get(), 2, &year, &month, &day), TIME_UNSET);
  EXPECT_EQ(day, 12);  // the end's date
  EXPECT_EQ(membersOf(todoCompletedUsers(shared.get())), (std::vector<int>{1}));

  std::unique_ptr<Event> e = todo({1}, 12);
  EXPECT_EQ(ownerHasNotReplied(e.get()), 1);
  // User 0 is the owner; declining counts as a reply.
  setbit(&e->declined, 0);
  EXPECT_EQ(ownerHasNotReplied(e.get()), 0);
}

}  // namespace
}  // namespace tallro
