/*
 * Writes the bodies of the dialogs that choose a user to browse or to act for, and a date to go
 * to. Browse and Proxy share one path: the browse flag picks the texts, the field names and the
 * user filter, while the form supplies the database and group last chosen. The choosers on the
 * left narrow the list on the right, and the list code calls back into a filter here to drop users
 * the login user has no access to. The writers return 0 whether or not they wrote anything.
 */
#include "webagent/pages/browse_pages.h"

#include <cstdio>

#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/user_sets.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/choosers.h"
#include "webagent/pages/date_time_pickers.h"
#include "webagent/pages/form_inputs.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/html_text.h"
#include "webagent/pages/layout_writers.h"

namespace tallro::webagent {
namespace {

constexpr int kBrowseSet = 54;

// The English text is the fallback catgets returns when the catalogue lacks the message.
const char* browseText(int message, const char* english) {
  return catgets(processCatalogue(), kBrowseSet, message, english);
}

// The word a form uses for "all databases" or "all groups".
std::string allWord() { return catgets(processCatalogue(), 62, 37, "All"); }

// The page's marker, and the name of its show buttons.
const char* pageKey(bool browse) { return browse ? "bw" : "px"; }

// The chosen database as its list shows it: "All" stands for the main
// database, by its alias when it has one.
std::string chosenDatabaseLabel(const DialogForm* form) {
  // The filter is compared with the translated word for "All", so the form must carry that word in
  // the catalogue's language.
  const std::string chosen = form && form->databaseFilter ? *form->databaseFilter : allWord();
  if (chosen != allWord()) return chosen;
  const dbdom* main = maindbdom();
  if (main == nullptr) return chosen;
  return databaseLabel(main);
}

// Unlike chosenDatabaseLabel, this leaves "All" as it is: the group and user lists take the choice
// itself, while the database list needs the label of the option to mark.
std::string chosenDatabaseName(const DialogForm* form) {
  return form && form->databaseFilter ? *form->databaseFilter : allWord();
}

// A missing form and a form without a group both mean all groups.
std::string chosenGroup(const DialogForm* form) {
  return form && form->groupFilter ? *form->groupFilter : allWord();
}

// The display name of the session's browsed or proxy user, as the list
// labels its option.
std::string selectedUserLabel(const WebSession& session, bool browse) {
  const std::string& name = browse ? session.bun : session.pun;
  // An empty name stays empty, so that no user's label is passed on for selection.
  if (name.empty()) return name;
  const std::int32_t user = userIndexInDatabase(name.c_str(), nullptr);
  // A name that is not found gives a negative index and is then shown as it was stored.
  return user >= 0 ? userLabelWithDatabase(user, nullptr, false) : name;
}

}  // namespace

int genBrowsePage(WebRequest* request) { return genBrowseProxyPage(request, true); }

int genProxyPage(WebRequest* request) { return genBrowseProxyPage(request, false); }

// The body fits only inside a table the frame has open: the first closing tags end a cell and row
// not opened here, and the cell with the user list is left open at the end.
int genBrowseProxyPage(WebRequest* request, bool browse) {
  if (request == nullptr || !request->session) return 0;
  // Tells the receiving side which of the two pages was submitted, whichever button was pressed.
  replyPrintf("<input type=hidden name=%s value=%s>\n", pageKey(browse), pageKey(browse));
  genIconWithTitle(browse ? "browse2.gif" : "proxy2.gif",
                   formatMarkup("<b><h3>%s</h3></b>",
                                browse ? browseText(5, "Browse") : browseText(6, "Proxy")));
  replyPrintf("</td></tr>\n");
  replyPrintf("<tr><td valign=top align=center>");
  genDbGroupChooser(request, browse);
  replyPrintf("</td>");
  replyPrintf("<td valign=top align=center>");
  genBrowseProxyUserList(request, browse);
  return 0;
}

int genDbGroupChooser(WebRequest* request, bool browse) {
  const DialogForm* form = request ? request->dialogForm.get() : nullptr;
  const Markup icons = htmlEscape(iconPath());
  replyPrintf("<table border=0 cellspacing=0 cellpadding=0>\n");
  replyPrintf("<tr><td><b>%s</b></td></tr>\n",
              fieldLabel("dbf", htmlEscape(browseText(7, "Database:"))));
  replyPrintf("<tr><td>");
  // The database list gets the label, whereas the group list further down gets the unresolved
  // choice.
  genDatabaseFilter(nullptr, chosenDatabaseLabel(form).c_str(), "dbf");
  replyPrintf("</td></tr>\n");
  // A browser submits an image button as its name with .x and .y added, so both show buttons
  // arrive as bw.x or px.x and are told apart from the hidden marker.
  replyPrintf(
      "<tr><td align=center><input type=image vspace=8 src=\"%s/shodatab.gif\" %s border=0 "
      "name=%s></td></tr>\n",
      icons, imageAlt("shodatab.gif"), pageKey(browse));
  replyPrintf("<tr><td><b>%s</b></td></tr>\n",
              fieldLabel("gpf", htmlEscape(browseText(8, "Group:"))));
  replyPrintf("<tr><td>");
  genGroupSelect(chosenDatabaseName(form).c_str(), chosenGroup(form).c_str(), "gpf", 11);
  replyPrintf("</td></tr>\n");
  replyPrintf(
      "<tr><td align=center><input type=image vspace=10 src=\"%s/shogroupb.gif\" %s "
      "border=0 name=%s><br></td></tr>\n",
      icons, imageAlt("shogroupb.gif"), pageKey(browse));
  replyPrintf("</table>\n");
  return 0;
}

int genBrowseProxyUserList(WebRequest* request, bool browse) {
  if (request == nullptr || !request->session) return 0;
  const DialogForm* form = request->dialogForm.get();
  // A local copy, because the user list takes the group by address; a change made there does not
  // reach the form.
  std::string group = chosenGroup(form);
  replyPrintf("<table border=0 cellspacing=0 cellpadding=0>\n");
  // Why the page came again (an OK with no user chosen), before the list.
  if (form != nullptr && form->message) {
    replyPrintf("<tr><td role=alert>%s</td></tr>\n", *form->message);
  }
  replyPrintf("<tr><td><b>%s</b></td></tr>\n",
              browse ? fieldLabel("bun", htmlEscape(browseText(9, "Browse Schedule of:")))
                     : fieldLabel("pun", htmlEscape(browseText(10, "Become Proxy for:"))));
  replyPrintf("<tr><td>");
  // The field name, the filter and the selected label must all follow the same browse flag, or the
  // list would offer one page's users under the other's field.
  genGroupUserSelect(chosenDatabaseName(form).c_str(), &group, browse ? "bun" : "pun",
                     browse ? browseUserFilter : proxyUserFilter, 0, 17,
                     selectedUserLabel(*request->session, browse).c_str());
  replyPrintf("</td></tr>\n");
  char suffix[8];
  browseProxyCancelSuffix(request, browse, suffix);
  replyPrintf(
      "<tr><td align=center><input type=image src=\"%s/return.gif\" %s vspace=10 border=0 "
      "name=\"CNL%s\"></td></tr>\n",
      iconPath(), imageAlt("return.gif"), suffix);
  replyPrintf("</table>\n");
  return 0;
}

// The limit of 4 is exactly the three characters of "0:0" and the terminator, so out needs room
// for at least four bytes.
void browseProxyCancelSuffix(WebRequest*, bool, char* out) {
  if (out != nullptr) std::snprintf(out, 4, "%s", "0:0");
}

int genBrowseProxyUserField(WebRequest* request, bool browse) {
  if (request == nullptr || !request->session) return 0;
  const DialogForm* form = request->dialogForm.get();
  replyPrintf("<b>%s</b><br>\n",
              browse ? browseText(9, "Browse schedule of:") : browseText(10, "Become Proxy for:"));
  std::string value = browse ? request->session->bun : request->session->pun;
  if (form && form->chosenUser) value = *form->chosenUser == "__EMPTY__" ? "" : *form->chosenUser;
  genTextInput(Markup(), browse ? "bun" : "pun", 30, 100, value.c_str());
  return 0;
}

void browseUserFilter(dbdom* db, UserSet* set) {
  if (db == nullptr || set == nullptr) return;
  const std::int32_t login = GetLoginUser();
  UserSet readable = GetReadableCalendars(db, login);
  if (db == homedbdom()) {
    // Added before the intersection below, so the login user and the resources remain only if the
    // incoming set already has them. With set {3, 5, 9}, readable {5} and login 9, the result is
    // {5, 9}; without 9 in the set it is {5}.
    setbit(&readable, login);
    // There may be no resource set, in which case only the login user is added.
    if (const UserSet* resources = GetResourceUsers()) orbits(&readable, resources);
  }
  andbits(set, &readable);
}

void proxyUserFilter(dbdom* db, UserSet* set) {
  if (db == nullptr || set == nullptr) return;
  const std::int32_t login = GetLoginUser();
  const UserSet agentFor = GetAgentCalendars(db, login);
  andbits(set, &agentFor);
  // Set after the intersection, so the login user is offered even when the group does not contain
  // him: set {3, 5}, agent for {5} and login 9 give {5, 9}. Moving this line up would lose him.
  if (db == homedbdom()) setbit(set, login);
}

int genGoToPage(WebRequest* request) {
  if (request == nullptr || !request->session) return 0;
  const WebSession& s = *request->session;
  genHidden("gp", nullptr);
  genIconWithTitle("goto2.gif", formatMarkup("<b><h3>%s</h3></b>", browseText(1, "Go To Date")));
  replyPrintf("<br><b>%s</b><br>",
              fieldLabel("mon", htmlEscape(browseText(2, "Select the date you want to go to:"))));
  // The picker opens on the date the calendar now shows; the three names are the fields in which
  // the chosen date comes back.
  genDatePickerFromDate(s.shownMonth, s.shownDay, s.shownYear, "mon", "day", "yer");
  genBreaks(5);
  return 0;
}

}  // namespace tallro::webagent
