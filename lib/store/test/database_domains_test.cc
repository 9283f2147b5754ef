/*
 * Exercises the ring of database records: how records are created, found, reordered, dropped,
 * freed and cleared. Each test opens a ScopedDomains before touching the list, then builds records
 * with newdbdom, mostly through named, and compares the result with expected pointers or with the
 * names listNames collects. The list, the domains table and the slots for the current, main and
 * home record are shared by the calls under test, so the order of the steps within a test matters.
 */
#include "store/database_domains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/domains_file.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::ScopedDomains;

// The head is a sentinel, not a record: the walk starts at head->next and stops on coming back to
// head. A null head, as before the first newdbdom, gives the same empty result as a ring without
// records.
std::vector<std::string> listNames() {
  std::vector<std::string> names;
  dbdom* head = dbdomlist();
  if (head == nullptr) return names;
  for (dbdom* d = head->next; d != head; d = d->next) names.push_back(d->name);
  return names;
}

// newdbdom links the record into the list itself, so the order of calls is the list order the
// tests expect. The host goes through its setter, which drops a trailing ":0": "far:0" is held as
// "far".
dbdom* named(const char* name, const char* host = "", const char* alias = "") {
  dbdom* d = newdbdom("");
  setdbdomname(d, name);
  setdbdomhost(d, host);
  setdbdomalias(d, alias);
  return d;
}

TEST(DatabaseDomains, NewRecordStartsWithItsInitialValues) {
  ScopedDomains domains;
  EXPECT_EQ(dbdomlist(), nullptr);
  dbdom* d = newdbdom("db/database");
  // There is no list until the first record is made; newdbdom creates the head along with it.
  ASSERT_NE(dbdomlist(), nullptr);
  EXPECT_EQ(dbdomlist()->next, d);
  EXPECT_EQ(d->root, "db/database");
  EXPECT_EQ(d->changeStamp, TIME_UNSET);
  EXPECT_FALSE(d->usersStamp.seen());
  EXPECT_EQ(d->backoff, -1);
  EXPECT_EQ(d->sessionStamp, -1);
  EXPECT_EQ(d->socket, -1);
  EXPECT_EQ(d->outsideChangeStamp, 0);
  EXPECT_EQ(d->timeout, 5);
  EXPECT_EQ(d->tries, 5);
  EXPECT_EQ(d->propagate, 1);
  EXPECT_EQ(d->notesReachable, 1);
  EXPECT_EQ(d->reportConnectionError, 1);
  EXPECT_EQ(d->kind, DBDOM_OTHER);
  for (UserSet* set : {d->allUsers.get(), d->groupNames.get(), d->loginUsers.get(),
                       d->resources.get(), d->administrators.get()}) {
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(countbits(set), 0);
  }
  for (const auto& lock : d->locks) EXPECT_NE(lock, nullptr);
  EXPECT_FALSE(hasusernametab(d));
  EXPECT_FALSE(isserverdb(d));
  // The value lands in sessionStamp, whose initial -1 means the record is not served.
  setserverdb(d, 4242);
  EXPECT_TRUE(isserverdb(d));
  EXPECT_EQ(d->sessionStamp, 4242);
  EXPECT_EQ(setdbdombackoff(d, 1800), d);
  EXPECT_EQ(d->backoff, 1800);
  EXPECT_FALSE(iswritebehind(d));
  setwritedelay(d, 900);
  EXPECT_TRUE(iswritebehind(d));
}

TEST(DatabaseDomains, FindByNameAliasAndHost) {
  ScopedDomains domains;
  dbdom* a = named("a", "localhost");
  dbdom* b = named("b", "far:0");
  dbdom* b1 = named("b1", "far:1", "one");
  // Shares the name "a" with an earlier record, so the search by name has a duplicate to decide
  // on.
  dbdom* twin = named("a", "elsewhere");
  // Record b has no alias of its own. The row with name "b" and host "far" is what lets "bee" lead
  // to it.
  auto table = newdomaintab();
  adddomainrow(table.get(), "a", "localhost", "");
  adddomainrow(table.get(), "b", "far", "bee");
  setdomaintab(std::move(table));

  // The searches run while this array is being filled, so the records and the domains table must
  // be complete before it.
  struct Case {
    const char* name;
    dbdom* got;
    dbdom* want;
  } cases[] = {
      {"name: first match wins", finddbdom("a"), a},
      {"name: exact case", finddbdom("A"), nullptr},
      {"name: empty", finddbdom(""), nullptr},
      {"name: unknown", finddbdom("zz"), nullptr},
      {"host stored without :0", finddbdomhost("far"), b},
      {"host asked with :0", finddbdomhost("far:0"), b},
      {"host with :1 is another host", finddbdomhost("far:1"), b1},
      {"host :2 unknown", finddbdomhost("far:2"), nullptr},
      {"empty host matches no local record", finddbdomhost(""), nullptr},
      {"alias of the record", finddbdomalias("one"), b1},
      {"alias from the domains table", finddbdomalias("bee"), b},
      {"unknown alias", finddbdomalias("wasp"), nullptr},
      {"empty alias", finddbdomalias(""), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(b->host, "far");
  EXPECT_EQ(twin->host, "elsewhere");
}

TEST(DatabaseDomains, HostSettersLeaveTheCallersTextAlone) {
  ScopedDomains domains;
  dbdom* d = newdbdom("");
  const std::string given = "host:0";
  setdbdomhost(d, given);
  EXPECT_EQ(given, "host:0");
  EXPECT_EQ(d->host, "host");
  setdbdomhost(d, ":0");  // too short to carry a host before the suffix
  EXPECT_EQ(d->host, ":0");
  const std::string longHost(300, 'h');
  setdbdomhost(d, longHost + ":0");
  EXPECT_EQ(d->host, longHost);
  EXPECT_EQ(finddbdomhost(longHost + ":0"), d);

  // The old host comes back as the caller's own text, so it can be put back with a second swap,
  // which in turn returns the empty host.
  std::string previous = swapdbdomhost(d, "");
  EXPECT_EQ(previous, longHost);
  EXPECT_EQ(d->host, "");
  EXPECT_EQ(swapdbdomhost(d, previous), "");
  EXPECT_EQ(d->host, longHost);
}

TEST(DatabaseDomains, PositionsLabelsAndListMoves) {
  ScopedDomains domains;
  EXPECT_EQ(dbdompos("a"), -1);
  // A null name gives 0 whether or not there are records; an unknown name gives -1.
  EXPECT_EQ(dbdompos(nullptr), 0);
  EXPECT_TRUE(listempty(dbdomlist()));
  dbdom* a = named("a");
  dbdom* s1 = named("s1");
  dbdom* b = named("b", "", "bee");
  dbdom* s2 = named("s2");
  dbdom* c = named("c");
  s1->standalone = 1;
  s2->standalone = 1;
  EXPECT_FALSE(listempty(dbdomlist()));
  EXPECT_EQ(dbdompos("b"), 2);
  EXPECT_EQ(dbdompos("zz"), -1);
  EXPECT_EQ(dbdompos(nullptr), 0);
  // The label is the alias where there is one and the name otherwise. Positions count from 0, so
  // with five records 5 is already past the end.
  EXPECT_EQ(dbdomlabel(0), "a");
  EXPECT_EQ(dbdomlabel(2), "bee");
  EXPECT_FALSE(dbdomlabel(5));
  EXPECT_FALSE(dbdomlabel(-1));
  EXPECT_EQ(findstandalonedbdom(), s1);

  // Standalone records go behind the others and both groups keep their order: a s1 b s2 c becomes
  // a b c s1 s2. relinkdbdom then puts a at the tail.
  movelocaldbdoms();
  EXPECT_EQ(listNames(), (std::vector<std::string>{"a", "b", "c", "s1", "s2"}));
  relinkdbdom(a);
  EXPECT_EQ(listNames(), (std::vector<std::string>{"b", "c", "s1", "s2", "a"}));

  markdbdom(b);
  markdbdom(s1);
  dropunmarkeddbdoms();
  EXPECT_EQ(listNames(), (std::vector<std::string>{"b", "s1"}));
  // Unlinked records link to themselves and belong to the caller now.
  for (dbdom* d : {a, c, s2}) {
    EXPECT_EQ(d->next, d);
    freedbdom(d);
  }
  unmarkalldbdoms();
  EXPECT_EQ(b->mergeState, 0);

  dbdom* local = newlocaldbdom();
  EXPECT_EQ(local->standalone, 1);
  EXPECT_EQ(local->root, "db/database");
  EXPECT_EQ(dbdomlist()->prev, local);
}

TEST(DatabaseDomains, MovesAtMostEightStandaloneCopies) {
  ScopedDomains domains;
  for (int i = 0; i < 10; ++i) {
    dbdom* d = named(("s" + std::to_string(i)).c_str());
    d->standalone = 1;
  }
  named("x");
  movelocaldbdoms();
  // Of the ten standalone records, s0 to s7 are moved behind x in one call; s8 and s9 stay in
  // front.
  EXPECT_EQ(listNames(), (std::vector<std::string>{"s8", "s9", "x", "s0", "s1", "s2", "s3", "s4",
                                                   "s5", "s6", "s7"}));
}

TEST(DatabaseDomains, FreeingKeepsTheFirstRecordOrEverything) {
  ScopedDomains domains;
  dbdom* first = named("first");
  dbdom* second = named("second");
  initdbdoms(first);
  selectdbdom(second);
  freealldbdoms(0);
  EXPECT_EQ(listNames(), (std::vector<std::string>{"first"}));
  // No slot keeps naming a freed record.
  EXPECT_EQ(curdbdom(), nullptr);
  EXPECT_EQ(maindbdom(), nullptr);
  // first survived, so the home slot may go on naming it.
  EXPECT_EQ(homedbdom(), first);
  // A nonzero argument frees the head too, so the next newdbdom has to build a new list.
  freealldbdoms(1);
  EXPECT_EQ(dbdomlist(), nullptr);
  EXPECT_EQ(homedbdom(), nullptr);
  dbdom* again = newdbdom("");
  EXPECT_EQ(dbdomlist()->next, again);
}

TEST(DatabaseDomains, ClearedRecordHoldsNoUserState) {
  ScopedDomains domains;
  dbdom* d = named("a", "host", "al");
  setbit(&d->notifyDelete, 3);
  setbit(d->allUsers.get(), 2);
  cleardbdom(d);
  EXPECT_EQ(d->name, "");
  EXPECT_EQ(d->host, "");
  EXPECT_EQ(d->alias, "");
  // Sets held by pointer are released and left null, while notifyDelete is part of the record and
  // is only emptied. hasusernametab must still answer for a record in this state.
  EXPECT_EQ(d->allUsers, nullptr);
  EXPECT_EQ(countbits(&d->notifyDelete), 0);
  EXPECT_EQ(d->locks[USERS_LOCK], nullptr);
  EXPECT_FALSE(hasusernametab(d));
}

}  // namespace
}  // namespace tallro
