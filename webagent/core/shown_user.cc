/*
 * Takes user number 0 as a set browsed user; only a negative number falls through.
 */
#include "webagent/core/shown_user.h"

#include "directory/session_identity.h"

namespace tallro::webagent {

std::int32_t shownUser() {
  const std::int32_t browsed = GetBrowsedUser();
  return browsed >= 0 ? browsed : GetEffectiveUser();
}

}  // namespace tallro::webagent
