// The bodies of the Find, Security and Password pages written by the web
// agent's code in this process for requests decoded and applied as webtalyd
// does, against a real tallrod: what the pages list and carry, and where the
// browser's answer to them leads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/permissions.h"
#include "protocol/client_calls.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "runtime/calendar_dates.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "tests/server_process.h"
#include "tests/webagent_session_fixture.h"
#include "tests/webagent_site.h"
#include "testsupport/page_forms.h"
#include "testsupport/page_links.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/query_keys.h"
#include "webagent/editor/action_results.h"
#include "webagent/pages/dialog_bodies.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::systest {
namespace {

using webagent::Markup;

using tallro::testing::hiddenValues;
using tallro::testing::PageCapture;
using tallro::testing::selectedOf;
using tallro::testing::selectOf;
using tallro::testing::unescapeHtml;

class WebagentDialogPagesTest : public WebagentSessionFixture {
 protected:
  // The body the page writer writes for the request decoded last.
  std::string body(int (*writer)(webagent::WebRequest*)) {
    PageCapture capture;
    EXPECT_EQ(writer(request_.get()), 0);
    return capture.take();
  }
  // Decodes the query and applies its action as webtalyd does: the result's
  // code, -1 when nothing came back, -2 when the query was refused.
  int apply(const std::string& query) {
    result_.reset();
    if (run(query) != 0) return -2;
    result_ = webagent::applyFirstAction(*request_, actions_);
    return result_ ? result_->code : -1;
  }
  std::string message() const { return result_ && result_->message ? result_->message->str() : ""; }
  const webagent::DialogForm& dialog() const { return *request_->dialogForm; }
  // The Password page of the request decoded last, as the browser reads it.
  std::string passwordPage() {
    EXPECT_EQ(request_->kind, webagent::PAGE_PASSWORD);
    return unescapeHtml(body(webagent::genSecurityPage));
  }

  std::unique_ptr<webagent::ActionResult> result_;
};

// alice searches her March for "Budget": the items from the start date on
// and before the end date, hers only; choosing a line opens that item.
TEST_F(WebagentDialogPagesTest, FindListsTheMatchesAndOpensTheChosenOne) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  ItemList added;
  std::unique_ptr<Event> first = meeting("Budget kick-off", march(1, 9));
  const std::int32_t firstId = first->id;
  added.append(std::move(first));
  added.append(meeting("Lunch", march(3, 12)));
  std::unique_ptr<Event> second = meeting("budget review", march(17, 10));
  const std::int32_t secondId = second->id;
  added.append(std::move(second));
  added.append(meeting("Budget on the end date", march(31, 9)));
  std::unique_ptr<Event> bobs = meeting("Budget of bob", march(4, 9));
  bobs->owner = 1;
  bobs->invitees = UserSet{};
  setbit(&bobs->invitees, 1);
  added.append(std::move(bobs));
  ASSERT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();

  ASSERT_EQ(run("fd:dofind=1&un=alice&pw=alicepw&ds=0x2x126&fty=1&fdb=Title&fds=Budget"
                "&fsm=March&fsd=1&fsy=2026&fem=March&fed=31&fey=2026"),
            0);
  ASSERT_EQ(request_->kind, webagent::PAGE_FIND);
  const std::string page = body(webagent::genFindPage);
  const std::vector<std::string> lines = selectOf(page, "fsl").options;
  ASSERT_EQ(lines.size(), 3u) << page;
  EXPECT_EQ(lines[0], "1. Budget kick-off on 3/1/26");
  EXPECT_EQ(lines[1], "2. budget review on 3/17/26");
  const std::vector<std::string> hix = hiddenValues(page, "hix");
  const std::vector<std::string> hds = hiddenValues(page, "hds");
  EXPECT_EQ(hix, (std::vector<std::string>{std::to_string(firstId), std::to_string(secondId)}));
  EXPECT_EQ(hds, (std::vector<std::string>{"0x2x126", "16x2x126"}));

  // The second line chosen and the view button pressed.
  std::string back = "pp=7&jmp.x=5&un=alice&pw=alicepw&fsl=2.+budget+review+on+3%2F17%2F26";
  for (std::size_t i = 0; i < hix.size(); ++i) back += "&hix=" + hix[i] + "&hds=" + hds[i];
  ASSERT_EQ(run(back), 0);
  EXPECT_EQ(request_->kind, webagent::PAGE_EDIT_TITLE);
  EXPECT_EQ(request_->session->ix, secondId);
  EXPECT_EQ(request_->session->Es, "16x2x126");
}

// The search ignores the case of every letter, not only of ASCII ones.
TEST_F(WebagentDialogPagesTest, FindIgnoresTheCaseOfEveryLetter) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  ItemList added;
  added.append(meeting("Café au lait", march(2, 9)));
  added.append(meeting("CAFÉ NOIR", march(3, 9)));
  added.append(meeting("Cafe plain", march(4, 9)));
  added.append(meeting("Ελληνικό ΣΥΝΈΔΡΙΟ", march(5, 9)));
  ASSERT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
  struct Case {
    const char* searched;  // as the form sends it
    std::vector<std::string> found;
  } const cases[] = {
      {"CAF%C3%89", {"1. Café au lait on 3/2/26", "2. CAFÉ NOIR on 3/3/26"}},
      {"caf%C3%A9", {"1. Café au lait on 3/2/26", "2. CAFÉ NOIR on 3/3/26"}},
      {"%CF%83%CF%85%CE%BD%CE%AD%CE%B4%CF%81%CE%B9%CE%BF",  // συνέδριο
       {"1. Ελληνικό ΣΥΝΈΔΡΙΟ on 3/5/26"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.searched);
    ASSERT_EQ(run(std::string("fd:dofind=1&un=alice&pw=alicepw&ds=0x2x126&fty=1&fdb=Title&fds=") +
                  c.searched + "&fsm=March&fsd=1&fsy=2026&fem=March&fed=31&fey=2026"),
              0);
    std::vector<std::string> lines = selectOf(body(webagent::genFindPage), "fsl").options;
    std::erase_if(lines,
                  [](const std::string& line) { return line.find(". ") == std::string::npos; });
    EXPECT_EQ(lines, c.found);
  }
}

// alice changes her password step by step: each page shows its step with an
// empty field, and no page holds a password she typed.
TEST_F(WebagentDialogPagesTest, ThePasswordPagesNeverHoldATypedPassword) {
  ASSERT_EQ(run("PW=1&un=alice&pw=alicepw"), 0);
  std::string page = passwordPage();
  EXPECT_NE(page.find("To change your password, <b>first,</b> verify your old password."),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<input type=password name=opw id=opw size=40 maxlength=128>"),
            std::string::npos);

  ASSERT_EQ(apply("PW=1&un=alice&pw=alicepw&psw:0=&opw=alicepw&Cp1=1"), 0) << message();
  const std::string epw = carried();
  const std::string verified = dialog().oldPassword.value_or("");
  page = passwordPage();
  EXPECT_NE(page.find("<b>Next,</b> enter your new password."), std::string::npos) << page;
  EXPECT_NE(page.find("<input type=password name=npw id=npw size=40 maxlength=128>"),
            std::string::npos);
  EXPECT_EQ(page.find("alicepw"), std::string::npos);

  ASSERT_EQ(
      apply("PW=1&un=alice&epw=" + epw + "&psw:1=&opw=" + verified + "&npw=fresh+start&Cp2=1"), 0)
      << message();
  const std::string entered = dialog().newPassword.value_or("");
  page = passwordPage();
  EXPECT_NE(page.find("<b>Finally,</b> enter your new password again to verify."),
            std::string::npos);
  EXPECT_NE(page.find("<input type=password name=vpw id=vpw size=40 maxlength=128>"),
            std::string::npos);
  EXPECT_EQ(page.find("fresh"), std::string::npos);

  ASSERT_EQ(apply("PW=1&un=alice&epw=" + epw + "&psw:2=&opw=" + verified + "&npw=" + entered +
                  "&vpw=fresh+start&Cp3=1"),
            0)
      << message();
  // Logged out and in again: the new password opens the calendar, the old
  // one no longer does.
  EXPECT_EQ(run("cw=1&un=alice&pw=fresh+start"), 0);
  EXPECT_NE(run("cw=1&un=alice&pw=alicepw"), 0);
}

// A refused step shows its message; the way back from it (the Error page's
// OK, which keeps the step) shows that step again, still without the text.
TEST_F(WebagentDialogPagesTest, ARefusedStepLeadsBackToItsStep) {
  ASSERT_EQ(apply("PW=1&un=carol&pw=carolpw&opw=carolpw&Cp1=1"), 0);
  const std::string carolVerified = dialog().oldPassword.value_or("");
  ASSERT_EQ(apply("PW=1&un=alice&pw=alicepw&opw=alicepw&Cp1=1"), 0);
  const std::string verified = dialog().oldPassword.value_or("");
  ASSERT_EQ(apply("PW=1&un=alice&pw=alicepw&opw=" + verified + "&npw=newone&Cp2=1"), 0);
  const std::string entered = dialog().newPassword.value_or("");
  const std::string before = tree_.readFile("db/database/userinfo");
  const std::string length = "Password needs to be 1-128 characters. Try again.";
  const std::string restart =
      "Your old password was not verified, or that was too long ago.<br>Please start the "
      "password change again.";
  struct Case {
    const char* name;
    std::string query;
    std::string message;
    int step;           // the step the way back shows
    std::string typed;  // what must not come back
    std::string wording;
  } const cases[] = {
      {"wrong old password", "opw=carolpw&Cp1=1", "Invalid password: please try again.", 0,
       "carolpw", "To change your password, <b>first,</b> verify your old password."},
      {"empty new password", "opw=" + verified + "&npw=&Cp2=1", length, 1, "",
       "<b>Next,</b> enter your new password."},
      {"129 characters", "opw=" + verified + "&npw=" + std::string(129, 'q') + "&Cp2=1", length, 1,
       std::string(129, 'q'), "<b>Next,</b> enter your new password."},
      {"mismatched repetition", "opw=" + verified + "&npw=" + entered + "&vpw=newtwo&Cp3=1",
       "This password does not match the one<br>you just entered.  Please try again.", 2, "newtwo",
       "<b>Finally,</b> enter your new password again to verify."},
      {"another user's step token", "opw=" + carolVerified + "&npw=typed-secret&Cp2=1", restart, 1,
       "typed-secret", "<b>Next,</b> enter your new password."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(apply("PW=1&un=alice&pw=alicepw&" + c.query), 0);
    EXPECT_EQ(request_->kind, webagent::PAGE_MESSAGE);
    EXPECT_EQ(dialog().message.value_or(Markup()), c.message);
    std::string back = "PW=1&un=alice&pw=alicepw&psw:" + std::to_string(c.step) + "=";
    if (dialog().oldPassword) back += "&opw=" + *dialog().oldPassword;
    if (dialog().newPassword) back += "&npw=" + *dialog().newPassword;
    ASSERT_EQ(run(back), 0);
    const std::string page = passwordPage();
    EXPECT_NE(page.find(c.wording), std::string::npos) << page;
    if (!c.typed.empty()) {
      EXPECT_EQ(page.find(c.typed), std::string::npos);
    }
    EXPECT_EQ(tree_.readFile("db/database/userinfo"), before);
  }
}

// alice's working hours of 08:10 to 17:20 come back to the minute when she
// saves the Security page without touching them.
TEST_F(WebagentDialogPagesTest, WorkingHoursSavedUnchangedKeepTheirMinutes) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
  std::unique_ptr<Event> record = evnew();
  record->owner = 0;
  setbit(&record->readers, 0);
  setbit(&record->changers, 0);
  setbit(&record->accepted, 0);
  MakeTimeValue(&record->start, kYear, kMarch, 2, 8, 10, 0);
  MakeTimeValue(&record->end, kYear, kMarch, 2, 17, 20, 0);
  ASSERT_EQ(wire::RemWriteDatPerms(home_, record.get()), 0) << tree_.serverLog();
  const auto hours = [&] {
    EXPECT_EQ(run("sc=1&un=alice&pw=alicepw"), 0);
    const std::string page = body(webagent::genSecurityPage);
    std::string shown;
    for (const char* field : {"ssh", "ssm", "ssP", "seh", "sem", "seP"})
      shown += selectedOf(page, field) + " ";
    return shown;
  };
  ASSERT_EQ(hours(), "8 10 am 5 20 pm ");
  // The browser sends the lists as shown (the am/pm list by its values).
  EXPECT_EQ(apply("sc=1&un=alice&pw=alicepw&sob=1&ssh=8&ssm=10&ssP=0&seh=5&sem=20&seP=1&Msp=1"), 0)
      << message();
  EXPECT_EQ(hours(), "8 10 am 5 20 pm ");
  // A change of the end is stored as chosen.
  EXPECT_EQ(apply("sc=1&un=alice&pw=alicepw&sob=1&ssh=8&ssm=10&ssP=0&seh=6&sem=45&seP=1&Msp=1"), 0)
      << message();
  EXPECT_EQ(hours(), "8 10 am 6 45 pm ");
}

// bob has no permission record: everyone may schedule him, and the page says
// so. Saving it with only the overbooking choice changed keeps every list as
// it was shown.
TEST_F(WebagentDialogPagesTest, WithoutARecordThePageShowsAndStoresTheRuleInForce) {
  const auto shown = [&](int type) {
    EXPECT_EQ(run("sc=1&un=bob&pw=bobpw&spt=" + std::to_string(type)), 0);
    const std::string page = body(webagent::genSecurityPage);
    std::vector<std::string> users;
    for (const std::string& option : selectOf(page, type == 1   ? "srS"
                                                    : type == 2 ? "ssS"
                                                                : "saS")
                                         .options) {
      if (option.find("&nbsp;") == std::string::npos) users.push_back(option);
    }
    return users;
  };
  const auto aliceMaySchedule = [&] {
    EXPECT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    const CurrentDomainScope atHome(home_);
    FreeDats(home_);
    EXPECT_EQ(wire::RemReadDatPerms(home_, -1), 0);
    const UserSet schedulable = GetSchedulableCalendars(home_, 0);
    return testbit(&schedulable, 1) != 0;
  };
  ASSERT_TRUE(aliceMaySchedule());
  const std::vector<std::string> readers = shown(1);
  const std::vector<std::string> schedulers = shown(2);
  const std::vector<std::string> agents = shown(3);
  EXPECT_EQ(readers, std::vector<std::string>{"Bob Brown"});
  EXPECT_EQ(schedulers, (std::vector<std::string>{"Alice Adams", "Bob Brown", "Carol Clark"}));
  ASSERT_EQ(apply("sc=1&un=bob&pw=bobpw&sob=2&Msp=1"), 0) << message();
  EXPECT_NE(tree_.readFile("db/database/dat.perm").find("#O\tbob\n"), std::string::npos);
  EXPECT_EQ(shown(1), readers);
  EXPECT_EQ(shown(2), schedulers);
  EXPECT_EQ(shown(3), agents);
  EXPECT_TRUE(aliceMaySchedule());
}

// bob is added to alice's readers with the list buttons: the page carries
// him as pending until OK stores him.
TEST_F(WebagentDialogPagesTest, AReaderAddedWithTheListButtonsIsCarriedUntilOk) {
  ASSERT_EQ(run("sc=1&un=alice&pw=alicepw&spt=1&srA=Bob+Brown&add.x=3"), 0);
  std::string page = body(webagent::genSecurityPage);
  EXPECT_EQ(hiddenValues(page, "sra"), std::vector<std::string>{"Bob Brown"}) << page;
  EXPECT_EQ(selectOf(page, "srS").options.front(), "Alice Adams");
  EXPECT_EQ(selectOf(page, "srS").options[1], "Bob Brown");
  // The next request brings the pending list back, and OK stores it.
  ASSERT_EQ(apply("sc=1&un=alice&pw=alicepw&spt=1&sra=Bob+Brown&sob=1&Msp=1"), 0) << message();
  ASSERT_EQ(run("sc=1&un=alice&pw=alicepw&spt=1"), 0);
  page = body(webagent::genSecurityPage);
  EXPECT_TRUE(hiddenValues(page, "sra").empty());
  EXPECT_EQ(selectOf(page, "srS").options[1], "Bob Brown");
}

// carol has no record yet, and the server refuses the first one she stores:
// the page says her permissions are unchanged, and so they are for the agent
// too. Her Security page shows no agent, and the agent takes bob for none of
// hers, as before.
TEST_F(WebagentDialogPagesTest, AFirstRecordTheServerRefusedIsNotKeptByTheAgent) {
  const auto agents = [&] {
    EXPECT_EQ(run("sc=1&un=carol&pw=carolpw&spt=3"), 0);
    const std::string page = body(webagent::genSecurityPage);
    std::vector<std::string> users;
    for (const std::string& option : selectOf(page, "saS").options)
      if (option.find("&nbsp;") == std::string::npos) users.push_back(option);
    return users;
  };
  const std::vector<std::string> before = agents();
  EXPECT_EQ(std::count(before.begin(), before.end(), "Bob Brown"), 0);
  {
    RemoteCalls calls = wire::clientCalls();
    calls.RemWriteDatPerms = [](dbdom*, Event*) { return -1; };
    installRemoteCalls(calls);
    EXPECT_EQ(apply("sc=1&un=carol&pw=carolpw&saa=bob&Msp=1"), webagent::RESULT_REFUSED);
    wire::installClientCalls();
  }
  EXPECT_EQ(message(), "The calendar permissions could not be stored. They are unchanged.");
  EXPECT_EQ(tree_.readFile("db/database/dat.perm").find("#O\tcarol\n"), std::string::npos);
  EXPECT_EQ(agents(), before);
  const CurrentDomainScope atHome(home_);
  const UserSet agentFor = GetAgentCalendars(home_, 1);
  EXPECT_EQ(testbit(&agentFor, 2), 0);
}

// The server puts alice's new password, or the agent carol adds, in place and
// stops without an answer (the folder sync after the rename failed, status
// 110). The page says that whether the change was stored is not known, never
// that it is unchanged; the Password page says which password to try. After
// the restart the change is there: the new password logs in, bob is carol's
// agent.
TEST_F(WebagentDialogPagesTest, AChangeTheServerNeverAnsweredIsShownAsNotKnown) {
  struct Case {
    const char* name;
    const char* file;  // the folder's syncs fail once a file is renamed to this name in it
    std::function<std::string()> prepare;  // the query of the change, its steps before taken
    std::string message;
    std::function<void()> stored;  // checks the change is there after the restart
  };
  const Case cases[] = {
      {"a new password", "userinfo",
       [&] {
         EXPECT_EQ(apply("PW=1&un=alice&pw=alicepw&psw:0=&opw=alicepw&Cp1=1"), 0) << message();
         const std::string epw = carried();
         const std::string verified = dialog().oldPassword.value_or("");
         EXPECT_EQ(apply("PW=1&un=alice&epw=" + epw + "&psw:1=&opw=" + verified +
                         "&npw=fresh+start&Cp2=1"),
                   0)
             << message();
         return "PW=1&un=alice&epw=" + epw + "&psw:2=&opw=" + verified +
                "&npw=" + dialog().newPassword.value_or("") + "&vpw=fresh+start&Cp3=1";
       },
       "The calendar server did not answer, so whether your new password was stored is not "
       "known.<br>When you next log in, try the new password first; if it is refused, use the old "
       "one.",
       [&] {
         EXPECT_EQ(run("cw=1&un=alice&pw=fresh+start"), 0);
         EXPECT_NE(run("cw=1&un=alice&pw=alicepw"), 0);
       }},
      {"an agent added", "dat.perm",
       [] { return std::string("sc=1&un=carol&pw=carolpw&saa=bob&Msp=1"); },
       "The calendar server did not answer, so whether the calendar permissions were stored is "
       "not known.<br>Open the Security page again to see them before you change them again.",
       [&] {
         EXPECT_EQ(run("cw=1&un=bob&pw=bobpw"), 0);
         const CurrentDomainScope atHome(home_);
         FreeDats(home_);
         EXPECT_EQ(wire::RemReadDatPerms(home_, -1), 0);
         const UserSet agentFor = GetAgentCalendars(home_, 1);
         EXPECT_NE(testbit(&agentFor, 2), 0) << tree_.readFile("db/database/dat.perm");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string change = c.prepare();
    const int offset = server_.offset();
    server_.stop();
    DaemonProgram failing = tallrodTestBuildProgram();
    failing.arguments.insert(failing.arguments.end(), {"-failFolderSyncAfter", c.file});
    ServerProcess stopping(failing);
    ASSERT_TRUE(stopping.start(tree_, offset)) << tree_.earlyOutput() << tree_.serverLog();
    EXPECT_EQ(apply(change), webagent::RESULT_REFUSED) << message();
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(request_->kind, webagent::PAGE_MESSAGE);
    const std::optional<int> status = stopping.waitExit(kStopLimit);
    ASSERT_TRUE(status && WIFEXITED(*status)) << tree_.serverLog();
    EXPECT_EQ(WEXITSTATUS(*status), 110) << tree_.serverLog();
    ASSERT_TRUE(server_.start(tree_, offset)) << tree_.serverLog();
    c.stored();
  }
}

}  // namespace
}  // namespace tallro::systest
