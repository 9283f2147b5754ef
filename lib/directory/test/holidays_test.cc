// Holidays: the file forms and their faults, loading the shared and personal
// files, lookups, working days with configured weekends, and writing.
#include "directory/holidays.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/calendar_dates.h"
#include "runtime/hooks.h"
#include "runtime/message_catalogues.h"
#include "runtime/system_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;
using testing::CatalogueRoot;
using testing::failWith;
using testing::kLosAngeles;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedEnv;
using testing::ScopedHooks;
using testing::ScopedSystemCalls;
using testing::ScopedTz;
using testing::TempDir;
using testing::writeFile;

// "M/D/YYYY-M/D/YYYY" of a holiday's first and last day; "unset" for none,
// "odd" when the range does not run from 00:00:00 to 23:59:59.
std::string daysOf(const Holiday& h) {
  if (h.dates.start.seconds == TIME_UNSET || h.dates.end.seconds == TIME_UNSET) return "unset";
  // A whole-day range ends at 86399, which is 23 * 3600 + 59 * 60 + 59. Checking both ends here
  // means a test that compares only the day text still notices a holiday that starts or ends at
  // the wrong time of day.
  if (secondsOfDay(h.dates.start) != 0 || secondsOfDay(h.dates.end) != 86399) return "odd";
  int y1, m1, d1, y2, m2, d2;
  // TimeToDate counts months and days from 0 and years from 1900, so 25 December 1998 comes back
  // as 98, 11, 24 and is printed as 12/25/1998 after the additions below.
  TimeToDate(&h.dates.start.seconds, &y1, &m1, &d1);
  TimeToDate(&h.dates.end.seconds, &y2, &m2, &d2);
  return std::to_string(m1 + 1) + "/" + std::to_string(d1 + 1) + "/" + std::to_string(y1 + 1900) +
         "-" + std::to_string(m2 + 1) + "/" + std::to_string(d2 + 1) + "/" +
         std::to_string(y2 + 1900);
}

// A holiday from a dates text, as a line of a file would give it.
Holiday holidayOn(const char* name, const char* dates, int workday = 0) {
  // A dates text that cannot be understood still gives a holiday, but one with unset times. The
  // month word cases and the writing test rely on that to get an undated holiday.
  return newHolidayFromText(name, workday ? "workday" : "nonworkday", dates);
}

ProgramHooks weekendHook(std::string text) {
  ProgramHooks h;
  // The text is captured by value, so the hook stays usable after this function's parameter is
  // gone.
  h.getWeekendDays = [text] { return text; };
  return h;
}

// Holiday state, log and zone of every test.
class HolidayTest : public ::testing::Test {
 protected:
  // The tables and the weekend days are global and outlast a test, so they are cleared on both
  // sides of it. Otherwise one test's holidays or cached weekend would change the next one's
  // answers.
  HolidayTest() { resetHolidays(); }
  ~HolidayTest() override { resetHolidays(); }

  // As a member, the zone is in force before the constructor body runs and until the destructor
  // body has finished, so both resets happen under it. Every expected date in these tests is a
  // local date in this zone.
  ScopedTz tz_{kLosAngeles};
};

TEST_F(HolidayTest, EveryFileFormReadsOrIsSkippedWithItsLineNumber) {
  // In the case that wraps the clock, 1 December 2035 plus 48280 days loses 2^32 seconds, about
  // 49710 days, and lands some 1430 days earlier, around the start of 2032. That is still after
  // the range's start in 2030, so a check that the end follows the start would not catch it.
  struct Case {
    const char* name;
    const char* line;
    const char* holiday;  // name read; null when the line is skipped
    int workday;
    const char* days;  // daysOf, or the reason logged for a skipped line
  } cases[] = {
      {"slashes", "Christmas*nonworkday:\t12/25/1998", "Christmas", 0, "12/25/1998-12/25/1998"},
      {"workday", "Office party*workday: 12/24/1998", "Office party", 1, "12/24/1998-12/24/1998"},
      {"range", "Xmas*nonworkday: 12/24/1998 - 12/26/1998", "Xmas", 0, "12/24/1998-12/26/1998"},
      {"month word", "Xmas*nonworkday: Dec 25, 1998", "Xmas", 0, "12/25/1998-12/25/1998"},
      {"month words range", "Xmas*nonworkday: December 24 1998 - December 26 1998", "Xmas", 0,
       "12/24/1998-12/26/1998"},
      {"two-digit years", "Xmas*nonworkday: 12/24/98-12/26/98", "Xmas", 0, "12/24/1998-12/26/1998"},
      {"across the year", "Break*nonworkday: Dec 30 1998 - Jan 2 1999", "Break", 0,
       "12/30/1998-1/2/1999"},
      {"blanks before the name", " \t New Year*nonworkday: 1/1/1999", "New Year", 0,
       "1/1/1999-1/1/1999"},
      {"any other kind is a day off", "Xmas*holiday: 12/25/1998", "Xmas", 0,
       "12/25/1998-12/25/1998"},
      {"Workday with a capital", "Xmas*Workday: 12/25/1998", "Xmas", 0, "12/25/1998-12/25/1998"},
      {"day past the month's end", "Leap*nonworkday: 2/30/1998", "Leap", 0, "3/2/1998-3/2/1998"},
      {"first year", "Epoch*nonworkday: 1/1/1970", "Epoch", 0, "1/1/1970-1/1/1970"},
      {"last year", "Last*nonworkday: 12/31/2035", "Last", 0, "12/31/2035-12/31/2035"},
      {"carriage return", "Xmas*nonworkday: 12/25/1998\r", "Xmas", 0, "12/25/1998-12/25/1998"},
      {"colon in the name", "Day: one*nonworkday: 1/1/1999", "Day: one", 0, "1/1/1999-1/1/1999"},
      {"leading stars", "**Xmas*nonworkday: 12/25/1998", "Xmas", 0, "12/25/1998-12/25/1998"},
      {"six tokens at most", "Xmas*nonworkday: 12/24/1998 12/26/1998 12/31/1998", "Xmas", 0,
       "12/24/1998-12/26/1998"},
      {"a zero leaves its place to the next number", "Xmas*nonworkday: 0/12/25/1998", "Xmas", 0,
       "12/25/1998-12/25/1998"},
      {"day first", "Xmas*nonworkday: 25 Dec 1998", nullptr, 0, "dates not understood"},
      {"hyphens alone", "Xmas*nonworkday: 12-25-1998", nullptr, 0, "dates not understood"},
      {"end before start", "Xmas*nonworkday: 1/5/1999 - 1/3/1999", nullptr, 0,
       "dates not understood"},
      {"year 05", "Xmas*nonworkday: 12/25/05", nullptr, 0, "dates not understood"},
      {"year 2036", "Xmas*nonworkday: 12/25/2036", nullptr, 0, "dates not understood"},
      {"month 13", "Xmas*nonworkday: 13/1/1998", nullptr, 0, "dates not understood"},
      {"day 32", "Xmas*nonworkday: 1/32/1998", nullptr, 0, "dates not understood"},
      // Carried forward, that day would wrap the 32-bit seconds into 2032.
      {"day that wraps the clock", "Xmas*nonworkday: 12/1/2030 - 12/48281/2035", nullptr, 0,
       "dates not understood"},
      {"words only", "Xmas*nonworkday: Christmas", nullptr, 0, "dates not understood"},
      {"no star", "Christmas nonworkday: 12/25/1998", nullptr, 0, "no \"*\" after the name"},
      {"stars only", "***", nullptr, 0, "no \"*\" after the name"},
      {"no colon", "Christmas*nonworkday 12/25/1998", nullptr, 0, "no \":\" after the kind"},
      {"no dates", "Christmas*nonworkday:", nullptr, 0, "no dates"},
      {"blank dates", "Christmas*nonworkday: \t ", nullptr, 0, "no dates"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The second argument is the source name that the log puts before the line number.
    HolidayList list = parseHolidays(c.line, "fixture");
    if (c.holiday == nullptr) {
      EXPECT_TRUE(list.empty());
      EXPECT_NE(log.text().find(std::string("fixture: line 1 skipped: ") + c.days),
                std::string::npos)
          << log.text();
      continue;
    }
    // This has to stop the case on failure, because the checks below index the first element.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, c.holiday);
    EXPECT_EQ(list[0].workday, c.workday);
    EXPECT_EQ(daysOf(list[0]), c.days);
    // A line that is accepted logs nothing, even when its kind is unknown, its day was carried
    // forward or it had surplus dates.
    EXPECT_EQ(log.text(), "");
  }
}

// A bad line costs only itself: it neither joins the next holiday's name nor
// takes the next line as its dates, and the log names it by number only.
TEST_F(HolidayTest, AMalformedLineIsSkippedAndTheFollowingLinesKept) {
  const char* text =
      "New Year*nonworkday: 1/1/1999\n"
      "secret staff notes\n"
      "Easter*nonworkday: 4/5/1999\n"
      "Labour Day*nonworkday 5/1/1999\n"
      "\n"
      "Midsummer*workday:\n"
      "Christmas*nonworkday: 12/25/1999\n"
      "Boxing Day*nonworkday: 12/26/1999";  // no line feed at the end
  LogCapture log;
  HolidayList list = parseHolidays(text, "db/database/holidays");
  std::vector<std::string> names;
  for (const Holiday& h : list) names.push_back(h.name.value_or("(none)"));
  EXPECT_EQ(names, (std::vector<std::string>{"New Year", "Easter", "Christmas", "Boxing Day"}));
  // Midsummer's missing dates directly precede this line. Had the parser read on for them,
  // Christmas would have been used up as Midsummer's dates.
  EXPECT_EQ(daysOf(list[2]), "12/25/1999-12/25/1999");
  const std::string logged = log.text();
  for (const char* want :
       {"db/database/holidays: line 2 skipped", "db/database/holidays: line 4 skipped",
        "db/database/holidays: line 6 skipped"})
    EXPECT_NE(logged.find(want), std::string::npos) << want << "\n" << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos);
  EXPECT_EQ(logged.find("Labour"), std::string::npos);
}

// Blank lines, including those of spaces and tabs, are no malformed lines: they are passed over
// without a log entry.
TEST_F(HolidayTest, EmptyTextsGiveNoHolidays) {
  for (const char* text : {"", "\n\n", " \t\n"}) {
    // PrintToString shows line feeds and tabs as escapes, so a failing case can be told apart in
    // the output.
    SCOPED_TRACE(::testing::PrintToString(text));
    LogCapture log;
    EXPECT_TRUE(parseHolidays(text).empty());
    EXPECT_EQ(log.text(), "");
  }
}

// Dates given straight to the tokenizer: no token leaves the range alone.
TEST_F(HolidayTest, DatesWithoutATokenLeaveTheRange) {
  // The range is preset to the whole of 1 January 1998, so that an untouched range can be told
  // from one that was set or cleared.
  TimeRange range;
  MakeTimeValue(&range.start, 98, 0, 0, 0, 0, 0);
  MakeTimeValue(&range.end, 98, 0, 0, 23, 59, 59);
  const TimeRange before = range;
  for (const char* dates : {"", " - , ", "/"}) {
    SCOPED_TRACE(dates);
    // These texts hold nothing but separators, so the tokenizer has nothing to work on and must
    // return with both ends as they were.
    tokenizeHolidayDates(&range, dates);
    EXPECT_EQ(TimeRangesDiffer(&range, &before), 0);
  }
  // Here there are tokens, but 13 is no month. Unlike a text without tokens, a wrong date clears
  // both ends, so a caller cannot go on with the old range by mistake.
  tokenizeHolidayDates(&range, "13/13/1998");
  EXPECT_EQ(range.start.seconds, TIME_UNSET);
  EXPECT_EQ(range.end.seconds, TIME_UNSET);
}

// A month word matches when it begins with the catalogue's short name, so "Dezember" is found
// through "Dez" and "März" through "Mär". "Dec" begins with none of the German names and leaves
// the dates unset.
TEST_F(HolidayTest, MonthWordsAreTheCatalogueLanguagesShortNames) {
  CatalogueRoot root;
  std::string names = "$set 26\n";
  const char* german[] = {"Jan", "Feb", "Mär", "Apr", "Mai", "Jun",
                          "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};
  // Messages 1 to 26 are fillers. The month names begin at message 27, so January is 27 and
  // December is 27 + 11 = 38.
  for (int i = 1; i <= 26; ++i) names += std::to_string(i) + " x\n";
  for (int i = 0; i < 12; ++i) names += std::to_string(27 + i) + " " + german[i] + "\n";
  root.write("De", names);
  // The catalogue file has to be in place before this call and before the first language switch
  // below.
  catopen("tallro");
  struct Case {
    const char* language;
    const char* dates;
    const char* want;
  } cases[] = {
      {"De", "Dez 25, 1998", "12/25/1998-12/25/1998"},
      {"De", "Dezember 24 1998 - Dezember 26 1998", "12/24/1998-12/26/1998"},
      {"De", "März 3 1998", "3/3/1998-3/3/1998"},
      {"De", "Dec 25, 1998", "unset"},
      {"De", "dez 25, 1998", "unset"},  // compared with case
      {"En_US", "Dec 25, 1998", "12/25/1998-12/25/1998"},
      {"En_US", "Dez 25, 1998", "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.dates);
    // The last cases go back to English after German was in use, so month names remembered from
    // the earlier language would make them fail.
    setCatLanguage(c.language);
    EXPECT_EQ(daysOf(holidayOn("x", c.dates)), c.want);
  }
}

TEST_F(HolidayTest, LookupPrefersPersonalHolidaysAndMatchesWholeDays) {
  HolidayTables& tables = holidayTables();
  tables.shared = {holidayOn("Christmas", "12/25/1998"),
                   holidayOn("Winter", "12/28/1998 - 12/30/1998")};
  // The second entry is a fresh holiday without dates. It must match no day, and it must not stop
  // the search from going on to the shared list.
  tables.personal = {holidayOn("My Christmas", "12/25/1998", 1), newHoliday()};
  struct Case {
    int day;  // of December 1998
    const char* want;
    int workday;
  } cases[] = {
      {24, nullptr, -1}, {25, "My Christmas", 1}, {26, nullptr, -1}, {27, nullptr, -1},
      {28, "Winter", 0}, {29, "Winter", 0},       {30, "Winter", 0}, {31, nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.day);
    // The starting value of -1 shows that a lookup without a match leaves the caller's variable
    // alone; the cases without a holiday expect it back.
    std::int32_t workday = -1;
    // The lookup takes years from 1900 and months and days from 0, so the 25th is asked for as 98,
    // 11, 24. Both lists have a holiday on that day, and the personal one supplies the name as
    // well as the workday flag.
    std::optional<std::string> name = findHoliday(98, 11, c.day - 1, &workday);
    EXPECT_EQ(name, c.want ? std::optional<std::string>(c.want) : std::nullopt);
    EXPECT_EQ(workday, c.workday);
  }
  const Holiday* found = findHolidayInList(tables.shared, 98, 11, 24);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "Christmas");
  // Day 28 is the 29th, the middle of the shared Winter range. Searching one list does not fall
  // back to the other.
  EXPECT_EQ(findHolidayInList(tables.personal, 98, 11, 28), nullptr);
}

// The weekend is decided first: Saturday the 26th stays a day off although its holiday is marked a
// working day, and with "5,6" so does Friday the 25th. Days count from Sunday as 0, so "7,8"
// matches no day of the week and leaves no weekend, while the holiday on the 24th still gives a
// day off.
TEST_F(HolidayTest, WorkingDaysWithConfiguredWeekendsAndHolidays) {
  struct Case {
    const char* weekend;
    int day;
    int want;
  } cases[] = {
      {"", 21, 1},    {"", 22, 1},    {"", 23, 1},    {"", 24, 0},
      {"", 25, 1},    {"", 26, 0},    {"", 27, 0},    {"", 28, 1},
      {"5,6", 25, 0}, {"5,6", 26, 0}, {"5,6", 27, 0}, {"5,6", 20, 1},
      {"4,5", 26, 1}, {"7,8", 20, 1}, {"7,8", 26, 1}, {"7,8", 24, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.weekend) + " " + std::to_string(c.day));
    // The weekend days are kept after their first use. Without this reset every case would be
    // judged by the first case's weekend.
    resetHolidays();
    // December 1998: the 21st is a Monday.
    holidayTables().shared = {
        holidayOn("Office party", "12/22/1998", 1),    // Tuesday, a working day
        holidayOn("Christmas Eve", "12/24/1998"),      // Thursday, a day off
        holidayOn("Christmas", "12/25/1998", 1),       // Friday, marked a working day
        holidayOn("Saturday party", "12/26/1998", 1),  // Saturday, marked a working day
        holidayOn("Sunday off", "12/27/1998"),         // Sunday, a day off anyway
    };
    ScopedHooks hooks(weekendHook(c.weekend));
    EXPECT_EQ(isWorkday(98, 11, c.day - 1), c.want);
  }
  // The tables still hold the last case's holidays. Starting from 0 proves that the 1 below was
  // written by the lookup.
  std::int32_t workday = 0;
  EXPECT_EQ(findHoliday(98, 11, 21, &workday), "Office party");
  EXPECT_EQ(workday, 1);
}

// The text must hold exactly two numbers, otherwise both days fall back to 0 and 6. A negative
// number loses only its own place: "-1,5" gives 0 and 5, "4,-2" gives 4 and 6. A number too large
// for 32 bits is held at 2147483647.
TEST_F(HolidayTest, WeekendDaysComeFromTheHookOnce) {
  struct Case {
    const char* text;
    int first, second;
  } cases[] = {
      {"", 0, 6},
      {"5,6", 5, 6},
      {" 5 , 6 ", 5, 6},
      {"5", 0, 6},
      {"1,2,3", 0, 6},
      {",6", 0, 6},
      {"x,6", 0, 6},
      {"-1,5", 0, 5},
      {"4,-2", 4, 6},
      {"7,8", 7, 8},
      {"99999999999,1", 2147483647, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    resetHolidays();
    ScopedHooks hooks(weekendHook(c.text));
    // The second day is asked for first on purpose: whichever of the two is asked for first has to
    // load both.
    EXPECT_EQ(secondWeekendDay(), c.second);
    EXPECT_EQ(firstWeekendDay(), c.first);
  }
  // From here on the days are loaded once under one hook and then read under another, to show that
  // the first answer is kept.
  resetHolidays();
  {
    ScopedHooks hooks(weekendHook("5,6"));
    EXPECT_EQ(firstWeekendDay(), 5);
  }
  ScopedHooks later(weekendHook("1,2"));
  // The new hook would give 1 and 2, but the kept pair is returned without asking it.
  EXPECT_EQ(firstWeekendDay(), 5);
  EXPECT_EQ(secondWeekendDay(), 6);
  EXPECT_EQ(loadWeekendDays(1), 2);  // an explicit load asks again
}

// The search starts on the day after the given one. In the case across months it leaves Friday 25
// December, passes the weekend, the break up to Friday 1 January and the weekend after it, and
// stops on Monday 4 January, written {99, 0, 3}.
TEST_F(HolidayTest, NextWorkdaySkipsWeekendsAndDaysOff) {
  struct Case {
    const char* name;
    const char* weekend;
    std::vector<Holiday> holidays;
    DateTriple from;
    DateTriple want;
  } cases[] = {
      // Friday 18 December 1998; Monday the 21st is a day off.
      {"Friday before a Monday holiday",
       "",
       {holidayOn("Day off", "12/21/1998")},
       {98, 11, 17},
       {98, 11, 21}},
      {"Friday, nothing off", "", {}, {98, 11, 17}, {98, 11, 20}},
      {"a working day is never its own answer", "", {}, {98, 11, 20}, {98, 11, 21}},
      {"working holiday", "", {holidayOn("Party", "12/21/1998", 1)}, {98, 11, 17}, {98, 11, 20}},
      {"Friday-Saturday weekend", "5,6", {}, {98, 11, 16}, {98, 11, 19}},
      {"across months",
       "",
       {holidayOn("Break", "12/28/1998 - 1/1/1999")},
       {98, 11, 24},
       {99, 0, 3}},
      {"stops at the last date held",
       "",
       {holidayOn("Off", "12/31/2035")},
       {135, 11, 27},
       {135, 11, 30}},
      {"from the last date held", "", {}, {135, 11, 30}, {135, 11, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This drops the weekend days kept from the previous case, so that the hook set below is asked
    // again.
    resetHolidays();
    holidayTables().shared = c.holidays;
    ScopedHooks hooks(weekendHook(c.weekend));
    // The search writes its answer through the pointers, so it works on a copy of the constant
    // case.
    DateTriple d = c.from;
    // The result is 1 even when the search ends on 31 December 2035. That is the last date held,
    // so it is returned although it is a day off or the very day the search began on.
    EXPECT_EQ(nextWorkday(&d.year, &d.month, &d.day), 1);
    // Comparing the three numbers as vectors prints the whole date when a case fails.
    EXPECT_EQ(std::vector<int>({d.year, d.month, d.day}),
              std::vector<int>({c.want.year, c.want.month, c.want.day}));
  }
}

// The test clock wraps dates within their year, so a year without a working
// day must still end the search.
TEST_F(HolidayTest, NextWorkdayEndsWhenTheTestClockWrapsTheYear) {
  holidayTables().shared = {holidayOn("All year", "1/1/2030 - 12/31/2030")};
  ProgramHooks h;
  // A nonzero answer from this hook turns the test clock on.
  h.clockShiftTest = [] { return 1; };
  ScopedHooks hooks(std::move(h));
  // The search begins on 11 June 2030. After 31 December it comes back to January of the same
  // year, where every day is off too, so it cannot end by finding a working day. Only the year of
  // the result is checked, not the day it stops on.
  DateTriple d{130, 5, 10};
  EXPECT_EQ(nextWorkday(&d.year, &d.month, &d.day), 1);
  EXPECT_EQ(d.year, 130);
}

TEST_F(HolidayTest, WorkingHoursOfADay) {
  TimeRange hours;
  MakeTimeValue(&hours.start, 98, 11, 0, 9, 30, 0);
  MakeTimeValue(&hours.end, 98, 11, 0, 18, 15, 30);
  // Without a range the working day runs from 8 * 3600 = 28800 to 17 * 3600 = 61200, that is from
  // 08:00 to 17:00.
  EXPECT_EQ(workStartSeconds(nullptr), 28800);
  EXPECT_EQ(workEndSeconds(nullptr), 61200);
  EXPECT_EQ(workStartSeconds(&hours), 34200);
  // Only the time of day counts, not the date: 18:15:30 is 18 * 3600 + 15 * 60 + 30 = 65730.
  EXPECT_EQ(workEndSeconds(&hours), 65730);
  EXPECT_EQ(secondsOfDay(hours.start), 34200);
}

TEST_F(HolidayTest, ListsAreSortedCopiedEditedAndCompared) {
  HolidayList list = {holidayOn("C", "3/1/1999"), holidayOn("A", "1/1/1999"),
                      holidayOn("B", "3/1/1999"), holidayOn("Z", "1/1/1998")};
  // The sort goes by start and keeps the given order of equal starts: C and B both begin on
  // 3/1/1999, and C stays before B although its name sorts later.
  sortHolidays(list);
  std::vector<std::string> names;
  for (const Holiday& h : list) names.push_back(*h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z", "A", "C", "B"}));
  EXPECT_EQ(compareHolidayStart(list[0], list[1]), -1);
  EXPECT_EQ(compareHolidayStart(list[2], list[3]), 0);
  EXPECT_EQ(compareHolidayStart(list[3], list[0]), 1);

  HolidayList copy = dupHolidayList(list);
  EXPECT_EQ(compareHolidayLists(copy, list), 0);
  // The returned reference is to the element inside the list, so it is checked before the list is
  // changed again.
  Holiday& added = appendHoliday(copy, holidayOn("D", "4/1/1999"));
  EXPECT_EQ(added.name, "D");
  // Lists of different length differ, even when one is the beginning of the other.
  EXPECT_EQ(compareHolidayLists(copy, list), -1);
  EXPECT_EQ(removeHoliday(copy, 4), 0);
  EXPECT_EQ(compareHolidayLists(copy, list), 0);
  // Removal closes the gap: with A gone from place 1, C moves up into it, and three holidays are
  // left.
  EXPECT_EQ(removeHoliday(copy, 1), 0);
  EXPECT_EQ(*copy[1].name, "C");
  EXPECT_EQ(compareHolidayLists(copy, list), -1);
  // With three holidays left, place 3 is just past the end. A place outside the list is refused
  // and the list stays as it is.
  EXPECT_EQ(removeHoliday(copy, 3), -1);
  EXPECT_EQ(removeHoliday(copy, -1), -1);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(compareHoliday(dupHoliday(list[0]), list[0]), 0);

  struct Case {
    const char* name;
    Holiday other;
    int want;
  } cases[] = {
      {"equal", holidayOn("X", "5/1/1999"), 0},
      {"other name", holidayOn("Y", "5/1/1999"), -1},
      {"other kind", holidayOn("X", "5/1/1999", 1), -1},
      {"other end", holidayOn("X", "5/1/1999 - 5/2/1999"), -1},
      {"unnamed",
       [] {
         // An absent name is a difference of its own, so the comparison has to cope with a missing
         // name on either side.
         Holiday h = holidayOn("X", "5/1/1999");
         h.name.reset();
         return h;
       }(),
       -1},
  };
  const Holiday base = holidayOn("X", "5/1/1999");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compareHoliday(base, c.other), c.want);
    // The result says only equal or different: -1 comes back whichever way round the two are
    // given, so this comparison cannot be used for sorting.
    EXPECT_EQ(compareHoliday(c.other, base), c.want);
  }
  EXPECT_EQ(compareHoliday(newHoliday(), newHoliday()), 0);
}

// A holiday that could not be read back is left out when writing: the fresh one, the one whose
// dates were not understood, and the one whose name is blank once its star is replaced. Three of
// the six remain.
TEST_F(HolidayTest, WrittenListsReadBackAsTheSameHolidays) {
  HolidayList list = {holidayOn("Christmas", "12/24/1998 - 12/26/1998"),
                      holidayOn("Office party", "12/22/1998", 1), newHoliday(),
                      holidayOn("No dates", "12-25-1998")};
  Holiday odd = holidayOn("odd", "1/1/1999");
  // The name is joined from pieces because a literal would end at the zero byte. The star, line
  // feed, carriage return and zero byte would break the line format, so each becomes one blank,
  // which explains the two blanks before "end".
  odd.name = std::string("Star*and\nline\r", 14) + std::string(1, '\0') + "end";
  list.push_back(odd);
  Holiday blank = holidayOn("*", "1/2/1999");
  list.push_back(blank);
  const std::string text = formatHolidays(list);
  EXPECT_EQ(text,
            "Christmas*nonworkday:\t12/24/1998 - 12/26/1998\n"
            "Office party*workday:\t12/22/1998 - 12/22/1998\n"
            "Star and line  end*nonworkday:\t1/1/1999 - 1/1/1999\n");
  LogCapture log;
  HolidayList back = parseHolidays(text);
  // What the writer produces must be readable without a single skipped line.
  EXPECT_EQ(log.text(), "");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(compareHoliday(back[0], list[0]), 0);
  EXPECT_EQ(compareHoliday(back[1], list[1]), 0);
  // Only the cleaned name comes back, so this holiday is compared by parts and not with the
  // original.
  EXPECT_EQ(back[2].name, "Star and line  end");
  EXPECT_EQ(daysOf(back[2]), "1/1/1999-1/1/1999");
  EXPECT_EQ(formatHolidays({}), "");
}

// Files below a temporary installation root and a temporary HOME; the main
// database is here or (remote) behind a fake server.
class HolidayFilesTest : public HolidayTest {
 protected:
  // The remote calls capture this object and are handed over while it is still being built. That
  // works because they touch only members declared before domains_, which are built earlier and
  // destroyed later than it.
  HolidayFilesTest() : domains_(serverCalls()) {}

  RemoteCalls serverCalls() {
    RemoteCalls c;
    c.RemReadArray = [this](dbdom*, const std::string& name) {
      // Each request is recorded by name, so a test can tell that the server was asked, how often
      // and for which file.
      asked_.push_back(name);
      return serverText_;
    };
    c.RemWriteArray = [this](dbdom*, const std::string& name, std::string_view text) {
      asked_.push_back(name);
      // The text arrives as a view of the caller's memory, so it is copied to be compared after
      // the call has returned.
      written_.emplace_back(text);
      return writeResult_;
    };
    return c;
  }
  void selectMain(bool remote) {
    dbdom* d = newdbdom("");
    // The host is set before the domains are initialised with this one. Without a host the main
    // database is the local one below the temporary root.
    if (remote) setdbdomhost(d, "calserver:2");
    initdbdoms(d);
  }
  void writeShared(const std::string& name, const std::string& text) {
    // writeFile makes the missing directories itself, which the code under test does not do when
    // it writes.
    writeFile(domains_.path("db/database/" + name), text);
  }
  std::string personalFile() const { return home_ / ".tallyra/holidays"; }

  std::vector<std::string> asked_;
  std::vector<std::string> written_;
  // Left at its default, this is a server that gave no answer, which loading treats as a failure.
  RemoteAnswer<std::string> serverText_;
  int writeResult_ = 0;
  ScopedDomains domains_;
  TempDir home_;
  // This comes after home_ because it reads that directory's path when it is built; the variable
  // is also restored before the directory goes.
  ScopedEnv homeEnv_{"HOME", home_.path().c_str()};
};

TEST_F(HolidayFilesTest, TheSharedFileFollowsTheLanguage) {
  selectMain(false);
  writeShared("holidays", "Plain*nonworkday: 1/1/1999\n");
  for (const char* language : {"De", "Es", "Fr", "No", "It"})
    writeShared(std::string("holidays.") + language,
                std::string(language) + "*nonworkday: 1/1/1999\n");
  // En_US uses the file without a suffix, so this one exists only to show that it is not picked.
  writeShared("holidays.En_US", "Suffixed*nonworkday: 1/1/1999\n");
  // Read as a path, "holidays.De/../../../secret" would lead up to this file. Only an exact known
  // language gets a suffix; other texts, even "de" in small letters, fall back to the plain file.
  writeFile(domains_.path("secret"), "Secret*nonworkday: 1/1/1999\n");
  struct Case {
    const char* language;
    const char* path;
    const char* holiday;
  } cases[] = {
      {nullptr, "db/database/holidays", "Plain"},
      {"En_US", "db/database/holidays", "Plain"},
      {"De", "db/database/holidays.De", "De"},
      {"Es", "db/database/holidays.Es", "Es"},
      {"Fr", "db/database/holidays.Fr", "Fr"},
      {"No", "db/database/holidays.No", "No"},
      {"It", "db/database/holidays.It", "It"},
      {"de", "db/database/holidays", "Plain"},
      {"/../../secret", "db/database/holidays", "Plain"},
      {"De/../../../secret", "db/database/holidays", "Plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "(none)");
    setHolidayLanguage(c.language);
    EXPECT_EQ(sharedHolidaysPath(), c.path);
    ASSERT_EQ(loadHolidayTables(c.language), 0);
    std::int32_t workday = -1;
    // 99, 0, 0 is 1 January 1999, the date in each of the files, so the name found tells which
    // file was read.
    EXPECT_EQ(findHoliday(99, 0, 0, &workday), c.holiday);
  }
}

// The two files fail independently: when one cannot be read the result is -1, yet the other is
// still loaded.
TEST_F(HolidayFilesTest, MissingFilesAreNoHolidaysAndUnreadableOnesAFailure) {
  selectMain(false);
  enum Kind { kMissing, kEmpty, kText, kDirectory };
  struct Case {
    const char* name;
    Kind shared;
    Kind personal;
    int want;
    size_t sharedCount, personalCount;
    const char* logged;  // null: nothing logged
  } cases[] = {
      {"both missing", kMissing, kMissing, 0, 0, 0, nullptr},
      {"both empty", kEmpty, kEmpty, 0, 0, 0, nullptr},
      {"both there", kText, kText, 0, 2, 2, nullptr},
      {"shared only", kText, kMissing, 0, 2, 0, nullptr},
      {"shared unreadable", kDirectory, kText, -1, 0, 2,
       "cannot read the holidays file db/database/holidays"},
      {"personal unreadable", kText, kDirectory, -1, 2, 0, "/.tallyra/holidays"},
  };
  const std::string text = "B*nonworkday: 2/1/1999\nA*nonworkday: 1/1/1999\n";
  auto place = [&](Kind kind, const std::string& path) {
    std::error_code ignored;
    // The previous case may have left a file or a directory here, and a leftover would turn a
    // missing file into a present one.
    fs::remove_all(path, ignored);
    if (kind == kEmpty) writeFile(path, "");
    if (kind == kText) writeFile(path, text);
    // A directory in the file's place exists but cannot be read as text, which gives a failure
    // that does not depend on the user's permissions.
    if (kind == kDirectory) fs::create_directories(path);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.shared, domains_.path("db/database/holidays"));
    place(c.personal, personalFile());
    // This entry must be gone after every load, including those where the shared file is missing
    // or unreadable.
    holidayTables().shared = {holidayOn("stale", "1/1/1999")};
    LogCapture log;
    EXPECT_EQ(loadHolidayTables("En_US"), c.want);
    EXPECT_EQ(holidayTables().shared.size(), c.sharedCount);
    EXPECT_EQ(holidayTables().personal.size(), c.personalCount);
    if (c.sharedCount > 0) {
      EXPECT_EQ(holidayTables().shared[0].name, "A");  // sorted
    }
    if (c.logged == nullptr) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    if (c.sharedCount == 0 && c.personalCount == 0) {
      // Days 3 to 7 counted from 0 are Monday 4 to Friday 8 January 1999, which are working days
      // when there are no holidays.
      for (int day = 0; day < 5; ++day) EXPECT_EQ(isWorkday(99, 0, 3 + day), 1) << day;
    }
  }
}

// The personal file lies in a user's home, where anything may be put in its
// place: only a regular file of a sensible size is read; anything else is a
// failure at once (a FIFO must not stall, a device or a huge file not swamp).
TEST_F(HolidayFilesTest, APersonalFileThatIsNoPlainFileIsRefused) {
  selectMain(false);
  const std::string text = "A*nonworkday: 1/1/1999\n";
  const std::string other = domains_.path("other-holidays");
  writeFile(other, text);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;
    bool read;
  } const cases[] = {
      {"plain file", [&](const std::string& path) { writeFile(path, text); }, true},
      {"plain file at the largest size",
       [&](const std::string& path) {
         writeFile(path, text);
         // Growing the file fills it up with zero bytes, so the check below compares only its
         // beginning. A file of exactly the largest size is still accepted; one byte more is
         // refused.
         fs::resize_file(path, HOLIDAY_FILE_MAX_BYTES);
       },
       true},
      {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
      {"link to a file", [&](const std::string& path) { fs::create_symlink(other, path); }, false},
      {"link to a device", [](const std::string& path) { fs::create_symlink("/dev/zero", path); },
       false},
      {"file above the largest size",
       [&](const std::string& path) {
         writeFile(path, text);
         fs::resize_file(path, HOLIDAY_FILE_MAX_BYTES + 1);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // For a link this removes the link itself, not the file or device it points to.
    fs::remove_all(personalFile(), ignored);
    // Making a FIFO or a link does not create the directory above it, so it has to be there first.
    fs::create_directories(fs::path(personalFile()).parent_path());
    c.place(personalFile());
    // The 1 marks a plain path outside the database; the shared file is read by its database name
    // with 0.
    const std::optional<std::string> read = readHolidayFile(personalFile(), 1);
    EXPECT_EQ(read.has_value(), c.read);
    if (read) {
      EXPECT_TRUE(read->starts_with(text));
    }
  }
}

// Only a file that is known to be absent counts as no holidays.
TEST_F(HolidayFilesTest, AFileThatCannotBeLookedUpIsAFailure) {
  selectMain(false);
  SystemCalls calls;
  // EIO says nothing about whether the file exists, so it must not be taken for a missing file,
  // which would count as having no holidays.
  calls.stat = [](const char*, struct stat*) { return failWith(EIO); };
  ScopedSystemCalls failing(std::move(calls));
  LogCapture log;
  EXPECT_EQ(readHolidayFile("db/database/holidays", 0), std::nullopt);
  EXPECT_EQ(readHolidayFile(personalFile(), 1), std::nullopt);
  EXPECT_EQ(loadHolidayTables(nullptr), -1);
}

// The web agent reloads for every request: each reload replaces both lists
// (never adds to them), reads the files as they are now, and keeps the
// language that was set before it.
TEST_F(HolidayFilesTest, EveryReloadReplacesTheListsWithTheFilesAsTheyAreNow) {
  selectMain(false);
  setHolidayLanguage("De");
  // This file would be read if a reload fell back to the default language.
  writeShared("holidays", "English*nonworkday: 1/1/1999\n");
  // The first two cases are the same on purpose: a reload that added to the lists would show each
  // name twice the second time. Names are expected in order of date, not in the order of the file.
  struct Case {
    const char* shared;    // holidays.De
    const char* personal;  // null: no personal file
    std::vector<std::string> sharedNames, personalNames;
  } cases[] = {
      {"B*nonworkday: 2/1/1999\nA*nonworkday: 1/1/1999\n",
       "P*workday: 3/1/1999\n",
       {"A", "B"},
       {"P"}},
      {"B*nonworkday: 2/1/1999\nA*nonworkday: 1/1/1999\n",
       "P*workday: 3/1/1999\n",
       {"A", "B"},
       {"P"}},
      {"C*nonworkday: 5/1/1999\n", "R*workday: 4/1/1999\nQ*workday: 3/1/1999\n", {"C"}, {"Q", "R"}},
      {"", nullptr, {}, {}},
  };
  auto names = [](const HolidayList& list) {
    std::vector<std::string> out;
    for (const Holiday& h : list) out.push_back(h.name.value_or("(none)"));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shared);
    writeShared("holidays.De", c.shared);
    std::error_code ignored;
    // The last case has no personal file, so the one from the case before must be removed first.
    fs::remove(personalFile(), ignored);
    if (c.personal) writeFile(personalFile(), c.personal);
    ASSERT_EQ(reloadHolidays(), 0);
    EXPECT_EQ(sharedHolidaysPath(), "db/database/holidays.De");
    EXPECT_EQ(names(holidayTables().shared), c.sharedNames);
    EXPECT_EQ(names(holidayTables().personal), c.personalNames);
  }
}

TEST_F(HolidayFilesTest, WithoutHomeThereIsNoPersonalFile) {
  selectMain(false);
  writeShared("holidays", "A*nonworkday: 1/1/1999\n");
  // This takes HOME away until the test ends. Having no home is not an error: there is just no
  // personal path, and loading still succeeds with the shared list.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(personalHolidaysPath(), std::nullopt);
  EXPECT_EQ(loadHolidayTables(nullptr), 0);
  EXPECT_EQ(holidayTables().shared.size(), 1u);
  EXPECT_TRUE(holidayTables().personal.empty());
}

TEST_F(HolidayFilesTest, PersonalHolidaysOverrideSharedOnes) {
  selectMain(false);
  writeShared("holidays.De", "Weihnachten*nonworkday: 12/25/1998\nNeujahr*nonworkday: 1/1/1999\n");
  writeFile(personalFile(), "Working Christmas*workday: 12/25/1998\n");
  ASSERT_EQ(loadHolidayTables("De"), 0);
  std::int32_t workday = -1;
  EXPECT_EQ(findHoliday(98, 11, 24, &workday), "Working Christmas");
  EXPECT_EQ(workday, 1);
  // 25 December 1998 is a Friday, so with the shared list alone it would be a day off. The
  // personal entry turns it into a working day.
  EXPECT_EQ(isWorkday(98, 11, 24), 1);
  EXPECT_EQ(findHoliday(99, 0, 0, &workday), "Neujahr");
  EXPECT_EQ(workday, 0);
  EXPECT_EQ(isWorkday(99, 0, 0), 0);
}

// A program serving many users reads the personal holidays of the user it
// serves, never those of its own HOME; an unreadable file of that user is a
// failure that leaves him no personal holidays and the shared ones loaded.
TEST_F(HolidayFilesTest, PersonalHolidaysOfTheServedUser) {
  selectMain(false);
  writeShared("holidays", "Shared*nonworkday: 1/1/1999\n");
  writeFile(personalFile(), "Daemon's own*nonworkday: 2/1/1999\n");
  TempDir ann, unreadable;
  writeFile(ann / ".tallyra/holidays", "Ann's day*nonworkday: 3/1/1999\n");
  // A directory stands where this user's file should be, so it is there but cannot be read.
  fs::create_directories(unreadable / ".tallyra/holidays");
  struct Case {
    const char* name;
    std::optional<std::string> home;
    int want;
    std::vector<std::string> personal;
  } const cases[] = {
      {"served user", ann.path(), 0, {"Ann's day"}},
      {"no home", std::nullopt, 0, {}},
      {"empty home", std::string(), 0, {}},
      {"unreadable", unreadable.path(), -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent or empty home means that the served user has no personal holidays. It does not
    // bring back the program's own HOME.
    setPersonalHolidaysHome(c.home);
    LogCapture log;
    EXPECT_EQ(loadHolidayTables(nullptr), c.want);
    std::vector<std::string> personal;
    for (const Holiday& h : holidayTables().personal) personal.push_back(h.name.value_or(""));
    EXPECT_EQ(personal, c.personal);
    EXPECT_EQ(holidayTables().shared.size(), 1u);
    // 99, 1, 0 is 1 February 1999, the date that only the program's own personal file has. The
    // lookup takes a null pointer when the workday flag is not wanted.
    EXPECT_EQ(findHoliday(99, 1, 0, nullptr), std::nullopt);  // never the daemon's own
    EXPECT_EQ(log.text().empty(), c.want == 0) << log.text();
  }
  // The personal list alone follows the next user.
  setPersonalHolidaysHome(ann.path());
  EXPECT_EQ(reloadPersonalHolidays(), 0);
  EXPECT_EQ(findHoliday(99, 2, 0, nullptr), "Ann's day");
  EXPECT_EQ(holidayTables().shared.size(), 1u);
  // The reset also forgets the served user's home, so the personal path follows HOME again.
  resetHolidays();
  EXPECT_EQ(personalHolidaysPath(), personalFile());
}

// The personal file is a plain file at its own path: a ':' or '\\' in HOME is
// part of the name, not a database separator.
TEST_F(HolidayFilesTest, APersonalFileIsReadAtItsOwnPath) {
  selectMain(false);
  for (const char* dir : {"home:with colon", "home\\with backslash"}) {
    SCOPED_TRACE(dir);
    // This clears the list from the previous directory, so the lookup at the end can be answered
    // only by this one's file.
    resetHolidays();
    const std::string home = home_ / dir;
    writeFile(home + "/.tallyra/holidays", "Mine*nonworkday: 1/1/1999\n");
    ScopedEnv homeEnv("HOME", home.c_str());
    ASSERT_EQ(personalHolidaysPath(), home + "/.tallyra/holidays");
    EXPECT_EQ(readHolidayFile(*personalHolidaysPath(), 1), "Mine*nonworkday: 1/1/1999\n");
    EXPECT_EQ(loadHolidayTables(nullptr), 0);
    EXPECT_EQ(findHoliday(99, 0, 0, nullptr), "Mine");
  }
}

TEST_F(HolidayFilesTest, ARemoteDatabasesFileComesFromItsServer) {
  selectMain(true);
  struct Case {
    const char* name;
    RemoteAnswer<std::string> answer;
    int want;
    size_t count;
  } cases[] = {
      {"text", {RemoteStatus::kAnswered, "A*nonworkday: 1/1/1999\n"}, 0, 1},
      {"no such file (empty text)", {RemoteStatus::kAnswered, ""}, 0, 0},
      {"no answer", {}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    serverText_ = c.answer;
    LogCapture log;
    EXPECT_EQ(loadHolidayTables("Fr"), c.want);
    // The server is asked exactly once, and by the name with the language's suffix. The personal
    // file is not requested from it.
    EXPECT_EQ(asked_, std::vector<std::string>{"db/database/holidays.Fr"});
    // An empty answer is success without holidays, as for a missing local file, while no answer at
    // all is a failure. Both leave the list empty, so only the result and the log tell them apart.
    EXPECT_EQ(holidayTables().shared.size(), c.count);
    EXPECT_EQ(log.text().find("cannot read") != std::string::npos, c.want != 0);
  }
}

TEST_F(HolidayFilesTest, WritingReplacesTheFileWholeOrReportsFailure) {
  const HolidayList list = {holidayOn("Christmas", "12/25/1998")};
  const std::string text = "Christmas*nonworkday:\t12/25/1998 - 12/25/1998\n";
  selectMain(false);
  writeShared("holidays", "old\n");
  EXPECT_EQ(writeHolidayFile("db/database/holidays", list, 0), 0);
  EXPECT_EQ(readFile(domains_.path("db/database/holidays")), text);
  // The written file can be read and written by its owner and by nobody else.
  EXPECT_EQ(fs::status(domains_.path("db/database/holidays")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(writeHolidayFile(personalFile(), list, 1), -1);  // no .tallyra yet
  fs::create_directories(home_ / ".tallyra");
  EXPECT_EQ(writeHolidayFile(personalFile(), list, 1), 0);
  EXPECT_EQ(readFile(personalFile()), text);
  // The text just written is accepted by the reader's own checks for a personal file.
  EXPECT_EQ(readHolidayFile(personalFile(), 1), text);

  // The local main database is released before a remote one is set up in its place.
  freealldbdoms(1);
  selectMain(true);
  EXPECT_EQ(writeHolidayFile("db/database/holidays.De", list, 0), 0);
  // The server gets the same complete text that a local file would hold, in a single call.
  EXPECT_EQ(written_, std::vector<std::string>{text});
  // A failure reported by the server has to reach the caller as -1.
  writeResult_ = -1;
  EXPECT_EQ(writeHolidayFile("db/database/holidays.De", list, 0), -1);
}

}  // namespace
}  // namespace tallro
