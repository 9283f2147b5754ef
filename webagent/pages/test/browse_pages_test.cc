/*
 * Checks the markup of the Go To, Browse and Proxy pages. Each test fills a request by hand, has a
 * page written and takes the text from a PageCapture, then compares it with HTML entities undone,
 * so that the expected strings can be plain. The icon root is set outside the request, so the
 * tests reset the request environment before and after themselves.
 */
#include "webagent/pages/browse_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/page_links.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/dialog_page_frame.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;
using tallro::testing::unescapeHtml;

// The label of the option selected in the list `name`; empty when none is.
std::string selectedIn(const std::string& page, const std::string& name) {
  // Finds the list by its name attribute; the prompt's for="mon" and id="mon-label" do not match
  // the search for name="mon".
  const std::size_t list = page.find("name=\"" + name + "\"");
  if (list == std::string::npos) return std::string();
  const std::size_t end = page.find("</select>", list);
  const std::string kSelected = "<option selected>";
  // Matches only an option without a value attribute, since one with a value has more text between
  // "selected" and the closing bracket.
  const std::size_t at = page.find(kSelected, list);
  // A match past the list's end tag belongs to a later list, so it counts as no selection here.
  if (at == std::string::npos || at > end) return std::string();
  const std::size_t label = at + kSelected.size();
  // The label runs to the line end or the next tag, whichever comes first, as options have no end
  // tag: "<option selected>13" and a line break give "13".
  return page.substr(label, page.find_first_of("\n<", label) - label);
}

class GoToPageTest : public ::testing::Test {
 protected:
  // The shown date is 13 February 1998: the year counts from 1900, and month and day count from 0.
  // page_ is a member, so it is already built when this body runs.
  GoToPageTest() {
    resetRequestEnvironment();
    setIconRoot("/img");
    request_ = newWebRequest();
    request_->kind = PAGE_GO_TO;
    request_->dialogForm = newDialogForm();
    WebSession& s = *request_->session;
    s.shownYear = 98;
    s.shownMonth = 1;
    s.shownDay = 12;
    s.mrc = PAGE_MONTHLY;
  }
  ~GoToPageTest() override { resetRequestEnvironment(); }

  std::unique_ptr<WebRequest> request_;
  PageCapture page_;
};

// The page opens on the shown date in its three lists, under its marker and
// title.
TEST_F(GoToPageTest, OpensOnTheShownDate) {
  EXPECT_EQ(genGoToPage(request_.get()), 0);
  const std::string page = unescapeHtml(page_.take());
  // The marker must be the very first text of the body, which position 0 in rfind enforces.
  EXPECT_EQ(page.rfind("<input type=hidden name=\"gp\">\n", 0), 0u);
  EXPECT_NE(page.find("<img src=\"/img/goto2.gif\" alt=\"Go To\">"), std::string::npos);
  EXPECT_NE(page.find("<b><h3>Go To Date</h3></b>"), std::string::npos);
  EXPECT_NE(page.find("<br><b><label for=\"mon\" id=\"mon-label\">Select the date you want to go "
                      "to:</label></b><br>"),
            std::string::npos);
  // The lists show the date as people read it: month 1 is February, day 12 is the 13th and year 98
  // is 1998.
  EXPECT_EQ(selectedIn(page, "mon"), "February");
  EXPECT_EQ(selectedIn(page, "day"), "13");
  EXPECT_EQ(selectedIn(page, "yer"), "1998");
  // Five "<br>" of four characters and the line break make the 21 characters compared.
  EXPECT_EQ(page.substr(page.size() - 21), "<br><br><br><br><br>\n");
}

// In its frame: OK returns to the last view with the date chosen, Cancel
// carries the date to restore.
TEST_F(GoToPageTest, FrameButtons) {
  // Goes through genDialogPage, unlike the test above, because the OK and Cancel buttons are
  // looked for in the whole page and not in the body alone.
  genDialogPage(request_.get());
  const std::string page = unescapeHtml(page_.take());
  EXPECT_NE(page.find("<input type=\"submit\" name=\"cm\" value=\"OK\">"), std::string::npos);
  // The button's name carries the date as stored, day, month and year joined by "x", so the 13th
  // appears as 12 and February as 1.
  EXPECT_NE(page.find("<input type=\"submit\" name=\"CNL12x1x98\" value=\"Cancel\">"),
            std::string::npos);
  EXPECT_NE(page.find("<b>OK</b> will display the calendar for the date selected above.<br>"),
            std::string::npos);
}

// The Browse and Proxy bodies differ in their marker, title, image, show
// buttons and list name; both return to the user's own calendar with
// CNL0:0, whatever users are in force.
TEST(BrowseProxyPageTest, BrowseAndProxyBodies) {
  // A plain TEST has no fixture, so the environment is reset and the icon root set here, and reset
  // again at the end.
  resetRequestEnvironment();
  setIconRoot("/img");
  PageCapture capture;
  struct Case {
    bool browse;
    const char* marker;
    const char* image;
    const char* title;
    const char* prompt;
    const char* list;
  } const cases[] = {
      {true, "<input type=hidden name=bw value=bw>\n", "/img/browse2.gif", "<b><h3>Browse</h3></b>",
       "<b><label for=\"bun\" id=\"bun-label\">Browse Schedule of:</label></b>",
       "name=\"bun\" id=\"bun\""},
      {false, "<input type=hidden name=px value=px>\n", "/img/proxy2.gif", "<b><h3>Proxy</h3></b>",
       "<b><label for=\"pun\" id=\"pun-label\">Become Proxy for:</label></b>",
       "name=\"pun\" id=\"pun\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    auto r = newWebRequest();
    r->kind = c.browse ? PAGE_BROWSE : PAGE_PROXY;
    r->dialogForm = newDialogForm();
    // Both users are set in both cases, so that the Return button's CNL0:0 is checked with a
    // browsed and a proxy user in force.
    r->session->bun = "bob";
    r->session->pun = "carol";
    EXPECT_EQ(genBrowseProxyPage(r.get(), c.browse), 0);
    const std::string page = unescapeHtml(capture.take());
    // Holds for the second case only because take() leaves nothing of the first page behind; the
    // one capture serves both.
    EXPECT_EQ(page.rfind(c.marker, 0), 0u);
    for (const char* piece :
         {c.image, c.title, c.prompt, c.list,
          "<b><label for=\"dbf\" id=\"dbf-label\">Database:</label></b>",
          "<b><label for=\"gpf\" id=\"gpf-label\">Group:</label></b>", "name=gpf id=gpf>"})
      EXPECT_NE(page.find(piece), std::string::npos) << piece;
    // Both show buttons carry the page's own marker as their name, bw or px, so one ending serves
    // the two checks below.
    const std::string show = c.browse ? "border=0 name=bw>" : "border=0 name=px>";
    EXPECT_NE(
        page.find("<input type=image vspace=8 src=\"/img/shodatab.gif\" alt=\"Show Database\" " +
                  show),
        std::string::npos);
    EXPECT_NE(
        page.find("<input type=image vspace=10 src=\"/img/shogroupb.gif\" alt=\"Show Group\" " +
                  show),
        std::string::npos);
    EXPECT_NE(
        page.find("<input type=image src=\"/img/return.gif\" alt=\"Return\" vspace=10 border=0 "
                  "name=\"CNL0:0\">"),
        std::string::npos);
  }
  resetRequestEnvironment();
}

}  // namespace
}  // namespace tallro::webagent
