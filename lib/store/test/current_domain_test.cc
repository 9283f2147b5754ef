/*
 * Tests for the slots that hold the current, main, second, login and home database domains, and
 * for the code that consults them. A CurrentDomainScope replaces the current domain for a block
 * and puts the previous one back on the way out. Path resolution and sleeping are then checked
 * against different kinds of domain, including before any has been set up.
 */
#include "store/current_domain.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "runtime/install_paths.h"
#include "runtime/retrying_calls.h"
#include "store/database_domains.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::FakeClock;
using testing::ScopedDomains;
using testing::ScopedHooks;

// Initializing fills all the slots with one record. Selecting a domain moves current, main and
// second but leaves login and home, and selecting a login domain moves current and main along with
// login while home stays.
TEST(CurrentDomain, SlotSetters) {
  ScopedDomains domains;
  dbdom* home = newdbdom("");
  dbdom* other = newdbdom("");
  dbdom* third = newdbdom("");
  initdbdoms(home);
  for (dbdom* slot : {curdbdom(), maindbdom(), seconddbdom(), logindbdom(), homedbdom()}) {
    EXPECT_EQ(slot, home);
  }
  selectdbdom(other);
  EXPECT_EQ(curdbdom(), other);
  EXPECT_EQ(maindbdom(), other);
  EXPECT_EQ(seconddbdom(), other);
  EXPECT_EQ(logindbdom(), home);
  EXPECT_EQ(homedbdom(), home);
  selectlogindbdom(third);
  EXPECT_EQ(logindbdom(), third);
  EXPECT_EQ(homedbdom(), home);
  {
    CurrentDomainScope scope(home);
    EXPECT_EQ(curdbdom(), home);
    {
      // The outer scope changed only the current slot, so main still yields third here.
      CurrentDomainScope onMain(maindbdom());
      EXPECT_EQ(curdbdom(), third);
    }
    EXPECT_EQ(curdbdom(), home);
  }
  EXPECT_EQ(curdbdom(), third);
}

// Leaves through every kind of exit of a scope.
int leaveEarly(dbdom* d, bool early) {
  CurrentDomainScope scope(d);
  if (early) return 1;
  return 2;
}

// The scope must restore the domain while the exception unwinds the stack.
void leaveByThrow(dbdom* d) {
  CurrentDomainScope scope(d);
  throw std::runtime_error("out");
}

TEST(CurrentDomain, ScopeRestoresThePreviousRecordOnEveryPathOut) {
  ScopedDomains domains;
  dbdom* main = newdbdom("");
  dbdom* a = newdbdom("");
  dbdom* b = newdbdom("");
  initdbdoms(main);
  {
    CurrentDomainScope outer(a);
    EXPECT_EQ(curdbdom(), a);
    {
      CurrentDomainScope inner(b);
      EXPECT_EQ(curdbdom(), b);
    }
    EXPECT_EQ(curdbdom(), a);  // back to the previous one, not to main
    {
      // A null domain leaves the current one in place, and leaving the scope changes nothing
      // either.
      CurrentDomainScope none(nullptr);
      EXPECT_EQ(curdbdom(), a);
    }
    EXPECT_EQ(curdbdom(), a);
  }
  EXPECT_EQ(curdbdom(), main);
  EXPECT_EQ(leaveEarly(a, true), 1);
  EXPECT_EQ(curdbdom(), main);
  EXPECT_EQ(leaveEarly(a, false), 2);
  EXPECT_EQ(curdbdom(), main);
  EXPECT_THROW(leaveByThrow(b), std::runtime_error);
  EXPECT_EQ(curdbdom(), main);
}

// A relative path gets the root prefix for a client domain and the home directory for a standalone
// one, but stays as given for a served or agent domain. Absolute paths are never prefixed.
TEST(CurrentDomain, PathResolutionFollowsTheContext) {
  ScopedDomains domains;
  const std::string prefix = dbrootprefix();
  EXPECT_EQ(dbpath("db/users"), "db/users");  // no record yet: as given
  dbdom* client = newdbdom("db/database");
  dbdom* served = newdbdom("db/database");
  setserverdb(served, 1);
  dbdom* standalone = newlocaldbdom();
  dbdom* agent = newdbdom("db/database");
  agent->kind = DBDOM_WEBAGENT;

  EXPECT_EQ(dbpath("db/users"), "db/users");  // no main context yet
  initdbdoms(client);
  EXPECT_EQ(dbpath("db/users"), prefix + "db/users");
  EXPECT_EQ(dbpath("/abs/x"), "/abs/x");
  {
    // Main is still the client, so this shows that the current domain decides.
    CurrentDomainScope scope(served);
    EXPECT_EQ(dbpath("db/users"), "db/users");
  }
  // Skipped when no home directory is available. The directory is joined without adding a slash,
  // so it has to end in one.
  if (auto home = homedbdir()) {
    CurrentDomainScope scope(standalone);
    EXPECT_EQ(dbpath("db/users"), *home + "db/users");
  }
  initdbdoms(served);
  EXPECT_EQ(dbpath("db/users"), "db/users");
  initdbdoms(agent);
  EXPECT_EQ(dbpath("db/users"), "db/users");
}

// The fake clock adds up the seconds slept: 2 without a domain, then 1 for a client makes 3. The 5
// for a served domain are skipped, and with threads enabled a further 1 makes 4.
TEST(CurrentDomain, SleepsReturnAtOnceOnlyInTheServersOwnProcess) {
  ScopedDomains domains;
  FakeClock clock(1000);
  RSleep(2);  // no main context yet
  EXPECT_EQ(clock.slept(), 2);
  dbdom* client = newdbdom("db/database");
  initdbdoms(client);
  RSleep(1);
  EXPECT_EQ(clock.slept(), 3);
  dbdom* served = newdbdom("db/database");
  setserverdb(served, 1);
  initdbdoms(served);
  RSleep(5);
  EXPECT_EQ(clock.slept(), 3);
  {
    ProgramHooks threaded;
    threaded.threadsEnabled = [] { return 1; };
    ScopedHooks hooks(std::move(threaded));
    RSleep(1);
    EXPECT_EQ(clock.slept(), 4);
  }
}

TEST(CurrentDomain, ScratchAreaIsKeptAcrossCalls) {
  char* first = threadscratchbuf();
  ASSERT_NE(first, nullptr);
  // Writes at index 30719, so the area must hold at least 30720 bytes.
  first[30719] = 'x';
  EXPECT_EQ(threadscratchbuf(), first);
}

}  // namespace
}  // namespace tallro
