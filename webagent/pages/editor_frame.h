// The item editor's page: one form with the tab bar, the hidden state that
// carries the item under edit between requests, and the tab's body.
//
// Declared ahead of the module: nothing calls it until it is built.
#pragma once

namespace tallro::webagent {

struct WebRequest;

// The whole form of page kinds 14-19; the tab body's result (0).
int genEditorPage(WebRequest* request);

}  // namespace tallro::webagent
