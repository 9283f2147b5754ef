#include "directory/ignored_users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::membersOf;

// The users ann (0), bob (1) and cy (2) in the current database.
TEST(IgnoredUsersTest, NamesOfTheMultiUserViewInTheCurrentDatabase) {
  testing::ScopedDomains domains;
  dbdom* d = newdbdom("db/database");
  initdbdoms(d);
  for (const char* name : {"ann", "bob", "cy"}) adduserentry(name, name, "", "");
  struct Case {
    const char* names;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"cy", {2}},
      {"cy;ann", {0, 2}},
      {" \tbob;;ann", {0, 1}},  // leading blanks and empty names
      {"nobody;bob", {1}},      // unknown names are passed over
      {"Bob", {}},              // names are exact
      {";", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    ProgramHooks hooks;
    std::string names = c.names;
    hooks.getMultiUserNames = [names] { return names; };
    testing::ScopedHooks scoped(std::move(hooks));
    EXPECT_EQ(membersOf(GetIgnoredUsers()), c.expected);
  }
  // The programs' hook names nobody.
  EXPECT_EQ(membersOf(GetIgnoredUsers()), std::vector<int>{});
}

}  // namespace
}  // namespace tallro
