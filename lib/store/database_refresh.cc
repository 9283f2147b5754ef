/*
 * Decides when a database's user data is out of date and reloads it in a fixed order. Users are
 * read first; a main database that is not standalone then takes the domains table and asks for the
 * other databases' lists. Groups and permissions follow, then a local main database is propagated,
 * and the refresh time is stamped last.
 */
#include "store/database_refresh.h"

#include "directory/groups.h"
#include "directory/permission_file.h"
#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "runtime/clock.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/peer_features.h"
#include "store/remote_calls.h"
#include "store/todo_propagation.h"

namespace tallro {

namespace {

std::int32_t now32() { return static_cast<std::int32_t>(clockNow()); }

// A server that has not yet learnt a database's users sends one entry without
// a name in their place; such a list holds no users.
bool hasUsers(const UserList* list) {
  if (list == nullptr) return false;
  for (const UserListEntry& entry : list->entries)
    if (!entry.name.empty()) return true;
  return false;
}

}  // namespace

int refreshDbIfStale(dbdom* d, std::int32_t maxAge) {
  if (d == nullptr) return 0;
  // An age equal to maxAge is still fresh: with maxAge 60 and a refresh at 1000, 1060 is fresh and
  // 1061 stale. The subtraction is done in 64 bits so that it cannot overflow.
  const bool stale = d->refreshed == TIME_UNSET ||
                     static_cast<std::int64_t>(now32()) - d->refreshed > maxAge ||
                     !hasUsers(d->users.get());
  if (!stale) return 0;
  refreshDb(d);
  return 1;
}

int refreshDb(dbdom* d) {
  if (d == nullptr) return -1;
  int changed = 0;
  const int result = d->usersViaHome ? RefreshRemoteUsers(maindbdom(), &changed, d->name.c_str())
                                     : ReadUsersFile(d, &changed);
  if (d == maindbdom() && !d->standalone) {
    int domainsChanged = 0;
    readdomains(d, &domainsChanged, -1);
    if (domainsChanged) SetupDomainContexts(d);
    refreshRemoteUserLists();
  }
  LoadUserGroups(d);
  int permissionsChanged = 0;
  const std::int32_t login = GetLoginUser();
  LoadDatPerms(d, &permissionsChanged, login >= 0 ? login : -2);
  if (!isRemoteDom(d) && d == maindbdom()) {
    if (d->standalone) {
      // In merge state 0, applyChanges marks items added to a standalone copy as changed; state 2
      // keeps it from doing so during this call.
      d->mergeState = 2;
      Propagate(d);
      d->mergeState = 0;
    } else {
      Propagate(d);
    }
  }
  d->refreshed = now32();
  return result;
}

void refreshRemoteUserLists() {
  dbdom* main = maindbdom();
  dbdom* head = dbdomlist();
  // Only a server can tell of the other databases' users.
  if (main == nullptr || head == nullptr || !isRemoteDom(main) || !hasProtocol13(main)) return;
  // The list is a ring whose head is no database, so the walk starts after it and ends on
  // returning to it.
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (d == main || d->name.empty()) continue;
    RemCheckRemoteUsers(main, d->name, d->sessionStamp);
    if (!isserverdb(main) && hasUsers(d->newUsers.get()) && !hasUsers(d->users.get()))
      EffectUserChanges(main, d);
  }
}

}  // namespace tallro
