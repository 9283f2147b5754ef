// The personal holidays of the user a request is served for. The web agent
// serves every user from one service account, so its own HOME says nothing
// about them: a user's personal holidays are the file .tallyra/holidays in the
// home directory of his account (the account named by his login), read as
// that file is for a program he runs himself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallro::webagent {

// The home directory of the account named `login`; none for no such account
// or one without a home.
std::optional<std::string> accountHome(std::string_view login);

// Until a user is known: no personal holidays at all.
void forgetPersonalHolidays();
// Reads the personal holidays of the logged-in user into the holiday tables;
// 0, or -1 (logged) when his file is there but cannot be read, which leaves
// him none.
int loadPersonalHolidaysOf(std::string_view login);

}  // namespace tallro::webagent
