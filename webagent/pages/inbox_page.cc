/*
 * Writes the In Box page from the session's shown date: it derives a window of days, fills the
 * view cache for it, then writes a table each for meetings, tasks, reminders and notes. Each table
 * walks the window day by day and passes each day to a row writer that reads the cache. The row
 * writers set workMark on the items they handle, so an item found on several days is listed once.
 * Notes go through the same items again, so the marks are cleared before that table. The cache
 * must be filled before a section is written.
 */
#include "webagent/pages/inbox_page.h"

#include <array>
#include <memory>

#include "directory/pending_items.h"
#include "runtime/calendar_dates.h"
#include "runtime/message_catalogues.h"
#include "store/busy_day_map.h"
#include "store/popup_note_rights.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/shown_user.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/calendar_view_frame.h"
#include "webagent/pages/calendar_views.h"
#include "webagent/pages/date_formatters.h"
#include "webagent/pages/item_rows.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/session_links.h"

namespace tallro::webagent {
namespace {

constexpr int kInBoxSet = 40;
// The limit holds for one day of one section, since writeItemRows is called anew for each day.
constexpr int kItemRowsMax = 999;
// The width of the item's title in a note row; the note's own title is limited only by
// kNotePartMax.
constexpr int kNoteTitleWidth = 55;
constexpr int kNoteOriginatorWidth = 20;
// Counted in bytes, while the two widths above count characters in fitText.
constexpr std::size_t kNotePartMax = 99;
// The browser codes of the Microsoft browsers, whose header needs a filler.
constexpr std::int32_t kFirstMicrosoftBrowser = 7;
constexpr std::int32_t kLastMicrosoftBrowser = 9;

// Opens the row's first cell too, which writeNoteRows closes after the seen box.
constexpr Markup kNoteRowOpen = "<tr align=\"left\" bgcolor=\"#EEEEEE\"><td>";

const char* inBoxText(int message, const char* english) {
  return catgets(processCatalogue(), kInBoxSet, message, english);
}

// The image starts with a slash because it is written directly after iconPath(), and the anchor is
// left open for the title, after which writeInboxSectionBar closes it.
struct SectionBar {
  int kind;
  Markup image;
  Markup anchor;
  int title;
  const char* titleText;
};

constexpr std::array<SectionBar, 4> kSectionBars = {{
    {ROW_MEETINGS, "/meeting1.gif", "<a name=\"events\">", 1, "New Meetings"},
    {ROW_TASKS, "/task1.gif", "<a name=\"todos\">", 2, "New Tasks"},
    {ROW_REMINDERS, "/remind1.gif", "<a name=\"memos\">", 3, "New Reminders"},
    {IN_BOX_NOTES, "/addnote.gif", "<a name=\"popups\">", 4, "New Notes"},
}};

struct ColumnHeader {
  int message;
  const char* text;
  Markup width;
};

constexpr ColumnHeader kSeen{5, "Seen", "4%"};
constexpr ColumnHeader kDate{6, "Date", "8%"};
constexpr ColumnHeader kTitle{8, "Title", "54%"};

void writeColumnHeader(const ColumnHeader& column) {
  replyPrintf("<th align=\"center\" width=\"%s\"><font size=-1>%s</font></th>\n", column.width,
              inBoxText(column.message, column.text));
}

// Fills the header row that writeInboxSectionBar has opened, and closes it. The columns must keep
// the order in which the row writers put out their cells, and the widths of each kind add up to
// 100%, for example 4+8+25+45+18 for the notes.
void writeColumnHeaders(int kind) {
  std::vector<ColumnHeader> columns;
  switch (kind) {
    case ROW_MEETINGS:
      columns = {kSeen,
                 kDate,
                 {7, "Time", "10%"},
                 kTitle,
                 {9, "Originator", "16%"},
                 {10, "Attributes", "8%"}};
      break;
    case ROW_TASKS:
      columns = {kSeen,
                 kDate,
                 kTitle,
                 {9, "Originator", "16%"},
                 {11, "Priority", "8%"},
                 {10, "Attributes", "10%"}};
      break;
    case ROW_REMINDERS:
      columns = {kSeen, kDate, kTitle, {9, "Originator", "24%"}, {10, "Attributes", "10%"}};
      break;
    default:
      columns = {kSeen,
                 kDate,
                 {12, "Note Title", "25%"},
                 {13, "Item Title", "45%"},
                 {14, "Note Originator", "18%"}};
      break;
  }
  for (const ColumnHeader& column : columns) writeColumnHeader(column);
  replyPrintf("</tr>\n");
}

// The rows of one day of a section.
int writeDayRows(WebRequest* request, int year, int month, int day, int kind,
                 std::uint8_t allowNone) {
  // Notes have their own writer because one item can give several rows or none. The other kinds go
  // through writeItemRows, which in In Box mode also passes over items already marked or not
  // awaiting the user's answer.
  if (kind == IN_BOX_NOTES)
    return writeNoteRowsOfDay(request->session.get(), year, month, day, allowNone);
  return writeItemRows(*request->session, year, month, day, kind, ROWS_IN_BOX, kItemRowsMax,
                       allowNone);
}

std::string cutNotePart(std::string_view part) { return std::string(part.substr(0, kNotePartMax)); }

}  // namespace

InBoxWindow inBoxWindow(int year, int month, int day) {
  // The first three fields go in as the shown date and come back as the first day of the window,
  // so the result must not be passed in again as a shown date.
  InBoxWindow w{year, month, day, 0, 0, 0};
  inboxRange(&w.year, &w.month, &w.day, &w.endYear, &w.endMonth, &w.endDay);
  return w;
}

int writeInBoxPage(WebRequest* request) {
  if (request == nullptr || !request->session) return 0;
  WebSession& session = *request->session;
  genComment("[ start of in-box");
  const bool awaited = inboxAwaitsReply(&session);
  const char* headerImage = awaited ? "inbox2b.gif" : "inbox2.gif";
  // The listed window runs through its end date: the cache holds the days up
  // to the day after it, as the header and the mark of awaited answers say.
  const InBoxWindow w = inBoxWindow(session.shownYear, session.shownMonth, session.shownDay);
  // Days count from 0, so an end on the 31st has endDay 30; adding one gives 31, which
  // NormalizeDate turns into day 0 of the next month.
  int afterYear = w.endYear, afterMonth = w.endMonth, afterDay = w.endDay + 1;
  NormalizeDate(&afterYear, &afterMonth, &afterDay);
  const int filled = collectViewEvents(
      shownUser(), VIEW_MEETINGS | VIEW_TASKS | VIEW_REMINDERS, DateTriple{w.year, w.month, w.day},
      DateTriple{afterYear, afterMonth, afterDay}, VIEW_RANGE_IN_BOX);
  genComment("[ start of in-box header");
  const bool microsoft =
      session.bnv >= kFirstMicrosoftBrowser && session.bnv <= kLastMicrosoftBrowser;
  // Held as Markup so that the entities reach the page as they are and not escaped a second time.
  Markup filler;
  if (microsoft) {
    for (int i = 0; i < 42; ++i) filler += Markup("&nbsp;");
    filler += Markup(" ");
  }
  replyPrintf("<table border=0 cellspacing=0 cellpadding=0 width=\"100%%\">\n");
  replyPrintf("<tr><th align=\"left\" width=\"10%%\">\n");
  replyPrintf("<img %s src=\"%s/%s\" border=0></th>\n", imageAlt(headerImage), iconPath(),
              headerImage);
  replyPrintf("<th align=\"left\" width=\"90%%\">");
  replyPrintf("<h3>%s %s - %s%s</h3>", inBoxText(16, "In Box for"),
              formatFullMonthDate(w.year, w.month, w.day),
              formatFullMonthDate(w.endYear, w.endMonth, w.endDay), filler);
  replyPrintf("</th></tr></table><hr>\n");
  genComment("end of in-box header ]");
  // A failed fill replaces all four sections with the failure message; the return value is 0
  // either way, so the caller cannot tell the two apart.
  if (filled != 0) {
    writeServerFailure();
  } else {
    for (const int kind : {ROW_MEETINGS, ROW_TASKS, ROW_REMINDERS}) {
      // Takes the shown date, not w: the section works out the window itself, and passing w's
      // first day would move it back a second time.
      writeInboxSection(request, session.shownYear, session.shownMonth, session.shownDay, kind);
      replyPrintf("<br>\n");
    }
    // The three tables above have set workMark on the items they listed. Without this,
    // writeNoteRowsOfDay would pass over those items and their unseen notes would be missing.
    clearListedMarks();
    writeInboxSection(request, session.shownYear, session.shownMonth, session.shownDay,
                      IN_BOX_NOTES);
  }
  genComment("end of in-box ]");
  return 0;
}

// The first table holds only the title bar; writeInboxSectionBar closes it and opens the table of
// rows, which is the one closed at the end here. The request must have a session, as the item rows
// dereference it.
void writeInboxSection(WebRequest* request, int year, int month, int day, int kind) {
  genComment("[ start of in-box section");
  replyPrintf("<table border=0 width=\"100%%\"><tr>\n");
  writeInboxSectionBar(kind);
  writeColumnHeaders(kind);
  const InBoxWindow w = inBoxWindow(year, month, day);
  int rows = 0;
  int y = w.year, m = w.month, d = w.day;
  bool lastDay = false;  // the window ends on the calendar's last day
  while (CompareDates(y, m, d, w.endYear, w.endMonth, w.endDay) <= 0) {
    // The None row is held back here, or each empty day would write one; the count over all days
    // decides about it after the loop.
    rows += writeDayRows(request, y, m, d, kind, 0);
    const int dayBefore = d, monthBefore = m, yearBefore = y;
    ++d;
    NormalizeDate(&y, &m, &d);
    // No day follows the calendar's last: the date stays where it was.
    lastDay = d == dayBefore && m == monthBefore && y == yearBefore;
    // An unchanged date still compares as inside the window, so without this break the loop would
    // not end.
    if (lastDay) break;
  }
  // The cache holds nothing for the day after the window: this writes the
  // None row of an empty section, and nothing else.
  if (!lastDay || rows == 0) writeDayRows(request, y, m, d, kind, rows == 0 ? 1 : 0);
  replyPrintf("</table>\n");
  genComment("end of in-box section ]");
}

void writeInboxSectionBar(int kind) {
  // A kind that matches no entry falls back to the last bar, the notes, just as writeColumnHeaders
  // falls back to the note columns.
  const SectionBar* bar = &kSectionBars.back();
  for (const SectionBar& b : kSectionBars)
    if (b.kind == kind) bar = &b;
  replyPrintf("<th align=\"left\" width=\"7%%\">\n");
  replyPrintf("<img src=\"%s%s\" %s border=0></th>\n", iconPath(), bar->image,
              imageAlt(bar->image.view()));
  replyPrintf("<th align=\"left\" width=\"86%%\"><h4>%s%s</a></h4></th>\n", bar->anchor,
              inBoxText(bar->title, bar->titleText));
  replyPrintf("<th align=\"left\" width=\"17%%\">\n");
  writeJumpBar(1, kind == IN_BOX_NOTES ? 1 : 0);
  replyPrintf("</th></tr></table>\n");
  replyPrintf(
      "<table border=1 cellspacing=0 cellpadding=0 width=\"100%%\">"
      "<tr align=\"center\" bgcolor=\"#AABBDD\">\n");
}

// Goes through all three item kinds of the day, since a note can hang on any of them. The None row
// is not counted in the result, unlike in writeItemRows, which counts its own as one.
int writeNoteRowsOfDay(WebSession* session, int year, int month, int day, std::uint8_t allowNone) {
  const std::int32_t user = shownUser();
  int rows = 0;
  rewindViewCache();
  const auto visit = [&](ViewEntry* entry) {
    // Marked even when it yields no row, so an item that covers three days has its notes looked up
    // on the first of them only.
    if (entry->item->workMark != 0) return;
    entry->item->workMark = 1;
    rows += writeNoteRows(session, year, month, day, entry, 0, rows);
  };
  while (ViewEntry* entry = nextViewMeeting(user, year, month, day)) visit(entry);
  while (ViewEntry* entry = nextViewTask(user, year, month, day, 1, 1)) visit(entry);
  while (ViewEntry* entry = nextViewReminder(user, year, month, day)) visit(entry);
  // The null entry leads writeNoteRows straight to its None branch.
  if (allowNone && rows == 0) writeNoteRows(session, year, month, day, nullptr, 1, 0);
  return rows;
}

int writeNoteRows(WebSession* session, int year, int month, int day, ViewEntry* entry,
                  std::uint8_t noneRow, int rowsSoFar) {
  const std::int32_t user = shownUser();
  if (entry == nullptr || notNoteRecipient(entry->item.get(), user)) {
    if (noneRow && rowsSoFar == 0) {
      replyPrintf(
          "<tr align=\"center\" bgcolor=\"#EEEEEE\"><td>&nbsp;</td><td><br></td><td><font "
          "size=-1>%s</font></td><td><br></td><td><br></td>\n",
          inBoxText(15, "None"));
    }
    return 0;
  }
  Event* item = entry->item.get();
  // A private item is recognised by its replaced title; its rows then carry neither the date nor a
  // link to the item.
  const bool hidden = entry->title == privateTitle();
  Markup date = "<br>";
  if (!hidden) {
    int y = 0, m = 0, d = 0;
    // The date shown is the item's own start, which may lie before the day being listed; the link
    // below uses the listed day instead.
    TimeToDate(&item->start.seconds, &y, &m, &d);
    date = numberedText(inboxDateText(y, m, d));
  }
  int rows = 0;
  std::unique_ptr<PopupShowList> notes = getPopupShowList(item, user);
  while (const PopupShowEntry* note = notes ? nextPopupShowEntry(notes.get()) : nullptr) {
    // Notes already seen are not counted either, so a section whose items have only seen notes
    // still ends with the None row.
    if (note->unseen == 0) continue;
    std::string title, originator;
    splitNoteTitle(note->title, &title, &originator);
    // The box has no text of its own: named after its column and the note's title.
    const Markup box =
        formatMarkup("<input type=\"checkbox\" name=\"ibt:%s\" value=\"%d\" aria-label=\"%s %s\">",
                     note->name, item->id, inBoxText(5, "Seen"), title);
    replyPrintf("%s&nbsp;%s</td><td><font size=-1>%s</font></td>\n", kNoteRowOpen, box, date);
    replyPrintf("<td><font size=-1>%s</font></td>\n", title);
    const Markup link = hidden || session == nullptr
                            ? Markup()
                            : genItemRef(*session, year, month, day, item->id, PAGE_EDIT_TITLE);
    replyPrintf("<td>%s<font size=-1>\n", link);
    replyPrintf("%s</font></a></td>\n", fitText(entry->title, kNoteTitleWidth));
    replyPrintf("<td><font size=-1>%s</font></td>\n", fitText(originator, kNoteOriginatorWidth));
    ++rows;
  }
  if (notes) clearPopupShowList(notes.get());
  return rows;
}

bool notNoteRecipient(Event* item, std::int32_t user) {
  if (item == nullptr) return true;
  int readable = 0;
  // Only the readable output matters here; the returned pending state is ignored, because a user
  // may have answered an item and still have notes to read on it.
  eventPendingForUser(item, user, &readable);
  return readable == 0;
}

void splitNoteTitle(const std::string& display, std::string* title, std::string* originator) {
  // Only the first separator splits: "A - B - C" gives title "A" and originator "B - C". Without a
  // separator the whole text is the title and the originator is empty.
  const std::size_t at = display.find(" - ");
  if (at == std::string::npos) {
    *title = cutNotePart(display);
    originator->clear();
    return;
  }
  *title = cutNotePart(std::string_view(display).substr(0, at));
  *originator = cutNotePart(std::string_view(display).substr(at + 3));
}

bool inboxAwaitsReply(WebSession* session) {
  if (session == nullptr) return false;
  const InBoxWindow w = inBoxWindow(session->shownYear, session->shownMonth, session->shownDay);
  TimeRange range;
  MakeTimeValue(&range.start, w.year, w.month, w.day, 0, 0, 0);
  // The last day belongs to the window, so the range runs to its final second and not to its
  // midnight.
  MakeTimeValue(&range.end, w.endYear, w.endMonth, w.endDay, 23, 59, 59);
  // Any result other than 1 counts as nothing waiting, and the page then shows the plain header
  // image.
  return hasAwaitingReply(shownUser(), range) == 1;
}

}  // namespace tallro::webagent
