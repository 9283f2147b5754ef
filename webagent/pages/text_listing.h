// A user's calendar for a day, a week or a month as plain text: a readable
// listing under day headers, or the date file of pcal (every line carries its
// date, "year" lines mark the years), which the print path hands to pcal.
//
// Dates are DateTriples (year since 1900, month 0-11, day counted from 0).
// Items come from the current database; rights are those of the acting user.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro::webagent {

// Listing flags: the low byte of the flags word.
inline constexpr int LIST_MEETINGS = 0x01;
inline constexpr int LIST_TODOS = 0x02;
inline constexpr int LIST_REMINDERS = 0x04;
inline constexpr int LIST_DONE_TODOS = 0x08;  // used when LIST_TODOS is not set
inline constexpr int LIST_NOTES = 0x10;       // popup notes under each item
inline constexpr int LIST_PRINT = 0x20;       // through pcal instead of standard output
inline constexpr int LIST_METRIC = 0x40;      // metric page sizes for pcal
// Periods: the high byte of the flags word.
inline constexpr int LIST_DAY = 0x100;
inline constexpr int LIST_WEEK = 0x200;
inline constexpr int LIST_MONTH = 0x400;

// Item type filter of one pass: 1 meetings, 2 to-dos, 3 reminders, and
// to-dos completed by the end of the day.
inline constexpr int LIST_PASS_DONE_TODOS = 4;

// The pcal program, below the installation root.
inline constexpr const char* PCAL_PROGRAM = "./linux/bin/pcal";

// The listing date, set by parseListingDate and read by listOrPrintCalendar.
struct ListingDate {
  int year = 0;
  int month = 0;
  int day = 0;
};
ListingDate& listingDate();

// Appends to `dst` a copy of every item of `src` that overlaps the day.
void selectItemsOfDay(const ItemList* src, ItemList* dst, int y, int m, int d);
// 1 when a starts later than b, -1 earlier, 0 at the same time.
int compareItemStart(const Event* a, const Event* b);
// Orders by start, stable.
void sortItemsByStart(ItemList* list);

// The lines of one item type (pass) for one day. The two pending flags belong
// to the caller; a header written clears its flag.
void listDayItems(std::FILE* fp, const ItemList* items, int y, int m, int d, bool pcalForm,
                  int type, int user, std::uint8_t* dayHeaderPending, std::uint8_t* sectionPending,
                  bool withNotes);
void listDay(std::FILE* fp, int user, int y, int m, int d, bool pcalForm, int flags);
void listWeek(std::FILE* fp, int user, int y, int m, int d, bool pcalForm, int flags);
void listMonth(std::FILE* fp, int user, int y, int m, bool pcalForm, int flags);
// `count` consecutive periods (LIST_DAY, LIST_WEEK or LIST_MONTH) from the date.
void writeCalendarListing(std::FILE* fp, int user, int y, int m, int d, bool pcalForm, int period,
                          int flags, int count);

// Sets the listing date from a command line: [day] [month] [year] for the day
// and week periods, [month] [year] for the month, then "-offset N" periods
// on. 0, or -1 (logged) for an invalid date.
int parseListingDate(int period, int argc, const char* const* argv);
// Lists to standard output, or prints with LIST_PRINT, from the listing date.
void listOrPrintCalendar(int user, int flags, int count);

// The arguments pcal gets for a print, after the program name.
std::vector<std::string> pcalArguments(int y, int m, int d, int period, int flags,
                                       const std::string& stamp, const std::string& dateFile,
                                       const std::string& userName);
// Writes the date file into a new private directory (a file created
// exclusively under an unpredictable name, only pcal reads it), runs pcal on
// it without a shell and removes both. A pcal that fails is reported on
// standard error. 0, or -1 when nothing could be printed.
int printCalendar(int user, int y, int m, int d, int period, int flags, int count);

bool startsWithDigit(const char* text);
// Normalizing the date leaves it unchanged.
bool isValidDate(int y, int m, int d);

}  // namespace tallro::webagent
