#include "webagent/pages/editor_frame.h"

#include <array>
#include <string>
#include <vector>

#include "runtime/message_catalogues.h"
#include "runtime/option_files.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/choosers.h"
#include "webagent/pages/editor_buttons.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/pages/help_pages.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/session_links.h"
#include "webagent/pages/title_tab.h"

namespace tallro::webagent {
namespace {

int itemType(const WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  return item != nullptr ? item->type : 0;
}

// A text of the session, or null when it was not given.
const char* given(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void hiddenNumber(const char* name, long value) { genHidden(name, std::to_string(value).c_str()); }

// A month of a form (0-11) by the name the month picker sends back.
void hiddenMonth(const char* name, std::int32_t month) {
  const LabelTable months = monthNames();
  if (month >= 0 && static_cast<std::size_t>(month) < months.size()) genHidden(name, months[month]);
}

// The three fields of a form date, each when set: month name, day + 1, year + 1900.
void hiddenDate(const FormDate& date, const char* monthKey, const char* dayKey,
                const char* yearKey) {
  hiddenMonth(monthKey, date.month);
  if (date.day >= 0) hiddenNumber(dayKey, date.day + 1);
  if (date.year >= 0) hiddenNumber(yearKey, date.year + 1900);
}

void hiddenClock(const FormClock& clock, const char* hourKey, const char* minuteKey,
                 const char* pmKey) {
  if (clock.hour != -1) hiddenNumber(hourKey, clock.hour);
  if (clock.minute != -1) hiddenNumber(minuteKey, clock.minute);
  if (clock.pm != -1) hiddenNumber(pmKey, clock.pm);
}

void hiddenText(const char* name, const std::optional<std::string>& text) {
  if (text) genHidden(name, text->c_str());
}

// A list of users per database: a "dbn" field before the users of each named
// node (the decoder reads the names that follow in that database), the users
// from the highest index down, qualified with their database when the list
// spans databases or the current one is not the main one.
void hiddenUserList(const char* name, const DomainUserSet* list) {
  if (list == nullptr) return;
  const bool qualified = list->next != nullptr || curdbdom() != maindbdom();
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    if (!node->domain.empty() && countbits(&node->set) > 0) genHidden("dbn", node->domain.c_str());
    for (int user = nbits(&node->set) - 1; user >= 0; --user) {
      if (!testbit(&node->set, user)) continue;
      genHidden(name, userFormName(user, node->domain.c_str(), qualified).c_str());
    }
  }
}

// One field per member of a set, from the highest down, with member + offset.
void hiddenSetMembers(const char* name, const UserSet& set, int offset) {
  for (int member = nbits(&set) - 1; member >= 0; --member)
    if (testbit(&set, member)) hiddenNumber(name, member + offset);
}

void writeSpanCell(int span, const Markup& attributes) {
  if (span > 1)
    replyPrintf("<tr><td colspan=%d %s>\n", span, attributes);
  else
    replyPrintf("<tr><td %s>\n", attributes);
}

// The tab images, by page kind (14-18) and item type (1-3).
constexpr std::array<std::array<Markup, 3>, 5> kTabImages = {{
    {"tabs1.gif", "tab6.gif", "tab11.gif"},
    {"tabs2.gif", "tab7.gif", "tab12.gif"},
    {"tabs3.gif", "tab8.gif", "tab13.gif"},
    {"tabs4.gif", "tab9.gif", "tab14.gif"},
    {"tabs5.gif", "tab10.gif", "tab15.gif"},
}};

}  // namespace

int editorColumnSpan(const WebRequest* request) {
  if (request == nullptr) return 1;
  if (request->kind == PAGE_EDIT_PARTICIPANTS) return itemType(request) == ITEM_EVENT ? 3 : 2;
  if (request->kind == PAGE_EDIT_PERMISSION)
    return request->eventForm && request->eventForm->permissionKind == 2 ? 3 : 2;
  return 1;
}

int genEditorPage(WebRequest* request) {
  if (request == nullptr || request->kind < PAGE_EDIT_TITLE || request->kind > PAGE_EDIT_MESSAGE)
    return 0;
  const bool message = request->kind == PAGE_EDIT_MESSAGE;
  genEditorFormStart(request);
  genComment("start the outermost table");
  if (message) {
    replyPrintf("<br><br><br><br><br><br><br>\n");
    replyPrintf("<center><table border=0 cellspacing=0 cellpadding=0 width=\"65%%\">\n");
  } else {
    replyPrintf("<table border=0 cellspacing=0 cellpadding=0 width=\"1%%\">\n");
    replyPrintf("<tr><td align=center>\n");
    genEditorTabBar(request);
    replyPrintf("</td></tr>\n");
  }
  replyPrintf("<tr><td width=\"100%%\">\n");
  genComment("start the bordered table");
  replyPrintf("<table width=\"100%%\" border=1 cellspacing=0 cellpadding=5>\n");
  writeSpanCell(editorColumnSpan(request), "width=\"100%\"");
  int result = 0;
  switch (request->kind) {
    case PAGE_EDIT_TITLE:
      result = genTitleTab(request);
      break;
    case PAGE_EDIT_PARTICIPANTS:
      result = genParticipantsTab(request);
      break;
    case PAGE_EDIT_NOTES:
      result = genNotesTab(request);
      break;
    case PAGE_EDIT_RECURRING:
      result = genRecurringTab(request);
      break;
    case PAGE_EDIT_PERMISSION:
      result = genPermissionTab(request);
      break;
    default:
      result = genEditorMessageDialog(request);
      break;
  }
  genEditorFormEnd(request);
  return result;
}

void genEditorFormStart(WebRequest* request) {
  replyPrintf("<form method=\"post\" action=\"%s\">\n", cgiPath());
  // Enter in a text box sends the form as its first button would, the Title
  // tab, and a tab opened drops a note typed and not added: a disabled first
  // button makes Enter in a text box send nothing.
  if (request != nullptr && request->kind >= PAGE_EDIT_TITLE &&
      request->kind <= PAGE_EDIT_PERMISSION)
    replyPrintf("<input type=\"submit\" hidden disabled>\n");
  genEditorHiddenState(request);
}

int genEditorHiddenState(WebRequest* request) {
  if (request == nullptr || !request->session) return -1;
  CurrentDomainScope remembered(nullptr);
  const WebSession& s = *request->session;
  const EventForm* form = request->eventForm.get();

  const std::string ix = std::to_string(s.ix);
  const std::string pp = std::to_string(request->kind);
  const std::string hsc = std::to_string(form != nullptr ? form->status : -1);
  static constexpr std::array<const char*, 15> kNames = {"ix",  "pp",  "hn",  "ds",  "Es",
                                                         "un",  "hsc", "dn",  "rpt", "cbn",
                                                         "dow", "lan", "log", "rdb", "tdb"};
  const std::array<const char*, 15> values = {
      ix.c_str(),   pp.c_str(),   given(s.hn),  given(s.ds),  given(s.Es),
      given(s.un),  hsc.c_str(),  given(s.dn),  given(s.rpt), given(s.cbn),
      given(s.dow), given(s.lan), given(s.log), given(s.rdb), given(s.tdb)};
  genHiddenPairs(kNames, values);

  hiddenNumber("amd", s.amd);
  if (!s.pun.empty()) genHidden("pun", s.pun.c_str());
  if (!s.bun.empty()) genHidden("bun", s.bun.c_str());
  if (!s.epw.empty()) genHidden("epw", s.epw.c_str());
  if (form != nullptr && form->question != 0) hiddenNumber("qst", form->question);
  // The answer to a question goes with the recurring choice it was asked for.
  if (form != nullptr && form->messageKind == RESULT_QUESTION && form->recurringChoice >= 0) {
    hiddenNumber("mod", form->recurringChoice);
  }
  // The item as the form first opened it: a new one's form keeps its token
  // however often it is sent, a stored one its print.
  const ViewEditState* state = s.editState.get();
  if (state != nullptr && state->item && !state->stored && form != nullptr) {
    if (!form->formToken.empty()) genHidden("nid", form->formToken.c_str());
    if (!form->linkToken.empty()) genHidden("nln", form->linkToken.c_str());
  }
  if (form != nullptr && !form->openedPrint.empty()) genHidden("ifp", form->openedPrint.c_str());
  hiddenNumber("mrd", s.mrd);
  hiddenNumber("mrc", s.mrc);
  hiddenNumber("mrb", s.mrb);
  hiddenNumber("bnv", s.bnv);
  genHidden("tzs", given(s.tzs));

  if (s.stampTime != 0) genHiddenStamp(&s);
  if (form != nullptr && form->availabilityShown)
    genHidden("dfg", "xxx");
  else
    genHidden("hfg", "xxx");

  genHiddenTitleFields(request);
  genHiddenParticipantFields(request);
  genHiddenNoteFields(request);
  genHiddenRecurrenceFields(request);
  genHiddenPermissionFields(request);
  return 0;
}

int genHiddenTitleFields(WebRequest* request) {
  if (request == nullptr || request->kind == PAGE_EDIT_TITLE || !request->eventForm) return 0;
  const EventForm& f = *request->eventForm;
  hiddenText("etl", f.title);
  const Event* item = itemUnderEdit(request);
  const bool meeting = item != nullptr && item->type == ITEM_EVENT;
  hiddenDate(f.start, "stm", "std", "sty");
  hiddenDate(meeting ? meetingEndDate(f) : f.end, "etm", "etd", "ety");
  hiddenClock(f.startClock, "shr", "smn", "sap");
  hiddenClock(f.endClock, "ehr", "emn", "eap");
  // Only a form that holds the meeting's dates says which of them were offered.
  if (meeting && f.start.month != -1) genOfferedTimes(request);
  if (f.deadline.month != -1 || f.deadline.day != -1 || f.deadline.year != -1 ||
      f.deadlineOn != -1) {
    // Each of the four that holds a value: an unset one has nothing the
    // deadline picker could have sent.
    hiddenDate(f.deadline, "dmn", "ddy", "dyr");
    if (f.deadlineOn != -1) hiddenNumber("dof", f.deadlineOn);
  }
  if (f.response != -1) hiddenNumber("rsp", f.response);
  if (f.priority != -1) hiddenNumber("pri", f.priority);
  if (f.status != -1) hiddenNumber("isc", f.status);
  return 0;
}

int genHiddenParticipantFields(WebRequest* request) {
  if (request == nullptr || !request->eventForm) return 0;
  const EventForm& f = *request->eventForm;
  hiddenUserList("hau", f.addedParticipants.get());
  hiddenUserList("hsu", f.removedParticipants.get());
  if (f.foundSlot.seconds != 0) {
    const std::string slot = std::to_string(f.foundSlot.seconds) + "," +
                             std::to_string(f.foundSlot.zone) + "," +
                             std::to_string(f.foundSlot.dst);
    genHidden("cft", slot.c_str());
  }
  if (request->kind != PAGE_EDIT_PARTICIPANTS) {
    hiddenText("iuf", f.userFilter);
    hiddenText("dbf", f.databaseFilter);
    hiddenText("gpf", f.groupFilter);
  }
  return 0;
}

int genHiddenNoteFields(WebRequest* request) {
  if (request == nullptr || !request->eventForm) return 0;
  const ViewEditState* state = request->session ? request->session->editState.get() : nullptr;
  const Event* item = itemUnderEdit(request);
  // Notes of an item never stored live only in the form until it is.
  if (item != nullptr && state != nullptr && !state->stored)
    for (const PopupEntry& note : item->popups)
      if (!note.name.empty()) genHidden("hpf", note.name.c_str());
  if (const std::optional<std::string>& created = request->eventForm->createdNotes)
    for (const std::string& name : SplitTokens(created->c_str(), "\r"))
      if (!name.empty()) genHidden("nfn", name.c_str());
  return 0;
}

int genHiddenRecurrenceFields(WebRequest* request) {
  if (request == nullptr || request->kind == PAGE_EDIT_RECURRING || !request->eventForm) return 0;
  const EventForm& f = *request->eventForm;
  if (f.recurrenceKind == RECURRENCE_UNSET) return 0;
  if (f.seriesStart.month >= 0 && f.seriesStart.month <= 11) {
    hiddenDate(f.seriesStart, "rsm", "rsd", "rsy");
    hiddenDate(f.seriesEnd, "rem", "red", "rey");
  }
  hiddenNumber("riv", f.recurrenceKind);
  hiddenSetMembers("rdy", f.recurrenceDays, 1);
  if (f.nthMode != RECURRENCE_UNSET) hiddenNumber("rfm", f.nthMode);
  hiddenSetMembers("rnf", f.weeksOfMonth, 0);
  if (f.nonWorkdayRule != RECURRENCE_UNSET) hiddenNumber("rrw", f.nonWorkdayRule);
  return 0;
}

int genHiddenPermissionFields(WebRequest* request) {
  if (request == nullptr || !request->eventForm) return 0;
  const EventForm& f = *request->eventForm;
  hiddenUserList("aPr", f.readersAdded.get());
  hiddenUserList("apr", f.readersRemoved.get());
  hiddenUserList("aPw", f.writersAdded.get());
  hiddenUserList("apw", f.writersRemoved.get());
  const LabelTable kinds = PermissionChoiceNames();
  if (f.permissionKind >= 0 && static_cast<std::size_t>(f.permissionKind) < kinds.size())
    genHidden("apf", kinds[static_cast<std::size_t>(f.permissionKind)]);
  if (request->kind != PAGE_EDIT_PERMISSION) {
    hiddenText("adf", f.permissionDatabaseFilter);
    hiddenText("agf", f.permissionGroupFilter);
    if (f.accessToggle != 0) hiddenNumber("atg", f.accessToggle);
  }
  return 0;
}

void genEditorTabBar(WebRequest* request) {
  if (request == nullptr) return;
  const int type = itemType(request);
  const int tab = request->kind - PAGE_EDIT_TITLE;
  // An item of another type, or a page that is no tab, has no tab image.
  if (type < ITEM_EVENT || type > ITEM_REMINDER || tab < 0 || tab >= 5) return;
  // A button a tab: the keyboard reaches every tab, and a screen reader names it.
  genTabBarButtons(kTabImages[tab][type - 1], EDITOR_TAB_COUNT, tab, editorTabAlt);
}

int genEditorFormEnd(WebRequest* request) {
  if (request == nullptr) return 0;
  const bool message = request->kind == PAGE_EDIT_MESSAGE;
  replyPrintf("</td></tr>\n");
  writeSpanCell(editorColumnSpan(request), "bgcolor=\"WHITE\"");
  if (message) {
    replyPrintf("<center>");
    genMessageDialogButtons(request);
    replyPrintf("</center>");
  } else {
    genEditorButtons(request);
  }
  genComment("end the bordered table");
  replyPrintf("</td></tr></table>");
  if (!message) genEditorLegend(request);
  genHelpBox(*request);
  genComment("end the outermost table");
  replyPrintf("</table>\n");
  if (message) replyPrintf("</center>\n");
  replyPrintf("</form>\n");
  return 0;
}

Event* itemUnderEdit(const WebRequest* request) {
  if (request == nullptr || !request->session || !request->session->editState) return nullptr;
  return request->session->editState->item.get();
}

Markup catalogueText(int set, int message, const char* english) {
  return htmlEscape(catgets(processCatalogue(), set, message, english));
}

}  // namespace tallro::webagent
