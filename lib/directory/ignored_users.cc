/*
 * Turns the hook's text into a set of user ids, one lookup per name; a name whose lookup gives a
 * negative id adds nothing.
 */
#include "directory/ignored_users.h"

#include <cstdint>
#include <string>

#include "runtime/hooks.h"
#include "runtime/option_files.h"
#include "store/name_tables.h"

namespace tallro {

UserSet GetIgnoredUsers() {
  UserSet ignored;
  const std::string names = getMultiUserNames();
  if (names.empty()) return ignored;
  for (const std::string& name : SplitTokens(names.c_str(), ";")) {
    const std::int32_t id = useridbyname(name.c_str());
    if (id >= 0) setbit(&ignored, id);
  }
  return ignored;
}

}  // namespace tallro
