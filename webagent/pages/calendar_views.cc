/*
 * Writes the HTML of the day, week and month schedules straight to the reply, so the order of the
 * calls is the order of the markup. writeSchedule fills the view cache for the range first; the
 * writers then ask writeItemRows for one day and item kind at a time. writeSectionBar leaves a
 * table and its first row open, and its callers close both. Days and day arguments count from 0
 * and years from 1900, so 1 or 1900 is added where they are printed. Dates are moved by plain
 * arithmetic on the day and then passed through normalize.
 */
#include "webagent/pages/calendar_views.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "directory/holidays.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/busy_day_map.h"
#include "store/date_texts.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/shown_user.h"
#include "webagent/core/view_cache.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/calendar_view_frame.h"
#include "webagent/pages/date_formatters.h"
#include "webagent/pages/item_rows.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/session_links.h"

namespace tallro::webagent {
namespace {

// The catalogue set of the section titles and column heads; sectionText passes the English text
// along as the default.
constexpr int kSectionSet = 39;
constexpr int kDayTableRows = 999;
constexpr int kWeekCellLines = 10;
constexpr int kWeekendCellLines = 4;  // each of Saturday and Sunday
constexpr int kMonthCellLines = 7;
// The width to which fitText cuts a holiday name in a month cell, so that a long name does not
// widen the column.
constexpr int kHolidayWidth = 15;

// One section kind: its images, anchor, title and header cells.
struct SectionKind {
  const char* name;  // in the comments
  Markup leftImage;
  Markup rightImage;
  const char* anchor;
  int titleMessage;
  const char* title;
};

// The order is fixed by sectionOf, which takes itemKind - 1 as the index: meetings (1) at 0, tasks
// (2) at 1, reminders (3) at 2.
constexpr SectionKind kSections[] = {
    {"events", "/meeting1.gif", "/meeting2.gif", "events", 1, "Schedule for "},
    {"todos", "/task1.gif", "/task2.gif", "todos", 2, "Tasks for "},
    {"memos", "/remind1.gif", "/remind2.gif", "memos", 3, "Reminders for "},
};

struct HeaderCell {
  int message;
  const char* label;
  // The widths of one header row add up to 100, for example 10 + 60 + 20 + 10 for meetings; keep
  // that sum when a column changes.
  int width;  // per cent
};

const SectionKind& sectionOf(int itemKind) {
  // A kind outside meetings to reminders takes the events entry, so the index stays inside the
  // table.
  return kSections[itemKind >= ROW_MEETINGS && itemKind <= ROW_REMINDERS ? itemKind - 1 : 0];
}

std::string sectionText(int message, const char* english) {
  return catgets(processCatalogue(), kSectionSet, message, english);
}

// The link keeps the kind of the page being written: a day in the weekly grid leads to that day's
// week, one in a monthly page to its month. It opens an anchor that the caller closes after the
// text.
Markup viewLink(const WebRequest& request, int year, int month, int day) {
  return genViewRef(*request.session, year, month, day, request.kind).value_or(Markup());
}

std::optional<std::string> holidayOf(int year, int month, int day) {
  // findHoliday wants a place for this second result, which is not used here.
  std::int32_t workday = 0;
  return findHoliday(year, month, day, &workday);
}

// "Mon, Mar 2", or "Mon, 2 Mar" when the day comes first.
std::string dayLabel(int weekday, int month, int dayOfMonth) {
  // Takes the day as printed, counted from 1, so callers pass d + 1; weekday 0 is Sunday.
  const std::string name = ShortWeekdayName(weekday);
  const std::string monthName = ShortMonthName(month);
  return dayBeforeMonth() ? formatText("%s, %d %s", name.c_str(), dayOfMonth, monthName.c_str())
                          : formatText("%s, %s %d", name.c_str(), monthName.c_str(), dayOfMonth);
}

// Works in place, after callers have added to or taken from the day without looking at the length
// of the month.
void normalize(int* year, int* month, int* day) { NormalizeDate(year, month, day); }

void writeWeekHeaderCell(const WebRequest& request, int y, int m, int d, int weekday,
                         const Markup& width) {
  replyWrite({"<td align=\"center\" width=\"", width, "\">", viewLink(request, y, m, d),
              "<b><font size=-1>", htmlEscape(dayLabel(weekday, m, d + 1)), "</font></b></a>"});
  if (const std::optional<std::string> holiday = holidayOf(y, m, d))
    replyPrintf("<br><font size=-1>%s</font>\n", *holiday);
  replyPrintf("</td>\n");
}

void writeWeekendHeaderCell(const WebRequest& request, int y, int m, int d, int weekday) {
  // Saturday comes in as y, m, d; Sunday is worked out and normalized separately because it may
  // open a new month or year, and it needs its own link and holiday.
  int sy = y, sm = m, sd = d + 1;
  normalize(&sy, &sm, &sd);
  replyWrite({"<td align=\"center\" width=\"34%\">", viewLink(request, y, m, d),
              "<b><font size=-1>", htmlEscape(dayLabel(weekday, m, d + 1)), "</font></b></a>\n",
              viewLink(request, sy, sm, sd), "<b><font size=-1> / ",
              htmlEscape(dayLabel(0, sm, sd + 1)), "</font></b></a>"});
  const std::optional<std::string> saturday = holidayOf(y, m, d);
  const std::optional<std::string> sunday = holidayOf(sy, sm, sd);
  // Both names share one line: two holidays give "(A)/(B)", a single one just "(A)" or "(B)".
  if (saturday || sunday) {
    std::string text;
    if (saturday) text += "(" + *saturday + ")";
    if (saturday && sunday) text += "/";
    if (sunday) text += "(" + *sunday + ")";
    replyPrintf("<br><font size=-1>%s</font>", text);
  }
  replyPrintf("</td>\n");
}

// One row pair of the week grid: the day headers, then the meeting lines.
void writeWeekRows(const WebRequest& request, int y, int m, int d, int weekday, bool weekend) {
  replyPrintf("<tr bgcolor=\"#AABBDD\">\n");
  // Each of the two loops walks its own copy of the start date, so the second row begins again at
  // the same day as the first. The date is normalized at the top of each pass because ++cd may
  // have run past the month's end.
  for (int cell = 0, cy = y, cm = m, cd = d, wd = weekday; cell < 3; ++cell) {
    normalize(&cy, &cm, &cd);
    if (weekend && cell == 2) {
      writeWeekendHeaderCell(request, cy, cm, cd, wd);
    } else {
      // The last of the three columns takes 34% so that the row comes to 100.
      writeWeekHeaderCell(request, cy, cm, cd, wd, cell == 2 ? Markup("34%") : Markup("33%"));
    }
    // Weekdays run 0 to 6. A row starting at 4 has 4, 5 and then 6 in its third cell, which is the
    // Saturday the weekend header expects.
    wd = (wd + 1) % 7;
    ++cd;
  }
  replyPrintf("</tr>\n");
  replyPrintf("<tr valign=\"top\" bgcolor=\"#EEEEEE\">\n");
  for (int cell = 0, cy = y, cm = m, cd = d; cell < 3; ++cell, ++cd) {
    normalize(&cy, &cm, &cd);
    replyPrintf("<td>\n");
    if (weekend && cell == 2) {
      // The weekend cell stacks two days, so each gets 4 lines; with the rule between them they
      // take about the height of the 10-line cells beside them.
      writeItemRows(*request.session, cy, cm, cd, ROW_MEETINGS, ROWS_WEEK_CELL, kWeekendCellLines,
                    1);
      replyPrintf("<hr>\n");
      int sy = cy, sm = cm, sd = cd + 1;
      normalize(&sy, &sm, &sd);
      writeItemRows(*request.session, sy, sm, sd, ROW_MEETINGS, ROWS_WEEK_CELL, kWeekendCellLines,
                    1);
    } else {
      writeItemRows(*request.session, cy, cm, cd, ROW_MEETINGS, ROWS_WEEK_CELL, kWeekCellLines, 1);
    }
    replyPrintf("</td>\n");
  }
  replyPrintf("</tr>\n");
}

void writeMonthDayCell(const WebRequest& request, int year, int month, int day, bool mini,
                       const BusyDayMap* map) {
  const WebSession& s = *request.session;
  const Markup link = viewLink(request, year, month, day);
  // The mini form writes just the linked number and returns; the map is read nowhere else. Lime
  // marks the session's shown day, which is compared with its month and year, so the same number
  // in the other mini calendar stays plain.
  if (mini) {
    const bool bold = map != nullptr && dayHasItemsForUser(shownUser(), year, month, day, map);
    const bool shown = year == s.shownYear && month == s.shownMonth && day == s.shownDay;
    replyWrite({shown ? Markup("<td bgcolor = lime>") : Markup("<td>"),
                bold ? Markup("<b><font size=-1>") : Markup("<font size=-1>"), link});
    replyPrintf("%d</a>\n%s</td>\n", day + 1, bold ? Markup("</font></b>") : Markup("</font>"));
    return;
  }
  const std::optional<std::string> holiday = holidayOf(year, month, day);
  replyWrite({"<td nowrap>", link});
  replyPrintf("<b>%d</b></a>\n<br>\n", day + 1);
  writeItemRows(s, year, month, day, ROW_MEETINGS, ROWS_MONTH_CELL,
                holiday ? kMonthCellLines - 1 : kMonthCellLines, 1);
  if (holiday) replyPrintf("<font size=-1>(%s)</font><br>\n", fitText(*holiday, kHolidayWidth));
  replyPrintf("</td>\n");
}

}  // namespace

void writeServerFailure() {
  replyPrintf("<hr>\n<h3>%s</h3>\n",
              htmlEscape(catgets(processCatalogue(), 60, 15,
                                 "The calendar server could not answer this request. Please try "
                                 "again.")));
}

void writeSchedule(WebRequest* request) {
  WebSession& s = *request->session;
  const std::int32_t user = shownUser();
  // The view/edit state learns the shown date with its module (setViewDate).
  s.mrc = request->kind;
  int year = s.shownYear, month = s.shownMonth, day = s.shownDay;
  // The grid runs from Monday to Sunday, but Sunday has weekday 0, and the Monday formula in
  // writeWeekGrid would give the day after it. Going back 6 days lands on the right Monday: for
  // Sunday the 15th, day 14 becomes 8, the 9th. The cache is then filled from the same date that
  // the grid uses.
  if (request->kind == PAGE_WEEKLY && DayOfWeekOfDate(year, month, day) == 0) {
    day -= 6;
    normalize(&year, &month, &day);
  }
  // This must come before the writers, which take their items from the cache. On failure the
  // return leaves out the tasks, reminders and jump bars too.
  if (fillViewCache(user, year, month, day, request->kind + 1, 1, 7, 1) != 0) {
    writeServerFailure();
    return;
  }
  switch (request->kind) {
    case PAGE_DAILY:
      writeDaySection(*request, year, month, day, ROW_MEETINGS);
      break;
    case PAGE_WEEKLY:
      writeWeekGrid(*request, year, month, day);
      break;
    default:
      writeMonthCalendar(*request, year, month, day, 0, nullptr);
      break;
  }
  writeJumpBar(0, 0);
  // Tasks and reminders belong to the day the user chose, so they use the session's date and not
  // the local one, which may have been moved to Monday.
  writeDaySection(*request, s.shownYear, s.shownMonth, s.shownDay, ROW_TASKS);
  writeJumpBar(0, 0);
  writeDaySection(*request, s.shownYear, s.shownMonth, s.shownDay, ROW_REMINDERS);
  writeJumpBar(0, 1);
}

void writeDaySection(const WebRequest& request, int year, int month, int day, int itemKind) {
  // Each entry is a message number in the section set, its English default and a width. The order
  // of the columns must match the cells that writeItemRows puts out for this kind.
  static constexpr HeaderCell kMeetingCells[] = {
      {4, "Time", 10}, {5, "Title", 60}, {6, "Originator", 20}, {7, "Attributes", 10}};
  static constexpr HeaderCell kTaskCells[] = {
      {5, "Title", 60}, {6, "Originator", 20}, {8, "Priority", 10}, {7, "Attributes", 10}};
  static constexpr HeaderCell kReminderCells[] = {
      {5, "Title", 70}, {6, "Originator", 20}, {7, "Attributes", 10}};
  const SectionKind& section = sectionOf(itemKind);
  // In writeSchedule the tasks and reminders follow a jump bar; the meetings open the schedule and
  // get a rule instead.
  if (itemKind == ROW_MEETINGS) replyPrintf("<hr>\n");
  genComment(formatText("[ start of section header for %s (daily)", section.name).c_str());
  // Leaves the header row open; the th cells written below go into it before it is closed.
  writeSectionBar(*request.session, year, month, day, itemKind, 0);
  std::span<const HeaderCell> cells = kReminderCells;
  if (itemKind == ROW_MEETINGS) cells = kMeetingCells;
  if (itemKind == ROW_TASKS) cells = kTaskCells;
  for (const HeaderCell& cell : cells)
    replyPrintf("<th align=\"center\" width=\"%d%%\"><font size=-1>%s</font></th>\n", cell.width,
                sectionText(cell.message, cell.label));
  replyPrintf("</tr>\n");
  genComment(formatText("end of section header for %s (daily) ]", section.name).c_str());
  writeItemRows(*request.session, year, month, day, itemKind, ROWS_DAY_TABLE, kDayTableRows, 1);
  replyPrintf("</table>\n");
}

void writeSectionBar(const WebSession& session, int year, int month, int day, int itemKind,
                     int viewKind) {
  const SectionKind& section = sectionOf(itemKind);
  std::string prefix;
  // Made of names and numbers: the digits stay as they are.
  std::string date = formatFullMonthDate(year, month, day);
  // The week is named by its Monday: for Wednesday the 11th, day 10 + 1 - 3 gives 8, the 9th. As
  // in writeWeekGrid, a Sunday must already have been moved back by the caller.
  if (itemKind == ROW_MEETINGS && viewKind == 1) {
    int y = year, m = month, d = day + 1 - DayOfWeekOfDate(year, month, day);
    normalize(&y, &m, &d);
    prefix = sectionText(10, "the week of ");
    date = formatFullMonthDate(y, m, d);
  } else if (itemKind == ROW_MEETINGS && viewKind == 2) {
    date = formatText("%s %d", MonthName(month).c_str(), year + 1900);
  } else if (itemKind == ROW_MEETINGS && viewKind == 0) {
    // A holiday is named in the meetings title of a single day; task and reminder titles show the
    // bare date.
    if (const std::optional<std::string> holiday = holidayOf(year, month, day))
      date = formatText("%s (%s)", date.c_str(), holiday->c_str());
  }
  const std::string title = sectionText(section.titleMessage, section.title);
  // The bar is a complete table of its own; the table for the items is opened after it, at the
  // end.
  replyPrintf("<table border=0 cellpadding=0 cellspacing=0 width=\"100%%\"><tr>\n");
  replyPrintf("<th align=\"left\" width=\"7%%\">\n<img src=\"%s%s\" %s border=0></th>\n",
              iconPath(), section.leftImage, imageAlt(section.leftImage.view()));
  replyPrintf("<th align=\"left\" width=\"78%%\"><h4><a name=\"%s\">%s</a></h4></th>\n",
              section.anchor, numberedText(title + prefix + date));
  // The right image is the link to a new entry page: genItemRef opens the anchor that is closed
  // after the image, and takes the item kind counted from 0.
  replyPrintf("<th align=\"right\" width=\"15%%\">\n%s\n<img src=\"%s%s\" %s border=0></a></th>\n",
              genItemRef(session, year, month, day, itemKind - 1, PAGE_EDIT_TITLE), iconPath(),
              section.rightImage, imageAlt(section.rightImage.view()));
  replyPrintf("</tr></table>\n");
  replyPrintf(
      "<table border=1 cellspacing=0 cellpadding=0 width=\"100%%\"><tr bgcolor=\"#AABBDD\">\n");
}

void writeWeekGrid(const WebRequest& request, int year, int month, int day) {
  replyPrintf("<hr>\n");
  genComment("[ start of section header for events (weekly)");
  writeSectionBar(*request.session, year, month, day, ROW_MEETINGS, 1);
  genComment("end of section header for events (weekly) ]");
  // The same Monday as in the title from writeSectionBar; change both together, or the title and
  // the first column would disagree.
  int y = year, m = month, d = day + 1 - DayOfWeekOfDate(year, month, day);
  normalize(&y, &m, &d);
  writeWeekRows(request, y, m, d, 1, false);
  // writeWeekRows works on copies, so d is still Monday's and 3 more is Thursday, weekday 4. In a
  // 31-day month a Monday at day 29 gives 32, which becomes day 1 of the next month.
  d += 3;
  normalize(&y, &m, &d);
  writeWeekRows(request, y, m, d, 4, true);
  replyPrintf("</table>\n");
}

void writeMonthCalendar(const WebRequest& request, int year, int month, int day, std::uint8_t mini,
                        const BusyDayMap* map) {
  normalize(&year, &month, &day);
  // Both branches end with a table and a row open for the weekday names: the mini form opens them
  // itself, the full view has them from writeSectionBar.
  if (mini) {
    replyPrintf("<table border=1 cellspacing=0 cellpadding=0>\n");
    replyPrintf(
        "<tr align=\"left\" bgcolor=\"#AABBDD\">\n<th align=\"center\" colspan=\"7\">"
        "<font size=-1>%s %d</font></th></tr>\n",
        MonthName(month), year + 1900);
    replyPrintf("<tr align=\"center\">\n");
  } else {
    replyPrintf("<hr>\n");
    genComment("[ start of section header for events (monthly)");
    writeSectionBar(*request.session, year, month, day, ROW_MEETINGS, 2);
    genComment("end of section header for events (monthly) ]");
  }
  // The weekday of the first column; the names and the blank cells both follow from it.
  const int first = weekStartsMonday() ? 1 : 0;
  for (int i = 0; i < 7; ++i) {
    const int weekday = (first + i) % 7;
    const std::string name = mini ? fitText(ShortWeekdayName(weekday), 1) : WeekdayName(weekday);
    replyPrintf("<th align=\"center\" width=\"14%%\"><font size=-1>%s</font></th>\n", name);
  }
  replyPrintf("</tr>\n");
  // The blank cells before the 1st. With weeks from Monday, a month starting on Sunday gives (0 -
  // 1 + 7) % 7 = 6; adding 7 keeps the remainder from going negative.
  const int offset = (DayOfWeekOfDate(year, month, 0) - first + 7) % 7;
  const int days = DaysInMonth(year, month);
  const Markup blank = mini ? Markup("<td> </td>\n") : Markup("<td><br></td>\n");
  // The inner loop advances cell, so rows are always whole: 6 blanks and 31 days make 37 cells,
  // written as 6 rows of 7 with 5 blanks at the end.
  for (int cell = 0; cell < offset + days;) {
    replyWrite(mini ? Markup("<tr bgcolor=\"#EEEEEE\">\n")
                    : Markup("<tr valign=\"top\" bgcolor=\"#EEEEEE\">\n"));
    for (int column = 0; column < 7; ++column, ++cell) {
      const int d = cell - offset;
      if (d < 0 || d >= days) {
        replyWrite(blank);
      } else {
        writeMonthDayCell(request, year, month, d, mini != 0, map);
      }
    }
    replyPrintf("</tr>\n");
  }
  replyPrintf("</table>\n");
}

}  // namespace tallro::webagent
