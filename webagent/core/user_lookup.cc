#include "webagent/core/user_lookup.h"

#include "store/item_summary.h"
#include "store/name_tables.h"

namespace tallro::webagent {

std::int32_t userIndexOfName(const char* name) {
  if (name == nullptr) return -1;
  const std::int32_t user = useridbyname(name);
  // An alias names its user through its user-name column: alias rows are
  // not user rows once two users share a full name.
  return user >= 0 ? user : useridbyalias(name);
}

std::string shownUserName(std::int32_t user) { return ::tallro::shownUserName(user); }

}  // namespace tallro::webagent
