// Done states of to-dos.
#include "store/todo_states.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/time_ranges.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::setOf;

using testing::Utc;

// 13 March 2024; times carry zone word 0 and the process runs in UTC, so no
// time is moved by the zone adjustment.
const std::int32_t kDay = Utc(2024, 3, 13);

class TodoStates : public ::testing::Test {
 protected:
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
    e->end = {kDay + endHour * 3600 + endMinute * 60, 0, 0};
    return e;
  }

  static void complete(Event* e, int user, std::int32_t t) {
    e->completions.push_back({static_cast<std::int16_t>(user), {t, 0, 0}});
  }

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
  const Case cases[] = {{16, 59, 0}, {17, 0, 1}, {17, 30, 1}, {18, 0, 1},
                        {19, 59, 1}, {20, 0, 0}, {12, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    std::unique_ptr<Event> e = todo({1}, c.hour, c.minute);
    std::int32_t t = TIME_UNSET;
    EXPECT_EQ(isTodoComplete(e.get(), 1, &t, nullptr), c.done);
    EXPECT_EQ(isTodoComplete(e.get(), -1, nullptr, e.get()), c.done);
    if (c.done) {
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
    EXPECT_EQ(t, c.time);
  }
  complete(e.get(), 3, first);
  std::int32_t t = TIME_UNSET;
  EXPECT_EQ(isTodoComplete(e.get(), -1, &t, e.get()), 1);
  EXPECT_EQ(t, last);  // the latest entry
}

TEST_F(TodoStates, InviteesAreCountedOverTheChain) {
  // One invitee on each of two copies: a multi-user to-do, done by end hour no longer.
  std::unique_ptr<Event> e = todo({1}, 18);
  e->database = "here";
  std::unique_ptr<Event> copy = todo({2}, 18);
  copy->database = "there";
  copy->head = e.get();
  e->nextCopy = std::move(copy);
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 0);
  complete(e.get(), 1, kDay + 18 * 3600);
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 1);
  // Without the chain only the record's own invitees count.
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, nullptr), 1);

  // No copy for the main database: not done for any one user.
  e->database = "elsewhere";
  EXPECT_EQ(isTodoComplete(e.get(), 1, nullptr, e.get()), 0);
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
  EXPECT_EQ(userCompletionTime(e.get(), 1), kDay + 3600 - 480 * 60);
}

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
  DayRange(&day, 124, 2, 12);  // 13 March 2024
  ASSERT_EQ(day.start.seconds, kDay);
  struct Case {
    const char* label;
    int endHour;  // single-user to-do: its end decides
    int done;
  };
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
  TimeRange open = day;
  open.end.seconds = TIME_UNSET;
  EXPECT_EQ(todoDoneByDay(open, todo({1}, 18).get(), 1), 0);
}

TEST_F(TodoStates, DropHiddenTodosFreesOnlyHiddenToDos) {
  ItemList list;
  std::unique_ptr<Event> hidden = todo({1, 2}, 12);
  hidden->title = "hidden";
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

}  // namespace
}  // namespace tallro
