/*
 * Checks the conversion between the process clock and local calendar time, and the optional test
 * clock that moves times nine years ahead. FakeClock supplies the current time and ScopedTz the
 * zone, so both must be in place before a function under test is called. The shift is kept in
 * process-wide state after its first use, and resetTestClock clears it. Tests that turn the shift
 * on reset it at their end as well, so that later tests see unshifted times.
 */
#include "runtime/local_clock.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::kBerlin;
using testing::kLosAngeles;
using testing::ScopedHooks;
using testing::ScopedTz;
using testing::Utc;

TEST(LocalClockTest, TodayAndNowFollowTheProcessClock) {
  testing::RequireZoneFiles();
  struct Case {
    const char* name;
    const char* tz;
    std::int32_t now;
    int year, month, day;
    std::int32_t midnight;
    std::int32_t minute;
  } cases[] = {
      {"LA summer afternoon", kLosAngeles, Utc(2024, 7, 4, 19, 45, 30), 124, 6, 3,
       Utc(2024, 7, 4, 7), Utc(2024, 7, 4, 19, 45)},
      {"LA evening is still the day before in UTC terms", kLosAngeles, Utc(2024, 7, 5, 6, 59, 59),
       124, 6, 3, Utc(2024, 7, 4, 7), Utc(2024, 7, 5, 6, 59)},
      {"LA spring day after the change", kLosAngeles, Utc(2024, 3, 10, 19, 0, 1), 124, 2, 9,
       Utc(2024, 3, 10, 8), Utc(2024, 3, 10, 19)},
      {"Berlin just after midnight", kBerlin, Utc(2024, 12, 31, 23, 0, 5), 125, 0, 0,
       Utc(2024, 12, 31, 23), Utc(2024, 12, 31, 23)},
      {"Berlin autumn day after the change", kBerlin, Utc(2024, 10, 27, 12, 30, 59), 124, 9, 26,
       Utc(2024, 10, 26, 22), Utc(2024, 10, 27, 12, 30)},
  };
  // Years count from 1900, and months and days from 0, so 4 July 2024 is 124, 6, 3. On the days of
  // a clock change, midnight still has the old offset: Los Angeles on 10 March starts at 08:00 UTC
  // (eight hours behind) although noon is already seven hours behind, and Berlin on 27 October
  // starts at 22:00 UTC the day before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    FakeClock clock(c.now);
    // -1 is not a valid year, month or day here, so a value that TodayDate fails to set shows up.
    int y = -1, m = -1, d = -1;
    TodayDate(&y, &m, &d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
    EXPECT_EQ(TodayMidnight(), c.midnight);
    EXPECT_EQ(NowToMinute(), c.minute);
    EXPECT_EQ(NowExact(), c.now);
    EXPECT_EQ(CurrentTime(1), c.now);
  }
}

TEST(LocalClockTest, CurrentTimeZeroReadsTheUtcClockAsLocalStandardTime) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  FakeClock clock(Utc(2024, 1, 15, 12));
  // The UTC reading 12:00 is taken as Pacific standard time, eight hours behind UTC, which gives
  // 20:00 UTC. Argument 1 returns the clock's own value.
  EXPECT_EQ(CurrentTime(0), Utc(2024, 1, 15, 20));
  EXPECT_EQ(CurrentTime(1), Utc(2024, 1, 15, 12));
}

TEST(ShiftedClockTest, OffReturnsTheTimeUnchanged) {
  resetTestClock();
  const std::int32_t t = Utc(2024, 7, 4, 12);
  EXPECT_EQ(ShiftedClock(t), t);
  EXPECT_EQ(ShiftedClock(TIME_UNSET), TIME_UNSET);
}

TEST(ShiftedClockTest, OnMovesNineYearsToTheSameDate) {
  ProgramHooks hooks;
  hooks.clockShiftTest = [] { return 1; };
  ScopedHooks scoped(hooks);
  ScopedTz tz("UTC");
  struct Case {
    const char* name;
    std::int32_t t;
    std::int32_t expected;
  } cases[] = {
      {"March, three leap days ahead", Utc(2019, 3, 15, 12), Utc(2028, 3, 15, 12)},
      // A January date crosses the leap days of the years it leaves.
      {"January", Utc(2019, 1, 15, 12), Utc(2028, 1, 15, 12)},
      {"end of February", Utc(2023, 2, 28, 12), Utc(2032, 2, 28, 12)},
      {"1 March of a leap year", Utc(2024, 3, 1), Utc(2033, 3, 1)},
      {"New Year's Eve", Utc(2024, 12, 31, 23, 59, 59), Utc(2033, 12, 31, 23, 59, 59)},
      {"over 2000, a leap year", Utc(1995, 6, 1), Utc(2004, 6, 1)},
  };
  // The number of days added depends on the date. From 15 March 2019 to 2028 there are three leap
  // days (2020, 2024, 2028), so 9 * 365 + 3 = 3288 days; from 15 January 2019 there are two, so
  // 3287.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, every case after the first would reuse the shift computed for March 2019, and
    // the January case would land one day late.
    resetTestClock();
    EXPECT_EQ(ShiftedClock(c.t), c.expected);
  }
  resetTestClock();
}

TEST(ShiftedClockTest, TheShiftIsComputedOnceAndAppliesToToday) {
  ProgramHooks hooks;
  hooks.clockShiftTest = [] { return 1; };
  ScopedHooks scoped(hooks);
  ScopedTz tz("UTC");
  resetTestClock();
  FakeClock clock(Utc(2019, 3, 15, 12));
  int y = -1, m = -1, d = -1;
  TodayDate(&y, &m, &d);
  EXPECT_EQ(y, 128);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(d, 14);
  // A January time keeps the March shift of the first use.
  clock.set(Utc(2019, 1, 15, 12));
  // The kept shift of 3288 days is one more than this date needs, so 15 January 2019 becomes 16
  // January 2028.
  EXPECT_EQ(ShiftedClock(Utc(2019, 1, 15, 12)), Utc(2019, 1, 15, 12) + (9 * 365 + 3) * 86400);
  EXPECT_EQ(TodayMidnight(), Utc(2019, 1, 15) + (9 * 365 + 3) * 86400);
  // CurrentTime bypasses the test clock.
  EXPECT_EQ(CurrentTime(1), Utc(2019, 1, 15, 12));
  resetTestClock();
}

}  // namespace
}  // namespace tallro
