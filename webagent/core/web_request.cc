/*
 * Makes browser requests with a fresh session already attached, lets them go again, and sorts page
 * kinds, relying on the editor's kinds forming one unbroken range.
 */
#include "webagent/core/web_request.h"

#include "webagent/core/query_keys.h"

namespace tallro::webagent {

std::unique_ptr<WebRequest> newWebRequest() {
  auto request = std::make_unique<WebRequest>();
  request->session = newWebSession();
  return request;
}

void freeWebRequest(std::unique_ptr<WebRequest> request) { request.reset(); }

bool isEditorOrSecurityPage(std::int32_t kind) {
  return kind == PAGE_SECURITY || kind == PAGE_PASSWORD ||
         (kind >= PAGE_EDIT_TITLE && kind <= PAGE_EDIT_MESSAGE);
}

}  // namespace tallro::webagent
