// The copy-chain operations that work with domains and the acting user.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "directory/session_identity.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/random.h"
#include "store/test/item_fixtures.h"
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

}  // namespace
}  // namespace tallro
