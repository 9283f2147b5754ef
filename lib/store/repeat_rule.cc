#include "store/repeat_rule.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "directory/holidays.h"
#include "runtime/calendar_dates.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/option_files.h"
#include "runtime/parse_number.h"

namespace tallro {
namespace {

constexpr int kLastYear = 135;  // 2035: stepping never passes 31 December of it
constexpr int kMonthlyWeeks = 5;

// Months of one period of the monthly family, by type.
int periodMonths(int type) {
  switch (type) {
    case REPEAT_MONTHLY:
      return 1;
    case REPEAT_BIMONTHLY:
      return 2;
    case REPEAT_QUARTERLY:
      return 3;
    case REPEAT_HALFYEAR:
      return 6;
    default:
      return 12;
  }
}

bool hasBit(std::int32_t mask, int bit) {
  return ((static_cast<std::uint32_t>(mask) >> bit) & 1u) != 0;
}

// Weekday (0 = Sunday) of a date; year since 1900, mday from 1.
int weekdayOf(int year, int month, int mday) {
  // Days since 1970-01-01 (a Thursday) by the civil calendar.
  int y = year + 1900;
  const int m = month + 1;
  if (m <= 2) --y;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  const int dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + mday - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  const long long days = static_cast<long long>(era) * 146097 + dayOfEra - 719468;
  return static_cast<int>(((days + 4) % 7 + 7) % 7);
}

void fixWeekday(struct tm* date) {
  date->tm_wday = weekdayOf(date->tm_year, date->tm_mon, date->tm_mday);
}

// One day on; false (the date unchanged) at or after 31 December 2035.
bool advanceDays(struct tm* date, int days) {
  for (int i = 0; i < days; ++i) {
    if (date->tm_year > kLastYear ||
        (date->tm_year == kLastYear && date->tm_mon == 11 && date->tm_mday >= 31)) {
      return false;
    }
    if (++date->tm_mday > DaysInMonth(date->tm_year, date->tm_mon)) {
      date->tm_mday = 1;
      if (++date->tm_mon > 11) {
        date->tm_mon = 0;
        ++date->tm_year;
      }
    }
    date->tm_wday = (date->tm_wday + 1) % 7;
  }
  return true;
}

// The 1st of the month `months` on; false (the date unchanged) past 2035.
bool moveToMonth(struct tm* date, int months) {
  const int total = date->tm_year * 12 + date->tm_mon + months;
  if (total / 12 > kLastYear) return false;
  date->tm_year = total / 12;
  date->tm_mon = total % 12;
  date->tm_mday = 1;
  fixWeekday(date);
  return true;
}

bool workday(const struct tm* date) {
  return repeatIsWorkday(date->tm_year, date->tm_mon, date->tm_mday - 1) != 0;
}

// The first day of the month on or after `from` that the monthly rule names;
// 0 when none.
int firstMonthlyDay(int year, int month, int from, const RepeatRule* rule) {
  const int length = DaysInMonth(year, month);
  int best = 0;
  auto consider = [&](int day) {
    if (day >= from && day >= 1 && day <= length && (best == 0 || day < best)) best = day;
  };
  if ((rule->flags & REPEAT_DATES) != 0) {
    for (int day = 1; day <= 31; ++day)
      if (hasBit(rule->dayMask, day - 1)) consider(day);
    if (hasBit(rule->dayMask, 31)) consider(length);
    return best;
  }
  const bool fromEnd = (rule->flags & REPEAT_LAST) != 0;
  const int firstWeekday = weekdayOf(year, month, 1);
  const int lastWeekday = weekdayOf(year, month, length);
  for (int weekday = 0; weekday < 7; ++weekday) {
    if (!hasBit(rule->dayMask, weekday)) continue;
    for (int week = 0; week < kMonthlyWeeks; ++week) {
      if (!hasBit(rule->weekMask, week)) continue;
      if (fromEnd) {
        consider(length - (lastWeekday - weekday + 7) % 7 - 7 * week);
      } else {
        consider(1 + (weekday - firstWeekday + 7) % 7 + 7 * week);
      }
    }
  }
  return best;
}

int stepWeekly(struct tm* date, const RepeatRule* rule, int step, int search) {
  const bool everySecond = rule->type == REPEAT_BIWEEKLY;
  // A new week began: B skips the one after it.
  if (step != 0 && date->tm_wday == 0 && everySecond && !advanceDays(date, 7)) return 0;
  if (step == 0 && !search) return 1;
  // Each pass moves on by a week or two; the end of 2035 ends the search.
  for (;;) {
    for (int weekday = date->tm_wday; weekday < 7; ++weekday) {
      if (hasBit(rule->dayMask, weekday)) return advanceDays(date, weekday - date->tm_wday) ? 1 : 0;
    }
    if (!advanceDays(date, 7 - date->tm_wday + (everySecond ? 7 : 0))) return 0;
  }
}

int stepMonthly(struct tm* date, const RepeatRule* rule, int step, int search) {
  const int period = periodMonths(rule->type);
  // A new month began: go on from the month a period after the last one.
  if (step != 0 && date->tm_mday == 1 && !moveToMonth(date, period - 1)) return 0;
  if (step == 0 && !search) return 1;
  // Each pass moves on by a period; the end of 2035 ends the search.
  for (;;) {
    const int day = firstMonthlyDay(date->tm_year, date->tm_mon, date->tm_mday, rule);
    if (day != 0) {
      date->tm_mday = day;
      fixWeekday(date);
      return 1;
    }
    if (!moveToMonth(date, period)) return 0;
  }
}

WorkdayTest& workdayTest() {
  static WorkdayTest test;
  return test;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void clearRepeat(RepeatRule* rule) { *rule = RepeatRule{}; }

void copyRepeat(RepeatRule* target, const RepeatRule* source) {
  target->type = source->type;
  target->flags = source->flags;
  target->weekMask = source->weekMask;
  target->dayMask = source->dayMask;
}

int sameRepeat(const RepeatRule* a, const RepeatRule* b) {
  return (a->type == b->type && a->flags == b->flags && a->weekMask == b->weekMask &&
          a->dayMask == b->dayMask)
             ? 1
             : 0;
}

std::string formatRepeat(const RepeatRule* rule) {
  if (rule->type <= REPEAT_NONE || rule->type > REPEAT_YEARLY) return {};
  std::string text(1, REPEAT_LETTERS[rule->type]);
  const std::pair<std::uint8_t, char> flags[] = {
      {REPEAT_PREVIOUS, 'P'}, {REPEAT_NEXT, 'N'}, {REPEAT_LAST, 'L'}, {REPEAT_DATES, 'D'}};
  for (const auto& [bit, letter] : flags)
    if ((rule->flags & bit) != 0) text += letter;
  text += ' ' + std::to_string(rule->weekMask) + ' ' + std::to_string(rule->dayMask);
  return text;
}

void parseRepeat(RepeatRule* rule, std::string_view text) {
  clearRepeat(rule);
  if (text.empty() || text[0] == '\0') return;
  const char* letter = std::strchr(REPEAT_LETTERS, text[0]);
  if (letter == nullptr) return;
  rule->type = static_cast<std::int8_t>(letter - REPEAT_LETTERS);
  // The number reader needs a terminated text.
  const std::string copy(text);
  const char* p = copy.c_str() + 1;
  const std::pair<char, std::uint8_t> flags[] = {
      {'P', REPEAT_PREVIOUS}, {'N', REPEAT_NEXT}, {'L', REPEAT_LAST}, {'D', REPEAT_DATES}};
  for (const auto& [flagLetter, bit] : flags) {
    if (*p == flagLetter) {
      rule->flags |= bit;
      ++p;
    }
  }
  while (isBlank(*p)) ++p;
  const std::int32_t weekMask = parseNumber(p);
  // The field is 16 bits: a wider number would be written back different.
  if (weekMask < INT16_MIN || weekMask > INT16_MAX) {
    logprintf("parseRepeat: week mask %d out of range in '%s', no repeat\n",
              static_cast<int>(weekMask), copy.c_str());
    clearRepeat(rule);
    return;
  }
  rule->weekMask = static_cast<std::int16_t>(weekMask);
  while (*p != '\0' && !isBlank(*p)) ++p;
  while (isBlank(*p)) ++p;
  rule->dayMask = parseNumber(p);
}

int nextOccurrence(struct tm* date, const RepeatRule* rule, int step, int search) {
  fixWeekday(date);
  if (step != 0 && !advanceDays(date, 1)) return 0;
  switch (rule->type) {
    case REPEAT_WORKDAY:
      // Bounded by the end of 2035 like every search.
      while (!workday(date)) {
        if (!advanceDays(date, 1)) return 0;
      }
      return 1;
    case REPEAT_WEEKLY:
    case REPEAT_BIWEEKLY:
      return stepWeekly(date, rule, step, search);
    case REPEAT_MONTHLY:
    case REPEAT_BIMONTHLY:
    case REPEAT_QUARTERLY:
    case REPEAT_HALFYEAR:
    case REPEAT_YEARLY:
      return stepMonthly(date, rule, step, search);
    default:  // N, D and types outside the letters
      return 1;
  }
}

void setRepeatWorkdayTest(WorkdayTest test) { workdayTest() = std::move(test); }

int repeatIsWorkday(int year, int month, int day) {
  if (workdayTest()) return workdayTest()(year, month, day);
  return isWorkday(year, month, day);
}

}  // namespace tallro
