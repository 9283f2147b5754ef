#include "store/repeat_rule.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "directory/holidays.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_workdays.h"

namespace tallro {
namespace {

using testing::ScopedHooks;
using testing::ScopedWorkdays;

// A date as nextOccurrence takes it; month 1-12. The weekday is left wrong on
// purpose: the stepping works it out itself.
struct tm dateOf(int year, int month, int day) {
  struct tm date = {};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  date.tm_wday = 3;
  return date;
}

std::string text(const struct tm& date) {
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", date.tm_year + 1900, date.tm_mon + 1,
                date.tm_mday);
  return out;
}

// The first `n` occurrences from the date: step 0 with the search flag, then
// steps 1, 2, ... from each occurrence, as a series is generated; "none" once
// no occurrence is left.
std::vector<std::string> occurrences(const RepeatRule& rule, struct tm date, int n) {
  std::vector<std::string> out;
  for (int step = 0; step < n; ++step) {
    if (!nextOccurrence(&date, &rule, step, 1)) {
      out.push_back("none");
      break;
    }
    out.push_back(text(date));
  }
  return out;
}

TEST(RepeatRuleTest, SameRepeatComparesEveryField) {
  const RepeatRule base{5, 2 | 64, 1, 32};  // monthly, last Friday, next working day
  struct Case {
    const char* name;
    RepeatRule other;
    int same;
  };
  const Case cases[] = {
      {"equal", {5, 2 | 64, 1, 32}, 1},
      {"type", {6, 2 | 64, 1, 32}, 0},
      {"flags", {5, 2, 1, 32}, 0},
      {"week mask", {5, 2 | 64, 2, 32}, 0},
      {"day mask", {5, 2 | 64, 1, 33}, 0},
      {"day mask in the top bit", {5, 2 | 64, 1, static_cast<std::int32_t>(0x80000020u)}, 0},
      {"no repeat", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameRepeat(&base, &c.other), c.same);
    EXPECT_EQ(sameRepeat(&c.other, &base), c.same);
  }
  const RepeatRule none{};
  const RepeatRule alsoNone{};
  EXPECT_EQ(sameRepeat(&none, &alsoNone), 1);
}

TEST(RepeatRuleTest, CopyRepeatCopiesEveryField) {
  const RepeatRule source{5, 128, -1, static_cast<std::int32_t>(0x80004000u)};
  RepeatRule target{3, 1, 2, 10};
  copyRepeat(&target, &source);
  EXPECT_EQ(target.type, 5);
  EXPECT_EQ(target.flags, 128);
  EXPECT_EQ(target.weekMask, -1);
  EXPECT_EQ(target.dayMask, static_cast<std::int32_t>(0x80004000u));
  EXPECT_EQ(sameRepeat(&target, &source), 1);
}

TEST(RepeatRuleTest, TextFormReadsBackIntoTheRule) {
  struct Case {
    const char* text;
    RepeatRule rule;
  };
  const Case cases[] = {
      {"D 0 0", {REPEAT_DAILY, 0, 0, 0}},
      {"KN 0 0", {REPEAT_WORKDAY, REPEAT_NEXT, 0, 0}},
      {"W 0 10", {REPEAT_WEEKLY, 0, 0, 10}},
      {"BP 0 127", {REPEAT_BIWEEKLY, REPEAT_PREVIOUS, 0, 127}},
      {"MNL 1 32", {REPEAT_MONTHLY, REPEAT_NEXT | REPEAT_LAST, 1, 32}},
      {"MD 0 -2147467264", {REPEAT_MONTHLY, REPEAT_DATES, 0, -2147467264}},
      {"XPNLD -1 -1", {REPEAT_BIMONTHLY, 1 | 2 | 64 | 128, -1, -1}},
      {"QD 0 1", {REPEAT_QUARTERLY, REPEAT_DATES, 0, 1}},
      {"S 32767 64", {REPEAT_HALFYEAR, 0, 32767, 64}},
      {"AD 0 16777216", {REPEAT_YEARLY, REPEAT_DATES, 0, 16777216}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatRepeat(&c.rule), c.text);
    RepeatRule back{7, 7, 7, 7};
    parseRepeat(&back, c.text);
    EXPECT_EQ(sameRepeat(&back, &c.rule), 1);
  }
  const RepeatRule none{};
  EXPECT_EQ(formatRepeat(&none), "");
  const RepeatRule outside{12, 0, 1, 2};
  EXPECT_EQ(formatRepeat(&outside), "");
}

TEST(RepeatRuleTest, WeekMaskOutsideSixteenBitsIsNoRule) {
  struct Case {
    const char* text;
    bool kept;  // read as a rule and written back byte for byte
  };
  const Case cases[] = {
      {"M 32767 1", true},         {"M -32768 1", true}, {"M 32768 1", false},
      {"M -32769 1", false},       {"M 65537 1", false}, {"MD 2147483647 1", false},
      {"MD -2147483648 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::LogCapture log;
    RepeatRule rule{9, 1, 1, 1};
    parseRepeat(&rule, c.text);
    if (c.kept) {
      EXPECT_EQ(formatRepeat(&rule), c.text);
      EXPECT_EQ(log.text(), "");
    } else {
      const RepeatRule none{};
      EXPECT_EQ(sameRepeat(&rule, &none), 1);
      EXPECT_EQ(formatRepeat(&rule), "");
      EXPECT_NE(log.text().find("parseRepeat"), std::string::npos);
    }
  }
}

TEST(RepeatRuleTest, ParsingOddTexts) {
  struct Case {
    const char* text;
    RepeatRule rule;
  };
  const Case cases[] = {
      {"", {}},
      {"Z 1 2", {}},
      {"N 3 4", {REPEAT_NONE, 0, 3, 4}},
      // Flags only in the order P, N, L, D: the N after L starts the week mask.
      {"MLN 1 32", {REPEAT_MONTHLY, REPEAT_LAST, 0, 1}},
      {"MPP 1 2", {REPEAT_MONTHLY, REPEAT_PREVIOUS, 0, 1}},
      {"W 0x3 012", {REPEAT_WEEKLY, 0, 3, 10}},
      {"W\t 0 \t 10", {REPEAT_WEEKLY, 0, 0, 10}},
      {"W", {REPEAT_WEEKLY, 0, 0, 0}},
      {"W 5", {REPEAT_WEEKLY, 0, 5, 0}},
      {"W -0 +8", {REPEAT_WEEKLY, 0, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RepeatRule rule{9, 1, 1, 1};
    parseRepeat(&rule, c.text);
    EXPECT_EQ(rule.type, c.rule.type);
    EXPECT_EQ(rule.flags, c.rule.flags);
    EXPECT_EQ(rule.weekMask, c.rule.weekMask);
    EXPECT_EQ(rule.dayMask, c.rule.dayMask);
  }
  RepeatRule rule{9, 1, 1, 1};
  clearRepeat(&rule);
  const RepeatRule none{};
  EXPECT_EQ(sameRepeat(&rule, &none), 1);
}

TEST(RepeatRuleTest, SteppingGivesTheOccurrencesOfEachRule) {
  ScopedWorkdays workdays({{1998, 6, 2}});  // a Tuesday off
  const std::int32_t lastDay = INT32_MIN;   // bit 31
  struct Case {
    const char* name;
    RepeatRule rule;
    struct tm from;
    std::vector<std::string> dates;
  };
  const Case cases[] = {
      {"daily",
       {REPEAT_DAILY, 0, 0, 0},
       dateOf(1998, 5, 29),
       {"1998-05-29", "1998-05-30", "1998-05-31", "1998-06-01"}},
      {"working days skip the weekend and the day off",
       {REPEAT_WORKDAY, 0, 0, 0},
       dateOf(1998, 5, 29),
       {"1998-05-29", "1998-06-01", "1998-06-03", "1998-06-04"}},
      {"working days from a Saturday",
       {REPEAT_WORKDAY, 0, 0, 0},
       dateOf(1998, 5, 30),
       {"1998-06-01", "1998-06-03"}},
      {"weekly Monday and Wednesday from a Tuesday",
       {REPEAT_WEEKLY, 0, 0, 2 | 8},
       dateOf(1998, 6, 2),
       {"1998-06-03", "1998-06-08", "1998-06-10", "1998-06-15"}},
      {"every second week skips one",
       {REPEAT_BIWEEKLY, 0, 0, 2 | 8},
       dateOf(1998, 6, 2),
       {"1998-06-03", "1998-06-15", "1998-06-17", "1998-06-29"}},
      {"every second week from a Saturday",
       {REPEAT_BIWEEKLY, 0, 0, 1 << 6 | 2},
       dateOf(1998, 6, 6),
       {"1998-06-06", "1998-06-15", "1998-06-20", "1998-06-29"}},
      {"weekly with no day never occurs", {REPEAT_WEEKLY, 0, 0, 0}, dateOf(2035, 1, 1), {"none"}},
      {"last Sunday of the month",
       {REPEAT_MONTHLY, REPEAT_LAST, 1, 1},
       dateOf(1998, 5, 1),
       {"1998-05-31", "1998-06-28", "1998-07-26"}},
      {"last Friday, moved to the next working day",
       {REPEAT_MONTHLY, REPEAT_NEXT | REPEAT_LAST, 1, 32},
       dateOf(1998, 5, 1),
       {"1998-05-29", "1998-06-26", "1998-07-31"}},
      {"second to last Monday",
       {REPEAT_MONTHLY, REPEAT_LAST, 2, 2},
       dateOf(1998, 5, 1),
       {"1998-05-18", "1998-06-22", "1998-07-20"}},
      {"first and third Tuesday",
       {REPEAT_MONTHLY, 0, 1 | 4, 4},
       dateOf(1998, 6, 1),
       {"1998-06-02", "1998-06-16", "1998-07-07", "1998-07-21"}},
      {"fifth Monday skips the months without one",
       {REPEAT_MONTHLY, 0, 16, 2},
       dateOf(1998, 1, 1),
       {"1998-03-30", "1998-06-29", "1998-08-31", "1998-11-30"}},
      {"day 31 skips the shorter months",
       {REPEAT_MONTHLY, REPEAT_DATES, 0, 1 << 30},
       dateOf(1998, 1, 1),
       {"1998-01-31", "1998-03-31", "1998-05-31", "1998-07-31"}},
      {"the last day of each month",
       {REPEAT_MONTHLY, REPEAT_DATES, 0, lastDay},
       dateOf(1998, 1, 15),
       {"1998-01-31", "1998-02-28", "1998-03-31"}},
      {"the last day of February 2000",
       {REPEAT_MONTHLY, REPEAT_DATES, 0, lastDay},
       dateOf(2000, 2, 1),
       {"2000-02-29", "2000-03-31"}},
      {"the 15th and the last day",
       {REPEAT_MONTHLY, REPEAT_DATES, 0, -2147467264},
       dateOf(1998, 1, 1),
       {"1998-01-15", "1998-01-31", "1998-02-15", "1998-02-28"}},
      {"every second month",
       {REPEAT_BIMONTHLY, REPEAT_DATES, 0, 1 << 9},
       dateOf(1998, 1, 15),
       {"1998-03-10", "1998-05-10", "1998-07-10"}},
      {"every second month from its last day",
       {REPEAT_BIMONTHLY, REPEAT_DATES, 0, lastDay},
       dateOf(1998, 1, 31),
       {"1998-01-31", "1998-03-31", "1998-05-31"}},
      {"quarterly",
       {REPEAT_QUARTERLY, REPEAT_DATES, 0, 1},
       dateOf(1998, 1, 1),
       {"1998-01-01", "1998-04-01", "1998-07-01", "1998-10-01"}},
      {"half-yearly on the first Monday",
       {REPEAT_HALFYEAR, 0, 1, 2},
       dateOf(1998, 1, 1),
       {"1998-01-05", "1998-07-06", "1999-01-04"}},
      {"yearly",
       {REPEAT_YEARLY, REPEAT_DATES, 0, 1 << 24},
       dateOf(1998, 12, 1),
       {"1998-12-25", "1999-12-25", "2000-12-25"}},
      {"daily ends with 2035",
       {REPEAT_DAILY, 0, 0, 0},
       dateOf(2035, 12, 30),
       {"2035-12-30", "2035-12-31", "none"}},
      {"weekly ends with 2035",
       {REPEAT_WEEKLY, 0, 0, 8},
       dateOf(2035, 12, 20),
       {"2035-12-26", "none"}},
      {"monthly ends with 2035",
       {REPEAT_MONTHLY, REPEAT_DATES, 0, 1 << 14},
       dateOf(2035, 11, 1),
       {"2035-11-15", "2035-12-15", "none"}},
      {"yearly ends with 2035",
       {REPEAT_YEARLY, REPEAT_DATES, 0, 1 << 24},
       dateOf(2035, 12, 26),
       {"none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(occurrences(c.rule, c.from, static_cast<int>(c.dates.size())), c.dates);
  }
}

TEST(RepeatRuleTest, StepZeroWithoutSearchKeepsTheDate) {
  ScopedWorkdays workdays;
  struct Case {
    const char* name;
    RepeatRule rule;
    struct tm from;
    int step;
    int search;
    const char* date;
  };
  const Case cases[] = {
      {"weekly, no search", {REPEAT_WEEKLY, 0, 0, 2}, dateOf(1998, 6, 3), 0, 0, "1998-06-03"},
      {"weekly, search", {REPEAT_WEEKLY, 0, 0, 2}, dateOf(1998, 6, 3), 0, 1, "1998-06-08"},
      {"weekly, next step without search",
       {REPEAT_WEEKLY, 0, 0, 2},
       dateOf(1998, 6, 3),
       1,
       0,
       "1998-06-08"},
      {"monthly, no search",
       {REPEAT_MONTHLY, REPEAT_DATES, 0, 1},
       dateOf(1998, 6, 3),
       0,
       0,
       "1998-06-03"},
      {"daily, search", {REPEAT_DAILY, 0, 0, 0}, dateOf(1998, 6, 3), 0, 1, "1998-06-03"},
      {"working days move on also without search",
       {REPEAT_WORKDAY, 0, 0, 0},
       dateOf(1998, 6, 6),
       0,
       0,
       "1998-06-08"},
      {"not repeating, next step", {REPEAT_NONE, 0, 0, 0}, dateOf(1998, 6, 30), 1, 1, "1998-07-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct tm date = c.from;
    EXPECT_EQ(nextOccurrence(&date, &c.rule, c.step, c.search), 1);
    EXPECT_EQ(text(date), c.date);
    struct tm check = date;
    check.tm_hour = 12;
    timegm(&check);
    EXPECT_EQ(date.tm_wday, check.tm_wday);
  }
}

TEST(RepeatRuleTest, WeekendDaysComeFromTheHook) {
  struct Case {
    const char* name;
    std::string weekend;
    std::vector<int> workdays;  // June 7 to June 13, 1998: Sunday to Saturday
  };
  const Case cases[] = {
      {"none given: Saturday and Sunday", "", {0, 1, 1, 1, 1, 1, 0}},
      {"Friday and Saturday", "5,6", {1, 1, 1, 1, 1, 0, 0}},
      {"only one day given", "5", {0, 1, 1, 1, 1, 1, 0}},
      {"a negative first day keeps Sunday", "-1,3", {0, 1, 1, 0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHooks hooks;
    const std::string weekend = c.weekend;
    hooks.getWeekendDays = [weekend] { return weekend; };
    ScopedHooks scoped(hooks);
    resetHolidays();  // the weekend days are read once per process
    std::vector<int> got;
    for (int day = 6; day <= 12; ++day) got.push_back(repeatIsWorkday(98, 5, day));
    EXPECT_EQ(got, c.workdays);
  }
  resetHolidays();
}

TEST(RepeatRuleTest, TheWorkdayTestCanBeReplaced) {
  setRepeatWorkdayTest([](int, int, int day) { return day == 9 ? 1 : 0; });
  const RepeatRule rule{REPEAT_WORKDAY, 0, 0, 0};
  struct tm date = dateOf(1998, 6, 1);
  EXPECT_EQ(nextOccurrence(&date, &rule, 0, 0), 1);
  EXPECT_EQ(text(date), "1998-06-10");
  setRepeatWorkdayTest(nullptr);
  EXPECT_EQ(repeatIsWorkday(98, 5, 6), 0);  // a Sunday again
}

}  // namespace
}  // namespace tallro
