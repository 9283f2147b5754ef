/*
 * Writes the frame shared by the dialog pages: a form with the session's state in hidden fields, a
 * bordered table around the page's body, the buttons, a legend and the help box. genDialogPage
 * runs the parts in order, and the request's kind decides the layout, body, button names and
 * legend. genDialogFormStart leaves table cells open that genDialogFormEnd closes, so the two must
 * be called as a pair with the body in between. The session travels in the form itself, while the
 * names of the submit buttons say which action or page comes next.
 */
#include "webagent/pages/dialog_page_frame.h"

#include <array>
#include <cstdint>
#include <string>

#include "runtime/message_catalogues.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/form_actions.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/dialog_bodies.h"
#include "webagent/pages/help_pages.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/password_page.h"
#include "webagent/pages/session_links.h"

namespace tallro::webagent {
namespace {

constexpr int kDialogSet = 56;

// Codes of the dialog actions that lead to the Error page (lastAction).
constexpr std::int16_t kActionCp1 = 9;
// The codes 9 to 11 are consecutive, and genErrorDialog relies on it when it subtracts the first
// to get 0 to 2.
constexpr std::int16_t kActionCp3 = 11;

// Message kinds of the Error page.
constexpr std::int16_t kMessageRefused = 1;
constexpr std::int16_t kMessageNotice = 2;
constexpr std::int16_t kMessageQuestion = 3;

// `english` is what catgets returns when the catalogue has no such message.
const char* dialogText(int message, const char* english) {
  return catgets(processCatalogue(), kDialogSet, message, english);
}

// The buttons and the legend both take these labels, so the legend names a button by the word the
// user sees on it.
const char* okLabel() { return dialogText(1, "OK"); }
const char* cancelLabel() { return dialogText(2, "Cancel"); }

// A null request gives -1, so the frame functions can choose a layout without testing the pointer
// first.
std::int32_t kindOf(const WebRequest* request) { return request ? request->kind : -1; }

bool isBrowseOrProxy(std::int32_t kind) { return kind == PAGE_BROWSE || kind == PAGE_PROXY; }

// The Security and Password bodies open their own rows.
bool opensOwnRows(std::int32_t kind) { return kind == PAGE_SECURITY || kind == PAGE_PASSWORD; }

// A text as an attribute value: as it is unless it holds markup characters
// (a user name in a Cancel button's name can), then escaped.
Markup attributeText(std::string_view text) {
  if (text.find_first_of("<>&\"'#") == std::string_view::npos) return numberedText(text);
  return htmlEscape(text);
}

// "<input type="submit" name="..." value="...">" and a line feed.
void genSubmit(std::string_view name, const char* label) {
  // Both texts are made fit for an attribute here, so callers pass them as they are.
  replyPrintf("<input type=\"submit\" name=\"%s\" value=\"%s\">\n", attributeText(name),
              attributeText(label));
}

// mrc holds the page kind that message and dialog buttons return to; without a session it is the
// daily page.
std::string_view pageKeyOfLastView(const WebSession* session) {
  return pageKeyOfKind(session ? session->mrc : PAGE_DAILY);
}

// Like pageKeyOfLastView, but from mrb, for messages that lead back to the dialog they came from.
std::string_view pageKeyOfLastDialog(const WebSession* session) {
  return pageKeyOfKind(session ? session->mrb : PAGE_DAILY);
}

// The OK button's name of kinds 3-9.
std::string okButtonName(const WebRequest& request) {
  // The kinds without a case of their own, such as Browse or Go To, name the button after the last
  // view, so OK leads there.
  switch (request.kind) {
    case PAGE_FIND:
      return "fd:dofind";
    case PAGE_SECURITY:
      return "Msp";
    case PAGE_PASSWORD: {
      // Steps 0, 1 and 2 give "Cp1", "Cp2" and "Cp3"; a request without a dialog form counts as
      // step 0. Any other step falls back to the last view's key.
      const int step = request.dialogForm ? request.dialogForm->passwordStep : 0;
      if (step >= 0 && step <= 2) return "Cp" + std::to_string(step + 1);
      break;
    }
    default:
      break;
  }
  return std::string(pageKeyOfLastView(request.session.get()));
}

// What follows "CNL" in the Cancel button's name: the browse and proxy users
// or the shown date to restore.
std::string cancelSuffix(const WebRequest& request) {
  const WebSession* s = request.session.get();
  if (s == nullptr) return std::string();
  if (isBrowseOrProxy(request.kind)) {
    // An empty user is written as "0", so there is text on both sides of the colon: an empty bun
    // and a pun of "5" make the button's name "CNL0:5".
    return (s->bun.empty() ? std::string("0") : s->bun) + ":" +
           (s->pun.empty() ? std::string("0") : s->pun);
  }
  if (request.kind == PAGE_GO_TO) {
    // Day, month and year as the session holds them: 12, 1 and 98 make the button's name
    // "CNL12x1x98".
    return formatText("%ix%ix%i", s->shownDay, s->shownMonth, s->shownYear);
  }
  return std::string();
}

// One page's legend: for each of its three texts, the message number in the dialog set and the
// English wording used when the catalogue lacks it.
struct LegendTexts {
  std::int32_t kind;
  int okMessage;
  const char* ok;
  int cancelMessage;
  const char* cancel;
  int subjectMessage;
  const char* subject;
};

// Each row takes three consecutive message numbers, from 6 to 26; 1 to 5 and 27 are used elsewhere
// in this set. A new row also needs the array's size raised. A kind without a row, such as the
// message page, gets no legend.
constexpr std::array<LegendTexts, 7> kLegends = {{
    {PAGE_IN_BOX, 6,
     "will remove items marked \"Seen\" from the In Box and return you to the calendar view.", 7,
     "will return you to the calendar view without making changes to the In Box.", 8,
     "the In Box."},
    {PAGE_BROWSE, 9, "will allow you to browse the schedule of the selected user.", 10,
     "will return you to the calendar you are currently viewing.", 11, "Browse."},
    {PAGE_PROXY, 12, "will allow you to become proxy for the selected user.", 13,
     "will return you to the calendar you are currently viewing.", 14, "Proxy"},
    {PAGE_GO_TO, 15, "will display the calendar for the date selected above.", 16,
     "will return you to the calendar you are currently viewing.", 17, "Go To."},
    {PAGE_FIND, 18, "will find calendar items based on the selection criteria.", 19,
     "will return you to the calendar you are currently viewing.", 20, "Find."},
    {PAGE_SECURITY, 21, "will apply changes made to calendar permissions.", 22,
     "will return you to the calendar view without making changes to calendar permisssions.", 23,
     "this tab."},
    {PAGE_PASSWORD, 24, "will apply changes made to the password.", 25,
     "will return you to the calendar view without making changes to the password.", 26,
     "this tab."},
}};

// The body of the page kind.
int writeBody(WebRequest* request) {
  // Security and Password share one body function. An unknown kind, or a null request, writes no
  // body and counts as success.
  switch (kindOf(request)) {
    case PAGE_IN_BOX:
      genHidden("ib", nullptr);
      return writeInBoxPage(request);
    case PAGE_BROWSE:
      return genBrowsePage(request);
    case PAGE_PROXY:
      return genProxyPage(request);
    case PAGE_GO_TO:
      return genGoToPage(request);
    case PAGE_FIND:
      return genFindPage(request);
    case PAGE_SECURITY:
    case PAGE_PASSWORD:
      return genSecurityPage(request);
    case PAGE_MESSAGE:
      return genErrorDialog(request);
    default:
      return 0;
  }
}

}  // namespace

int genDialogPage(WebRequest* request) {
  // The step has to be settled before the form starts, because genDialogFormStart already writes a
  // button named after it.
  if (kindOf(request) == PAGE_PASSWORD) settlePasswordStep(request);
  genDialogFormStart(request);
  // The result is kept until the form is closed, so the page's markup is completed whatever the
  // body returns.
  const int result = writeBody(request);
  genDialogFormEnd(request);
  return result;
}

void genDialogFormStart(WebRequest* request) {
  const std::int32_t kind = kindOf(request);
  replyPrintf("<form method=\"post\" action=\"%s\">\n", cgiPath());
  // Enter in a field sends the form as its first button would: on these pages
  // a tab of the bar, or View Item, comes before OK, so OK's action goes first.
  if (request != nullptr && (kind == PAGE_FIND || opensOwnRows(kind))) {
    replyPrintf("<input type=\"submit\" name=\"%s\" hidden>\n",
                attributeText(okButtonName(*request)));
  }
  genDialogHiddenState(request);
  // The outer table sets the width, and its single cell holds the bordered table that the body
  // fills. These texts are arguments, so their percent sign is single; in the format strings below
  // it has to be doubled.
  replyPrintf("<table cellspacing=0 cellpadding=0%s",
              kind == PAGE_IN_BOX ? Markup(" border=0 width=\"100%\"><tr><td>\n")
                                  : Markup(" border=0 width=\"65%\"><tr><td>\n"));
  // Browse and Proxy bodies have two columns, hence the colspan here and again in the button row
  // of genDialogFormEnd.
  if (isBrowseOrProxy(kind)) {
    replyPrintf("<table cellspacing=0 cellpadding=10 border=1><tr><td valign=bottom colspan=2>");
  } else if (opensOwnRows(kind)) {
    // No row is opened here, yet genDialogFormEnd closes one for each kind, so these bodies must
    // leave their last row and cell open.
    replyPrintf("<table width=\"100%%\" cellspacing=0 cellpadding=0 border=1>");
  } else {
    replyPrintf("<table cellspacing=0 cellpadding=10 border=1><tr><td valign=top>");
  }
}

void genDialogFormEnd(WebRequest* request) {
  const std::int32_t kind = kindOf(request);
  // Ends the cell the body was written in and opens the white row for the buttons.
  replyWrite(isBrowseOrProxy(kind) ? Markup("</td></tr><tr><td colspan=2 bgcolor=white>")
                                   : Markup("</td></tr><tr><td bgcolor=white>"));
  if (kind == PAGE_MESSAGE) {
    genErrorDialogButtons(request);
  } else {
    genDialogButtons(request);
  }
  // The first of these closes the bordered table, the second the outer one around it. The legend
  // and the help box follow outside both tables but still inside the form.
  replyPrintf("</td></tr></table>");
  replyPrintf("</td></tr></table>");
  genDialogLegend(request);
  if (request) genHelpBox(*request);
  replyPrintf("</form>\n");
}

void genDialogHiddenState(WebRequest* request) {
  if (request == nullptr || !request->session) return;
  const WebSession& s = *request->session;
  // Gives null for an empty text. The pointer leads into the argument itself, so it may only be
  // used on strings that outlive the call, as the session's do; `page` is a named local for the
  // same reason.
  const auto valueOf = [](const std::string& text) {
    return text.empty() ? nullptr : text.c_str();
  };
  const std::string page = std::to_string(request->kind);
  // Names and values are matched by position: a new field needs an entry at the same place in both
  // arrays, and both sizes raised. "pp" carries the kind of the page being written, not a value of
  // the session.
  const std::array<const char*, 12> names = {"hn",  "ds",  "un",  "pp",  "dn",  "rpt",
                                             "cbn", "dow", "lan", "log", "rdb", "tdb"};
  const std::array<const char*, 12> values = {valueOf(s.hn),  valueOf(s.ds),  valueOf(s.un),
                                              page.c_str(),   valueOf(s.dn),  valueOf(s.rpt),
                                              valueOf(s.cbn), valueOf(s.dow), valueOf(s.lan),
                                              valueOf(s.log), valueOf(s.rdb), valueOf(s.tdb)};
  genHiddenPairs(names, values);
  // These three fields are left out of the form altogether when their text is empty.
  if (!s.pun.empty()) genHidden("pun", s.pun.c_str());
  if (!s.bun.empty()) genHidden("bun", s.bun.c_str());
  if (!s.epw.empty()) genHidden("epw", s.epw.c_str());
  genHidden("mrd", std::to_string(s.mrd).c_str());
  genHidden("mrc", std::to_string(s.mrc).c_str());
  genHidden("mrb", std::to_string(s.mrb).c_str());
  genHidden("bnv", std::to_string(s.bnv).c_str());
  genHidden("tzs", valueOf(s.tzs));
  genHiddenStamp(&s);
  // The low byte is written as a signed number: 200 goes out as -56, so whatever reads the field
  // must accept a minus sign.
  genHidden("FLG", std::to_string(static_cast<std::int8_t>(s.flags)).c_str());
}

void genHiddenPasswordState(WebRequest* request) {
  if (request == nullptr || !request->dialogForm) return;
  DialogForm& form = *request->dialogForm;
  // Works on the request's own form, not on a copy, and runs first so that the tests below see
  // what it leaves set.
  forgetTypedPasswords(form);
  if (form.oldPassword) genHidden("opw", form.oldPassword->c_str());
  if (form.newPassword) genHidden("npw", form.newPassword->c_str());
  if (form.repeatedPassword) genHidden("vpw", form.repeatedPassword->c_str());
}

void genDialogButtons(WebRequest* request) {
  if (request == nullptr) return;
  const bool helpShown = request->session && request->session->help != 0;
  replyPrintf("<table cellspacing=0 cellpadding=0 width=\"100%%\"><tr>");
  // The cells have no end tags; HTML lets the next cell or the end of the row close them.
  replyPrintf("<td width=\"40%%\" align=right>");
  genSubmit(okButtonName(*request), okLabel());
  replyPrintf("<td width=\"20%%\" align=left>");
  genSubmit("CNL" + cancelSuffix(*request), cancelLabel());
  replyPrintf("<td width=\"40%%\" align=right>");
  // The hidden field names the present state and the button the opposite one: with help shown, the
  // form carries HLP and the button is NLP.
  if (helpShown) {
    replyPrintf("<input type=\"hidden\" name=\"HLP\">");
    genSubmit("NLP", dialogText(3, "Hide Help"));
  } else {
    replyPrintf("<input type=\"hidden\" name=\"NLP\">");
    genSubmit("HLP", dialogText(4, "Show Help"));
  }
  replyPrintf("</tr></table>\n");
}

int genErrorDialog(WebRequest* request) {
  if (request == nullptr || !request->dialogForm) return 0;
  const DialogForm& form = *request->dialogForm;
  // The password actions 9, 10 and 11 become "psw:0", "psw:1" and "psw:2", with the number in the
  // field's name and no value.
  if (form.lastAction >= kActionCp1 && form.lastAction <= kActionCp3) {
    genHidden(("psw:" + std::to_string(form.lastAction - kActionCp1)).c_str(), nullptr);
  }
  genHiddenPasswordState(request);
  replyPrintf("%s<br>", form.message ? *form.message : Markup());
  return 0;
}

void genErrorDialogButtons(WebRequest* request) {
  const WebSession* session = request ? request->session.get() : nullptr;
  const DialogForm* form = request ? request->dialogForm.get() : nullptr;
  // Without a form the kind is -1. The question branch can therefore use `form` without a test:
  // its kind can only have come from a form.
  const std::int16_t messageKind = form ? form->messageKind : -1;
  replyPrintf("<center>");
  // Cleared by the branches that write no button, so that the last step can add an OK leading to
  // the last view.
  bool buttons = true;
  if (messageKind == kMessageRefused) {
    // After a refusal OK goes back to the last view, whereas a notice returns to the dialog.
    genSubmit(pageKeyOfLastView(session), okLabel());
  } else if (messageKind == kMessageNotice) {
    genSubmit(pageKeyOfLastDialog(session), okLabel());
  } else if (messageKind == kMessageQuestion) {
    static constexpr std::array<const char*, 4> kConfirmations = {"Aev:C", "Mev:C", "Dev:C",
                                                                  "Cev:C"};
    const std::int16_t action = form->lastAction;
    // The actions 1 to 4 pick the confirmation by position, so action 3 gives "Dev:C". Cancel
    // drops the action and returns to the last dialog. Any other action gets a text and the
    // fallback button.
    if (action >= 1 && action <= 4) {
      genSubmit(kConfirmations[static_cast<std::size_t>(action - 1)], okLabel());
      genSubmit(pageKeyOfLastDialog(session), cancelLabel());
    } else {
      replyPrintf("%s", dialogText(5, "preconditions violated"));
      buttons = false;
    }
  } else if (messageKind == MESSAGE_KIND_FIRST_LOGIN) {
    // The flag goes along as a hidden field when OK leads on to "PW".
    genHiddenSetFlags(SESSION_FLAG_FIRST_LOGIN);
    genSubmit("PW", okLabel());
  } else {
    buttons = false;
  }
  // A message without a button of its own still leads back to the calendar.
  if (!buttons) genSubmit(pageKeyOfLastView(session), okLabel());
  replyPrintf("</center>");
}

void genDialogLegend(WebRequest* request) {
  const std::int32_t kind = kindOf(request);
  // The first row of the request's kind is written and ends the search; without a matching row
  // nothing is written.
  for (const LegendTexts& legend : kLegends) {
    if (legend.kind != kind) continue;
    // The explanations are the inside of the page's text: their quotes stay.
    replyPrintf("<b>%s</b> %s<br>\n", okLabel(),
                fillMessage(dialogText(legend.okMessage, legend.ok), {}));
    replyPrintf("<b>%s</b> %s<br>\n", cancelLabel(),
                fillMessage(dialogText(legend.cancelMessage, legend.cancel), {}));
    // This format has no space after the bold label, unlike the two above: message 27 brings its
    // own spaces at both ends, and a translation has to keep them.
    replyPrintf("<b>%s</b>%s%s<br>\n", dialogText(4, "Show Help"),
                dialogText(27, " will display detailed help about "),
                dialogText(legend.subjectMessage, legend.subject));
    return;
  }
}

}  // namespace tallro::webagent
