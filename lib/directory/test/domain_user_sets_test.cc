/*
 * Checks linked lists that hold one user set per database domain: finding and adding nodes,
 * membership, set arithmetic, exchange with the sets stored in items, and connecting the databases
 * a list names. Most tests build a list with listOf, run one operation and compare the text from
 * describe, so node order and empty nodes are checked along with the members. The rule behind many
 * cases is the nameless node: as the first node it answers for every domain, and further back it
 * ends a lookup. The current domain is shared state that names new lists and supplies the users
 * when there is no list, so tests change it through a scope or a fresh initdbdoms.
 */
#include "directory/domain_user_sets.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/remote_calls.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::ScopedDomains;
using testing::setOf;

// The member lists refer to arrays that live only as long as the braces they were written in, so a
// shape has to be used up within the listOf call and not stored.
struct NodeShape {
  const char* domain;  // "" = nameless
  std::initializer_list<int> members;
};

// A list built node by node in the given order, bypassing the sorting, so
// that a test can set up any shape.
std::unique_ptr<DomainUserSet> listOf(std::initializer_list<NodeShape> nodes) {
  std::unique_ptr<DomainUserSet> list;
  // Points at the empty link to fill next, first the head and then the `next` of the newest node,
  // so the first node needs no special case.
  std::unique_ptr<DomainUserSet>* tail = &list;
  for (const NodeShape& wanted : nodes) {
    *tail = std::make_unique<DomainUserSet>();
    (*tail)->domain = wanted.domain;
    (*tail)->set = setOf(wanted.members);
    tail = &(*tail)->next;
  }
  return list;
}

// A null set prints as "{}", just like an empty one. Tests where the difference matters check the
// pointer first.
std::string membersOf(const UserSet* set) {
  std::string text = "{";
  for (int i = 0; set != nullptr && i < nbits(set); ++i) {
    if (!testbit(set, i)) continue;
    // More than the opening brace means that a member was already written.
    if (text.size() > 1) text += ",";
    text += std::to_string(i);
  }
  return text + "}";
}

// "a{1,2} -{} b{3}", "-" standing for a nameless node.
std::string describe(const DomainUserSet* list) {
  std::string text;
  for (const DomainUserSet* node = list; node != nullptr; node = node->next.get()) {
    if (!text.empty()) text += " ";
    text += (node->domain.empty() ? std::string("-") : node->domain) + membersOf(&node->set);
  }
  return text;
}

// Two linked domains "a" (users 0..3) and "b" (users 0..5); "a" is in every slot.
class DomainUserSetsTest : public ::testing::Test {
 protected:
  // The domains_ member is built before this body runs, so the domains are created inside the
  // scoped setup. The user bits are set directly, without user files, and initdbdoms then makes
  // "a" the current domain.
  DomainUserSetsTest() {
    ResetSessionIdentityForTesting();
    a_ = newdbdom("db/database");
    setdbdomname(a_, "a");
    b_ = newdbdom("");
    setdbdomname(b_, "b");
    setdbdomhost(b_, "far");
    for (int i = 0; i < 4; ++i) setbit(a_->allUsers.get(), i);
    for (int i = 0; i < 6; ++i) setbit(b_->allUsers.get(), i);
    initdbdoms(a_);
  }
  // Clears the session identity while the domains still exist, since members are destroyed after
  // this body.
  ~DomainUserSetsTest() override { ResetSessionIdentityForTesting(); }

  ScopedDomains domains_;
  dbdom* a_ = nullptr;
  dbdom* b_ = nullptr;
};

TEST_F(DomainUserSetsTest, NewListIsNamedAfterTheCurrentDomain) {
  EXPECT_EQ(describe(NewDomainUserSet().get()), "a{}");
  {
    CurrentDomainScope scope(b_);
    EXPECT_EQ(describe(NewDomainUserSet().get()), "b{}");
  }
  // A domain without a name gives a nameless node, so such a list will answer for every domain.
  dbdom* unnamed = newdbdom("");
  CurrentDomainScope scope(unnamed);
  EXPECT_EQ(describe(NewDomainUserSet().get()), "-{}");
}

TEST_F(DomainUserSetsTest, NewListWithoutCurrentDomainIsNameless) {
  // Even with no current domain a list is returned, with one nameless node, so callers get a list
  // they can add to.
  initdbdoms(nullptr);
  EXPECT_EQ(describe(NewDomainUserSet().get()), "-{}");
}

TEST_F(DomainUserSetsTest, AddedNodesAreSortedBehindTheFirst) {
  // The first node never moves and takes no part in the sorting: adding "b" to z, m gives z, b, m.
  // The nodes behind it are sorted as a whole, including those already there, so adding "B" to A,
  // C and a nameless node gives A, nameless, B, C.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<DomainUserSet>()> start;
    const char* add;
    std::string expected;
  };
  const Case cases[] = {
      {"between two",
       [] {
         return listOf({{"A", {}}, {"C", {}}});
       },
       "B", "A{} B{} C{} "},
      {"first stays first",
       [] {
         return listOf({{"z", {}}, {"m", {}}});
       },
       "b", "z{} b{} m{} "},
      {"nameless sorts before named",
       [] {
         return listOf({{"A", {}}, {"C", {}}, {"", {}}});
       },
       "B", "A{} -{} B{} C{} "},
      {"strcmp order, upper case first",
       [] {
         return listOf({{"x", {}}, {"b", {}}});
       },
       "B", "x{} B{} b{} "},
      {"onto a single node",
       [] {
         return listOf({{"A", {}}});
       },
       "B", "A{} B{} "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<DomainUserSet> list = c.start();
    // None of the names can be found in its list, so each call has to add a node, and the pointer
    // returned must be that new node wherever sorting put it.
    DomainUserSet* added = GetDomainUserSetNode(list.get(), c.add);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->domain, c.add);
    // The expected texts end with a blank, so one is added here to match.
    EXPECT_EQ(describe(list.get()) + " ", c.expected);
  }
}

TEST_F(DomainUserSetsTest, FindNode) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<DomainUserSet>()> list;
    const char* name;
    int expectedPosition;  // -1: none
  };
  // Each factory builds a new list for its case, so no case sees changes made by another.
  auto named = [] { return listOf({{"a", {1}}, {"b", {2}}, {"c", {3}}}); };
  auto nameless = [] { return listOf({{"", {1}}}); };
  // Node "c" exists but lies behind a nameless node. The search ends there, so asking for "c"
  // gives nothing, although a full walk would have found it.
  auto stops = [] { return listOf({{"a", {1}}, {"", {2}}, {"c", {3}}}); };
  const Case cases[] = {
      {"null name is the first node", named, nullptr, 0},
      {"empty name is the first node", named, "", 0},
      {"first node by name", named, "a", 0},
      {"later node", named, "c", 2},
      {"missing", named, "d", -1},
      {"a list without names answers every domain", nameless, "zzz", 0},
      {"a later nameless node ends the search", stops, "c", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<DomainUserSet> list = c.list();
    DomainUserSet* found = FindDomainUserSetNode(list.get(), c.name);
    // Turns the pointer into an index by walking the list, so a table row can name the expected
    // node by number. A null result is reported as -1 without looking at the count.
    int position = 0;
    DomainUserSet* node = list.get();
    while (node != nullptr && node != found) {
      node = node->next.get();
      ++position;
    }
    EXPECT_EQ(found == nullptr ? -1 : position, c.expectedPosition);
  }
  EXPECT_EQ(FindDomainUserSetNode(static_cast<DomainUserSet*>(nullptr), "a"), nullptr);
}

TEST_F(DomainUserSetsTest, GetAddsOnlyMissingNodes) {
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  DomainUserSet* b = GetDomainUserSetNode(list.get(), "b");
  // Asking a second time returns the same node and adds no other. A null name means the first
  // node, as it does when finding.
  EXPECT_EQ(GetDomainUserSetNode(list.get(), "b"), b);
  EXPECT_EQ(GetDomainUserSetNode(list.get(), "a"), list.get());
  EXPECT_EQ(GetDomainUserSetNode(list.get(), nullptr), list.get());
  EXPECT_EQ(describe(list.get()), "a{} b{}");
  // Without a first node there is nothing to attach to, so the call returns null and does not
  // start a list.
  EXPECT_EQ(GetDomainUserSetNode(nullptr, "b"), nullptr);
}

TEST_F(DomainUserSetsTest, SetForContext) {
  std::unique_ptr<DomainUserSet> list = listOf({{"a", {1}}, {"b", {2}}});
  std::unique_ptr<DomainUserSet> noNames = listOf({{"", {3}}});
  dbdom* c = newdbdom("");
  setdbdomname(c, "c");
  dbdom* unnamed = newdbdom("");
  // With a null list the context is ignored and the current domain decides: the last row passes b_
  // but expects the users 0 to 3 of "a". A null or nameless context picks the first node.
  struct Case {
    const char* what;
    DomainUserSet* list;
    const dbdom* ctx;
    const char* expected;  // nullptr: no set
  };
  const Case cases[] = {
      {"no context", list.get(), nullptr, "{1}"},
      {"nameless context", list.get(), unnamed, "{1}"},
      {"the other domain", list.get(), b_, "{2}"},
      {"a domain the list lacks", list.get(), c, nullptr},
      {"list without names", noNames.get(), b_, "{3}"},
      {"no list: all users of the current domain", nullptr, b_, "{0,1,2,3}"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const UserSet* set = DomainUserSetForCtx(k.list, k.ctx);
    // A domain missing from the list gives null and not an empty set. Callers have to handle that,
    // and membersOf would hide the difference by printing "{}" for both.
    if (k.expected == nullptr) {
      EXPECT_EQ(set, nullptr);
    } else {
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(membersOf(set), k.expected);
    }
  }
  // The same null list now gives the six users of "b", because only the current domain has
  // changed.
  CurrentDomainScope scope(b_);
  EXPECT_EQ(membersOf(DomainUserSetForCtx(nullptr, nullptr)), "{0,1,2,3,4,5}");
}

TEST_F(DomainUserSetsTest, MembershipAcrossTwoDomains) {
  std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
  // A null domain means the first node, so this add and the next one, which names a_, fill the
  // same set.
  DomainUserSetAdd(list.get(), 1, nullptr);
  DomainUserSetAdd(list.get(), 2, a_);
  EXPECT_EQ(DomainUserSetHas(list.get(), 5, b_), 0);
  EXPECT_EQ(describe(list.get()), "a{1,2}") << "asking must not add a node";
  DomainUserSetRemove(list.get(), 5, b_);
  EXPECT_EQ(describe(list.get()), "a{1,2}") << "removing from a missing node adds none";

  // Adding is the one membership call that creates a missing node; the query and the removal above
  // left the list at one node.
  DomainUserSetAdd(list.get(), 5, b_);
  EXPECT_EQ(describe(list.get()), "a{1,2} b{5}");
  EXPECT_EQ(DomainUserSetHas(list.get(), 5, b_), 1);
  EXPECT_EQ(DomainUserSetHas(list.get(), 5, a_), 0) << "ids mean something only in their domain";
  EXPECT_EQ(DomainUserSetHas(list.get(), 1, nullptr), 1);
  // The count adds up the nodes, two in "a" and one in "b". The same id in two domains would count
  // twice.
  EXPECT_EQ(DomainUserSetCount(list.get()), 3);

  DomainUserSetRemove(list.get(), 1, a_);
  DomainUserSetRemove(list.get(), 5, b_);
  // A node whose last member is removed stays in the list, empty.
  EXPECT_EQ(describe(list.get()), "a{2} b{}");
  EXPECT_EQ(DomainUserSetCount(list.get()), 1);

  // Each membership call accepts a null list: queries answer 0, and adding or removing does
  // nothing.
  EXPECT_EQ(DomainUserSetHas(nullptr, 1, a_), 0);
  DomainUserSetAdd(nullptr, 1, a_);
  DomainUserSetRemove(nullptr, 1, a_);
  EXPECT_EQ(DomainUserSetCount(nullptr), 0);
}

TEST_F(DomainUserSetsTest, MembershipInAListWithoutNames) {
  dbdom* unnamed = newdbdom("");
  std::unique_ptr<DomainUserSet> list;
  {
    // The node takes its name when it is made, so the list stays nameless after the scope ends and
    // "a" is current again.
    CurrentDomainScope scope(unnamed);
    list = NewDomainUserSet();
  }
  DomainUserSetAdd(list.get(), 4, b_);
  DomainUserSetAdd(list.get(), 2, a_);
  // Members of both domains go into the single nameless node and lose their origin. That is why
  // asking for 4 in "a" succeeds below, although it was added for "b".
  EXPECT_EQ(describe(list.get()), "-{2,4}");
  EXPECT_EQ(DomainUserSetHas(list.get(), 4, a_), 1);
}

TEST_F(DomainUserSetsTest, DupIsDeep) {
  std::unique_ptr<DomainUserSet> list = listOf({{"a", {1}}, {"b", {2, 3}}});
  std::unique_ptr<DomainUserSet> copy = DupDomainUserSet(list.get());
  EXPECT_EQ(describe(copy.get()), "a{1} b{2,3}");
  // Changes the copy's second node twice, first its members and then its name. The add must come
  // first, because after the renaming there would be no "b" to find.
  DomainUserSetAdd(copy.get(), 4, b_);
  copy->next->domain = "z";
  EXPECT_EQ(describe(list.get()), "a{1} b{2,3}");
  EXPECT_EQ(DupDomainUserSet(nullptr), nullptr);
  FreeDomainUserSet(std::move(copy));
}

TEST_F(DomainUserSetsTest, SetOperations) {
  using Operation = void (*)(DomainUserSet*, const DomainUserSet*);
  // The operations treat missing domains differently. Assign and union leave a destination node
  // alone if the source lacks it, so c{7} survives an assign. Intersect empties it, as with B{3}.
  // Minus adds the source's missing domains as empty nodes, while intersect adds none.
  struct Case {
    const char* what;
    Operation operation;
    // Factories and not finished lists, because each operation changes its destination.
    std::function<std::unique_ptr<DomainUserSet>()> destination, source;
    const char* expected;
  };
  const Case cases[] = {
      {"assign copies each named node", AssignDomainUserSet,
       [] {
         return listOf({{"a", {1}}, {"c", {7}}});
       },
       [] {
         return listOf({{"a", {2}}, {"b", {3}}});
       },
       "a{2} b{3} c{7}"},
      {"assign stops at a nameless node", AssignDomainUserSet,
       [] {
         return listOf({{"a", {1}}});
       },
       [] {
         return listOf({{"a", {2}}, {"", {9}}, {"b", {3}}});
       },
       "a{2}"},
      {"assign from a list without names fills the first node", AssignDomainUserSet,
       [] {
         return listOf({{"a", {1}}, {"b", {5}}});
       },
       [] {
         return listOf({{"", {2, 3}}});
       },
       "a{2,3} b{5}"},
      {"union", DomainUserSetUnion,
       [] {
         return listOf({{"a", {1}}, {"b", {4}}});
       },
       [] {
         return listOf({{"a", {2}}, {"b", {4, 5}}, {"c", {6}}});
       },
       "a{1,2} b{4,5} c{6}"},
      {"union from a list without names", DomainUserSetUnion,
       [] {
         return listOf({{"a", {1}}, {"b", {4}}});
       },
       [] {
         return listOf({{"", {2}}});
       },
       "a{1,2} b{4}"},
      {"minus", DomainUserSetMinus,
       [] {
         return listOf({{"a", {1, 2}}, {"b", {4, 5}}});
       },
       [] {
         return listOf({{"a", {2}}, {"b", {5, 9}}});
       },
       "a{1} b{4}"},
      {"minus adds missing nodes empty", DomainUserSetMinus,
       [] {
         return listOf({{"a", {1}}});
       },
       [] {
         return listOf({{"a", {}}, {"c", {3}}});
       },
       "a{1} c{}"},
      {"intersect empties domains the source lacks", DomainUserSetIntersect,
       [] {
         return listOf({{"A", {1, 2}}, {"B", {3}}});
       },
       [] {
         return listOf({{"A", {2}}});
       },
       "A{2} B{}"},
      {"intersect adds no node", DomainUserSetIntersect,
       [] {
         return listOf({{"a", {1, 2}}});
       },
       [] {
         return listOf({{"a", {1}}, {"c", {5}}});
       },
       "a{1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<DomainUserSet> destination = c.destination();
    std::unique_ptr<DomainUserSet> source = c.source();
    const std::string sourceBefore = describe(source.get());
    c.operation(destination.get(), source.get());
    EXPECT_EQ(describe(destination.get()), c.expected);
    // The source must come out unchanged, also where the destination gained nodes from it.
    EXPECT_EQ(describe(source.get()), sourceBefore);
  }
}

// The comparison is one-sided and changes its first list. It goes by the domains of b: an extra
// domain in a is ignored, and a domain that a lacks is added to a as an empty node before
// comparing. So a{1} against a{1} b{2} differs and leaves a as a{1} b{}, while b{} in place of
// b{2} would count as the same.
TEST_F(DomainUserSetsTest, Differs) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<DomainUserSet>()> a, b;
    int expected;
    const char* aAfter;
  };
  const Case cases[] = {
      {"same",
       [] {
         return listOf({{"a", {1}}, {"b", {2}}});
       },
       [] {
         return listOf({{"a", {1}}, {"b", {2}}});
       },
       0, "a{1} b{2}"},
      {"an extra domain in a is not compared",
       [] {
         return listOf({{"a", {1}}, {"b", {2}}, {"c", {3}}});
       },
       [] {
         return listOf({{"a", {1}}, {"b", {2}}});
       },
       0, "a{1} b{2} c{3}"},
      {"a gains b's domains empty",
       [] {
         return listOf({{"a", {1}}});
       },
       [] {
         return listOf({{"a", {1}}, {"b", {}}});
       },
       0, "a{1} b{}"},
      {"a member differs in the second domain",
       [] {
         return listOf({{"a", {1}}, {"b", {2}}});
       },
       [] {
         return listOf({{"a", {1}}, {"b", {3}}});
       },
       1, "a{1} b{2}"},
      {"a lacks a domain that b has members in",
       [] {
         return listOf({{"a", {1}}});
       },
       [] {
         return listOf({{"a", {1}}, {"b", {2}}});
       },
       1, "a{1} b{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<DomainUserSet> a = c.a();
    std::unique_ptr<DomainUserSet> b = c.b();
    EXPECT_EQ(DomainUserSetDiffers(a.get(), b.get()), c.expected);
    EXPECT_EQ(describe(a.get()), c.aAfter);
  }
}

TEST_F(DomainUserSetsTest, AllUsersListFollowsTheCurrentDomain) {
  std::unique_ptr<DomainUserSet> first = GetAllUsersDomainSet();
  EXPECT_EQ(describe(first.get()), "a{0,1,2,3}");
  CurrentDomainScope scope(b_);
  // Taken before user 7 is added, so that the check at the end can show the new user does not
  // reach a list already handed out.
  std::unique_ptr<DomainUserSet> list = GetAllUsersDomainSet();
  EXPECT_EQ(describe(list.get()), "b{0,1,2,3,4,5}");
  setbit(b_->allUsers.get(), 7);
  EXPECT_EQ(describe(GetAllUsersDomainSet().get()), "b{0,1,2,3,4,5,7}") << "built on every call";
  // Each call's list is its caller's: later calls leave it as it was.
  EXPECT_EQ(describe(first.get()), "a{0,1,2,3}");
  EXPECT_EQ(describe(list.get()), "b{0,1,2,3,4,5}");
}

TEST_F(DomainUserSetsTest, AllUsersListWithoutCurrentDomainIsEmpty) {
  std::unique_ptr<DomainUserSet> before = GetAllUsersDomainSet();
  initdbdoms(nullptr);
  // Here the result is a list with one empty nameless node, whereas DomainUserSetForCtx below
  // gives null in the same state.
  EXPECT_EQ(describe(GetAllUsersDomainSet().get()), "-{}");
  EXPECT_EQ(DomainUserSetForCtx(nullptr, nullptr), nullptr) << "no current domain, no users";
  EXPECT_EQ(describe(before.get()), "a{0,1,2,3}");
}

TEST_F(DomainUserSetsTest, ItemSetsIntoTheList) {
  using Exchange = void (*)(DomainUserSet*, const Event*);
  struct Case {
    const char* what;
    Exchange exchange;
    // The member pointer selects the item's set that belongs to the exchange function, so one body
    // checks all three pairs.
    UserSet Event::*set;
  };
  const Case cases[] = {
      {"invitees", EventUsersToDomainSet, &Event::invitees},
      {"readers", EventReadersToDomainSet, &Event::readers},
      {"changers", EventWritersToDomainSet, &Event::changers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      SCOPED_TRACE("an item of its own database fills the first node");
      std::unique_ptr<Event> item = evnew();
      item.get()->*c.set = setOf({1, 3});
      // User 0 disappears from "a", so the item's set replaces the node's members and is not
      // merged with them. Node "b" is not touched.
      std::unique_ptr<DomainUserSet> list = listOf({{"a", {0}}, {"b", {2}}});
      c.exchange(list.get(), item.get());
      EXPECT_EQ(describe(list.get()), "a{1,3} b{2}");
    }
    {
      SCOPED_TRACE("each named copy fills its domain's node");
      std::unique_ptr<Event> item = evnew();
      item->database = "b";
      item.get()->*c.set = setOf({4});
      // A copy without a database name in the middle of the chain is passed over, and the walk
      // goes on to the copy behind it: 9 appears nowhere in the result, but 2 does.
      auto unnamed = evnew();
      unnamed.get()->*c.set = setOf({9});
      testing::appendCopy(item.get(), std::move(unnamed));
      auto copyA = evnew();
      copyA->database = "a";
      copyA.get()->*c.set = setOf({2});
      testing::appendCopy(item.get(), std::move(copyA));
      // Only "a" is in the list. Its {0,1} is replaced by {2}, and a node for "b" is created to
      // take {4}.
      std::unique_ptr<DomainUserSet> list = listOf({{"a", {0, 1}}});
      c.exchange(list.get(), item.get());
      EXPECT_EQ(describe(list.get()), "a{2} b{4}");
    }
  }
  EventUsersToDomainSet(nullptr, nullptr);  // nothing to do
}

TEST_F(DomainUserSetsTest, ListSetsIntoTheItem) {
  using Exchange = void (*)(const DomainUserSet*, Event*);
  using Back = void (*)(DomainUserSet*, const Event*);
  struct Case {
    const char* what;
    Exchange exchange;
    Back back;
    UserSet Event::*set;
  };
  const Case cases[] = {
      {"invitees", DomainSetToEventUsers, EventUsersToDomainSet, &Event::invitees},
      {"readers", DomainSetToEventReaders, EventReadersToDomainSet, &Event::readers},
      {"changers", DomainSetToEventWriters, EventWritersToDomainSet, &Event::changers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      SCOPED_TRACE("a list without names sets the item itself");
      std::unique_ptr<Event> item = evnew();
      item.get()->*c.set = setOf({7});
      // A nameless first node settles the whole exchange: the item's {7} is replaced by {1,2}, and
      // the "b" node after it is ignored, so no copy is made.
      std::unique_ptr<DomainUserSet> list = listOf({{"", {1, 2}}, {"b", {3}}});
      c.exchange(list.get(), item.get());
      EXPECT_EQ(membersOf(&(item.get()->*c.set)), "{1,2}");
      EXPECT_EQ(testing::chainLength(item.get()), 1);
    }
    {
      SCOPED_TRACE("each known domain's copy is made or set; unknown domains are passed over");
      std::unique_ptr<Event> item = evnew();
      std::unique_ptr<DomainUserSet> list = listOf({{"a", {1}}, {"b", {2, 5}}, {"zz", {3}}});
      c.exchange(list.get(), item.get());
      // Two records for three nodes: the set of "a" goes to the item itself, "b" gets a new copy,
      // and "zz" names no known domain.
      EXPECT_EQ(testing::chainLength(item.get()), 2);
      EXPECT_EQ(membersOf(&(item.get()->*c.set)), "{1}");
      Event* copyB = evfindcopyname(item.get(), "b");
      ASSERT_NE(copyB, nullptr);
      ASSERT_NE(copyB, item.get());
      EXPECT_EQ(membersOf(&(copyB->*c.set)), "{2,5}");
      EXPECT_EQ(evfindcopyname(item.get(), "zz"), nullptr);

      SCOPED_TRACE("the item's sets come back as the list of known domains");
      // Starts with "a" only, so the "b" node in the result must have been created from the item's
      // copy. The user 3 of "zz" was lost on the way out.
      std::unique_ptr<DomainUserSet> back = listOf({{"a", {}}});
      c.back(back.get(), item.get());
      EXPECT_EQ(describe(back.get()), "a{1} b{2,5}");
    }
    {
      SCOPED_TRACE("an existing copy is overwritten, not doubled; a nameless node is passed over");
      std::unique_ptr<Event> item = evnew();
      item->database = "a";
      auto copyB = evnew();
      copyB->database = "b";
      copyB.get()->*c.set = setOf({0, 4});
      testing::appendCopy(item.get(), std::move(copyB));
      // This nameless node is not the first, so it is skipped and the item's own set stays empty,
      // unlike in the first block.
      std::unique_ptr<DomainUserSet> list = listOf({{"b", {3}}, {"", {1}}});
      c.exchange(list.get(), item.get());
      // Still the item and its one copy: {0,4} in "b" was overwritten with {3}, and no second copy
      // for "b" was added.
      EXPECT_EQ(testing::chainLength(item.get()), 2);
      EXPECT_EQ(membersOf(&(item.get()->*c.set)), "{}");
      EXPECT_EQ(membersOf(&(evfindcopyname(item.get(), "b")->*c.set)), "{3}");
    }
  }
  std::unique_ptr<Event> item = evnew();
  DomainSetToEventUsers(nullptr, item.get());  // nothing to do
  std::unique_ptr<DomainUserSet> list = listOf({{"a", {1}}});
  DomainSetToEventUsers(list.get(), nullptr);
  EXPECT_EQ(membersOf(&item->invitees), "{}");
}

// Left to itself, a chain of owning pointers is destroyed by nested calls, one level per node, and
// half a million levels can exhaust the stack. Freeing therefore has to take the nodes off one by
// one.
TEST_F(DomainUserSetsTest, ALongListIsFreedWithoutDeepRecursion) {
  std::unique_ptr<DomainUserSet> list = std::make_unique<DomainUserSet>();
  // Keeping the last node at hand avoids walking the list for each append.
  DomainUserSet* tail = list.get();
  for (int i = 0; i < 500000; ++i) {
    tail->next = std::make_unique<DomainUserSet>();
    tail = tail->next.get();
  }
  FreeDomainUserSet(std::move(list));
}

TEST(ConnectDomainsOfSetTest, ConnectsAndRefreshesTheDatabasesNotTriedYet) {
  std::vector<std::string> connected;
  RemoteCalls calls;
  // Records the order of the attempts and marks each one as tried. The domain called "refused"
  // fails, the others succeed.
  calls.RemConnect = [&](dbdom* d) {
    connected.push_back(d->name);
    d->connectionAttempted = 1;
    return d->name == "refused" ? -1 : 0;
  };
  ScopedDomains domains(calls);
  // A fixed time makes the ages exact, so the limit can be tested to the second.
  testing::FakeClock clock(1800000000);
  dbdom* local = newdbdom(domains.path("db/database"));
  setdbdomname(local, "local");
  initdbdoms(local);
  // The rows cover both sides of the refresh limit, with "recent" exactly 1800 seconds old and
  // "old" one second older, and the states that rule out a new attempt, open or already tried.
  struct Remote {
    const char* name;
    bool connected;
    bool tried;
    std::int32_t refreshed;
  };
  const Remote remotes[] = {
      {"fresh", false, false, TIME_UNSET},      {"recent", false, false, 1800000000 - 1800},
      {"old", false, false, 1800000000 - 1801}, {"refused", false, false, TIME_UNSET},
      {"open", true, false, TIME_UNSET},        {"tried", false, true, TIME_UNSET},
      {"absent", false, false, TIME_UNSET},
  };
  for (const Remote& r : remotes) {
    // Never created as a domain, but still named in the list below, so the walk has to get past a
    // name it can't find.
    if (std::string(r.name) == "absent") continue;
    dbdom* d = newdbdom("");
    setdbdomname(d, r.name);
    setdbdomhost(d, std::string(r.name) + "host");
    d->connected = r.connected ? 1 : 0;
    d->connectionAttempted = r.tried ? 1 : 0;
    d->refreshed = r.refreshed;
    d->newUsers = NewUserList();
    NewUlistEntry(d, d->newUsers.get(), "rita", "rita", "", "Rita", 0, -1);
    EffectUserChanges(local, d);
  }
  // Most nodes are empty, yet their databases are still connected, so the name counts and not the
  // members. The nameless node in second place is passed over and does not end the walk, unlike in
  // a lookup.
  std::unique_ptr<DomainUserSet> list = listOf({{"local", {1}},
                                                {"", {}},
                                                {"fresh", {1}},
                                                {"recent", {}},
                                                {"old", {}},
                                                {"refused", {}},
                                                {"open", {}},
                                                {"tried", {}},
                                                {"absent", {}}});
  testing::LogCapture quiet;
  ConnectDomainsOfSet(list.get());
  // The attempts follow the list's order. The local database, the open one, the one already tried
  // and the unknown name are left out.
  EXPECT_EQ(connected, (std::vector<std::string>{"fresh", "recent", "old", "refused"}));
  // Connected databases refreshed more than 1800 seconds ago are refreshed now.
  EXPECT_EQ(finddbdom("fresh")->refreshed, 1800000000);
  // Connected just now, but at exactly 1800 seconds its data still counts as recent, so the old
  // time stays.
  EXPECT_EQ(finddbdom("recent")->refreshed, 1800000000 - 1800);
  EXPECT_EQ(finddbdom("old")->refreshed, 1800000000);
  // A failed connection leaves the time unset. "open" below also stays unset, because the refresh
  // belongs to a connection made in this call.
  EXPECT_EQ(finddbdom("refused")->refreshed, TIME_UNSET);
  EXPECT_EQ(finddbdom("open")->refreshed, TIME_UNSET);
  ConnectDomainsOfSet(nullptr);
}

}  // namespace
}  // namespace tallro
