// Checking who a request's login user is: a typed password against the
// stored one, or the session token the pages carry (epw), and the inactivity
// limit. The typed password is never written back into a page; a request
// that passes carries a session token from then on.
#pragma once

#include <string>

#include "webagent/core/markup.h"

namespace tallro::webagent {

struct DecodedRequest;

// The login user is the session's loginIndex of the home database; the
// stored password is read afresh from there. 0 when the request may go on
// (with session.epw holding the token that the pages carry), else the
// refusal's code (see session_refusal.h):
// - a typed password (pw) that does not match, a token of another user or
//   password or a forged one: "Password mis-match.";
// - neither: "No password information.";
// - a stored password that is empty, or none while the site does not let
//   users set their first one: the "has no password" text;
// - a token past the inactivity limit (past 12 hours without a limit): the
//   inactivity text;
// - a stored password that could not be read: the server failure text.
// A typed password that matches the old scrambled form is accepted and
// replaced by a hash. With no password stored and first logins allowed, the
// Password and message pages with the first-login flag pass unchecked and any
// other page becomes the first-login message (the session is then marked as
// on the first-login path). The current database is the same afterwards.
int authenticateSession(DecodedRequest& request);

// The refusal of a login name that names nobody (none, a user taken out with
// '-' or his line gone), after the same work as a user's: the stored passwords
// fetched afresh (a failed fetch is the server failure text), then as for a
// user whose password and token do not match: a typed password (checked
// against a hash) is "Password mis-match."; a token is too, as a session that
// has ended (an editor save's page lists the typed values); neither is "No
// password information.". A page never tells such a name from a user's.
int refuseUnknownLogin(DecodedRequest& request);

// The texts of the refusals, as HTML.
Markup passwordMismatchText();
Markup noPasswordInformationText();
Markup userWithoutPasswordText();

}  // namespace tallro::webagent
