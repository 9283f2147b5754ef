#include "webagent/core/session_holidays.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "directory/holidays.h"

namespace tallro::webagent {

std::optional<std::string> accountHome(std::string_view login) {
  if (login.empty()) return std::nullopt;
  const std::string name(login);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return std::nullopt;
  return std::string(found->pw_dir);
}

void forgetPersonalHolidays() { setPersonalHolidaysHome(std::nullopt); }

int loadPersonalHolidaysOf(std::string_view login) {
  setPersonalHolidaysHome(accountHome(login));
  return reloadPersonalHolidays();
}

}  // namespace tallro::webagent
