// One decoded browser request: the page asked for, its session, and the form
// of a dialog or editor page.
#pragma once

#include <memory>

#include "webagent/core/decoded_request.h"
#include "webagent/editor/event_form.h"

namespace tallro::webagent {

struct WebRequest : DecodedRequest {
  // At most one form: the editor's for kinds 14-19, a dialog's for kinds 3-10.
  std::unique_ptr<EventForm> eventForm;
};

// A request of no kind yet with a new session and no form.
std::unique_ptr<WebRequest> newWebRequest();
void freeWebRequest(std::unique_ptr<WebRequest> request);

}  // namespace tallro::webagent
