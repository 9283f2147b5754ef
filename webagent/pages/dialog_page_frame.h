// The dialog pages' common frame (In Box, Browse, Proxy, Go To, Find,
// Security, Password, Error): one form with the hidden session state, the
// buttons, the legend and the help box around the page's body.
//
// The Error page (kind 10) is the message page of a refused, noted or
// questioned dialog action inside this frame, with the session carried on;
// the error page that ends a request which has no session yet is
// genErrorPage (webagent/core/error_page.h).
#pragma once

namespace tallro::webagent {

struct WebRequest;

// The whole form of page kinds 3-10; the body writer's result (0). Another
// kind gets the frame with an empty body.
int genDialogPage(WebRequest* request);

// The two halves of the frame around the body.
void genDialogFormStart(WebRequest* request);
void genDialogFormEnd(WebRequest* request);

// The session's hidden fields; nothing without a request.
void genDialogHiddenState(WebRequest* request);

// Hidden `opw`, `npw`, `vpw`, each only when the form holds it. Only the
// tokens of passed password steps are ever written: a typed password left in
// the form is dropped first.
void genHiddenPasswordState(WebRequest* request);

// The OK, Cancel and Show/Hide Help row of kinds 3-9.
void genDialogButtons(WebRequest* request);

// Body and buttons of the Error page (kind 10).
int genErrorDialog(WebRequest* request);
void genErrorDialogButtons(WebRequest* request);

// The three lines that explain the buttons of kinds 3-9.
void genDialogLegend(WebRequest* request);

}  // namespace tallro::webagent
