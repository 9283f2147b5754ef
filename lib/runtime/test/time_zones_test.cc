/*
 * Checks three conversions to 32-bit seconds: mkgmtime reads broken-down fields as UTC,
 * secondsWest gives the zone's standard offset, and EmitLacol reads the fields as local wall time.
 * The tables of local cases set TZ and the clock anew for each row, because the results depend on
 * process-wide state. One part of that state is the offset that secondsWest keeps after its first
 * call, which a change of TZ alone does not drop. The order of setting TZ, resetting and calling
 * therefore decides what the later tests see.
 */
#include "runtime/time_zones.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::Fields;
using testing::kBerlin;
using testing::kLosAngeles;
using testing::LogCapture;
using testing::ScopedTz;
using testing::Utc;

constexpr const char* kLordHowe = "Australia/Lord_Howe";
constexpr const char* kTroll = "Antarctica/Troll";

TEST(MkgmtimeTest, CountsDaysAsUtc) {
  struct Case {
    const char* name;
    // Fields counts months from 1 while struct tm counts from 0, so Fields(2023, 14, 1) holds
    // tm_mon 13 and must land on 1 February 2024.
    struct tm fields;
    // The outer rows still fit in 32 bits: the first day of 1904 is -2082844800 and the last
    // second of 2035 is 2082758399.
    std::int32_t expected;
  } cases[] = {
      {"epoch", Fields(1970, 1, 1), 0},
      {"leap day 2000 noon", Fields(2000, 2, 29, 12), Utc(2000, 2, 29, 12)},
      {"1 March of a leap year", Fields(2024, 3, 1), Utc(2024, 3, 1)},
      {"1 March of a common year", Fields(2023, 3, 1), Utc(2023, 3, 1)},
      {"last second of 2035", Fields(2035, 12, 31, 23, 59, 59), Utc(2035, 12, 31, 23, 59, 59)},
      {"first day of 1904", Fields(1904, 1, 1), Utc(1904, 1, 1)},
      {"day 32 of January carries", Fields(2024, 1, 32), Utc(2024, 2, 1)},
      {"hour 25 carries", Fields(2024, 6, 30, 25), Utc(2024, 7, 1, 1)},
      {"minute -1 borrows", Fields(2024, 1, 1, 0, -1), Utc(2023, 12, 31, 23, 59)},
      // Month 13 and -1 used to index past the month table.
      {"month 13 carries a year", Fields(2023, 14, 1), Utc(2024, 2, 1)},
      {"month -1 borrows a year", Fields(2024, 0, 1), Utc(2023, 12, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are const here, so mkgmtime has to carry out-of-range values without writing them
    // back, unlike EmitLacol, which changes its argument.
    EXPECT_EQ(mkgmtime(&c.fields), c.expected);
  }
}

// The summer rows guard against taking the offset in force at the moment: Lord Howe stands at +11
// in January, which would give -39600, but the standard +10:30 gives -37800.
TEST(SecondsWestTest, IsTheStandardOffsetInSummerAndWinter) {
  testing::RequireZoneFiles();
  struct Case {
    const char* tz;
    std::int32_t now;
    std::int32_t expected;
  } cases[] = {
      {kLosAngeles, Utc(2024, 1, 15, 12), 28800},
      {kLosAngeles, Utc(2024, 7, 15, 12), 28800},
      {kBerlin, Utc(2024, 1, 15, 12), -3600},
      {kBerlin, Utc(2024, 7, 15, 12), -3600},
      {"UTC", Utc(2024, 7, 15, 12), 0},
      // Daylight saving of 30 minutes (+10:30, +11 in summer) and of two hours.
      {kLordHowe, Utc(2024, 1, 15, 12), -37800},
      {kLordHowe, Utc(2024, 7, 15, 12), -37800},
      {kTroll, Utc(2024, 7, 15, 12), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " at " + std::to_string(c.now));
    ScopedTz tz(c.tz);
    FakeClock clock(c.now);
    EXPECT_EQ(secondsWest(), c.expected);
  }
}

TEST(SecondsWestTest, IsKeptUntilResetZoneOffset) {
  testing::RequireZoneFiles();
  ScopedTz la(kLosAngeles);
  EXPECT_EQ(secondsWest(), 28800);
  // Plain setenv changes the zone without touching the kept offset, so only the ResetZoneOffset
  // call below can make the new zone visible.
  setenv("TZ", kBerlin, 1);
  EXPECT_EQ(secondsWest(), 28800);  // cached
  ResetZoneOffset();
  EXPECT_EQ(secondsWest(), -3600);
}

// In the skipped and repeated hours the standard offset decides: in Los Angeles 02:30 on 10 March
// plus 8 hours is 10:30 UTC, and 01:30 on 3 November plus 8 hours is 09:30 UTC.
TEST(EmitLacolTest, ConvertsLocalWallTimesAcrossDaylightSaving) {
  testing::RequireZoneFiles();
  struct Case {
    const char* name;
    const char* tz;
    struct tm wall;
    std::int32_t expected;
    // Expected daylight flag after the call. It is 0 for the skipped hours too, although the
    // resulting instant already falls in daylight time.
    int dst;
    int weekday;
  } cases[] = {
      {"LA winter", kLosAngeles, Fields(2024, 1, 15, 9), Utc(2024, 1, 15, 17), 0, 1},
      {"LA summer", kLosAngeles, Fields(2024, 7, 4, 12), Utc(2024, 7, 4, 19), 1, 4},
      {"LA before the spring change", kLosAngeles, Fields(2024, 3, 10, 1, 59),
       Utc(2024, 3, 10, 9, 59), 0, 0},
      // 02:30 does not exist on that day: it is read as 03:30 daylight time.
      {"LA in the skipped hour", kLosAngeles, Fields(2024, 3, 10, 2, 30), Utc(2024, 3, 10, 10, 30),
       0, 0},
      {"LA after the spring change", kLosAngeles, Fields(2024, 3, 10, 3, 0),
       Utc(2024, 3, 10, 10, 0), 1, 0},
      // 01:30 happens twice on that day: the standard-time one is taken.
      {"LA in the repeated hour", kLosAngeles, Fields(2024, 11, 3, 1, 30), Utc(2024, 11, 3, 9, 30),
       0, 0},
      {"LA after the autumn change", kLosAngeles, Fields(2024, 11, 3, 2, 0),
       Utc(2024, 11, 3, 10, 0), 0, 0},
      {"Berlin winter", kBerlin, Fields(2024, 1, 15, 9), Utc(2024, 1, 15, 8), 0, 1},
      {"Berlin summer", kBerlin, Fields(2024, 7, 4, 12), Utc(2024, 7, 4, 10), 1, 4},
      {"Berlin in the skipped hour", kBerlin, Fields(2024, 3, 31, 2, 30), Utc(2024, 3, 31, 1, 30),
       0, 0},
      {"Berlin day 32 of July carries", kBerlin, Fields(2024, 7, 32, 12), Utc(2024, 8, 1, 10), 1,
       4},
      // Daylight saving of 30 minutes; the clock reads a summer day there.
      {"Lord Howe winter", kLordHowe, Fields(2027, 7, 12, 10), Utc(2027, 7, 11, 23, 30), 0, 1},
      {"Lord Howe summer", kLordHowe, Fields(2027, 1, 12, 10), Utc(2027, 1, 11, 23), 1, 2},
      // 02:15 does not exist on that day: it is read as 02:45 daylight time.
      {"Lord Howe in the skipped half hour", kLordHowe, Fields(2027, 10, 3, 2, 15),
       Utc(2027, 10, 2, 15, 45), 0, 0},
      // Daylight saving of two hours.
      {"Troll summer", kTroll, Fields(2027, 7, 1, 10), Utc(2027, 7, 1, 8), 1, 4},
      {"Troll winter", kTroll, Fields(2027, 1, 12, 10), Utc(2027, 1, 12, 10), 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    // The clock stays in January 2024 even for wall times in July or in 2027, so the flag has to
    // follow the wall time and not the present.
    FakeClock clock(Utc(2024, 1, 15, 12));
    struct tm wall = c.wall;
    // Starts from the opposite of the expected flag, so a version that merely passed the input
    // through would fail each row.
    wall.tm_isdst = 1 - c.dst;  // not an input
    EXPECT_EQ(EmitLacol(&wall), c.expected);
    EXPECT_EQ(wall.tm_isdst > 0, c.dst != 0);
    // The weekday is an output as well and follows the carried date: 32 July 2024 becomes Thursday
    // 1 August, weekday 4.
    EXPECT_EQ(wall.tm_wday, c.weekday);
  }
}

TEST(EmitLacolTest, SummerWallTimeRoundTrips) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  struct tm wall = Fields(2024, 8, 20, 14, 45, 10);
  const std::int32_t t = EmitLacol(&wall);
  struct tm back;
  // localtime_r reads a time_t through its pointer, so the 32-bit result is widened into a
  // variable of that type first.
  const std::time_t tt = t;
  localtime_r(&tt, &back);
  EXPECT_EQ(back.tm_hour, 14);
  EXPECT_EQ(back.tm_min, 45);
  EXPECT_EQ(back.tm_sec, 10);
  EXPECT_EQ(back.tm_mday, 20);
  EXPECT_EQ(wall.tm_yday, back.tm_yday);
}

// The skipped hour counts as ordinary here: although 02:30 comes back as 03:30, no difference may
// be logged.
TEST(EmitLacolTest, TracesNothingForOrdinaryTimes) {
  testing::RequireZoneFiles();
  ScopedTz tz(kBerlin);
  LogCapture log;
  struct tm wall = Fields(2024, 3, 31, 2, 30);
  EmitLacol(&wall);
  wall = Fields(2024, 5, 1, 8);
  EmitLacol(&wall);
  EXPECT_EQ(log.text(), "");
}

TEST(EmitLacolTest, TracesTheDifferenceWhenTheOffsetIsStale) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  // Must run before TZ changes: it fixes the offset at 28800, which the conversion below then
  // applies under UTC.
  secondsWest();  // cached for Los Angeles
  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ, since localtime_r need not reread the variable by
  // itself.
  tzset();
  LogCapture log;
  struct tm wall = Fields(2024, 1, 15, 9);
  // 09:00 plus the kept 8 hours is 17:00, which UTC reads back as 17:00; the traced difference is
  // 9 minus 17 hours, or -28800 seconds. The result is returned uncorrected.
  EXPECT_EQ(EmitLacol(&wall), Utc(2024, 1, 15, 17));
  EXPECT_EQ(log.text(), "EmitLacol: diff=-28800\n");
}

}  // namespace
}  // namespace tallro
