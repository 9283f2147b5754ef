#include "webagent/pages/dialog_page_frame.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testsupport/page_links.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/page_dispatcher.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;
using tallro::testing::unescapeHtml;

// What step 1 of a password change leaves in the form: a token, never the
// typed text.
const std::string kVerifiedToken = "o1.1700000000." + std::string(64, 'a');

std::unique_ptr<WebRequest> dialogRequest(std::int32_t kind) {
  std::unique_ptr<WebRequest> r = newWebRequest();
  r->kind = kind;
  r->dialogForm = newDialogForm();
  WebSession& s = *r->session;
  s.un = "ann";
  s.hn = "calserver";
  s.ds = "12x1x98";
  s.shownYear = 98;
  s.shownMonth = 1;
  s.shownDay = 12;
  s.mrc = PAGE_WEEKLY;
  s.mrb = PAGE_SECURITY;
  s.mrd = -1;
  return r;
}

// The name of every submit button of the markup, decoded, in page order.
std::vector<std::string> submitNames(const std::string& page) {
  static const std::regex kSubmit(R"re(<input type="submit" name="([^"]*)" value="([^"]*)">)re");
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), kSubmit);
       it != std::sregex_iterator(); ++it)
    names.push_back(unescapeHtml((*it)[1].str()) + "=" + unescapeHtml((*it)[2].str()));
  return names;
}

class DialogPageFrameTest : public ::testing::Test {
 protected:
  DialogPageFrameTest() { resetRequestEnvironment(); }
  ~DialogPageFrameTest() override { resetRequestEnvironment(); }
  PageCapture page_;
};

// The OK button names the page to go to, the Cancel button's suffix what
// query decoding restores.
TEST_F(DialogPageFrameTest, ButtonNamesByPage) {
  struct Case {
    const char* name;
    std::int32_t kind;
    const char* bun;
    const char* pun;
    int passwordStep;
    std::vector<std::string> submits;
  } const cases[] = {
      {"in box", PAGE_IN_BOX, "", "", 0, {"cw=OK", "CNL=Cancel", "HLP=Show Help"}},
      {"browse bob", PAGE_BROWSE, "bob", "", 0, {"cw=OK", "CNLbob:0=Cancel", "HLP=Show Help"}},
      {"browse nobody", PAGE_BROWSE, "", "", 0, {"cw=OK", "CNL0:0=Cancel", "HLP=Show Help"}},
      {"proxy", PAGE_PROXY, "", "cal", 0, {"cw=OK", "CNL0:cal=Cancel", "HLP=Show Help"}},
      {"proxy and browse",
       PAGE_PROXY,
       "bob",
       "cal",
       0,
       {"cw=OK", "CNLbob:cal=Cancel", "HLP=Show Help"}},
      {"go to", PAGE_GO_TO, "bob", "", 0, {"cw=OK", "CNL12x1x98=Cancel", "HLP=Show Help"}},
      {"find", PAGE_FIND, "", "", 0, {"fd:dofind=OK", "CNL=Cancel", "HLP=Show Help"}},
      {"security", PAGE_SECURITY, "", "", 0, {"Msp=OK", "CNL=Cancel", "HLP=Show Help"}},
      {"password 0", PAGE_PASSWORD, "", "", 0, {"Cp1=OK", "CNL=Cancel", "HLP=Show Help"}},
      {"password 1", PAGE_PASSWORD, "", "", 1, {"Cp2=OK", "CNL=Cancel", "HLP=Show Help"}},
      {"password 2", PAGE_PASSWORD, "", "", 2, {"Cp3=OK", "CNL=Cancel", "HLP=Show Help"}},
      {"password 3", PAGE_PASSWORD, "", "", 3, {"cw=OK", "CNL=Cancel", "HLP=Show Help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dialogRequest(c.kind);
    r->session->bun = c.bun;
    r->session->pun = c.pun;
    r->dialogForm->passwordStep = static_cast<std::uint8_t>(c.passwordStep);
    genDialogButtons(r.get());
    EXPECT_EQ(submitNames(page_.take()), c.submits);
  }
}

// The whole row, and the help switch: its hidden field keeps the state when
// another button is pressed, the button switches it.
TEST_F(DialogPageFrameTest, ButtonRowAndHelpSwitch) {
  auto r = dialogRequest(PAGE_BROWSE);
  r->session->bun = "bob";
  genDialogButtons(r.get());
  EXPECT_EQ(page_.take(),
            "<table cellspacing=0 cellpadding=0 width=\"100%\"><tr>"
            "<td width=\"40%\" align=right><input type=\"submit\" name=\"cw\" value=\"OK\">\n"
            "<td width=\"20%\" align=left><input type=\"submit\" name=\"CNLbob:0\" "
            "value=\"Cancel\">\n"
            "<td width=\"40%\" align=right><input type=\"hidden\" name=\"NLP\">"
            "<input type=\"submit\" name=\"HLP\" value=\"Show Help\">\n"
            "</tr></table>\n");
  r->session->help = 1;
  genDialogButtons(r.get());
  const std::string shown = page_.take();
  EXPECT_NE(shown.find("<input type=\"hidden\" name=\"HLP\">"
                       "<input type=\"submit\" name=\"NLP\" value=\"Hide Help\">\n"),
            std::string::npos);
}

// A user name with markup in a Cancel button's name stays one attribute.
TEST_F(DialogPageFrameTest, CraftedUserNameInCancelIsEscaped) {
  auto r = dialogRequest(PAGE_BROWSE);
  r->session->bun = "x\"><script>";
  genDialogButtons(r.get());
  const std::string page = page_.take();
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(submitNames(page)[1], "CNLx\"><script>:0=Cancel");
}

// The session's hidden fields in their order; no stamp field without a
// stamp time, the zone field always.
TEST_F(DialogPageFrameTest, HiddenState) {
  auto r = dialogRequest(PAGE_GO_TO);
  r->session->flags = 0xFF;
  genDialogHiddenState(r.get());
  EXPECT_EQ(unescapeHtml(page_.take()),
            "<input type=hidden name=\"hn\" value= \"calserver\">\n"
            "<input type=hidden name=\"ds\" value= \"12x1x98\">\n"
            "<input type=hidden name=\"un\" value= \"ann\">\n"
            "<input type=hidden name=\"pp\" value= \"6\">\n"
            "<input type=hidden name= \"mrd\" value=\"-1\">\n"
            "<input type=hidden name= \"mrc\" value=\"1\">\n"
            "<input type=hidden name= \"mrb\" value=\"8\">\n"
            "<input type=hidden name= \"bnv\" value=\"0\">\n"
            "<input type=hidden name=\"tzs\">\n"
            "<input type=hidden name= \"FLG\" value=\"-1\">\n");

  r->session->pun = "cal";
  r->session->bun = "bob";
  r->session->epw = "token";
  r->session->tzs = "Europe/Oslo";
  r->session->stampTime = 1234;
  r->session->rpt = "/img";
  genDialogHiddenState(r.get());
  const std::string page = unescapeHtml(page_.take());
  for (const char* field : {"name=\"rpt\" value= \"/img\"", "name= \"pun\" value=\"cal\"",
                            "name= \"bun\" value=\"bob\"", "name= \"epw\" value=\"token\"",
                            "name= \"tzs\" value=\"Europe/Oslo\"", "name= \"ets\""}) {
    EXPECT_NE(page.find(field), std::string::npos) << field;
  }
  EXPECT_LT(page.find("\"epw\""), page.find("\"mrd\""));
  EXPECT_LT(page.find("\"tzs\""), page.find("\"ets\""));
  EXPECT_LT(page.find("\"ets\""), page.find("\"FLG\""));

  genDialogHiddenState(nullptr);
  EXPECT_EQ(page_.take(), "");
}

// The Error page's buttons by message kind. Every kind leads somewhere: a
// question offers OK and Cancel, a message that has no button of its own
// gets the way back to the calendar view.
TEST_F(DialogPageFrameTest, ErrorPageButtons) {
  struct Case {
    const char* name;
    std::int16_t messageKind;
    std::int16_t lastAction;
    std::vector<std::string> submits;
    const char* text;  // also written; null: nothing else
  } const cases[] = {
      {"refused", 1, 7, {"cw=OK"}, nullptr},
      {"notice", 2, 7, {"sc=OK"}, nullptr},
      {"question add", 3, 1, {"Aev:C=OK", "sc=Cancel"}, nullptr},
      {"question modify", 3, 2, {"Mev:C=OK", "sc=Cancel"}, nullptr},
      {"question delete", 3, 3, {"Dev:C=OK", "sc=Cancel"}, nullptr},
      {"question change", 3, 4, {"Cev:C=OK", "sc=Cancel"}, nullptr},
      {"question of Msp", 3, 7, {"cw=OK"}, "preconditions violated"},
      {"recurring choice", 4, 7, {"cw=OK"}, nullptr},
      {"no kind", -1, -1, {"cw=OK"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dialogRequest(PAGE_MESSAGE);
    r->dialogForm->messageKind = c.messageKind;
    r->dialogForm->lastAction = c.lastAction;
    genErrorDialogButtons(r.get());
    const std::string page = page_.take();
    EXPECT_EQ(submitNames(page), c.submits);
    EXPECT_EQ(page.rfind("<center>", 0), 0u);
    EXPECT_EQ(page.substr(page.size() - 9), "</center>");
    if (c.text) {
      EXPECT_NE(page.find(c.text), std::string::npos);
    }
  }
}

// First login: the OK button opens the Password page and the next request
// sets the first-login flag.
TEST_F(DialogPageFrameTest, FirstLoginButton) {
  auto r = dialogRequest(PAGE_MESSAGE);
  r->dialogForm->messageKind = MESSAGE_KIND_FIRST_LOGIN;
  genErrorDialogButtons(r.get());
  EXPECT_EQ(unescapeHtml(page_.take()),
            "<center><input type=hidden name= \"SFG\" value=\"1\">\n"
            "<input type=\"submit\" name=\"PW\" value=\"OK\">\n</center>");
}

// After a failed second password step the way back leads to the same step;
// only the token of the passed step goes back, never a typed password.
TEST_F(DialogPageFrameTest, ErrorAfterPasswordStepCarriesTokensOnly) {
  auto r = dialogRequest(PAGE_MESSAGE);
  DialogForm& form = *r->dialogForm;
  form.lastAction = 10;  // Cp2
  form.messageKind = 1;
  form.message = Markup("The new password is too short.<br>");
  form.oldPassword = kVerifiedToken;
  form.newPassword = "typed-new-secret";
  form.repeatedPassword = "typed-again";
  EXPECT_EQ(genErrorDialog(r.get()), 0);
  const std::string page = unescapeHtml(page_.take());
  EXPECT_EQ(page,
            "<input type=hidden name=\"psw:1\">\n"
            "<input type=hidden name= \"opw\" value=\"" +
                kVerifiedToken +
                "\">\n"
                "The new password is too short.<br><br>");
  EXPECT_EQ(page.find("typed"), std::string::npos);

  form.lastAction = 9;
  form.oldPassword = "typed-old-secret";
  genErrorDialog(r.get());
  const std::string step0 = unescapeHtml(page_.take());
  EXPECT_NE(step0.find("name=\"psw:0\""), std::string::npos);
  EXPECT_EQ(step0.find("opw"), std::string::npos);
  EXPECT_EQ(step0.find("typed"), std::string::npos);
}

// The frame around a body: the form posts to the gateway; the In Box's
// outer table is full width, the others 65 %; Browse and Proxy span two
// columns; Security and Password open their own rows.
TEST_F(DialogPageFrameTest, FrameTables) {
  setCgiPath("/cgi/w.cgi");
  struct Case {
    std::int32_t kind;
    const char* width;
    const char* inner;
    const char* buttonCell;
  } const cases[] = {
      {PAGE_IN_BOX, "100%", "<table cellspacing=0 cellpadding=10 border=1><tr><td valign=top>",
       "</td></tr><tr><td bgcolor=white>"},
      {PAGE_BROWSE, "65%",
       "<table cellspacing=0 cellpadding=10 border=1><tr><td valign=bottom colspan=2>",
       "</td></tr><tr><td colspan=2 bgcolor=white>"},
      {PAGE_PROXY, "65%",
       "<table cellspacing=0 cellpadding=10 border=1><tr><td valign=bottom colspan=2>",
       "</td></tr><tr><td colspan=2 bgcolor=white>"},
      {PAGE_FIND, "65%", "<table cellspacing=0 cellpadding=10 border=1><tr><td valign=top>",
       "</td></tr><tr><td bgcolor=white>"},
      {PAGE_SECURITY, "65%", "<table width=\"100%\" cellspacing=0 cellpadding=0 border=1>",
       "</td></tr><tr><td bgcolor=white>"},
      {PAGE_MESSAGE, "65%", "<table cellspacing=0 cellpadding=10 border=1><tr><td valign=top>",
       "</td></tr><tr><td bgcolor=white>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = dialogRequest(c.kind);
    genDialogFormStart(r.get());
    const std::string start = page_.take();
    EXPECT_EQ(start.rfind("<form method=\"post\" action=\"/cgi/w.cgi\">\n", 0), 0u);
    // Where a tab or View Item would come first, Enter in a field does what OK does.
    const bool enterIsOk = c.kind == PAGE_FIND || c.kind == PAGE_SECURITY;
    EXPECT_EQ(
        start.find("<form method=\"post\" action=\"/cgi/w.cgi\">\n<input type=\"submit\" name=\"" +
                   std::string(c.kind == PAGE_FIND ? "fd:dofind" : "Msp") + "\" hidden>\n"),
        enterIsOk ? 0u : std::string::npos);
    const std::string outer = std::string("<table cellspacing=0 cellpadding=0 border=0 width=\"") +
                              c.width + "\"><tr><td>\n";
    EXPECT_NE(start.find(outer + c.inner), std::string::npos);
    EXPECT_EQ(start.substr(start.size() - std::string(c.inner).size()), c.inner);
    genDialogFormEnd(r.get());
    const std::string end = page_.take();
    EXPECT_EQ(end.rfind(c.buttonCell, 0), 0u);
    EXPECT_NE(end.find("</td></tr></table></td></tr></table>"), std::string::npos);
    EXPECT_EQ(end.substr(end.size() - 8), "</form>\n");
  }
}

// The legend explains the buttons of kinds 3-9; the Error page has none.
TEST_F(DialogPageFrameTest, Legend) {
  auto r = dialogRequest(PAGE_IN_BOX);
  genDialogLegend(r.get());
  EXPECT_EQ(page_.take(),
            "<b>OK</b> will remove items marked \"Seen\" from the In Box and return you to the "
            "calendar view.<br>\n"
            "<b>Cancel</b> will return you to the calendar view without making changes to the In "
            "Box.<br>\n"
            "<b>Show Help</b> will display detailed help about the In Box.<br>\n");
  for (const PageType kind :
       {PAGE_BROWSE, PAGE_PROXY, PAGE_GO_TO, PAGE_FIND, PAGE_SECURITY, PAGE_PASSWORD}) {
    r->kind = kind;
    genDialogLegend(r.get());
    const std::string legend = page_.take();
    EXPECT_EQ(legend.rfind("<b>OK</b> will ", 0), 0u);
    EXPECT_NE(legend.find("<br>\n<b>Cancel</b> will "), std::string::npos);
    EXPECT_NE(legend.find("<br>\n<b>Show Help</b> will display detailed help about "),
              std::string::npos);
  }
  r->kind = PAGE_PASSWORD;
  genDialogLegend(r.get());
  EXPECT_NE(page_.take().find("<b>OK</b> will apply changes made to the password.<br>\n"),
            std::string::npos);
  for (std::int32_t kind : {std::int32_t{PAGE_MESSAGE}, std::int32_t{PAGE_HELP}, -1}) {
    r->kind = kind;
    genDialogLegend(r.get());
    EXPECT_EQ(page_.take(), "");
  }
}

// The whole Error page through the dispatcher: the message inside the form,
// its buttons, no legend.
TEST_F(DialogPageFrameTest, ErrorPageThroughTheDispatcher) {
  auto r = dialogRequest(PAGE_MESSAGE);
  r->dialogForm->messageKind = 4;
  r->dialogForm->message = Markup("Change this and all later occurrences?");
  genPage(*r);
  const std::string page = page_.take();
  const std::size_t form = page.find("<form method=\"post\"");
  const std::size_t message = page.find("Change this and all later occurrences?<br>");
  const std::size_t back = page.find("<input type=\"submit\" name=\"cw\" value=\"OK\">");
  const std::size_t end = page.find("</form>");
  ASSERT_NE(form, std::string::npos);
  EXPECT_LT(form, message);
  EXPECT_LT(message, back);
  EXPECT_LT(back, end);
  EXPECT_EQ(page.find("will display detailed help"), std::string::npos);
}

// A kind outside 3-10 gets the frame with an empty body.
TEST_F(DialogPageFrameTest, OtherKindGetsEmptyFrame) {
  auto r = dialogRequest(PAGE_HELP);
  EXPECT_EQ(genDialogPage(r.get()), 0);
  const std::string page = page_.take();
  EXPECT_NE(page.find("<tr><td valign=top></td></tr><tr><td bgcolor=white>"), std::string::npos);
}

}  // namespace
}  // namespace tallro::webagent
