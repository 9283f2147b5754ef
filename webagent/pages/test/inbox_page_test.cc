#include "webagent/pages/inbox_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/calendar_dates.h"
#include "testsupport/page_links.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_cache.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/dialog_page_frame.h"
#include "webagent/pages/item_rows.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::count;
using tallro::testing::PageCapture;
using tallro::testing::unescapeHtml;

// The In Box of 13 March 2026: its window runs from 27 February through
// 13 April.
class InBoxPageTest : public tallro::testing::ViewItemsTest {
 protected:
  InBoxPageTest() {
    resetRequestEnvironment();
    setIconRoot("/img");
    request_ = newWebRequest();
    request_->kind = PAGE_IN_BOX;
    request_->dialogForm = newDialogForm();
    WebSession& s = *request_->session;
    s.un = "ann";
    s.hn = "calserver";
    s.shownYear = kYear;
    s.shownMonth = kMarch;
    s.shownDay = 12;
  }
  ~InBoxPageTest() override {
    freeViewCache();
    resetRequestEnvironment();
  }

  // Seconds of a date of 2026 (month 0-11, day counted from 0).
  static std::int32_t on(int month, int day, int hour = 0) {
    return DateToTime(kYear, month, day) + hour * 3600;
  }

  std::string page() {
    writeInBoxPage(request_.get());
    return unescapeHtml(page_.take());
  }

  std::unique_ptr<WebRequest> request_;
  PageCapture page_;
};

// With nothing pending every section shows its header and one None row; the
// notes section's None row has the text in the note-title column.
TEST_F(InBoxPageTest, NothingPending) {
  const std::string text = page();
  EXPECT_NE(text.find("<h3>In Box for February 27, 2026 - April 13, 2026</h3>"), std::string::npos);
  EXPECT_NE(text.find("<img alt=\"In Box\" src=\"/img/inbox2.gif\" border=0></th>"),
            std::string::npos);
  for (const char* title : {"New Meetings", "New Tasks", "New Reminders", "New Notes"})
    EXPECT_EQ(count(text, title), 1u) << title;
  EXPECT_EQ(count(text, "<!-- [ start of in-box section -->"), 4u);
  EXPECT_NE(text.find("<tr align=\"center\" bgcolor=\"#EEEEEE\"><td>&nbsp;</td><td><br></td>"
                      "<td><font size=-1>None</font></td><td><br></td><td><br></td>\n"),
            std::string::npos);
  EXPECT_EQ(count(text, "None"), 4u);
  EXPECT_NE(text.find("<th align=\"center\" width=\"25%\"><font size=-1>Note Title</font></th>\n"),
            std::string::npos);
}

// The header, the fetch and the sections cover one window: the fetch runs
// through the window's last day, and an item on that day is listed.
TEST_F(InBoxPageTest, HeaderFetchAndSectionsShareOneWindow) {
  serve(meeting("first day", on(1, 26, 9), on(1, 26, 10), BOB, {ANN}));
  serve(meeting("last day", on(3, 12, 9), on(3, 12, 10), BOB, {ANN}));
  const std::string text = page();
  ASSERT_FALSE(fetches_.empty());
  EXPECT_EQ(fetches_.back().span.start.seconds, on(1, 26));
  EXPECT_EQ(fetches_.back().span.end.seconds, on(3, 13));
  EXPECT_NE(text.find("first day"), std::string::npos);
  EXPECT_NE(text.find("last day"), std::string::npos);
  EXPECT_NE(text.find(inboxDateText(kYear, 3, 12)), std::string::npos);
}

// A meeting over three days is listed once, on its first day; a task is
// dated by its own start; the seen box names the item.
TEST_F(InBoxPageTest, ItemsAreListedOnce) {
  Event* long_meeting = serve(meeting("three days", on(2, 20, 9), on(2, 22, 17), BOB, {ANN}));
  long_meeting->id = 41;
  const std::string text = page();
  EXPECT_EQ(count(text, "name=\"ibt\" value=\"41\""), 1u);
  EXPECT_NE(text.find("<input type=\"checkbox\" name=\"ibt\" value=\"41\" aria-label=\"Seen three "
                      "days\">"),
            std::string::npos);
  EXPECT_NE(text.find(inboxDateText(kYear, 2, 20)), std::string::npos);
  EXPECT_EQ(text.find(inboxDateText(kYear, 2, 21)), std::string::npos);
  EXPECT_EQ(count(text, "None"), 3u);
}

// An answered item no longer waits.
// The calendar ends on 31 December 2035: a window that reaches it ends there,
// and every section is written once, with its None row.
TEST_F(InBoxPageTest, AWindowAtTheCalendarsEndEnds) {
  WebSession& s = *request_->session;
  s.shownYear = 135;
  s.shownMonth = 11;
  s.shownDay = 30;
  const std::string text = page();
  EXPECT_NE(text.find("<h3>In Box for December 17, 2035 - December 31, 2035</h3>"),
            std::string::npos);
  EXPECT_EQ(count(text, "<!-- end of in-box section ] -->"), 4u);
  EXPECT_EQ(count(text, "None"), 4u);
}

TEST_F(InBoxPageTest, AnsweredItemsAreNotListed) {
  Event* answered = serve(meeting("answered", on(2, 14, 9), on(2, 14, 10), BOB, {ANN}));
  setbit(&answered->accepted, ANN);
  EXPECT_EQ(page().find("answered"), std::string::npos);
}

// The header image has the mark exactly when the window's busy-day map
// flags an item awaiting the user.
TEST_F(InBoxPageTest, HeaderImageMarksAwaitedAnswers) {
  BusyDayMap map;
  map.start = static_cast<std::uint32_t>(on(1, 26));
  map.days.assign(46, 0);
  busyDays_ = map;
  EXPECT_NE(page().find("/img/inbox2.gif\""), std::string::npos);
  map.days[10] = BUSY_DAY_WAITING;
  busyDays_ = map;
  EXPECT_NE(page().find("/img/inbox2b.gif\""), std::string::npos);
}

// A Microsoft browser gets the filler after the header's dates.
TEST_F(InBoxPageTest, MicrosoftBrowserFiller) {
  std::string filler;
  for (int i = 0; i < 42; ++i) filler += "&nbsp;";
  for (std::int32_t code : {6, 7, 8, 9, 10}) {
    SCOPED_TRACE(code);
    request_->session->bnv = code;
    const bool microsoft = code >= 7 && code <= 9;
    EXPECT_EQ(page().find("April 13, 2026" + filler + " </h3>") != std::string::npos, microsoft);
  }
}

// A server that does not answer gives its message, not an empty In Box.
TEST_F(InBoxPageTest, AFailedFetchShowsTheFailure) {
  script({RemoteStatus::kFailed, RemoteStatus::kFailed});
  const std::string text = page();
  EXPECT_NE(text.find("The calendar server could not answer this request."), std::string::npos);
  EXPECT_EQ(text.find("None"), std::string::npos);
}

// The In Box in its frame: the hidden field "ib", the full-width outer
// table and the In Box legend.
TEST_F(InBoxPageTest, InTheDialogFrame) {
  genDialogPage(request_.get());
  const std::string text = unescapeHtml(page_.take());
  const std::size_t ib = text.find("<input type=hidden name=\"ib\">\n");
  const std::size_t start = text.find("<!-- [ start of in-box -->");
  ASSERT_NE(ib, std::string::npos);
  EXPECT_LT(ib, start);
  EXPECT_NE(text.find("width=\"100%\"><tr><td>\n"), std::string::npos);
  EXPECT_NE(text.find("will display detailed help about the In Box."), std::string::npos);
}

TEST(SplitNoteTitleTest, SplitsAtTheFirstSeparator) {
  struct Case {
    std::string display, title, originator;
  } const cases[] = {
      {"Agenda - Bob Smith", "Agenda", "Bob Smith"},
      {"Agenda", "Agenda", ""},
      {"Q1 - plan - Bob", "Q1", "plan - Bob"},
      {"- Bob", "- Bob", ""},
      {std::string(120, 'n') + " - " + std::string(120, 'o'), std::string(99, 'n'),
       std::string(99, 'o')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    std::string title = "x", originator = "x";
    splitNoteTitle(c.display, &title, &originator);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(originator, c.originator);
  }
}

}  // namespace
}  // namespace tallro::webagent
