/*
 * Checks the select lists that the chooser functions write for groups, users and databases, and
 * that what a browser sends back from them leads to the same group, user or database again. One
 * fixture builds two databases, home and sales, with nested groups and a connection to sales that
 * can be switched off; the other stores meetings for the free and busy list. Users are entered and
 * looked up in whichever database is current, so several tests end by checking that home is
 * current again. Expected pages are compared as whole strings, so order, escaping and the closing
 * pad option all count.
 */
#include "webagent/pages/choosers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "directory/domain_user_sets.h"
#include "directory/groups.h"
#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/week_file_tree.h"
#include "webagent/core/group_choice.h"
#include "webagent/core/qualified_names.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;
using tallro::testing::ScopedDomains;

// One node holds the users of one database. Callers link further databases through next and use an
// empty name for home's own users.
std::unique_ptr<DomainUserSet> node(const char* domain, std::initializer_list<int> users) {
  auto n = std::make_unique<DomainUserSet>();
  n->domain = domain;
  for (int u : users) setbit(&n->set, u);
  return n;
}

// Takes over both the members and the nested table, so a caller must std::move them in and cannot
// use them afterwards.
GroupEntry group(const char* name, std::unique_ptr<DomainUserSet> members,
                 GroupTablePtr nested = nullptr) {
  GroupEntry entry;
  entry.name = name;
  entry.members = std::move(members);
  entry.nested = std::move(nested);
  return entry;
}

// "home" (main and current): ann 0, bob 1, "Cé <x>" 2 (a full name with markup
// characters); "sales" on another host: carl 0, dora 1. Home's groups:
// All, Team (ann, bob), Mixed (bob of home, carl of sales), Outer > Inner >
// Deep (ann).
class ChoosersTest : public ::testing::Test {
 protected:
  // This runs before salesUp_ and connects_ are initialised. That works because the connect
  // function captures only this and reads them when a connection is asked for.
  ChoosersTest() : domains_(remoteCalls()) {
    // The width is a global setting and decides how many blanks the pad option holds. Two matches
    // kPad, and the destructor restores the start value.
    setSelectPadWidth(2);
    home_ = newdbdom("db/database");
    setdbdomname(home_, "home");
    initdbdoms(home_);
    // adduserentry() is not told a database and enters the user in the current one. Indexes follow
    // the order of entry from 0, and the tests' bit sets depend on that order.
    adduserentry("ann", "ann", "", "");
    adduserentry("bob", "bob", "", "");
    adduserentry("ce", "ce", "", "C\xc3\xa9 <x>");
    // The set of all users is filled by hand to match the three entries above.
    for (int u = 0; u < 3; ++u) setbit(home_->allUsers.get(), u);
    sales_ = newdbdom("");
    setdbdomname(sales_, "sales");
    setdbdomhost(sales_, "saleshost");
    {
      // Makes sales current for this block only, so carl and dora get indexes 0 and 1 there and
      // not 3 and 4 in home.
      CurrentDomainScope scope(sales_);
      adduserentry("carl", "carl", "", "");
      adduserentry("dora", "dora", "", "");
    }
    for (int u = 0; u < 2; ++u) setbit(sales_->allUsers.get(), u);

    // The nested tables are built from the inside out, because each is moved into the entry that
    // holds it.
    GroupTablePtr deep(new GroupTable);
    deep->entries.push_back(group("Deep", node("", {0})));
    GroupTablePtr inner(new GroupTable);
    inner->entries.push_back(group("Inner", node("", {}), std::move(deep)));
    // Index 1 is bob in home, and index 0 in the linked node is carl in sales. An index means
    // nothing without its database.
    auto mixed = node("", {1});
    mixed->next = node("sales", {0});
    home_->groups.reset(new GroupTable);
    home_->groups->entries.push_back(group("All", node("", {0, 1, 2})));
    home_->groups->entries.push_back(group("Mixed", std::move(mixed)));
    // Outer is entry 2 of the table; a later test adds a nested group to it by that position.
    home_->groups->entries.push_back(group("Outer", node("", {}), std::move(inner)));
    home_->groups->entries.push_back(group("Team", node("", {0, 1})));
  }
  ~ChoosersTest() override { setSelectPadWidth(kStartSelectPadWidth); }

  RemoteCalls remoteCalls() {
    RemoteCalls calls;
    calls.RemConnect = [this](dbdom* d) {
      // Counts every attempt, successful or not, so that a test can tell a new connection attempt
      // from a remembered result.
      ++connects_;
      d->connectionAttempted = 1;
      d->connected = salesUp_ ? 1 : 0;
      return salesUp_ ? 0 : -1;
    };
    // Loading groups always fails, so sales has no group table and its lists have to fall back to
    // all its users.
    calls.RemLoadUserGroups = [](dbdom*) { return -1; };
    return calls;
  }

  ScopedDomains domains_;
  dbdom* home_ = nullptr;
  dbdom* sales_ = nullptr;
  bool salesUp_ = true;
  int connects_ = 0;
  PageCapture page_;
};

// The user and database lists end with this pad option, whose two blanks match the width set by
// the fixture.
constexpr const char* kPad = "<option>&nbsp;&nbsp;\n</select>\n";

TEST_F(ChoosersTest, GroupOptionsShowNestingAndTakeBackWhatTheBrowserSends) {
  struct Case {
    const char* name;
    const char* selected;
    const char* page;
  };
  // Each option's value is the group's own name.
  const Case cases[] = {
      {"top group", "Team",
       "<option value=\"All\">All\n<option value=\"Mixed\">Mixed\n<option value=\"Outer\">Outer\n"
       "<option value=\"Inner\">-->Inner\n<option value=\"Deep\">---->Deep\n"
       "<option selected value=\"Team\">Team\n"},
      {"nested two levels, by its name", "Deep",
       "<option value=\"All\">All\n<option value=\"Mixed\">Mixed\n<option value=\"Outer\">Outer\n"
       "<option value=\"Inner\">-->Inner\n<option selected value=\"Deep\">---->Deep\n"
       "<option value=\"Team\">Team\n"},
      {"nested two levels, by its label", "---->Deep",
       "<option value=\"All\">All\n<option value=\"Mixed\">Mixed\n<option value=\"Outer\">Outer\n"
       "<option value=\"Inner\">-->Inner\n<option selected value=\"Deep\">---->Deep\n"
       "<option value=\"Team\">Team\n"},
      {"unknown group falls back to All", "Nobody",
       "<option selected value=\"All\">All\n<option value=\"Mixed\">Mixed\n"
       "<option value=\"Outer\">Outer\n<option value=\"Inner\">-->Inner\n"
       "<option value=\"Deep\">---->Deep\n<option value=\"Team\">Team\n"},
      {"none given", nullptr,
       "<option selected value=\"All\">All\n<option value=\"Mixed\">Mixed\n"
       "<option value=\"Outer\">Outer\n<option value=\"Inner\">-->Inner\n"
       "<option value=\"Deep\">---->Deep\n<option value=\"Team\">Team\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0 is the nesting depth of the outermost table. Each level adds two dashes before the
    // arrow: Inner at depth 1 shows as -->Inner, and Deep at depth 2 as ---->Deep.
    genGroupOptions(home_->groups.get(), 0, c.selected);
    // The table above is written with a plain > for legibility. Only one that follows a dash is
    // replaced, which leaves the tags alone, and a replaced one no longer matches, so the loop
    // ends.
    std::string expected = c.page;
    // The browser shows "&gt;" as ">".
    for (std::size_t at; (at = expected.find("->")) != std::string::npos;)
      expected.replace(at + 1, 1, "&gt;");
    EXPECT_EQ(page_.take(), expected);
  }
}

// A group whose own name starts with the nesting marks' characters comes back
// as itself, at the top level or nested, even where its label is that of
// another group ("-->Deep" at the top and Deep two levels in).
TEST_F(ChoosersTest, EveryGroupNameComesBackExactly) {
  // These names join the fixture's groups and collide with the nesting marks in different ways.
  // Each has different members from the group it could be mistaken for, so a wrong match shows up
  // in the user list.
  home_->groups->entries.push_back(group("-dash", node("", {2})));
  home_->groups->entries.push_back(group(">arrow", node("", {1, 2})));
  home_->groups->entries.push_back(group("-->Deep", node("", {0, 2})));
  home_->groups->entries.push_back(group("  spaced  out ", node("", {0, 1, 2})));
  // Entry 2 is Outer, so this group sits one level deep beside Inner, and its label is the mark
  // followed by its own arrow: -->->odd.
  home_->groups->entries[2].nested->entries.push_back(group("->odd", node("", {1})));
  struct Case {
    const char* name;
    const char* option;  // as written, selected
    const char* users;   // the options of its users
  };
  // An arrow that belongs to a name is written as a numeric reference and one from a nesting mark
  // as a named one, so the expected text tells them apart. The exact name is tried before marks
  // are taken off: -->Deep must list ann and the third user, not only ann as Deep does.
  const Case cases[] = {
      {"-dash", "<option selected value=\"-dash\">-dash\n", "<option>C\xc3\xa9 &#60;x&#62;\n"},
      {">arrow", "<option selected value=\"&#62;arrow\">&#62;arrow\n",
       "<option>bob\n<option>C\xc3\xa9 &#60;x&#62;\n"},
      {"-->Deep", "<option selected value=\"--&#62;Deep\">--&#62;Deep\n",
       "<option>ann\n<option>C\xc3\xa9 &#60;x&#62;\n"},
      {"Deep", "<option selected value=\"Deep\">----&gt;Deep\n", "<option>ann\n"},
      {"->odd", "<option selected value=\"-&#62;odd\">--&gt;-&#62;odd\n", "<option>bob\n"},
      {"  spaced  out ", "<option selected value=\"  spaced  out \">  spaced  out \n",
       "<option>ann\n<option>bob\n<option>C\xc3\xa9 &#60;x&#62;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value the browser sends back is the name itself.
    genGroupOptions(home_->groups.get(), 0, c.name);
    const std::string options = page_.take();
    EXPECT_NE(options.find(c.option), std::string::npos) << options;
    // The first and the last occurrence coincide, so exactly one option is preselected even where
    // two labels look alike.
    EXPECT_EQ(options.find("selected"), options.rfind("selected")) << options;
    // A copy is needed because the call may replace the name, as it does with All for an unknown
    // group. A known name must come back unchanged.
    std::string groupName = c.name;
    genGroupUserSelect("home", &groupName, "att", nullptr, 0, 4, nullptr);
    EXPECT_EQ(page_.take(),
              std::string("<select size=4 name=\"att\" id=\"att\">\n") + c.users + kPad);
    EXPECT_EQ(groupName, c.name);
    auto destination = node("", {});
    EXPECT_EQ(assignGroupMembers(destination.get(), c.name, home_), 0);
    EXPECT_EQ(chosenGroupName(home_->groups.get(), c.name), c.name);
  }
}

// A display name that starts with a back quote would read as a qualified name
// ("`database`user"): its option and its hidden field carry it qualified with
// no database, which reads back as that user of the current database.
TEST_F(ChoosersTest, DisplayNamesStartingWithABackQuoteComeBackAsTheUser) {
  struct Case {
    const char* display;
    const char* option;  // as written in a list of the main database alone
  };
  // A qualified name is a back quote, the database, a back quote and the user. With no database
  // that leaves two back quotes before the name, so `quoted is sent as ```quoted. A plain name
  // needs no value.
  const Case cases[] = {
      {"`quoted", "<option value=\"```quoted\">`quoted\n"},
      {"`sales`carl", "<option value=\"```sales`carl\">`sales`carl\n"},
      {"`", "<option value=\"```\">`\n"},
      {"plain", "<option>plain\n"},
  };
  // Home already holds users 0 to 2, so the first one added here gets index 3.
  int next = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const std::string login = "q" + std::to_string(next);
    const std::int32_t user = adduserentry(login.c_str(), login.c_str(), "", c.display);
    ASSERT_EQ(user, next++);
    // As the users file enters a full name: an alias of the user.
    addaliasentry(c.display, login.c_str(), "", login.c_str());
    setbit(home_->allUsers.get(), user);
    // A group holding only this user keeps the expected list down to a single option and the pad.
    home_->groups->entries.push_back(group(login.c_str(), node("", {user})));
    std::string groupName = login;
    genGroupUserSelect("home", &groupName, "att", nullptr, 0, 2, nullptr);
    EXPECT_EQ(page_.take(),
              std::string("<select size=2 name=\"att\" id=\"att\">\n") + c.option + kPad);
    // What the list sends (its value, else the label) and the hidden field.
    const std::string sent = userOptionValue(false, "", c.display);
    // An option without a value submits its label, so an empty value stands for the display name
    // itself.
    for (const std::string& name :
         {sent.empty() ? std::string(c.display) : sent, userFormName(user, nullptr, false)}) {
      SCOPED_TRACE(name);
      // The lookup writes the database through this pointer. It starts as home so that the null
      // expected afterwards, meaning that no database was named, is seen to be set by the call.
      dbdom* domain = home_;
      EXPECT_EQ(userIndexOfQualifiedName(name, &domain), user);
      EXPECT_EQ(domain, nullptr);
      EXPECT_EQ(userIndexOfChosenName(name, &domain), user);
    }
    // Qualified names read as before.
    const std::string qualified = userFormName(user, "home", true);
    // With the database's name asked for, the same user is qualified by home, and reading that
    // back must also return home as the database.
    EXPECT_EQ(qualified, std::string("`home`") + c.display);
    dbdom* domain = nullptr;
    EXPECT_EQ(userIndexOfQualifiedName(qualified, &domain), user);
    EXPECT_EQ(domain, home_);
  }
}

TEST_F(ChoosersTest, GroupSelectWritesItsFrameAndEscapesNames) {
  home_->groups->entries.push_back(group("R&D <lab>", node("", {0})));
  genGroupSelect("home", "R&D <lab>", "grp", 3);
  const std::string page = page_.take();
  // The list has to begin with this text, with the first option following the opening tag without
  // a line break.
  EXPECT_EQ(page.rfind("<select size=3 name=grp id=grp><option value=\"All\">All\n", 0), 0u)
      << page;
  EXPECT_NE(page.find("<option selected value=\"R&#38;D &#60;lab&#62;\">R&#38;D &#60;lab&#62;\n"),
            std::string::npos)
      << page;
  // Unlike kPad this end has no newline after the closing tag, so the constant cannot be used
  // here.
  const std::string end = "<option>&nbsp;&nbsp;\n</select>";
  // On a shorter page the subtraction below would wrap around and substr() would throw, so the
  // test stops here first.
  ASSERT_GE(page.size(), end.size());
  EXPECT_EQ(page.substr(page.size() - end.size()), end);
}

TEST_F(ChoosersTest, GroupUsersCarryValuesOnlyAcrossDatabases) {
  struct Case {
    const char* name;
    const char* group;
    const char* selected;
    std::string page;
    const char* groupAfter;
  };
  // A value is written only where the plain name would not be enough. Bob belongs to the main
  // database and sends his label, while carl of sales needs `sales`carl.
  const Case cases[] = {
      {"main database alone: no values", "Team", "bob",
       std::string("<select size=4 name=\"att\" id=\"att\">\n<option>ann\n<option selected>bob\n") +
           kPad,
       "Team"},
      {"two databases: qualified values", "Mixed", "carl",
       std::string("<select size=4 name=\"att\" id=\"att\">\n<option>bob\n"
                   "<option selected value=\"`sales`carl\">carl\n") +
           kPad,
       "Mixed"},
      {"unknown group lists All and says so", "Gone", nullptr,
       std::string("<select size=4 name=\"att\" id=\"att\">\n<option>ann\n<option>bob\n"
                   "<option>C\xc3\xa9 &#60;x&#62;\n") +
           kPad,
       "All"},
      {"nested group by its sent-back label", "---->Deep", "nobody",
       std::string("<select size=4 name=\"att\" id=\"att\">\n<option>ann\n") + kPad, "---->Deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string groupName = c.group;
    // The selected user may be absent from the group, as "nobody" is in the last row; then no
    // option is preselected.
    genGroupUserSelect("home", &groupName, "att", nullptr, 0, 4, c.selected);
    EXPECT_EQ(page_.take(), c.page);
    // The name is passed by pointer so that the caller learns which group was really listed: Gone
    // becomes All, while the label ---->Deep is recognised and left as it was.
    EXPECT_EQ(groupName, c.groupAfter);
    EXPECT_EQ(curdbdom(), home_);
  }
}

TEST_F(ChoosersTest, FilterSeesEachNodeWithItsDatabaseCurrent) {
  // A static can be used by a lambda that captures nothing. It is set to 0 separately because it
  // would keep its count if the test were repeated in the same process.
  static int calls;
  calls = 0;
  const UserFilter dropFirst = [](dbdom* d, UserSet* users) {
    ++calls;
    EXPECT_EQ(curdbdom(), d);
    // Bit 0 means ann in home and carl in sales. Mixed holds only carl of these two, so just the
    // sales node loses a user.
    clearbit(users, 0);
  };
  std::string groupName = "Mixed";
  genGroupUserSelect(nullptr, &groupName, "att", dropFirst, 1, 5, nullptr);
  EXPECT_EQ(calls, 2);
  // bob of home stays (index 1); carl of sales (index 0) is dropped.
  EXPECT_EQ(page_.take(),
            std::string("<select size=5 name=\"att\" id=\"att\" multiple>\n<option>bob\n") + kPad);
}

TEST_F(ChoosersTest, OtherDatabaseWithoutGroupsListsAllItsUsersQualified) {
  // No group is named and sales could not load any, so the list comes from the set of all its
  // users. Sales is not the main database, hence the qualified values.
  genGroupUserSelect("sales", nullptr, "att", nullptr, 0, 2, "dora");
  EXPECT_EQ(page_.take(), std::string("<select size=2 name=\"att\" id=\"att\">\n"
                                      "<option value=\"`sales`carl\">carl\n"
                                      "<option value=\"`sales`dora\">dora\n") +
                              kPad);
  EXPECT_EQ(curdbdom(), home_);
}

TEST_F(ChoosersTest, BrowseUserOfUnreachableDatabaseIsOnlyThePad) {
  salesUp_ = false;
  struct Case {
    const char* field;
    int connects;
  };
  // Forced anew for the browse and proxy lists, asked once otherwise.
  const Case cases[] = {{"bun", 1}, {"pun", 2}};
  // The rows depend on their order, since connects_ is not reset. The first fails once, which
  // marks the database as already tried; the second must try again all the same and brings the
  // count to 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    genGroupUserSelect("sales", nullptr, c.field, nullptr, 0, 2, nullptr);
    EXPECT_EQ(page_.take(), std::string("<select size=2 name=\"") + c.field + "\" id=\"" + c.field +
                                "\">\n" + kPad);
    EXPECT_EQ(connects_, c.connects);
  }
}

TEST_F(ChoosersTest, ListsHoldEveryUserOfALargeSite) {
  // Without a group table the list is taken from the set of all users, so the large number reaches
  // the page without a group of that size.
  home_->groups.reset();
  const int users = 3000;
  // Starts at 3 because the fixture has already entered users 0 to 2, which makes 3000 in all.
  for (int u = 3; u < users; ++u) {
    adduserentry(("u" + std::to_string(u)).c_str(), "", "", "");
    setbit(home_->allUsers.get(), u);
  }
  genGroupUserSelect("home", nullptr, "att", nullptr, 1, 10, nullptr);
  const std::string page = page_.take();
  std::size_t options = 0;
  for (std::size_t at = 0; (at = page.find("<option", at)) != std::string::npos; ++at) ++options;
  // 3000 users and the pad option make 3001; a list cut off at some fixed size would give fewer.
  EXPECT_EQ(options, static_cast<std::size_t>(users) + 1);  // and the pad
}

TEST_F(ChoosersTest, DomainUserSetSelectMarksTheChosenOfTheSameDatabase) {
  auto list = node("home", {0, 2});
  list->next = node("sales", {0, 1});
  // Bit 0 is chosen in sales only. Ann also has index 0, but in home, so she must stay unselected:
  // bits are compared within one database.
  auto chosen = node("home", {2});
  chosen->next = node("sales", {0});
  genDomainUserSetSelect(list.get(), chosen.get(), 1, "inv", 6);
  EXPECT_EQ(page_.take(), std::string("<select size=6 name=\"inv\" id=\"inv\" multiple>\n"
                                      "<option value=\"`home`ann\">ann\n"
                                      "<option selected value=\"`home`C\xc3\xa9 &#60;x&#62;\">"
                                      "C\xc3\xa9 &#60;x&#62;\n"
                                      "<option selected value=\"`sales`carl\">carl\n"
                                      "<option value=\"`sales`dora\">dora\n") +
                              kPad);
  // One node: no values; the last chosen entry is preselected.
  auto alone = node("", {0, 1});
  auto pick = node("", {0, 1});
  // Both users are chosen, but a list without multiple can show one choice, so only bob, the later
  // one, is marked.
  genDomainUserSetSelect(alone.get(), pick.get(), 0, "inv", 1);
  EXPECT_EQ(
      page_.take(),
      std::string("<select size=1 name=\"inv\" id=\"inv\">\n<option>ann\n<option selected>bob\n") +
          kPad);
  EXPECT_EQ(curdbdom(), home_);
}

TEST_F(ChoosersTest, DatabaseFilterPreselectsByLabel) {
  setdbdomalias(sales_, "Sales Dept");
  struct Case {
    const char* name;
    const char* selected;
    const char* page;
  };
  // The option shows the alias where there is one, and the selected text is compared with that
  // label after its blanks are squeezed. An unmatched text selects nothing, while a null one
  // selects the first database.
  const Case cases[] = {
      {"none given: the first", nullptr, "<option selected>home\n<option>Sales Dept\n"},
      {"by alias, blanks squeezed", " Sales  Dept", "<option>home\n<option selected>Sales Dept\n"},
      {"no match: none", "elsewhere", "<option>home\n<option>Sales Dept\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    genDatabaseFilter(nullptr, c.selected, "db");
    EXPECT_EQ(page_.take(), std::string("<!-- BEGINNING OF DB FILTER -->\n"
                                        "<select size=1 name=\"db\" id=\"db\">\n") +
                                c.page + kPad + "<!-- END OF DB FILTER -->\n");
  }
}

// The installation's own database has neither name nor alias when no domains
// table names it: its option must still say something and come back to it.
TEST_F(ChoosersTest, NamelessDatabaseIsLabelledByItsHostElseAll) {
  setdbdomname(home_, "");
  struct Case {
    const char* name;
    const char* host;
    const char* label;
  };
  const Case cases[] = {
      {"by its host", "calhost", "calhost"},
      {"no host either: All", "", "All"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setdbdomhost(home_, c.host);
    // With neither alias nor name, the label falls back to the host and then to All, so the option
    // is not left blank.
    EXPECT_EQ(databaseLabel(home_), c.label);
    genDatabaseFilter(nullptr, c.label, "db");
    EXPECT_EQ(page_.take(),
              std::string("<!-- BEGINNING OF DB FILTER -->\n"
                          "<select size=1 name=\"db\" id=\"db\">\n<option selected>") +
                  c.label + "\n<option>sales\n" + kPad + "<!-- END OF DB FILTER -->\n");
    // The label is what the browser sends back, so it must lead to home again even when it is only
    // the host or All.
    EXPECT_EQ(resolveDatabase(c.label), home_);
  }
}

TEST_F(ChoosersTest, DatabasesResolveByAliasNameOrToTheCurrent) {
  setdbdomalias(sales_, "Sales Dept");
  EXPECT_EQ(resolveDatabase("Sales Dept"), sales_);
  EXPECT_EQ(resolveDatabase("sales"), sales_);
  // No database carries this name; like any unknown or null name it gives the current database,
  // which is home here.
  EXPECT_EQ(resolveDatabase("All"), home_);
  EXPECT_EQ(resolveDatabase("nowhere"), home_);
  EXPECT_EQ(resolveDatabase(nullptr), home_);
}

TEST_F(ChoosersTest, GroupLookups) {
  const GroupTable* table = home_->groups.get();
  // Deep lies two tables below the one passed in, so the search has to go down through the nested
  // groups.
  ASSERT_NE(findGroupEntry("Deep", table), nullptr);
  EXPECT_EQ(findGroupEntry("Deep", table)->name, "Deep");
  EXPECT_EQ(findGroupEntry("Nobody", table), nullptr);
  EXPECT_EQ(findGroupEntry(nullptr, table), nullptr);

  struct Case {
    const char* name;
    const char* parent;  // null: none
  };
  // A null parent covers three situations alike: a group at the top level, an unknown name and a
  // null name.
  const Case cases[] = {
      {"Deep", "Inner"}, {"Inner", "Outer"},  {"Team", nullptr},
      {"All", nullptr},  {"Nobody", nullptr}, {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    const GroupEntry* parent = parentGroupOf(c.name, table);
    EXPECT_EQ(parent != nullptr ? parent->name : "(none)",
              c.parent != nullptr ? c.parent : "(none)");
  }

  // The set starts with user 2 so that the checks can tell replacing from adding: afterwards only
  // user 0, the member of Deep, may be left.
  auto destination = node("", {2});
  EXPECT_EQ(assignGroupMembers(destination.get(), "---->Deep", home_), 0);
  EXPECT_EQ(countbits(&destination->set), 1);
  EXPECT_TRUE(testbit(&destination->set, 0));
  // An unknown group returns 1 and leaves the destination as it was, so user 0 from the previous
  // call is still there.
  EXPECT_EQ(assignGroupMembers(destination.get(), "Nobody", home_), 1);
  EXPECT_TRUE(testbit(&destination->set, 0));
}

TEST_F(ChoosersTest, UserNamesAndLabelsPerDatabase) {
  EXPECT_EQ(userIndexInDatabase("dora", sales_), 1);
  // A null database means the current one. That is home, where dora does not exist, so the result
  // is -1.
  EXPECT_EQ(userIndexInDatabase("dora", nullptr), -1);
  EXPECT_EQ(userIndexInDatabase("bob", nullptr), 1);
  // Index 1 is dora in sales but bob in home. The index is read in sales only if the flag is set
  // and that database exists; otherwise it names the user of the current database.
  EXPECT_EQ(userLabelWithDatabase(1, "sales", true), "`sales`dora");
  EXPECT_EQ(userLabelWithDatabase(1, "sales", false), "bob");
  EXPECT_EQ(userLabelWithDatabase(1, "nowhere", true), "bob");
  EXPECT_EQ(curdbdom(), home_);
}

// alice's and bob's meetings in the local database: bob is busy from 10 to
// 11, alice only in the meeting being edited.
class AvailabilityListTest : public tallro::testing::WeekFileTreeTest {
 protected:
  AvailabilityListTest() {
    setSelectPadWidth(1);
    // Makes alice, user 0, the logged-in user. This is global state, which the destructor resets.
    SetLoginUser(0);
    db_->groups.reset(new GroupTable);
    GroupEntry all;
    all.name = "All";
    all.members = std::make_unique<DomainUserSet>();
    for (int u = 0; u < 3; ++u) setbit(&all.members->set, u);
    db_->groups->entries.push_back(std::move(all));
    // Only bob is invited to this meeting. It is the one that makes him busy at ten.
    std::unique_ptr<Event> busy = item("review", 1, kTen);
    busy->invitees = UserSet{};
    setbit(&busy->invitees, 1);
    // The invitees are cleared first, so alice is the only one invited to the meeting being
    // edited.
    edited_ = item("edited", 2, kTen);
    edited_->invitees = UserSet{};
    setbit(&edited_->invitees, 0);
    ItemList added;
    added.append(std::move(busy));
    // The database gets a copy, and the fixture keeps its own event to pass to the chooser as the
    // one being edited.
    added.append(evdup(edited_.get()));
    // A failed store is only reported here and does not stop the setup, because the fatal
    // assertions of googletest cannot be used in a constructor.
    EXPECT_EQ(applyChanges(db_, &added, nullptr, CHANGE_NO_CHECK), 0);
  }
  ~AvailabilityListTest() override {
    setSelectPadWidth(kStartSelectPadWidth);
    ResetSessionIdentityForTesting();
  }

  // 10:00 UTC on Wednesday 13 March 2024.
  static constexpr std::int32_t kTen = 1710324000;
  std::unique_ptr<Event> edited_;
  PageCapture page_;
};

TEST_F(AvailabilityListTest, FreeAndBusyUsersByMode) {
  const TimeRange range{{kTen, 0, 0}, {kTen + 3600, 0, 0}};
  struct Case {
    const char* mode;
    const char* options;
  };
  // Alice counts as available although she is invited at ten, because her only meeting is the
  // edited one. Bob's review makes him unavailable, and carol has nothing. The mode then keeps
  // both kinds or just one, and the preselected bob is marked only where he is listed.
  const Case cases[] = {
      {"All", "<option>A--alice\n<option selected>U--bob\n<option>A--carol\n"},
      {"A=Available", "<option>A--alice\n<option>A--carol\n"},
      {"U=Unavailable", "<option selected>U--bob\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string group = "All";
    genAvailabilityUserSelect(edited_.get(), range, nullptr, &group, c.mode, "au", 0, 5, "U--bob");
    // This fixture sets the pad width to 1, so the last option holds a single blank and kPad does
    // not fit.
    EXPECT_EQ(page_.take(), std::string("<select size=5 name=\"au\" id=\"au\">\n") + c.options +
                                "<option>&nbsp;\n</select>\n");
    EXPECT_EQ(curdbdom(), db_);
  }
}

}  // namespace
}  // namespace tallro::webagent
