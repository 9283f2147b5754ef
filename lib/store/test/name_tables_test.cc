/*
 * Checks the tables that give user and alias names their row numbers, and the helpers that turn
 * names into bits of a UserSet. The lookups take no record argument and work on the current one,
 * so the tests set up ScopedDomains and a record before filling tables. Rows are numbered from 0
 * in order of entry, so the expected ids depend on the order of the calls above them.
 */
#include "store/name_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/user_sets.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::ScopedDomains;

// With no record, ids are -1 and names are nullptr, not the "(null)" text that usernamebyid gives
// for a missing row once a record exists.
TEST(NameTables, WithoutACurrentRecord) {
  ScopedDomains domains;
  EXPECT_EQ(useridbyname("bob"), -1);
  EXPECT_EQ(useridbynameadd("bob"), -1);
  EXPECT_EQ(adduserentry("bob", "", "", ""), -1);
  EXPECT_EQ(usernamebyid(0), nullptr);
  EXPECT_EQ(userloginbyid(0), nullptr);
  EXPECT_EQ(aliasidbyname("Bob"), -1);
  UserSet set;
  addnametoset(&set, "__ALL__");
  addnewnametoset(&set, "bob");
  EXPECT_EQ(countbits(&set), 0);
}

TEST(NameTables, LookupsOnTheCurrentRecord) {
  ScopedDomains domains;
  dbdom* d = newdbdom("");
  initdbdoms(d);
  EXPECT_FALSE(hasusernametab(d));
  EXPECT_EQ(useridbyname("alice"), -1);
  EXPECT_TRUE(hasusernametab(d));  // made on first use
  EXPECT_EQ(adduserentry("alice", "alice", "a@x", "Alice A."), 0);
  EXPECT_EQ(adduserentry("bob", "bob", nullptr, nullptr), 1);
  EXPECT_EQ(adduserentry("alice", "other", "o@x", "Other"), 0);  // the row stays
  EXPECT_EQ(useridbynameadd("room1"), 2);
  // Aliases have a row count of their own: this one gets 0 although three users are already
  // entered.
  EXPECT_EQ(addaliasentry("Alice A.", "alice", "a@x", "alice"), 0);
  EXPECT_EQ(addaliasentry("bob%alias", "bob", "", nullptr), 1);

  // The got column is evaluated while the array is built, so the entries it reads must be made
  // above.
  struct Case {
    const char* name;
    const char* got;
    const char* want;
  } cases[] = {
      {"name of row", usernamebyid(1), "bob"},
      {"name of -1", usernamebyid(-1), "(null)"},
      {"name past the end", usernamebyid(3), "(null)"},
      {"login kept from first entry", userloginbyid(0), "alice"},
      {"mail", usermailbyid(0), "a@x"},
      {"null columns are empty", usermailbyid(1), ""},
      {"missing row column", userloginbyid(7), nullptr},
      {"display name is the full name", userdisplayname(0), "Alice A."},
      {"display name falls back to the name", userdisplayname(1), "bob"},
      {"display name of no row", userdisplayname(9), "(null)"},
      {"alias name", aliasnamebyid(1), "bob%alias"},
      {"alias user column", aliasuserbyid(0), "alice"},
      {"alias without a user column", aliasuserbyid(1), ""},
      {"alias login", aliasloginbyid(1), "bob"},
      {"alias mail", aliasmailbyid(0), "a@x"},
      {"missing alias row", aliasuserbyid(5), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(c.got, nullptr);
    } else {
      ASSERT_NE(c.got, nullptr);
      EXPECT_STREQ(c.got, c.want);
    }
  }
  EXPECT_EQ(useridbyname(nullptr), -1);
  EXPECT_EQ(useridbyname("Bob"), -1);  // exact case
  EXPECT_EQ(lookupuserid("bob"), 1);
  EXPECT_EQ(aliasidbyname("Alice A."), 0);
  EXPECT_EQ(aliasidbynameadd("new"), 2);

  // Each record has its own tables.
  dbdom* other = newdbdom("");
  {
    // The other record is current only inside these braces; the lookup after them finds alice at
    // row 0 again.
    CurrentDomainScope scope(other);
    EXPECT_EQ(useridbyname("alice"), -1);
  }
  EXPECT_EQ(useridbyname("alice"), 0);
  freenametabs(d);
  EXPECT_FALSE(hasusernametab(d));
}

TEST(NameTables, NamesIntoSets) {
  ScopedDomains domains;
  dbdom* d = newdbdom("");
  initdbdoms(d);
  adduserentry("alice", "", "", "");
  adduserentry("bob", "", "", "");
  // These bits are what __ALL__ expands to. carol later gets row 2 but no bit here, so the count
  // for __ALL__ is 2, not 3.
  setbit(d->allUsers.get(), 0);
  setbit(d->allUsers.get(), 1);

  UserSet set;
  addnametoset(&set, "nobody");
  EXPECT_EQ(countbits(&set), 0);  // unknown names are ignored
  EXPECT_EQ(useridbyname("nobody"), -1);
  addnametoset(&set, "bob");
  EXPECT_TRUE(testbit(&set, 1));
  EXPECT_EQ(countbits(&set), 1);
  addnewnametoset(&set, "carol");  // entered first, then added
  EXPECT_EQ(useridbyname("carol"), 2);
  EXPECT_TRUE(testbit(&set, 2));

  UserSet all;
  // Bit 7 is set beforehand to show that __ALL__ replaces the set's contents instead of adding to
  // them.
  setbit(&all, 7);
  addnametoset(&all, "__ALL__");
  EXPECT_EQ(countbits(&all), 2);
  EXPECT_TRUE(testbit(&all, 0));
  EXPECT_TRUE(testbit(&all, 1));
  EXPECT_FALSE(testbit(&all, 7));
  EXPECT_EQ(useridbyname("__ALL__"), -1);
}

// A name only stored items hold is entered while a user set can still hold its
// row: the last such row is taken, the one past it never.
TEST(NameTables, AStoredNameTakesTheLastRowASetHoldsAndNoneBeyond) {
  struct Case {
    const char* name;
    int filled;  // rows in the table before
    std::int32_t want;
  };
  // With USERSET_MAX_INDEX - 1 fillers, rows 0 to USERSET_MAX_INDEX - 2 are taken and dave gets
  // the next. One filler more would put him at USERSET_MAX_INDEX, so he is refused.
  const Case cases[] = {
      {"the last row a set holds", USERSET_MAX_INDEX - 1, USERSET_MAX_INDEX - 1},
      {"one past it", USERSET_MAX_INDEX, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    dbdom* d = newdbdom("");
    initdbdoms(d);
    ASSERT_EQ(maindbdom(), d);
    for (int i = 0; i < c.filled; ++i)
      ASSERT_EQ(useridbynameadd(("filler" + std::to_string(i)).c_str()), i);
    EXPECT_EQ(storeduserid("dave"), c.want);
    // A refused name must leave no row behind, so the plain lookup gives -1 as well.
    EXPECT_EQ(useridbyname("dave"), c.want);
  }
}

}  // namespace
}  // namespace tallro
