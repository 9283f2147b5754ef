/*
 * Checks the daylight-saving table that is built from a text of zone rules. Build picks the lines
 * under the zone named by its tz argument and expands them into dated entries ordered by distance
 * from a pivot year. ShiftAt, Localtime and Now then answer from those entries, and the tz
 * functions do the same for one table shared by the process. A table is built only once, so
 * whatever the first build found, even nothing, stays in force.
 */
#include "runtime/zone_table.h"

#include <gtest/gtest.h>

#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::ScopedTz;
using testing::Utc;

// Years are counted from 1900 as in struct tm, so 2024 is 124 and the table's 2007 is 107.
constexpr int k2024 = 124;

// Transitions at 02:00 wall time: second Sunday of March, first Sunday of November.
const std::string kUsRules =
    "# site zone rules\n"
    "EST5EDT\n"
    "0 2 8-14 3 2007-2035 0 EDT4\n"
    "0 2 1-7 11 2007-2035 0 EST5\n"
    "PST8PDT\n"
    "0 2 8-14 3 2007-2035 0 PDT7\n"
    "0 2 1-7 11 2007-2035 0 PST8\n";

// Some callers pass temporaries for the text and the zone name, which are gone once this returns,
// so the table may not keep references to either.
ZoneTable Built(const std::string& text, const std::string& tz, int pivot = k2024) {
  ZoneTable table;
  table.Build(&text, tz, pivot);
  return table;
}

// Entries come nearest year first, and the earlier year wins a tie: 2024, 2023, 2025 and so on.
// With 17 years between them, 2007 ends up behind 2035, which is only 11 away. Within a year March
// stands before November.
TEST(ZoneTableTest, BuildsTheSelectedZoneSortedAroundThePivotYear) {
  const ZoneTable table = Built(kUsRules, "PST8PDT");
  EXPECT_EQ(table.loaded(), 1);
  ASSERT_EQ(table.rules().size(), 2u * 29);  // 2007 to 2035
  struct Case {
    std::int32_t shift;
    // The wall time of the change written as if it were UTC, with no zone offset applied: 02:00 on
    // 10 March is Utc(2024, 3, 10, 2).
    std::int32_t start;
    std::int32_t year;
  } expected[] = {
      {-3600, Utc(2024, 3, 10, 2), 124}, {0, Utc(2024, 11, 3, 2), 124},
      {-3600, Utc(2023, 3, 12, 2), 123}, {0, Utc(2023, 11, 5, 2), 123},
      {-3600, Utc(2025, 3, 9, 2), 125},  {0, Utc(2025, 11, 2, 2), 125},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table.rules()[i].shift, expected[i].shift);
    EXPECT_EQ(table.rules()[i].start, expected[i].start);
    EXPECT_EQ(table.rules()[i].year, expected[i].year);
  }
  EXPECT_EQ(table.rules().back().year, 107);  // 2007, farthest from 2024
}

// A rule line has seven tokens: minute, hour, day, month, year, weekday and zone token. A rule
// yields dates when a day range meets a single weekday, or a single day meets a weekday range. For
// example, 25-31 March 2024 with weekday 0 gives Sunday the 31st, while 1-3 March runs from Friday
// to Sunday and holds no Monday.
TEST(ZoneTableTest, GrammarCases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::int32_t> starts;  // in table order
  } cases[] = {
      {"another zone's rules are skipped", kUsRules.substr(0, kUsRules.find("PST8PDT")), {}},
      {"a comment ends the zone",
       "PST8PDT\n0 2 8-14 3 2024 0 PDT7\n# comment\n0 2 1-7 11 2024 0 PST8\n",
       {Utc(2024, 3, 10, 2)}},
      {"naming the zone again selects it again",
       "PST8PDT\n0 2 8-14 3 2024 0 PDT7\n\n0 2 1-7 11 2023 0 PST8\nPST8PDT\n"
       "0 2 1-7 11 2024 0 PST8\n",
       {Utc(2024, 3, 10, 2), Utc(2024, 11, 3, 2)}},
      {"a line of the wrong length ends the zone",
       "PST8PDT\n0 2 8-14 3 2024 0\n0 2 1-7 11 2024 0 PST8\n",
       {}},
      {"blanks and tabs separate tokens",
       "  PST8PDT \n0\t2  8-14 3\t2024 0 PDT7\t\n",
       {Utc(2024, 3, 10, 2)}},
      {"a single day with a single weekday gives nothing", "PST8PDT\n0 2 6 3 2024 0 PDT7\n", {}},
      {"a single day with a weekday range is that day",
       "PST8PDT\n0 2 6 3 2024 0-6 PDT7\n",
       {Utc(2024, 3, 6, 2)}},
      {"a day range with a weekday range gives nothing", "PST8PDT\n0 2 8-14 3 2024 0-6 PDT7\n", {}},
      {"the last Sunday of a range",
       "PST8PDT\n30 1 25-31 3 2024 0 PDT7\n",
       {Utc(2024, 3, 31, 1, 30)}},
      {"no such weekday in the range", "PST8PDT\n0 2 1-3 3 2024 1 PDT7\n", {}},
      {"years after 2035 are dropped",
       "PST8PDT\n0 2 6 3 2034-2040 0-6 PDT7\n",
       {Utc(2034, 3, 6, 2), Utc(2035, 3, 6, 2)}},
      {"2036 alone gives nothing", "PST8PDT\n0 2 6 3 2036 0-6 PDT7\n", {}},
      {"times before 1970 are dropped",
       "PST8PDT\n0 2 6 3 1968-1970 0-6 PDT7\n",
       {Utc(1970, 3, 6, 2)}},
      {"month 13 gives nothing", "PST8PDT\n0 2 6 13 2024 0-6 PDT7\n", {}},
      {"31 April gives nothing", "PST8PDT\n0 2 31 4 2024 0-6 PDT7\n", {}},
      {"29 February only in leap years",
       "PST8PDT\n0 2 29 2 2023-2024 0-6 PDT7\n",
       {Utc(2024, 2, 29, 2)}},
      {"no final line feed", "PST8PDT\n0 2 6 3 2024 0-6 PDT7", {Utc(2024, 3, 6, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ZoneTable table = Built(c.text, "PST8PDT");
    std::vector<std::int32_t> starts;
    for (const TzRule& rule : table.rules()) starts.push_back(rule.start);
    // Comparing whole vectors checks the order and also that no extra entry slipped in.
    EXPECT_EQ(starts, c.starts);
    // A table counts as loaded only when at least one entry came out; a text whose rules give
    // nothing leaves it at 0.
    EXPECT_EQ(table.loaded(), c.starts.empty() ? 0 : 1);
  }
}

TEST(ZoneTableTest, MissingFileLeavesTheTableUnloaded) {
  ZoneTable table;
  EXPECT_EQ(table.Build(nullptr, "PST8PDT", k2024), 0);
  // With no entries the answer is 0, although the US rules would give -3600 for this date.
  EXPECT_EQ(table.ShiftAt(Utc(2024, 7, 1)), 0);
  // Built once: a later text is not read.
  EXPECT_EQ(table.Build(&kUsRules, "PST8PDT", k2024), 0);
}

// The shift is the token's number minus the zone's own, in hours: PDT7 under PST8PDT is (7 - 8) *
// 3600 = -3600, and CEST-2 under CET-1CEST is (-2 + 1) * 3600 = -3600. A token without a number
// counts as 0, so PDT gives -28800.
TEST(ZoneTableTest, TokenShiftAgainstTheNamesOfTz) {
  struct Case {
    const char* tz;
    const char* token;
    std::int32_t expected;
  } cases[] = {
      {"PST8PDT", "PDT7", -3600},
      {"PST8PDT", "PST8", 0},
      {"PST8PDT", "PDT8", 0},
      {"PST8PDT", "PDT6", -7200},
      {"PST8PDT", "PDT", -28800},
      {"CET-1CEST", "CEST-2", -3600},
      {"CET-1CEST", "CET-1", 0},
      {"America/Los_Angeles", "PDT7", 0},  // no digit: no names
      {"JST-9", "JDT-10", 0},              // no letter after the digit
      {"", "PDT7", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.token);
    const ZoneTable table = Built("", c.tz);
    EXPECT_EQ(table.TokenShift(c.token), c.expected);
  }
}

// Local time is t minus 8 hours minus the shift: 19:00 UTC on 4 July 2024 becomes 19 - 8 + 1 = 12.
// TZ is not set in this test, so the 8 hours must come from the name given to Build.
TEST(ZoneTableTest, ShiftAndLocalTimeFromTheTable) {
  const ZoneTable table = Built(kUsRules, "PST8PDT");
  struct Case {
    const char* name;
    std::int32_t t;
    std::int32_t shift;
    int hour;
    int mday;
    int dst;
  } cases[] = {
      {"summer of the pivot year", Utc(2024, 7, 4, 19), -3600, 12, 4, 1},
      {"winter before the pivot year's spring", Utc(2024, 1, 15, 17), 0, 9, 15, 0},
      {"at the spring entry", Utc(2024, 3, 10, 2), -3600, 19, 9, 1},
      {"just before the spring entry", Utc(2024, 3, 10, 1, 59, 59), 0, 17, 9, 0},
      {"after the pivot year's autumn", Utc(2024, 12, 1, 20), 0, 12, 1, 0},
      {"summer of another year", Utc(2023, 7, 4, 19), -3600, 12, 4, 1},
      {"before every entry", Utc(2000, 7, 4, 19), 0, 11, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry's start is compared with t itself and is inclusive: at 02:00 on 10 March the shift
    // is -3600 and the local hour 19 on the 9th, one second earlier it is 0 and 17.
    EXPECT_EQ(table.ShiftAt(c.t), c.shift);
    const struct tm local = table.Localtime(c.t);
    EXPECT_EQ(local.tm_hour, c.hour);
    EXPECT_EQ(local.tm_mday, c.mday);
    EXPECT_EQ(local.tm_isdst, c.dst);
  }
}

// Now adds the table's shift minus the system's to the clock. On 12 March 2024 the system is at
// -3600 and the table at 0, so 12:00 becomes 13:00; on 5 March 2025 the roles are swapped and it
// becomes 11:00.
TEST(ZoneTableTest, NowCorrectsWhereTheSystemDisagrees) {
  testing::RequireZoneFiles();
  ScopedTz tz(testing::kLosAngeles);
  // The table starts daylight time a week late (17 March) and early in 2025 (2 March).
  const std::string late =
      "PST8PDT\n0 2 15-21 3 2024-2025 0 PDT7\n0 2 1-7 11 2024 0 PST8\n"
      "PST8PDT\n0 2 1-7 3 2025 0 PDT7\n";
  const ZoneTable table = Built(late, "PST8PDT");
  struct Case {
    const char* name;
    std::int32_t now;
    std::int32_t expected;
  } cases[] = {
      {"both say daylight time", Utc(2024, 7, 1, 12), Utc(2024, 7, 1, 12)},
      {"system daylight, table standard", Utc(2024, 3, 12, 12), Utc(2024, 3, 12, 13)},
      {"both say standard time", Utc(2024, 1, 12, 12), Utc(2024, 1, 12, 12)},
      {"system standard, table daylight", Utc(2025, 3, 5, 12), Utc(2025, 3, 5, 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(c.now);
    std::int32_t stored = 0;
    EXPECT_EQ(table.Now(&stored), c.expected);
    EXPECT_EQ(stored, c.expected);
    // The pointer is optional; the corrected time is returned either way.
    EXPECT_EQ(table.Now(nullptr), c.expected);
  }
  // A table without rules must leave the clock alone. The system is in daylight time at this
  // moment, so treating the missing rules as standard time would wrongly give 13:00.
  ZoneTable unloaded;
  FakeClock clock(Utc(2024, 3, 12, 12));
  EXPECT_EQ(unloaded.Now(nullptr), Utc(2024, 3, 12, 12));
}

TEST(ZoneTableTest, ProcessTableIsBuiltOnceFromTzAndTheCurrentYear) {
  testing::RequireZoneFiles();
  ScopedTz tz("PST8PDT");
  // TZ and the clock have to be in place before tzLoadText, because the build takes its zone and
  // its pivot year from them.
  FakeClock clock(Utc(2024, 6, 1));
  EXPECT_EQ(tzLoadText(&kUsRules), 1);
  EXPECT_EQ(tzShiftAt(Utc(2024, 7, 4, 19)), -3600);
  const std::int32_t summer = Utc(2024, 7, 4, 19);
  EXPECT_EQ(tzLocaltime(&summer).tm_hour, 12);
  // Unchanged, because on 1 June both the system and the table are in daylight time.
  EXPECT_EQ(tzNow(nullptr), Utc(2024, 6, 1));
  const std::string none;
  EXPECT_EQ(tzLoadText(&none), 1);  // not built again
  EXPECT_EQ(tzShiftAt(Utc(2024, 7, 4, 19)), -3600);
}

}  // namespace
}  // namespace tallro
