// The first login of a user who has no stored password yet. A site may let
// such a user set a password through the Password page; the setting is off
// by default, and then such a user cannot log in at all. On that path the
// request applies nothing but the password steps.
#pragma once

namespace tallro::webagent {

struct DecodedRequest;

// The web agent's setting; false until set.
void setFirstLoginAllowed(bool allowed);
bool firstLoginAllowed();

// Turns the request into the message page that sends the user on to set a
// password (a new dialog form of message kind 5) and marks the session as
// on the first-login path, without a token (epw). Returns 0.
int firstLoginRedirect(DecodedRequest& request);

}  // namespace tallro::webagent
