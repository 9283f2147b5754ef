/*
 * Checks how the result of a form action becomes a message and the next page, and which actions
 * are applied at all. The helpers build a request with the session's two last views and an action
 * with nothing but its code; the tests pass these to chooseNextPage, applyAction or
 * applyFirstAction and read the outcome from the request's kind and forms. No calendar server or
 * stored item takes part.
 */
#include "webagent/editor/action_results.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "webagent/core/dialog_form.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/web_options.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/web_request.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;

// The message is written into the page as HTML: every value named in it (an
// item's title, a user or database name) stays text.
TEST(ActionResultTest, LineBreaksBecomeBreakTagsAndMarkupStaysText) {
  // Each \r and each \n gives its own tag, so "\r\n" gives two. A "<br>" typed in the text comes
  // out escaped, so the only tags in the result are those made from line breaks.
  struct Case {
    const char* text;
    const char* html;
  } const cases[] = {
      {"one\ntwo", "one<br>two"},
      {"one\r\ntwo", "one<br><br>two"},
      {"\rx\n", "<br>x<br>"},
      {"", ""},
      {"Title <script>alert(1)</script>\nOK?",
       "Title &lt;script&gt;alert(1)&lt;/script&gt;<br>OK?"},
      {"a & b \"c\" it's", "a &amp; b &quot;c&quot; it's"},
      {"<br>", "&lt;br&gt;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<ActionResult> result = actionResult(RESULT_NOTICE, c.text);
    EXPECT_EQ(result->code, RESULT_NOTICE);
    EXPECT_EQ(result->message.value_or(Markup("<none>")), c.html);
  }
  // A long text converts whole.
  const std::string lines(10000, '\n');
  // 10000 line breaks at four characters each, "<br>", make the 40000 expected below.
  std::unique_ptr<ActionResult> result = newActionResult();
  setActionResult(result.get(), RESULT_REFUSED, lines);
  EXPECT_EQ(result->message->view().size(), 40000u);
  // A null result is accepted and ignored; the test passes if the call returns.
  setActionResult(nullptr, RESULT_REFUSED, "ignored");
}

// A request as decoding leaves it, with the session's last views.
std::unique_ptr<WebRequest> requestFrom(std::int32_t mrc, std::int32_t mrb) {
  std::unique_ptr<WebRequest> request = newWebRequest();
  request->session->mrc = mrc;
  request->session->mrb = mrb;
  return request;
}

std::unique_ptr<FormAction> actionOf(std::int32_t code) {
  std::unique_ptr<FormAction> action = newFormAction();
  action->code = code;
  return action;
}

TEST(ChooseNextPageTest, ItemActionsReturnToWhereTheUserCameFrom) {
  // When the action is done, an In Box in mrb wins over mrc, then mrc decides, and with both at -1
  // the daily view is shown. A refusal or a question goes to the editor's message page whatever
  // the views were.
  struct Case {
    const char* name;
    std::int32_t mrc;
    std::int32_t mrb;
    std::int32_t code;
    std::int32_t kind;
  } const cases[] = {
      {"from the In Box", 1, PAGE_IN_BOX, RESULT_DONE, PAGE_IN_BOX},
      {"from the weekly view", PAGE_WEEKLY, -1, RESULT_DONE, PAGE_WEEKLY},
      {"no view known", -1, -1, RESULT_DONE, PAGE_DAILY},
      {"refused", 1, PAGE_IN_BOX, RESULT_REFUSED, PAGE_EDIT_MESSAGE},
      {"question", 1, -1, RESULT_QUESTION, PAGE_EDIT_MESSAGE},
      {"recurring choice", 1, -1, RESULT_RECURRING, PAGE_EDIT_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WebRequest> request = requestFrom(c.mrc, c.mrb);
    // Every case starts with an event form, so that the In Box case can show it being dropped.
    request->eventForm = newEventForm();
    std::unique_ptr<FormAction> action = actionOf(AK_Mev);
    // A value other than the default expected of a new form, so the check below shows that the
    // question was copied from the action.
    action->question = -2;
    chooseNextPage(*request, *actionResult(c.code, "why\nnot"), *action);
    EXPECT_EQ(request->kind, c.kind);
    // The In Box is no editor page: the event form is gone and a dialog form takes its place, so
    // the event form checks are skipped.
    if (c.kind == PAGE_IN_BOX) {
      EXPECT_EQ(request->eventForm, nullptr);
      EXPECT_NE(request->dialogForm, nullptr);
      continue;
    }
    ASSERT_NE(request->eventForm, nullptr);
    EXPECT_EQ(request->eventForm->question, -2);
    if (c.kind == PAGE_EDIT_MESSAGE) {
      EXPECT_EQ(request->eventForm->message.value_or(Markup()), "why<br>not");
      EXPECT_EQ(request->eventForm->messageKind, c.code);
    }
  }
}

TEST(ChooseNextPageTest, NotePermissionAndPasswordPages) {
  std::unique_ptr<WebRequest> note = requestFrom(1, -1);
  chooseNextPage(*note, *newActionResult(), *actionOf(AK_Apu));
  EXPECT_EQ(note->kind, PAGE_EDIT_NOTES);
  EXPECT_EQ(note->eventForm->selectedNote, -3);

  // One request goes through both outcomes: done with no view known gives the daily view, then the
  // refusal must replace that page and fill the dialog form.
  std::unique_ptr<WebRequest> permissions = requestFrom(-1, -1);
  chooseNextPage(*permissions, *newActionResult(), *actionOf(AK_Msp));
  EXPECT_EQ(permissions->kind, PAGE_DAILY);
  chooseNextPage(*permissions, *actionResult(RESULT_REFUSED, "no"), *actionOf(AK_Msp));
  EXPECT_EQ(permissions->kind, PAGE_MESSAGE);
  EXPECT_EQ(permissions->dialogForm->message.value_or(Markup()), "no");
  EXPECT_EQ(permissions->dialogForm->messageKind, RESULT_REFUSED);

  // Finishing either of the first two steps stays on the password page; the step expected counts
  // from AK_Cp1, which gives 1. The third step, below, leaves for the last view.
  for (const std::int32_t code : {std::int32_t{AK_Cp1}, std::int32_t{AK_Cp2}}) {
    std::unique_ptr<WebRequest> step = requestFrom(1, -1);
    chooseNextPage(*step, *newActionResult(), *actionOf(code));
    EXPECT_EQ(step->kind, PAGE_PASSWORD);
    EXPECT_EQ(step->dialogForm->passwordStep, code - AK_Cp1 + 1);
  }
  std::unique_ptr<WebRequest> last = requestFrom(PAGE_MONTHLY, -1);
  chooseNextPage(*last, *newActionResult(), *actionOf(AK_Cp3));
  EXPECT_EQ(last->kind, PAGE_MONTHLY);

  // Codes a step never gives are a fault of the handler, said on the page.
  PageCapture capture;
  // The capture must exist before the call, since the complaint is written straight to the page.
  // The kind is set beforehand to show that it is left alone.
  std::unique_ptr<WebRequest> odd = requestFrom(1, -1);
  odd->kind = PAGE_PASSWORD;
  chooseNextPage(*odd, *actionResult(RESULT_QUESTION, "?"), *actionOf(AK_Cp1));
  EXPECT_EQ(odd->kind, PAGE_PASSWORD);
  EXPECT_EQ(capture.take(), "Preconditions violated.");

  // For a code that has no next page of its own even a successful result leaves the kind
  // untouched.
  std::unique_ptr<WebRequest> none = requestFrom(1, -1);
  none->kind = PAGE_WEEKLY;
  chooseNextPage(*none, *newActionResult(), *actionOf(AK_Csp));
  EXPECT_EQ(none->kind, PAGE_WEEKLY);
}

TEST(ApplyActionTest, KeysWithoutHandlerGiveNoResult) {
  std::unique_ptr<WebRequest> request = requestFrom(1, -1);
  // Null means that no handler took the code, which differs from a refusal: -1 and 13 go the same
  // way as named codes without a handler.
  for (const std::int32_t code : {std::int32_t{AK_Csp}, std::int32_t{AK_apt}, -1, 13}) {
    EXPECT_EQ(applyAction(*request, *actionOf(code)), nullptr);
  }
  // An item action without the item under edit is refused, never done.
  std::unique_ptr<ActionResult> item = applyAction(*request, *actionOf(AK_Aev));
  // Asserted, not expected, because the next lines read through the pointer.
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->code, RESULT_REFUSED);
  EXPECT_EQ(item->message.value_or(Markup()), "No event to apply");
}

// A page that needs no session (the copyright page, the frame) is decoded
// without one: none of its actions may be applied, a password step least of
// all.
TEST(ApplyActionTest, NothingIsAppliedBeforeTheSessionIsSetUp) {
  for (const std::int32_t code : {std::int32_t{AK_Cp1}, std::int32_t{AK_Cp3}, std::int32_t{AK_Aev},
                                  std::int32_t{AK_Msp}, std::int32_t{AK_Dpu}}) {
    SCOPED_TRACE(code);
    std::unique_ptr<WebRequest> request = requestFrom(1, -1);
    request->kind = PAGE_COPYRIGHT;
    FormActions actions;
    actions.push_back(actionOf(code));
    // The test above gets a refusal for AK_Aev from applyAction; null here means that the action
    // was dropped without any result, so there is no message to show and the page stays.
    EXPECT_EQ(applyFirstAction(*request, actions), nullptr);
    EXPECT_EQ(request->kind, PAGE_COPYRIGHT);
  }
}

TEST(ApplyActionTest, OnlyTheFirstActionIsApplied) {
  std::unique_ptr<WebRequest> request = requestFrom(1, -1);
  request->kind = PAGE_WEEKLY;
  FormActions actions;
  // Order matters: the first entry is a code that applyAction has no handler for, the second an
  // item action.
  actions.push_back(actionOf(AK_Csp));
  actions.push_back(actionOf(AK_Aev));
  EXPECT_EQ(applyFirstAction(*request, actions), nullptr);
  EXPECT_EQ(request->kind, PAGE_WEEKLY);
  // Freeing must also empty the list, so that no entry is left in it to be used again.
  freeFormActions(actions);
  EXPECT_TRUE(actions.empty());
}

}  // namespace
}  // namespace tallro::webagent
