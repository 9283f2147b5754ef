/*
 * Checks the find page by building a request in memory, generating the page and comparing the
 * captured HTML and the server fetches with what is expected. A test sets the shown date with
 * show() and the criteria with search(); page() then runs genFindPage and hands back the text.
 * Results appear as a visible list plus the parallel hidden fields hix (item id) and hds (listing
 * date), and one test passes them back through decodeQuery to open an item. Years count from 1900,
 * months and days from 0, so 126, 2, 11 is 12 March 2026.
 */
#include "webagent/pages/find_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testsupport/page_forms.h"
#include "testsupport/page_links.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/select_pad_width.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/dialog_bodies.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::count;
using tallro::testing::hiddenValues;
using tallro::testing::PageCapture;
using tallro::testing::selectedOf;
using tallro::testing::selectOf;
using tallro::testing::SelectShown;
using tallro::testing::unescapeHtml;

// Holds one request and one capture for the whole test, so a test can change the criteria and
// generate the page again.
class FindPageTest : public tallro::testing::ViewItemsTest {
 protected:
  FindPageTest() {
    resetRequestEnvironment();
    setIconRoot("/img");
    // The filler line that ends the result list is expected as six non-breaking spaces under this
    // width, so changing it breaks the list tests.
    setSelectPadWidth(3);
    request_ = newWebRequest();
    request_->kind = PAGE_FIND;
    request_->dialogForm = newDialogForm();
    session().un = "ann";
    session().hn = "calserver";
    session().effectiveUser = ANN;
    // Tests that never call show() count on 12 March 2026 here, above all where a date without its
    // year falls back to the shown one.
    show(kYear, kMarch, 11);
  }
  ~FindPageTest() override {
    // Pad width and request environment outlive the fixture, so both are put back or the next test
    // would inherit them.
    setSelectPadWidth(kStartSelectPadWidth);
    resetRequestEnvironment();
  }

  WebSession& session() { return *request_->session; }
  DialogForm& form() { return *request_->dialogForm; }
  void show(int year, int month, int day) {
    session().shownYear = year;
    session().shownMonth = month;
    session().shownDay = day;
  }
  // A search for `text` from the start to the end date (day from 0).
  void search(const char* text, FormDate from, FormDate to, int kind = ITEM_EVENT) {
    // Marks the request as a search. The first-display test leaves this unset and expects no fetch
    // and no result list.
    form().doFind = 1;
    form().findType = kind;
    form().searchText = text;
    form().from = from;
    form().to = to;
  }
  // Generates the page from the request as it stands now. The table tests call this once per case
  // and need each returned text to hold that case's page alone.
  std::string page() {
    EXPECT_EQ(genFindPage(request_.get()), 0);
    return page_.take();
  }

  std::unique_ptr<WebRequest> request_;
  PageCapture page_;
};

// Before any search the page holds the criteria alone: Meetings, an empty
// title, the shown date and the same day a month on.
TEST_F(FindPageTest, TheFirstDisplayShowsOnlyTheCriteria) {
  struct Case {
    const char* name;
    DateTriple shown;
    std::vector<std::string> start;  // month, day, year as listed
    std::vector<std::string> end;
  };
  // Only the month moves on for the end date, and it carries into the year: month 11 of year 126
  // becomes month 0 of 127, shown as January 2027.
  const Case cases[] = {
      {"12 March", {126, 2, 11}, {"March", "12", "2026"}, {"April", "12", "2026"}},
      {"10 December: January of the next year",
       {126, 11, 9},
       {"December", "10", "2026"},
       {"January", "10", "2027"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    show(c.shown.year, c.shown.month, c.shown.day);
    const std::string text = page();
    // rfind with position 0 can match only at the very start, so this asks that the page begin
    // with the hidden field.
    EXPECT_EQ(text.rfind("<input type=hidden name=\"fd\">\n", 0), 0u);
    EXPECT_NE(text.find("<h3>Find Calendar Items</h3>"), std::string::npos);
    EXPECT_NE(text.find("<input type=radio name=fty value=1 id=fty1 checked>\n"),
              std::string::npos);
    EXPECT_NE(text.find("<input type=radio name=fty value=2 id=fty2 >\n"), std::string::npos);
    EXPECT_NE(text.find("name=\"fds\" id=\"fds\" size=40 maxlength=100 value=\"\">"),
              std::string::npos);
    EXPECT_EQ((std::vector<std::string>{selectedOf(text, "fsm"), selectedOf(text, "fsd"),
                                        selectedOf(text, "fsy")}),
              c.start);
    EXPECT_EQ((std::vector<std::string>{selectedOf(text, "fem"), selectedOf(text, "fed"),
                                        selectedOf(text, "fey")}),
              c.end);
    EXPECT_EQ(text.find("Calendar Items Found"), std::string::npos);
    EXPECT_EQ(text.find("fsl"), std::string::npos);
    // The page without a search must not ask the server for anything.
    EXPECT_TRUE(fetches_.empty());
  }
}

// The criteria come back as searched: kind, escaped text, both dates.
TEST_F(FindPageTest, TheCriteriaKeepTheLastSearch) {
  // FormDate lists month, day, year, unlike show(), which takes the year first. {1, 12, 98} is
  // therefore 13 February 1998 and {2, 0, 98} is 1 March 1998.
  search("<b>&", {1, 12, 98}, {2, 0, 98}, ITEM_REMINDER);
  const std::string text = page();
  EXPECT_NE(text.find("<input type=radio name=fty value=3 id=fty3 checked>\n"), std::string::npos);
  // Guards against two radio buttons being checked at once, which the search for the reminder
  // button alone would miss.
  EXPECT_EQ(count(text, " checked>"), 1u);
  EXPECT_NE(text.find("value=\"&#60;b&#62;&#38;\">"), std::string::npos);
  EXPECT_EQ(selectedOf(text, "fsm") + selectedOf(text, "fsd") + selectedOf(text, "fsy"),
            "February131998");
  EXPECT_EQ(selectedOf(text, "fem") + selectedOf(text, "fed") + selectedOf(text, "fey"),
            "March11998");
}

// The server is asked for the effective user's items of the kind from the
// start date at midnight up to, not including, the end date.
TEST_F(FindPageTest, TheSearchSpansStartToEndDateMidnight) {
  // The constructor made ann the effective user and the login name stays ann, so a fetch for BOB
  // proves that the effective user decides.
  session().effectiveUser = BOB;
  search("x", {kMarch, 2, kYear}, {kMarch, 9, kYear}, ITEM_TODO);
  page();
  ASSERT_EQ(fetches_.size(), 1u);
  EXPECT_EQ(fetches_[0].users, std::vector<int>{BOB});
  EXPECT_EQ(fetches_[0].kind, ITEM_TODO);
  EXPECT_EQ(fetches_[0].span.start.seconds, at(2));
  // at(9) is the midnight that begins 10 March, so items on the end date itself fall outside the
  // span.
  EXPECT_EQ(fetches_[0].span.end.seconds, at(9));
}

// A date whose year was not taken (out of the calendar's) is the shown one,
// as one not given: no search reckons with a year before the calendar's.
TEST_F(FindPageTest, ADateWithoutItsYearIsTheShownDate) {
  struct Case {
    const char* name;
    FormDate from, to;
    std::int32_t start, end;  // the span searched
    std::string fromShown, toShown;
  };
  // The fallback end date: the shown 12 March moved on by one month, with day 11 counted from 0.
  const std::int32_t april12 = DateToTime(kYear, kMarch + 1, 11);
  // A year of -1 stands for one not taken, and it discards the month and day given with it. In the
  // first case {0, 9, -1} does not become 10 January but 12 April, the default end; in the second,
  // day 2 gives way to the shown 12 March.
  const Case cases[] = {
      {"end year not taken",
       {kMarch, 2, kYear},
       {0, 9, -1},
       at(2),
       april12,
       "March32026",
       "April122026"},
      {"start year not taken",
       {kMarch, 2, -1},
       {kMarch, 20, kYear},
       at(11),
       at(20),
       "March122026",
       "March212026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fetches pile up across the cases, and the checks below read entry 0, so the previous case's
    // fetch has to go first.
    fetches_.clear();
    search("x", c.from, c.to);
    const std::string text = page();
    ASSERT_EQ(fetches_.size(), 1u);
    EXPECT_EQ(fetches_[0].span.start.seconds, c.start);
    EXPECT_EQ(fetches_[0].span.end.seconds, c.end);
    EXPECT_EQ(selectedOf(text, "fsm") + selectedOf(text, "fsd") + selectedOf(text, "fsy"),
              c.fromShown);
    EXPECT_EQ(selectedOf(text, "fem") + selectedOf(text, "fed") + selectedOf(text, "fey"),
              c.toShown);
  }
}

TEST_F(FindPageTest, NothingFoundShowsNoneAndOnlyTheFiller) {
  // The meeting lies inside the searched span of 1 March to 1 April, so only its title keeps it
  // out of the results.
  serve(meeting("Lunch", at(3, 12), at(3, 13)));
  search("Budget", {kMarch, 0, kYear}, {3, 0, kYear});
  const std::string text = page();
  EXPECT_NE(text.find("<tr><td><b><label for=\"fsl\" id=\"fsl-label\">Calendar Items Found: "
                      "</label>None</b><br>\n</td></tr>"),
            std::string::npos);
  EXPECT_NE(
      text.find("<select size=8 name=\"fsl\" id=\"fsl\">\n<option selected>\xc2\xa0\xc2\xa0\xc2\xa0"
                "\xc2\xa0\xc2\xa0\xc2\xa0\n</select>\n"),
      std::string::npos);
  EXPECT_TRUE(hiddenValues(text, "hix").empty());
  EXPECT_NE(text.find("<input type=image src=\"/img/viewfind.gif\" alt=\"View Item\" vspace=10 "
                      "border=0 name=jmp>"),
            std::string::npos);
}

// The hidden fields must follow the order of the visible lines, since a line is tied to its item
// by position. The expected order here is that of serving, not of date: 1998, 2026, 2005. The
// second title has the searched word at its end, so a match need not be at the start.
TEST_F(FindPageTest, EachResultIsListedWithItsIdAndListingDate) {
  Event* budget =
      serve(meeting("Budget", DateToTime(98, 1, 12) + 9 * 3600, DateToTime(98, 1, 12) + 10 * 3600));
  Event* odd = serve(meeting("a<b & \"c\". Budget", at(4, 9), at(4, 10)));
  Event* late = serve(meeting("Budget 2005", DateToTime(105, 2, 4), DateToTime(105, 2, 4) + 60));
  search("Budget", {0, 0, 90}, {0, 0, 130});
  const std::string text = page();
  EXPECT_NE(
      text.find("<b><label for=\"fsl\" id=\"fsl-label\">Calendar Items Found: </label></b><br>\n"),
      std::string::npos);
  const SelectShown list = selectOf(text, "fsl");
  EXPECT_EQ(list.options,
            (std::vector<std::string>{"1. Budget on 2/13/98", "2. a<b & \"c\". Budget on 3/5/26",
                                      "3. Budget 2005 on 3/5/05",
                                      "\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0\xc2\xa0"}));
  EXPECT_EQ(list.selected, std::vector<int>{0});
  EXPECT_EQ(hiddenValues(text, "hix"),
            (std::vector<std::string>{std::to_string(budget->id), std::to_string(odd->id),
                                      std::to_string(late->id)}));
  // Each value is day, month and year joined by x in the internal counting: 12x1x98 is 13 February
  // 1998, listed as 2/13/98.
  EXPECT_EQ(hiddenValues(text, "hds"), (std::vector<std::string>{"12x1x98", "4x2x126", "4x2x105"}));
  // The markup of a title never reaches the page as markup.
  EXPECT_EQ(text.find("a<b"), std::string::npos);
}

// A to-do is listed under the date the effective user completed it.
TEST_F(FindPageTest, ACompletedTaskIsListedUnderItsCompletion) {
  std::unique_ptr<Event> task = record(ITEM_TODO, "Report", at(2), at(6), ANN, {ANN});
  TodoCompletion done;
  done.user = ANN;
  done.time = {at(4, 15), 0, 0};
  task->completions.push_back(done);
  serve(std::move(task));
  search("Report", {kMarch, 0, kYear}, {3, 0, kYear}, ITEM_TODO);
  const std::string text = page();
  // The hidden date comes from the completion, at(4, 15) or 5 March, while the visible line keeps
  // the task's start, at(2) or 3 March.
  EXPECT_EQ(hiddenValues(text, "hds"), std::vector<std::string>{"4x2x126"});
  EXPECT_EQ(selectOf(text, "fsl").options.front(), "1. Report on 3/3/26");
}

// No more results are listed than the query decoder takes back, so the
// last listed one opens its item; the page says that more were found.
TEST_F(FindPageTest, ResultsBeyondWhatCanBeOpenedAreCountedNotListed) {
  constexpr int kFound = 300;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kFound; ++i)
    ids.push_back(serve(meeting("Item " + std::to_string(i), at(3, 9), at(3, 10)))->id);
  search("Item", {kMarch, 0, kYear}, {3, 0, kYear});
  const std::string text = page();
  const SelectShown list = selectOf(text, "fsl");
  // One option more than the limit, because the filler line follows the results. Stopping here on
  // a wrong size also protects the indexing below.
  ASSERT_EQ(list.options.size(), FIND_RESULT_MAX + 1);
  EXPECT_EQ(list.options[FIND_RESULT_MAX - 1], "256. Item 255 on 3/4/26");
  const std::vector<std::string> hix = hiddenValues(text, "hix");
  const std::vector<std::string> hds = hiddenValues(text, "hds");
  ASSERT_EQ(hix.size(), FIND_RESULT_MAX);
  ASSERT_EQ(hds.size(), FIND_RESULT_MAX);
  EXPECT_NE(unescapeHtml(text).find("Only the first 256 of the 300 items found are listed. Narrow "
                                    "the search to see the others.<br>\n"),
            std::string::npos);

  // The browser sends the last listed line back with every hidden field.
  std::string query = "pp=7&jmp.x=1&fsl=256.+Item+255+on+3%2F4%2F26";
  // Ids and dates are sent as pairs in page order, so the 256th pair belongs to the line numbered
  // 256.
  for (std::size_t i = 0; i < hix.size(); ++i) query += "&hix=" + hix[i] + "&hds=" + hds[i];
  setSessionSetupForTesting([](DecodedRequest&) { return 0; });
  std::unique_ptr<WebRequest> back;
  FormActions actions;
  EXPECT_EQ(decodeQuery(query, &back, &actions), 0);
  // Cleared before the assertion below, which would leave the test early and keep the stub
  // installed for later tests.
  setSessionSetupForTesting({});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, PAGE_EDIT_TITLE);
  // The id is the telling check: the items all share one date, so Es would be the same for a wrong
  // line.
  EXPECT_EQ(back->session->ix, ids[FIND_RESULT_MAX - 1]);
  EXPECT_EQ(back->session->Es, "3x2x126");
}

TEST_F(FindPageTest, AServerThatDoesNotAnswerIsSaid) {
  script({RemoteStatus::kFailed, RemoteStatus::kFailed, RemoteStatus::kFailed,
          RemoteStatus::kFailed, RemoteStatus::kFailed, RemoteStatus::kFailed});
  search("x", {kMarch, 0, kYear}, {3, 0, kYear});
  const std::string text = unescapeHtml(page());
  // The heading still says None, as for an empty result; the sentence after it is what tells a
  // failed search apart.
  EXPECT_NE(
      text.find(
          "Calendar Items Found: </label>None</b><br>\nThe calendar server did not answer, so "
          "nothing could be searched.<br>\n"),
      std::string::npos);
}

TEST_F(FindPageTest, FindDatesUseTwoDigitYears) {
  struct Case {
    DateTriple date;
    const char* text;
  };
  // From 2000 on the year is padded to two digits, so 100 gives 00 and 105 gives 05, but 1904 is
  // written as a bare 4.
  const Case cases[] = {{{98, 1, 12}, "2/13/98"},   {{99, 11, 30}, "12/31/99"},
                        {{100, 0, 0}, "1/1/00"},    {{105, 2, 4}, "3/5/05"},
                        {{112, 9, 14}, "10/15/12"}, {{4, 0, 0}, "1/1/4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<Event> item = evnew();
    // An hour past midnight, so the date has to be worked out from a time within the day.
    item->start.seconds = DateToTime(c.date.year, c.date.month, c.date.day) + 3600;
    char out[FIND_DATE_TEXT_SIZE];
    EXPECT_STREQ(formatFindDate(out, item.get()), c.text);
  }
}

}  // namespace
}  // namespace tallro::webagent
