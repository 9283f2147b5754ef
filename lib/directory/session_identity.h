// Who the process acts for: the login user (logged in, or the user the server
// runs for), the proxy user (whose calendar the login user acts on) and the
// browsed user (a calendar only looked at). Each id is a row of the user name
// table of the domain that was current when it was set, and is remembered
// with its name so it can be found again after the users file changed.
//
// The identity is process-wide and unguarded; the programs are single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/user_sets.h"

namespace tallro {

struct dbdom;

// Ignored for an id below 0. Else the id, remembered with its name in the
// current domain ("(null)" for a missing row; no name without a current domain).
void SetLoginUser(std::int32_t id);
void SetProxyUser(std::int32_t id);
// An id below 0, or equal to the login or the proxy user, clears the browsed user.
void SetBrowsedUser(std::int32_t id);
// Stores the login user as given, without a look-up (the users-file reader's own
// entry); a missing name leaves none remembered.
void StoreLoginUser(std::int32_t id, std::optional<std::string> name);

std::int32_t GetLoginUser();
// The remembered names; nullptr when none. Valid until that user changes.
const char* GetLoginUserName();
std::int32_t GetProxyUser();
const char* GetProxyUserName();
// The id of the remembered browsed name in the current domain; -1 when none.
std::int32_t GetBrowsedUser();
const char* GetBrowsedUserName();
// The proxy user when it is 0 or above, else the login user.
std::int32_t GetEffectiveUser();
int IsLoginUser(std::int32_t id);
// 1 when the process acts for `id` as proxy or agent: id is the proxy user and
// either not the login user, or the main domain is the login domain and not the
// home domain.
int IsProxyFor(std::int32_t id);
// Gives the browsed, proxy and login user the id their remembered name has in
// the current domain, where it has one.
void ReResolveIdentity();

// Window title naming the user's calendar: the display name alone for the
// login user's own calendar, else "Calendar for ", "Agent for " or "Proxy for "
// (from the catalogue) followed by it.
std::string MakeCalendarTitle(std::int32_t id);
// The full name when non-empty, else the user name.
std::string DupDisplayName(std::int32_t id);

// A copy of the current domain's all-users set; empty without a current domain.
UserSet GetAllUsers();
int CountAllUsers();
// The domain's own set (not a copy); nullptr for a null domain.
UserSet* GetDomainAllUsers(dbdom* d);
int CountDomainAllUsers(dbdom* d);
// Membership in the current domain's resources or login-users set.
int IsResourceUser(std::int32_t id);
int IsLoginAccountUser(std::int32_t id);
// 1 only while the home domain is the main domain and id is one of its administrators.
int IsAdministrator(std::int32_t id);
// The current domain's sets; nullptr without a current domain.
UserSet* GetResourceUsers();
UserSet* GetAdministrators();

// The directory of personal files: "./db" inside the server (the main domain
// is the served database), else HOME followed by "/.tallyra/", or "" when
// HOME is not set. Returns 0.
int PersonalFilesDir(std::string* buffer);

// Releases the permission queries' shared result set and the login user's
// remembered name.
void FreeIdentityStatics();

// Test seam: every value back to its start (-1, no names).
void ResetSessionIdentityForTesting();

}  // namespace tallro
