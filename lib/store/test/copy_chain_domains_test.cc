// The copy-chain operations that work with domains and the acting user.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/random.h"
#include "runtime/time_ranges.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_compare.h"
#include "store/name_tables.h"
#include "store/todo_lists.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::ScopedDomains;
using testing::setOf;

// Domains "main" (main and current), "far" and "near", and one without a name.
class CopyChainDomainsTest : public ::testing::Test {
 protected:
  CopyChainDomainsTest() {
    ResetSessionIdentityForTesting();
    main_ = newdbdom("db/database");
    setdbdomname(main_, "main");
    far_ = newdbdom("");
    setdbdomname(far_, "far");
    near_ = newdbdom("");
    setdbdomname(near_, "near");
    nameless_ = newdbdom("");
    initdbdoms(main_);
  }
  ~CopyChainDomainsTest() override { ResetSessionIdentityForTesting(); }

  // A chain of records named after `names` ("" = no database name).
  static std::unique_ptr<Event> chainOf(std::initializer_list<const char*> names) {
    std::unique_ptr<Event> first;
    Event* last = nullptr;
    for (const char* name : names) {
      std::unique_ptr<Event> e = evnew();
      e->database = name;
      Event* raw = e.get();
      if (last == nullptr) {
        first = std::move(e);
      } else {
        e->head = first.get();
        last->nextCopy = std::move(e);
      }
      last = raw;
    }
    return first;
  }

  ScopedDomains domains_;
  dbdom* main_ = nullptr;
  dbdom* far_ = nullptr;
  dbdom* near_ = nullptr;
  dbdom* nameless_ = nullptr;
};

TEST_F(CopyChainDomainsTest, FindDbCopy) {
  std::unique_ptr<Event> single = chainOf({"far"});
  std::unique_ptr<Event> chain = chainOf({"main", "far", "near"});
  EXPECT_EQ(evfinddbcopy(nullptr, far_), nullptr);
  EXPECT_EQ(evfinddbcopy(chain.get(), nullptr), chain.get());
  EXPECT_EQ(evfinddbcopy(single.get(), near_), single.get());  // one record: itself
  EXPECT_EQ(evfinddbcopy(chain.get(), nameless_), chain.get());
  EXPECT_EQ(evfinddbcopy(chain.get(), near_), chain->nextCopy->nextCopy.get());
  EXPECT_EQ(evfinddbcopy(chain.get(), far_), chain->nextCopy.get());
  std::unique_ptr<Event> without = chainOf({"main", "near"});
  EXPECT_EQ(evfinddbcopy(without.get(), far_), nullptr);
}

// Where evgetdbcopy would find a copy, the same one; where it would make one,
// none; the chain never changes.
TEST_F(CopyChainDomainsTest, ExistingDbCopyFindsWhatGetDbCopyWouldWithoutMakingOne) {
  enum Dom { kNone, kMain, kFar, kNear, kNameless };
  const dbdom* doms[] = {nullptr, main_, far_, near_, nameless_};
  struct Case {
    const char* name;
    std::vector<const char*> chain;
    Dom dom;
    int expected;  // index of the record, -1 none
  };
  const Case cases[] = {
      {"no domain", {"main", "far"}, kNone, 0},
      {"main domain: the first record", {"far", "main"}, kMain, 0},
      {"nameless domain", {"main", "far"}, kNameless, 0},
      {"named copy", {"main", "far", "near"}, kNear, 2},
      {"no copy of the domain", {"main", "near"}, kFar, -1},
      {"lone record of the domain", {"far"}, kFar, 0},
      {"lone record of another database", {"near"}, kFar, -1},
      {"lone record without a name", {""}, kFar, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> chain;
    for (const char* name : c.chain) {
      std::unique_ptr<Event> e = evnew();
      e->database = name;
      if (chain == nullptr) {
        chain = std::move(e);
      } else {
        testing::appendCopy(chain.get(), std::move(e));
      }
    }
    Event* expected = nullptr;
    Event* record = chain.get();
    for (int i = 0; record != nullptr; ++i, record = record->nextCopy.get())
      if (i == c.expected) expected = record;
    EXPECT_EQ(evexistingdbcopy(chain.get(), doms[c.dom]), expected);
    EXPECT_EQ(testing::chainLength(chain.get()), static_cast<int>(c.chain.size()));
    EXPECT_EQ(chain->database, c.chain.front());
  }
  EXPECT_EQ(evexistingdbcopy(nullptr, far_), nullptr);
}

TEST_F(CopyChainDomainsTest, GetDbCopyMakesOneCopyWithTheSchedule) {
  std::unique_ptr<Event> chain = chainOf({""});
  chain->title = "Review";
  chain->type = ITEM_TODO;
  chain->priority = -1;
  chain->id = std::numeric_limits<std::int32_t>::max() - 10;  // id + 5000 would overflow
  chain->start = {1700000000, 480, -60};
  chain->end = {1700003600, 480, -60};
  chain->repeat = {3, 1, 2, 10};
  chain->created = 1690000000;
  chain->deadline = 1700086400;
  chain->seriesStart = 1699920000;
  chain->seriesEnd = 1700179199;
  chain->owner = 2;
  chain->invitees = setOf({1, 2});
  chain->modified = 55;

  EXPECT_EQ(evgetdbcopy(chain.get(), main_), chain.get());
  EXPECT_EQ(evgetdbcopy(chain.get(), nullptr), chain.get());
  EXPECT_EQ(evgetdbcopy(nullptr, far_), nullptr);
  EXPECT_EQ(evgetdbcopy(chain.get(), nameless_), chain.get());
  EXPECT_EQ(chain->nextCopy, nullptr);

  Event* copy = evgetdbcopy(chain.get(), far_);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(chain->nextCopy.get(), copy);
  EXPECT_EQ(copy->head, chain.get());
  EXPECT_TRUE(itemIdValid(chain->id));
  EXPECT_EQ(copy->id, chain->id);
  EXPECT_EQ(chain->database, "main");  // named after the main domain
  EXPECT_EQ(copy->database, "far");
  EXPECT_EQ(copy->title, "Review");
  EXPECT_EQ(copy->type, ITEM_TODO);
  EXPECT_EQ(copy->priority, -1);
  EXPECT_EQ(copy->start.seconds, 1700000000);
  EXPECT_EQ(copy->end.dst, -60);
  EXPECT_EQ(copy->repeat.type, 3);
  EXPECT_EQ(copy->repeat.dayMask, 10);
  EXPECT_EQ(copy->created, 1690000000);
  EXPECT_EQ(copy->deadline, 1700086400);
  EXPECT_EQ(copy->seriesStart, 1699920000);
  EXPECT_EQ(copy->seriesEnd, 1700179199);
  // Owner, sets and modified keep the defaults of a new record.
  EXPECT_EQ(copy->owner, -1);
  EXPECT_EQ(countbits(&copy->invitees), 0);
  EXPECT_NE(copy->modified, 55);

  EXPECT_EQ(evgetdbcopy(chain.get(), far_), copy);  // not a second one
  Event* nearCopy = evgetcopyname(chain.get(), "near");
  ASSERT_NE(nearCopy, nullptr);
  EXPECT_EQ(copy->nextCopy.get(), nearCopy);
  EXPECT_EQ(evgetcopyname(chain.get(), "nowhere"), nullptr);
  EXPECT_EQ(evgetcopyname(chain.get(), nullptr), chain.get());
  EXPECT_EQ(evgetcopyname(nullptr, "far"), nullptr);
}

TEST_F(CopyChainDomainsTest, OwnerDomain) {
  struct Case {
    const char* name;
    std::unique_ptr<Event> chain;
    std::vector<int> owners;
    dbdom* want;
  };
  std::vector<Case> cases;
  cases.push_back({"null", nullptr, {}, main_});
  cases.push_back({"single record", chainOf({"far"}), {3}, main_});
  cases.push_back({"owner without a database name", chainOf({"", "far"}), {-1, -1}, main_});
  cases.push_back({"owned in far", chainOf({"main", "far"}), {-1, 2}, far_});
  cases.push_back({"owner record without a name first", chainOf({"", "far"}), {1, 2}, main_});
  cases.push_back({"unknown database skipped", chainOf({"nowhere", "near"}), {1, 2}, near_});
  cases.push_back({"no owner", chainOf({"far", "near"}), {-1, -1}, main_});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int i = 0;
    for (Event* e = c.chain.get(); e != nullptr; e = e->nextCopy.get()) e->owner = c.owners[i++];
    EXPECT_EQ(ownerDomainOf(c.chain.get()), c.want);
  }
  CurrentDomainScope scope(far_);
  EXPECT_EQ(ownerDomainOf(nullptr), far_);
}

TEST_F(CopyChainDomainsTest, SelfRemoved) {
  StoreLoginUser(2, "u2");
  auto item = [](std::initializer_list<int> invitees) {
    std::unique_ptr<Event> e = evnew();
    e->title = "x";
    e->invitees = setOf(invitees);
    return e;
  };
  struct Case {
    const char* name;
    std::unique_ptr<Event> a;
    std::unique_ptr<Event> b;
    int proxy;
    int want;
  };
  std::vector<Case> cases;
  cases.push_back({"same", item({1, 2}), item({1, 2}), -1, 0});
  cases.push_back({"acting user left", item({1, 2}), item({1}), -1, 1});
  cases.push_back({"another user left", item({1, 2}), item({2}), -1, 0});
  cases.push_back({"proxy left", item({1, 4}), item({1}), 4, 1});
  {
    std::unique_ptr<Event> b = item({1});
    b->title = "y";
    cases.push_back({"left and retitled", item({1, 2}), std::move(b), -1, 0});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.proxy >= 0) SetProxyUser(c.proxy);
    const UserSet before = c.b->invitees;
    EXPECT_EQ(evselfremoved(c.a.get(), c.b.get()), c.want);
    EXPECT_EQ(diffbits(&c.b->invitees, &before), 0);  // b itself is not touched
  }
}

// Merging a version of an item that arrived from "far" (the sender) into the
// version that "main" (the local database) holds.
class EvMergeTest : public CopyChainDomainsTest {
 protected:
  // A chain of records named after `names`, one item (id 7, created 100) with
  // the same schedule, owned by user 1 on its first record, changed at
  // `modified`.
  static std::unique_ptr<Event> version(std::initializer_list<const char*> names,
                                        std::int32_t modified) {
    std::unique_ptr<Event> chain = chainOf(names);
    for (Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) {
      e->title = "Budget";
      e->id = 7;
      e->created = 100;
      e->start = {1700000000, 480, 0};
      e->end = {1700003600, 480, 0};
      e->repeat = {3, 0, 0, 10};
      e->seriesStart = 1699920000;
      e->seriesEnd = 1700179199;
      e->modified = modified;
      e->invitees = setOf({1, 2});
    }
    chain->owner = 1;
    return chain;
  }

  // Merges and checks that neither input changed.
  std::unique_ptr<Event> merge(Event* incoming, Event* stored) {
    std::unique_ptr<Event> incomingBefore = evdup(incoming);
    std::unique_ptr<Event> storedBefore = evdup(stored);
    std::unique_ptr<Event> res = evmerge(far_, main_, incoming, stored);
    expectSame(incomingBefore.get(), incoming);
    expectSame(storedBefore.get(), stored);
    return res;
  }

  static void expectSame(const Event* before, const Event* after) {
    EXPECT_EQ(evdiffer(before, after), 0);
    for (; before != nullptr && after != nullptr;
         before = before->nextCopy.get(), after = after->nextCopy.get()) {
      EXPECT_EQ(before->modified, after->modified);
      EXPECT_EQ(before->changedElsewhere, after->changedElsewhere);
      EXPECT_EQ(before->xdbState, after->xdbState);
      EXPECT_EQ(sameRepeat(&before->repeat, &after->repeat), 1);
      EXPECT_EQ(before->seriesEnd, after->seriesEnd);
      EXPECT_EQ(diffbits(&before->accepted, &after->accepted), 0);
      EXPECT_EQ(before->alarmCount(), after->alarmCount());
    }
  }

  static Event* copyNamed(Event* chain, const std::string& name) {
    for (Event* e = chain; e != nullptr; e = e->nextCopy.get())
      if (e->database == name) return e;
    return nullptr;
  }
};

TEST_F(EvMergeTest, ScheduleComesFromTheNewerVersionOrAPendingOne) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;  // to every record of the incoming version
    int state;                           // of the incoming version
    std::int32_t incomingModified;       // the stored version was changed at 500
    bool taken;                          // every record of the result has incoming's schedule
    int senderMark;                      // changedElsewhere of the result's copy for far
  };
  const Case cases[] = {
      {"title, incoming newer", [](Event* e) { e->title = "Moved"; }, 0, 600, true, 0},
      {"title, same time", [](Event* e) { e->title = "Moved"; }, 0, 500, true, 0},
      {"title, stored newer", [](Event* e) { e->title = "Moved"; }, 0, 400, false, 1},
      {"title, stored newer, incoming pending", [](Event* e) { e->title = "Moved"; }, 1, 400, true,
       0},
      {"nothing but the state, stored newer, pending", [](Event*) {}, 1, 400, true, 0},
      {"start, stored newer", [](Event* e) { e->start.seconds += 60; }, 0, 400, false, 1},
      {"repeat rule, incoming newer", [](Event* e) { e->repeat.dayMask = 12; }, 0, 600, true, 0},
      {"repeat rule, stored newer", [](Event* e) { e->repeat.flags = 2; }, 0, 400, false, 1},
      {"series start, incoming newer", [](Event* e) { e->seriesStart -= 86400; }, 0, 600, true, 0},
      {"series end, stored newer", [](Event* e) { e->seriesEnd += 86400; }, 0, 400, false, 1},
      {"nothing differs, incoming newer", [](Event*) {}, 0, 600, false, 0},
      {"only the replies differ", [](Event* e) { setbit(&e->accepted, 2); }, 0, 600, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The incoming version has no copy for far, so only the schedule step acts
    // on the result's copy for far.
    std::unique_ptr<Event> incoming = version({"main", "near"}, c.incomingModified);
    for (Event* e = incoming.get(); e != nullptr; e = e->nextCopy.get()) {
      c.change(e);
      e->xdbState = static_cast<std::uint8_t>(c.state);
    }
    std::unique_ptr<Event> stored = version({"main", "far"}, 500);
    std::unique_ptr<Event> res = merge(incoming.get(), stored.get());
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(testing::chainLength(res.get()), 2);
    for (const Event* r = res.get(); r != nullptr; r = r->nextCopy.get()) {
      const Event* from = c.taken ? incoming.get() : stored.get();
      EXPECT_EQ(r->title, from->title);
      EXPECT_EQ(r->start.seconds, from->start.seconds);
      EXPECT_EQ(sameRepeat(&r->repeat, &from->repeat), 1);
      EXPECT_EQ(r->seriesStart, from->seriesStart);
      EXPECT_EQ(r->seriesEnd, from->seriesEnd);
      EXPECT_EQ(r->modified, from->modified);
      EXPECT_EQ(r->xdbState, from->xdbState);
      EXPECT_EQ(diffbits(&r->accepted, &stored->accepted), 0);  // not a schedule field
    }
    EXPECT_EQ(res->database, "main");
    EXPECT_EQ(copyNamed(res.get(), "far")->changedElsewhere, c.senderMark);
    EXPECT_EQ(res->changedElsewhere, 0);
  }
}

TEST_F(EvMergeTest, TheSendersCopyIsReplacedUnlessTheStoredVersionIsNewer) {
  struct Case {
    const char* name;
    std::int32_t incomingModified;  // the stored version was changed at 500
    int incomingState;              // of every incoming record
    int storedFarState;
    bool replaced;
    int wantState;  // of the result's copy for far
    int wantMark;
  };
  const Case cases[] = {
      {"incoming newer: replaced", 600, 0, 0, true, 0, 0},
      {"incoming newer: the stored copy's state is kept", 600, 0, 2, true, 2, 0},
      {"incoming pending: its own state", 600, 1, 2, true, 1, 0},
      {"stored newer: marked, not replaced", 400, 0, 2, false, 2, 1},
      {"stored newer, incoming pending: marked", 400, 1, 0, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> incoming = version({"main", "far"}, c.incomingModified);
    for (Event* e = incoming.get(); e != nullptr; e = e->nextCopy.get())
      e->xdbState = static_cast<std::uint8_t>(c.incomingState);
    Event* a0 = copyNamed(incoming.get(), "far");
    setbit(&a0->accepted, 2);
    a0->owner = 2;
    a0->alarms.push_back({2, 15, 5, "wake"});
    std::unique_ptr<Event> stored = version({"main", "far"}, 500);
    Event* storedFar = copyNamed(stored.get(), "far");
    storedFar->xdbState = static_cast<std::uint8_t>(c.storedFarState);
    storedFar->alarms.push_back({1, 10, 5, "stored"});

    std::unique_ptr<Event> res = merge(incoming.get(), stored.get());
    ASSERT_NE(res, nullptr);
    Event* r0 = copyNamed(res.get(), "far");
    ASSERT_NE(r0, nullptr);
    // The answers given on far's copy are far's, also under a newer version
    // here that did not move the item.
    EXPECT_EQ(testbit(&r0->accepted, 2), 1);
    EXPECT_EQ(r0->owner, c.replaced ? 2 : -1);
    // The sender's alarms never come over; the stored ones go with a replacement.
    EXPECT_EQ(r0->alarmCount(), c.replaced ? 0 : 1);
    EXPECT_EQ(r0->xdbState, c.wantState);
    EXPECT_EQ(r0->changedElsewhere, c.wantMark);
    EXPECT_EQ(res->owner, 1);  // the local copy is not the sender's
  }
}

TEST_F(EvMergeTest, TheLocalCopysUsersComeFromTheNewerVersion) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;  // to the incoming version's copy for main
    std::int32_t incomingModified;       // the stored version was changed at 500
    bool taken;
    int senderMark;
  };
  const Case cases[] = {
      {"invitees", [](Event* e) { setbit(&e->invitees, 3); }, 600, true, 0},
      {"readers", [](Event* e) { setbit(&e->readers, 3); }, 600, true, 0},
      {"changers", [](Event* e) { setbit(&e->changers, 3); }, 600, true, 0},
      {"invitees, stored newer", [](Event* e) { setbit(&e->invitees, 3); }, 400, false, 1},
      {"readers, stored newer", [](Event* e) { setbit(&e->readers, 3); }, 400, false, 1},
      {"no invitees in the incoming copy",
       [](Event* e) {
         freebits(&e->invitees);
         setbit(&e->readers, 3);
       },
       600, false, 0},
      {"no invitees, stored newer",
       [](Event* e) {
         freebits(&e->invitees);
         setbit(&e->readers, 3);
       },
       400, false, 0},
      {"the same users, stored newer", [](Event* e) { setbit(&e->readers, 4); }, 400, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No copy for far in the incoming version, so only this step marks far's copy.
    std::unique_ptr<Event> incoming = version({"main", "near"}, c.incomingModified);
    c.change(incoming.get());
    std::unique_ptr<Event> stored = version({"main", "far"}, 500);
    setbit(&stored->readers, 4);
    std::unique_ptr<Event> res = merge(incoming.get(), stored.get());
    ASSERT_NE(res, nullptr);
    const Event* from = c.taken ? incoming.get() : stored.get();
    EXPECT_EQ(diffbits(&res->invitees, &from->invitees), 0);
    EXPECT_EQ(diffbits(&res->readers, &from->readers), 0);
    EXPECT_EQ(diffbits(&res->changers, &from->changers), 0);
    EXPECT_EQ(copyNamed(res.get(), "far")->changedElsewhere, c.senderMark);
  }
}

// An invitee of "main" answered the old times while the organiser of "far"
// moved the item. The answers given to the old times do not survive the move
// on either side: taken here from the newer, moved version; an older move is
// not taken, and far is sent the newer version back.
TEST_F(EvMergeTest, AMoveTakesTheLocalCopysAnswersWithIt) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;  // to every record of the incoming version
    std::int32_t incomingModified;       // the stored version was changed at 500
    bool accepted;                       // the local invitee's answer in the result
    bool declined;
    int senderMark;
  };
  const auto moved = [](Event* e) {
    e->start.seconds += 3600;
    e->end.seconds += 3600;
  };
  const Case cases[] = {
      {"moved, incoming newer", moved, 600, false, false, 0},
      {"lengthened, incoming newer", [](Event* e) { e->end.seconds += 1800; }, 600, false, false,
       0},
      {"moved with the answer kept there",
       [&](Event* e) {
         moved(e);
         setbit(&e->declined, 2);
       },
       600, false, true, 0},
      {"moved, stored newer", moved, 400, true, false, 1},
      {"retitled, incoming newer", [](Event* e) { e->title = "Budget 2"; }, 600, true, false, 0},
      {"not changed, incoming newer", [](Event*) {}, 600, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> incoming = version({"main", "far"}, c.incomingModified);
    for (Event* e = incoming.get(); e != nullptr; e = e->nextCopy.get()) c.change(e);
    setbit(&copyNamed(incoming.get(), "far")->accepted, 1);
    std::unique_ptr<Event> stored = version({"main", "far"}, 500);
    setbit(&stored->accepted, 2);
    std::unique_ptr<Event> res = merge(incoming.get(), stored.get());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(testbit(&res->accepted, 2), c.accepted);
    EXPECT_EQ(testbit(&res->declined, 2), c.declined);
    EXPECT_EQ(copyNamed(res.get(), "far")->changedElsewhere, c.senderMark);
  }
}

// Far's invitee answered on far's copy while the item was changed here later.
// An answer changes no modified time, so far's version is the older one: the
// newer version here still takes the answer given there (and goes back to far
// with it), unless the change here is a move, which reset the answers given
// to the old times. Before, the answer stayed in far alone, for good.
TEST_F(EvMergeTest, ANewerChangeHereKeepsTheAnswersGivenOnTheSendersCopy) {
  struct Case {
    const char* name;
    std::function<void(Event*)> change;  // to every record of the stored version
    bool accepted;                       // far's invitee's answer in the result
  };
  const Case cases[] = {
      {"retitled here", [](Event* e) { e->title = "Budget 2"; }, true},
      {"one more invitee here", [](Event* e) { setbit(&e->invitees, 3); }, true},
      {"moved here",
       [](Event* e) {
         e->start.seconds += 3600;
         e->end.seconds += 3600;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> incoming = version({"main", "far"}, 500);
    setbit(&copyNamed(incoming.get(), "far")->accepted, 1);
    std::unique_ptr<Event> stored = version({"main", "far"}, 600);
    for (Event* e = stored.get(); e != nullptr; e = e->nextCopy.get()) c.change(e);
    std::unique_ptr<Event> res = merge(incoming.get(), stored.get());
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(testbit(&copyNamed(res.get(), "far")->accepted, 1), c.accepted);
    EXPECT_EQ(copyNamed(res.get(), "far")->changedElsewhere, 1);
    EXPECT_EQ(res->title, stored->title);
    EXPECT_EQ(res->start.seconds, stored->start.seconds);
  }
}

TEST_F(EvMergeTest, MissingVersions) {
  std::unique_ptr<Event> stored = version({"main", "far"}, 500);
  EXPECT_EQ(evmerge(far_, main_, stored.get(), nullptr), nullptr);
  std::unique_ptr<Event> res = evmerge(far_, main_, nullptr, stored.get());
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(evdiffer(res.get(), stored.get()), 0);
  EXPECT_NE(res.get(), stored.get());
}

TEST_F(CopyChainDomainsTest, MakeNewPreparesAChainForStoringAsANewItem) {
  for (const char* name : {"ann", "bob", "cy", "dee"})
    setbit(main_->allUsers.get(), adduserentry(name, name, "", ""));
  SetLoginUser(0);
  // Anybody schedules into the calendars here but bob's, which only cy may.
  std::unique_ptr<Event> site = evnew();
  site->owner = OWNER_ALL;
  AddToDat(main_, site.get());
  std::unique_ptr<Event> bob = evnew();
  bob->owner = 1;
  bob->declined = setOf({2});
  AddToDat(main_, bob.get());
  resetNextTodoStartForTesting();

  std::unique_ptr<Event> chain = chainOf({"", "far", "elsewhere"});
  const std::int32_t oldId = chain->id;
  int n = 0;
  for (Event* e = chain.get(); e != nullptr; e = e->nextCopy.get(), ++n) {
    e->type = ITEM_TODO;
    e->owner = n + 1;
    e->invitees = setOf({0, 1, 2, 5});
    for (UserSet* set : {&e->accepted, &e->declined, &e->seen, &e->uninterested, &e->extraSet})
      *set = setOf({1});
    e->completions.push_back({1, {1700000000, 0, 0}});
    e->start = {1700000000, 0, 0};
  }
  evmakenew(chain.get(), 124, 2, 12);  // 13 March 2024

  struct Want {
    std::int32_t owner;
    std::vector<int> invitees;
    std::vector<int> accepted;
  };
  const Want want[] = {
      {0, {0, 2}, {0}},        // the main database: bob left out, ann owns it
      {-1, {0, 1, 2, 5}, {}},  // no permissions known there: all kept
      {-1, {0, 1, 2, 5}, {}},  // an unknown database
  };
  const Event* e = chain.get();
  for (const Want& w : want) {
    ASSERT_NE(e, nullptr);
    SCOPED_TRACE(e->database);
    EXPECT_EQ(e->owner, w.owner);
    EXPECT_NE(e->id, oldId);
    EXPECT_EQ(e->id, chain->id);
    EXPECT_EQ(testing::membersOf(e->invitees), w.invitees);
    EXPECT_EQ(testing::membersOf(e->accepted), w.accepted);
    for (const UserSet* set : {&e->declined, &e->seen, &e->uninterested, &e->extraSet})
      EXPECT_EQ(countbits(set), 0);
    EXPECT_TRUE(e->completions.empty());
    // Every copy has the new to-do's default time.
    EXPECT_EQ(e->start.seconds, chain->start.seconds);
    EXPECT_EQ(e->end.seconds, chain->end.seconds);
    e = e->nextCopy.get();
  }
  TimeRange slot;
  Range6To12(&slot, 124, 2, 12);
  EXPECT_EQ(chain->start.seconds, slot.start.seconds + 1);
  EXPECT_EQ(chain->end.seconds, slot.end.seconds);
  resetNextTodoStartForTesting();
}

}  // namespace
}  // namespace tallro
