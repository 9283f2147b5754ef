/*
 * Checks the basic rules of TimeValue and TimeRange: their size, what counts as unset, and which
 * fields comparing and copying use. None of the tests sets a time zone, so their expectations must
 * hold in whatever zone the process runs.
 */
#include "runtime/time_value.h"

#include <gtest/gtest.h>

#include <climits>

namespace tallro {
namespace {

// A day from outside may be any number; the largest must not overflow.
TEST(TimeValueTest, TheLargestDayMakesATime) {
  TimeValue value;
  MakeTimeValue(&value, 126, 0, INT_MAX, 0, 0, 0);
  TimeValue before;
  MakeTimeValue(&before, 126, 0, INT_MAX - 1, 0, 0, 0);
  // Both huge days must give the same moment, so days this large are bounded. Plain arithmetic
  // would not do, as adding 1 to INT_MAX overflows.
  EXPECT_EQ(value.seconds, before.seconds);
}

TEST(TimeValueTest, StoredLayoutIsEightBytes) {
  // Four bytes of seconds and two words of two bytes leave no room for padding or another field.
  EXPECT_EQ(sizeof(TimeValue), 8u);
  EXPECT_EQ(sizeof(TimeRange), 16u);
  EXPECT_EQ(static_cast<std::uint32_t>(TIME_UNSET), 0x80000000u);
}

TEST(TimeValueTest, UnsetNeedsBothWordsZero) {
  struct Case {
    const char* name;
    TimeValue value;
    int unset;
  } cases[] = {
      {"default", TimeValue{}, 1},
      {"unset seconds with a zone", TimeValue{TIME_UNSET, 480, 0}, 0},
      {"unset seconds with a daylight word", TimeValue{TIME_UNSET, 0, -60}, 0},
      {"epoch", TimeValue{0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUnsetTimeValue(&c.value), c.unset);
    // The end is unset here, so the answer for the range follows its start.
    TimeRange range{c.value, TimeValue{}};
    EXPECT_EQ(IsUnsetTimeRange(&range), c.unset);
  }
  TimeValue v{12, 480, -60};
  UnsetTimeValue(&v);
  EXPECT_EQ(IsUnsetTimeValue(&v), 1);
  TimeRange r{{1, 480, 0}, {2, 480, 0}};
  UnsetTimeRange(&r);
  EXPECT_EQ(IsUnsetTimeRange(&r), 1);
}

TEST(TimeValueTest, OnlySecondsTakePartInComparisons) {
  const TimeValue a{100, 480, 0};
  const TimeValue sameSecondsOtherZone{100, -60, -60};
  const TimeValue later{101, 480, 0};
  // Equal does not mean identical: the zones differ, and the copies below must keep the zone and
  // daylight words of their source.
  EXPECT_EQ(TimeValuesDiffer(&a, &sameSecondsOtherZone), 0);
  EXPECT_EQ(TimeValuesDiffer(&a, &later), 1);
  const TimeRange r1{a, later};
  const TimeRange r2{sameSecondsOtherZone, later};
  const TimeRange r3{a, a};
  EXPECT_EQ(TimeRangesDiffer(&r1, &r2), 0);
  EXPECT_EQ(TimeRangesDiffer(&r1, &r3), 1);
  TimeRange copy;
  CopyTimeRange(&copy, &r2);
  EXPECT_EQ(copy.start.zone, -60);
  EXPECT_EQ(copy.start.dst, -60);
  TimeValue one;
  CopyTimeValue(&one, &later);
  EXPECT_EQ(one.seconds, 101);
  EXPECT_EQ(one.zone, 480);
}

}  // namespace
}  // namespace tallro
