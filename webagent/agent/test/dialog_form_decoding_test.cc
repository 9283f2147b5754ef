#include "webagent/core/dialog_form_decoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directory/domain_user_sets.h"
#include "directory/groups.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_env.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_zone.h"

namespace tallro::webagent {
namespace {

using tallro::testing::ScopedDomains;
using tallro::testing::ScopedEnv;

// The users of a list's node for a database (nullptr: the first node), as
// their indices joined by commas.
std::string members(const DomainUserSet* list, const char* database = nullptr) {
  const DomainUserSet* node = FindDomainUserSetNode(list, database);
  std::string text;
  if (node == nullptr) return text;
  for (int i = 0; i < nbits(&node->set); ++i) {
    if (testbit(&node->set, i) == 0) continue;
    if (!text.empty()) text += ",";
    text += std::to_string(i);
  }
  return text;
}

// The home database "home" with users ann (0), bob (1) and cid (2); "Sales"
// with carl (0). Every request passes its session set-up.
class DialogFormDecodingTest : public ::testing::Test {
 protected:
  DialogFormDecodingTest() {
    home_ = newdbdom("db/database");
    setdbdomname(home_, "home");
    initdbdoms(home_);
    adduserentry("ann", "ann", "", "");
    adduserentry("bob", "bob", "", "");
    adduserentry("cid", "cid", "", "");
    sales_ = newdbdom("");
    setdbdomname(sales_, "Sales");
    {
      const CurrentDomainScope scope(sales_);
      adduserentry("carl", "carl", "", "");
    }
    everyone(home_, 3);
    everyone(sales_, 1);
    saveAgentZone();
    setSessionSetupForTesting([](DecodedRequest&) { return 0; });
  }
  ~DialogFormDecodingTest() override {
    setSessionSetupForTesting({});
    restoreAgentZone();
    resetRequestEnvironment();
  }

  // The users file read: the database's set of all users.
  static void everyone(dbdom* d, int users) {
    if (!d->allUsers) d->allUsers = std::make_unique<UserSet>();
    for (int i = 0; i < users; ++i) setbit(d->allUsers.get(), i);
  }

  const DialogForm& decode(const std::string& query) {
    EXPECT_EQ(decodeQuery(query, &request_, &actions_), 0);
    EXPECT_EQ(curdbdom(), home_);
    EXPECT_NE(request_->dialogForm, nullptr);
    return *request_->dialogForm;
  }

  ScopedDomains domains_;
  ScopedEnv tz_{"TZ", "UTC"};
  dbdom* home_ = nullptr;
  dbdom* sales_ = nullptr;
  std::unique_ptr<WebRequest> request_;
  FormActions actions_;
};

TEST_F(DialogFormDecodingTest, ListButtonsUndoAPendingMoveBeforeMakingOne) {
  // ann is pending removal as a reader: the add button only takes that back.
  const DialogForm& undone = decode("sc=1&srs=ann&add=1&srA=ann");
  EXPECT_EQ(members(undone.readersRemoved.get()), "");
  EXPECT_EQ(members(undone.readersAdded.get()), "");
  const DialogForm& added = decode("sc=1&add=1&srA=ann");
  EXPECT_EQ(members(added.readersAdded.get()), "0");
  // The remove button likewise, for each type.
  const DialogForm& back = decode("sc=1&saa=bob&sub=1&saS=bob&ssS=cid");
  EXPECT_EQ(members(back.agentsAdded.get()), "");
  EXPECT_EQ(members(back.agentsRemoved.get()), "");
  EXPECT_EQ(members(back.schedulersRemoved.get()), "2");
  // Without a direction the buttons do nothing; a user of another database
  // goes into that database's node.
  const DialogForm& none = decode("sc=1&srA=ann&sra=%60Sales%60carl");
  EXPECT_EQ(members(none.readersAdded.get()), "");
  EXPECT_EQ(members(none.readersAdded.get(), "Sales"), "0");
  // An unknown user changes nothing.
  const DialogForm& unknown = decode("sc=1&add=1&srA=nobody&ssa=nobody");
  EXPECT_EQ(DomainUserSetCount(unknown.readersAdded.get()), 0);
  EXPECT_EQ(DomainUserSetCount(unknown.schedulersAdded.get()), 0);
}

TEST_F(DialogFormDecodingTest, FieldsAndDefaults) {
  const DialogForm& pw = decode("PW=1&psw:2.x=4&opw=old&npw=new&vpw=new");
  EXPECT_EQ(pw.passwordStep, 2);
  EXPECT_EQ(pw.oldPassword.value_or("-"), "old");
  EXPECT_EQ(pw.newPassword.value_or("-"), "new");
  EXPECT_EQ(pw.repeatedPassword.value_or("-"), "new");
  // Filters default to "All", the permission type to readers.
  EXPECT_EQ(pw.databaseFilter.value_or("-"), "All");
  EXPECT_EQ(pw.groupFilter.value_or("-"), "All");
  EXPECT_EQ(pw.securityDatabaseFilter.value_or("-"), "All");
  EXPECT_EQ(pw.securityGroupFilter.value_or("-"), "All");
  EXPECT_EQ(pw.permissionTypeShown, 1);
  // Off the Security page the overbooking choice stays unset.
  EXPECT_EQ(pw.overbooking, 0);

  EXPECT_EQ(decode("fd=1&fdb=Title").searchTitle, 1);
  EXPECT_EQ(decode("fd=1&fdb=Notes").searchTitle, 0);
  EXPECT_EQ(decode("fd=1").doFind, 0);
  EXPECT_EQ(decode("fd:dofind=1&fds=lunch&fty=2").doFind, 1);
  EXPECT_EQ(request_->dialogForm->searchText.value_or("-"), "lunch");
  EXPECT_EQ(request_->dialogForm->findType, 2);

  const DialogForm& sec = decode("sc=1&ssh=9&ssm=30&ssP=0&seh=5&sem=15&seP=1");
  EXPECT_EQ(sec.permissionTypeShown, 1);
  // Nobody refuses conflicts in this database: allow.
  EXPECT_EQ(sec.overbooking, 1);
  EXPECT_EQ(sec.workStart.hour, 9);
  EXPECT_EQ(sec.workStart.minute, 30);
  EXPECT_EQ(sec.workStart.pm, 0);
  EXPECT_EQ(sec.workEnd.hour, 5);
  EXPECT_EQ(sec.workEnd.minute, 15);
  EXPECT_EQ(sec.workEnd.pm, 1);
  EXPECT_EQ(decode("sc=1&spt=3&sob=2").permissionTypeShown, 3);
  EXPECT_EQ(request_->dialogForm->overbooking, 2);
}

TEST_F(DialogFormDecodingTest, FindDatesAreNormalised) {
  const DialogForm& form = decode("fd=1&fsm=April&fsd=31&fsy=1998&fem=December&fed=32&fey=1998");
  EXPECT_EQ(form.from.year, 98);
  EXPECT_EQ(form.from.month, 4);
  EXPECT_EQ(form.from.day, 0);
  EXPECT_EQ(form.to.year, 99);
  EXPECT_EQ(form.to.month, 0);
  EXPECT_EQ(form.to.day, 0);
  // Without a from month nothing is normalised.
  const DialogForm& raw = decode("fd=1&fsd=40");
  EXPECT_EQ(raw.from.day, 39);
}

// A search year outside the calendar's is not taken, whatever key comes with
// it: the end date's month alone is not normalised, so nothing else bounds it.
TEST_F(DialogFormDecodingTest, FindYearsOutsideTheCalendarAreNotTaken) {
  struct Case {
    const char* query;
    std::int32_t fromYear, toYear;  // since 1900; -1 not taken
  } const cases[] = {
      {"fd=1&fem=-1&fey=2147483647", -1, -1},
      {"fd=1&fem=-1&fey=-2147483648", -1, -1},
      {"fd=1&fed=2147483647&fey=2147483647", -1, -1},
      {"fd=1&fsy=-2147483648&fey=2147483647", -1, -1},
      {"fd=1&fem=May&fey=1903", -1, -1},
      {"fd=1&fem=May&fey=2036", -1, -1},
      {"fd=1&fem=May&fey=1904", -1, 4},
      {"fd=1&fem=May&fey=2035&fsy=2035", 135, 135},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const DialogForm& form = decode(c.query);
    EXPECT_EQ(form.from.year, c.fromYear);
    EXPECT_EQ(form.to.year, c.toYear);
  }
}

TEST_F(DialogFormDecodingTest, TheChosenUserFollowsTheListDirection) {
  struct Case {
    const char* query;
    const char* chosen;
    bool listUserLeft;
  } const cases[] = {
      {"bw=1&pbu=ann&slu=bob", "ann", true},
      {"bw=1&pbu=ann&slu=bob&add=1", "bob", false},
      // A database choice is an add too.
      {"bw=1&pbu=ann&slu=bob&dbn=Sales", "bob", false},
      {"bw=1&pbu=ann&slu=bob&sub=1", "__EMPTY__", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const DialogForm& form = decode(c.query);
    EXPECT_EQ(form.chosenUser.value_or("-"), c.chosen);
    EXPECT_EQ(form.listUser.has_value(), c.listUserLeft);
  }
}

TEST_F(DialogFormDecodingTest, TheDatabaseChoiceNamesTheUsersThatFollow) {
  // carl is user 0 of Sales: looked up there, and filed under Sales.
  const DialogForm& form = decode("sc=1&dbn=Sales&sra=carl&dbf=home&ssa=bob");
  EXPECT_EQ(members(form.readersAdded.get(), "Sales"), "0");
  EXPECT_EQ(members(form.schedulersAdded.get()), "1");
  EXPECT_EQ(form.databaseFilter.value_or("-"), "home");
}

TEST_F(DialogFormDecodingTest, GroupButtonOfTheSecurityPage) {
  // No group table: the whole database. bob was pending removal as an agent.
  const DialogForm& form = decode("sc=1&spt=3&sas=bob&ssl=1");
  EXPECT_EQ(members(form.agentsAdded.get()), "0,2");
  EXPECT_EQ(members(form.agentsRemoved.get()), "");
  EXPECT_EQ(DomainUserSetCount(form.readersAdded.get()), 0);
  // Another database by its filter.
  const DialogForm& sales = decode("sc=1&sdf=Sales&ssl=1");
  EXPECT_EQ(members(sales.readersAdded.get(), "Sales"), "0");
  // On another page the button does nothing here.
  const DialogForm& browse = decode("bw=1&ssl=1");
  EXPECT_EQ(DomainUserSetCount(browse.readersAdded.get()), 0);
}

// The group list sends a group's own name; a name that starts with the
// nesting marks' characters is that group, not the one after them.
TEST_F(DialogFormDecodingTest, GroupButtonTakesTheGroupByItsOwnName) {
  auto entry = [](const char* name, std::initializer_list<int> users) {
    GroupEntry group;
    group.name = name;
    group.members = std::make_unique<DomainUserSet>();
    for (int user : users) setbit(&group.members->set, user);
    return group;
  };
  home_->groups.reset(new GroupTable);
  home_->groups->entries.push_back(entry("All", {0, 1, 2}));
  home_->groups->entries.push_back(entry("-dash", {1}));
  home_->groups->entries.push_back(entry("dash", {0}));
  GroupEntry outer = entry("Outer", {});
  outer.nested.reset(new GroupTable);
  outer.nested->entries.push_back(entry("->odd", {2}));
  home_->groups->entries.push_back(std::move(outer));
  struct Case {
    const char* sent;
    const char* readers;
  };
  const Case cases[] = {
      {"-dash", "1"},          {"dash", "0"},     {"-%3Eodd", "2"},
      {"--%3E-%3Eodd", "2"},  // the label of an older page
      {"nogroup", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    const DialogForm& form = decode(std::string("sc=1&spt=1&sgf=") + c.sent + "&ssl=1");
    EXPECT_EQ(members(form.readersAdded.get()), c.readers);
  }
}

}  // namespace
}  // namespace tallro::webagent
