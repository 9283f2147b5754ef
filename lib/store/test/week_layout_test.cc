#include "store/week_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::Utc;

TEST(WeekLayout, WeeksAndHalfYearsOfTimes) {
  struct Case {
    const char* name;
    std::int32_t t;
    std::int32_t week;
    std::int32_t halfYear;
  };
  const Case cases[] = {
      {"1 January 2000 00:00 UTC", Utc(2000, 1, 1), 1565, 60},
      {"first second of week 0 (Sunday 28 Dec 1969, 00:00 eight hours west)", -316800, 0, 0},
      {"last second of week 0", -316800 + 604800 - 1, 0, 0},
      {"first second of week 1", -316800 + 604800, 1, 0},
      // Saturday 23:59:59 and Sunday 00:00 in the database zone are in
      // different weeks, whatever the local zone.
      {"Saturday 23:59:59 at UTC-8", Utc(2024, 3, 10, 7, 59, 59), 2827, 108},
      {"Sunday 00:00 at UTC-8", Utc(2024, 3, 10, 8), 2828, 108},
      // The division truncates toward zero: times before week 0's start
      // still give week 0 until a whole week lies before it.
      {"one second before week 0", -316801, 0, 0},
      {"a whole week before week 0", -316800 - 604800, -1, 0},
      {"half-year 1 starts at week 26", -316800 + 26 * 604800, 26, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weekOfTime(c.t), c.week);
    EXPECT_EQ(halfYearOfWeek(weekOfTime(c.t)), c.halfYear);
    EXPECT_EQ(halfYearOfTime(c.t), c.halfYear);
  }
}

TEST(WeekLayout, StartsAndRanges) {
  EXPECT_EQ(weekStart(0), -316800);
  EXPECT_EQ(weekStart(1565), Utc(1999, 12, 26, 8));
  EXPECT_EQ(firstWeekOfHalfYear(60), 1560);
  EXPECT_EQ(halfYearStart(60), weekStart(1560));
  EXPECT_EQ(halfYearStart(-1), -316800 - 15724800);

  TimeRange week = weekRange(1565);
  EXPECT_EQ(week.start.seconds, weekStart(1565));
  EXPECT_EQ(week.end.seconds, weekStart(1566));
  EXPECT_EQ(week.start.zone, 480);
  EXPECT_EQ(week.start.dst, 0);
  EXPECT_EQ(week.end.zone, 480);

  TimeRange half = halfYearRange(60);
  EXPECT_EQ(half.start.seconds, weekStart(1560));
  EXPECT_EQ(half.end.seconds, weekStart(1586));
}

TEST(WeekLayout, EveryWeekLiesInsideItsOwnRange) {
  // From week 0 on; before it the truncating division folds a week into week 0.
  for (std::int32_t week : {0, 1, 25, 26, 1565, 2829}) {
    SCOPED_TRACE(week);
    EXPECT_EQ(weekOfTime(weekStart(week) + 1), week) << "start of week";
    EXPECT_EQ(weekOfTime(weekStart(week + 1) - 1), week) << "end of week";
  }
}

TEST(WeekLayout, HexPathParts) {
  struct Case {
    std::int32_t index;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},         {60, "3C"},        {1565, "61D"},
      {-1, "FFFFFFFF"}, {-26, "FFFFFFE6"}, {INT32_MAX, "7FFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(hexPathPart(c.index), c.text);
  }
}

}  // namespace
}  // namespace tallro
