#include "webagent/pages/security_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "directory/permissions.h"
#include "runtime/calendar_dates.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/page_forms.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/user_info_domain.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/dialog_bodies.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::hiddenValues;
using tallro::testing::PageCapture;
using tallro::testing::selectedOf;
using tallro::testing::selectOf;
using tallro::testing::unescapeHtml;
using tallro::testing::UserInfoDomain;
using namespace tallro::testing;  // the users SMITH, BOB, ... of the fixture

constexpr const char* kPad = "&nbsp;";  // the pad option of a width of 1

// The site of UserInfoDomain as the database "home": smith (Ann Smith), bob
// (Bob Jones), the resources alice and room, the administrator admin, carol,
// dup and eve. The page is smith's unless a test says otherwise.
class SecurityPageTest : public ::testing::Test {
 protected:
  SecurityPageTest() {
    resetRequestEnvironment();
    setIconRoot("/img");
    setSelectPadWidth(1);
    setdbdomname(site_.main(), "home");
    request_ = newWebRequest();
    request_->kind = PAGE_SECURITY;
    request_->dialogForm = newDialogForm();
    form().securityDatabaseFilter = "All";
    form().securityGroupFilter = "All";
    form().permissionTypeShown = PERMISSION_READERS;
    form().overbooking = 1;
    request_->session->effectiveUser = SMITH;
    request_->session->domain = site_.main();
  }
  ~SecurityPageTest() override {
    setSelectPadWidth(kStartSelectPadWidth);
    resetRequestEnvironment();
  }

  DialogForm& form() { return *request_->dialogForm; }
  std::string page() {
    EXPECT_EQ(genSecurityPage(request_.get()), 0);
    return page_.take();
  }
  // Stores a permission record of `owner` in the database.
  void storeRecord(std::int32_t owner, std::vector<int> readers, std::vector<int> schedulers,
                   std::vector<int> agents) {
    std::unique_ptr<Event> record = evnew();
    record->owner = owner;
    record->readers = setOf(readers);
    record->declined = setOf(schedulers);
    record->accepted = setOf(agents);
    AddToDat(site_.main(), record.get());
  }
  static std::unique_ptr<DomainUserSet> pending(std::vector<int> users) {
    std::unique_ptr<DomainUserSet> list = NewDomainUserSet();
    list->set = setOf(users);
    return list;
  }

  ScopedTz tz_{"UTC"};
  UserInfoDomain site_;
  std::unique_ptr<WebRequest> request_;
  PageCapture page_;
};

TEST_F(SecurityPageTest, TheSecurityTabHasItsPartsInOrder) {
  const std::string text = page();
  const std::vector<std::string> parts = {
      "<tr><td><table cellpadding=10><tr><td>",
      "<img src=\"/img/secure2.gif\" alt=\"Security\">",
      "<b><h3>Security</h3></b>",
      "<input type=image src=\"/img/tabperm.gif\" alt=\"Permissions\" border=0 name=jmp0 "
      "aria-current=page",
      "<input type=image src=\"/img/tabperm.gif\" alt=\"Password\" border=0 name=jmp1 style=",
      "<!-- BEGIN genHiddenSecurityState -->\n<!-- END genHiddenSecurityState -->\n",
      "<input type=hidden name=\"sc\">\n",
      "<table cellspacing=0 cellpadding=10 border=1 width=\"100%\"><tr><td valign=top>",
      "<b><label for=\"sdf\" id=\"sdf-label\">Database:</label></b>",
      "name=\"sdf\" id=\"sdf\"",
      "<input type=image src=\"/img/shodatcp.gif\" alt=\"Show Database\" name=sc vspace=10 "
      "border=0>",
      "<b><label for=\"sgf\" id=\"sgf-label\">Group:</label></b>",
      "<select size=10 name=sgf id=sgf>",
      "<input type=image src=\"/img/shogrupcp.gif\" alt=\"Show Group\" name=sc vspace=10 border=0>",
      "<b><label for=\"srA\" id=\"srA-label\">User Directory:</label></b>",
      "name=\"srA\" id=\"srA\" multiple>",
      "<input type=image src=\"/img/seleccp.gif\" alt=\"Select\" name=ssl vspace=10 border=0>",
      "<input type=image src=\"/img/adarrowb.gif\" alt=\"Add\" name=add border=0>\n<br>",
      "<input type=image src=\"/img/removeb.gif\" alt=\"Remove\" name=sub border=0>\n",
      "<b><label for=\"spt\" id=\"spt-label\">Permission Type:</label></b><br>\n",
      "<input type=image src=\"/img/show.gif\" alt=\"Show\" name=sc vspace=10 border=0>",
      // The holders' list is named after the type's label and the type shown.
      "name=\"srS\" id=\"srS\" multiple aria-labelledby=\"spt-label srS\" aria-label=\"Browsers\">",
      "<b><label for=\"ssh\" id=\"ssh-label\">Workday Start Time:</label></b>",
      "aria-labelledby=\"ssh-label ssh\" aria-label=\"Hour\"",
      "<b><label for=\"seh\" id=\"seh-label\">Workday End Time:</label></b></td><td></td></tr>",
      "aria-labelledby=\"seh-label seh\" aria-label=\"Hour\"",
      "<b>Overbooking:</b>",
      "<label><input type=radio name=sob value=1 checked> Allow overbooking</label>",
      "<label><input type=radio name=sob value=2> Disallow overbooking</label>",
  };
  std::size_t at = 0;
  for (const std::string& part : parts) {
    SCOPED_TRACE(part);
    const std::size_t found = unescapeHtml(text).find(part, at);
    ASSERT_NE(found, std::string::npos) << text;
    at = found + part.size();
  }
  EXPECT_EQ(text.find("name=\"PW\""), std::string::npos);
  EXPECT_EQ(selectOf(text, "spt").options,
            (std::vector<std::string>{"Browsers", "Schedulers", "Proxies", kPad}));
  EXPECT_EQ(selectedOf(text, "spt"), "Browsers");
  EXPECT_EQ(selectedOf(text, "sdf"), "home");
}

// Who holds the chosen right once the pending changes are applied.
TEST_F(SecurityPageTest, ThePermissionListShowsTheRightsWithThePendingChanges) {
  const std::vector<std::string> everyone = {"Ann Smith", "Bob Jones", "alice", "admin",
                                             "room",      "carol",     "dup",   "eve"};
  struct Case {
    const char* name;
    std::int32_t user;
    int type;
    std::vector<int> added;
    std::vector<int> removed;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      // Without a record the rule in force: a user alone reads his calendar
      // and acts for himself, and everyone may schedule him.
      {"no record, readers", EVE, PERMISSION_READERS, {}, {}, {"eve"}},
      {"no record, schedulers", EVE, PERMISSION_SCHEDULERS, {}, {}, everyone},
      {"no record, agents", EVE, PERMISSION_AGENTS, {}, {}, {"eve"}},
      {"stored readers", SMITH, PERMISSION_READERS, {}, {}, {"Ann Smith", "Bob Jones"}},
      // Nobody named among the schedulers: everyone may schedule.
      {"empty schedulers", SMITH, PERMISSION_SCHEDULERS, {}, {}, everyone},
      {"stored agents", SMITH, PERMISSION_AGENTS, {}, {}, {"carol"}},
      {"readers added and removed",
       SMITH,
       PERMISSION_READERS,
       {CAROL, EVE},
       {SMITH},
       {"Bob Jones", "carol", "eve"}},
      {"agents removed", SMITH, PERMISSION_AGENTS, {}, {CAROL}, {}},
      // The administrators look after a resource's calendar.
      {"resource readers",
       ROOM,
       PERMISSION_READERS,
       {},
       {},
       {"Ann Smith", "Bob Jones", "admin", "room"}},
      {"resource agents", ROOM, PERMISSION_AGENTS, {}, {}, {"admin", "room", "carol"}},
  };
  storeRecord(SMITH, {SMITH, BOB}, {}, {CAROL});
  storeRecord(ROOM, {SMITH, BOB}, {}, {CAROL});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request_->session->effectiveUser = c.user;
    form().permissionTypeShown = static_cast<std::uint8_t>(c.type);
    form().readersAdded = pending(c.type == PERMISSION_READERS ? c.added : std::vector<int>{});
    form().readersRemoved = pending(c.type == PERMISSION_READERS ? c.removed : std::vector<int>{});
    form().agentsAdded = pending(c.type == PERMISSION_AGENTS ? c.added : std::vector<int>{});
    form().agentsRemoved = pending(c.type == PERMISSION_AGENTS ? c.removed : std::vector<int>{});
    EXPECT_EQ(genPermissionList(request_.get()), 0);
    const char* field = c.type == PERMISSION_READERS      ? "srS"
                        : c.type == PERMISSION_SCHEDULERS ? "ssS"
                                                          : "saS";
    std::vector<std::string> listed = c.listed;
    listed.push_back(kPad);
    EXPECT_EQ(selectOf(page_.take(), field).options, listed);
  }
  form().permissionTypeShown = 4;
  EXPECT_EQ(genPermissionList(request_.get()), -1);
  EXPECT_EQ(page_.take(), "");
}

// The pending lists travel as display names, highest index first; a list
// across two databases names the database of each user.
TEST_F(SecurityPageTest, ThePendingListsTravelInHiddenFields) {
  form().readersAdded = pending({BOB, CAROL});
  form().agentsRemoved = pending({SMITH});
  genHiddenSecurityState(request_.get());
  const std::string plain = unescapeHtml(page_.take());
  EXPECT_EQ(plain,
            "<!-- BEGIN genHiddenSecurityState -->\n"
            "<input type=hidden name= \"sra\" value=\"carol\">\n"
            "<input type=hidden name= \"sra\" value=\"Bob Jones\">\n"
            "<input type=hidden name= \"sas\" value=\"Ann Smith\">\n"
            "<!-- END genHiddenSecurityState -->\n");

  dbdom* other = site_.another("");
  setdbdomname(other, "other");
  DomainUserSetAdd(form().readersAdded.get(), DUP, other);
  genHiddenUserSet(form().readersAdded.get(), "sra");
  EXPECT_EQ(hiddenValues(page_.take(), "sra"),
            (std::vector<std::string>{"`home`carol", "`home`Bob Jones", "`other`dup"}));
  EXPECT_EQ(curdbdom(), site_.main());
}

// The pickers show the stored working hours to the minute, so saving the
// page unchanged keeps them; the form's start hour decides for both pickers.
TEST_F(SecurityPageTest, WorkingHoursKeepTheirMinutes) {
  std::unique_ptr<Event> record = evnew();
  record->owner = SMITH;
  setbit(&record->readers, SMITH);
  MakeTimeValue(&record->start, 126, 2, 3, 8, 10, 0);
  MakeTimeValue(&record->end, 126, 2, 3, 17, 20, 0);
  AddToDat(site_.main(), record.get());
  struct Case {
    const char* name;
    FormClock start;
    FormClock end;
    std::vector<std::string> shown;  // ssh ssm ssP seh sem seP
    std::size_t startMinutes;        // the quarter hours, and a minute not among them
  };
  const Case cases[] = {
      {"stored", {}, {}, {"8", "10", "am", "5", "20", "pm"}, 5},
      {"the form's", {9, 45, 0}, {6, 5, 1}, {"9", "45", "am", "6", "05", "pm"}, 4},
      {"an end hour alone", {}, {6, 5, 1}, {"8", "10", "am", "5", "20", "pm"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form().workStart = c.start;
    form().workEnd = c.end;
    EXPECT_EQ(genWorkdayTimes(request_.get()), 0);
    const std::string text = page_.take();
    std::vector<std::string> shown;
    for (const char* field : {"ssh", "ssm", "ssP", "seh", "sem", "seP"})
      shown.push_back(selectedOf(text, field));
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(selectOf(text, "ssm").options.size(), c.startMinutes);
  }
}

TEST_F(SecurityPageTest, TheOverbookingChoiceIsChecked) {
  form().overbooking = 2;
  EXPECT_EQ(genOverbooking(request_.get()), 0);
  const std::string text = page_.take();
  EXPECT_NE(text.find("<input type=radio name=sob value=1> "), std::string::npos);
  EXPECT_NE(text.find("<input type=radio name=sob value=2 checked> "), std::string::npos);
}

// Each tab of the bar is a button of its own, named by its label and showing
// its part of the bar's image, so the keyboard reaches both and Enter on one
// (at 0,0, by its name) opens its own tab; the open one is marked.
TEST_F(SecurityPageTest, EachTabIsAButtonNamedByItsLabel) {
  struct Case {
    std::int32_t kind;
    const char* image;
    int open;
  };
  for (const Case& c :
       {Case{PAGE_SECURITY, "tabperm.gif", 0}, Case{PAGE_PASSWORD, "tabpass.gif", 1}}) {
    SCOPED_TRACE(c.image);
    request_->kind = c.kind;
    std::string bar;
    const char* const labels[] = {"Permissions", "Password"};
    for (int tab = 0; tab < 2; ++tab) {
      bar += std::string("<input type=image src=\"/img/") + c.image + "\" alt=\"" + labels[tab] +
             "\" border=0 name=jmp" + std::to_string(tab) +
             (tab == c.open ? " aria-current=page" : "") +
             " style=\"width:134px;height:26px;object-fit:none;object-position:-" +
             std::to_string(134 * tab) + "px 0\">";
    }
    const std::string text = page();
    EXPECT_NE(text.find("</td></tr></table>" + bar + "</td></tr>\n"), std::string::npos) << text;
  }
}

// The Password tab shares the head, and reads the stored password afresh:
// one set since the last look brings the verification step.
TEST_F(SecurityPageTest, ThePasswordTabReadsTheStoredPasswordAfresh) {
  request_->kind = PAGE_PASSWORD;
  request_->session->effectiveUser = CAROL;
  std::string text = unescapeHtml(page());
  EXPECT_NE(text.find("<input type=image src=\"/img/tabpass.gif\" alt=\"Password\" border=0 "
                      "name=jmp1 aria-current=page"),
            std::string::npos);
  EXPECT_NE(text.find("<!-- END genHiddenSecurityState -->\n<input type=hidden name=\"PW\">\n"
                      "<table border=0 cellspacing=10 cellpadding=0><tr><td><b>Enter</b>"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("name=\"sc\""), std::string::npos);
  site_.setUserinfo("carol:\tpasswd=set-since\n");
  form().passwordStep = 0;
  text = unescapeHtml(page());
  EXPECT_NE(text.find("<input type=password name=opw id=opw size=40 maxlength=128>"),
            std::string::npos);
}

}  // namespace
}  // namespace tallro::webagent
