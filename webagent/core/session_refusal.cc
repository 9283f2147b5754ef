/*
 * Writes the error page for a refused request and keeps the refusal in one shared record, which
 * setupSession clears before its checks.
 */
#include "webagent/core/session_refusal.h"

#include "webagent/core/error_page.h"

namespace tallro::webagent {
namespace {
SessionRefusal last;
}  // namespace

int refuseSession(int code, std::optional<std::string> argument) {
  last.code = code;
  last.argument = std::move(argument);
  last.message.reset();
  // Reads last.argument because the parameter has been moved from.
  return last.argument ? genErrorPage(code, *last.argument) : genErrorPage(code);
}

int refuseSessionMessage(const Markup& message) {
  last.code = SESSION_ERROR_MESSAGE;
  last.argument = message.str();
  last.message = message;
  return genErrorMessagePage(message);
}

int refuseEndedSession(const Markup& message) {
  const int code = refuseSessionMessage(message);
  // Set separately, since refuseSessionMessage fills the other fields but not this one.
  last.sessionEnded = true;
  return code;
}

const SessionRefusal& lastSessionRefusal() { return last; }

void clearSessionRefusal() { last = SessionRefusal{}; }

}  // namespace tallro::webagent
