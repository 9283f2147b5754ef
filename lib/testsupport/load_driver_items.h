// Benchmark helper: the load driver's year of items. Each user has
// `itemsPerUser` one-hour items spread evenly over the 52 weeks from
// 1 January 2024, owned by him, every fifth a meeting with three more users
// of whom the next one has accepted. After the year lies one denser week:
// 25 items per user, three in five of them meetings with four more users, so
// that each user of a site of 64 or more has 85 items in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "store/week_layout.h"

namespace tallro::testing {

inline constexpr int LOAD_DRIVER_WEEKS = 52;
inline const std::int32_t LOAD_DRIVER_FIRST_WEEK = weekOfTime(1704067200);  // 1 January 2024

inline constexpr int LOAD_DRIVER_DENSE_ITEMS = 25;  // per user
inline const std::int32_t LOAD_DRIVER_DENSE_WEEK = LOAD_DRIVER_FIRST_WEEK + LOAD_DRIVER_WEEKS + 8;

inline std::unique_ptr<Event> loadDriverItem(int users, int itemsPerUser, int user, int k) {
  const std::int32_t span = LOAD_DRIVER_WEEKS * WEEK_SECONDS;
  std::unique_ptr<Event> e = evnew();
  e->title = "Item " + std::to_string(user) + "-" + std::to_string(k);
  const std::int32_t start = weekStart(LOAD_DRIVER_FIRST_WEEK) +
                             static_cast<std::int32_t>(std::int64_t{span} * k / itemsPerUser) +
                             user * 37 % 86400;
  e->start = {start, 480, 0};
  e->end = {start + 3600, 480, 0};
  e->owner = user;
  setbit(&e->invitees, user);
  if (k % 5 == 0) {
    for (int other : {1, 17, 42}) setbit(&e->invitees, (user + other) % users);
    setbit(&e->accepted, (user + 1) % users);
  }
  e->id = 1 + user * itemsPerUser + k;
  e->created = 1700000000;
  e->modified = 1700000000;
  return e;
}

// Appends the whole year to `list`, latest first: each insertion into the
// week files then stops at the head of its week.
// With `first` and `end`, only the items of users [first, end).
inline void appendLoadDriverYear(int users, int itemsPerUser, ItemList* list, int first = 0,
                                 int end = -1) {
  if (end < 0) end = users;
  std::vector<std::unique_ptr<Event>> items;
  items.reserve(static_cast<std::size_t>(end - first) * itemsPerUser);
  for (int u = first; u < end; ++u)
    for (int k = 0; k < itemsPerUser; ++k)
      items.push_back(loadDriverItem(users, itemsPerUser, u, k));
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a->start.seconds > b->start.seconds; });
  for (auto& e : items) list->append(std::move(e));
}

inline std::unique_ptr<Event> loadDriverDenseItem(int users, int itemsPerUser, int user, int k) {
  std::unique_ptr<Event> e = evnew();
  e->title = "Dense " + std::to_string(user) + "-" + std::to_string(k);
  const std::int32_t start = weekStart(LOAD_DRIVER_DENSE_WEEK) +
                             WEEK_SECONDS / LOAD_DRIVER_DENSE_ITEMS * k + user * 37 % 3600;
  e->start = {start, 480, 0};
  e->end = {start + 3600, 480, 0};
  e->owner = user;
  setbit(&e->invitees, user);
  if (k % 5 < 3) {
    for (int other : {1, 17, 42, 63}) setbit(&e->invitees, (user + other) % users);
    setbit(&e->accepted, (user + 1) % users);
  }
  e->id = 1 + users * itemsPerUser + user * LOAD_DRIVER_DENSE_ITEMS + k;
  e->created = 1700000000;
  e->modified = 1700000000;
  return e;
}

// Appends the dense week of users [first, end), latest first.
inline void appendLoadDriverDenseWeek(int users, int itemsPerUser, int first, int end,
                                      ItemList* list) {
  std::vector<std::unique_ptr<Event>> items;
  for (int u = first; u < end; ++u)
    for (int k = 0; k < LOAD_DRIVER_DENSE_ITEMS; ++k)
      items.push_back(loadDriverDenseItem(users, itemsPerUser, u, k));
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a->start.seconds > b->start.seconds; });
  for (auto& e : items) list->append(std::move(e));
}

}  // namespace tallro::testing
