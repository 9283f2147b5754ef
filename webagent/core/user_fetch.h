// How the pages ask the calendar server for data of the user a page shows.
// A reply that only says the server has a new session stamp is asked again,
// for the same user by the id she has after it (the new stamp may bring a new
// users list): the browsed user stays the browsed user, anyone else becomes
// the effective user. That happens a few times at most; a fetch that failed
// is tried once more. It never loops until the server answers.
#pragma once

#include <cstdint>
#include <functional>

#include "store/item_fetch.h"

namespace tallro::webagent {

inline constexpr int USER_FETCH_RESTAMPS = 5;  // fetches while the stamp keeps changing
inline constexpr int USER_FETCH_FAILURES = 2;  // fetches while there is no answer

// Calls `attempt` with the user until it returns kFetched or the limits are
// reached; the last status.
FetchStatus fetchForUser(std::int32_t user,
                         const std::function<FetchStatus(std::int32_t user)>& attempt);

}  // namespace tallro::webagent
