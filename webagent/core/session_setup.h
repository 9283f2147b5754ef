// Session set-up: connects a decoded request to its database and calendar
// server, settles the login, proxy and browsed users, and checks the password
// or the session token and the inactivity limit.
//
// Declared ahead of the module: nothing calls these until they are built.
#pragma once

#include <string_view>

namespace tallro::webagent {

struct WebRequest;

// 0, or an error code with the error page written.
int setupSession(WebRequest& request);
// The browser code of a bnv value ("name,version" or a number).
int browserCode(std::string_view text);

}  // namespace tallro::webagent
