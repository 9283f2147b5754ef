#include "webagent/pages/page_dispatcher.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/page_frame_text.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/web_request.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PAGE_FRAME_TAIL;
using tallro::testing::PageCapture;
using tallro::testing::pageFrameHead;

// Kinds without a body of their own get the whole frame and nothing else,
// with the bare product title.
TEST(PageDispatcherTest, FrameOnlyKinds) {
  resetRequestEnvironment();
  PageCapture capture;
  for (std::int32_t kind : {std::int32_t{PAGE_FRAME_ONLY}, std::int32_t{PAGE_TAB_JUMP},
                            std::int32_t{PAGE_CANCEL}, 22, -1}) {
    SCOPED_TRACE(kind);
    auto request = newWebRequest();
    request->kind = kind;
    genPage(*request);
    EXPECT_EQ(capture.take(), pageFrameHead("Tallyra Dovecal:") + PAGE_FRAME_TAIL);
  }
}

// The page always goes to the page stream, whatever stream was current, and
// starts with its header.
TEST(PageDispatcherTest, WritesIntoThePageStream) {
  resetRequestEnvironment();
  PageCapture capture;
  openReplyStream("side.htm");
  auto request = newWebRequest();
  request->kind = PAGE_COPYRIGHT;
  genPage(*request);
  const std::string page = capture.take();
  EXPECT_EQ(page.rfind(pageFrameHead("Tallyra Dovecal: Copyright") + "<p>\n", 0), 0u);
  EXPECT_EQ(page.substr(page.size() - std::string(PAGE_FRAME_TAIL).size()), PAGE_FRAME_TAIL);
  WebPair* side = findReplyStream("side.htm", 0);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->value, "");
}

// The session remembers the last view, tab and dialog for the links of the
// page; the Error page and the editor's message dialog keep the previous ones.
TEST(PageDispatcherTest, SessionRemembersThePageShown) {
  struct Case {
    std::int32_t kind;
    std::int32_t mrc, mrd, mrb;  // after the page; before it: 2, 16, 7
  } const cases[] = {
      {PAGE_DAILY, 0, 16, 0},        {PAGE_WEEKLY, 1, 16, 0},     {PAGE_MONTHLY, 2, 16, 0},
      {PAGE_IN_BOX, 2, 16, 3},       {PAGE_FIND, 2, 16, 7},       {PAGE_PASSWORD, 2, 16, 9},
      {PAGE_MESSAGE, 2, 16, 7},      {PAGE_HELP, 2, 16, 7},       {PAGE_COPYRIGHT, 2, 16, 7},
      {PAGE_FRAME_ONLY, 2, 16, 7},   {PAGE_EDIT_TITLE, 2, 14, 7}, {PAGE_EDIT_PERMISSION, 2, 18, 7},
      {PAGE_EDIT_MESSAGE, 2, 16, 7}, {PAGE_TAB_JUMP, 2, 16, 7},
  };
  resetRequestEnvironment();
  PageCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto request = newWebRequest();
    request->kind = c.kind;
    request->session->mrc = 2;
    request->session->mrd = 16;
    request->session->mrb = 7;
    genPage(*request);
    EXPECT_EQ(request->session->mrc, c.mrc);
    EXPECT_EQ(request->session->mrd, c.mrd);
    EXPECT_EQ(request->session->mrb, c.mrb);
    capture.take();
  }
}

}  // namespace
}  // namespace tallro::webagent
