/*
 * Builds a session together with its edit state and its user picker, which is given the session's
 * address, and takes all three down, helpers first.
 */
#include "webagent/core/web_session.h"

namespace tallro::webagent {

std::unique_ptr<WebSession> newWebSession() {
  auto session = std::make_unique<WebSession>();
  session->editState = newViewEditState();
  session->picker = newUserPicker(session.get(), nullptr, nullptr);
  return session;
}

void freeWebSession(std::unique_ptr<WebSession> session) {
  if (session) {
    freeViewEditState(std::move(session->editState));
    freeUserPicker(std::move(session->picker));
  }
  session.reset();
}

}  // namespace tallro::webagent
