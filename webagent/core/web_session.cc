#include "webagent/core/web_session.h"

namespace tallro::webagent {

std::unique_ptr<WebSession> newWebSession() { return std::make_unique<WebSession>(); }

void freeWebSession(std::unique_ptr<WebSession> session) { session.reset(); }

}  // namespace tallro::webagent
