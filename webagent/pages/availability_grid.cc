/*
 * Writes the week grid as an HTML table straight into the reply. The item under edit is copied,
 * the submitted form is laid over the copy, and the copy's week is computed before the first row
 * goes out. The header and slot writers then map weekdays to columns 1 to 7 and keep column 0 for
 * the time of day. The slot writer is handed no busy data but asks isSlotBusy for each cell, so
 * the computation has to come first.
 */
#include "webagent/pages/availability_grid.h"

#include <memory>
#include <string>
#include <utility>

#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "webagent/core/free_time.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/choosers.h"
#include "webagent/pages/date_time_pickers.h"

namespace tallro::webagent {
namespace {

constexpr Markup kEmptyCell = "<font size=-1><br></font>";

// The item's start, or the edit date's midnight when it has none.
std::int32_t itemStart(const Event* item, const WebRequest* request) {
  if (item != nullptr && item->start.seconds != TIME_UNSET) return item->start.seconds;
  const WebSession* session = request != nullptr ? request->session.get() : nullptr;
  // A negative editYear means the session holds no edit date; the fixed date below then serves.
  if (session != nullptr && session->editYear >= 0)
    return DateToTime(session->editYear, session->editMonth, session->editDay);
  return DateToTime(70, 0, 1);
}

const char* amPm(int hour) {
  // Noon counts as pm, so hour 12 is labelled "12pm".
  return hour < 12 ? catgets(processCatalogue(), 45, 16, "am")
                   : catgets(processCatalogue(), 45, 15, "pm");
}

}  // namespace

void writeAvailabilityGrid(WebRequest* request) {
  const ViewEditState* state =
      request != nullptr && request->session ? request->session->editState.get() : nullptr;
  // Without an item under edit nothing is written, not even an empty table.
  if (state == nullptr || !state->item) return;
  // The form is applied to a copy, so the unsaved values shown here do not change the session's
  // own item.
  std::unique_ptr<Event> item = evdup(state->item.get());
  fillItemFromForm(item.get(), *request);
  int year = 0, month = 0, sunday = 0;
  // The Sunday comes back counted from 0 and the year from 1900, hence the additions in the title:
  // 0 and 124 are shown as 1 and 2024.
  weekStartDate(itemStart(item.get(), request), &year, &month, &sunday);
  // Must run after the form is applied and before the unreachable databases are listed and the
  // slots are written, since both report on this computation.
  computeGridWeek(item.get());
  const LabelTable months = dayMonthNames();
  // The numbers stay digits.
  const Markup title = messageMarkup(formatText(
      catgets(processCatalogue(), 45, 21, "Availability for the Week of %s %i, %i"),
      months[static_cast<std::size_t>(kDayMonthNamesFirstMonth + month)], sunday + 1, year + 1900));
  replyPrintf("<table width=\"90%%\"><tr><td align=center>%s</td></tr>\n", title);
  // A database that could not be asked adds no red: say so rather than show it free.
  for (const std::string& name : weekAvailabilityUnreachable()) {
    // Named as the choosers name it; a name no longer known, as it was given.
    const dbdom* d = name.empty() ? maindbdom() : finddbdom(name);
    replyPrintf(
        "<tr><td align=center><b>Busy times of database %s could not be fetched.</b></td></tr>\n",
        d != nullptr ? databaseLabel(d) : name);
  }
  replyPrintf("<tr><td align=center>\n<font size=-1>\n");
  writeGridTable(request, sunday + 1, item.get());
  replyPrintf("</font>\n</td></tr>\n</table>");
}

void computeGridWeek(Event* item) {
  if (item == nullptr) return;
  int year = 0, month = 0, sunday = 0;
  weekStartDate(itemStart(item, nullptr), &year, &month, &sunday);
  computeWeekAvailability(item, year, month, sunday);
}

void writeGridTable(WebRequest* request, int sundayDay, Event* item) {
  replyPrintf("<table border=1 cellspacing=0 cellpadding=0 width=\"100%%\">\n");
  writeGridHeader(request, sundayDay, item);
  writeGridSlots(request);
  replyPrintf("</table>\n");
}

void writeGridRow(std::span<const Markup> labels, std::span<const Markup> attributes) {
  replyPrintf("<tr>");
  for (std::size_t i = 0; i < labels.size(); ++i)
    replyPrintf("<td %s > %s </td>\n", i < attributes.size() ? attributes[i] : Markup(), labels[i]);
  replyPrintf("</tr>");
}

void writeGridHeader(WebRequest* request, int sundayDay, Event* item) {
  const std::int32_t start = itemStart(item, request);
  int year = 0, month = 0, sunday = 0;
  weekStartDate(start, &year, &month, &sunday);
  // Column 0 belongs to the times, so the weekday number, 0 for Sunday, moves up by one.
  const int itemColumn = DayOfWeek(&start) + 1;
  const int monthLength = DaysInMonth(year, month);
  const LabelTable names = WeekdayShortNames();
  Markup labels[8];
  Markup attributes[8];
  // This text is an argument, not a format, so its percent sign stands single. The widths add up
  // to 100: 9 and seven times 13.
  attributes[0] = "width=\"9%\"";
  for (int column = 1; column <= 7; ++column) {
    int day = sundayDay + column - 1;
    // The week may run into the next month. With Sunday the 29th in a month of 30 days, the
    // columns read 29, 30, 1, 2, 3, 4, 5.
    if (day > monthLength) day -= monthLength;
    const char* name = names[static_cast<std::size_t>(column - 1)];
    const bool own = column == itemColumn;
    labels[column] = own ? formatMarkup("<b><font size=-1> %s %i </font></b>", name, day)
                         : formatMarkup("<font size=-1> %s %i </font>", name, day);
    attributes[column] = own ? Markup("width=\"13%\" align=center bgcolor=white")
                             : Markup("width=\"13%\" align=center bgcolor=\"#eeeeee\"");
  }
  writeGridRow(labels, attributes);
}

// Each start follows from its index: slot 0 is 21600 (06:00) and slot 24 is 21600 + 24 * 1800 =
// 64800 (18:00), which ends at 18:30.
std::vector<std::int32_t> newSlotStarts() {
  std::vector<std::int32_t> starts;
  for (int i = 0; i < GRID_SLOT_COUNT; ++i)
    starts.push_back(GRID_FIRST_SLOT + i * GRID_SLOT_SECONDS);
  return starts;
}

std::vector<Markup> newSlotLabels() {
  std::vector<Markup> labels;
  for (const std::int32_t start : newSlotStarts()) {
    // Labels stay index for index with the starts, so a half hour gets a blank entry rather than
    // none.
    if (start % 3600 != 0) {
      labels.push_back(Markup("&nbsp;"));
      continue;
    }
    const int hour = start / 3600;
    // Only hours above 12 are reduced: 43200 gives "12pm" and 46800 gives "1pm". The first slot is
    // at 6, so hour 0 does not arise.
    labels.push_back(formatMarkup("%i%s", hour > 12 ? hour - 12 : hour, amPm(hour)));
  }
  return labels;
}

void freeSlotLabels(std::vector<Markup> labels) { labels.clear(); }

void writeGridSlots(WebRequest*) {
  const std::vector<std::int32_t> starts = newSlotStarts();
  std::vector<Markup> labels = newSlotLabels();
  for (std::size_t i = 0; i < starts.size(); ++i)
    writeSlotRow(labels[i], starts[i], starts[i] + GRID_SLOT_SECONDS);
  freeSlotLabels(std::move(labels));
}

void writeSlotRow(const Markup& label, std::int32_t start, std::int32_t end) {
  Markup labels[8];
  Markup attributes[8];
  labels[0] = !label.empty() ? formatMarkup("<font size=-1> %s </font>", label) : kEmptyCell;
  for (int weekday = 0; weekday < 7; ++weekday) {
    labels[weekday + 1] = kEmptyCell;
    // Weekday 0 is Sunday, in column 1. Any nonzero answer paints the cell red; the colour alone
    // carries the result, as the cell's text is blank either way.
    attributes[weekday + 1] =
        isSlotBusy(weekday, start, end) != 0 ? Markup("bgcolor=red") : Markup("bgcolor=lime");
  }
  writeGridRow(labels, attributes);
}

}  // namespace tallro::webagent
