/*
 * Writes the calendar page from top to bottom: toolbar, dashboard with two small month calendars,
 * month bar, then the schedule. The session's shown date drives all of it and is normalised in
 * place first, so the writers that follow can rely on a real date. Months and days count from 0
 * and years from 1900, and dates that step outside a month are put right by NormalizeDate. Links
 * are written as an opening anchor from a link helper, then the image or text, then the closing
 * tag from the caller.
 */
#include "webagent/pages/calendar_view_frame.h"

#include <algorithm>
#include <memory>
#include <string>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "store/busy_day_map.h"
#include "store/date_texts.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/shown_user.h"
#include "webagent/core/user_fetch.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/calendar_views.h"
#include "webagent/pages/date_formatters.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/session_links.h"

namespace tallro::webagent {
namespace {

constexpr int kBusyDaysAllTypes = ITEM_ANY;
constexpr int kBusyDaysWaiting = 8;  // the waiting pass of the busy-day map

// Browser codes 7-9 (the Microsoft family) get their own table widths.
bool microsoftBrowser(const WebSession& session) { return session.bnv >= 7 && session.bnv <= 9; }

// "<img src=\"<root>/<name>\" alt=\"<label>\" border=0>", the label's lang marked (imageAlt).
Markup image(const char* name) {
  // Path and name are joined without a separator, so the name must bring its own leading slash, as
  // "/today.gif" does.
  return formatMarkup("<img src=\"%s%s\" %s border=0>", iconPath(), name, imageAlt(name));
}

// The calendar view link of the request's own kind for a date.
Markup viewLink(const WebRequest& request, int year, int month, int day) {
  // Gives only the opening anchor, so the caller must write the closing tag after its text or
  // image. Passing on the request's kind keeps the user in the same view when the date changes.
  return genViewRef(*request.session, year, month, day, request.kind).value_or(Markup());
}

// The kind is tested for a negative value before view is looked at, so view has no effect on the
// help cell.
struct ToolbarCell {
  int kind;  // page kind of the link; -1 for the help link
  bool view;
  const char* image;
};

// The busy-day map of the shown user from the first of the shown month to the
// first of the month the date two months on falls in; none when the server
// gave none (the days are then not marked).
std::unique_ptr<BusyDayMap> busyDays(const WebSession& session) {
  // Two months on, because the dashboard marks the shown month and the one after. For 15 November
  // 2023 the month 10 + 2 = 12 becomes January 2024, and the span ends at its first day. A late
  // day can roll over and lengthen the span: from 31 December it ends on 1 March, which still
  // covers both months.
  int year = session.shownYear, month = session.shownMonth + 2, day = session.shownDay;
  NormalizeDate(&year, &month, &day);
  TimeRange span;
  MakeTimeValue(&span.start, session.shownYear, session.shownMonth, 0, 0, 0, 0);
  MakeTimeValue(&span.end, year, month, 0, 0, 0, 0);
  FetchedBusyDays fetched;
  // The callback keeps the whole result in fetched and hands back only the status, so the map is
  // still at hand after the call.
  fetchForUser(shownUser(), [&](std::int32_t user) {
    fetched = GetHotDays(user, span, kBusyDaysAllTypes, kBusyDaysWaiting);
    return fetched.status;
  });
  if (!fetched.fetched()) logmsg("calendar view: the busy days could not be fetched\n");
  return std::move(fetched.map);
}

}  // namespace

// The request and its session must exist; neither is checked here.
int writeCalendarView(WebRequest* request) {
  WebSession& s = *request->session;
  // Corrects the session itself, not a copy. A link from the month bar may ask for 29 February in
  // a year without one, and this turns it into 1 March before any part of the page reads the date.
  NormalizeDate(&s.shownYear, &s.shownMonth, &s.shownDay);
  genComment("[ start of calendar");
  genComment("[ start of top section");
  replyPrintf("<center><table border=0 cellspacing=0 cellpadding=0 align=\"center\"%s\n",
              microsoftBrowser(s) ? Markup("width=\"100\">") : Markup("width=\"100%\">"));
  genComment("[ start of toolbar");
  replyPrintf("<tr><table><tr>\n");
  writeToolbar(s);
  replyPrintf("</tr></table></tr>\n");
  genComment("end of toolbar ]");
  genComment("[ start of dashboard");
  // This text is written without a format, so its percent signs stand single.
  replyWrite(microsoftBrowser(s) ? Markup("<tr align=\"center\"><table width=\"80%\">\n")
                                 : Markup("<tr align=\"center\"><table width=\"60%\">\n"));
  writeDashboard(*request);
  replyPrintf("</table></tr>\n");
  genComment("end of dashboard ]");
  genComment("[ start of month bar");
  replyPrintf("<tr><td colspan=3><center>");
  writeMonthBar(*request);
  replyPrintf("</center></td></tr>\n");
  genComment("end of month bar ]");
  replyPrintf("</table></center>\n");
  genComment("end of top section ]");
  genComment("[ start of schedule");
  writeSchedule(request);
  genComment("end of schedule ]");
  genComment("end of calendar ]");
  openReplyStream("");
  return 0;
}

void writeToolbar(const WebSession& session) {
  // The order here is the order of the buttons on the page.
  static constexpr ToolbarCell kCells[] = {
      {PAGE_IN_BOX, false, "/inboxb.gif"},   {PAGE_DAILY, true, "/daily.gif"},
      {PAGE_WEEKLY, true, "/weekly.gif"},    {PAGE_MONTHLY, true, "/monthly.gif"},
      {PAGE_BROWSE, false, "/browse.gif"},   {PAGE_PROXY, false, "/proxy.gif"},
      {PAGE_GO_TO, false, "/goto.gif"},      {PAGE_FIND, false, "/find.gif"},
      {PAGE_SECURITY, false, "/secure.gif"}, {-1, false, "/help.gif"},
  };
  const int y = session.shownYear, m = session.shownMonth, d = session.shownDay;
  for (const ToolbarCell& cell : kCells) {
    Markup link;
    // Comes first because -1 is not a page kind and must not reach the other link helpers.
    if (cell.kind < 0) {
      link = genHelpRef(session);
    } else if (cell.view) {
      link = genViewRef(session, y, m, d, cell.kind).value_or(Markup());
    } else {
      link = genButtonRef(session, y, m, d, cell.kind);
    }
    // The in-box cell comes first in the toolbar, so it carries the target of the "top" link in
    // writeJumpBar.
    const Markup anchor = cell.kind == PAGE_IN_BOX ? Markup("<a name=\"top\"></a>") : Markup();
    replyWrite({"<td>", anchor, link, image(cell.image), "</a></td>\n"});
  }
}

void writeDashboard(const WebRequest& request) {
  const WebSession& s = *request.session;
  // One fetch serves both small calendars. The map may be null, and it has to live until the
  // second calendar is written, since both receive a bare pointer.
  const std::unique_ptr<BusyDayMap> map = busyDays(s);
  genComment("[ start of left mini cal");
  replyPrintf("<td align=\"left\" valign=\"top\">\n");
  writeMonthCalendar(request, s.shownYear, s.shownMonth, s.shownDay, 1, map.get());
  replyPrintf("</td>");
  genComment("end of left mini cal ]");
  genComment("[ start of dashboard center");
  replyPrintf("<td align=\"center\" valign=\"top\">\n");
  writeDashboardCenter(request);
  replyPrintf("</td>\n");
  genComment("end of dashboard center ]");
  genComment("[ start of right mini cal");
  replyPrintf("<td align=\"right\" valign=\"top\">");
  // The month after the shown one, whatever its day (31 January: February).
  int year = s.shownYear, month = s.shownMonth + 1, day = 0;
  // Carries December over: month 12 becomes month 0 of the next year.
  NormalizeDate(&year, &month, &day);
  writeMonthCalendar(request, year, month, day, 1, map.get());
  replyPrintf("</td>");
  genComment("end of right mini cal ]");
}

void writeDashboardCenter(const WebRequest& request) {
  const WebSession& s = *request.session;
  int year = s.shownYear, month = s.shownMonth, day = s.shownDay;
  // Works on copies, as the session is read-only here.
  NormalizeDate(&year, &month, &day);
  loadDayMonthNames();
  const char* weekday =
      dayMonthNames()[static_cast<std::size_t>(DayOfWeekOfDate(year, month, day))];
  replyPrintf("<table cellspacing=0 cellpadding=0>\n");
  replyPrintf("<tr><td align=\"center\" colspan=\"2\"><h3>%s<br>%s<br>%s</h3></td></tr>\n",
              MakeCalendarTitle(shownUser()), weekday, formatFullMonthDate(year, month, day));
  int todayYear = 0, todayMonth = 0, todayDay = 0;
  TodayDate(&todayYear, &todayMonth, &todayDay);
  replyPrintf("<tr><td align=\"center\" colspan=\"2\">%s%s</a></td></tr>\n",
              viewLink(request, todayYear, todayMonth, todayDay), image("/today.gif"));
  // On the first of a month the day becomes -1, and normalising gives the last day of the month
  // before: 1 January 2024 leads back to 31 December 2023.
  int y = year, m = month, d = day - 1;
  NormalizeDate(&y, &m, &d);
  replyPrintf("<tr><td align=\"right\">%s%s</a></td>\n", viewLink(request, y, m, d),
              image("/todayl.gif"));
  // Starts again from the shown date, since y, m and d now hold the day before. The last day of a
  // month rolls over to the first of the next.
  y = year, m = month, d = day + 1;
  NormalizeDate(&y, &m, &d);
  replyPrintf("<td align=\"left\">%s%s</a></td></tr>\n", viewLink(request, y, m, d),
              image("/todayr.gif"));
  replyPrintf("</table>\n");
}

void writeMonthBar(const WebRequest& request) {
  const WebSession& s = *request.session;
  const int y = s.shownYear, m = s.shownMonth, d = s.shownDay;
  // The year is passed on counted from 1900 but shown in full: 124 appears as 2024.
  const auto yearLink = [&](int year) {
    // The day stays even where the month of that year is shorter; the next
    // page normalises it.
    replyWrite({"<td><h5>", viewLink(request, year, m, d)});
    replyPrintf("%04d</a></h5></td>", year + 1900);
  };
  replyPrintf("<table border=0 cellspacing=2 cellpadding=0><tr valign=top>\n");
  yearLink(y - 2);
  yearLink(y - 1);
  replyPrintf("<td></td><td></td>");
  for (int k = 0; k < 12; ++k) {
    // Keeps the link inside its month. With the 31st shown, d is 30, and February 2023 gives
    // min(30, 27) = 27, the 28th; unclamped, the link named February would open in March.
    const int day = std::min(d, DaysInMonth(y, k) - 1);
    replyWrite({"<td><h5>", viewLink(request, y, k, day), htmlEscape(ShortMonthName(k)),
                "</a></h5></td>"});
  }
  replyPrintf("<td></td><td></td>");
  yearLink(y + 1);
  yearLink(y + 2);
  replyPrintf("</tr></table>\n");
}

// Outside the in-box the bar sits in a second, right-aligned table, so the tests of inBox that
// open and close that table must stay in step. The bottomAnchor flag places the target that the
// last link jumps to, so a page needs it on one bar only.
void writeJumpBar(std::uint8_t inBox, std::uint8_t bottomAnchor) {
  static constexpr struct {
    const char* anchor;
    const char* image;
  } kJumps[] = {{"top", "/u.gif"},
                {"events", "/m.gif"},
                {"todos", "/t.gif"},
                {"memos", "/r.gif"},
                {"popups", "/a.gif"}};
  replyPrintf("<table width=\"100%%\" border=0 cellpadding=0 cellspacing=0>\n<tr>\n");
  if (!inBox) replyPrintf("<td align=\"right\"><table border=0><tr>\n");
  if (bottomAnchor) replyPrintf("<td><a name=\"bottom\">&nbsp;</a></td>\n");
  for (std::size_t i = 0; i < std::size(kJumps); ++i) {
    // The fifth entry, "popups", is offered in the in-box only. The test goes by position, so a
    // new entry placed before it would shift which link is held back.
    if (i == 4 && !inBox) break;
    replyPrintf("<td><a href=\"#%s\">%s</a></td>\n", kJumps[i].anchor, image(kJumps[i].image));
  }
  // This cell is left open on purpose: the closing tags below end it, through the inner table
  // first when there is one.
  replyPrintf("<td><a href=\"#bottom\">%s</a>", image("/d.gif"));
  if (!inBox) replyPrintf("</td></tr></table>\n");
  replyPrintf("</td></tr></table>\n");
}

}  // namespace tallro::webagent
