/*
 * Checks the comparison of names with uneven blanks and the search for a database by name or
 * alias. An alias may sit on the record itself or only in the domains table, so the fixture sets
 * up one database of each kind.
 */
#include "webagent/core/database_names.h"

#include <gtest/gtest.h>

#include <memory>

#include "store/database_domains.h"
#include "store/domains_file.h"
#include "testsupport/scoped_domains.h"

namespace tallro::webagent {
namespace {

TEST(DatabaseNamesTest, CompareSqueezedNames) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Blanks at the ends are dropped and inner runs count as one, but a blank is not ignored:
  // "AnnLee" sorts after "Ann Lee" because "L" is above a blank. The last row needs bytes compared
  // as unsigned, or 0xC3 would fall below the end of "Ann".
  const Case cases[] = {
      {"Ann Lee", "Ann Lee", 0}, {"  Ann   Lee ", "Ann Lee", 0}, {"Ann Lee  ", "Ann Lee", 0},
      {"AnnLee", "Ann Lee", 1},  {"Ann Lea", "Ann Lee", -1},     {"", "   ", 0},
      {"ann lee", "Ann Lee", 1}, {"Ann\xC3\xA9", "Ann", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "|" + c.b);
    EXPECT_EQ(compareSqueezedNames(c.a, c.b), c.expected);
    EXPECT_EQ(compareSqueezedNames(c.b, c.a), -c.expected);
  }
}

class DatabaseLookupTest : public ::testing::Test {
 protected:
  DatabaseLookupTest() {
    home_ = newdbdom("db/database");
    setdbdomname(home_, "home");
    sales_ = newdbdom("");
    setdbdomname(sales_, "Sales Db");
    setdbdomalias(sales_, "Sales");
    support_ = newdbdom("");
    // This record gets no alias; "Help Desk" leads to it only through the table row below.
    setdbdomname(support_, "support");
    auto table = newdomaintab();
    adddomainrow(table.get(), "support", "supporthost", "Help Desk");
    setdomaintab(std::move(table));
  }

  tallro::testing::ScopedDomains domains_;
  dbdom* home_ = nullptr;
  dbdom* sales_ = nullptr;
  dbdom* support_ = nullptr;
};

TEST_F(DatabaseLookupTest, ByNameAndByAlias) {
  EXPECT_EQ(findDatabaseByName("  Sales   Db "), sales_);
  EXPECT_EQ(findDatabaseByName("home"), home_);
  // "Sales" is the alias of the record, and the search by name must not accept it.
  EXPECT_EQ(findDatabaseByName("Sales"), nullptr);
  EXPECT_EQ(findDatabaseByName(""), nullptr);
  EXPECT_EQ(findDatabaseByName("   "), nullptr);
  EXPECT_EQ(findDatabaseByAlias(" Sales"), sales_);
  // Not an alias of a record: the domains table names the database.
  EXPECT_EQ(databaseNameOfAlias("Help Desk"), "support");
  // Two steps are at work: the table turns the alias into "support", and that name finds the
  // record.
  EXPECT_EQ(findDatabaseByAlias("Help Desk"), support_);
  EXPECT_EQ(findDatabaseByAlias("Nobody"), nullptr);
  // Records without an alias are not found by a blank one.
  EXPECT_EQ(findDatabaseByAlias("  "), nullptr);
}

}  // namespace
}  // namespace tallro::webagent
