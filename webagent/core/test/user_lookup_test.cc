/*
 * Finds a user's row by name, first among the users and then among the aliases, in the current
 * database or in one named between backquotes before the user. A scope object switches the current
 * database and puts it back when it ends, and a qualified lookup leaves it as it was.
 */
#include "webagent/core/user_lookup.h"

#include <gtest/gtest.h>

#include <string>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "testsupport/scoped_domains.h"
#include "webagent/core/qualified_names.h"

namespace tallro::webagent {
namespace {

using tallro::testing::ScopedDomains;

// The home database with users ann and bob and the alias "annie" (row 0 of
// its alias table); "Sales" with users carl and ann.
class UserLookupTest : public ::testing::Test {
 protected:
  // Rows follow the order of adding: ann is 0 and bob 1 at home, but carl is 0 and ann 1 in Sales,
  // so a lookup in the wrong database shows in the index.
  UserLookupTest() {
    home_ = newdbdom("db/database");
    setdbdomname(home_, "home");
    initdbdoms(home_);
    adduserentry("ann", "ann", "", "");
    adduserentry("bob", "bob", "", "");
    addaliasentry("annie", "ann", "", "ann");
    sales_ = newdbdom("");
    setdbdomname(sales_, "Sales");
    const CurrentDomainScope scope(sales_);
    adduserentry("carl", "carl", "", "");
    adduserentry("ann", "ann", "", "");
  }

  ScopedDomains domains_;
  dbdom* home_ = nullptr;
  dbdom* sales_ = nullptr;
};

TEST_F(UserLookupTest, NamesThenAliases) {
  EXPECT_EQ(userIndexOfName("ann"), 0);
  EXPECT_EQ(userIndexOfName("bob"), 1);
  EXPECT_EQ(userIndexOfName("annie"), 0);
  // Alias rows part from user rows: a full name finds its own user.
  addaliasentry("Bob Brown", "bob", "", "bob");
  // This is alias row 2 for user row 0; returning the alias's own row would give 2.
  addaliasentry("Ann Other", "ann", "", "ann");
  EXPECT_EQ(userIndexOfName("Ann Other"), 0);
  EXPECT_EQ(userIndexOfName("Bob Brown"), 1);
  EXPECT_EQ(userIndexOfName("carl"), -1);
  EXPECT_EQ(userIndexOfName(nullptr), -1);
  const CurrentDomainScope scope(sales_);
  EXPECT_EQ(userIndexOfName("carl"), 0);
  EXPECT_EQ(userIndexOfName("annie"), -1);
}

TEST_F(UserLookupTest, QualifiedNamesLookInTheirDatabase) {
  struct Case {
    const char* name;
    std::int32_t index;
    dbdom* domain;
  };
  // A known database without the user still reports its domain, while an unknown one reports null.
  // Blanks around the database name are ignored, and an empty one means the current database.
  const Case cases[] = {
      {"bob", 1, nullptr},           {"`Sales`carl", 0, sales_}, {"`Sales`ann", 1, sales_},
      {"`  Sales `carl", 0, sales_}, {"`Sales`bob", -1, sales_}, {"`Nowhere`ann", -1, nullptr},
      {"`Sales", -1, nullptr},       {"``ann", 0, nullptr},      {"", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a domain that is not null shows that null is really written.
    dbdom* domain = home_;
    EXPECT_EQ(userIndexOfQualifiedName(c.name, &domain), c.index);
    EXPECT_EQ(domain, c.domain);
    EXPECT_EQ(curdbdom(), home_);
  }
  EXPECT_EQ(userIndexOfQualifiedName("`Sales`carl", nullptr), 0);
}

}  // namespace
}  // namespace tallro::webagent
