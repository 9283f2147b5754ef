/*
 * Checks how evchainnousers judges a chain of item copies: 0 when some copy's invitee index names
 * a login user or resource of that copy's own database, 1 when none does. Two databases with small
 * user lists are installed first, since an index means something only against such a list. Each
 * table row is then linked into a chain and its result compared.
 */
#include "store/chain_invitees.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::setOf;

// Installs users from {name, login} pairs; an empty login makes a resource.
void installUsers(dbdom* d, const std::vector<std::pair<const char*, const char*>>& users) {
  std::unique_ptr<UserList> list = NewUserList();
  for (const auto& [name, login] : users) NewUlistEntry(d, list.get(), name, login, "", "", 0, -1);
  d->newUsers = std::move(list);
  CurrentDomainScope scope(d);
  EffectUserChanges(d, d);
}

TEST(ChainInviteesTest, OnlyLoginUsersAndResourcesOfTheCopysDatabaseCount) {
  testing::ScopedDomains domains;
  dbdom* main = newdbdom(domains.path("db/database"));
  setdbdomname(main, "main");
  initdbdoms(main);
  // List order gives the indexes: alice is 0 and room is 1, so 7 names nobody. In "far" dave is 0,
  // so index 1 fails there although it would be valid in "main".
  installUsers(main, {{"alice", "alice"}, {"room", ""}});
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  installUsers(far, {{"dave", "dave"}});

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, UserSet>> copies;  // database name, invitees
    int result;
  };
  const Case cases[] = {
      {"a login user", {{"", setOf({0})}}, 0},
      {"a resource", {{"", setOf({1})}}, 0},
      {"an index that is no user", {{"", setOf({7})}}, 1},
      {"no invitee", {{"", UserSet{}}}, 1},
      {"a user of the copy's own database", {{"main", UserSet{}}, {"far", setOf({0})}}, 0},
      {"an index that is no user of the copy's database",
       {{"main", UserSet{}}, {"far", setOf({1})}},
       1},
      {"a database this process does not know", {{"main", UserSet{}}, {"nowhere", setOf({0})}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> chain;
    Event* last = nullptr;
    for (const auto& [database, invitees] : c.copies) {
      std::unique_ptr<Event> e = evnew();
      e->database = database;
      e->invitees = invitees;
      Event* added = e.get();
      if (last == nullptr) {
        chain = std::move(e);
      } else {
        // nextCopy owns the following record, while head is a plain pointer back to the first one.
        e->head = chain.get();
        last->nextCopy = std::move(e);
      }
      last = added;
    }
    EXPECT_EQ(evchainnousers(chain.get()), c.result);
  }
  // A null chain counts as having no users.
  EXPECT_EQ(evchainnousers(nullptr), 1);
}

}  // namespace
}  // namespace tallro
