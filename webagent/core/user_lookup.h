// Finding a user of the current database by a name a page sent back.
#pragma once

#include <cstdint>

namespace tallro::webagent {

// The user index of a user name in the current database, else of the user
// the alias (a full name) stands for; -1 for a null name or one found in
// neither.
std::int32_t userIndexOfName(const char* name);

}  // namespace tallro::webagent
