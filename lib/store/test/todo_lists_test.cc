// To-dos in lists: order, keys, and the default time of new to-dos.
#include "store/todo_lists.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/remote_calls.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::LogCapture;
using testing::setOf;
using testing::titlesOf;
using testing::Utc;

// Midnight UTC that opens 13 March 2024. The tests pass this day to nextTodoStart as 124, 2, 12:
// years count from 1900, and both month and day count from zero, so 12 is the 13th.
const std::int32_t kDay = Utc(2024, 3, 13);  // year 124, month 2, day 12

// Builds a one-hour to-do owned by user 0, who is also its sole invitee. Tests that need another
// length, owner or kind change the fields afterwards.
std::unique_ptr<Event> todoNamed(const std::string& title, int priority, std::int32_t created,
                                 std::int32_t start) {
  std::unique_ptr<Event> e = evnewtodo();
  e->title = title;
  e->priority = static_cast<std::int16_t>(priority);
  e->created = created;
  e->start = {start, 0, 0};
  e->end = {start + 3600, 0, 0};
  e->owner = 0;
  e->invitees = setOf({0});
  return e;
}

// The list is appended out of order so that each key decides at least one place. Priority sorts as
// a plain number, -1 before 0, 1 and 7. Within priority 0, creation time 5 beats 10 although its
// start, 900, is the latest; start 100 then beats 200. The two entries equal in all three keys
// must keep the order they were appended in.
TEST(TodoLists, SortByPriorityThenCreationThenStart) {
  ItemList list;
  list.append(todoNamed("low", 1, 10, 100));
  list.append(todoNamed("medium later start", 0, 10, 200));
  list.append(todoNamed("high", -1, 30, 300));
  list.append(todoNamed("medium older", 0, 5, 900));
  list.append(todoNamed("medium first start", 0, 10, 100));
  list.append(todoNamed("other value counts as its number", 7, 1, 1));
  list.append(todoNamed("medium same as first start", 0, 10, 100));
  sortByPriority(&list);
  EXPECT_EQ(titlesOf(list),
            (std::vector<std::string>{"high", "medium older", "medium first start",
                                      "medium same as first start", "medium later start", "low",
                                      "other value counts as its number"}));
  sortByPriority(nullptr);

  std::unique_ptr<Event> a = todoNamed("a", 0, 10, 100);
  std::unique_ptr<Event> b = todoNamed("b", 0, 10, 100);
  EXPECT_EQ(comparePriority(a.get(), b.get()), 0);
  // The true difference of these starts is 2^32 - 2, which would wrap to -2 in 32 bits and turn
  // the order round. Both directions are checked for that reason.
  b->start.seconds = INT32_MIN + 1;  // far apart: no overflow in the difference
  a->start.seconds = INT32_MAX;
  EXPECT_GT(comparePriority(a.get(), b.get()), 0);
  EXPECT_LT(comparePriority(b.get(), a.get()), 0);
}

TEST(TodoLists, KeysRepeatsAndOwnedCopies) {
  std::unique_ptr<Event> once = todoNamed("water plants", 0, 10, 100);
  std::unique_ptr<Event> weekly = todoNamed("water plants", 0, 11, 200);
  weekly->repeat = {3, 0, 0, 8};
  EXPECT_EQ(itemRepeats(once.get()), 0);
  EXPECT_EQ(itemRepeats(weekly.get()), 1);
  // The repeat rule does not count here either: one of the two repeats and the other does not.
  EXPECT_EQ(sameTodoKey(once.get(), weekly.get()), 1);  // created and start do not count

  ItemList items;
  // The list takes ownership of what is appended, so it gets copies; weekly is still needed below
  // as the pattern for the cases.
  items.append(evdup(once.get()));
  items.append(evdup(weekly.get()));
  ItemList repeating;
  copyRepeatingItems(&repeating, &items);
  ASSERT_EQ(evlistlen(&repeating), 1);
  // Both to-dos have the same title, so the creation time 11 is what shows that the weekly one was
  // copied.
  EXPECT_EQ(repeating.first()->created, 11);

  struct Case {
    const char* label;
    void (*change)(Event*);
    const ItemList* list;
    int notListed;
  };
  const Case cases[] = {
      {"an equal repeating to-do is listed", [](Event*) {}, &repeating, 0},
      {"no list", [](Event*) {}, nullptr, 1},
      {"another title", [](Event* e) { e->title = "feed cat"; }, &repeating, 1},
      {"another priority", [](Event* e) { e->priority = 1; }, &repeating, 1},
      {"another owner", [](Event* e) { e->owner = 2; }, &repeating, 1},
      {"another deadline", [](Event* e) { e->deadline = kDay; }, &repeating, 1},
      {"one that does not repeat", [](Event* e) { e->repeat = RepeatRule{}; }, &repeating, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case changes a fresh copy, so that its one difference is the sole reason for a
    // mismatch.
    std::unique_ptr<Event> e = evdup(weekly.get());
    c.change(e.get());
    EXPECT_EQ(todoNotListed(e.get(), c.list), c.notListed);
    // The prepared key set must give the same answer as the search through the list, also when it
    // is built from a null list.
    EXPECT_EQ(TodoKeys(c.list).notListed(e.get()), c.notListed != 0);
  }

  std::unique_ptr<Event> chain = todoNamed("chain", 0, 1, 1);
  // The chain's own first record has owner -1 and does not count as owned; the appended copy, with
  // owner 0, does.
  chain->owner = -1;
  EXPECT_EQ(hasOwnedCopy(chain.get()), 0);
  testing::appendCopy(chain.get(), todoNamed("chain", 0, 1, 1));
  EXPECT_EQ(hasOwnedCopy(chain.get()), 1);
}

// The default time of new to-dos on a database with real week files.
class NextTodoStart : public testing::WeekFileTreeTest {
 protected:
  // nextTodoStart remembers its last day and count between calls, so each test must start without
  // them and leave none behind.
  NextTodoStart() { resetNextTodoStartForTesting(); }
  ~NextTodoStart() override { resetNextTodoStartForTesting(); }

  // With local time equal to UTC, 06:00 is simply kDay + 6 * 3600 in the expectations.
  testing::ScopedTz tz_{"UTC"};
};

TEST_F(NextTodoStart, CountsOnFromSixOClockWhenTheOwnerHasNoToDoThatDay) {
  TimeRange range;
  nextTodoStart(0, &range, 124, 2, 12);
  EXPECT_EQ(range.start.seconds, kDay + 6 * 3600 + 1);
  EXPECT_EQ(range.end.seconds, kDay + 12 * 3600);
  // The call stores no to-do, so the second result comes from the remembered count. The end stays
  // at 12:00 while the start moves on by a second.
  nextTodoStart(0, &range, 124, 2, 12);
  EXPECT_EQ(range.start.seconds, kDay + 6 * 3600 + 2);
  // Another day starts again at 06:00:01, and so does the first day after it.
  nextTodoStart(0, &range, 124, 2, 13);
  EXPECT_EQ(range.start.seconds, kDay + 86400 + 6 * 3600 + 1);
  // One day is remembered at a time: the return to the first day gives second 1, not 3.
  nextTodoStart(0, &range, 124, 2, 12);
  EXPECT_EQ(range.start.seconds, kDay + 6 * 3600 + 1);
}

TEST_F(NextTodoStart, TheFirstLookCountsOnFromTheOwnersLastToDoOfTheDay) {
  // Seven seconds past six is the last start taken, so the first call gives 06:00:08 and the next
  // 06:00:09.
  std::unique_ptr<Event> stored = todoNamed("stored", 0, 1, kDay + 6 * 3600 + 7);
  ASSERT_EQ(addItem(db_, stored.get()), 0);
  TimeRange range;
  nextTodoStart(0, &range, 124, 2, 12);
  EXPECT_EQ(range.start.seconds, kDay + 6 * 3600 + 8);
  nextTodoStart(0, &range, 124, 2, 12);
  EXPECT_EQ(range.start.seconds, kDay + 6 * 3600 + 9);
}

TEST_F(NextTodoStart, AFetchThatFailsIsTriedAgainAtTheNextCall) {
  int fetches = 0;
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  calls.RemGetEventsWithStamp = [&](dbdom*, UserSet*, const TimeRange&, int, int) {
    ++fetches;
    return RemoteAnswer<std::unique_ptr<ItemList>>{};  // no answer
  };
  testing::FakeRemoteCalls fake(calls);
  dbdom* remote = newdbdom("");
  setdbdomhost(remote, "elsewhere");
  // nextTodoStart is given no database; it looks in the current domain, which is the remote one
  // within this scope.
  CurrentDomainScope scope(remote);
  LogCapture log;
  TimeRange range;
  nextTodoStart(0, &range, 124, 2, 12);
  // A failed fetch still yields a usable time, the one an empty day would get.
  EXPECT_EQ(range.start.seconds, kDay + 6 * 3600 + 1);
  EXPECT_GT(fetches, 1);
  EXPECT_NE(log.text().find("nextTodoStart: cannot fetch"), std::string::npos);
  const int first = fetches;
  nextTodoStart(0, &range, 124, 2, 12);
  // The failure must not be remembered as an empty day, or the owner's stored to-dos would stay
  // uncounted once the fetch works again.
  EXPECT_GT(fetches, first);  // looked again
}

TEST_F(NextTodoStart, ASeriesToDoMovesToItsSeriesStartKeepingItsLength) {
  std::unique_ptr<Event> e = todoNamed("series", 0, 1, kDay + 9 * 3600);
  // 5000 seconds differs from the usual hour, so a length reset to a default would show.
  e->end.seconds = e->start.seconds + 5000;
  e->seriesStart = kDay + 3 * 86400;
  moveTodoToSeriesStart(e.get());
  // Only the day comes from seriesStart. The old 09:00 is dropped for 06:00:01, the first time
  // nextTodoStart gives on an empty day.
  EXPECT_EQ(e->start.seconds, kDay + 3 * 86400 + 6 * 3600 + 1);
  EXPECT_EQ(e->end.seconds, e->start.seconds + 5000);

  std::unique_ptr<Event> meeting = todoNamed("meeting", 0, 1, kDay);
  // The type alone exempts an item: this one has a later seriesStart too, yet its start stays.
  meeting->type = ITEM_EVENT;
  meeting->seriesStart = kDay + 86400;
  moveTodoToSeriesStart(meeting.get());
  EXPECT_EQ(meeting->start.seconds, kDay);
}

}  // namespace
}  // namespace tallro
