// Test helpers for repeating items: local times in a fixed zone, repeating
// meetings, what a series list is compared by, and a database tree that
// series are stored in.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "runtime/system_time.h"
#include "runtime/time_zones.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/repeat_rule.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/week_file_tree.h"

namespace tallro::testing {

// Local seconds of a date and time in the test's zone; month 1-12.
inline std::int32_t local(int year, int month, int day, int hour = 0, int minute = 0,
                          int second = 0) {
  struct tm broken = Fields(year, month, day, hour, minute, second);
  return EmitLacol(&broken);
}

// "YYYY-MM-DD HH:MM" of local seconds.
inline std::string when(std::int32_t t) {
  struct tm broken;
  LocalTimeInto(&t, &broken);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", broken.tm_year + 1900,
                broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min);
  return text;
}

inline std::vector<std::string> startsOf(const ItemList& list) {
  std::vector<std::string> out;
  for (const Event* e = list.first(); e != nullptr; e = list.next(e))
    out.push_back(when(e->start.seconds));
  return out;
}

inline std::vector<int> idsOf(const ItemList& list) {
  std::vector<int> out;
  for (const Event* e = list.first(); e != nullptr; e = list.next(e)) out.push_back(e->id);
  return out;
}

// A repeating meeting of alice (0) with alice and bob (1), one hour long, id
// 1000.
inline std::unique_ptr<Event> repeating(const std::string& title, std::int32_t start,
                                        RepeatRule rule, std::int32_t first = TIME_UNSET,
                                        std::int32_t last = TIME_UNSET) {
  std::unique_ptr<Event> e = evnew();
  e->title = title;
  e->owner = 0;
  e->invitees = setOf({0, 1});
  e->start = {start, 480, 0};
  e->end = {start + 3600, 480, 0};
  e->repeat = rule;
  e->seriesStart = first;
  e->seriesEnd = last;
  e->id = 1000;
  e->created = 1700000000;
  e->modified = 1700000000;
  return e;
}

// The week-file tree (alice, bob, carol) in the Los Angeles zone.
class SeriesTreeTest : public WeekFileTreeTest {
 protected:
  void SetUp() override { RequireZoneFiles(); }

  // Stores the list's items as they are.
  void store(ItemList* list) { ASSERT_EQ(applyChanges(db_, list, nullptr, CHANGE_PLAIN), 0); }

  ScopedTz tz_{kLosAngeles};
};

}  // namespace tallro::testing
