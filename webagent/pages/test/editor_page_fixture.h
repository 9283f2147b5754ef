// Test fixture of the item editor's pages: editor queries decoded as the
// web agent decodes them, for ann (the login user) of the fixture's calendar
// server, the pages written for the decoded request, and the item filled
// from its form.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/time_value.h"
#include "testsupport/form_submission.h"
#include "testsupport/local_time_text.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_zone.h"
#include "webagent/core/view_cache.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/test/ann_editor_session.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/editor_frame.h"
#include "webagent/pages/session_links.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {

using tallro::testing::formFields;
using tallro::testing::formQuery;
using tallro::testing::membersOf;
using tallro::testing::PageCapture;
using tallro::testing::setOf;

class EditorPageTest : public AnnEditorSessionTest {
 protected:
  void decode(const std::string& query) {
    request_.reset();
    actions_.clear();
    ASSERT_EQ(decodeQuery(query, &request_, &actions_), 0) << query;
    ASSERT_TRUE(request_->eventForm) << query;
    EXPECT_EQ(request_->eventForm->refusedField, "") << query;
  }

  // The decoded request's page (its kind, or `kind` when given).
  std::string page(std::int32_t kind = -1) {
    if (kind >= 0) request_->kind = kind;
    PageCapture capture;
    genEditorPage(request_.get());
    return capture.take();
  }

  // Shows the decoded request's page and posts it back with the page key of
  // `next` (the tab the user goes to).
  std::string showAndPost(std::int32_t next) {
    const std::string shown = page();
    const std::string query =
        formQuery(formFields(shown)) + "&" + std::string(pageKeyOfKind(next)) + "=1";
    decode(query);
    EXPECT_EQ(request_->kind, next);
    return shown;
  }

  // Every tab, the message dialog, and back to the Title tab.
  void travel() {
    for (std::int32_t next :
         {PAGE_EDIT_PARTICIPANTS, PAGE_EDIT_NOTES, PAGE_EDIT_RECURRING, PAGE_EDIT_PERMISSION,
          PAGE_EDIT_MESSAGE, PAGE_EDIT_TITLE, PAGE_EDIT_TITLE}) {
      SCOPED_TRACE(std::string(pageKeyOfKind(request_->kind)) + " to " +
                   std::string(pageKeyOfKind(next)));
      showAndPost(next);
      if (HasFatalFailure()) return;
    }
  }

  std::unique_ptr<Event> filled() {
    std::unique_ptr<Event> copy = evdup(request_->session->editState->item.get());
    fillItemFromForm(copy.get(), *request_);
    return copy;
  }

  static std::int32_t localTime(int year, int month, int day, int hour, int minute) {
    TimeValue t;
    MakeTimeValue(&t, year - 1900, month, day, hour, minute, 0);
    return t.seconds;
  }
  static std::string text(std::int32_t seconds) { return testing::localTimeText(seconds); }

  std::unique_ptr<WebRequest> request_;
  FormActions actions_;
};

}  // namespace tallro::webagent
