// The browser code of a request (query key bnv) and what it sets: how wide
// the form writers draw select lists for that browser.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallro::webagent {

struct WebSession;

// A bnv value: "name,version" (a text starting with a letter) or a number.
// Netscape family ("netscape", "navigator", "mozilla" in the name): 1, 2, 3
// for versions 1.x, 2.x, 3.x or other, 4, 5, 6 for 1.x, 2.x, 3.x on a
// Macintosh; Internet Explorer family ("msie", "internet explorer",
// "microsoft"): 7, 8, 9 for 1.x, 2.x, 3.x or other; any other name 0. A text
// starting with a digit is its number; anything else 0.
std::int32_t browserCode(std::string_view text);

// Sets the select pad width from the session's browser code: 15 for 0, 13 for
// 1, 2, 4, 5, 6, 35 for 3, 20 for 7, 8, 9; other codes leave it unchanged.
void setBrowserWidths(const WebSession& session);

}  // namespace tallro::webagent
