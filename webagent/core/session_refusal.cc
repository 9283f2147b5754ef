#include "webagent/core/session_refusal.h"

namespace tallro::webagent {
namespace {
SessionRefusal last;
}  // namespace

int refuseSession(int code, std::optional<std::string> argument) {
  last.code = code;
  last.argument = std::move(argument);
  // The error page of the refusal, genErrorPage(code, argument), is written
  // here when the error page joins.
  return code;
}

const SessionRefusal& lastSessionRefusal() { return last; }

void clearSessionRefusal() { last = SessionRefusal{}; }

}  // namespace tallro::webagent
