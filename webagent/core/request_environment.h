// Settings of the request being served, taken from its session: the image
// root, the gateway path, the first day of the week, the language and the
// login-page address. Each setter keeps its own copy until the next request
// replaces it; an empty text means "not given".
#pragma once

#include <string>
#include <string_view>

namespace tallro::webagent {

inline constexpr std::string_view DEFAULT_ICON_ROOT = "/icons/tallro";
inline constexpr std::string_view DEFAULT_CGI_PATH = "/cgi-bin/webtaly.cgi";
// The login page of an installation, where a query names none.
inline constexpr std::string_view DEFAULT_LOGIN_PAGE = "/login.html";

// Forgets every setting: a request starts with none of the previous one's.
void resetRequestEnvironment();

// The image root (rpt) and the gateway path (cbn); a value that is not a
// path on this site (isSitePath) is not taken and the default stays in force.
void setIconRoot(std::string_view root);
std::string iconPath();  // the setting, else DEFAULT_ICON_ROOT
void setCgiPath(std::string_view path);
std::string cgiPath();  // the setting, else DEFAULT_CGI_PATH

// dow: weeks start on Monday when it is given and not "sun".
void setWeekStart(std::string_view dow);
bool weekStartsMonday();

// lan: the language code of the session.
void setSessionLanguage(std::string_view language);
// "De", "Es", "Fr", "No" or "It" when the language is exactly one of them,
// else "En_US".
std::string sessionLocale();
// 0 "En_US" (and any other text), 1 "De", 2 "Es", 3 "Fr", 4 "No", 5 "It".
int languageIndex(std::string_view code);
// Dates are written day first: the session locale is German.
bool dayBeforeMonth();

// log: the login page the error page links to; an empty text forgets it, as
// does a value that is not an acceptable page URL.
void setLoginPagePath(std::string_view path);
const std::string& loginPagePath();

}  // namespace tallro::webagent
