/*
 * Keeps a process-wide switch, off at start, and turns a request into the dialog message that
 * leads on to the password page; the redirect does not read the switch, so that check belongs to
 * its caller.
 */
#include "webagent/core/first_login.h"

#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "webagent/core/decoded_request.h"
#include "webagent/core/query_keys.h"

namespace tallro::webagent {
namespace {
bool allowed = false;
}  // namespace

void setFirstLoginAllowed(bool on) { allowed = on; }

bool firstLoginAllowed() { return allowed; }

int firstLoginRedirect(DecodedRequest& request) {
  request.kind = PAGE_MESSAGE;
  request.dialogForm = newDialogForm();
  request.dialogForm->messageKind = MESSAGE_KIND_FIRST_LOGIN;
  // The two line breaks fill the two %s in order, so a catalogue text keeps both.
  request.dialogForm->message =
      fillMessage(catgets(processCatalogue(), 61, 7,
                          "Since you've never logged in before, the first thing%s\nyou need to do "
                          "is set a password. Clicking \"OK\"%s\nwill take you to the password "
                          "page."),
                  {"<br>", "<br>"});
  request.session->firstLogin = 1;
  request.session->epw.clear();
  return 0;
}

}  // namespace tallro::webagent
