// The dialog pages' common frame (In Box, Browse, Proxy, Go To, Find,
// Security, Password, Error): one form with the hidden session state, the
// buttons, the legend and the help box around the page's body.
//
// Declared ahead of the module: nothing calls it until it is built.
#pragma once

namespace tallro::webagent {

struct WebRequest;

// The whole form of page kinds 3-10; the body writer's result (0).
int genDialogPage(WebRequest* request);

// Hidden `opw`, `npw`, `vpw`, each only when the form holds it.
void genHiddenPasswordState(WebRequest* request);

}  // namespace tallro::webagent
