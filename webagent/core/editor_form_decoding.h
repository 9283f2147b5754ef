// The item editor's form: decoded from the deferred pairs of a query into an
// EventForm with the item under edit, and turned back into an item.
//
// Declared ahead of the module: nothing calls these until they are built.
#pragma once

#include "webagent/core/action_records.h"

namespace tallro::webagent {

struct QueryDecoding;
struct WebRequest;

// 0, or an error code (no item of the session's index) with the error page written.
int decodeEditorForm(WebRequest& request, FormActions& actions, const QueryDecoding& decoding);
// Fills a copy of the item under edit from the request's editor form.
void fillItemFromForm(Event* item, const WebRequest& request);

}  // namespace tallro::webagent
