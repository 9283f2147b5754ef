// One decoded browser request: the page asked for, its session, and the form
// of a dialog or editor page.
#pragma once

#include <cstdint>
#include <memory>

#include "webagent/core/dialog_form.h"
#include "webagent/core/web_session.h"
#include "webagent/editor/event_form.h"

namespace tallro::webagent {

struct WebRequest {
  std::int32_t kind = -1;  // page kind (PageType); -1 until decoded
  std::unique_ptr<WebSession> session;
  // At most one form: the editor's for kinds 14-19, a dialog's for kinds 3-10.
  std::unique_ptr<EventForm> eventForm;
  std::unique_ptr<DialogForm> dialogForm;
  // Set once the session has been set up and authenticated: no action is
  // applied before.
  bool sessionReady = false;
};

// A request of no kind yet with a new session and no form.
std::unique_ptr<WebRequest> newWebRequest();
void freeWebRequest(std::unique_ptr<WebRequest> request);

// True for the Security and Password pages and the editor's (8, 9, 14-19).
bool isEditorOrSecurityPage(std::int32_t kind);

}  // namespace tallro::webagent
