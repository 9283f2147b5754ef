// Holidays and working days. Holidays come from a shared file kept with the
// database (one per language) and a personal one under the user's home; the
// web agent loads both into the process's tables for each request. A day is a
// working day unless it falls on a weekend day or on a holiday that is a day
// off. Dates are DateTriples (year since 1900, month 0-11, day from 0).
//
// Holidays file: one holiday per line, "name*kind:dates"; kind "workday"
// makes a working day that merely carries a name, anything else a day off;
// dates are one day or a range such as "12/25/1998", "Dec 25, 1998",
// "12/24/98-12/26/98" or "December 24 1998 - December 26 1998".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/time_value.h"

namespace tallro {

struct Holiday {
  std::optional<std::string> name;  // none for a new, unnamed entry
  // 00:00:00 of the first day to 23:59:59 of the last; unset when invalid.
  TimeRange dates;
  std::int32_t workday = 0;  // 1 = a working day, 0 = a day off
};

using HolidayList = std::vector<Holiday>;

struct HolidayTables {
  HolidayList shared;
  HolidayList personal;
};

// The process's tables; empty until loaded. Lookups read them.
HolidayTables& holidayTables();

// The personal holidays file: "<home>/.tallyra/holidays" of the user whose
// holidays are read. By default that is the process's own user (HOME); none
// without HOME.
std::optional<std::string> personalHolidaysPath();
// For a program that serves many users: the personal holidays become those of
// the user served now, whose home directory is given (none: that user has no
// personal holidays). The process's own HOME is then never read. Stays in
// force until it is called again or resetHolidays.
void setPersonalHolidaysHome(std::optional<std::string> home);
// Selects the shared file: "db/database/holidays" for none or "En_US", else
// the name followed by "." and the language. A language that is not one of
// the catalogue languages reads as En_US, so the name never leaves the file's
// directory. A null language sets none.
void setHolidayLanguage(const char* language);
std::string sharedHolidaysPath();

// The longest personal holidays file read.
inline constexpr off_t HOLIDAY_FILE_MAX_BYTES = 1 << 20;

// The text of a holidays file: with `local` 0 a database file (through the
// main database's server when it is remote), with 1 the plain local file at
// `path` (only a regular file, not a symbolic link, of at most
// HOLIDAY_FILE_MAX_BYTES). A missing file reads as an empty text; none when it
// cannot be read (or the server gave no answer).
std::optional<std::string> readHolidayFile(const std::string& path, int local);
// Replaces the file by formatHolidays of the list (same `local` as reading).
// 0, or -1 with the old file intact; through a server kChangeUnanswered
// (store/item_changes.h) when it was sent the text and never answered. No
// program calls it.
int writeHolidayFile(const std::string& path, const HolidayList& list, int local);

// The holidays of a text in file order. A line that is not a holiday (no "*",
// no ":", no dates, or dates that do not parse) is logged by its number, with
// `source` naming the file, and skipped; blank lines are skipped silently.
HolidayList parseHolidays(std::string_view text, std::string_view source = "holidays");
// Orders by start seconds; entries with equal starts keep their order.
void sortHolidays(HolidayList& list);
int compareHolidayStart(const Holiday& a, const Holiday& b);  // -1, 0 or 1

Holiday newHoliday();  // no name, unset dates, a day off
// A holiday from the three parts of a line; dates that do not parse leave
// the dates unset.
Holiday newHolidayFromText(std::string_view name, std::string_view kind, std::string_view dates);

// The name of the holiday covering the day, personal holidays before shared
// ones, and its workday flag through *workday (left alone when there is none).
std::optional<std::string> findHoliday(int year, int month, int day, std::int32_t* workday);
// The first entry whose dates overlap the day; null when none.
const Holiday* findHolidayInList(const HolidayList& list, int year, int month, int day);

Holiday dupHoliday(const Holiday& holiday);
HolidayList dupHolidayList(const HolidayList& list);
// Appends a copy and returns it (valid until the list changes).
Holiday& appendHoliday(HolidayList& list, const Holiday& holiday);
// Removes the entry at `index`, the others keeping their order; 0, or -1 for
// an index outside the list.
int removeHoliday(HolidayList& list, int index);
// 0 when names, workday flags and the seconds of the dates are equal, else -1.
int compareHoliday(const Holiday& a, const Holiday& b);
// 0 when both lists hold equal entries in the same order, else -1.
int compareHolidayLists(const HolidayList& a, const HolidayList& b);

// Appends the entry's line "name*workday:\tM/D/YYYY - M/D/YYYY\n" (kind
// "nonworkday" for a day off). An entry without a name or without valid dates
// is not written; "*" and line ends in a name are written as blanks, so the
// line reads back as the same holiday.
void formatHoliday(std::string* out, const Holiday& holiday);
std::string formatHolidays(const HolidayList& list);

// Splits a dates text into at most six tokens and parses them into *range;
// with no token *range is left as it was.
void tokenizeHolidayDates(TimeRange* range, std::string_view dates);
// Month, day and year of the first day, then of the last; a word is a month
// by the first three characters of the catalogue's short month names. Unset
// unless the start is complete, the end not before it, both within
// 1970-2035, months 1-12 and days 1-31 (a day past the month's end carries
// into the next month: 2/30/1998 is March 2).
void parseHolidayDates(TimeRange* range, const std::vector<std::string>& tokens);

// 1 when the date is neither a weekend day nor a day-off holiday, else 0.
int isWorkday(int year, int month, int day);
// Moves the date to the next working day after it; returns 1. The search
// stops at the last date the calendar holds (31 December 2035).
int nextWorkday(int* year, int* month, int* day);

// The weekend weekdays (0 = Sunday) from the getWeekendDays hook ("5,6"),
// Sunday and Saturday by default; loaded on first use and kept.
int firstWeekendDay();
int secondWeekendDay();
// Loads both and returns the first (which 0) or the second.
int loadWeekendDays(int which);

// Hours × 3600 + minutes × 60 + seconds of the value's local clock time.
std::int32_t secondsOfDay(const TimeValue& value);
// The start / end of a working day: from the range, else 08:00 / 17:00.
std::int32_t workStartSeconds(const TimeRange* range);
std::int32_t workEndSeconds(const TimeRange* range);

// The web agent's reload for a request: empties both tables, then reads,
// parses and sorts the shared file of the holiday language as set and the
// personal one. A missing file gives an empty list. 0, or -1 when a file could
// not be read (logged; its list stays empty).
int reloadHolidays();
// Reads the personal list alone again, as reloadHolidays does; 0 or -1.
int reloadPersonalHolidays();
// Sets the holiday language, then reloadHolidays.
int loadHolidayTables(const char* language);

// Test seam: empty tables, no language, weekend days not loaded, personal
// holidays from HOME.
void resetHolidays();

}  // namespace tallro
