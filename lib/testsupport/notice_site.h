// Test helper for the notification sets and mail notices: the server's view
// of a site (the installation root as working directory, the served database
// "west" with its users, the linked database "east" reached through its
// server).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "directory/notification_sets.h"
#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/temp_dir.h"

namespace tallro::testing {

// Rows of kWestUsers, which are the user ids in "west".
enum WestUser : int { kSmith, kBob, kCarol, kDave, kErin, kRoom, kFrank, kGina, kHal };

// bob has no mail column (his login is his address), carol a MAPI address,
// dave an address that reads as a mailer option, erin one with a blank and
// hal one with a tab; room is a resource without login or mail.
inline constexpr const char* kWestUsers =
    "smith,smith,smith@example.com,Ann Smith\n"
    "bob,bob,,Bob Jones\n"
    "carol,carol,MAPI:carol@example.com\n"
    "dave,dave,-oQ/tmp/x\n"
    "erin,erin,erin x@example.com\n"
    "room\n"
    "frank,frank,frank@example.com,Frank Hill\n"
    "gina,gina,gina@example.com,Gina Lee\n"
    "hal,hal,hal\t@example.com\n";

enum EastUser : int { kIvy, kJay };
inline constexpr const char* kEastUsers =
    "ivy,ivy,ivy@east.example,Ivy East\n"
    "jay,jay,jay@east.example\n";

// Installs a users text as the record's users.
inline void installSiteUsers(dbdom* d, const std::string& text) {
  std::unique_ptr<UserList> list = ParseUsersText(d, text);
  BuildUserTables(d, list.get(), 0);
  CurrentDomainScope scope(d);
  ApplyRemovedUsers(d, list.get());
  d->users = std::move(list);
}

class NoticeSite {
 public:
  // `served` makes "west" the database this process serves (the calendar
  // server's view); otherwise it is a plain local database (a client's).
  explicit NoticeSite(bool served = true, RemoteCalls calls = {})
      : domains_(std::move(calls)), cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(domains_.root());
    ResetSessionIdentityForTesting();
    ResetNotifyStamps();
    std::filesystem::create_directories("db/database");
    west = newdbdom("db/database");
    setdbdomname(west, "west");
    if (served) setserverdb(west, 99);
    initdbdoms(west);
    east = newdbdom("");
    setdbdomname(east, "east");
    setdbdomhost(east, "easthost");
    installSiteUsers(west, kWestUsers);
    installSiteUsers(east, kEastUsers);
  }
  ~NoticeSite() {
    ResetNotifyStamps();
    ResetSessionIdentityForTesting();
    std::filesystem::current_path(cwd_);
  }
  NoticeSite(const NoticeSite&) = delete;
  NoticeSite& operator=(const NoticeSite&) = delete;

  std::string path(const std::string& relative) const { return domains_.path(relative); }

  dbdom* west = nullptr;
  dbdom* east = nullptr;

 private:
  ScopedDomains domains_;
  std::string cwd_;
};

}  // namespace tallro::testing
