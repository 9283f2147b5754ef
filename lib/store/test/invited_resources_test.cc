/*
 * Checks evchainnoresources, which answers 1 when no copy in an item's chain invites a resource
 * and 0 when one does. Each test registers databases with chosen resource and login bits, builds a
 * chain of copies and compares the answer. A named copy is judged by the database of that name, an
 * unnamed one by the main context that initdbdoms sets, so that call must precede the check
 * wherever unnamed copies should count.
 */
#include "store/invited_resources.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::ScopedDomains;

// The returned pointer may be ignored: a copy finds the record by the name set here.
dbdom* domainWith(const char* name, std::vector<int> resources, std::vector<int> logins) {
  dbdom* d = newdbdom("");
  setdbdomname(d, name);
  for (int id : resources) setbit(d->resources.get(), id);
  for (int id : logins) setbit(d->loginUsers.get(), id);
  return d;
}

struct CopyShape {
  const char* database;  // "" = the item's own database
  std::vector<int> invitees;
};

// The first copy owns the rest through nextCopy, while head is a plain pointer back to it, so the
// result must outlive any use of a later copy. An empty list gives null.
std::unique_ptr<Event> chainOf(const std::vector<CopyShape>& copies) {
  std::unique_ptr<Event> first;
  Event* last = nullptr;
  for (const CopyShape& wanted : copies) {
    std::unique_ptr<Event> copy = evnew();
    copy->database = wanted.database;
    for (int id : wanted.invitees) setbit(&copy->invitees, id);
    // Taken before the move below empties copy.
    Event* raw = copy.get();
    if (last == nullptr) {
      first = std::move(copy);
    } else {
      raw->head = first.get();
      last->nextCopy = std::move(copy);
    }
    last = raw;
  }
  return first;
}

TEST(InvitedResources, CountsOnlyResourcesOfEachCopysOwnDatabase) {
  struct Case {
    const char* name;
    std::vector<CopyShape> chain;
    // User 4 is in both sets of main, so inviting 4 gives 1, while inviting 3, a resource only,
    // gives 0.
    int want;
  };
  // main: resource 3, login users 1 and 4, and 4 also marked a resource;
  // other: resource 2.
  const Case cases[] = {
      {"own copy invites a resource of the main database", {{"", {1, 3}}}, 0},
      {"own copy invites login users only", {{"", {1}}}, 1},
      {"no invitees", {{"", {}}}, 1},
      {"a user unknown to both sets", {{"", {7}}}, 1},
      {"a resource that is also a login user", {{"", {4}}}, 1},
      {"named copy invites that database's resource", {{"other", {2}}}, 0},
      {"named copy: a resource of another database does not count", {{"other", {3}}}, 1},
      {"own copy: the other database's resource does not count", {{"", {2}}}, 1},
      {"copy in a database without a record", {{"ghost", {2, 3}}}, 1},
      {"the resource is on a later copy", {{"", {1}}, {"ghost", {3}}, {"other", {2}}}, 0},
      {"the main database named explicitly", {{"other", {1}}, {"main", {3}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    dbdom* main = domainWith("main", {3, 4}, {1, 4});
    domainWith("other", {2}, {1});
    initdbdoms(main);
    std::unique_ptr<Event> item = chainOf(c.chain);
    EXPECT_EQ(evchainnoresources(item.get()), c.want);
    // The item's own sets are left alone.
    EXPECT_EQ(countbits(&item->invitees), static_cast<int>(c.chain.front().invitees.size()));
  }
}

// User 3 is a resource in other alone, so following the current domain would give 0 here.
TEST(InvitedResources, TheOwnCopyFollowsTheMainContextNotTheCurrentOne) {
  ScopedDomains domains;
  dbdom* main = domainWith("main", {}, {1});
  dbdom* other = domainWith("other", {3}, {1});
  initdbdoms(main);
  std::unique_ptr<Event> item = chainOf({{"", {3}}});
  CurrentDomainScope scope(other);
  EXPECT_EQ(evchainnoresources(item.get()), 1);
}

TEST(InvitedResources, WithoutAMainContextAnUnnamedCopyCountsNothing) {
  ScopedDomains domains;
  // The record exists with resource 3, but initdbdoms is not called, so the unnamed copy has no
  // database to be judged by.
  domainWith("main", {3}, {});
  std::unique_ptr<Event> item = chainOf({{"", {3}}});
  EXPECT_EQ(evchainnoresources(item.get()), 1);
  EXPECT_EQ(evchainnoresources(nullptr), 1);
}

}  // namespace
}  // namespace tallro
