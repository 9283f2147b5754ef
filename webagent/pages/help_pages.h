// The help page of the session's language and the copyright page.
//
// Declared ahead of the module: nothing calls these until they are built.
#pragma once

namespace tallro::webagent {

struct WebRequest;

// The body of page kind 11.
void genHelpPage(WebRequest* request);
// The body of page kind 12.
void genCopyrightPage(WebRequest* request);

}  // namespace tallro::webagent
