#include "webagent/pages/item_rows.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "directory/item_rights.h"
#include "directory/pending_items.h"
#include "runtime/calendar_dates.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/system_time.h"
#include "runtime/time_ranges.h"
#include "store/automatic_notices.h"
#include "store/current_domain.h"
#include "store/date_texts.h"
#include "store/item_changes.h"
#include "store/item_compare.h"
#include "store/item_summary.h"
#include "store/todo_states.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/page_frame.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/shown_user.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"
#include "webagent/pages/date_formatters.h"
#include "webagent/pages/session_links.h"

namespace tallro::webagent {
namespace {

constexpr int kFitTextMax = 255;
constexpr int kTitleWidth = 100;
constexpr int kWeekTitleWidth = 29;
constexpr int kMonthTitleWidth = 15;
constexpr int kOriginatorWidth = 20;
constexpr std::int32_t kDeadlineStep = 3600;  // a notice sent moves the deadline on by this
constexpr int kMoreSet = 68;                  // the mark of a cell's meetings left out

constexpr Markup kRowOpen = "<tr align=\"left\" bgcolor=\"#EEEEEE\">";
constexpr Markup kNoneRowOpen = "<tr align=\"center\" bgcolor=\"#EEEEEE\">";
constexpr Markup kSmallFont = "<font size=-1>";
constexpr Markup kSmallFontEnd = "</font>";
constexpr Markup kBoldFont = "<b><font size=-1>";
constexpr Markup kBoldFontEnd = "</font></b>";
constexpr Markup kCellPadding = "                &nbsp;<br>\n";

// What one row or line shows of its item.
struct Row {
  Event* item = nullptr;  // the None row's empty item too
  std::string title;      // as shown: masked, or the None text
  bool none = false;      // the None row of an empty day
  bool masked = false;    // no link, no originator, no checkbox (the None row too)
  bool done = false;      // tasks
  bool bold = false;
  bool noteRecipient = false;  // the user may read a popup note of the item
};

struct Day {
  const WebSession& session;
  int year;
  int month;
  int day;
  int itemKind;
  int mode;
  std::int32_t user;
  TimeRange range;  // 00:00 to the next day's 00:00
  Markup icons;     // the image root, escaped
};

const char* catalogueText(int set, int message, const char* english) {
  return catgets(processCatalogue(), set, message, english);
}

Markup image(const Day& d, const char* name) {
  return formatMarkup("<img src=\"%s/%s\" %s border=0>", d.icons, name, imageAlt(name));
}

// The link to the item under an editor tab, on the row's day.
Markup itemLink(const Day& d, const Row& row, int tab) {
  return genItemRef(d.session, d.year, d.month, d.day, row.item->id, tab);
}

ViewEntry* nextEntry(const Day& d) {
  switch (d.itemKind) {
    case ROW_MEETINGS:
      return nextViewMeeting(d.user, d.year, d.month, d.day);
    case ROW_TASKS:
      return nextViewTask(d.user, d.year, d.month, d.day, 1, 1);
    case ROW_REMINDERS:
      return nextViewReminder(d.user, d.year, d.month, d.day);
    default:
      return nullptr;
  }
}

const Markup& fontOpen(const Row& row) { return row.bold ? kBoldFont : kSmallFont; }
const Markup& fontClose(const Row& row) { return row.bold ? kBoldFontEnd : kSmallFontEnd; }

// The title as the rows write it: cut to the width and escaped.
Markup shownTitle(const Row& row, int width) { return htmlEscape(fitText(row.title, width)); }

void writeCellLine(const Day& d, const Row& row) {
  const bool weekly = d.mode == ROWS_WEEK_CELL;
  std::string time;
  if (weekly && row.item->start.seconds != TIME_UNSET) time = itemTimeText(row.item, &d.range);
  const Markup link = row.masked ? Markup("&nbsp;") : itemLink(d, row, PAGE_EDIT_TITLE);
  replyWrite({link, fontOpen(row), htmlEscape(time), " ",
              shownTitle(row, weekly ? kWeekTitleWidth : kMonthTitleWidth), fontClose(row),
              "</a><br>\n"});
}

// The seen box and the date of an In Box row.
Markup inBoxCells(const Day& d, const Row& row, const Markup& rowOpen) {
  // The box has no text of its own: named after its column and its row's title.
  const Markup seen =
      row.masked
          ? Markup("&nbsp;")
          : formatMarkup("<input type=\"checkbox\" name=\"ibt\" value=\"%d\" aria-label=\"%s %s\">",
                         row.item->id, catgets(processCatalogue(), 40, 5, "Seen"), row.title);
  Markup date;
  if (d.itemKind == ROW_MEETINGS) {
    date = row.none ? Markup("&nbsp;") : numberedText(inboxDateText(d.year, d.month, d.day));
  } else if (row.masked) {
    date = "<br>";
  } else {
    int year = 0, month = 0, day = 0;
    TimeToDate(&row.item->start.seconds, &year, &month, &day);
    date = numberedText(inboxDateText(year, month, day));
  }
  return formatMarkup("%s<td align=\"center\">%s</td><td>%s%s%s</td>", rowOpen, seen, kSmallFont,
                      date, kSmallFontEnd);
}

void writeOriginatorCell(const Row& row) {
  const Markup owner =
      row.masked ? Markup("<br>") : htmlEscape(fitText(originatorText(row.item), kOriginatorWidth));
  replyPrintf("<td>%s%s%s</td>\n", kSmallFont, owner, kSmallFontEnd);
}

void writeAttributeCell(const Day& d, const Row& row) {
  Markup cell = "<td>";
  const auto mark = [&](bool shown, int tab, const char* picture) {
    if (!shown) {
      cell += image(d, "blankrecur.gif");
    } else if (row.masked) {
      cell += image(d, picture);
    } else {
      cell += itemLink(d, row, tab) + image(d, picture) + "</a>";
    }
  };
  mark(!row.none && row.noteRecipient, PAGE_EDIT_NOTES, "papclip.gif");
  mark(!row.none && row.item->repeat.type != 0, PAGE_EDIT_RECURRING, "recur.gif");
  cell += "</td>";
  replyWrite({cell, "</tr>\n"});
}

// The title cell's end: no "</a>" after the None row's title.
Markup linkClose(const Row& row) { return row.none ? Markup() : Markup("</a>"); }

void writeMeetingRow(const Day& d, const Row& row, const Markup& rowOpen) {
  Markup time = "<br>";
  if (!row.none && row.item->start.seconds != TIME_UNSET)
    time = htmlEscape(TimeRangeText(row.item, &d.range, 1, 1).value_or(""));
  replyPrintf("%s<td><font size=-1>%s</font></td>", rowOpen, time);
  const Markup link = row.masked ? Markup() : itemLink(d, row, PAGE_EDIT_TITLE);
  replyPrintf("%s%s%s\n", row.none ? Markup("<td align=\"center\">") : Markup("<td>"), link,
              fontOpen(row));
  replyWrite(shownTitle(row, kTitleWidth));
  replyPrintf("%s%s</td>\n", fontClose(row), linkClose(row));
  writeOriginatorCell(row);
  writeAttributeCell(d, row);
}

Markup priorityCell(const Row& row) {
  if (row.masked) return "<br>";
  if (row.item->priority == -1) return htmlEscape(catalogueText(38, 1, "High"));
  if (row.item->priority == 0) return htmlEscape(catalogueText(38, 2, "Medium"));
  return htmlEscape(catalogueText(38, 3, "Low"));
}

void writeTaskRow(const Day& d, const Row& row, const Markup& rowOpen) {
  Markup box;
  if (!row.none) box = image(d, row.done ? "ckboxck.gif" : "ckbox.gif");
  const Markup link = row.masked ? Markup(" ") : itemLink(d, row, PAGE_EDIT_TITLE);
  replyPrintf("%s<td>%s\n%s%s", rowOpen, box, link, fontOpen(row));
  replyWrite(shownTitle(row, kTitleWidth));
  replyPrintf("%s%s</td>\n", fontClose(row), linkClose(row));
  writeOriginatorCell(row);
  replyPrintf("<td><font size=-1>%s</font></td>\n", priorityCell(row));
  writeAttributeCell(d, row);
}

void writeReminderRow(const Day& d, const Row& row, const Markup& rowOpen) {
  const Markup link = row.masked ? Markup() : itemLink(d, row, PAGE_EDIT_TITLE);
  replyPrintf("%s<td>%s\n%s", rowOpen, link, fontOpen(row));
  replyWrite(shownTitle(row, kTitleWidth));
  replyPrintf("%s%s</td>\n", fontClose(row), linkClose(row));
  writeOriginatorCell(row);
  writeAttributeCell(d, row);
}

void writeTableRow(const Day& d, const Row& row) {
  Markup opening = row.none ? kNoneRowOpen : kRowOpen;
  if (d.mode == ROWS_IN_BOX) opening = inBoxCells(d, row, opening);
  if (!row.none) row.item->workMark = 1;
  switch (d.itemKind) {
    case ROW_MEETINGS:
      writeMeetingRow(d, row, opening);
      break;
    case ROW_TASKS:
      writeTaskRow(d, row, opening);
      break;
    default:
      writeReminderRow(d, row, opening);
      break;
  }
}

// The deadline reminder of a task whose notice is due: the deadline is stored
// an hour later (so that the notice is filed once), then the notice is filed.
// Only for a user who may change the task, never in read-only mode; the
// cached copy follows only a stored change.
void fileDeadlineNotice(const Day& d, Event* task) {
  if (!deadlineIsNear(d.range.start.seconds, task) || !deadlineNoticeDue(task)) return;
  if (!mayModifyEvent(task) || isReadOnlyMode()) return;
  dbdom* db = curdbdom();
  std::unique_ptr<Event> stored = evdup(task);
  std::unique_ptr<Event> changed = evdup(task);
  changed->deadline += kDeadlineStep;
  if (const int moved = modifyItem(db, changed.get(), stored.get(), d.user); moved != 0) {
    if (moved == kChangeUnanswered) {
      logmsg(
          "deadline notice of item %d: the server did not answer; whether the new deadline "
          "was stored is not known, no notice filed",
          task->id);
    } else {
      logmsg("deadline notice of item %d: the new deadline was not stored\n", task->id);
    }
    return;
  }
  task->deadline = changed->deadline;
  if (deadlineNotice(db, task, d.range.start.seconds) != 0)
    logmsg("deadline notice of item %d could not be filed\n", task->id);
}

Row rowOf(const Day& d, ViewEntry* entry) {
  Row row;
  row.item = entry->item.get();
  row.title = entry->title;
  row.masked = entry->masked != 0;
  row.done = entry->done != 0;
  int readable = 0;
  const bool pending = eventPendingForUser(row.item, d.user, &readable) != 0;
  row.noteRecipient = readable != 0;
  row.bold = !row.masked && d.mode != ROWS_IN_BOX && pending;
  return row;
}

void writeNoneRow(const Day& d) {
  std::unique_ptr<Event> empty = evnew();
  Row row;
  row.item = empty.get();
  row.title = catalogueText(41, 3, "None");
  row.none = true;
  row.masked = true;
  writeTableRow(d, row);
}

// How many items of the day the rows would list, with no limit.
int dayItemCount(const Day& d) {
  rewindViewCache();
  int count = 0;
  while (nextEntry(d) != nullptr) ++count;
  rewindViewCache();
  return count;
}

// A cell's last line when the day holds more than the cell shows: how many
// more, linked to the day's view, which lists them all. Its name says the
// day, as a screen reader reads the link away from its cell.
void writeMoreLine(const Day& d, int more) {
  const std::string count = std::to_string(more);
  const char* shownEnglish = "%s more";
  const char* shown = catalogueText(kMoreSet, 1, shownEnglish);
  const std::string date = WeekdayName(DayOfWeekOfDate(d.year, d.month, d.day)) + ", " +
                           formatFullMonthDate(d.year, d.month, d.day);
  const std::string name =
      filledText(catalogueText(kMoreSet, 2, "%s more meetings on %s"), {count, date});
  Markup attributes = formatMarkup(" aria-label=\"%s\"", numberedText(name));
  if (const char* language = catalogueTextLanguage(shown, shownEnglish))
    attributes += formatMarkup(" lang=\"%s\"", language);
  const Markup link =
      genViewRef(d.session, d.year, d.month, d.day, PAGE_DAILY, attributes).value_or(Markup());
  replyWrite(
      {link, kSmallFont, numberedText(filledText(shown, {count})), kSmallFontEnd, "</a><br>\n"});
}

// Counts UTF-8 characters: every byte that does not continue a sequence.
bool startsCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

}  // namespace

int writeItemRows(const WebSession& session, int year, int month, int day, int itemKind, int mode,
                  int maxRows, std::uint8_t allowNone) {
  Day d{session, year, month, day, itemKind, mode, shownUser(), {}, htmlEscape(iconPath())};
  DayRange(&d.range, year, month, day);
  rewindViewCache();
  const bool table = mode == ROWS_DAY_TABLE || mode == ROWS_IN_BOX;
  // A cell fuller than its lines keeps its last line for the mark.
  int more = 0;
  if (!table && maxRows > 0) {
    const int count = dayItemCount(d);
    if (count > maxRows) {
      more = count - (maxRows - 1);
      --maxRows;
    }
  }
  int rows = 0;
  while (maxRows > 0) {
    ViewEntry* entry = nextEntry(d);
    if (entry == nullptr) {
      if (allowNone && rows == 0 && table) {
        writeNoneRow(d);
        ++rows;
      }
      break;
    }
    Event* item = entry->item.get();
    if (mode == ROWS_IN_BOX && (!evnoreply(item, d.user) || item->workMark != 0)) continue;
    if (itemKind == ROW_TASKS && !entry->masked) fileDeadlineNotice(d, item);
    const Row row = rowOf(d, entry);
    if (table) {
      writeTableRow(d, row);
    } else {
      writeCellLine(d, row);
    }
    --maxRows;
    ++rows;
  }
  if (more > 0) {
    writeMoreLine(d, more);
    ++rows;
  }
  if (!table)
    for (; maxRows > 0; --maxRows) replyWrite(kCellPadding);
  return rows;
}

std::string fitText(std::string_view text, int width) {
  width = std::clamp(width, 0, kFitTextMax);
  std::string out;
  int characters = 0;
  for (char c : text) {
    if (startsCharacter(c) && characters++ == width) break;
    out += c;
  }
  if (characters < width) out.append(static_cast<std::size_t>(width - characters), ' ');
  return out;
}

std::string itemTimeText(const Event* item, const TimeRange* clip) {
  const ClockWords words{catalogueText(41, 2, "am"), catalogueText(41, 1, "pm")};
  return TimeRangeTextIn(item, clip, 1, 1, words).value_or("");
}

std::string inboxDateText(int year, int month, int day) {
  int dayOfMonth = day + 1;
  int shownMonth = month + 1;
  const std::string shownYear =
      year < 100 ? std::to_string(year) : formatText("%02d", (year + 1900) % 100);
  if (dayBeforeMonth()) std::swap(dayOfMonth, shownMonth);
  return formatText("%d-%d-%s", shownMonth, dayOfMonth, shownYear.c_str());
}

}  // namespace tallro::webagent
