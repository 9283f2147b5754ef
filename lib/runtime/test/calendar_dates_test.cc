/*
 * Checks the calendar helpers on dates whose year counts from 1900 and whose month and day count
 * from 0, so {124, 5, 14} is 15 June 2024. The arithmetic on dates alone is tested without a time
 * zone. Tests that depend on local time call RequireZoneFiles and set the zone with ScopedTz
 * first. They give instants through Utc, which takes the full year and counts month and day from
 * 1.
 */
#include "runtime/calendar_dates.h"

#include <gtest/gtest.h>

#include "runtime/local_clock.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::kBerlin;
using testing::kLosAngeles;
using testing::ScopedHooks;
using testing::ScopedTz;
using testing::Utc;

// Plain ints without checks, so that a case can hold values outside the calendar, such as month
// -25 or day 365.
struct Date {
  int year;
  int month;
  int day;
};

// Between 1904 and 2035 the rule of every fourth year agrees with the Gregorian calendar: 2000 was
// a leap year, and 1900 and 2100 lie outside.
TEST(DaysInMonthTest, FollowsTheCalendarWithEveryFourthYearLeap) {
  struct Case {
    Date date;  // day unused
    int expected;
  } cases[] = {
      {{100, 1, 0}, 29},  // 2000
      {{101, 1, 0}, 28},  // 2001
      {{124, 1, 0}, 29},  // 2024
      {{123, 1, 0}, 28},  // 2023
      {{4, 1, 0}, 29},    // 1904
      {{124, 0, 0}, 31}, {{124, 2, 0}, 31},  {{124, 3, 0}, 30},  {{124, 4, 0}, 31},
      {{124, 5, 0}, 30}, {{124, 6, 0}, 31},  {{124, 7, 0}, 31},  {{124, 8, 0}, 30},
      {{124, 9, 0}, 31}, {{124, 10, 0}, 30}, {{124, 11, 0}, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.date.year) + "/" + std::to_string(c.date.month));
    EXPECT_EQ(DaysInMonth(c.date.year, c.date.month), c.expected);
  }
}

TEST(NormalizeDateTest, CarriesAndClampsTo1904Through2035) {
  // Month -25 is three years back plus month 11, so 124 becomes 121. Day -60 from 1 March 2024
  // goes back over 29 days of February and 31 of January to 1 January. A date outside the range
  // becomes its first or last day whatever its month and day were: {2, 5, 5} gives {4, 0, 0}, not
  // June 1904. The cases with two thousand million also show that extreme values are clamped.
  struct Case {
    const char* name;
    Date in;
    Date expected;
  } cases[] = {
      {"already normal", {124, 5, 14}, {124, 5, 14}},
      {"month 13 carries into the year", {99, 13, 0}, {100, 1, 0}},
      {"day -1 borrows from the year before", {99, 0, -1}, {98, 11, 30}},
      {"29 February 2000 + 1", {100, 1, 29}, {100, 2, 0}},
      {"29 February 2001 is 1 March", {101, 1, 28}, {101, 2, 0}},
      {"day 365 of a leap year is 31 December", {124, 0, 365}, {124, 11, 30}},
      {"day 366 of a leap year", {124, 0, 366}, {125, 0, 0}},
      {"day -366 of 2025", {125, 0, -366}, {124, 0, 0}},
      {"month -25", {124, -25, 0}, {121, 11, 0}},
      {"month and day both carry", {124, 11, 31}, {125, 0, 0}},
      {"day borrows across several months", {124, 2, -60}, {124, 0, 0}},
      {"year above 2035", {140, 0, 0}, {135, 11, 30}},
      {"year below 1904", {2, 5, 5}, {4, 0, 0}},
      {"last day of 2035 stays", {135, 11, 30}, {135, 11, 30}},
      {"first day of 1904 stays", {4, 0, 0}, {4, 0, 0}},
      {"day after the last day of 2035", {135, 11, 31}, {135, 11, 30}},
      {"month carry past 2035", {135, 12, 0}, {135, 11, 30}},
      {"month borrow before 1904", {4, -1, 0}, {4, 0, 0}},
      // The day before 1 January 1904 used to come out as 31 January 1904.
      {"day before 1 January 1904", {4, 0, -1}, {4, 0, 0}},
      {"far before 1904 by days", {4, 0, -4000}, {4, 0, 0}},
      {"far after 2035 by days", {135, 0, 4000}, {135, 11, 30}},
      {"huge month", {124, 2000000000, 0}, {135, 11, 30}},
      {"huge negative day", {124, 0, -2000000000}, {4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Date d = c.in;
    NormalizeDate(&d.year, &d.month, &d.day);
    EXPECT_EQ(d.year, c.expected.year);
    EXPECT_EQ(d.month, c.expected.month);
    EXPECT_EQ(d.day, c.expected.day);
  }
}

TEST(NormalizeDateTest, TestClockWrapsMonthsWithinTheYear) {
  ProgramHooks hooks;
  // With this hook returning 1, a month carry leaves the year alone: month 13 of 2024 becomes
  // February 2024, and the day after 31 December 2024 is 1 January of the same year. The limit at
  // 2035 still holds.
  hooks.clockShiftTest = [] { return 1; };
  ScopedHooks scoped(hooks);
  struct Case {
    Date in;
    Date expected;
  } cases[] = {
      {{124, 13, 0}, {124, 1, 0}},  {{124, -1, 0}, {124, 11, 0}}, {{124, 0, -1}, {124, 11, 30}},
      {{124, 11, 31}, {124, 0, 0}}, {{140, 0, 0}, {135, 11, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.year) + "/" + std::to_string(c.in.month) + "/" +
                 std::to_string(c.in.day));
    Date d = c.in;
    NormalizeDate(&d.year, &d.month, &d.day);
    EXPECT_EQ(d.year, c.expected.year);
    EXPECT_EQ(d.month, c.expected.month);
    EXPECT_EQ(d.day, c.expected.day);
  }
}

TEST(CompareDatesTest, OrdersByYearThenMonthThenDay) {
  // The year must outweigh the rest: 31 December 2023 comes before 1 January 2024 although its
  // month and day are larger. The results are exactly -1, 0 and 1, not just a sign.
  struct Case {
    Date a;
    Date b;
    int expected;
  } cases[] = {
      {{124, 5, 5}, {124, 5, 5}, 0},   {{123, 11, 30}, {124, 0, 0}, -1},
      {{124, 0, 0}, {123, 11, 30}, 1}, {{124, 4, 30}, {124, 5, 0}, -1},
      {{124, 5, 1}, {124, 5, 0}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareDates(c.a.year, c.a.month, c.a.day, c.b.year, c.b.month, c.b.day), c.expected);
  }
}

TEST(DateConversionTest, DatesAndTimesInLosAngeles) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  // A date stands for its local midnight. That is 08:00 UTC in January, under standard time, and
  // 07:00 UTC in July, under daylight time.
  EXPECT_EQ(DateToTime(124, 0, 14), Utc(2024, 1, 15, 8));
  EXPECT_EQ(DateToTime(124, 6, 3), Utc(2024, 7, 4, 7));
  EXPECT_EQ(DateToTime(124, 1, 29), Utc(2024, 3, 1, 8));  // day 29 of February carries

  const std::int32_t lateEvening = Utc(2024, 7, 5, 6, 30);  // 4 July 23:30 PDT
  // Starting from -1, which no right answer has, shows up a result that was never written.
  int y = -1, m = -1, d = -1;
  TimeToDate(&lateEvening, &y, &m, &d);
  EXPECT_EQ(y, 124);
  EXPECT_EQ(m, 6);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(DayOfMonth(&lateEvening), 3);
  // Weekdays count from Sunday as 0, so 4 is Thursday, 4 July. In UTC it is already Friday, so
  // this fails if the zone is ignored.
  EXPECT_EQ(DayOfWeek(&lateEvening), 4);

  int hour = -1, minute = -1, second = -1;
  // The clocks go back at 09:00 UTC on this day, so the hour from 01:00 occurs twice. This instant
  // lies in its second pass and the one below in its first; both must read as hour 1.
  TimeToClock(Utc(2024, 11, 3, 9, 30, 5), &hour, &minute, &second);  // 01:30:05 PST
  EXPECT_EQ(hour, 1);
  EXPECT_EQ(minute, 30);
  EXPECT_EQ(second, 5);
  // A caller may pass null for the parts it does not want.
  TimeToClock(Utc(2024, 11, 3, 8, 45), &hour, nullptr, nullptr);  // 01:45 PDT
  EXPECT_EQ(hour, 1);
}

TEST(DayOfWeekOfDateTest, KnownWeekdays) {
  testing::RequireZoneFiles();
  struct Case {
    const char* tz;
    Date date;
    int expected;
  } cases[] = {
      {kLosAngeles, {70, 0, 0}, 4},        // Thursday 1 January 1970
      {kLosAngeles, {124, 2, 9}, 0},       // the spring change, a Sunday
      {kBerlin, {124, 2, 30}, 0},          // the spring change, a Sunday
      {kBerlin, {100, 1, 28}, 2},          // Tuesday 29 February 2000
      {kBerlin, {135, 11, 30}, 1},         // Monday 31 December 2035
      {kBerlin, {4, 0, 0}, 5},             // Friday 1 January 1904
      {kLosAngeles, {124, 0, 31 + 4}, 1},  // day 35 of January: Monday 5 February 2024
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.date.year) + "/" +
                 std::to_string(c.date.month) + "/" + std::to_string(c.date.day));
    ScopedTz tz(c.tz);
    EXPECT_EQ(DayOfWeekOfDate(c.date.year, c.date.month, c.date.day), c.expected);
  }
}

TEST(TimeInDayTest, IncludesBothMidnights) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  // The midnight between two days belongs to both, so 5 July 00:00 is still in 4 July. BeforeDay
  // is strict: at the day's first midnight it is already 0. The local day of 10 March runs from
  // 08:00 to 07:00 UTC, and a fixed 24 hours would wrongly take in the 08:00 case. 3 November
  // starts at 07:00 UTC, and its case lies 24 and a half hours later.
  struct Case {
    const char* name;
    std::int32_t t;
    Date date;
    int inDay;
    int beforeDay;
  } cases[] = {
      {"midnight at the start", Utc(2024, 7, 4, 7), {124, 6, 3}, 1, 0},
      {"one second earlier", Utc(2024, 7, 4, 6, 59, 59), {124, 6, 3}, 0, 1},
      {"midnight at the end", Utc(2024, 7, 5, 7), {124, 6, 3}, 1, 0},
      {"one second after the end", Utc(2024, 7, 5, 7, 0, 1), {124, 6, 3}, 0, 0},
      // The spring day is 23 hours long.
      {"end of the short day", Utc(2024, 3, 11, 7), {124, 2, 9}, 1, 0},
      {"an hour after the short day", Utc(2024, 3, 11, 8), {124, 2, 9}, 0, 0},
      // The autumn day is 25 hours long.
      {"last hour of the long day", Utc(2024, 11, 4, 7, 30), {124, 10, 2}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeInDay(c.t, c.date.year, c.date.month, c.date.day), c.inDay);
    EXPECT_EQ(BeforeDay(c.t, c.date.year, c.date.month, c.date.day), c.beforeDay);
  }
}

TEST(SameWeekTest, WeeksRunSundayToSaturday) {
  testing::RequireZoneFiles();
  ScopedTz tz(kBerlin);
  struct Case {
    const char* name;
    Date a;
    Date b;
    int expected;
  } cases[] = {
      {"Sunday and Saturday of one week", {124, 6, 6}, {124, 6, 12}, 1},
      {"Saturday and the next Sunday", {124, 6, 12}, {124, 6, 13}, 0},
      {"week across a year end", {124, 11, 30}, {125, 0, 3}, 1},
      {"week across a month end", {124, 1, 28}, {124, 2, 1}, 1},
      {"same day", {124, 2, 30}, {124, 2, 30}, 1},
      {"a year apart", {123, 6, 6}, {124, 6, 6}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameWeek(c.a.year, c.a.month, c.a.day, c.b.year, c.b.month, c.b.day), c.expected);
    // The answer must not depend on which date comes first.
    EXPECT_EQ(SameWeek(c.b.year, c.b.month, c.b.day, c.a.year, c.a.month, c.a.day), c.expected);
  }
}

TEST(SameDayTest, ComparesLocalDates) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  // Sets just the seconds of both ends, the part these comparisons are given to work with.
  auto range = [](std::int32_t start, std::int32_t end) {
    TimeRange r;
    r.start.seconds = start;
    r.end.seconds = end;
    return r;
  };
  // 4 July 09:00-23:30 PDT, then 4 July 23:30 - 5 July 00:30 PDT.
  const TimeRange sameDay = range(Utc(2024, 7, 4, 16), Utc(2024, 7, 5, 6, 30));
  const TimeRange overMidnight = range(Utc(2024, 7, 5, 6, 30), Utc(2024, 7, 5, 7, 30));
  // In UTC the first range ends on 5 July, yet in local time both its ends fall on 4 July.
  EXPECT_EQ(SameDayRange(&sameDay), 1);
  EXPECT_EQ(SameDayRange(&overMidnight), 0);

  // The starts are 09:00 and 23:30 on 4 July, the same day; the ends are 23:30 on 4 July and 00:30
  // on 5 July, which are not.
  EXPECT_EQ(sameStartDay(&sameDay, &overMidnight), 1);
  EXPECT_EQ(sameEndDay(&sameDay, &overMidnight), 0);
  const TimeRange nextDay = range(Utc(2024, 7, 5, 16), Utc(2024, 7, 5, 17));
  EXPECT_EQ(sameStartDay(&sameDay, &nextDay), 0);
  EXPECT_EQ(sameEndDay(&overMidnight, &nextDay), 1);
  EXPECT_EQ(sameStartDay(&nextDay, &nextDay), 1);
}

}  // namespace
}  // namespace tallro
