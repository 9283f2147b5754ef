// The dialog pages' form (In Box, Browse, Proxy, Go To, Find, Security,
// Password and the message page): decoded from the deferred pairs of a query
// into the request's DialogForm, with the Security page's list buttons
// applied and the defaults filled in.
#pragma once

#include "webagent/core/action_records.h"

namespace tallro::webagent {

struct DialogForm;
struct QueryDecoding;
struct DecodedRequest;

// Fills the request's DialogForm (made when it has none) from the deferred
// pairs. The current database is the same afterwards. Returns 0.
int decodeDialogForm(DecodedRequest& request, FormActions& actions, const QueryDecoding& decoding);

// Filters still unset become "All", the permission type shown defaults to
// readers, and on the Security page an unset overbooking choice reflects
// whether the effective user accepts conflicts (1 allow, 2 refuse).
void dialogFormDefaults(DecodedRequest& request);

// With the from month given, the from and to dates are normalised (a 31 April
// becomes 1 May).
void normalizeDialogDates(DialogForm& form);

// The members of the Security page's group filter (in its database filter's
// database, else the current one) move into the pending lists of the
// permission type shown: a member pending removal leaves that list, any other
// joins the added list.
void showSecurityGroupMembers(DecodedRequest& request);

}  // namespace tallro::webagent
