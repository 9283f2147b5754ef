#include "webagent/pages/password_page.h"

#include <string>

#include "directory/user_info.h"
#include "runtime/message_catalogues.h"
#include "store/current_domain.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_flags.h"
#include "webagent/editor/form_actions.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/form_inputs.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {
namespace {

constexpr int kPasswordSet = 55;
// The fields take what the password action accepts, so a browser never cuts
// a new password short without saying so.
constexpr int kFieldSize = 40;
constexpr int kFieldMax = static_cast<int>(PASSWORD_LENGTH_MAX);

Markup text(int message, const char* english) {
  return htmlEscape(catgets(processCatalogue(), kPasswordSet, message, english));
}

// Read afresh; a userinfo that cannot be read counts as holding one, so the
// old password is still asked for.
bool lacksStoredPassword(std::int32_t user) {
  std::string stored;
  return LookupStoredPassword(maindbdom(), user, 1, &stored) >= 0 && stored.empty();
}

// "<b>lead</b>rest<br><br><b>Password:</b><br>", the label of the step's
// password field.
void writeInstruction(const Markup& before, const Markup& lead, const Markup& rest,
                      int labelMessage, const char* field) {
  replyWrite({before, "<b>", lead, "</b>", rest, "<br><br>", "<b>",
              fieldLabel(field, text(labelMessage, "Password:")), "</b><br>"});
}

// The field row of a step: the empty password field, the hidden step
// marker (in the field cell, or for the last step in the button cell) and
// the step's image button.
struct StepFields {
  Markup fieldCell;  // the opening of the table up to the field
  const char* field;
  const char* marker;
  bool markerWithButton;
  const char* image;
  const char* action;
};

void writeStepFields(const StepFields& step) {
  replyWrite(step.fieldCell);
  genPasswordInput(step.field, kFieldSize, kFieldMax);
  if (!step.markerWithButton) genHidden(step.marker, nullptr);
  replyPrintf("</td><td>");
  if (step.markerWithButton) genHidden(step.marker, nullptr);
  replyPrintf("<input type=image src=\"%s/%s\" %s name=%s border=0>", iconPath(), step.image,
              imageAlt(step.image), step.action);
  replyPrintf("</td></tr></table>");
}

constexpr Markup kLeftFieldCell = "<table cellspacing=0 cellpadding=0><tr><td align=left>";
constexpr Markup kFieldCell = "<table cellspacing=0 cellpadding=0><tr><td>";

}  // namespace

void settlePasswordStep(WebRequest* request) {
  if (request == nullptr || !request->dialogForm || !request->session) return;
  DialogForm& form = *request->dialogForm;
  // Read once a page: the frame and the body show the same step.
  if (form.firstPassword.has_value()) return;
  form.firstPassword =
      form.passwordStep == 0 && lacksStoredPassword(request->session->effectiveUser);
  if (*form.firstPassword) form.passwordStep = 1;
}

int genPasswordSteps(WebRequest* request) {
  if (request == nullptr || !request->dialogForm || !request->session) return 0;
  settlePasswordStep(request);
  DialogForm& form = *request->dialogForm;
  const bool plain = form.firstPassword.value_or(false) ||
                     testSessionFlag(request->session.get(), SESSION_FLAG_FIRST_LOGIN) != 0;
  switch (form.passwordStep) {
    case 0:
      writeInstruction(text(1, "To change your password, "), text(2, "first,"),
                       text(3, " verify your old password."), 4, "opw");
      writeStepFields({kLeftFieldCell, "opw", "psw:0", false, "verify.gif", "Cp1"});
      break;
    case 1:
      if (plain)
        writeInstruction("", text(7, "Enter"), text(8, " your new password."), 12, "npw");
      else
        writeInstruction("", text(5, "Next,"), text(6, " enter your new password."), 12, "npw");
      writeStepFields({kFieldCell, "npw", "psw:1", false, "enter.gif", "Cp2"});
      break;
    case 2:
      if (plain)
        writeInstruction("", text(7, "Enter"), text(11, " your new password again to verify."), 12,
                         "vpw");
      else
        writeInstruction("", text(9, "Finally,"),
                         text(10, " enter your new password again to verify."), 12, "vpw");
      writeStepFields({kFieldCell, "vpw", "psw:2", true, "enter.gif", "Cp3"});
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace tallro::webagent
