#include "webagent/pages/page_dispatcher.h"

#include "webagent/core/page_frame.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/calendar_view_frame.h"
#include "webagent/pages/dialog_page_frame.h"
#include "webagent/pages/editor_frame.h"
#include "webagent/pages/help_pages.h"

namespace tallro::webagent {
namespace {

// What the session remembers of the page shown: the last view (mrc), tab
// (mrd) and dialog (mrb). The Error page and the editor's message dialog
// leave the previous ones in force.
void rememberPage(WebSession& session, std::int32_t kind) {
  if (kind >= PAGE_DAILY && kind <= PAGE_MONTHLY) {
    session.mrb = 0;
    session.mrc = kind;
  } else if (kind >= PAGE_EDIT_TITLE && kind < PAGE_EDIT_MESSAGE) {
    session.mrd = kind;
  } else if (kind >= PAGE_IN_BOX && kind < PAGE_MESSAGE) {
    session.mrb = kind;
  }
}

}  // namespace

void genPage(WebRequest& request) {
  selectReplyStream("");
  genPageHeader(&request, pageTextLanguage(request));
  if (request.session) rememberPage(*request.session, request.kind);
  if (request.kind >= PAGE_DAILY && request.kind <= PAGE_MONTHLY) writeCalendarView(&request);
  if (request.kind == PAGE_COPYRIGHT) genCopyrightPage(request);
  if (request.kind == PAGE_HELP) genHelpPage(request);
  if (request.kind >= PAGE_IN_BOX && request.kind <= PAGE_MESSAGE) genDialogPage(&request);
  if (request.kind >= PAGE_EDIT_TITLE && request.kind <= PAGE_EDIT_MESSAGE) genEditorPage(&request);
  // A body writer may switch streams: the footer goes to the page.
  selectReplyStream("");
  genPageFooter();
}

}  // namespace tallro::webagent
