// The dialog pages' form: decoded from the deferred pairs of a query into the
// request's DialogForm.
//
// Declared ahead of the module: nothing calls it until it is built.
#pragma once

#include "webagent/core/action_records.h"

namespace tallro::webagent {

struct QueryDecoding;
struct WebRequest;

int decodeDialogForm(WebRequest& request, FormActions& actions, const QueryDecoding& decoding);

}  // namespace tallro::webagent
