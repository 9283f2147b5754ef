#include "webagent/core/session_setup.h"

#include <optional>

#include "directory/holidays.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "runtime/calendar_dates.h"
#include "runtime/hooks.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"
#include "runtime/time_zones.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_refresh.h"
#include "store/remote_calls.h"
#include "webagent/core/browser_code.h"
#include "webagent/core/calendar_servers.h"
#include "webagent/core/database_connection.h"
#include "webagent/core/decoded_request.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/qualified_names.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_authentication.h"
#include "webagent/core/session_holidays.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/user_lookup.h"

namespace tallro::webagent {
namespace {

constexpr std::string_view kCalendarOnly = "$$";
// Connection attempts a database gets per request.
constexpr std::uint8_t kConnectTries = 2;

// A user a request names, with the database of a qualified name (null: the
// database that was current for the look-up).
struct NamedUser {
  std::int32_t index = -1;
  dbdom* domain = nullptr;
};

NamedUser namedUser(const std::string& name) {
  NamedUser user;
  if (!name.empty()) user.index = userIndexOfQualifiedName(name, &user.domain);
  return user;
}

// A browsed or proxy user, as the Browse and Proxy lists send it back: by
// name, else by display name.
NamedUser chosenUser(const std::string& name) {
  NamedUser user;
  if (!name.empty()) user.index = userIndexOfChosenName(name, &user.domain);
  return user;
}

// The browsed, proxy and login users of a session, looked up in the current
// database.
struct SessionUsers {
  NamedUser browse;
  NamedUser proxy;
  NamedUser login;

  explicit SessionUsers(const WebSession& session)
      : browse(chosenUser(session.browseName)),
        proxy(chosenUser(session.proxyName)),
        login(namedUser(session.loginName)) {}
  // Browsing wins unless a proxy user other than the login user is in force.
  bool browsing() const {
    return browse.index >= 0 && (proxy.index < 0 || proxy.index == login.index);
  }
  std::int32_t effective() const {
    if (browsing()) return browse.index;
    return proxy.index >= 0 ? proxy.index : login.index;
  }
};

bool hasUserState(const dbdom* d) { return UserListCount(CtxUserList(d)) > 0; }

int refuseServerFailure(const char* what) {
  logmsg("session refused: the users of %s could not be had from its server", what);
  return refuseSessionMessage(messageMarkup(serverFailureText()) + "<br>");
}

int refuseRight(const WebSession& session, int message, const char* text, const std::string& name,
                const char* what) {
  logmsg("session of \"%s\" refused: %s \"%s\" not allowed", session.un.c_str(), what,
         name.c_str());
  return refuseSessionMessage(
      fillMessage(catgets(processCatalogue(), 61, message, text), {htmlEscape(name)}) + "<br>");
}

// Every server name of the query must be the site's: no record and no
// connection is made for any other.
int checkServerNames(const WebSession& session) {
  for (const std::string* name : {&session.hn, &session.rdb, &session.tdb}) {
    if (name->empty()) continue;
    bool calendarOnly = false;
    const std::string host = stripDollarSuffix(*name, &calendarOnly);
    if (isSiteServer(host)) continue;
    logmsg("session of \"%s\" refused: the server \"%s\" is not one of the site's",
           session.un.c_str(), host.c_str());
    return refuseSession(SESSION_ERROR_NO_SERVER, host);
  }
  return 0;
}

// Connects the session's database and reads its users. 0 or a refusal.
int prepareDatabase(dbdom* domain, const std::string& databaseName) {
  setdbdomretries(domain, kConnectTries);
  if (!domain->connected && RemConnect(domain) != 0) {
    logmsg("session refused: no connection to the server of \"%s\"", databaseName.c_str());
    return refuseSession(SESSION_ERROR_NO_SERVER, databaseName);
  }
  setServerSendsMail(1);
  setquerycachesize(domain, 0);
  domain->kind = DBDOM_WEBAGENT;
  // The query may have set TZ.
  ResetZoneOffset();
  resetzonecache();
  // Personal holidays wait for the user to be known.
  forgetPersonalHolidays();
  loadHolidayTables(sessionLocale().c_str());
  SetUseServerPerms(0);
  int changed = 0;
  ReadUsersFile(domain, &changed);
  refreshDbIfStale(domain, SESSION_REFRESH_SECONDS);
  return hasUserState(domain) ? 0 : refuseServerFailure(databaseName.c_str());
}

// pun is honoured only for a user whose permission record names the login
// user as agent.
int checkProxyRight(const WebSession& session, const NamedUser& proxy, const std::string& name) {
  dbdom* domain = proxy.domain != nullptr ? proxy.domain : maindbdom();
  const UserSet agentFor = GetAgentCalendars(domain, session.loginIndex);
  if (testbit(&agentFor, proxy.index)) return 0;
  return refuseRight(session, 15, "You are not an agent of \"%s\": you cannot act for that user.",
                     name, "proxy for");
}

// bun shows a calendar that the login user may read; in the home database
// also his own and those of the resources, as the Browse page offers them.
int checkBrowseRight(const WebSession& session, const NamedUser& browse, const std::string& name) {
  dbdom* domain = browse.domain != nullptr ? browse.domain : maindbdom();
  const CurrentDomainScope scope(domain);
  if (domain == homedbdom() &&
      (browse.index == session.loginIndex || IsResourceUser(browse.index) != 0)) {
    return 0;
  }
  const UserSet readable = GetReadableCalendars(domain, session.loginIndex);
  if (testbit(&readable, browse.index)) return 0;
  return refuseRight(session, 16, "You may not look at the calendar of \"%s\".", name, "browsing");
}

// A browsed user, or one to act for, that the users file does not name (any
// more): a kept page, an old address or a dialog's list. Shown instead would
// be the login user's own calendar, as if it were the one asked for.
int refuseMissingCalendar(const WebSession& session, const std::string& name, const char* use) {
  logmsg("session of \"%s\" refused: no calendar of \"%s\" to %s", session.un.c_str(), name.c_str(),
         use);
  return refuseSessionMessage(
      fillMessage(catgets(processCatalogue(), 61, 17,
                          "The calendar of \"%s\" is not there: no user or room of that name "
                          "is in the calendar's list."),
                  {htmlEscape(name)}) +
      "<br>");
}

// True for the login user himself: a user of the home database with his
// number. A user of another database is someone else whatever his number.
bool isLoginUser(const WebSession& session, const NamedUser& user) {
  const dbdom* domain = user.domain != nullptr ? user.domain : maindbdom();
  return domain == homedbdom() && user.index == session.loginIndex;
}

// The proxy and browsed users of the library's identity, once the request
// is let through and its rights are checked.
int settleUsers(const WebSession& session) {
  const CurrentDomainScope main(maindbdom());
  const SessionUsers users(session);
  // Asked for by name, browsing would be in force had the name been found.
  if (!session.browseName.empty() && users.browse.index < 0 &&
      (users.proxy.index < 0 || users.proxy.index == users.login.index)) {
    return refuseMissingCalendar(session, session.browseName, "browse");
  }
  if (!session.proxyName.empty() && users.proxy.index < 0) {
    return refuseMissingCalendar(session, session.proxyName, "act for");
  }
  NamedUser proxy = users.proxy;
  NamedUser browse = users.browse;
  std::string proxyName = session.proxyName;
  std::string browseName = session.browseName;
  bool proxied =
      !session.proxyName.empty() && users.proxy.index >= 0 && !isLoginUser(session, users.proxy);
  bool browsing = users.browsing();
  if (!proxied && !browsing && maindbdom() != homedbdom()) {
    // The login user has no calendar in another database: shown there is
    // the user of his name, browsed, or acted for when that database is the
    // login one too, with the rights that takes.
    if (logindbdom() == maindbdom()) {
      proxy = users.login;
      proxyName = session.loginName;
      proxied = true;
    } else {
      browse = users.login;
      browseName = session.loginName;
      browsing = true;
    }
  }
  if (proxied) {
    if (const int refused = checkProxyRight(session, proxy, proxyName); refused != 0) {
      return refused;
    }
  }
  if (browsing) {
    if (const int refused = checkBrowseRight(session, browse, browseName); refused != 0) {
      return refused;
    }
  }
  {
    const CurrentDomainScope at(proxied ? proxy.domain : homedbdom());
    SetProxyUser(proxied ? proxy.index : session.loginIndex);
  }
  const CurrentDomainScope at(browse.domain);
  SetBrowsedUser(browsing ? browse.index : -1);
  return 0;
}

}  // namespace

void setShownDate(WebSession& session) {
  if (!session.ds.empty()) {
    parseDateText(session.ds, &session.shownYear, &session.shownMonth, &session.shownDay);
    return;
  }
  int year = 0;
  int month = 0;
  int day = 0;
  TodayDate(&year, &month, &day);
  if (session.shownYear < 0) session.shownYear = year;
  if (session.shownMonth < 0) session.shownMonth = month;
  if (session.shownDay < 0) session.shownDay = day;
  // The pages reckon from the shown date: a day the month lacks carries into
  // the next, and nothing lies outside the calendar's years.
  NormalizeDate(&session.shownYear, &session.shownMonth, &session.shownDay);
  session.ds = std::to_string(session.shownDay) + "x" + std::to_string(session.shownMonth) + "x" +
               std::to_string(session.shownYear);
}

void setRequestEnvironment(const WebSession& session) {
  setBrowserWidths(session);
  setIconRoot(session.rpt);
  setCgiPath(session.cbn);
  setWeekStart(session.dow);
  setSessionLanguage(session.lan);
  setLoginPagePath(session.log);
  setCatLanguage(sessionLocale().c_str());
  loadMonthNames();
  loadAmPmNames();
  loadDayMonthNames();
  loadUiLabels();
}

int checkSessionKeys(const WebSession& session) {
  if (session.un.empty()) return refuseSession(SESSION_ERROR_NO_USER);
  if (session.hn.empty()) return refuseSession(SESSION_ERROR_NO_SERVER);
  return 0;
}

std::string stripDollarSuffix(std::string_view name, bool* hadSuffix) {
  *hadSuffix = name.ends_with(kCalendarOnly);
  if (*hadSuffix) name.remove_suffix(kCalendarOnly.size());
  return std::string(name);
}

int selectSecondDatabase(WebSession& session) {
  dbdom* server = findSiteDatabase(session.hn);
  if (server == nullptr) return 0;
  if (session.tdb.empty()) {
    selectlogindbdom(server);
    return 0;
  }
  bool calendarOnly = false;
  const std::string name = stripDollarSuffix(session.tdb, &calendarOnly);
  dbdom* second = findSiteDatabase(name);
  if (second == nullptr) return 0;
  if (calendarOnly) {
    selectdbdom(second);
  } else {
    selectlogindbdom(second);
  }
  // A server that failed before is tried again: the request needs it.
  if (ensureDbConnected(second, 1) != 0) {
    logmsg("session refused: no connection to the server of \"%s\"", name.c_str());
    return refuseSession(SESSION_ERROR_NO_SERVER, name);
  }
  setquerycachesize(second, 0);
  int changed = 0;
  ReadUsersFile(second, &changed);
  refreshDbIfStale(second, SESSION_REFRESH_SECONDS);
  return hasUserState(second) ? 0 : refuseServerFailure(name.c_str());
}

std::int32_t effectiveUserIndex(const WebSession& session) {
  return SessionUsers(session).effective();
}

int setupSession(DecodedRequest& request) {
  clearSessionRefusal();
  WebSession& session = *request.session;
  if (request.kind < 0) return refuseSession(SESSION_ERROR_NO_PAGE);
  if (const int refused = checkSessionKeys(session); refused != 0) return refused;
  if (const int refused = checkServerNames(session); refused != 0) return refused;
  dbdom* home = homedbdom();
  bool calendarOnly = false;
  const std::string databaseName =
      session.rdb.empty() ? session.hn : stripDollarSuffix(session.rdb, &calendarOnly);
  if (home == nullptr) return refuseSession(SESSION_ERROR_NO_SERVER, databaseName);
  // Every request starts from the installation's database and server.
  initdbdoms(home);
  useInstallationServer(home);
  dbdom* domain = findSiteDatabase(databaseName);
  session.domain = domain != nullptr ? domain : home;
  if (const int refused = prepareDatabase(session.domain, databaseName); refused != 0) {
    return refused;
  }
  if (const int refused = selectSecondDatabase(session); refused != 0) return refused;
  if (!session.pun.empty()) session.proxyName = session.pun;
  if (!session.bun.empty()) session.browseName = session.bun;
  {
    const CurrentDomainScope atHome(home);
    if (!hasUserState(home)) return refuseServerFailure("the home database");
    const std::optional<std::string> name = UserNameByLogin(session.un.c_str());
    session.loginName = name.value_or("");
    session.loginIndex = name ? userIndexOfName(name->c_str()) : -1;
  }
  {
    const CurrentDomainScope atMain(maindbdom());
    session.effectiveUser = effectiveUserIndex(session);
  }
  if (session.loginName.empty() || session.loginIndex < 0 || session.effectiveUser < 0) {
    return refuseUnknownLogin(request);
  }
  {
    const CurrentDomainScope atHome(home);
    SetLoginUser(session.loginIndex);
  }
  if (const int refused = authenticateSession(request); refused != 0) return refused;
  loadPersonalHolidaysOf(session.un);
  if (const int refused = settleUsers(session); refused != 0) return refused;
  if (request.kind != session.pp && !isEditorOrSecurityPage(session.pp) &&
      isEditorOrSecurityPage(request.kind)) {
    session.help = 0;
  }
  if (!session.Es.empty()) {
    parseDateText(session.Es, &session.editYear, &session.editMonth, &session.editDay);
  }
  setShownDate(session);
  setRequestEnvironment(session);
  return 0;
}

}  // namespace tallro::webagent
