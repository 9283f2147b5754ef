/*
 * Creates a request that already owns a new session, and destroys one handed back by ownership.
 */
#include "webagent/editor/web_request.h"

namespace tallro::webagent {

std::unique_ptr<WebRequest> newWebRequest() {
  auto request = std::make_unique<WebRequest>();
  request->session = newWebSession();
  return request;
}

void freeWebRequest(std::unique_ptr<WebRequest> request) { request.reset(); }

}  // namespace tallro::webagent
