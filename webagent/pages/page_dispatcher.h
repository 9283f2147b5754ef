// The page dispatcher: the one complete page that ends every request served.
#pragma once

namespace tallro::webagent {

struct WebRequest;

// Writes the whole page of the request into the page stream "": the frame
// around the body of its page kind. First the session remembers the calendar
// view, editor tab or dialog shown, so the links of the body carry it on to
// the next request. A kind without a body of its own gets the frame alone.
void genPage(WebRequest& request);

}  // namespace tallro::webagent
