// The personal holidays of the user a request is served for. The web agent
// serves every user from one service account, so its own HOME says nothing
// about them: a user's personal holidays are the file .tallyra/holidays in the
// home directory of his account (the account named by his login), read as
// that file is for a program he runs himself.
//
// Both are kept between requests, by login: an account is looked up again
// only after the system's user file changed (its modification time, size or
// inode) or when what is kept is ACCOUNT_KEEP_SECONDS old, since accounts
// may also come from sources that no file shows (a directory service); a
// holidays file is read again only after it changed (modification time,
// size, inode or device), or while it is so new that a second change could
// still carry the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallro::webagent {

// Seconds an account's home is kept while the user file stays unchanged.
inline constexpr std::int64_t ACCOUNT_KEEP_SECONDS = 300;
// A holidays file changed less than this long ago is read again next time.
inline constexpr std::int64_t HOLIDAYS_SETTLE_SECONDS = 2;
// Logins kept at most; beyond that everything kept is dropped.
inline constexpr std::size_t SESSION_FILES_KEPT_MAX = 4096;

// Where accounts are found.
struct AccountDatabase {
  // 1 with *home set; 0 when there is no such account (or it has no home);
  // -1 when the lookup itself failed (nothing is kept then).
  std::function<int(const std::string& login, std::optional<std::string>* home)> lookup;
  // The file whose change ends what is kept.
  std::string userFile;
};

// getpwnam_r, with /etc/passwd.
AccountDatabase systemAccountDatabase();
// Test seam: uses `database` from now on and forgets everything kept.
void setAccountDatabase(AccountDatabase database);

// The home directory of the account named `login`; none for no such account
// or one without a home.
std::optional<std::string> accountHome(std::string_view login);

// Until a user is known: no personal holidays at all.
void forgetPersonalHolidays();
// Reads the personal holidays of the logged-in user into the holiday tables;
// 0, or -1 (logged) when his file is there but cannot be read, which leaves
// him none.
int loadPersonalHolidaysOf(std::string_view login);

}  // namespace tallro::webagent
