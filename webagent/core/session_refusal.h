// How the session set-up refuses a request: an error code and the argument
// of the error page that answers it. The set-up's refusals all pass through
// refuseSession, which keeps the last one for the page and for tests.
#pragma once

#include <optional>
#include <string>

namespace tallro::webagent {

// Error codes of the set-up (the error page's codes).
inline constexpr int SESSION_ERROR_NO_SERVER = 10;  // argument: none, or the server's name
inline constexpr int SESSION_ERROR_NO_USER = 20;    // argument: none, or the user's name
inline constexpr int SESSION_ERROR_NO_PAGE = 40;    // no argument
inline constexpr int SESSION_ERROR_MESSAGE = 71;    // argument: the whole message, as HTML

struct SessionRefusal {
  int code = 0;                         // 0: nothing refused
  std::optional<std::string> argument;  // a name as plain text; the message of 71 as HTML
};

// Records the refusal and returns its code. A name in the argument is plain
// text; the message of SESSION_ERROR_MESSAGE is HTML whose user texts the
// caller has escaped.
int refuseSession(int code, std::optional<std::string> argument = std::nullopt);
// The last refusal since clearSessionRefusal.
const SessionRefusal& lastSessionRefusal();
void clearSessionRefusal();

}  // namespace tallro::webagent
