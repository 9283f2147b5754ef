// Addresses that a query may hand a page (image root, gateway path, login
// page): only paths on this site, so that no link or image of a page leads a
// browser to another site or to a script.
#pragma once

#include <string_view>

namespace tallro {

// True for a path on this site: one leading "/" and no "//" anywhere (hence
// no scheme and no host), no control character and no backslash (browsers
// drop tabs and line breaks from addresses and read "\" as "/", so "/\host"
// is "//host").
bool isSitePath(std::string_view path);

}  // namespace tallro
