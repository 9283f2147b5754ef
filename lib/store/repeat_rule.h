// The repeat rule held inside every item; all zero = the item does not repeat.
// Its text form is the G line of an item record, and its stepping gives the
// dates of a series' occurrences, one after the other.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace tallro {

// Indices into REPEAT_LETTERS.
enum REPEAT_TYPE : std::int8_t {
  REPEAT_NONE = 0,
  REPEAT_DAILY = 1,      // D
  REPEAT_WORKDAY = 2,    // K: every working day
  REPEAT_WEEKLY = 3,     // W
  REPEAT_BIWEEKLY = 4,   // B: every second week
  REPEAT_MONTHLY = 5,    // M
  REPEAT_BIMONTHLY = 6,  // X
  REPEAT_QUARTERLY = 7,  // Q
  REPEAT_HALFYEAR = 8,   // S
  REPEAT_YEARLY = 9,     // A
};
inline constexpr const char* REPEAT_LETTERS = "NDKWBMXQSA";

enum REPEAT_FLAGS : std::uint8_t {
  REPEAT_PREVIOUS = 1,  // P: a non-working day moves to the previous working day
  REPEAT_NEXT = 2,      // N: to the next; with P, to the nearest (the earlier one first)
  REPEAT_LAST = 64,     // L: monthly weeks counted from the month's end
  REPEAT_DATES = 128,   // D: monthly day mask names days of the month
};

struct RepeatRule {
  std::int8_t type = 0;       // index into "NDKWBMXQSA"; outside 1..9 never steps
  std::uint8_t flags = 0;     // 1 = P, 2 = N, 64 = L, 128 = D
  std::int16_t weekMask = 0;  // monthly family without D: bit n = the (n+1)-th week
  std::int32_t dayMask = 0;   // weekdays (bits 0..6), or with D days of the month
                              // (bit d-1 = day d, bit 31 = the month's last day)
};

// All fields zero (type N).
void clearRepeat(RepeatRule* rule);
// Copies the rule field by field.
void copyRepeat(RepeatRule* target, const RepeatRule* source);
// 1 when type, flags, week mask and day mask are all equal, else 0.
int sameRepeat(const RepeatRule* a, const RepeatRule* b);

// The text form: the type letter, the letters of the set flags in the order
// P, N, L, D, then " <week mask> <day mask>" as signed decimals. Empty for
// type N and for a type outside the letters.
std::string formatRepeat(const RepeatRule* rule);
// Clears the rule, then fills it from the text. A first character that is
// not a type letter leaves it cleared. Flag letters are taken only in the
// order P, N, L, D; the masks read as signed numbers (0x hexadecimal, leading
// 0 octal, else decimal). A week mask outside 16 bits leaves it cleared
// (logged).
void parseRepeat(RepeatRule* rule, std::string_view text);

// Moves a local date (tm_year, tm_mon, tm_mday 1-31 and tm_wday are read and
// written; the clock fields are left alone) to an occurrence of the rule.
// Step 0 without `search` leaves the date (a K rule moves on to a working
// day); step 0 with `search` gives the first occurrence on or after the date;
// any other step gives the next occurrence after it. 1 when the date is an
// occurrence; 0 when none is left up to 31 December 2035 (the date is then
// not an occurrence and no further one follows).
int nextOccurrence(struct tm* date, const RepeatRule* rule, int step, int search);

// The working-day test of the K rule and of the moves off non-working days,
// for a date as year since 1900, month 0-11 and day of month from 0.
using WorkdayTest = std::function<int(int year, int month, int day)>;
// Replaces the test; an empty function restores the plain one, by which a day
// is a working day unless its weekday is a weekend day (getWeekendDays:
// "first,second", Sunday and Saturday when not given).
void setRepeatWorkdayTest(WorkdayTest test);
int repeatIsWorkday(int year, int month, int day);

}  // namespace tallro
