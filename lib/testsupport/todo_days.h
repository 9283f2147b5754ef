// Test fixture: the to-dos of a database with real week files over days that
// the test clock lets pass. Local time is UTC; "today" starts as the real
// day, at 10:00, because the database's change stamps come from the real
// clock.
#pragma once

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/time_value.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/week_file_tree.h"

namespace tallro::testing {

class TodoDaysTest : public WeekFileTreeTest {
 protected:
  static constexpr std::int32_t kDay = 86400;
  static constexpr std::int32_t kHour = 3600;

  TodoDaysTest() {
    today_ = static_cast<std::int32_t>(::time(nullptr)) / kDay * kDay;
    clock_.set(today_ + 10 * kHour);
  }

  // 00:00 of the day `offset` days from today.
  std::int32_t day(int offset) const { return today_ + offset * kDay; }
  // The clock moves on by whole days; today follows.
  void nextDays(int n) {
    clock_.advance(static_cast<std::int64_t>(n) * kDay);
    today_ += n * kDay;
  }

  // A to-do from `from` to `to` owned by `owner` for the invitees.
  static std::unique_ptr<Event> todo(const std::string& title, std::int32_t from, std::int32_t to,
                                     std::initializer_list<int> invitees = {0}, int owner = 0) {
    std::unique_ptr<Event> e = evnewtodo();
    e->title = title;
    e->owner = owner;
    e->invitees = setOf(invitees);
    e->start = {from, 0, 0};
    e->end = {to, 0, 0};
    return e;
  }

  // The to-dos of all users on the day (or those `asker` sees), in the order
  // the fetch gives them.
  std::unique_ptr<ItemList> todosOn(std::int32_t start, std::int32_t asker = -1) {
    TimeRange range;
    range.start = {start, 0, 0};
    range.end = {start + kDay, 0, 0};
    const UserSet all = setOf({0, 1, 2});
    FetchedItems fetched = GetEventsForUser(&all, range, ITEM_TODO, asker);
    EXPECT_TRUE(fetched.fetched());
    return fetched.fetched() ? std::move(fetched.items) : std::make_unique<ItemList>();
  }
  std::vector<std::string> titlesOn(std::int32_t start, std::int32_t asker = -1) {
    std::vector<std::string> titles = titlesOf(todosOn(start, asker).get());
    std::sort(titles.begin(), titles.end());
    return titles;
  }
  // The first to-do of that title on the day; null when none.
  std::unique_ptr<Event> todoOn(std::int32_t start, const std::string& title) {
    std::unique_ptr<ItemList> list = todosOn(start);
    for (Event* e = list->first(); e != nullptr; e = list->next(e))
      if (e->title == title) return evdup(e);
    return nullptr;
  }

  ScopedTz tz_{"UTC"};
  std::int32_t today_ = 0;
};

}  // namespace tallro::testing
