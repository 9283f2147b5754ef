// The error page that answers a request that cannot be served.
//
// Declared ahead of the module: nothing calls it until it is built.
#pragma once

#include <string_view>

namespace tallro::webagent {

// Writes the page of an error code that takes no argument into the current
// reply stream; returns the code.
int genErrorPage(int code);
// The same for a code with a text: a name (codes 10, 20, 40) is plain text,
// escaped where it is written; the message of code 71 is HTML, written as it
// is. The session set-up's refusals (session_refusal.h) call it once built.
int genErrorPage(int code, std::string_view argument);

}  // namespace tallro::webagent
