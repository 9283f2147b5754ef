#include "webagent/core/session_authentication.h"

#include <limits>

#include "directory/stored_passwords.h"
#include "directory/user_info.h"
#include "protocol/site_key.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "webagent/core/calendar_servers.h"
#include "webagent/core/decoded_request.h"
#include "webagent/core/first_login.h"
#include "webagent/core/inactivity_limit.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/session_flags.h"
#include "webagent/core/session_refusal.h"
#include "webagent/core/session_token.h"
#include "webagent/core/web_options.h"

namespace tallro::webagent {
namespace {

int refuseWith(const Markup& message) { return refuseSessionMessage(message); }

const char* userOf(const WebSession& session) { return session.un.c_str(); }

// The token the pages carry from now on. Without the site key none can be
// made; the agent then reaches no server either.
void issueToken(WebSession& session, const dbdom* home, const std::string& stored,
                std::int64_t issued) {
  const wire::SiteKey* key = wire::clientSiteKey();
  if (key == nullptr) {
    logmsg("no site key: no session token for \"%s\"", userOf(session));
    session.epw.clear();
    return;
  }
  session.epw = makeSessionToken(*key, session.loginName, home->name, stored, issued);
}

// A password still stored in the old scrambled form is replaced by a hash of
// the typed one; *stored becomes the new value. When that fails the old form
// stays and the next login tries again.
void replaceOldPasswordForm(const WebSession& session, dbdom* home, std::string* stored) {
  // Read-only, nothing is stored: the old form stays until a later login.
  if (isReadOnlyMode()) return;
  std::string hashed;
  const int put = PutPasswdEntry(home, session.loginIndex, "passwd", session.pw, 0);
  // Not answered, the server may hold the hash or the old form: it is asked,
  // and the token made from what it holds.
  const bool unanswered = put == kChangeUnanswered;
  if ((put == 0 || unanswered) &&
      LookupStoredPassword(home, session.loginIndex, unanswered ? 1 : 0, &hashed) > 0 &&
      isPasswordHash(hashed) &&
      (!unanswered || CheckPasswordText(hashed, session.pw) == PASSWORD_MATCH)) {
    *stored = std::move(hashed);
    logmsg("password of \"%s\" moved from the old stored form to a hash", userOf(session));
    return;
  }
  if (unanswered) {
    logmsg(
        "password of \"%s\": the server did not answer its replacement by a hash; whether "
        "it was stored is not known",
        userOf(session));
    return;
  }
  logmsg("password of \"%s\" kept in the old stored form: it could not be replaced",
         userOf(session));
}

int checkTypedPassword(WebSession& session, dbdom* home, std::string* stored) {
  const PasswordMatch match = CheckPasswordText(*stored, session.pw);
  if (match == PASSWORD_MISMATCH) {
    logmsg("login of \"%s\" refused: wrong password", userOf(session));
    return refuseWith(passwordMismatchText());
  }
  if (match == PASSWORD_MATCH_LEGACY) replaceOldPasswordForm(session, home, stored);
  // A fresh login is never found inactive.
  refreshSessionStamp(session);
  if (const int refused = checkInactivity(session); refused != 0) return refused;
  issueToken(session, home, *stored, clockNow());
  return 0;
}

std::int32_t asStampTime(std::int64_t seconds) {
  if (seconds < 0 || seconds > std::numeric_limits<std::int32_t>::max()) return 0;
  return static_cast<std::int32_t>(seconds);
}

int checkToken(WebSession& session, dbdom* home, const std::string& stored) {
  const wire::SiteKey* key = wire::clientSiteKey();
  const std::int64_t now = clockNow();
  std::int64_t issued = 0;
  const SessionTokenStatus status =
      key == nullptr ? TOKEN_INVALID
                     : verifySessionToken(*key, session.epw, session.loginName, home->name, stored,
                                          now, urlTimeout(), &issued);
  if (status == TOKEN_INVALID) {
    logmsg(
        "session of \"%s\" refused: its token is not valid (another user, a changed password "
        "or not made here)",
        userOf(session));
    return refuseEndedSession(passwordMismatchText());
  }
  if (urlTimeout() == 0) {
    // The token stays as it was issued at the login, and ends 12 hours after it.
    if (status == TOKEN_VALID) return 0;
    logmsg("session of \"%s\" refused: its token was issued %lld seconds ago", userOf(session),
           static_cast<long long>(now - issued));
    return refuseEndedSession(inactivityText(now - issued, SESSION_TOKEN_DEFAULT_LIFETIME));
  }
  // The token's issue time is the session's last activity.
  session.stampTime = asStampTime(issued);
  if (const int refused = checkInactivity(session); refused != 0) return refused;
  issueToken(session, home, stored, session.stampTime);
  return 0;
}

// No password stored (noneStored) or an empty one.
int withoutStoredPassword(DecodedRequest& request, bool noneStored) {
  WebSession& session = *request.session;
  if (firstLoginAllowed()) {
    if ((request.kind == PAGE_PASSWORD || request.kind == PAGE_MESSAGE) &&
        testSessionFlag(&session, SESSION_FLAG_FIRST_LOGIN) != 0) {
      // No password, so no token: nothing the query brought travels on.
      session.firstLogin = 1;
      session.epw.clear();
      refreshSessionStamp(session);
      return 0;
    }
    if (noneStored) {
      logmsg("first login of \"%s\": sent on to set a password", userOf(session));
      return firstLoginRedirect(request);
    }
  }
  logmsg("login of \"%s\" refused: no password stored", userOf(session));
  return refuseWith(userWithoutPasswordText());
}

// The stored password of the login user (-1: a name that names nobody),
// read afresh from the home database as LookupStoredPassword answers. Nobody's
// costs the server the same fetch of the stored passwords as a user's.
int fetchStoredPassword(dbdom* home, std::int32_t user, std::string* stored) {
  if (home == nullptr) return -1;
  const CurrentDomainScope atHome(home);
  if (user >= 0) return LookupStoredPassword(home, user, 1, stored);
  return LoadUserInfo(home, nullptr) != 0 ? -1 : 0;
}

int refuseUnreadPassword(const WebSession& session) {
  logmsg("login of \"%s\": the stored password could not be read", userOf(session));
  return refuseWith(messageMarkup(serverFailureText()) + "<br>");
}

}  // namespace

int refuseUnknownLogin(DecodedRequest& request) {
  const CurrentDomainScope keep(nullptr);
  const WebSession& session = *request.session;
  dbdom* home = homedbdom();
  std::string stored;
  if (fetchStoredPassword(home, -1, &stored) < 0) return refuseUnreadPassword(session);
  logmsg("login of \"%s\" refused: no such user", userOf(session));
  if (!session.pw.empty()) {
    CheckPasswordOfNobody(session.pw);
    return refuseWith(passwordMismatchText());
  }
  if (!session.epw.empty()) {
    // A token of a user's name that no longer holds is refused so: a page
    // must not tell this name from his.
    if (const wire::SiteKey* key = wire::clientSiteKey()) {
      verifySessionToken(*key, session.epw, session.un, home->name, stored, clockNow(),
                         urlTimeout(), nullptr);
    }
    return refuseEndedSession(passwordMismatchText());
  }
  return refuseWith(noPasswordInformationText());
}

int authenticateSession(DecodedRequest& request) {
  const CurrentDomainScope keep(nullptr);
  WebSession& session = *request.session;
  dbdom* home = homedbdom();
  std::string stored;
  const int found = fetchStoredPassword(home, session.loginIndex, &stored);
  if (found < 0) return refuseUnreadPassword(session);
  if (found == 0 || stored.empty()) return withoutStoredPassword(request, found == 0);
  if (!session.pw.empty()) return checkTypedPassword(session, home, &stored);
  if (!session.epw.empty()) return checkToken(session, home, stored);
  logmsg("login of \"%s\" refused: no password given", userOf(session));
  return refuseWith(noPasswordInformationText());
}

Markup passwordMismatchText() {
  return messageMarkup(catgets(processCatalogue(), 61, 10, "Password mis-match.")) + "<br>";
}

Markup noPasswordInformationText() {
  return messageMarkup(catgets(processCatalogue(), 61, 14, "No password information.")) + "<br>";
}

Markup userWithoutPasswordText() {
  const CatalogueDescriptor catalogue = processCatalogue();
  return joinMarkup(
      {messageMarkup(
           catgets(catalogue, 61, 11, "The user you are trying to login as has no password.")),
       messageMarkup(catgets(catalogue, 61, 12,
                             "Tallyra Dovecal can not authenticate a user without a password.")),
       messageMarkup(catgets(catalogue, 61, 13, "You may retry to login as another user."))},
      "<br>");
}

}  // namespace tallro::webagent
