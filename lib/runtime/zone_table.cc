/*
 * Expands the rule lines of one zone into dated transitions and finds the shift in force at a
 * given time. Build reads the names in TZ first, because addRule needs them to turn a zone token
 * into a shift; a rule line then yields at most one entry per year. ShiftAt searches the sorted
 * entries, and Localtime and Now rest on it. The tz functions share one table for the process,
 * built by the first tzLoadText.
 */
#include "runtime/zone_table.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/option_files.h"
#include "runtime/system_time.h"
#include "runtime/time_zones.h"

namespace tallro {
namespace {

constexpr int kFirstTableYear = 1970;  // earlier transitions start before the epoch
constexpr int kLastTableYear = 2035;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The signed decimal number at `pos` (0 when there is none), as atoi reads it;
// numbers beyond an int are held at its bounds.
int leadingInt(const std::string& text, size_t pos) {
  if (pos >= text.size()) return 0;
  const long value = std::strtol(text.c_str() + pos, nullptr, 10);
  return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

struct Field {
  int low;
  int high;
  bool range;
};

Field parseField(const std::string& token) {
  // The search starts at the second character, so a leading minus is a sign: "-5" is the number
  // -5, while "1-7" is a range from 1 to 7.
  const size_t dash = token.find('-', 1);
  if (dash == std::string::npos) {
    const int value = leadingInt(token, 0);
    return {value, value, false};
  }
  return {leadingInt(token.substr(0, dash), 0), leadingInt(token, dash + 1), true};
}

// Weekday (0 = Sunday) of a date from 1970 on; mday 1-based, mon 0-11.
int weekdayOf(int year, int mon, int mday) {
  struct tm broken = {};
  broken.tm_year = year;
  broken.tm_mon = mon;
  broken.tm_mday = mday;
  const std::int32_t days = mkgmtime(&broken) / 86400;
  return (days + 4) % 7;  // 1 January 1970 was a Thursday
}

}  // namespace

// For "PST8PDT" the two scans stop at index 4: the standard name is "PST8", number included, the
// daylight name "PDT" and the standard hours 8.
void ZoneTable::parseTz(const std::string& tz) {
  size_t pos = 0;
  while (pos < tz.size() && !isDigit(tz[pos])) ++pos;
  while (pos < tz.size() && !isLetter(tz[pos])) ++pos;
  if (pos >= tz.size()) return;  // no daylight name: every token gives shift 0
  hasNames_ = true;
  standardName_ = tz.substr(0, pos);
  daylightName_ = tz.substr(pos);
  size_t digits = 0;
  while (digits < tz.size() && isLetter(tz[digits])) ++digits;
  standardHours_ = leadingInt(tz, digits);
}

std::int32_t ZoneTable::TokenShift(const std::string& token) const {
  if (!hasNames_ || token == standardName_) return 0;
  // Any token but the standard name lands here; its number is read after as many characters as the
  // daylight name has. "PDT7" under "PST8PDT" gives 7 - 8 = -1 hour.
  const std::int64_t hours =
      static_cast<std::int64_t>(leadingInt(token, daylightName_.size())) - standardHours_;
  return static_cast<std::int32_t>(hours * 3600);
}

void ZoneTable::addRule(const std::vector<std::string>& fields) {
  const int minute = leadingInt(fields[0], 0);
  const int hour = leadingInt(fields[1], 0);
  const Field day = parseField(fields[2]);
  const int month = leadingInt(fields[3], 0);
  const Field year = parseField(fields[4]);
  const Field weekday = parseField(fields[5]);
  const std::int32_t shift = TokenShift(fields[6]);
  if (month < 1 || month > 12) return;
  if (day.range == weekday.range) return;  // no rule for a transition day
  const int lastYear = std::min(year.high, kLastTableYear);
  for (int y = std::max(year.low, kFirstTableYear); y <= lastYear; ++y) {
    const int length = DaysInMonth(y - 1900, month - 1);
    int mday = 0;
    if (day.range) {
      for (int d = std::max(day.low, 1); d <= std::min(day.high, length); ++d) {
        if (weekdayOf(y - 1900, month - 1, d) == weekday.low) {
          mday = d;
          break;
        }
      }
    } else if (day.low >= 1 && day.low <= length) {
      mday = day.low;
    }
    // The month has no such day, as with 29 February in a common year: the rule skips this year
    // only.
    if (mday == 0) continue;
    struct tm broken = {};
    broken.tm_min = minute;
    broken.tm_hour = hour;
    broken.tm_mday = mday;
    broken.tm_mon = month - 1;
    broken.tm_year = y - 1900;
    const std::int32_t start = mkgmtime(&broken);
    if (start < 0) continue;
    rules_.push_back({shift, start, y - 1900});
  }
}

int ZoneTable::Build(const std::string* text, const std::string& tz, int pivotYear) {
  if (built_) return loaded_;
  // Set before the text is looked at, so a null text also counts as the one build and a later call
  // with text changes nothing.
  built_ = true;
  if (text == nullptr) return loaded_;
  parseTz(tz);
  bool selected = false;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(pos, end - pos);
    pos = end + 1;
    const std::vector<std::string> tokens =
        line.starts_with("#") ? std::vector<std::string>() : SplitTokens(line.c_str(), " \t");
    if (tokens.size() == 1) {
      selected = tokens[0] == tz;
    } else if (tokens.size() == 7 && selected) {
      addRule(tokens);
    } else {
      selected = false;
    }
  }
  // ShiftAt compares neighbours in this order, so the order decides its answers. With pivot 1995
  // and entries for April and October of 1994 to 1996, the years run 1995, 1994, 1996; January
  // 1995 then falls between October 1994 and April 1996 and gets the shift of October 1994.
  std::stable_sort(rules_.begin(), rules_.end(), [pivotYear](const TzRule& a, const TzRule& b) {
    const int da = std::abs(a.year - pivotYear);
    const int db = std::abs(b.year - pivotYear);
    if (da != db) return da < db;
    return a.start < b.start;
  });
  loaded_ = rules_.empty() ? 0 : 1;
  return loaded_;
}

std::int32_t ZoneTable::ShiftAt(std::int32_t t) const {
  // The last entry has no successor, so it closes a pair but never supplies the shift itself.
  for (size_t i = 0; i + 1 < rules_.size(); ++i) {
    if (rules_[i].start <= t && rules_[i + 1].start > t) return rules_[i].shift;
  }
  return 0;
}

struct tm ZoneTable::Localtime(std::int32_t t) const {
  struct tm broken;
  if (!loaded_) {
    BreakDownTime(&t, &broken, 1);
    return broken;
  }
  const std::int32_t shift = ShiftAt(t);
  // In summer under "PST8PDT" this takes 28800 - 3600 = 25200 seconds off t, and the result broken
  // down as UTC reads as local time.
  const std::int32_t local = static_cast<std::int32_t>(
      static_cast<std::int64_t>(t) - (static_cast<std::int64_t>(standardHours_) * 3600 + shift));
  BreakDownTime(&local, &broken, 0);
  broken.tm_isdst = shift != 0 ? 1 : 0;
  return broken;
}

std::int32_t ZoneTable::Now(std::int32_t* out) const {
  std::int32_t now = static_cast<std::int32_t>(clockNow());
  if (loaded_) {
    struct tm system;
    BreakDownTime(&now, &system, 1);
    const bool systemDst = system.tm_isdst > 0;
    const std::int32_t shift = ShiftAt(now);
    // Where both sides share a standard offset, the move makes Localtime show the system's wall
    // clock. At 8 hours west, with daylight time in the system but not in the table, the system
    // shows t - 7 h and the table (t + 1 h) - 8 h, which is the same.
    if (systemDst && shift == 0) {
      now = static_cast<std::int32_t>(now + std::int64_t{3600});
    } else if (!systemDst && shift != 0) {
      now = static_cast<std::int32_t>(now - std::int64_t{3600});
    }
  }
  if (out) *out = now;
  return now;
}

namespace {

ZoneTable processTable;
int processTableCount = -1;  // -1 until the first load

}  // namespace

int tzLoadText(const std::string* text) {
  if (processTableCount == -1) {
    processTableCount = 0;
    const char* tz = std::getenv("TZ");
    const std::int32_t now = static_cast<std::int32_t>(clockNow());
    struct tm local;
    BreakDownTime(&now, &local, 1);
    processTable.Build(text, tz ? tz : "", local.tm_year);
    processTableCount = static_cast<int>(processTable.rules().size());
  }
  // Runs on later calls too, so the local offset is probed again after a change of TZ, while the
  // table keeps the zone of its first build.
  ResetZoneOffset();
  return processTable.loaded();
}

int tzTableBuilt() { return processTableCount != -1; }

std::int32_t tzShiftAt(std::int32_t t) { return processTable.ShiftAt(t); }

struct tm tzLocaltime(const std::int32_t* t) {
  return processTable.Localtime(*t);
}

std::int32_t tzNow(std::int32_t* out) { return processTable.Now(out); }

void resetZoneTableForTesting() {
  // Both resets are needed: Build does nothing once built_ is set, and tzLoadText does not call it
  // unless the count is -1.
  processTable = ZoneTable();
  processTableCount = -1;
}

}  // namespace tallro
