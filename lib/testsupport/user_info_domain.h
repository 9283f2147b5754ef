// Test helper: a local main database in a temporary tree whose users file has
// been read, for the userinfo, password and attribute tests. Among its users,
// bob's login is "alice" while "alice" is also the name of a resource, dup
// shares smith's login, and eve's login is bob's name.
#pragma once

#include <filesystem>
#include <string>

#include "directory/session_identity.h"
#include "directory/stored_passwords.h"
#include "directory/user_info.h"
#include "directory/users_file.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/temp_dir.h"

namespace tallro::testing {

// Rows of the users file below, which are the user ids.
enum InfoUser : int { SMITH, BOB, ALICE, ADMIN, ROOM, CAROL, DUP, EVE };

inline constexpr const char* kInfoUsers =
    "smith,smith,smith@example.com,Ann Smith\n"
    "bob,alice,,Bob Jones\n"
    "alice\n"
    "+admin,admin\n"
    "room\n"
    "carol,carol\n"
    "dup,smith\n"
    "eve,bob\n";

// The user's attributes as the records hold them (loaded when nothing was
// loaded yet); "(none)" without a record, "(failed)" when they cannot be read.
inline std::string attributesOf(dbdom* d, int user) {
  std::string attributes;
  const int found = GetUserAttributes(d, user, 0, &attributes);
  return found > 0 ? attributes : found == 0 ? "(none)" : "(failed)";
}

class UserInfoDomain {
 public:
  explicit UserInfoDomain(RemoteCalls calls = {}) : domains_(std::move(calls)) {
    ResetUsersFileStateForTesting();
    ResetSessionIdentityForTesting();
    ResetUserInfoStateForTesting();
    resetPasswordKey();
    writeFile(domains_.path("db/users"), kInfoUsers);
    std::filesystem::create_directories(domains_.path("db/database"));
    main_ = newdbdom("db/database");
    initdbdoms(main_);
    int changed = 0;
    ReadUsersFile(main_, &changed);
  }
  ~UserInfoDomain() {
    ResetUserInfoStateForTesting();
    ResetUsersFileStateForTesting();
    ResetSessionIdentityForTesting();
    resetPasswordKey();
  }
  UserInfoDomain(const UserInfoDomain&) = delete;
  UserInfoDomain& operator=(const UserInfoDomain&) = delete;

  dbdom* main() const { return main_; }
  // Another record with the main one's users: reached through a server when
  // `host` is given, else a second local record of the same database.
  dbdom* another(const std::string& host) {
    dbdom* d = newdbdom(host.empty() ? "db/database" : "");
    if (!host.empty()) setdbdomhost(d, host);
    copydbdomusers(main_, d);
    return d;
  }

  std::string path(const std::string& relative) const { return domains_.path(relative); }
  std::string userinfoPath() const { return path("db/database/userinfo"); }
  std::string userinfo() const { return readFile(userinfoPath()); }
  void setUserinfo(const std::string& text) const { writeFile(userinfoPath(), text); }

 private:
  ScopedDomains domains_;
  dbdom* main_ = nullptr;
};

}  // namespace tallro::testing
