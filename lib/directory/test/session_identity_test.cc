/*
 * Checks the session's login, proxy and browsed users, and the names, titles, user sets and
 * personal directory derived from them. That identity is process-wide state, read through free
 * functions, while user rows and sets belong to domains held in slots such as current, main, login
 * and home. Each test therefore fills the slots first, then sets users by id, then compares the
 * answers. Several tests swap a slot in between, to show which answers follow a name into another
 * domain and which follow the id.
 */
#include "directory/session_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_env.h"

namespace tallro {
namespace {

using testing::ScopedDomains;
using testing::ScopedEnv;

// A domain with users u0..u5 (u1 "Ann Able" by full name; u3 and u5 are
// resources; u2 an administrator), current in all five slots.
class SessionIdentityTest : public ::testing::Test {
 protected:
  SessionIdentityTest() {
    // The remembered ids and names outlive a fixture object, so they are cleared both here and in
    // the destructor; otherwise one test's login would show up in the next.
    ResetSessionIdentityForTesting();
    d_ = newdbdom("db/database");
    // Must come before the adduserentry calls, which take no domain and add their rows to the
    // current one.
    initdbdoms(d_);
    for (int i = 0; i < 6; ++i) {
      const std::string name = "u" + std::to_string(i);
      const bool resource = i == 3 || i == 5;
      int id =
          adduserentry(name.c_str(), resource ? "" : name.c_str(), "", i == 1 ? "Ann Able" : "");
      setbit(d_->allUsers.get(), id);
      // Each user is in allUsers and in just one of resources and loginUsers; the expected counts
      // of 6 and the UserKinds table depend on this.
      setbit(resource ? d_->resources.get() : d_->loginUsers.get(), id);
    }
    setbit(d_->administrators.get(), 2);
  }
  ~SessionIdentityTest() override { ResetSessionIdentityForTesting(); }

  // As a member it is constructed before the constructor body runs, so it is already in place when
  // newdbdom is called.
  ScopedDomains domains_;
  dbdom* d_ = nullptr;
};

TEST_F(SessionIdentityTest, SettersRememberIdAndName) {
  EXPECT_EQ(GetLoginUser(), -1);
  EXPECT_EQ(GetLoginUserName(), nullptr);
  SetLoginUser(-5);  // ignored
  EXPECT_EQ(GetLoginUser(), -1);
  SetLoginUser(2);
  // Repeated now that a user is set: a negative id must leave 2 in place, not clear it.
  SetLoginUser(-5);
  EXPECT_EQ(GetLoginUser(), 2);
  EXPECT_STREQ(GetLoginUserName(), "u2");
  SetProxyUser(4);
  EXPECT_STREQ(GetProxyUserName(), "u4");
  EXPECT_EQ(GetEffectiveUser(), 4);
  SetProxyUser(40);  // no such row: the table's "(null)"
  EXPECT_STREQ(GetProxyUserName(), "(null)");
}

TEST_F(SessionIdentityTest, FreeingTheStaticsForgetsTheLoginNameAndTheSharedSets) {
  SetLoginUser(2);
  ASSERT_EQ(CountAllUsers(), 6);
  FreeIdentityStatics();
  EXPECT_EQ(GetLoginUserName(), nullptr);
  EXPECT_EQ(GetLoginUser(), 2);  // the id stays; only the remembered name goes
  EXPECT_EQ(CountAllUsers(), 6);
}

TEST_F(SessionIdentityTest, EffectiveUserIsTheProxyWhenThereIsOne) {
  SetLoginUser(2);
  EXPECT_EQ(GetEffectiveUser(), 2);
  SetProxyUser(4);
  EXPECT_EQ(GetEffectiveUser(), 4);
  // Row 0 is a real user, so a proxy of 0 has to count as present; only a negative id can mean
  // none.
  SetProxyUser(0);
  EXPECT_EQ(GetEffectiveUser(), 0);
}

TEST_F(SessionIdentityTest, BrowsedUser) {
  SetLoginUser(2);
  SetProxyUser(4);
  struct Case {
    int set;
    int wantId;
    const char* wantName;
  };
  // Choosing the login user (2) or the proxy (4) clears the browsed user, and so does -1, which
  // SetLoginUser would ignore.
  const Case cases[] = {
      {1, 1, "u1"}, {2, -1, nullptr}, {4, -1, nullptr}, {-1, -1, nullptr}, {5, 5, "u5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // Start from a browsed user, so that a call that clears can be told from one that does
    // nothing.
    SetBrowsedUser(5);
    SetBrowsedUser(c.set);
    EXPECT_EQ(GetBrowsedUser(), c.wantId);
    if (c.wantName == nullptr) {
      EXPECT_EQ(GetBrowsedUserName(), nullptr);
    } else {
      EXPECT_STREQ(GetBrowsedUserName(), c.wantName);
    }
  }
}

TEST_F(SessionIdentityTest, BrowsedUserIsLookedUpByNameInTheCurrentDomain) {
  SetBrowsedUser(5);
  dbdom* other = newdbdom("other");
  {
    CurrentDomainScope scope(other);
    EXPECT_EQ(GetBrowsedUser(), -1);  // not in that table
    adduserentry("x", "", "", "");
    adduserentry("u5", "", "", "");
    // "x" took row 0, so "u5" is row 1 here; the id 5 given earlier plays no part.
    EXPECT_EQ(GetBrowsedUser(), 1);
  }
  EXPECT_EQ(GetBrowsedUser(), 5);
}

TEST_F(SessionIdentityTest, WithoutCurrentDomainNoNameIsRemembered) {
  SetLoginUser(3);
  initdbdoms(nullptr);
  // The name "u3" remembered for the earlier login must go too, or it would be paired with id 1.
  SetLoginUser(1);
  EXPECT_EQ(GetLoginUser(), 1);
  EXPECT_EQ(GetLoginUserName(), nullptr);
  EXPECT_EQ(CountAllUsers(), 0);
}

TEST_F(SessionIdentityTest, ReResolveFollowsTheNames) {
  SetLoginUser(1);
  SetProxyUser(2);
  SetBrowsedUser(3);
  dbdom* other = newdbdom("other");
  initdbdoms(other);
  // Added in the opposite order to d_, so that the rows differ: "u2" moves from row 2 to row 0.
  adduserentry("u2", "", "", "");
  adduserentry("u1", "", "", "");
  ReResolveIdentity();
  EXPECT_EQ(GetLoginUser(), 1);     // "u1" is row 1 there
  EXPECT_EQ(GetProxyUser(), 0);     // "u2" is row 0
  EXPECT_EQ(GetBrowsedUser(), -1);  // "u3" is not there; its id stays by name
  EXPECT_STREQ(GetBrowsedUserName(), "u3");
}

TEST_F(SessionIdentityTest, IsProxyFor) {
  dbdom* home = newdbdom("home");
  struct Case {
    const char* name;
    int login;
    int proxy;
    dbdom* homeSlot;
    int user;
    int want;
  };
  const Case cases[] = {
      {"not the proxy", 1, 2, nullptr, 1, 0},
      {"proxy, not login", 1, 2, nullptr, 2, 1},
      {"both, main is home", 2, 2, nullptr, 2, 0},
      {"both, main is login and not home", 2, 2, home, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so each must undo the identity and the slots left by the row
    // before.
    ResetSessionIdentityForTesting();
    initdbdoms(d_);
    SetLoginUser(c.login);
    SetProxyUser(c.proxy);
    if (c.homeSlot) {
      // main = login = d_, home = another record
      initdbdoms(c.homeSlot);
      selectlogindbdom(d_);
    }
    EXPECT_EQ(IsProxyFor(c.user), c.want);
    EXPECT_EQ(IsLoginUser(c.login), 1);
  }
}

TEST_F(SessionIdentityTest, CalendarTitles) {
  dbdom* other = newdbdom("home");
  struct Case {
    const char* name;
    int login;
    int proxy;
    bool homeElsewhere;
    std::uint8_t homeKind;
    int user;
    std::string want;
  };
  const Case cases[] = {
      {"own calendar", 1, -1, false, DBDOM_OTHER, 1, "Ann Able"},
      {"own calendar, proxy is self", 1, 1, false, DBDOM_OTHER, 1, "Ann Able"},
      {"someone else's", 1, -1, false, DBDOM_OTHER, 4, "Calendar for u4"},
      {"login while acting for another", 1, 4, false, DBDOM_OTHER, 1, "Calendar for Ann Able"},
      {"acting as agent", 1, 4, false, DBDOM_OTHER, 4, "Agent for u4"},
      {"acting in a web agent", 1, 4, true, DBDOM_WEBAGENT, 4, "Proxy for u4"},
      {"web agent home, not a proxy", 1, -1, true, DBDOM_WEBAGENT, 4, "Calendar for u4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetSessionIdentityForTesting();
    initdbdoms(d_);
    // Only matters in rows with homeElsewhere; in the others this domain is in no slot.
    other->kind = c.homeKind;
    if (c.homeElsewhere) {
      initdbdoms(other);
      selectlogindbdom(d_);
    }
    // Set after the slots are arranged, since the name is looked up at this point and `other` has
    // no users.
    SetLoginUser(c.login);
    SetProxyUser(c.proxy);
    EXPECT_EQ(MakeCalendarTitle(c.user), c.want);
  }
  // The last row left `other` as home. User 1 shows the full name; user 0 has none and falls back
  // to "u0".
  initdbdoms(d_);
  EXPECT_EQ(DupDisplayName(1), "Ann Able");
  EXPECT_EQ(DupDisplayName(0), "u0");
}

TEST_F(SessionIdentityTest, AllUsersIsACopyOfTheCurrentDomainsSetForTheCaller) {
  UserSet first = GetAllUsers();
  EXPECT_EQ(countbits(&first), 6);
  // The caller's own: changing it leaves the domain alone.
  setbit(&first, 9);
  EXPECT_FALSE(testbit(d_->allUsers.get(), 9));
  dbdom* other = newdbdom("other");
  setbit(other->allUsers.get(), 7);
  {
    CurrentDomainScope scope(other);
    const UserSet second = GetAllUsers();
    EXPECT_EQ(countbits(&second), 1);
    EXPECT_TRUE(testbit(&second, 7));
    EXPECT_EQ(CountAllUsers(), 1);
    // A later call leaves an earlier result as it was.
    EXPECT_EQ(countbits(&first), 7);
    EXPECT_FALSE(testbit(&first, 7));
  }
  // Unlike GetAllUsers, this hands out the domain's own set, so a change made through it would
  // change the domain.
  EXPECT_EQ(GetDomainAllUsers(other), other->allUsers.get());
  EXPECT_EQ(CountDomainAllUsers(other), 1);
  EXPECT_EQ(CountDomainAllUsers(d_), 6);
  EXPECT_EQ(GetDomainAllUsers(nullptr), nullptr);

  // Without a current domain there are no users, not the last domain's.
  initdbdoms(nullptr);
  const UserSet none = GetAllUsers();
  EXPECT_EQ(countbits(&none), 0);
  EXPECT_EQ(CountAllUsers(), 0);
}

TEST_F(SessionIdentityTest, UserKinds) {
  struct Case {
    int user;
    int resource;
    int login;
    int admin;
  };
  // User 9 is in no set and must get 0 from all three questions.
  const Case cases[] = {{0, 0, 1, 0}, {2, 0, 1, 1}, {3, 1, 0, 0}, {5, 1, 0, 0}, {9, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(IsResourceUser(c.user), c.resource);
    EXPECT_EQ(IsLoginAccountUser(c.user), c.login);
    EXPECT_EQ(IsAdministrator(c.user), c.admin);
  }
  EXPECT_EQ(GetResourceUsers(), d_->resources.get());
  EXPECT_EQ(GetAdministrators(), d_->administrators.get());
}

TEST_F(SessionIdentityTest, NoAdministratorWhileHomeIsElsewhere) {
  dbdom* other = newdbdom("home");
  initdbdoms(other);
  selectdbdom(d_);  // current, main, second; home stays `other`
  // User 2 is in d_'s administrators and passes in UserKinds, where d_ is also home; here even
  // that user is refused.
  for (int user = 0; user < 6; ++user) EXPECT_EQ(IsAdministrator(user), 0) << user;
}

TEST_F(SessionIdentityTest, PersonalFilesDir) {
  // The old content shows that the result replaces the string and is not appended to it.
  std::string dir = "junk";
  {
    ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(PersonalFilesDir(&dir), 0);
    EXPECT_EQ(dir, "/home/ann/.tallyra/");
  }
  {
    ScopedEnv home("HOME", nullptr);
    PersonalFilesDir(&dir);
    EXPECT_EQ(dir, "");
    setserverdb(d_, 77);
    PersonalFilesDir(&dir);
    // Matches the directory part of d_'s name, "db/database", and has no closing slash, unlike the
    // HOME form.
    EXPECT_EQ(dir, "./db");
  }
}

}  // namespace
}  // namespace tallro
