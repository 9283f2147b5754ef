// Refreshing a database's user state, and the propagation it brings.
#include "store/database_refresh.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/remote_calls.h"
#include "store/todo_propagation.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/todo_days.h"

namespace tallro {
namespace {

using testing::LogCapture;

// The propagation state lives outside the fixture object, so it is cleared when a test starts and
// again when it ends. Without that, a propagation done by one test could decide whether a refresh
// in the next one propagates at all.
class DatabaseRefresh : public testing::TodoDaysTest {
 protected:
  DatabaseRefresh() { resetPropagateForTesting(); }
  ~DatabaseRefresh() override { resetPropagateForTesting(); }

  // Each name serves as several of the entry's texts at once, since the tests only count entries.
  // The list is bound to nothing yet: the caller puts it in newUsers and calls EffectUserChanges,
  // or leaves that second step to the code under test.
  static std::unique_ptr<UserList> usersOf(dbdom* d, std::initializer_list<const char*> names) {
    std::unique_ptr<UserList> list = NewUserList();
    for (const char* name : names) NewUlistEntry(d, list.get(), name, name, "", name, 0, -1);
    return list;
  }
};

TEST_F(DatabaseRefresh, AStaleDatabaseIsRefreshed) {
  // Read once, because the stamps in the table and the check after the refresh are compared with
  // it to the second.
  const std::int32_t now = static_cast<std::int32_t>(clock_.now());
  struct Case {
    const char* label;
    std::int32_t refreshed;
    bool users;
    int refreshes;
  };
  // The age limit passed below is 300 seconds and is inclusive: a stamp of now - 300 still counts
  // as fresh, while now - 301 is stale. The last row has the freshest possible stamp and is
  // refreshed all the same, because a record without users is not usable however young it is.
  const Case cases[] = {
      {"never refreshed", TIME_UNSET, true, 1},
      {"within the age", now - 300, true, 0},
      {"older than the age", now - 301, true, 1},
      {"no user state", now, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    dbdom* other = newdbdom(domains_.path("db/other"));
    setdbdomname(other, "other");
    if (c.users) {
      other->newUsers = usersOf(other, {"dora"});
      EffectUserChanges(db_, other);
    }
    // Set after the users are in place, so that nothing done while installing them can disturb the
    // stamp being tested.
    other->refreshed = c.refreshed;
    LogCapture quiet;
    EXPECT_EQ(refreshDbIfStale(other, 300), c.refreshes);
    // A refresh moves the stamp to the current time; a skipped one must leave it exactly as it
    // was, or the database would look younger than its data.
    EXPECT_EQ(other->refreshed, c.refreshes ? now : c.refreshed);
    freedbdom(other);
  }
}

TEST_F(DatabaseRefresh, RefreshingTheLocalMainDatabasePropagatesIt) {
  std::unique_ptr<Event> yesterday = todo("yesterday", day(-1) + 6 * kHour, day(-1) + 12 * kHour);
  ASSERT_EQ(addItem(db_, yesterday.get()), 0);
  nextDays(2);
  LogCapture quiet;
  refreshDb(db_);
  EXPECT_EQ(titlesOn(day(0)), std::vector<std::string>{"yesterday"});
  EXPECT_EQ(db_->refreshed, static_cast<std::int32_t>(clock_.now()));
}

TEST_F(DatabaseRefresh, TheMainServerIsAskedForTheOtherDatabasesUserLists) {
  struct Case {
    const char* label;
    int minor;  // of the main server's protocol 1.x
    std::vector<std::string> asked;
  };
  // Protocol 1.3 is the lowest version here whose server is asked; with 1.2 no call may go out at
  // all, so the expected list is empty. The names stand in the order in which the records are
  // created below.
  const Case cases[] = {
      {"a server that keeps remote user lists", 3, {"north", "south", "east"}},
      {"an older server", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> asked;
    RemoteCalls calls;
    calls.isRemoteDom = testing::remoteByHost;
    // Plays the main server. It leaves a list of two names in newUsers and returns 1, without
    // installing it: whether that list replaces the record's users is up to
    // refreshRemoteUserLists. The stamp must be that of the named record, such as 7 for north and
    // 9 for south, not the main record's.
    calls.RemCheckRemoteUsers = [&](dbdom*, const std::string& name, std::int32_t stamp) {
      asked.push_back(name);
      dbdom* named = finddbdom(name);
      EXPECT_EQ(stamp, named->sessionStamp);
      named->newUsers = usersOf(named, {"nina", "nils"});
      return 1;
    };
    testing::FakeRemoteCalls fake(calls);
    dbdom* main = newdbdom("");
    setdbdomhost(main, "mainhost");
    setdbdomname(main, "main");
    main->peerMajor = 1;
    main->peerMinor = static_cast<std::uint8_t>(c.minor);
    dbdom* north = newdbdom("");
    setdbdomhost(north, "northhost");
    setdbdomname(north, "north");
    north->sessionStamp = 7;
    dbdom* south = newdbdom("");
    setdbdomhost(south, "southhost");
    setdbdomname(south, "south");
    south->sessionStamp = 9;
    // One user here against two in the fake's answer, so the count afterwards tells whether the
    // old list was kept.
    south->newUsers = usersOf(south, {"sam"});
    EffectUserChanges(main, south);
    // What a server sends for a database whose users it has not yet learnt:
    // one entry without a name. It holds only until the real list comes.
    dbdom* east = newdbdom("");
    setdbdomhost(east, "easthost");
    setdbdomname(east, "east");
    east->newUsers = usersOf(east, {""});
    EffectUserChanges(main, east);
    // It has a host but no name to ask by, so it must be missing from the list of names even with
    // the newer server.
    dbdom* nameless = newdbdom("");
    setdbdomhost(nameless, "somewhere");
    CurrentDomainScope scope(main);
    initdbdoms(main);

    refreshRemoteUserLists();
    // The test's own database, "db/database", has no name: it is not asked.
    EXPECT_EQ(asked, c.asked);
    if (!c.asked.empty()) {
      // A list for a database without one is installed; one with a list keeps it.
      EXPECT_EQ(UserListCount(north->users.get()), 2);
      EXPECT_EQ(UserListCount(south->users.get()), 1);
      EXPECT_EQ(UserListCount(east->users.get()), 2);
    }
    // The fixture's own record becomes the main context again before the loop frees this one,
    // which would otherwise stay in place as a freed record.
    initdbdoms(db_);
    for (dbdom* d : {main, north, south, east, nameless}) freedbdom(d);
  }
}

}  // namespace
}  // namespace tallro
