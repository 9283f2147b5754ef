// Item rows: the cached items of one day (view_cache.h) written as the rows
// of the day tables, the short meeting lines of the weekly and monthly cells
// and the rows of the In Box. Per item it decides what the viewer is shown: a
// link into the editor, or nothing for a masked (private) item; bold for what
// still waits for the user; a task's done box and priority; the paper clip of
// popup notes and the recurrence mark.
//
// For a task whose deadline notice is due it stores the deadline an hour
// later and files the deadline reminder: only for a user who may change the
// task, never in read-only mode, and the page shows the new deadline only
// once it was stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/time_value.h"
#include "store/item_record.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {

// Item kinds of a row.
enum RowItemKind : int { ROW_MEETINGS = 1, ROW_TASKS = 2, ROW_REMINDERS = 3 };
// How the rows are written.
enum RowMode : int {
  ROWS_DAY_TABLE = 0,
  ROWS_WEEK_CELL = 1,
  ROWS_MONTH_CELL = 2,
  ROWS_IN_BOX = 4,
};

// Writes at most maxRows rows or lines of the day's items of that kind for
// the shown user. With allowNone, a day table or In Box day without rows gets
// one "None" row. Cell lines left over are written as blank lines, so that all
// cells of a grid row are equally high; a cell whose day holds more items than
// it has lines ends with a line that says how many more ("3 more") and opens
// the day's view. The number of rows or lines written (the None row and that
// last line count, blank lines do not).
int writeItemRows(const WebSession& session, int year, int month, int day, int itemKind, int mode,
                  int maxRows, std::uint8_t allowNone);

// The text cut or padded with blanks to exactly `width` characters (UTF-8
// characters, never cut inside one; width at most 255).
std::string fitText(std::string_view text, int width);

// The item's start and end as 12-hour clock times, "09:00am-10:30am", with
// the am/pm words of the catalogue; with a clip range a start before it shows
// as 12:00am and an end after it as 12:00am (24:00). "" for null.
std::string itemTimeText(const Event* item, const TimeRange* clip);

// The In Box date of a day: month-day-year ("3-5-98", "3-5-07"), day first for
// a German session.
std::string inboxDateText(int year, int month, int day);

}  // namespace tallro::webagent
