// The session record of one browser request: everything the query says about
// the user, the calendar server and the view. The web agent keeps nothing
// between requests, so every page writes these values back into its links and
// hidden fields, and the next query brings them again.
//
// Fields carry the name of the query key that fills them. A text field that is
// empty was not given (the decoder never stores an empty value).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "webagent/core/user_picker.h"
#include "webagent/core/view_edit_state.h"

namespace tallro {
struct dbdom;
}

namespace tallro::webagent {

// Bit 0 of the flag byte marks the first-login path.
inline constexpr std::uint8_t SESSION_FLAG_FIRST_LOGIN = 1;

struct WebSession {
  std::string un;         // login name given
  std::string pun;        // proxy user given (may be a qualified user name)
  std::string bun;        // browsed user given (may be a qualified user name)
  std::string hn;         // calendar server: a host, or host:N
  std::string dn;         // the web agent's host, read by the gateway
  std::string ds;         // shown date as a date text (day x month x year)
  std::string Es;         // edit date as a date text: the date of the item being edited
  std::string pw;         // typed password; never written into a page
  std::string epw;        // the session token the pages carry
  std::int32_t ix = 0;    // item index of the editor: 0, 1, 2 new meeting, task, reminder; else id
  std::int32_t pp = -1;   // previous page kind
  std::int32_t amd = -1;  // edit mode: 1 new item, 2 existing item
  std::uint8_t proxyLocked = 0;   // a cancel of the Proxy page: pun is ignored from then on
  std::uint8_t browseLocked = 0;  // a cancel of the Browse page: bun is ignored from then on
  std::uint8_t help = 0;          // help box shown (HLP 1, NLP 0)
  std::int32_t bnv = 0;           // browser code
  std::string rpt;                // image root
  std::string cbn;                // gateway path
  std::string dow;                // first day of the week ("sun" or other)
  std::string lan;                // language code
  std::string log;                // login-page address
  std::string findButton;         // the whole name of a page key fd... longer than two characters
  std::uint8_t flags = 0;         // SFG, CFG, FLG; SESSION_FLAG_FIRST_LOGIN
  std::uint8_t firstLogin = 0;    // on the first-login path: only the password steps apply
  std::int32_t shownYear = -1;    // shown date: year since 1900, month 0-11, day 0-based
  std::int32_t shownMonth = -1;
  std::int32_t shownDay = -1;
  std::int32_t editYear = -1;  // the editor's date, parsed from Es
  std::int32_t editMonth = -1;
  std::int32_t editDay = -1;
  dbdom* domain = nullptr;  // the session's database (owned by the domain list)
  std::unique_ptr<ViewEditState> editState;  // made by newWebSession, freed with the session
  std::unique_ptr<UserPicker> picker;        // made by newWebSession, freed with the session
  std::string loginName;            // user name of the login
  std::string proxyName;            // the proxy user in force
  std::string browseName;           // the browsed user in force
  std::string rdb;                  // login database
  std::string tdb;                  // calendar database; a name ending in "$$" is calendar only
  std::string tzs;                  // time zone as given (and accepted)
  std::int32_t stampTime = 0;       // last activity, seconds (ets); 0 = none
  std::int32_t effectiveUser = -1;  // user index whose calendar is shown and changed
  std::int32_t proxyChoice = -1;    // 1 proxy user given, 0 cleared by a cancel, -1 none
  std::int32_t browseChoice = -1;   // the same for the browsed user
  std::int32_t loginIndex = -1;     // user index of the login
  std::int32_t mrd = -1;            // last editor tab
  std::int32_t mrc = 0;             // last calendar view
  std::int32_t mrb = -1;            // last dialog page
};

std::unique_ptr<WebSession> newWebSession();
void freeWebSession(std::unique_ptr<WebSession> session);

}  // namespace tallro::webagent
