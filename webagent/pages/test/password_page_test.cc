#include "webagent/pages/password_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testsupport/page_links.h"
#include "testsupport/user_info_domain.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/web_session.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/dialog_page_frame.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::InfoUser;
using tallro::testing::PageCapture;
using tallro::testing::unescapeHtml;
using tallro::testing::UserInfoDomain;

// smith has a stored password, carol an empty one, bob none at all.
class PasswordPageTest : public ::testing::Test {
 protected:
  PasswordPageTest() {
    resetRequestEnvironment();
    setIconRoot("/img");
    site_.setUserinfo("smith:\tpasswd=stored-form\ncarol:\tpasswd=\n");
  }
  ~PasswordPageTest() override { resetRequestEnvironment(); }

  // The body of `step` for `user` as the browser reads it (the field names'
  // digits are written as references), and the step the form is left at.
  std::string steps(InfoUser user, int step, std::uint8_t flags = 0, int* stepAfter = nullptr) {
    std::unique_ptr<WebRequest> request = newWebRequest();
    request->kind = PAGE_PASSWORD;
    request->dialogForm = newDialogForm();
    request->dialogForm->passwordStep = static_cast<std::uint8_t>(step);
    request->session->effectiveUser = user;
    request->session->flags = flags;
    EXPECT_EQ(genPasswordSteps(request.get()), 0);
    if (stepAfter != nullptr) *stepAfter = request->dialogForm->passwordStep;
    return unescapeHtml(page_.take());
  }

  UserInfoDomain site_;
  PageCapture page_;
};

constexpr const char* kVerifyStep =
    "To change your password, <b>first,</b> verify your old password.<br><br>"
    "<b><label for=\"opw\" id=\"opw-label\">Password:</label></b><br>"
    "<table cellspacing=0 cellpadding=0><tr><td align=left>"
    "<input type=password name=opw id=opw size=40 maxlength=128>"
    "<input type=hidden name=\"psw:0\">\n"
    "</td><td><input type=image src=\"/img/verify.gif\" alt=\"Verify\" name=Cp1 "
    "border=0></td></tr></table>";

const std::string kNewFields =
    "<b><label for=\"npw\" id=\"npw-label\">Password:</label></b><br>"
    "<table cellspacing=0 cellpadding=0><tr><td>"
    "<input type=password name=npw id=npw size=40 maxlength=128>"
    "<input type=hidden name=\"psw:1\">\n"
    "</td><td><input type=image src=\"/img/enter.gif\" alt=\"Enter\" name=Cp2 "
    "border=0></td></tr></table>";

// In the last step the hidden step marker stands in the button cell.
const std::string kRepeatFields =
    "<b><label for=\"vpw\" id=\"vpw-label\">Password:</label></b><br>"
    "<table cellspacing=0 cellpadding=0><tr><td>"
    "<input type=password name=vpw id=vpw size=40 maxlength=128>"
    "</td><td><input type=hidden name=\"psw:2\">\n"
    "<input type=image src=\"/img/enter.gif\" alt=\"Enter\" name=Cp3 border=0></td></tr></table>";

TEST_F(PasswordPageTest, EachStepHasItsTextFieldAndButton) {
  struct Case {
    const char* name;
    InfoUser user;
    int step;
    std::uint8_t flags;
    std::string page;
    int stepAfter;
  };
  const Case cases[] = {
      {"verify the old password", tallro::testing::SMITH, 0, 0, kVerifyStep, 0},
      {"the new one", tallro::testing::SMITH, 1, 0,
       "<b>Next,</b> enter your new password.<br><br>" + kNewFields, 1},
      {"once more", tallro::testing::SMITH, 2, 0,
       "<b>Finally,</b> enter your new password again to verify.<br><br>" + kRepeatFields, 2},
      // Nothing to verify without a stored password: the page starts at the
      // new one, worded as a first password.
      {"no stored password", tallro::testing::BOB, 0, 0,
       "<b>Enter</b> your new password.<br><br>" + kNewFields, 1},
      {"an empty stored password", tallro::testing::CAROL, 0, 0,
       "<b>Enter</b> your new password.<br><br>" + kNewFields, 1},
      {"first login, the new one", tallro::testing::SMITH, 1, SESSION_FLAG_FIRST_LOGIN,
       "<b>Enter</b> your new password.<br><br>" + kNewFields, 1},
      {"first login, once more", tallro::testing::SMITH, 2, SESSION_FLAG_FIRST_LOGIN,
       "<b>Enter</b> your new password again to verify.<br><br>" + kRepeatFields, 2},
      // Only the step of a user without a password moves: the first login
      // does not skip the verification of one that is stored.
      {"first login with a stored password", tallro::testing::SMITH, 0, SESSION_FLAG_FIRST_LOGIN,
       kVerifyStep, 0},
      {"a step past the last", tallro::testing::SMITH, 3, 0, "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int stepAfter = -1;
    EXPECT_EQ(steps(c.user, c.step, c.flags, &stepAfter), c.page);
    EXPECT_EQ(stepAfter, c.stepAfter);
  }
}

// Enter in the step's field sends the form's first button: the step's own,
// as OK is, also when a user without a password starts at the new one.
TEST_F(PasswordPageTest, EnterInTheFieldSendsTheStepShown) {
  struct Case {
    const char* name;
    InfoUser user;
    int step;
    std::uint8_t flags;
    const char* button;
  };
  const Case cases[] = {
      {"verify the old password", tallro::testing::SMITH, 0, 0, "Cp1"},
      {"the new one", tallro::testing::SMITH, 1, 0, "Cp2"},
      {"once more", tallro::testing::SMITH, 2, 0, "Cp3"},
      {"first login", tallro::testing::BOB, 0, SESSION_FLAG_FIRST_LOGIN, "Cp2"},
      {"no stored password", tallro::testing::BOB, 0, 0, "Cp2"},
      {"an empty stored password", tallro::testing::CAROL, 0, 0, "Cp2"},
      {"first login, once more", tallro::testing::BOB, 2, SESSION_FLAG_FIRST_LOGIN, "Cp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WebRequest> request = newWebRequest();
    request->kind = PAGE_PASSWORD;
    request->dialogForm = newDialogForm();
    request->dialogForm->passwordStep = static_cast<std::uint8_t>(c.step);
    request->session->un = "bob";
    request->session->effectiveUser = c.user;
    request->session->flags = c.flags;
    genDialogPage(request.get());
    const std::string page = unescapeHtml(page_.take());
    const std::string first = "<input type=\"submit\" name=\"";
    const std::size_t at = page.find(first);
    ASSERT_NE(at, std::string::npos) << page;
    EXPECT_EQ(page.substr(at + first.size(), page.find('"', at + first.size()) - at - first.size()),
              c.button);
    EXPECT_NE(page.find(first + c.button + "\" value=\"OK\">"), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace tallro::webagent
