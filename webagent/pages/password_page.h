// The Password page's body: the three steps of a password change (verify the
// old password, enter the new one, repeat it). Its head is the Security
// page's (security_page.h); the steps themselves are applied by
// applyPasswordStep (form_actions.h). No typed password is ever written back:
// the fields are empty, and what the steps proved travels as tokens in the
// hidden password state.
#pragma once

namespace tallro::webagent {

struct WebRequest;

// At step 0 a user without a stored password is moved on to step 1, as there
// is nothing to verify. Done before the page's frame is written: its first
// button, the one Enter in a field sends, is the step's own.
void settlePasswordStep(WebRequest* request);

// The body of the form's step (0, 1, 2; nothing for another), the step
// settled first. Returns 0.
int genPasswordSteps(WebRequest* request);

}  // namespace tallro::webagent
