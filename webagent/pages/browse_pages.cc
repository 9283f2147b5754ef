#include "webagent/pages/browse_pages.h"

#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/user_sets.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/web_request.h"
#include "webagent/pages/date_time_pickers.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/layout_writers.h"

namespace tallro::webagent {
namespace {

constexpr int kBrowseSet = 54;

const char* browseText(int message, const char* english) {
  return catgets(processCatalogue(), kBrowseSet, message, english);
}

}  // namespace

void browseUserFilter(dbdom* db, UserSet* set) {
  if (db == nullptr || set == nullptr) return;
  const std::int32_t login = GetLoginUser();
  UserSet readable = GetReadableCalendars(db, login);
  if (db == homedbdom()) {
    setbit(&readable, login);
    if (const UserSet* resources = GetResourceUsers()) orbits(&readable, resources);
  }
  andbits(set, &readable);
}

void proxyUserFilter(dbdom* db, UserSet* set) {
  if (db == nullptr || set == nullptr) return;
  const std::int32_t login = GetLoginUser();
  const UserSet agentFor = GetAgentCalendars(db, login);
  andbits(set, &agentFor);
  if (db == homedbdom()) setbit(set, login);
}

int genGoToPage(WebRequest* request) {
  if (request == nullptr || !request->session) return 0;
  const WebSession& s = *request->session;
  genHidden("gp", nullptr);
  const std::string title = std::string("<b><h3>") + browseText(1, "Go To Date") + "</h3></b>";
  genIconWithTitle("goto2.gif", title.c_str());
  replyPrintf("<br><b>%s</b><br>", browseText(2, "Select the date you want to go to:"));
  genDatePickerFromDate(s.shownMonth, s.shownDay, s.shownYear, "mon", "day", "yer");
  genBreaks(5);
  return 0;
}

int genBrowsePage(WebRequest*) { return 0; }
int genProxyPage(WebRequest*) { return 0; }

}  // namespace tallro::webagent
