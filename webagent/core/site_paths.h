// Addresses that a query may hand the pages: only paths on this site, so that
// no link or image of a page leads a browser to another site.
#pragma once

#include <string_view>

namespace tallro::webagent {

// The login page of an installation, where a query names none.
inline constexpr std::string_view DEFAULT_LOGIN_PAGE = "/login.html";

// True for a path on this site: one leading "/" (not "//"), hence no scheme
// and no host, and no control character or backslash (browsers drop tabs and
// line breaks from addresses and read "\" as "/", so "/\host" is "//host").
bool isSitePath(std::string_view path);

}  // namespace tallro::webagent
