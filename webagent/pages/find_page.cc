/*
 * Builds the calendar's search dialog: a form with item kind, title text and two dates, and below
 * it the results once a search was asked for. genFindPage checks the request and then calls the
 * criteria and result writers, which rely on that check. Both take their dates from the same two
 * helpers, so the pickers show the range the search runs over. The result writer fetches the items
 * and hands them to the list writer, which puts out hidden id and date fields parallel to the
 * visible lines.
 */
#include "webagent/pages/find_page.h"

#include <cstdio>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/item_summary.h"
#include "store/user_sets.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/core/user_fetch.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/date_time_pickers.h"
#include "webagent/pages/dialog_bodies.h"
#include "webagent/pages/form_inputs.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/html_text.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/select_lists.h"

namespace tallro::webagent {
namespace {

constexpr int kFindSet = 54;
constexpr int kResultRows = 8;
// The box shows 40 characters and takes up to 100, the same limit genTitleField sets for an item's
// title.
constexpr int kTitleFieldSize = 40;
constexpr int kTitleFieldMax = 100;

// catgets falls back to the English text when the catalogue has no such message. The result is
// escaped here, so callers can join it with markup.
Markup text(int message, const char* english) {
  return htmlEscape(catgets(processCatalogue(), kFindSet, message, english));
}

// Counted as the session and the form count, so values pass on to the pickers and MakeTimeValue
// unconverted: 17 March 2026 is {126, 2, 16}.
struct Date {
  int year;   // since 1900
  int month;  // 0-11
  int day;    // from 0
};

// A date of the form counts with its month and its year: a year out of the
// calendar's is not taken, and none is reckoned with.
bool formDateGiven(const FormDate& date) { return date.month >= 0 && date.year >= 0; }

// The search's first day: the form's, else the shown date.
Date startDate(const WebRequest& request) {
  const FormDate& from = request.dialogForm->from;
  if (formDateGiven(from)) return {from.year, from.month, from.day};
  const WebSession& s = *request.session;
  return {s.shownYear, s.shownMonth, s.shownDay};
}

// The day after the search: the form's, else the shown date a month on.
Date endDate(const WebRequest& request) {
  const FormDate& to = request.dialogForm->to;
  if (formDateGiven(to)) return {to.year, to.month, to.day};
  const WebSession& s = *request.session;
  // December rolls over into the next year: month 11 of year 126 gives month 0 of year 127, with
  // the day unchanged.
  if (s.shownMonth == 11) return {s.shownYear + 1, 0, s.shownDay};
  return {s.shownYear, s.shownMonth + 1, s.shownDay};
}

void writeBoldRow(const Markup& label) {
  replyWrite({"<tr><td colspan=2><b>", label, "</b></td></tr>\n"});
}

}  // namespace

int genFindPage(WebRequest* request) {
  // The writers called below use dialogForm and session without testing them, so a request lacking
  // either gets no page.
  if (request == nullptr || !request->dialogForm || !request->session) return 0;
  genHidden("fd", nullptr);
  replyPrintf("<table border=0 cellspacing=0 cellpadding=0>\n<tr><td>\n");
  genIconWithTitle("find2.gif", "<b><h3>" + text(3, "Find Calendar Items") + "</h3></b>");
  replyPrintf("</td></tr>\n<tr><td><br></td></tr>\n<tr><td>\n");
  genFindCriteria(request);
  replyPrintf("</td></tr>\n<tr><td><br></td></tr>\n<tr><td>\n");
  genFindResults(request);
  replyPrintf("</td></tr>\n</table>\n");
  return 0;
}

// Fills the fields from the form, so after a search they still hold what was searched for.
int genFindCriteria(WebRequest* request) {
  const DialogForm& form = *request->dialogForm;
  replyPrintf("<table cellspacing=0 cellpadding=0 border=0>\n");
  replyWrite({"<tr><td><b>", text(15, "Find:"), "</b></td><td>\n"});
  genFindType(request);
  replyWrite({"</td></tr>\n<tr><td><b>", fieldLabel("fds", text(16, "Title:")),
              "</b>&nbsp;&nbsp;</td><td>"});
  // The label argument is empty because the cell before already holds the label, tied to this box
  // by the id fds.
  genTextInput(Markup(), "fds", kTitleFieldSize, kTitleFieldMax,
               form.searchText ? form.searchText->c_str() : nullptr);
  replyPrintf("</td></tr>\n<tr><td colspan=2><br></td></tr>\n");
  loadMonthNames();
  const Date from = startDate(*request);
  const Date to = endDate(*request);
  writeBoldRow(fieldLabel("fsm", text(17, "Start Date:")));
  replyPrintf("<tr><td colspan=2>\n");
  // The picker takes month, day, year, not the year-first order of Date.
  genDatePickerFromDate(from.month, from.day, from.year, "fsm", "fsd", "fsy");
  replyPrintf("</td></tr>\n");
  writeBoldRow(fieldLabel("fem", text(18, "End Date:")));
  replyPrintf("<tr><td colspan=2>\n");
  genDatePickerFromDate(to.month, to.day, to.year, "fem", "fed", "fey");
  replyPrintf("</td></tr>\n</table>\n");
  return 0;
}

int genFindType(WebRequest* request) {
  struct Kind {
    int value;
    int message;
    const char* english;
    const char* align;
  };
  static constexpr Kind kKinds[] = {{ITEM_EVENT, 11, "Meetings", "left"},
                                    {ITEM_TODO, 13, "Tasks", "center"},
                                    {ITEM_REMINDER, 14, "Reminders", "center"}};
  const Markup checked = text(12, "checked");
  genComment("BEGINNING OF genFindType");
  replyPrintf("<table border=0 cellspacing=0 cellpadding=0><tr>\n");
  // The buttons share the name fty, so the browser lets one be chosen at a time; the kind's value
  // added to it makes each id distinct.
  for (const Kind& kind : kKinds) {
    // The kind's word, in the next cell, is the label that names its button.
    replyPrintf("<td align=%s><input type=radio name=fty value=%i id=fty%i %s>\n</td>", kind.align,
                kind.value, kind.value,
                request->dialogForm->findType == kind.value ? checked : Markup());
    replyPrintf("<td><label for=fty%i>%s</label>&nbsp;&nbsp;</td>\n", kind.value,
                text(kind.message, kind.english));
  }
  replyPrintf("</tr></table>\n");
  genComment("END OF genFindType");
  return 0;
}

int genFindResults(WebRequest* request) {
  const DialogForm& form = *request->dialogForm;
  // Without a search asked for, not even the heading is written.
  if (form.doFind == 0) return 0;
  const WebSession& session = *request->session;
  const Date from = startDate(*request);
  const Date to = endDate(*request);
  TimeRange span;
  // Both ends are set to midnight, so the end date itself lies outside the range: 1 March to 1
  // April covers March.
  MakeTimeValue(&span.start, from.year, from.month, from.day, 0, 0, 0);
  MakeTimeValue(&span.end, to.year, to.month, to.day, 0, 0, 0);
  const std::string searched = form.searchText.value_or("");
  FetchedItems found;
  // The lambda returns just the status, so it stores the whole answer in found, captured by
  // reference; a further call would replace the earlier answer.
  fetchForUser(session.effectiveUser, [&](std::int32_t user) {
    UserSet users;
    setbit(&users, user);
    found = findEvents(curdbdom(), &users, span, form.findType, user, searched.c_str(),
                       form.searchTitle, GetEffectiveUser());
    return found.status;
  });
  // An empty list stands in when the answer holds none, so the code below needs no null case. The
  // pointer is borrowed from found or none, which both live to the end of the method.
  const ItemList none;
  const ItemList* list = found.items ? found.items.get() : &none;
  if (!found.fetched()) logmsg("find: the calendar server gave no answer to the search\n");
  const int count = evlistlen(list);

  replyPrintf("<table border=0 cellspacing=0 cellpadding=0>\n<tr><td>");
  replyWrite({"<b>", fieldLabel("fsl", text(19, "Calendar Items Found: "))});
  if (count == 0) replyWrite(text(20, "None"));
  replyPrintf("</b><br>\n");
  // A failed fetch can leave the count at 0 too, so this line tells a failed search from one that
  // found nothing.
  if (!found.fetched()) {
    replyPrintfEscaped("The calendar server did not answer, so nothing could be searched.");
    replyPrintf("<br>\n");
  } else if (count > static_cast<int>(FIND_RESULT_MAX)) {
    replyPrintfEscaped(
        "Only the first %zu of the %d items found are listed. Narrow the search to see the "
        "others.",
        FIND_RESULT_MAX, count);
    replyPrintf("<br>\n");
  }
  replyPrintf("</td></tr>\n<tr><td align=left>\n");
  genFindResultList(request, list);
  // The button is written for an empty list as well. As an image input it makes the browser send
  // the click position as jmp.x and jmp.y.
  replyPrintf(
      "</td></tr>\n<tr><td align=center><input type=image src=\"%s/viewfind.gif\" %s "
      "vspace=10 border=0 name=jmp></td></tr>\n</table>\n",
      iconPath(), imageAlt("viewfind.gif"));
  return 0;
}

// Builds three vectors in step: entry n of hix and hds belongs to line n of the visible list, so
// an item skipped in one must be skipped in all three.
void genFindResultList(WebRequest* request, const ItemList* list) {
  if (list == nullptr) return;
  const std::int32_t user = request->session->effectiveUser;
  std::vector<std::string> labels;
  std::vector<std::string> ids;
  std::vector<std::string> dates;
  for (Event* item = list->first(); item != nullptr && labels.size() < FIND_RESULT_MAX;
       item = list->next(item)) {
    char date[FIND_DATE_TEXT_SIZE];
    // labels.size() is still the count before this item, so numbering starts at 1, as in "1.
    // Planning on 3/17/26".
    labels.push_back(formatText("%zu. %s on %s", labels.size() + 1, item->title.c_str(),
                                formatFindDate(date, item)));
    ids.push_back(std::to_string(item->id));
    int year = 0, month = 0, day = 0;
    // The hidden date comes from itemDisplayDate for this user, not from the start date in the
    // label, and puts the day first: day 16, month 2, year 126 gives 16x2x126.
    itemDisplayDate(item, &year, &month, &day, user);
    dates.push_back(formatText("%ix%ix%i", day, month, year));
  }
  genHiddenRepeated("hix", textPointers(ids));
  genHiddenRepeated("hds", textPointers(dates));
  // The filler goes into the labels alone, so it has no hidden id or date. It must be added before
  // the pointers to the labels are taken, as a growing vector can move its strings.
  appendBlankPadding(&labels, 2 * selectPadWidth());
  genSizedSelect(kResultRows, "fsl", 0, textPointers(labels), {}, 0);
}

char* formatFindDate(char* out, const Event* item) {
  std::int32_t seconds = item->start.seconds;
  int year = 0, month = 0, day = 0;
  // Months and days come counted from 0: 13 February 1998 arrives as 98, 1, 12 and is written
  // 2/13/98. Year 105 becomes 2005 % 100 and is padded to 05.
  TimeToDate(&seconds, &year, &month, &day);
  // Years before 2000 as years since 1900, later ones by their last two digits.
  if (year < 100)
    std::snprintf(out, FIND_DATE_TEXT_SIZE, "%i/%i/%i", month + 1, day + 1, year);
  else
    std::snprintf(out, FIND_DATE_TEXT_SIZE, "%i/%i/%02i", month + 1, day + 1, (year + 1900) % 100);
  return out;
}

}  // namespace tallro::webagent
