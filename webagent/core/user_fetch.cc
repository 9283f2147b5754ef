/*
 * Repeats a fetch under two separate limits, so changes of the session stamp do not use up the
 * attempts allowed for failures.
 */
#include "webagent/core/user_fetch.h"

#include "directory/session_identity.h"

namespace tallro::webagent {

FetchStatus fetchForUser(std::int32_t user,
                         const std::function<FetchStatus(std::int32_t user)>& attempt) {
  // Decided once, before any attempt, because a new stamp may change the browsed user's id.
  const bool browsed = user >= 0 && user == GetBrowsedUser();
  int restamps = 0;
  int failures = 0;
  for (;;) {
    const FetchStatus status = attempt(user);
    if (status == FetchStatus::kFetched) return status;
    if (status == FetchStatus::kRetry) {
      if (++restamps >= USER_FETCH_RESTAMPS) return status;
      user = browsed ? GetBrowsedUser() : GetEffectiveUser();
    } else if (++failures >= USER_FETCH_FAILURES) {
      return status;
    }
  }
}

}  // namespace tallro::webagent
