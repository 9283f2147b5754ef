// What routes a browser query to the forms of its page and to its actions:
// a query becomes a WebRequest (page kind, session, form) and its form
// actions, with the In Box ticks marked on the way.
#pragma once

#include <memory>
#include <string_view>

#include "webagent/core/action_records.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {

struct QueryDecoding;

// Decodes a whole query (up to a NUL, if it holds one) into *request (made
// here) and *actions. 0, or an error code with its error page written into
// the current stream: QUERY_ERROR_INCOMPLETE for an empty query, else the
// code of the step that failed (the request made so far is still handed
// back). Every request starts from the agent's own time zone and an empty environment.
int decodeQuery(std::string_view query, std::unique_ptr<WebRequest>* request, FormActions* actions);

// The form of the page kind: the dialog pages' or the editor's. 0 or an error code.
int decodeForms(WebRequest& request, FormActions& actions, const QueryDecoding& decoding);

// Fills the action's data from the request's form.
void buildActionData(FormAction& action, WebRequest& request);

}  // namespace tallro::webagent
