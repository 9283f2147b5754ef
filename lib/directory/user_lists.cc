/*
 * Holds user lists as rows in file order and searches them from the top, so the first matching
 * entry wins. LoginByUserName and UserNameByLogin search the list installed in the current domain,
 * so callers must set that domain first. Marks stay in the stored names, and each look-up decides
 * which to strip.
 */
#include "directory/user_lists.h"

#include <pwd.h>
#include <unistd.h>

#include "store/current_domain.h"
#include "store/database_domains.h"

namespace tallro {

std::string_view withoutPlus(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  return name;
}

std::unique_ptr<UserList> NewUserList() { return std::make_unique<UserList>(); }

std::int32_t UserListCount(const UserList* list) { return list ? list->count() : 0; }

void NewUlistEntry(dbdom*, UserList* list, const char* name, const char* login, const char* mail,
                   const char* fullname, std::int32_t admin, std::int32_t reserved) {
  if (name == nullptr) return;
  list->entries.push_back(UserListEntry{name, login ? login : "", mail ? mail : "",
                                        fullname ? fullname : "", admin, reserved});
}

void FreeUserList(dbdom*, std::unique_ptr<UserList> list) { list.reset(); }

const UserList* CtxUserList(const dbdom* d) { return d ? d->users.get() : nullptr; }

int SameUserList(const UserList* a, const UserList* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->count() != b->count()) return 0;
  for (std::size_t i = 0; i < a->entries.size(); ++i) {
    const UserListEntry& x = a->entries[i];
    const UserListEntry& y = b->entries[i];
    // Order counts, since ids follow rows. admin is not compared, but a '+' added to "ann" still
    // shows in name.
    if (x.name != y.name || x.login != y.login || x.mail != y.mail || x.fullname != y.fullname) {
      return 0;
    }
  }
  return 1;
}

std::optional<std::string> LoginByUserName(const char* name) {
  const UserList* list = CtxUserList(curdbdom());
  if (list == nullptr || name == nullptr) return std::nullopt;
  for (const UserListEntry& entry : list->entries) {
    // "+ann" matches "ann" but "-ann" does not; a resource yields "", not none.
    if (withoutPlus(entry.name) == name) return entry.login;
  }
  return std::nullopt;
}

bool UserListNames(const UserList* list, std::string_view name) {
  if (list == nullptr || name.empty()) return false;
  for (const UserListEntry& entry : list->entries) {
    std::string_view listed = entry.name;
    // The '-' goes first, so "-ann", "+ann" and "-+ann" all match "ann".
    if (listed.starts_with('-')) listed.remove_prefix(1);
    if (withoutPlus(listed) == name) return true;
  }
  return false;
}

std::optional<std::string> UserNameByLogin(const char* login) {
  const UserList* list = CtxUserList(curdbdom());
  // An empty login would match the first resource.
  if (list == nullptr || login == nullptr || *login == '\0') return std::nullopt;
  for (const UserListEntry& entry : list->entries) {
    // A '-' is kept: keyedUser in user_info.cc relies on it to turn removed users away.
    if (entry.login == login) return std::string(withoutPlus(entry.name));
  }
  return std::nullopt;
}

std::string UnixLoginName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A uid without an entry returns 0 with found null, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return std::string();
  }
  return found->pw_name;
}

}  // namespace tallro
