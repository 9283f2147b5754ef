/*
 * Checks how attribute names are compared, joined, read from the names file and used to search for
 * users. The comparison and joining tests work on plain values; the others first build a
 * UserInfoDomain, which the lookups then use without being handed it. Throughout, a failed read
 * must stay distinct from an empty answer: lookups give nullopt and the search a null pointer.
 */
#include "directory/user_attributes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/user_sets.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/user_info_domain.h"

namespace tallro {
namespace {

using namespace testing;  // NOLINT: the fixture's user names

using Names = std::vector<std::string>;

TEST(UserAttributesTest, HasAllAttributes) {
  struct Case {
    const char* name;
    Names held;
    Names wanted;
    int want;
  };
  const Case cases[] = {
      {"nothing wanted", {}, {}, 1},
      {"nothing wanted of a holder", {"a"}, {}, 1},
      {"one of one", {"a"}, {"a"}, 1},
      {"all of several, any order", {"c", "a", "b"}, {"b", "c"}, 1},
      {"one missing", {"a", "b"}, {"a", "x"}, 0},
      {"nothing held", {}, {"a"}, 0},
      {"names compare whole", {"fire warden"}, {"fire"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasAllAttributes(c.held, c.wanted), c.want);
  }
}

TEST(UserAttributesTest, SingleAndJoined) {
  EXPECT_EQ(IsSingleAttribute("driver"), 1);
  EXPECT_EQ(IsSingleAttribute(""), 1);
  EXPECT_EQ(IsSingleAttribute("driver,medic"), 0);
  // A null name becomes an empty entry, and commas stand only between entries: four entries give
  // three commas, the last one before the empty fourth.
  const char* const names[] = {"a", nullptr, "c", nullptr};
  EXPECT_EQ(JoinAttributes(names), "a,,c,");
  EXPECT_EQ(JoinAttributes({}), "");
}

TEST(UserAttributesTest, NamesFileGivesItsFirstLine) {
  UserInfoDomain domain;
  EXPECT_EQ(AttributesFilePath(), "db/database/attributes");
  // The fallback "(failed)" differs from the expected empty value, so a nullopt cannot pass for a
  // missing file.
  EXPECT_EQ(ReadAttributeNames().value_or("(failed)"), "");  // no file
  EXPECT_EQ(AttributeNameList().value_or(Names{"(failed)"}), Names{});

  // The raw line keeps the space before "fire warden"; the split list drops it.
  writeFile(domain.path("db/database/attributes"), "driver,medic, fire warden\nignored,line\n");
  EXPECT_EQ(ReadAttributeNames().value_or("(failed)"), "driver,medic, fire warden");
  EXPECT_EQ(AttributeNameList().value_or(Names{"(failed)"}),
            (Names{"driver", "medic", "fire warden"}));

  std::filesystem::remove(domain.path("db/database/attributes"));
  // A directory under the file's name makes the read fail although the path exists.
  std::filesystem::create_directory(domain.path("db/database/attributes"));
  EXPECT_EQ(ReadAttributeNames(), std::nullopt);  // unreadable is not "no names"
  EXPECT_EQ(AttributeNameList(), std::nullopt);
}

TEST(UserAttributesTest, UsersHoldingEveryWantedAttribute) {
  UserInfoDomain domain;
  domain.setUserinfo(
      "\nsmith:\tattributes=fire,first aid\ncarol:\tattributes=fire\n"
      "alice:\tattributes=driver,first aid,fire\n,room:\tpasswd=\n");
  EXPECT_EQ(UserAttributeList(SMITH).value_or(Names{"(failed)"}), (Names{"fire", "first aid"}));
  // The room has a password line but no attributes, which gives an empty list and not nullopt.
  EXPECT_EQ(UserAttributeList(ROOM).value_or(Names{"(failed)"}), Names{});

  setdbdomname(domain.main(), "home");
  std::unique_ptr<DomainUserSet> everyone = NewDomainUserSet();
  for (int user = SMITH; user <= EVE; ++user) setbit(&everyone->set, user);
  // A node of a domain not known here is passed over.
  setbit(&GetDomainUserSetNode(everyone.get(), "elsewhere")->set, 0);
  struct Case {
    const char* request;
    std::vector<int> want;
  };
  // Each name in a request must be held, in whatever order: carol has only "fire", so "fire,first
  // aid" leaves her out. The empty request still passes over users without attributes, though
  // HasAllAttributes accepts an empty wanted list for anyone.
  const Case cases[] = {
      {"fire,first aid", {SMITH, BOB}},  // "alice" is bob's login
      {"fire", {SMITH, BOB, CAROL}},
      {"driver", {BOB}},
      {"", {SMITH, BOB, CAROL}},  // everyone who holds any
      {"pilot", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::unique_ptr<DomainUserSet> found = FindUsersWithAttributes(c.request, everyone.get());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->domain, "home");
    EXPECT_EQ(membersOf(found->set), c.want);
    EXPECT_EQ(found->next, nullptr);
  }
}

TEST(UserAttributesTest, UnreadableRecordsGiveNoAnswer) {
  RemoteCalls calls;
  // An answer left at its defaults counts as a failed read. The handler must be set before calls
  // is moved into the domain.
  calls.RemReadArray = [](dbdom*, const std::string&) { return RemoteAnswer<std::string>{}; };
  UserInfoDomain domain(std::move(calls));
  dbdom* remote = domain.another("calhost:2");
  // Makes the remote domain the main one, so that the lookups below go through RemReadArray.
  initdbdoms(remote);
  std::unique_ptr<DomainUserSet> users = NewDomainUserSet();
  setbit(&users->set, SMITH);
  // Null means the records could not be read; a request nobody meets gives a node with an empty
  // set instead.
  EXPECT_EQ(FindUsersWithAttributes("fire", users.get()), nullptr);
  EXPECT_EQ(UserAttributeList(SMITH), std::nullopt);
  EXPECT_EQ(ReadAttributeNames(), std::nullopt);
}

}  // namespace
}  // namespace tallro
