/*
 * Tests for chains of copies: records linked through nextCopy, each owning the next, where the
 * later records' head points at the first and the first's own head is null. Small helpers build
 * such chains and flatten them into lists of titles or database names, so a table row can state
 * the chain before and after a call. The tests cover ordering by database name, dropping copies
 * without invitees, lookups by name, owner and user queries, and spreading an id or a schedule
 * over the chain. Some operations keep the address of the first record while others may hand back
 * a different one, and the tests pin down which.
 */
#include "store/copy_chains.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/database_domains.h"
#include "store/item_compare.h"
#include "store/item_lists.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::chainLength;
using testing::filledRecord;
using testing::setOf;

// A chain of records named by `databases`; a record gets invitees when its
// flag in `withUsers` is set.
std::unique_ptr<Event> chainOf(const std::vector<std::string>& databases,
                               const std::vector<bool>& withUsers) {
  std::unique_ptr<Event> chain;
  for (std::size_t i = 0; i < databases.size(); ++i) {
    std::unique_ptr<Event> e = evnew();
    e->database = databases[i];
    // The title records the position at creation, so a test can tell which record survived or
    // moved even when database names repeat.
    e->title = "copy " + std::to_string(i);
    // Record i gets the single invitee i + 1, so no two records share one. The flags are read by
    // the same index as the names and must be at least as many.
    if (withUsers[i]) e->invitees = setOf({static_cast<int>(i) + 1});
    if (!chain)
      chain = std::move(e);
    else
      appendCopy(chain.get(), std::move(e));
  }
  return chain;
}

// Walks plain pointers, so the chain stays with its owner; a null chain gives an empty list.
std::vector<std::string> titles(const Event* chain) {
  std::vector<std::string> out;
  for (; chain != nullptr; chain = chain->nextCopy.get()) out.push_back(chain->title);
  return out;
}

std::vector<std::string> databases(const Event* chain) {
  std::vector<std::string> out;
  for (; chain != nullptr; chain = chain->nextCopy.get()) out.push_back(chain->database);
  return out;
}

// Every later record points to the first; the first to none.
void expectHeads(const Event* chain) {
  // The chain must not be null here. A single record passes on this check alone, because the loop
  // starts at the second one.
  EXPECT_EQ(chain->head, nullptr);
  for (const Event* e = chain->nextCopy.get(); e != nullptr; e = e->nextCopy.get())
    EXPECT_EQ(e->head, chain);
}

// Only the records after the first are sorted, so "zulu" stays ahead of "east" and "west". Names
// compare as unsigned bytes: 0xc3 is 195 and sorts after 'z' (122), whereas as a signed char it
// would be -61 and come before 'A'.
TEST(CopyChainTest, SortChainOrdersTheCopiesByDatabaseName) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {"single record", {"west"}, {"west"}},
      {"the first record stays first", {"zulu", "west", "east"}, {"zulu", "east", "west"}},
      {"unnamed copies go before named ones",
       {"main", "west", "", "east"},
       {"main", "", "east", "west"}},
      {"bytes compare unsigned", {"", "\xc3\xa9", "z", "A"}, {"", "A", "z", "\xc3\xa9"}},
      {"equal names keep their order", {"", "b", "a", "b"}, {"", "a", "b", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> chain = chainOf(c.in, std::vector<bool>(c.in.size(), true));
    std::vector<std::string> before = titles(chain.get());
    sortevchain(chain.get());
    EXPECT_EQ(databases(chain.get()), c.out);
    // The title stands for the rest of the record: "copy 0" must still be in front, not just a
    // record with the expected database name.
    EXPECT_EQ(titles(chain.get()).front(), before.front());
    expectHeads(chain.get());
  }
  // A null chain is accepted and must not crash.
  sortevchain(nullptr);
}

// Only the sign of the result matters. An unnamed copy equals another unnamed one and goes before
// any named one, and swapping the arguments swaps the sign.
TEST(CopyChainTest, CompareCopyDb) {
  Event unnamed, a, b;
  a.database = "a";
  b.database = "b";
  EXPECT_EQ(compareCopyDb(&unnamed, &unnamed), 0);
  EXPECT_LT(compareCopyDb(&unnamed, &a), 0);
  EXPECT_GT(compareCopyDb(&a, &unnamed), 0);
  EXPECT_LT(compareCopyDb(&a, &b), 0);
  EXPECT_GT(compareCopyDb(&b, &a), 0);
  EXPECT_EQ(compareCopyDb(&a, &a), 0);
}

// The wanted copy comes to the front by moving contents between records, not by relinking them, so
// pointers to the first record stay good. When a copy is moved, the others follow sorted: main,
// west, north, east becomes east, main, north, west. When nothing has to move, even an unsorted
// tail such as west, east is left as it is.
TEST(CopyChainTest, FrontCopyForDb) {
  testing::ScopedDomains domains;
  struct Case {
    const char* name;
    const char* domain;
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {"wanted copy in second place", "east", {"main", "east"}, {"east", "main"}},
      {"wanted copy last, rest sorted",
       "east",
       {"main", "west", "north", "east"},
       {"east", "main", "north", "west"}},
      {"already first: unchanged", "main", {"main", "west", "east"}, {"main", "west", "east"}},
      {"no copy carries the name: unchanged",
       "south",
       {"main", "west", "east"},
       {"main", "west", "east"}},
      {"domain without a name: unchanged", "", {"main", "east"}, {"main", "east"}},
      {"single record: unchanged", "east", {"main"}, {"main"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbdom* dom = newdbdom("");
    setdbdomname(dom, c.domain);
    std::unique_ptr<Event> chain = chainOf(c.in, std::vector<bool>(c.in.size(), true));
    for (Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) {
      // Title and flag are derived from the database name, so a move that carried the name but
      // left other fields behind would show as a mismatch below.
      e->title = "of " + e->database.str();
      e->changedElsewhere = e->database == "east" ? 1 : 0;
    }
    ItemList list;
    Event* first = chain.get();
    // The list owns the chain from here on; first stays usable as a plain pointer to its head.
    list.append(std::move(chain));
    EXPECT_EQ(frontCopyForDb(dom, first), first);
    EXPECT_EQ(list.first(), first) << "the first record keeps its place on the list";
    // The whole chain counts as one list entry, however many copies hang from it.
    EXPECT_EQ(evlistlen(&list), 1);
    EXPECT_EQ(databases(first), c.out);
    for (const Event* e = first; e != nullptr; e = e->nextCopy.get()) {
      EXPECT_EQ(e->title, "of " + e->database.str()) << "contents travel with the copy";
      EXPECT_EQ(e->changedElsewhere, e->database == "east" ? 1 : 0);
    }
    expectHeads(first);
    freedbdom(dom);
  }
  EXPECT_EQ(frontCopyForDb(nullptr, nullptr), nullptr);
}

// Copies without invitees go, unless no copy has any: then the chain is returned whole, so an item
// is never dropped entirely. If nothing is removed the same first record comes back. Once a copy
// is removed the result begins at another record, even in the middle case, where the first copy
// itself is kept.
TEST(CopyChainTest, DropUserlessCopies) {
  struct Case {
    const char* name;
    std::vector<bool> withUsers;
    bool sameChain;
    std::vector<std::string> kept;
  } cases[] = {
      {"no record has users", {false, false, false}, true, {"copy 0", "copy 1", "copy 2"}},
      {"every record has users", {true, true, true}, true, {"copy 0", "copy 1", "copy 2"}},
      {"middle record dropped", {true, false, true}, false, {"copy 0", "copy 2"}},
      {"first record dropped", {false, true, true}, false, {"copy 1", "copy 2"}},
      {"only the last kept", {false, false, true}, false, {"copy 2"}},
      {"single record without users", {false}, true, {"copy 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = {"", "east", "west"};
    // Cuts the names to the number of flags; the single-record case keeps just the unnamed one.
    names.resize(c.withUsers.size());
    std::unique_ptr<Event> chain = chainOf(names, c.withUsers);
    Event* old = chain.get();
    std::unique_ptr<Event> result = dropUserlessCopies(std::move(chain));
    EXPECT_EQ(result.get() == old, c.sameChain);
    EXPECT_EQ(titles(result.get()), c.kept);
    for (const Event* e = result.get(); e != nullptr; e = e->nextCopy.get()) {
      // An untouched chain may hold records without invitees, so these checks apply only after a
      // removal, when the heads must point to the new first record.
      if (!c.sameChain) {
        EXPECT_GT(countbits(&e->invitees), 0);
        EXPECT_EQ(e->head, e == result.get() ? nullptr : result.get());
      }
    }
  }
  EXPECT_EQ(dropUserlessCopies(nullptr), nullptr);
}

TEST(CopyChainTest, DroppingKeepsTheWholeContentsOfTheKeptCopies) {
  std::unique_ptr<Event> chain = filledRecord(1);
  // An empty record has no invitees, so this middle copy is the one to be dropped.
  appendCopy(chain.get(), evnew());
  appendCopy(chain.get(), filledRecord(3));
  std::unique_ptr<Event> expected = evdup(chain.get());
  // The move releases the third record from the second before the second is destroyed, so the tail
  // survives the cut.
  expected->nextCopy = std::move(expected->nextCopy->nextCopy);
  std::unique_ptr<Event> result = dropUserlessCopies(std::move(chain));
  // An assertion because the last check follows nextCopy, which would be null in a shorter chain.
  ASSERT_EQ(chainLength(result.get()), 2);
  EXPECT_EQ(evdiffer(result.get(), expected.get()), 0);
  EXPECT_EQ(evrepliesdiffer(result.get(), expected.get()), 0);
  EXPECT_EQ(evpopupsdiffer(result.get(), expected.get()), 0);
  EXPECT_EQ(evcompldiffer(result.get(), expected.get()), 0);
  EXPECT_EQ(result->id, expected->id);
  EXPECT_EQ(result->nextCopy->database, "db3");
}

// A null name returns the chain itself, while an empty name finds nothing, even though the first
// record is unnamed. A chain of one is returned whatever name is asked for: "west" still gives the
// record of "east".
TEST(CopyChainTest, FindCopyName) {
  std::unique_ptr<Event> chain = chainOf({"", "east", "west"}, {true, true, true});
  Event* east = chain->nextCopy.get();
  Event* west = east->nextCopy.get();
  std::unique_ptr<Event> single = chainOf({"east"}, {true});
  struct Case {
    const char* name;
    Event* chain;
    const char* wanted;
    Event* found;
  } cases[] = {
      {"second record", chain.get(), "east", east},
      {"last record", chain.get(), "west", west},
      {"missing name", chain.get(), "north", nullptr},
      {"empty name matches no unnamed record", chain.get(), "", nullptr},
      {"null name gives the chain", chain.get(), nullptr, chain.get()},
      {"single record gives itself", single.get(), "west", single.get()},
      {"null chain", nullptr, "east", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evfindcopyname(c.chain, c.wanted), c.found);
  }
}

// An owner of -1 means none. The first record with an owner decides, so {2, 4} gives 2 at index 0;
// with no owner at all the owned copy falls back to the first record. The later-users query
// ignores the first record, so {true, false} gives 0 and {false, true} gives 1.
TEST(CopyChainTest, OwnersAndUsers) {
  struct Case {
    const char* name;
    std::vector<int> owners;
    std::vector<bool> withUsers;
    int owner;
    int ownedIndex;
    int noUsers;
    int laterHasUsers;
  } cases[] = {
      {"no owner, no users", {-1, -1}, {false, false}, -1, 0, 1, 0},
      {"owner on the second", {-1, 4}, {true, false}, 4, 1, 0, 0},
      {"first owner wins", {2, 4}, {false, true}, 2, 0, 0, 1},
      {"owner all", {OWNER_ALL}, {true}, OWNER_ALL, 0, 0, 0},
      {"users only later", {-1, -1, 3}, {false, false, true}, 3, 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names(c.owners.size(), "db");
    std::unique_ptr<Event> chain = chainOf(names, c.withUsers);
    std::vector<Event*> records;
    // Collects the records by position, so that owners can be set and ownedIndex turned into an
    // address.
    for (Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) records.push_back(e);
    for (std::size_t i = 0; i < records.size(); ++i) records[i]->owner = c.owners[i];
    EXPECT_EQ(evowner(chain.get()), c.owner);
    EXPECT_EQ(evownedcopy(chain.get()), records[c.ownedIndex]);
    EXPECT_EQ(evnousers(chain.get()), c.noUsers);
    EXPECT_EQ(evlatercopyhasusers(chain.get()), c.laterHasUsers);
    // Clearing must reach the whole chain: an owner left on any record would be found by the next
    // query.
    evclearowners(chain.get());
    EXPECT_EQ(evowner(chain.get()), -1);
  }
}

TEST(CopyChainTest, NewChainIdGivesEveryRecordTheSameValidId) {
  std::unique_ptr<Event> chain = chainOf({"", "east", "west"}, {true, true, true});
  // Kept to show that the id is replaced, not merely copied from the first record to the others.
  std::int32_t before = chain->id;
  evnewchainid(chain.get());
  EXPECT_NE(chain->id, before);
  EXPECT_TRUE(itemIdValid(chain->id));
  for (const Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) {
    EXPECT_EQ(e->id, chain->id);
  }
}

// The first record is the source. Its schedule overwrites that of the later copies, while their
// owner, invitees and database survive.
TEST(CopyChainTest, SpreadChainCopiesTheScheduleToLaterRecords) {
  std::unique_ptr<Event> chain = filledRecord(1);
  appendCopy(chain.get(), filledRecord(2));
  appendCopy(chain.get(), filledRecord(3));
  // Only the first record is edited, so these values can reach the others through the spread
  // alone.
  chain->title = "edited";
  chain->start.seconds = 1800000000;
  chain->repeat = {5, 128, 0, -2147467264};
  evspreadchain(chain.get());
  // Follows the number each later record was filled with: the second has owner 2, invitee 2 and
  // database "db2".
  int seed = 2;
  for (const Event* e = chain->nextCopy.get(); e != nullptr; e = e->nextCopy.get(), ++seed) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(evscheddiffer(e, chain.get()), 1) << "owner and state are the copy's own";
    EXPECT_EQ(e->title, "edited");
    EXPECT_EQ(e->type, chain->type);
    EXPECT_EQ(e->priority, chain->priority);
    EXPECT_EQ(e->id, chain->id);
    EXPECT_EQ(e->created, chain->created);
    EXPECT_EQ(e->deadline, chain->deadline);
    EXPECT_EQ(e->start.seconds, 1800000000);
    EXPECT_EQ(e->end.seconds, chain->end.seconds);
    EXPECT_EQ(e->repeat.type, 5);
    EXPECT_EQ(e->repeat.flags, 128);
    EXPECT_EQ(e->repeat.dayMask, -2147467264);
    EXPECT_EQ(e->seriesStart, chain->seriesStart);
    EXPECT_EQ(e->seriesEnd, chain->seriesEnd);
    // Users, owner and database stay the copy's own.
    EXPECT_EQ(e->owner, seed);
    EXPECT_TRUE(testbit(&e->invitees, seed));
    EXPECT_EQ(e->database, "db" + std::to_string(seed));
  }
  evspreadchain(nullptr);
}

}  // namespace
}  // namespace tallro
