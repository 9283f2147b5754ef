/*
 * Holds the login, proxy and browsed users in one process-wide record and answers questions about
 * them and about the user sets of the open domains. The setters look names up in the current
 * domain, so the right domain must be current before they are called. After the name table
 * changes, ReResolveIdentity goes the other way and finds ids from the remembered names. Titles
 * and proxy checks combine this record with how the main, login and home domains relate.
 */
#include "directory/session_identity.h"

#include <utility>

#include "directory/permissions.h"
#include "runtime/install_paths.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/name_tables.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

struct RememberedUser {
  std::int32_t id = -1;
  std::optional<std::string> name;
};

struct Identity {
  RememberedUser login;
  RememberedUser proxy;
  RememberedUser browsed;
};
Identity identity;

// The id and its name in the current domain; no name without one.
void remember(RememberedUser* user, std::int32_t id) {
  user->id = id;
  user->name.reset();
  if (const char* name = usernamebyid(id)) user->name = name;
}

const char* nameOf(const RememberedUser& user) { return user.name ? user.name->c_str() : nullptr; }

// A user without a name, or whose name is no longer found, keeps the old id.
void reResolve(RememberedUser* user) {
  if (!user->name) return;
  std::int32_t id = useridbyname(user->name->c_str());
  if (id >= 0) user->id = id;
}

// The pointer to member picks which set of the domain is tested, so one body serves several
// membership queries.
int memberOfCurrent(std::unique_ptr<UserSet> dbdom::*set, std::int32_t id) {
  const dbdom* d = curdbdom();
  if (d == nullptr) return 0;
  return testbit((d->*set).get(), id);
}

}  // namespace

void SetLoginUser(std::int32_t id) {
  if (id >= 0) remember(&identity.login, id);
}

void SetProxyUser(std::int32_t id) {
  if (id >= 0) remember(&identity.proxy, id);
}

void SetBrowsedUser(std::int32_t id) {
  // The comparison is made only at this moment, so the login and proxy users should be set first;
  // setting them later does not clear a browsed user who equals one of them.
  if (id < 0 || id == identity.login.id || id == identity.proxy.id) {
    identity.browsed = RememberedUser{};
    return;
  }
  remember(&identity.browsed, id);
}

// Unlike SetLoginUser this takes an id below 0 as well, so it can also clear the login user.
void StoreLoginUser(std::int32_t id, std::optional<std::string> name) {
  identity.login.id = id;
  identity.login.name = std::move(name);
}

std::int32_t GetLoginUser() { return identity.login.id; }
const char* GetLoginUserName() { return nameOf(identity.login); }
std::int32_t GetProxyUser() { return identity.proxy.id; }
const char* GetProxyUserName() { return nameOf(identity.proxy); }

std::int32_t GetBrowsedUser() {
  if (!identity.browsed.name) return -1;
  // The name is looked up afresh and the stored id is not consulted, so the answer follows a
  // change of the current domain.
  return useridbyname(identity.browsed.name->c_str());
}

const char* GetBrowsedUserName() { return nameOf(identity.browsed); }

std::int32_t GetEffectiveUser() {
  // 0 is a valid id: proxy 0 with login 5 gives 0.
  return identity.proxy.id >= 0 ? identity.proxy.id : identity.login.id;
}

int IsLoginUser(std::int32_t id) { return id == identity.login.id ? 1 : 0; }

int IsProxyFor(std::int32_t id) {
  if (id != identity.proxy.id) return 0;
  // With login 3 and proxy 7, user 7 gives 1 here and user 3 has already given 0. Only when login
  // and proxy are the same user do the domains decide.
  if (id != identity.login.id) return 1;
  return maindbdom() == logindbdom() && maindbdom() != homedbdom() ? 1 : 0;
}

void ReResolveIdentity() {
  reResolve(&identity.browsed);
  reResolve(&identity.proxy);
  reResolve(&identity.login);
}

std::string DupDisplayName(std::int32_t id) {
  const char* name = userdisplayname(id);
  return name ? name : "";
}

std::string MakeCalendarTitle(std::int32_t id) {
  const std::string display = DupDisplayName(id);
  const int actingFor = IsProxyFor(id);
  const std::int32_t login = identity.login.id;
  const std::int32_t proxy = identity.proxy.id;
  // The bare name needs a login user who is not acting for somebody else: with login 3 and proxy
  // 7, the title for 3 still gets "Calendar for ".
  if (maindbdom() == logindbdom() && !actingFor && id == login &&
      (proxy < 0 || login < 0 || proxy == login)) {
    return display;
  }
  if (!actingFor) return catgets(processCatalogue(), 18, 3, "Calendar for ") + display;
  // Only titles for a user acted for get here, and the kind of the home domain chooses between the
  // two wordings.
  const dbdom* home = homedbdom();
  if (home == nullptr || home->kind != DBDOM_WEBAGENT) {
    return catgets(processCatalogue(), 18, 1, "Agent for ") + display;
  }
  return catgets(processCatalogue(), 18, 4, "Proxy for ") + display;
}

UserSet GetAllUsers() {
  UserSet all;
  if (const dbdom* d = curdbdom()) copybits(&all, d->allUsers.get());
  return all;
}

int CountAllUsers() { return CountDomainAllUsers(curdbdom()); }

UserSet* GetDomainAllUsers(dbdom* d) { return d ? d->allUsers.get() : nullptr; }

int CountDomainAllUsers(dbdom* d) { return countbits(GetDomainAllUsers(d)); }

int IsResourceUser(std::int32_t id) { return memberOfCurrent(&dbdom::resources, id); }

int IsLoginAccountUser(std::int32_t id) { return memberOfCurrent(&dbdom::loginUsers, id); }

int IsAdministrator(std::int32_t id) {
  // The main domain is asked, not the current one, so switching the current domain does not change
  // the answer; GetAdministrators does follow the current domain.
  const dbdom* main = maindbdom();
  if (main == nullptr || homedbdom() != main) return 0;
  return testbit(main->administrators.get(), id);
}

UserSet* GetResourceUsers() {
  dbdom* d = curdbdom();
  return d ? d->resources.get() : nullptr;
}

UserSet* GetAdministrators() {
  dbdom* d = curdbdom();
  return d ? d->administrators.get() : nullptr;
}

int PersonalFilesDir(std::string* buffer) {
  if (mainisserverdb()) {
    *buffer = "./db";
  } else {
    *buffer = homedbdir().value_or("");
  }
  return 0;
}

void FreeIdentityStatics() {
  // The id stays, so GetLoginUser still answers while GetLoginUserName turns to nullptr.
  identity.login.name.reset();
}

void ResetSessionIdentityForTesting() {
  identity.login = RememberedUser{};
  identity.proxy = RememberedUser{};
  identity.browsed = RememberedUser{};
}

}  // namespace tallro
