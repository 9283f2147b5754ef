// The user whose calendar a page shows: the browsed user when one is set,
// else the proxy user, else the login user.
#pragma once

#include <cstdint>

namespace tallro::webagent {

std::int32_t shownUser();

}  // namespace tallro::webagent
