// The users of a domain as read from its users file or received from its
// server: one entry per user, in file order. A user's id is its row in the
// domain's user name table, which is built from such a list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallro {

struct dbdom;

struct UserListEntry {
  std::string name;            // as written, with a leading '+' (administrator) or '-' (removed)
  std::string login;           // Unix login; empty marks a resource (a room, ...)
  std::string mail;            // may be empty
  std::string fullname;        // may be empty
  std::int32_t admin = 0;      // 1 when the users file marked the entry '+'
  std::int32_t reserved = -1;  // every writer sets -1
};

struct UserList {
  std::vector<UserListEntry> entries;
  std::int32_t count() const { return static_cast<std::int32_t>(entries.size()); }
};

std::unique_ptr<UserList> NewUserList();
// 0 for nullptr.
std::int32_t UserListCount(const UserList* list);
// Appends copies of the texts (null login, mail or full name become ""); a null
// name appends nothing.
void NewUlistEntry(dbdom* d, UserList* list, const char* name, const char* login, const char* mail,
                   const char* fullname, std::int32_t admin, std::int32_t reserved);
void FreeUserList(dbdom* d, std::unique_ptr<UserList> list);
// The record's installed list; nullptr when none.
const UserList* CtxUserList(const dbdom* d);

// 1 when both are null, or both hold as many entries and each of the four
// texts of each entry is equal; else 0.
int SameUserList(const UserList* a, const UserList* b);

// Look-ups in the current record's installed list; names are compared without
// a leading '+'.
std::optional<std::string> LoginByUserName(const char* name);
std::optional<std::string> UserNameByLogin(const char* login);
// Whether an entry of `list` is `name`: a user, an administrator ('+') or a
// removed user ('-', whose line stays in the file).
bool UserListNames(const UserList* list, std::string_view name);

// The name without its administrator mark, a leading '+'.
std::string_view withoutPlus(std::string_view name);

// The login name of the process's real user (the whole uid); "" when it has none.
std::string UnixLoginName();

}  // namespace tallro
