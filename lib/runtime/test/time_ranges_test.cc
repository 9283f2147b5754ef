/*
 * Checks how calendar fields become stored times and ranges, and how those are compared across
 * time zones. Arguments count years from 1900 and months and days from 0, so (124, 6, 3) is 4 July
 * 2024, while the Utc helper takes ordinary calendar numbers. A stored value holds UTC seconds,
 * the zone in minutes west of UTC and a daylight word of 0 or -60. Tests that need a local zone
 * set it with ScopedTz before calling the code, since the results depend on the zone of the
 * process.
 */
#include "runtime/time_ranges.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/logging.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::kBerlin;
using testing::kLosAngeles;
using testing::ScopedTz;
using testing::Utc;

// Captures what the output family writes while in scope.
class OutCapture {
 public:
  OutCapture() : file_(std::tmpfile()) { setOutStream(file_); }
  // The stream is detached before the file is closed, so that later output does not go to a closed
  // FILE.
  ~OutCapture() {
    setOutStream(nullptr);
    std::fclose(file_);
  }
  std::string text() {
    // Output may still sit in the buffer, and the position is at the end after writing. Without
    // the flush and the rewind, the read below would miss the text.
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, n);
    return all;
  }

 private:
  std::FILE* file_;
};

// Takes seconds that are already UTC; zone and dst are only attached and do not shift them.
TimeValue Value(std::int32_t seconds, std::int16_t zone, std::int16_t dst = 0) {
  TimeValue v;
  v.seconds = seconds;
  v.zone = zone;
  v.dst = dst;
  return v;
}

TimeRange Range(TimeValue start, TimeValue end) {
  TimeRange r;
  r.start = start;
  r.end = end;
  return r;
}

void ExpectValue(const TimeValue& v, std::int32_t seconds, int zone, int dst) {
  EXPECT_EQ(v.seconds, seconds);
  EXPECT_EQ(v.zone, zone);
  EXPECT_EQ(v.dst, dst);
}

// Local time is UTC minus zone plus dst in minutes. Noon in a Los Angeles summer is 480 - 60 = 420
// minutes west, so it is 19:00 UTC. Fields past their range carry over: day 31 of March, counted
// from 0, is 1 April, and hour 36 on 1 January is noon on 2 January.
TEST(MakeTimeValueTest, StampsZoneAndDaylightWord) {
  testing::RequireZoneFiles();
  struct Case {
    const char* name;
    const char* tz;
    int y, m, d, hour, minute, second;
    std::int32_t seconds;
    int zone;
    int dst;
  } cases[] = {
      {"LA summer noon", kLosAngeles, 124, 6, 3, 12, 0, 0, Utc(2024, 7, 4, 19), 480, -60},
      {"LA winter morning", kLosAngeles, 124, 0, 14, 9, 30, 15, Utc(2024, 1, 15, 17, 30, 15), 480,
       0},
      {"Berlin winter", kBerlin, 124, 0, 14, 9, 0, 0, Utc(2024, 1, 15, 8), -60, 0},
      {"Berlin summer", kBerlin, 124, 6, 3, 12, 0, 0, Utc(2024, 7, 4, 10), -60, -60},
      {"hour 36 carries a day", kLosAngeles, 124, 0, 0, 36, 0, 0, Utc(2024, 1, 2, 20), 480, 0},
      {"day 31 of March carries", kBerlin, 124, 2, 31, 12, 0, 0, Utc(2024, 4, 1, 10), -60, -60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    TimeValue v;
    MakeTimeValue(&v, c.y, c.m, c.d, c.hour, c.minute, c.second);
    ExpectValue(v, c.seconds, c.zone, c.dst);
  }
}

TEST(SetLocalZoneTest, KeepsSecondsAndTakesTheZoneOfTheirMoment) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  TimeValue summer = Value(Utc(2024, 7, 4, 19), 0);
  SetLocalZone(&summer);
  ExpectValue(summer, Utc(2024, 7, 4, 19), 480, -60);
  // Starts with Berlin's summer words to show that both are replaced, here by 480 and 0, while the
  // seconds stay.
  TimeValue winter = Value(Utc(2024, 1, 4, 19), -60, -60);
  SetLocalZone(&winter);
  ExpectValue(winter, Utc(2024, 1, 4, 19), 480, 0);
}

// Ranges run from local midnight to local midnight, except for the two slots within a day, so
// their length follows the daylight changes. 10 March 2024 in Los Angeles runs from 08:00 UTC to
// 07:00 UTC the next day, which is 23 hours. A negative count puts the end before the start, and
// at the 2035 limit the end is held back until the range is empty.
TEST(DayRangesTest, RangesOfDaysWeeksAndMonths) {
  testing::RequireZoneFiles();
  enum Kind { kDay, kDays, kWeek, kMonth, kMonthWeek, k11To12, k6To12 };
  struct Case {
    const char* name;
    const char* tz;
    Kind kind;
    // n is the number of days, weeks or months. Kinds that take no count leave it at 0, and the
    // month kinds do not use d.
    int y, m, d, n;
    std::int32_t start;
    int startDst;
    std::int32_t end;
    int endDst;
  } cases[] = {
      {"plain summer day", kLosAngeles, kDay, 124, 6, 3, 0, Utc(2024, 7, 4, 7), -60,
       Utc(2024, 7, 5, 7), -60},
      {"23-hour spring day", kLosAngeles, kDay, 124, 2, 9, 0, Utc(2024, 3, 10, 8), 0,
       Utc(2024, 3, 11, 7), -60},
      {"25-hour autumn day", kLosAngeles, kDay, 124, 10, 2, 0, Utc(2024, 11, 3, 7), -60,
       Utc(2024, 11, 4, 8), 0},
      {"Berlin spring day", kBerlin, kDay, 124, 2, 30, 0, Utc(2024, 3, 30, 23), 0,
       Utc(2024, 3, 31, 22), -60},
      {"day 31 of January", kLosAngeles, kDay, 124, 0, 31, 0, Utc(2024, 2, 1, 8), 0,
       Utc(2024, 2, 2, 8), 0},
      {"three days over the leap day", kLosAngeles, kDays, 124, 1, 27, 3, Utc(2024, 2, 28, 8), 0,
       Utc(2024, 3, 2, 8), 0},
      {"one day from month 12", kLosAngeles, kDays, 124, 12, 0, 1, Utc(2025, 1, 1, 8), 0,
       Utc(2025, 1, 2, 8), 0},
      {"one day back", kBerlin, kDays, 124, 2, 0, -1, Utc(2024, 2, 29, 23), 0, Utc(2024, 2, 28, 23),
       0},
      {"days clamped at 2035", kBerlin, kDays, 135, 11, 30, 5, Utc(2035, 12, 30, 23), 0,
       Utc(2035, 12, 30, 23), 0},
      {"week over the spring change", kLosAngeles, kWeek, 124, 2, 9, 1, Utc(2024, 3, 10, 8), 0,
       Utc(2024, 3, 17, 7), -60},
      {"two weeks over a year end", kBerlin, kWeek, 124, 11, 29, 2, Utc(2024, 12, 29, 23), 0,
       Utc(2025, 1, 12, 23), 0},
      {"February of a leap year", kLosAngeles, kMonth, 124, 1, 1, 1, Utc(2024, 2, 1, 8), 0,
       Utc(2024, 3, 1, 8), 0},
      {"two months over the autumn change", kLosAngeles, kMonth, 124, 10, 0, 2, Utc(2024, 11, 1, 7),
       -60, Utc(2025, 1, 1, 8), 0},
      {"month 13", kBerlin, kMonth, 124, 13, 0, 1, Utc(2025, 1, 31, 23), 0, Utc(2025, 2, 28, 23),
       0},
      // The month after December 2035 clamps back to December: the range is empty.
      {"month at the 2035 clamp", kBerlin, kMonth, 135, 11, 0, 1, Utc(2035, 11, 30, 23), 0,
       Utc(2035, 11, 30, 23), 0},
      {"month and a week", kLosAngeles, kMonthWeek, 124, 1, 0, 1, Utc(2024, 2, 1, 8), 0,
       Utc(2024, 3, 8, 8), 0},
      {"reminder slot", kLosAngeles, k11To12, 124, 6, 3, 0, Utc(2024, 7, 4, 18), -60,
       Utc(2024, 7, 4, 19), -60},
      {"to-do slot", kBerlin, k6To12, 124, 0, 14, 0, Utc(2024, 1, 15, 5), 0, Utc(2024, 1, 15, 11),
       0},
      {"to-do slot on the spring day", kBerlin, k6To12, 124, 2, 30, 0, Utc(2024, 3, 31, 4), -60,
       Utc(2024, 3, 31, 10), -60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTz tz(c.tz);
    // Read after ScopedTz has set the zone. It serves for both ends, because a daylight change
    // shows in the dst word and not in the zone: Los Angeles has 480 in summer and winter.
    const int zone = secondsWest() / 60;
    TimeRange r;
    switch (c.kind) {
      case kDay:
        DayRange(&r, c.y, c.m, c.d);
        break;
      case kDays:
        DaysRange(&r, c.y, c.m, c.d, c.n);
        break;
      case kWeek:
        WeekRange(&r, c.y, c.m, c.d, c.n);
        break;
      case kMonth:
        MonthRange(&r, c.y, c.m, c.n);
        break;
      case kMonthWeek:
        MonthWeekRange(&r, c.y, c.m, c.n);
        break;
      case k11To12:
        Range11To12(&r, c.y, c.m, c.d);
        break;
      case k6To12:
        Range6To12(&r, c.y, c.m, c.d);
        break;
    }
    ExpectValue(r.start, c.start, zone, c.startDst);
    ExpectValue(r.end, c.end, zone, c.endDst);
  }
}

// Only the start moves; the end stays put. A length of 82800 gets a start 3600 seconds earlier and
// one of 90000 a start 3600 later, so both become 86400. Other lengths are left as they are and,
// unless they are exactly 86400, reported on the output stream.
TEST(Fix24HoursTest, EvensOutDaylightSavingDays) {
  struct Case {
    const char* name;
    std::int32_t length;
    std::int32_t startMove;
    const char* output;
  } cases[] = {
      {"23-hour day starts an hour earlier", 82800, -3600, ""},
      {"25-hour day starts an hour later", 90000, 3600, ""},
      {"24-hour day is kept", 86400, 0, ""},
      {"an hour is reported", 3600, 0, "Fix24Hours: 3600 second day!\n"},
      {"a backward range is reported", -86400, 0, "Fix24Hours: -86400 second day!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t start = Utc(2024, 3, 10, 8);
    TimeRange r = Range(Value(start, 480), Value(start + c.length, 480, -60));
    // Has to be in place before the call, or the report would go elsewhere and text() would be
    // empty.
    OutCapture out;
    Fix24Hours(&r);
    EXPECT_EQ(r.start.seconds, start + c.startMove);
    EXPECT_EQ(r.end.seconds, start + c.length);
    EXPECT_EQ(r.start.zone, 480);
    EXPECT_EQ(out.text(), c.output);
  }
}

// Feeds real output of DayRange into Fix24Hours. The dates are the 2024 spring and autumn changes
// in both zones, with 23 and 25 hours, and 2 June in Berlin as a plain day.
TEST(Fix24HoursTest, DaysAcrossTheChangesBecome24Hours) {
  testing::RequireZoneFiles();
  struct Case {
    const char* tz;
    int y, m, d;
  } cases[] = {
      {kLosAngeles, 124, 2, 9}, {kLosAngeles, 124, 10, 2}, {kBerlin, 124, 2, 30},
      {kBerlin, 124, 9, 26},    {kBerlin, 124, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.m) + "/" + std::to_string(c.d));
    ScopedTz tz(c.tz);
    TimeRange r;
    DayRange(&r, c.y, c.m, c.d);
    Fix24Hours(&r);
    EXPECT_EQ(r.end.seconds - r.start.seconds, 86400);
  }
}

// The shift is the process zone minus the value's zone. A New York value is moved by 480 - 300 =
// 180 minutes, so 09:00 there (13:00 UTC) becomes 09:00 in Los Angeles (16:00 UTC). A Berlin value
// is moved by 480 + 60 = 540 minutes. Zone 0 means no shift, and that also keeps an unset value
// unset.
TEST(ZoneAdjustedTimeTest, KeepsTheWallClockTime) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  const std::int32_t nineNewYork = Utc(2024, 7, 4, 13);  // 09:00 EDT
  struct Case {
    const char* name;
    TimeValue value;
    std::int32_t expected;
  } cases[] = {
      {"zone 0 is not moved", Value(nineNewYork, 0), nineNewYork},
      {"unset is not moved", TimeValue{}, TIME_UNSET},
      {"made here", Value(nineNewYork, 480, -60), nineNewYork},
      {"made in New York", Value(nineNewYork, 300, -60), Utc(2024, 7, 4, 16)},
      {"made in Berlin", Value(Utc(2024, 7, 4, 7), -60, -60), Utc(2024, 7, 4, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZoneAdjustedTime(&c.value), c.expected);
  }
}

TEST(ZoneAdjustedTimeTest, KeepsTheProcessZoneUntilResetzonecache) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  const TimeValue berlinNoon = Value(Utc(2024, 1, 15, 11), -60);
  EXPECT_EQ(ZoneAdjustedTime(&berlinNoon), Utc(2024, 1, 15, 20));
  setenv("TZ", kBerlin, 1);
  ResetZoneOffset();
  // Changing TZ and calling ResetZoneOffset is not enough: the shift still uses 480, so noon in
  // Berlin stays at 20:00 UTC.
  EXPECT_EQ(ZoneAdjustedTime(&berlinNoon), Utc(2024, 1, 15, 20));
  resetzonecache();
  // The process zone is now -60 like the value's own, so the shift is 0 and the stored seconds
  // come back.
  EXPECT_EQ(ZoneAdjustedTime(&berlinNoon), Utc(2024, 1, 15, 11));
}

// Type 1 is compared by its stored UTC seconds, types 2 and 3 by wall clock, through the same zone
// shift as above. The New York item runs from 09:00 to 10:00 there, which is 06:00 to 07:00 in Los
// Angeles: as type 1 it meets the range from 6 to 7, as type 2 the one from 9 to 9:30. Ranges that
// merely touch do not overlap.
TEST(ItemOverlapsRangeTest, HalfOpenAndFloatingForNonEvents) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  auto here = [](int hour, int minute = 0) {  // 4 July 2024, PDT
    // Daylight time in Los Angeles is 7 hours behind UTC, so here(10) is 17:00 UTC. here(23)
    // passes hour 30 and needs Utc to carry it into the next day.
    return Value(Utc(2024, 7, 4, hour + 7, minute), 480, -60);
  };
  auto newYork = [](int hour) {  // 4 July 2024, EDT
    return Value(Utc(2024, 7, 4, hour + 4), 300, -60);
  };
  const TimeRange tenToEleven = Range(here(10), here(11));
  const TimeRange todoNewYork = Range(newYork(9), newYork(10));
  struct Case {
    const char* name;
    int type;
    TimeRange item;
    TimeRange range;
    int expected;
  } cases[] = {
      {"range starting at the end", 1, tenToEleven, Range(here(11), here(12)), 0},
      {"range ending at the start", 1, tenToEleven, Range(here(9), here(10)), 0},
      {"range starting a minute before the end", 1, tenToEleven, Range(here(10, 59), here(12)), 1},
      {"range inside", 1, tenToEleven, Range(here(10, 15), here(10, 30)), 1},
      {"range around", 1, tenToEleven, Range(here(0), here(23)), 1},
      {"range after", 1, tenToEleven, Range(here(12), here(13)), 0},
      {"to-do by wall clock", 2, todoNewYork, Range(here(9), here(9, 30)), 1},
      {"to-do's real time is not used", 2, todoNewYork, Range(here(6), here(7)), 0},
      {"event by real time", 1, todoNewYork, Range(here(6), here(7)), 1},
      {"event's wall clock is not used", 1, todoNewYork, Range(here(9), here(9, 30)), 0},
      {"reminder by wall clock", 3, todoNewYork, Range(here(9, 59), here(11)), 1},
      {"reminder touching", 3, todoNewYork, Range(here(10), here(11)), 0},
      {"zone 0 to-do by real time", 2,
       Range(Value(Utc(2024, 7, 4, 13), 0), Value(Utc(2024, 7, 4, 14), 0)), Range(here(6), here(7)),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ItemOverlapsRange(c.type, &c.item, &c.range), c.expected);
  }
}

// Unlike the overlap test, the end itself counts as inside. The time is shifted by the zone
// difference and the range is not: with zone 300, 13:00 UTC is treated as 16:00 and hits the
// start, while 16:30 becomes 19:30 and falls outside.
TEST(ZoneTimeInRangeTest, IncludesBothEnds) {
  testing::RequireZoneFiles();
  ScopedTz tz(kLosAngeles);
  const TimeRange here = Range(Value(Utc(2024, 7, 4, 16), 480), Value(Utc(2024, 7, 4, 17), 480));
  const TimeRange madeInNewYork =
      Range(Value(Utc(2024, 7, 4, 16), 300), Value(Utc(2024, 7, 4, 17), 300));
  struct Case {
    const char* name;
    const TimeRange* range;
    std::int32_t t;
    int expected;
  } cases[] = {
      {"start", &here, Utc(2024, 7, 4, 16), 1},
      {"end", &here, Utc(2024, 7, 4, 17), 1},
      {"after the end", &here, Utc(2024, 7, 4, 17, 0, 1), 0},
      {"before the start", &here, Utc(2024, 7, 4, 15, 59, 59), 0},
      {"moved three hours", &madeInNewYork, Utc(2024, 7, 4, 13), 1},
      {"unmoved time is outside", &madeInNewYork, Utc(2024, 7, 4, 16, 30), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZoneTimeInRange(c.range, c.t), c.expected);
  }
}

}  // namespace
}  // namespace tallro
