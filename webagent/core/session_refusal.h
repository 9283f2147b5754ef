// How the session set-up refuses a request: an error code and the argument
// of the error page that answers it. The set-up's refusals all pass through
// refuseSession, which writes the error page into the current reply stream
// and keeps the refusal for tests.
#pragma once

#include <optional>
#include <string>

#include "webagent/core/error_page.h"

namespace tallro::webagent {

// Error codes of the set-up (the error page's codes) and their arguments:
// no server: none, or the server's name; no user: none, or the user's name;
// no page: none; message: the whole message, as HTML.
inline constexpr int SESSION_ERROR_NO_SERVER = ERROR_NO_SERVER;
inline constexpr int SESSION_ERROR_NO_USER = ERROR_NO_USER;
inline constexpr int SESSION_ERROR_NO_PAGE = ERROR_QUERY;
inline constexpr int SESSION_ERROR_MESSAGE = ERROR_MESSAGE;

struct SessionRefusal {
  int code = 0;                         // 0: nothing refused
  std::optional<std::string> argument;  // a name as plain text; the message of 71 as HTML
  std::optional<Markup> message;        // the message of 71
  // The session's token no longer holds (its password changed) or timed out.
  bool sessionEnded = false;
};

// Records the refusal, writes its error page (genErrorPage) and returns its
// code. The argument is plain text.
int refuseSession(int code, std::optional<std::string> argument = std::nullopt);
// The same for SESSION_ERROR_MESSAGE with its message as markup.
int refuseSessionMessage(const Markup& message);
// refuseSessionMessage for a session that has ended (sessionEnded).
int refuseEndedSession(const Markup& message);
// The last refusal since clearSessionRefusal.
const SessionRefusal& lastSessionRefusal();
void clearSessionRefusal();

}  // namespace tallro::webagent
