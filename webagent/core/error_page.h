// The error page that answers a request that cannot be served.
//
// Declared ahead of the module: nothing calls it until it is built.
#pragma once

namespace tallro::webagent {

// Writes the page of an error code that takes no argument into the current
// reply stream; returns the code.
int genErrorPage(int code);

}  // namespace tallro::webagent
