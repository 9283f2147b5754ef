#include "webagent/core/user_lookup.h"

#include "store/name_tables.h"

namespace tallro::webagent {

std::int32_t userIndexOfName(const char* name) {
  if (name == nullptr) return -1;
  const std::int32_t user = useridbyname(name);
  return user >= 0 ? user : aliasidbyname(name);
}

}  // namespace tallro::webagent
