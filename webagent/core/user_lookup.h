// Finding a user of the current database by a name a page sent back.
#pragma once

#include <cstdint>
#include <string>

namespace tallro::webagent {

// The user index of a user name in the current database, else of the user
// the alias (a full name) stands for; -1 for a null name or one found in
// neither.
std::int32_t userIndexOfName(const char* name);

// The name a page shows for a user of an item of the current database: his
// full name, else his user name. A row this agent's table lacks is a user the
// server's list marks '-' or no longer has (the server keeps him in its
// items): he is shown as no user now, never as a blank or "(null)".
std::string shownUserName(std::int32_t user);

}  // namespace tallro::webagent
