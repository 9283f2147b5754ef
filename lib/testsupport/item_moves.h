// Test fixture: a few items in week files, each moved from one week to
// another (or within its week) by one change, and where they stand after.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "testsupport/week_file_tree.h"

namespace tallro::testing {

struct ItemMove {
  std::int32_t id;
  std::int32_t from;  // week
  std::int32_t to;
};

// Id -> (start, end) of every item found.
using ItemPlacement = std::map<std::int32_t, std::set<std::pair<std::int32_t, std::int32_t>>>;

// Where the items a query of the range finds stand, every week read.
inline ItemPlacement placedIn(dbdom* db, TimeRange range) {
  int unread = 0;
  std::unique_ptr<ItemList> items = queryWeekFiles(db, &range, nullptr, ITEM_ANY, &unread);
  EXPECT_EQ(unread, 0);
  ItemPlacement found;
  for (Event* e = items->first(); e != nullptr; e = items->next(e))
    found[e->id].insert({e->start.seconds, e->end.seconds});
  return found;
}

class ItemMovesTest : public WeekFileTreeTest {
 protected:
  // Where the item of `m` starts before or after its move; it lasts an hour.
  virtual std::int32_t startOf(const ItemMove& m, bool moved) const = 0;

  ItemPlacement placement(const std::vector<ItemMove>& moves, bool moved) const {
    ItemPlacement placed;
    for (const ItemMove& m : moves) {
      const std::int32_t start = startOf(m, moved);
      placed[m.id].insert({start, start + 3600});
    }
    return placed;
  }

  // A new tree with the items where they start, written at once.
  void plantItems(const std::vector<ItemMove>& moves) {
    freeCache(db_);
    const std::string events = domains_.path("db/database/events");
    std::filesystem::remove_all(events);
    std::filesystem::create_directories(events);
    ItemList list;
    for (const ItemMove& m : moves)
      list.append(item("item " + std::to_string(m.id), m.id, startOf(m, false)));
    setwritedelay(db_, 0);
    ASSERT_EQ(applyChanges(db_, &list, nullptr, CHANGE_FORCED), 0);
  }

  // The moved versions of the stored items the moves name.
  std::unique_ptr<ItemList> movedVersions(ItemList* stored,
                                          const std::vector<ItemMove>& moves) const {
    auto later = std::make_unique<ItemList>();
    for (Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
      for (const ItemMove& m : moves) {
        if (m.id != e->id) continue;
        std::unique_ptr<Event> copy = evdup(e);
        copy->start.seconds = startOf(m, true);
        copy->end.seconds = copy->start.seconds + 3600;
        later->append(std::move(copy));
      }
    }
    return later;
  }
};

}  // namespace tallro::testing
