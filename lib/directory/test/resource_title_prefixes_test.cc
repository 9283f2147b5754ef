// Meeting titles prefixed with their resources: old prefixes found and
// removed, the new one put in front, each record in its own database's names,
// and a second rewrite changing nothing.
#include "directory/resource_title_prefixes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/notice_site.h"
#include "testsupport/scoped_domains.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::installSiteUsers;
using testing::setOf;

// Rows of the two databases. Resources are the users without a login. Bob and
// bobby share a full name, so from bobby on the rows of west's alias table
// are one behind its user rows.
enum WestUser : int { kSmith, kBob, kBobby, kRoom1, kBeamer, kHall };
// The numbers overlap with west's on purpose: row 1 is the resource lab here and the ordinary user
// bob there, so names looked up in the wrong database show at once.
enum EastUser : int { kIvy, kLab, kProjector };

// User name, login, an unused column here, and full name. The rooms have an empty login, which
// makes them resources; beamer has no full name either, so its prefix has to fall back on the user
// name.
constexpr const char* kWest =
    "smith,smith,,Ann Smith\n"
    "bob,bob,,Bob Jones\n"
    "bobby,bobby,,Bob Jones\n"
    "room1,,,Room One\n"
    "beamer\n"
    "hall,,,Great Hall\n";
constexpr const char* kEast =
    "ivy,ivy,,Ivy East\n"
    "lab,,,East Lab\n"
    "projector\n";

// Two databases with users of their own, west being the main and current one. Records refer to a
// database by name, so both need one.
class ResourceTitlePrefixesTest : public ::testing::Test {
 protected:
  ResourceTitlePrefixesTest() {
    west_ = newdbdom(domains_.path("db/database"));
    setdbdomname(west_, "west");
    initdbdoms(west_);
    east_ = newdbdom("");
    setdbdomname(east_, "east");
    setdbdomhost(east_, "easthost");
    installSiteUsers(west_, kWest);
    installSiteUsers(east_, kEast);
  }

  // An empty database name puts the record in the current database, west. The invitees are row
  // numbers and mean nothing without that database.
  static std::unique_ptr<Event> meeting(const std::string& title, std::vector<int> invitees,
                                        const char* database = "",
                                        std::uint16_t type = ITEM_EVENT) {
    std::unique_ptr<Event> e = evnew();
    e->type = type;
    e->title = title;
    e->invitees = setOf(invitees);
    e->database = database;
    return e;
  }

  testing::ScopedDomains domains_;
  dbdom* west_ = nullptr;
  dbdom* east_ = nullptr;
};

// Each title is rewritten twice and must come out the same, since a rewrite first takes off the
// prefix that an earlier one put there.
TEST_F(ResourceTitlePrefixesTest, RewritesAndRewritesAgainToTheSame) {
  struct Case {
    const char* name;
    const char* title;
    std::vector<int> invitees;
    const char* database;
    std::uint16_t type;
    const char* want;
  };
  // An old prefix is recognised by its names. In "Budget, bob: notes" the piece after the comma is
  // a user, so all up to the colon goes and "notes" is left; "Agenda, draft: x" names nobody and
  // stays. In "Talk in Great Hall: notes" only the name and colon go, leaving "Talk in notes" to
  // get the new prefix.
  const Case cases[] = {
      {"resources in front, full names where known",
       "Budget review",
       {kSmith, kRoom1, kBeamer},
       "",
       ITEM_EVENT,
       "Room One, beamer: Budget review"},
      {"no resource invited", "Budget review", {kSmith, kBob}, "", ITEM_EVENT, "Budget review"},
      {"the old prefix is not repeated",
       "Room One: Budget",
       {kRoom1},
       "",
       ITEM_EVENT,
       "Room One: Budget"},
      {"a resource left",
       "Room One, beamer: Budget",
       {kRoom1, kSmith},
       "",
       ITEM_EVENT,
       "Room One: Budget"},
      {"a resource added",
       "Room One: Budget",
       {kRoom1, kHall},
       "",
       ITEM_EVENT,
       "Room One, Great Hall: Budget"},
      {"every resource left", "Room One, beamer: Budget", {kSmith}, "", ITEM_EVENT, "Budget"},
      {"an old prefix by user name", "room1: Budget", {kBeamer}, "", ITEM_EVENT, "beamer: Budget"},
      {"a resource's name alone", "Room One", {kRoom1}, "", ITEM_EVENT, "Room One: "},
      {"a resource's name alone, none invited", "beamer", {}, "", ITEM_EVENT, ""},
      {"an ordinary user after a comma", "Budget, bob: notes", {}, "", ITEM_EVENT, "notes"},
      {"an ordinary user's full name after a comma",
       "Budget, Bob Jones: notes",
       {kHall},
       "",
       ITEM_EVENT,
       "Great Hall: notes"},
      {"text before a resource in the first piece stays",
       "Talk in Great Hall: notes",
       {kHall},
       "",
       ITEM_EVENT,
       "Great Hall: Talk in notes"},
      {"a colon that is no prefix",
       "Agenda: item 1",
       {kRoom1},
       "",
       ITEM_EVENT,
       "Room One: Agenda: item 1"},
      {"pieces naming nobody", "Agenda, draft: x", {}, "", ITEM_EVENT, "Agenda, draft: x"},
      {"names are exact", "room one: x", {}, "", ITEM_EVENT, "room one: x"},
      {"a blank before the colon", "Room One : x", {}, "", ITEM_EVENT, "Room One : x"},
      {"leading colons skipped", "::Room One: x", {kBeamer}, "", ITEM_EVENT, "beamer: x"},
      {"only colons", ":::", {kBeamer}, "", ITEM_EVENT, "beamer: :::"},
      {"an empty title", "", {kRoom1}, "", ITEM_EVENT, "Room One: "},
      {"a to-do keeps its title", "Room One: Budget", {kBeamer}, "", ITEM_TODO, "Room One: Budget"},
      {"a reminder keeps its title", "Budget", {kBeamer}, "", ITEM_REMINDER, "Budget"},
      // East's row 1 is a resource, west's an ordinary user.
      {"a record of another database in its names",
       "Sync",
       {kIvy, kLab, kProjector},
       "east",
       ITEM_EVENT,
       "East Lab, projector: Sync"},
      {"its old prefix in its names",
       "East Lab, projector: Sync",
       {kIvy},
       "east",
       ITEM_EVENT,
       "Sync"},
      {"the other database's names are not this one's",
       "Room One: Sync",
       {kLab},
       "east",
       ITEM_EVENT,
       "East Lab: Room One: Sync"},
      {"the main database by name", "Sync", {kBob, kHall}, "west", ITEM_EVENT, "Great Hall: Sync"},
      {"an unknown database reads as the current one",
       "Sync",
       {kBob, kHall},
       "nowhere",
       ITEM_EVENT,
       "Great Hall: Sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = meeting(c.title, c.invitees, c.database, c.type);
    // -1 stands for no extra user.
    PrefixTitleWithUsers(item.get(), -1);
    EXPECT_EQ(item->title, c.want);
    PrefixTitleWithUsers(item.get(), -1);
    EXPECT_EQ(item->title, c.want) << "a second rewrite";
    // Names for an east record come from east, but west must be the current database again
    // afterwards.
    EXPECT_EQ(curdbdom(), west_);
  }
  // A null record is accepted; the test is that the call returns.
  PrefixTitleWithUsers(nullptr, -1);
}

// Only the record given is rewritten, from its own invitees: the resources
// of the other databases' copies are theirs to show.
TEST_F(ResourceTitlePrefixesTest, OneRecordOfAChain) {
  std::unique_ptr<Event> item = meeting("Sync", {kSmith, kRoom1});
  // The copy is handed over to the chain, and the plain pointer returned is good for as long as
  // item lives.
  Event* east = appendCopy(item.get(), meeting("Sync", {kLab}, "east"));
  PrefixTitleWithUsers(item.get(), -1);
  EXPECT_EQ(item->title, "Room One: Sync");
  EXPECT_EQ(east->title, "Sync");
  PrefixTitleWithUsers(east, -1);
  EXPECT_EQ(east->title, "East Lab: Sync");
}

TEST_F(ResourceTitlePrefixesTest, TheExtraUserCountsOnlyAsAnInvitedResource) {
  struct Case {
    const char* name;
    std::int32_t extra;
    const char* want;
  };
  // The expected title is the same in each row: the extra user neither adds a prefix of his own
  // nor gets in the way of the invited ones. Row 40 lies beyond west's six users and must be
  // ignored.
  const Case cases[] = {
      {"none", -1, "Room One: Sync"},
      {"an invited resource", kRoom1, "Room One: Sync"},
      {"a resource not invited", kBeamer, "Room One: Sync"},
      {"an ordinary user", kSmith, "Room One: Sync"},
      {"no such user", 40, "Room One: Sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = meeting("Sync", {kSmith, kRoom1});
    PrefixTitleWithUsers(item.get(), c.extra);
    EXPECT_EQ(item->title, c.want);
  }
}

// The user given only decides whether the title is rewritten; the prefix still comes from the
// invitees. With beamer as the user and Room One invited, the title becomes "Room One: Sync".
TEST_F(ResourceTitlePrefixesTest, ForAResourceOnly) {
  struct Case {
    const char* name;
    std::int32_t user;
    const char* database;
    const char* want;
  };
  // In the last row, kLab is 1, which is the ordinary user bob in west. The title changes only if
  // the user is looked up in the record's database.
  const Case cases[] = {
      {"a resource", kBeamer, "", "Room One: Sync"},
      {"an ordinary user", kBob, "", "Sync"},
      {"nobody", -1, "", "Sync"},
      {"a resource of the record's database", kLab, "east", "East Lab: Sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = meeting(
        "Sync", *c.database ? std::vector<int>{kLab} : std::vector<int>{kRoom1}, c.database);
    PrefixTitleForResource(item.get(), c.user);
    EXPECT_EQ(item->title, c.want);
  }
  // A to-do keeps its title even when the user is a resource and another one is invited.
  std::unique_ptr<Event> todo = meeting("Sync", {kRoom1}, "", ITEM_TODO);
  PrefixTitleForResource(todo.get(), kBeamer);
  EXPECT_EQ(todo->title, "Sync");
  PrefixTitleForResource(nullptr, kBeamer);
}

// The list mixes the cases: a meeting to prefix, a to-do to leave alone, an old prefix with no
// resource invited any more, which is only taken off, and a record that needs east's names.
TEST_F(ResourceTitlePrefixesTest, EveryMeetingOfAList) {
  ItemList list;
  list.append(meeting("A", {kRoom1}));
  list.append(meeting("B", {kRoom1}, "", ITEM_TODO));
  list.append(meeting("Room One: C", {}));
  list.append(meeting("D", {kLab}, "east"));
  PrefixTitlesOfList(&list);
  EXPECT_EQ(testing::titlesOf(list),
            (std::vector<std::string>{"Room One: A", "B", "C", "East Lab: D"}));
  // Running over the list again must not add a second prefix.
  PrefixTitlesOfList(&list);
  EXPECT_EQ(testing::titlesOf(list),
            (std::vector<std::string>{"Room One: A", "B", "C", "East Lab: D"}));
  PrefixTitlesOfList(nullptr);
}

}  // namespace
}  // namespace tallro
