// One decoded browser request as the core knows it: the page asked for, its
// session, and the form of a dialog page. The editor's request adds its form
// (webagent/editor/web_request.h).
#pragma once

#include <cstdint>
#include <memory>

#include "webagent/core/dialog_form.h"
#include "webagent/core/web_session.h"

namespace tallro::webagent {

struct DecodedRequest {
  std::int32_t kind = -1;  // page kind (PageType); -1 until decoded
  std::unique_ptr<WebSession> session;
  // A dialog's form for kinds 3-10.
  std::unique_ptr<DialogForm> dialogForm;
  // Set once the session has been set up and authenticated: no action is
  // applied before.
  bool sessionReady = false;
};

// True for the Security and Password pages and the editor's (8, 9, 14-19).
bool isEditorOrSecurityPage(std::int32_t kind);

}  // namespace tallro::webagent
