/*
 * Drives the rights and privacy functions over items built as chains of Event records, one record
 * per database. Most tests hold a table of cases: chainOf or setOf turns a row into records or
 * user sets, the function runs, and its result, and often the sets it leaves behind, are compared
 * with the row. ItemRightsTest supplies two databases and a login that differs from the current
 * one, since a private item is judged by its record for the login database. The session identity
 * and the program hooks are shared state, so a case sets them before the call. Later tests turn
 * from asking for rights to setting a privacy label and to naming the label that a record's sets
 * amount to.
 */
#include "directory/item_rights.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/hooks.h"
#include "runtime/message_catalogues.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::membersOf;

using testing::setOf;

using testing::CatalogueRoot;
using testing::ScopedDomains;
using testing::ScopedHooks;

// One record of a chain: its database, owner and the sets that matter here.
struct Rec {
  const char* database;
  std::int32_t owner;
  std::vector<int> readers;
  std::vector<int> changers;
  std::vector<int> invitees;
};

// Builds the records in table order and returns the first, which owns the rest through nextCopy.
// Later records take the first one's id and point back to it through head, so they count as copies
// of one item. An empty table gives null.
std::unique_ptr<Event> chainOf(const std::vector<Rec>& records) {
  std::unique_ptr<Event> first;
  Event* last = nullptr;
  for (const Rec& r : records) {
    std::unique_ptr<Event> e = evnew();
    e->database = r.database;
    e->owner = r.owner;
    e->readers = setOf(r.readers);
    e->changers = setOf(r.changers);
    e->invitees = setOf(r.invitees);
    if (first != nullptr) {
      e->id = first->id;
      e->head = first.get();
    }
    // Taken before the move, which leaves e empty. The record itself stays where it is, so the
    // pointer remains good for linking the next one.
    Event* raw = e.get();
    if (last == nullptr) {
      first = std::move(e);
    } else {
      last->nextCopy = std::move(e);
    }
    last = raw;
  }
  return first;
}

// Counts the given record and those after it; a null chain counts 0.
int chainLength(const Event* chain) {
  int n = 0;
  for (; chain != nullptr; chain = chain->nextCopy.get()) ++n;
  return n;
}

// The database "main" (main and current) with users ann (0) .. eve (4), and
// the database "home" where the user logged in, with users of its own.
class ItemRightsTest : public ::testing::Test {
 protected:
  // The identity is reset first because it outlives a single test. adduserentry returns the new
  // user's index and setbit marks it in main_'s allUsers, so ann to eve become 0 to 4. home_'s
  // allUsers is not filled here; a test that needs it does that itself. The login database is
  // home_ while main_ is current, so a private item is not judged by its "main" record unless a
  // test selects another login database.
  ItemRightsTest() {
    ResetSessionIdentityForTesting();
    home_ = newdbdom("");
    setdbdomname(home_, "home");
    main_ = newdbdom("db/database");
    setdbdomname(main_, "main");
    initdbdoms(main_);
    for (const char* name : {"ann", "bob", "cy", "dee", "eve"})
      setbit(main_->allUsers.get(), adduserentry(name, name, "", ""));
    selectlogindbdom(home_);
    selectdbdom(main_);
  }
  // Keeps this test's login and proxy from reaching the next test.
  ~ItemRightsTest() override { ResetSessionIdentityForTesting(); }

  // The acting user; -1 for nobody.
  void actAs(std::int32_t user) {
    // The reset also drops a proxy left by the case before. In the role table "other" is user 4
    // straight after user 4 acted for the owner, and would otherwise still have the owner's
    // rights.
    ResetSessionIdentityForTesting();
    if (user >= 0) SetLoginUser(user);
  }

  // A member, so it is in place before the constructor body makes the databases and lasts until
  // after the destructor body.
  ScopedDomains domains_;
  dbdom* home_ = nullptr;
  dbdom* main_ = nullptr;
};

// The checks leave the chain as it was: a copy added for the login database
// would go into the store with the item when it is saved.
void expectUnchanged(const Event* chain, const std::vector<Rec>& records) {
  // The length is asserted, not just expected, so that the loop below cannot run off a shorter
  // chain. The assertion leaves only this helper; the calling test goes on to its next case.
  // Databases and owners are compared, the sets are not.
  ASSERT_EQ(chainLength(chain), static_cast<int>(records.size()));
  for (const Rec& r : records) {
    EXPECT_EQ(chain->database, r.database);
    EXPECT_EQ(chain->owner, r.owner);
    chain = chain->nextCopy.get();
  }
}

// An item is open to anyone when the first record that has an owner lists no readers. Otherwise
// the user must be owner, reader or invitee in the record of the login database, "home" here.
// Rights held in another database do not count, and with no such record the answer is 0 even for
// the owner.
TEST_F(ItemRightsTest, ViewRights) {
  struct Case {
    const char* name;
    std::vector<Rec> chain;
    std::int32_t user;
    int expected;
  };
  // In "first owned record decides" the "main" record has owner -1 and is passed over although it
  // lists reader 1; the "home" record of owner 2 has no readers, so user 3 may look. In "no user
  // is no owner" both the user and the login copy's owner are -1, and that match must not count as
  // ownership. "no owner anywhere" has empty readers and still gives 0, as no owned record is
  // there to open it.
  const Case cases[] = {
      {"no readers: anyone", {{"main", 0, {}, {0, 1}, {}}}, 3, 1},
      {"public sets: anyone", {{"main", 0, {}, {0}, {}}}, 4, 1},
      {"first owned record decides", {{"main", -1, {1}, {1}, {}}, {"home", 2, {}, {2}, {}}}, 3, 1},
      {"owner of the login copy", {{"main", 0, {0}, {0}, {}}, {"home", 2, {2}, {2}, {}}}, 2, 1},
      {"reader of the login copy", {{"main", 0, {0}, {0}, {}}, {"home", 2, {2, 3}, {2}, {}}}, 3, 1},
      {"invitee of the login copy", {{"main", 0, {0}, {0}, {}}, {"home", 2, {2}, {2}, {1}}}, 1, 1},
      {"owner in another database only",
       {{"main", 0, {0}, {0}, {}}, {"home", 2, {2}, {2}, {}}},
       0,
       0},
      {"reader in another database only",
       {{"main", 0, {0, 3}, {0}, {3}}, {"home", 2, {2}, {2}, {}}},
       3,
       0},
      {"private, login copy missing", {{"main", 0, {0}, {0}, {1}}}, 0, 0},
      {"private, login copy missing among several",
       {{"main", 0, {0, 1}, {0}, {1}}, {"far", 1, {1}, {1}, {1}}},
       1,
       0},
      {"lone record of the login database", {{"home", 1, {1}, {1}, {}}}, 1, 1},
      {"no user is no owner", {{"home", -1, {2}, {2}, {}}, {"main", 0, {0}, {0}, {}}}, -1, 0},
      {"no owner anywhere", {{"main", -1, {}, {}, {}}}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> chain = chainOf(c.chain);
    EXPECT_EQ(mayViewEventFor(chain.get(), c.user), c.expected);
    expectUnchanged(chain.get(), c.chain);
  }
  // A null chain can be seen by no one, not even user 0.
  EXPECT_EQ(mayViewEventFor(nullptr, 0), 0);
}

TEST_F(ItemRightsTest, LoggedInToTheMainDatabaseTheFirstRecordIsTheLoginCopy) {
  // Overrides the fixture's choice of home_. The lone "main" record is now the login copy, so
  // owner 0, reader 2 and invitee 1 get in, whereas the fixture's login turns away owner 0 of such
  // a private item.
  selectlogindbdom(main_);
  struct Case {
    std::int32_t user;
    int expected;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::unique_ptr<Event> chain = chainOf({{"main", 0, {0, 2}, {0}, {1}}});
    EXPECT_EQ(mayViewEventFor(chain.get(), c.user), c.expected);
    EXPECT_EQ(chainLength(chain.get()), 1);
  }
}

// mayViewEvent and mayModifyEvent take no user; they ask the session. A proxy replaces the login
// user and does not add to his rights: 1 acting for 3 may view as 3 does, while 3 acting for 1
// loses his own right to view. Viewing and changing are also separate, as user 4 may change what
// he may not see.
TEST_F(ItemRightsTest, ViewAndChangeUseTheActingUser) {
  std::unique_ptr<Event> chain =
      chainOf({{"main", 0, {0}, {0}, {}}, {"home", 2, {2, 3}, {2, 4}, {}}});
  struct Case {
    std::int32_t login;
    std::int32_t proxy;  // -1 none
    int view;
    int change;
  };
  const Case cases[] = {
      {2, -1, 1, 1},  // owner of the login copy
      {3, -1, 1, 0},  // reader, not changer
      {4, -1, 0, 1},  // changer, not reader
      {1, -1, 0, 0},  // an outsider
      {1, 3, 1, 0},   // acting for a reader
      {3, 1, 0, 0},   // a reader acting for an outsider
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.login) + " for " + std::to_string(c.proxy));
    actAs(c.login);
    // Must follow actAs, whose reset would drop the proxy again.
    if (c.proxy >= 0) SetProxyUser(c.proxy);
    EXPECT_EQ(mayViewEvent(chain.get()), c.view);
    EXPECT_EQ(mayModifyEvent(chain.get()), c.change);
  }
}

// Follows the pattern of the view rights with changers in place of readers, but differs in two
// ways. Invitees gain nothing, and when no record has an owner the first record decides, so an
// ownerless item without changers can be changed by user 3, though nobody may view such an item.
TEST_F(ItemRightsTest, ChangeRights) {
  struct Case {
    const char* name;
    std::vector<Rec> chain;
    std::int32_t acting;
    int expected;
  };
  // In "first owned record decides" the "main" record would admit only user 1, but it has no
  // owner. The "home" record of owner 2 has no changers, so user 3 may change the item. In "login
  // copy missing" user 1 is a changer in "main" and is still refused, because no record belongs to
  // the login database.
  const Case cases[] = {
      {"no changers: anyone", {{"main", 0, {0}, {}, {}}, {"home", 2, {2}, {2}, {}}}, 3, 1},
      {"first owned record decides", {{"main", -1, {}, {1}, {}}, {"home", 2, {2}, {}, {}}}, 3, 1},
      {"without owner the first record decides", {{"main", -1, {}, {}, {}}}, 3, 1},
      {"owner of the login copy", {{"main", 0, {0}, {0}, {}}, {"home", 2, {2}, {2}, {}}}, 2, 1},
      {"changer of the login copy",
       {{"main", 0, {0}, {0}, {}}, {"home", 2, {2}, {2, 4}, {}}},
       4,
       1},
      {"invitee may not change", {{"main", 0, {0}, {0}, {}}, {"home", 2, {2}, {2}, {1}}}, 1, 0},
      {"owner in another database only",
       {{"main", 0, {0}, {0}, {}}, {"home", 2, {2}, {2}, {}}},
       0,
       0},
      {"login copy missing", {{"main", 0, {0}, {0, 1}, {}}}, 1, 0},
      {"login copy missing among several",
       {{"main", 0, {0}, {0, 1}, {}}, {"far", 1, {1}, {1}, {}}},
       1,
       0},
      {"lone record of the login database", {{"home", 1, {1}, {1}, {}}}, 1, 1},
      {"nobody is no owner", {{"home", -1, {2}, {2}, {}}, {"main", 0, {0}, {0}, {}}}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For -1 this leaves the session without a login user, which is how the "nobody" row is
    // played.
    actAs(c.acting);
    std::unique_ptr<Event> chain = chainOf(c.chain);
    EXPECT_EQ(mayModifyEvent(chain.get()), c.expected);
    expectUnchanged(chain.get(), c.chain);
  }
  EXPECT_EQ(mayModifyEvent(nullptr), 0);
}

// One database: ann (0) owns a meeting that invites bob (1), with cy (2) as a
// reader and dee (3) as a changer; eve (4) is nobody to it. Each privacy label
// is applied to it, then each role asks to see and to change it.
TEST_F(ItemRightsTest, RightsOfEachRoleUnderEachPrivacyLabel) {
  // Makes the item's only record the login copy, so the answers depend on the label and the role
  // alone.
  selectlogindbdom(main_);
  struct Role {
    const char* name;
    std::int32_t login;
    std::int32_t proxy;  // -1 none
  };
  const Role roles[] = {
      {"owner", 0, -1},
      {"invitee", 1, -1},
      {"reader", 2, -1},
      {"writer", 3, -1},
      {"agent for the owner", 4, 0},
      {"other", 4, -1},
  };
  struct Case {
    const char* label;
    // The columns match the order of roles. A new role needs a new column in both arrays and in
    // each row, and a higher bound in the loop below.
    int view[6];  // by role, in the order above
    int change[6];
  };
  // "Custom..." leaves readers {0, 2} and changers {0, 3} alone. "Public" empties the readers, so
  // all six may look, but cuts the changers to {0}, so the writer can no longer change the item.
  // "Private" cuts both sets to {0}: reader 2 is shut out, while bob still sees the item because
  // the label does not touch the invitees. "Default" comes out the same as "Private" here.
  const Case cases[] = {
      {"Custom...", {1, 1, 1, 0, 1, 0}, {1, 0, 0, 1, 1, 0}},
      {"Public", {1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 1, 0}},
      {"Private", {1, 1, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0}},
      {"Default", {1, 1, 0, 0, 1, 0}, {1, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    // A new item for each label, because setPrivacy overwrites the sets and the next label would
    // start from the leftovers.
    std::unique_ptr<Event> item = chainOf({{"main", 0, {0, 2}, {0, 3}, {1}}});
    setPrivacy(item.get(), c.label);
    for (int r = 0; r < 6; ++r) {
      SCOPED_TRACE(std::string(c.label) + ", " + roles[r].name);
      actAs(roles[r].login);
      if (roles[r].proxy >= 0) SetProxyUser(roles[r].proxy);
      EXPECT_EQ(mayViewEvent(item.get()), c.view[r]);
      EXPECT_EQ(mayModifyEvent(item.get()), c.change[r]);
    }
  }
}

// The multi-user view names bob and eve (and a name nobody has): the privacy
// tests count neither as a reader, nor as a changer unless he is the owner.
TEST_F(ItemRightsTest, PrivacyTestsLeaveTheIgnoredUsersOut) {
  struct Case {
    const char* name;
    std::vector<int> readers;
    std::vector<int> changers;
    std::int32_t owner;
    int isPublic;
    int isPrivate;
  };
  // Bob is 1 and eve is 4. For the private row with readers {0, 1}, bob drops out and leaves {0},
  // the owner alone. With owner 0 and changers {4}, nothing is left, and a set without the owner
  // is neither public nor private. With owner 1 as sole reader and changer, he is dropped from the
  // readers but kept among the changers, so the item counts as public and not as private.
  const Case cases[] = {
      {"ignored reader: public", {4}, {0}, 0, 1, 0},
      {"ignored second changer: public", {}, {0, 4}, 0, 1, 0},
      {"ignored second reader: private", {0, 1}, {0}, 0, 0, 1},
      {"ignored reader and changer: private", {0, 4}, {0, 1, 4}, 0, 0, 1},
      {"another reader still counts", {2}, {0}, 0, 0, 0},
      {"only ignored changers", {}, {4}, 0, 0, 0},
      {"an ignored owner is no reader", {1}, {1}, 1, 1, 0},
      {"an ignored owner stays the changer", {}, {1, 4}, 1, 1, 0},
      {"no owner", {}, {4}, -1, 0, 0},
  };
  ProgramHooks hooks;
  // The names are looked up in the current database, main_. The blank, the empty name and the
  // unknown name are there to be passed over.
  hooks.getMultiUserNames = [] { return std::string("eve; bob;;nobody"); };
  // Stays in force to the end of the test, so it also covers the view check after the loop.
  ScopedHooks scoped(std::move(hooks));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet readers = setOf(c.readers);
    UserSet changers = setOf(c.changers);
    EXPECT_EQ(isPublicPrivacy(&readers, &changers, c.owner), c.isPublic);
    EXPECT_EQ(isPrivatePrivacy(&readers, &changers, c.owner), c.isPrivate);
    EXPECT_EQ(membersOf(readers), c.readers);  // tested on copies
    EXPECT_EQ(membersOf(changers), c.changers);
  }
  // Public once eve is left out: anyone may see it.
  std::unique_ptr<Event> item = chainOf({{"main", 0, {4}, {0}, {}}, {"home", 2, {2}, {2}, {}}});
  // The "main" record has readers {4}. User 3 appears in neither record, so only the public
  // reading of that set can let him in.
  EXPECT_EQ(mayViewEventFor(item.get(), 3), 1);
}

// Three items: an open one, a private one of cy's in the login database, and
// a private one nobody there may see.
class ItemListRightsTest : public ItemRightsTest {
 protected:
  // The base constructor has already made the databases and users. Cy (2) owns the login copy of
  // the second item and has no part in that of the third, which makes "closed" the one item hidden
  // from him.
  ItemListRightsTest() {
    add("open", {{"main", 0, {}, {0}, {}}});
    add("cy's", {{"main", 0, {0}, {0}, {}}, {"home", 2, {2}, {2}, {}}});
    add("closed", {{"main", 0, {0}, {0}, {}}, {"home", 1, {1}, {1}, {}}});
    actAs(2);
  }
  // Hands the whole chain over to the list. Only the first record gets the title.
  void add(const char* title, const std::vector<Rec>& records) {
    std::unique_ptr<Event> chain = chainOf(records);
    chain->title = title;
    list_.append(std::move(chain));
  }
  // Walks the items of the list, not the copies within an item, so an item with two records yields
  // one title.
  std::vector<std::string> titles(const ItemList& list) {
    std::vector<std::string> all;
    for (Event* e = list.first(); e != nullptr; e = list.next(e)) all.push_back(e->title);
    return all;
  }

  ItemList list_;
};

// The result holds copies of "open" and "cy's", and the source list keeps all three items in
// order.
TEST_F(ItemListRightsTest, VisibleCopiesAreDeepCopiesOfTheVisibleItems) {
  std::unique_ptr<ItemList> visible = visibleCopies(&list_);
  EXPECT_EQ(titles(*visible), (std::vector<std::string>{"open", "cy's"}));
  EXPECT_EQ(titles(list_), (std::vector<std::string>{"open", "cy's", "closed"}));
  Event* copy = visible->next(visible->first());
  Event* original = list_.next(list_.first());
  EXPECT_NE(copy, original);
  ASSERT_NE(copy->nextCopy, nullptr);
  EXPECT_NE(copy->nextCopy.get(), original->nextCopy.get());
  // The copied second record must point to the copied first one. A head carried over unchanged
  // would still point into list_.
  EXPECT_EQ(copy->nextCopy->head, copy);
  // A null list gives an empty list, not a null pointer.
  EXPECT_TRUE(visibleCopies(nullptr)->empty());
}

TEST_F(ItemListRightsTest, DropHiddenItemsUnlinksWithoutFreeing) {
  // Fetched before the call, since the list no longer leads to the item once it is dropped.
  Event* closed = list_.next(list_.next(list_.first()));
  dropHiddenItems(&list_);
  EXPECT_EQ(titles(list_), (std::vector<std::string>{"open", "cy's"}));
  // Still alive and ours to free.
  EXPECT_TRUE(closed->links.lone());
  EXPECT_EQ(closed->title, "closed");
  // The list has let go of the item, so its own cleanup will not free it.
  evfree(closed);
  dropHiddenItems(nullptr);
}

// True when the acting user is the owner or a member of the set. With nobody acting the answer is
// 0, even when the owner is -1 as well.
TEST_F(ItemRightsTest, IsMeOrInSet) {
  struct Case {
    std::int32_t acting;
    std::int32_t owner;
    std::vector<int> set;
    int expected;
  };
  const Case cases[] = {
      {2, 2, {}, 1},   {2, 1, {0, 2}, 1}, {2, 1, {0, 3}, 0},
      {2, -1, {}, 0},  {-1, -1, {}, 0},  // nobody is not the missing owner
      {-1, 1, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.acting) + " vs " + std::to_string(c.owner));
    actAs(c.acting);
    UserSet set = setOf(c.set);
    EXPECT_EQ(isMeOrInSet(c.owner, &set), c.expected);
  }
}

// The union goes into the first set and the second is only read. The first grows when needed and
// never shrinks: {1} with {0, 40} needs 41 bits, as bit 40 is the highest, while {100} with {3}
// stays at 101.
TEST(OrSetBitsTest, AddsEveryMember) {
  struct Case {
    const char* name;
    std::vector<int> a;
    std::vector<int> b;
    std::vector<int> expected;
    int bits;
  };
  const Case cases[] = {
      {"grows to the highest member", {1}, {0, 40}, {0, 1, 40}, 41},
      {"keeps a larger set", {100}, {3}, {3, 100}, 101},
      {"empty b", {5}, {}, {5}, 6},
      {"empty a", {}, {7, 9}, {7, 9}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet a = setOf(c.a);
    UserSet b = setOf(c.b);
    orSetBits(&a, &b);
    EXPECT_EQ(membersOf(a), c.expected);
    EXPECT_EQ(nbits(&a), c.bits);
  }
  UserSet a = setOf({2});
  // Both arguments are the same set, so it is read and written at once and must come out
  // unchanged.
  orSetBits(&a, &a);
  EXPECT_EQ(membersOf(a), std::vector<int>{2});
}

// Public means no readers and the owner as the only changer; private means the owner is the only
// member of both sets. Without an owner neither holds, whatever the sets look like.
TEST(PrivacyTestsTest, RecognisesPublicAndPrivateSets) {
  struct Case {
    const char* name;
    std::vector<int> readers;
    std::vector<int> changers;
    std::int32_t owner;
    int isPublic;
    int isPrivate;
  };
  // Each failing row departs from one of the two patterns in a single set, so the rules are tested
  // one by one. The last row makes sure that owner 0 is taken as a real user and not as a missing
  // one.
  const Case cases[] = {
      {"public", {}, {3}, 3, 1, 0},
      {"private", {3}, {3}, 3, 0, 1},
      {"no owner, public-looking", {}, {}, -1, 0, 0},
      {"no owner, private-looking", {}, {}, -1, 0, 0},
      {"public changer is someone else", {}, {2}, 3, 0, 0},
      {"public with a second changer", {}, {2, 3}, 3, 0, 0},
      {"public without changers", {}, {}, 3, 0, 0},
      {"private with a second reader", {1, 3}, {3}, 3, 0, 0},
      {"private reader is someone else", {1}, {3}, 3, 0, 0},
      {"private with a second changer", {3}, {3, 4}, 3, 0, 0},
      {"private without changers", {3}, {}, 3, 0, 0},
      {"owner 0", {0}, {0}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet readers = setOf(c.readers);
    UserSet changers = setOf(c.changers);
    EXPECT_EQ(isPublicPrivacy(&readers, &changers, c.owner), c.isPublic);
    EXPECT_EQ(isPrivatePrivacy(&readers, &changers, c.owner), c.isPrivate);
  }
}

// A record before and after a label.
struct Labelled {
  std::int32_t owner;
  std::vector<int> readers;
  std::vector<int> changers;
  std::vector<int> wantReaders;
  std::vector<int> wantChangers;
};

// Applies the label once, to the first record, and then walks the chain beside the table, so the
// order of the rows matters. The records have no invitees and an empty database name. wantReturn
// is the label that setPrivacy reports as applied, which for "Default" is the one it was resolved
// to.
void expectLabelled(const char* label, const std::vector<Labelled>& records,
                    const char* wantReturn) {
  std::vector<Rec> recs;
  for (const Labelled& r : records) recs.push_back({"", r.owner, r.readers, r.changers, {}});
  std::unique_ptr<Event> chain = chainOf(recs);
  const char* applied = setPrivacy(chain.get(), label);
  if (wantReturn == nullptr) {
    EXPECT_EQ(applied, nullptr);
  } else {
    EXPECT_STREQ(applied, wantReturn);
  }
  const Event* record = chain.get();
  for (const Labelled& r : records) {
    SCOPED_TRACE(r.owner);
    // Stops this helper when the chain is shorter than the table, before record is dereferenced.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(membersOf(record->readers), r.wantReaders);
    EXPECT_EQ(membersOf(record->changers), r.wantChangers);
    record = record->nextCopy.get();
  }
}

TEST(SetPrivacyTest, AppliesTheLabelToEveryRecord) {
  struct Case {
    const char* label;
    std::vector<Labelled> records;
    const char* wantReturn;
  };
  // "Public" turns readers {1, 2} and changers {1, 3} of owner 1 into {} and {1}. A record with
  // owner -1 loses its changers under either label, but "Private" keeps its readers {2}, having no
  // owner to put in their place. Unknown text such as "public" changes nothing and is handed back
  // as it came, and so are an empty and a null label.
  const Case cases[] = {
      {"Public",
       {{1, {1, 2}, {1, 3}, {}, {1}}, {4, {}, {}, {}, {4}}, {-1, {2}, {2}, {}, {}}},
       "Public"},
      {"Private",
       {{1, {}, {1, 3}, {1}, {1}}, {4, {2}, {}, {4}, {4}}, {-1, {2}, {2}, {2}, {}}},
       "Private"},
      {"Default", {{1, {}, {1, 3}, {1}, {1}}, {-1, {2}, {2}, {2}, {}}}, "Private"},
      {"Custom...", {{1, {}, {1, 3}, {}, {1, 3}}, {-1, {2}, {}, {2}, {}}}, "Custom..."},
      {"public", {{1, {2}, {3}, {2}, {3}}}, "public"},
      {"", {{1, {2}, {3}, {2}, {3}}}, ""},
      {nullptr, {{1, {2}, {3}, {2}, {3}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label != nullptr ? c.label : "(null)");
    expectLabelled(c.label, c.records, c.wantReturn);
  }
  // With no record to change, the label is still returned. Comparing with a std::string compares
  // the text and not the pointers.
  EXPECT_EQ(setPrivacy(nullptr, "Public"), std::string("Public"));
}

TEST(SetPrivacyTest, DefaultFollowsTheSiteDefault) {
  struct Case {
    const char* siteDefault;
    const char* wantReturn;
    std::vector<int> wantReaders;
  };
  const Case cases[] = {
      {"Public", "Public", {}},
      {"Private", "Private", {1}},
      {"public", "Private", {1}},  // only the exact text means public
      {"", "Private", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.siteDefault);
    ProgramHooks hooks;
    // A copy that the lambda captures by value, so the hook holds its own text.
    std::string site = c.siteDefault;
    hooks.getSiteDefaultPrivacy = [site] { return site; };
    ScopedHooks scoped(std::move(hooks));
    // The changers end as {1} under both labels, so only the readers and the returned text tell
    // which default was taken: {} for public, {1} for private.
    expectLabelled("Default", {{1, {1, 2}, {2}, c.wantReaders, {1}}}, c.wantReturn);
  }
}

TEST(ApplyPrivacyTest, ReaderAndChangerRulesOfOneRecord) {
  struct Case {
    const char* label;
    std::int32_t owner;
    std::vector<int> wantReaders;  // from {2, 5}
    std::vector<int> wantChangers;
  };
  // Both sets start as {2, 5}. An owner of -1 empties the changers under "Public" and "Private",
  // while the readers are emptied by "Public" only. Other labels leave both sets alone.
  const Case cases[] = {
      {"Public", 3, {}, {3}},       {"Private", 3, {3}, {3}},       {"Public", -1, {}, {}},
      {"Private", -1, {2, 5}, {}},  {"Default", 3, {2, 5}, {2, 5}},  // resolved by the caller
      {"Other", 3, {2, 5}, {2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.owner));
    UserSet readers = setOf({2, 5});
    UserSet changers = setOf({2, 5});
    applyPrivacyReaders(&readers, c.label, c.owner);
    applyPrivacyChangers(&changers, c.label, c.owner);
    EXPECT_EQ(membersOf(readers), c.wantReaders);
    EXPECT_EQ(membersOf(changers), c.wantChangers);
  }
}

// A German catalogue: the labels are recognised by their catalogue texts.
class TranslatedLabelsTest : public ::testing::Test {
 protected:
  TranslatedLabelsTest() {
    // The tests rely on message 3 of set 25 as the private label, 5 as the public one and 7 as the
    // custom one. The single letters only fill the numbers between.
    root_.write("De", "$set 25\n1 a\n2 b\n3 Privat\n4 d\n5 Offen\n6 f\n7 Eigene...\n");
    catopen("tallro");
    setCatLanguage("De");
  }

  CatalogueRoot root_;
};

TEST_F(TranslatedLabelsTest, LabelsAreTheCatalogueTexts) {
  struct Case {
    const char* label;
    const char* wantReturn;
    std::vector<int> wantReaders;
    std::vector<int> wantChangers;
  };
  // "Default" is resolved to the catalogue's text, so it returns "Privat" and not "Private". The
  // English labels match no text of this catalogue and leave readers {2} and changers {2, 3} as
  // they were.
  const Case cases[] = {
      {"Privat", "Privat", {1}, {1}},
      {"Offen", "Offen", {}, {1}},
      {"Default", "Privat", {1}, {1}},
      {"Private", "Private", {2}, {2, 3}},  // the English text is just another label here
      {"Public", "Public", {2}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expectLabelled(c.label, {{1, {2}, {2, 3}, c.wantReaders, c.wantChangers}}, c.wantReturn);
  }
}

// With a label, privacyLabelOf sets the record from a reference item: private readers are the
// owner 1 plus the reference's invitees {2, 3}, and the old {4} is replaced. Unlike setPrivacy, it
// takes the English "Private" as private under the German catalogue too.
TEST_F(TranslatedLabelsTest, DefaultIsPrivateInTheReferenceModelToo) {
  std::unique_ptr<Event> reference = chainOf({{"", 1, {}, {}, {2, 3}}});
  for (const char* label : {"Default", "Private", "Privat"}) {
    SCOPED_TRACE(label);
    std::unique_ptr<Event> chain = chainOf({{"", 1, {4}, {4}, {}}});
    privacyLabelOf(chain.get(), reference.get(), label);
    EXPECT_EQ(membersOf(chain->readers), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(membersOf(chain->changers), std::vector<int>{1});
  }
  std::unique_ptr<Event> named = chainOf({{"", 1, {2, 3}, {1}, {}}});
  // A null label asks for the name of the present sets and changes nothing that the caller has to
  // supply. Readers equal to the invitees {2, 3} with the owner as sole changer read as private; a
  // second changer below makes it custom.
  EXPECT_STREQ(privacyLabelOf(named.get(), reference.get(), nullptr), "Privat");
  named->changers = setOf({1, 2});
  EXPECT_STREQ(privacyLabelOf(named.get(), reference.get(), nullptr), "Eigene...");
}

// The reference model across databases: "main" with users 0..4, "home" with
// users 0..2, "far" (users 0 and 1) where the reference item has no copy, and
// a record naming a database nobody knows.
TEST_F(ItemRightsTest, ReferenceModelSetsPerDatabase) {
  // "Everyone" is taken from each database's own allUsers, and the fixture fills only that of
  // main_.
  for (int i = 0; i < 3; ++i) setbit(home_->allUsers.get(), i);
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  for (int i = 0; i < 2; ++i) setbit(far->allUsers.get(), i);
  std::unique_ptr<Event> reference =
      chainOf({{"main", 0, {}, {}, {1, 3}}, {"home", 2, {}, {}, {0}}});
  struct Case {
    const char* label;
    std::vector<std::vector<int>> readers;  // main, home, far, unknown
  };
  // For "Private", "main" gives owner 0 plus invitees {1, 3}, and "home" gives owner 2 plus
  // invitee 0. "far" has neither an owner nor a reference copy and ends empty. The unknown
  // database gets {1, 3}, the invitees of the reference's "main" record, and for "Public" the five
  // users of "main". A label that is not recognised acts like "Public".
  const Case cases[] = {
      {"Private", {{0, 1, 3}, {0, 2}, {}, {1, 3}}},
      {"Default", {{0, 1, 3}, {0, 2}, {}, {1, 3}}},
      {"Public", {{0, 1, 2, 3, 4}, {0, 1, 2}, {0, 1}, {0, 1, 2, 3, 4}}},
      {"anything", {{0, 1, 2, 3, 4}, {0, 1, 2}, {0, 1}, {0, 1, 2, 3, 4}}},
  };
  // The same for each label, since the changers depend on the owner alone: him, or nobody where
  // the owner is -1.
  const std::vector<std::vector<int>> changers = {{0}, {2}, {}, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Event> chain = chainOf({{"main", 0, {4}, {4}, {}},
                                            {"home", 2, {}, {1}, {}},
                                            {"far", -1, {}, {1}, {}},
                                            {"gone", -1, {2}, {3}, {}}});
    privacyLabelOf(chain.get(), reference.get(), c.label);
    const Event* record = chain.get();
    // The chain has four records and each row four reader sets, so record is not null inside the
    // body. A row of another length would break that.
    for (std::size_t i = 0; i < c.readers.size(); ++i, record = record->nextCopy.get()) {
      SCOPED_TRACE(record->database);
      EXPECT_EQ(membersOf(record->readers), c.readers[i]);
      EXPECT_EQ(membersOf(record->changers), changers[i]);
    }
  }
}

TEST_F(ItemRightsTest, ReferenceModelNamesTheFirstRecord) {
  std::unique_ptr<Event> reference = chainOf({{"main", 0, {}, {}, {1, 3}}});
  struct Case {
    std::vector<int> readers;
    std::vector<int> changers;
    const char* expected;
  };
  // The readers must equal the reference's invitees {1, 3} for "Private", or all users 0 to 4 for
  // "Public", and the changers must be the owner alone. Naming does not count the owner in, so {0,
  // 1, 3} is custom although applying "Private" would produce just that set.
  const Case cases[] = {
      {{1, 3}, {0}, "Private"},      {{0, 1, 2, 3, 4}, {0}, "Public"},
      {{1, 3}, {0, 1}, "Custom..."}, {{0, 1, 2, 3, 4}, {}, "Custom..."},
      {{0, 1, 3}, {0}, "Custom..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::unique_ptr<Event> chain = chainOf({{"main", 0, c.readers, c.changers, {}}});
    EXPECT_STREQ(privacyLabelOf(chain.get(), reference.get(), nullptr), c.expected);
  }
  // Without a chain the result is null even when a label is given, whereas setPrivacy returns the
  // label.
  EXPECT_EQ(privacyLabelOf(nullptr, reference.get(), "Public"), nullptr);
}

}  // namespace
}  // namespace tallro
