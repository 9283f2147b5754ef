/*
 * Writes calendar pages for a fixed session into a capture buffer and checks the markup, the
 * links' queries and the recorded fetches. The fixture creates a request for user ann, and show()
 * sets the kind of view and the shown day. A test serves its meetings first, then sets the view,
 * calls one writer and takes the page. Loops rely on taking the page after every write, so that
 * the next check sees only its own output. Dates count years from 1900 and months and days from 0,
 * so the ds value 3x2x126 is 4 March 2026.
 */
#include "webagent/pages/calendar_views.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "directory/holidays.h"
#include "runtime/local_clock.h"
#include "testsupport/page_links.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/query_pairs.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/webagent_hooks.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/calendar_view_frame.h"
#include "webagent/pages/item_rows.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::hrefsOf;
using tallro::testing::count;
using tallro::testing::PageCapture;
using tallro::testing::queryOf;
using tallro::testing::unescapeHtml;

// The page key and the ds value of a link.
std::string keyAndDate(const std::string& href) {
  // The writers put the page key first in the query, so the first pair's name identifies the page.
  // A query of cd=&un=ann&ds=4x2x126 gives "cd 4x2x126".
  const std::vector<QueryPair> pairs = splitQuery(queryOf(href));
  std::string date;
  for (const QueryPair& p : pairs)
    if (p.name == "ds") date = p.value;
  // A link without pairs gives a lone blank, because front() on an empty vector is undefined.
  return (pairs.empty() ? std::string() : pairs.front().name) + " " + date;
}

// Keeps the page's order and any duplicates, so comparing the whole vector also checks how many
// links there are and how they are ordered.
std::vector<std::string> keysAndDates(const std::string& page) {
  std::vector<std::string> out;
  for (const std::string& href : hrefsOf(page)) out.push_back(keyAndDate(href));
  return out;
}

// The request environment, the view cache and the holiday tables are reached through free
// functions and outlive a test, so the fixture puts them back itself.
class CalendarViewsTest : public tallro::testing::ViewItemsTest {
 protected:
  // The request has to exist before session() or show() is used, since both go through request_.
  CalendarViewsTest() {
    resetRequestEnvironment();
    request_ = newWebRequest();
    session().un = "ann";
    session().hn = "calserver";
    // The default view is the week of Monday 2 March 2026, which is why tests that never call
    // show() expect links ending in 1x2x126.
    show(PAGE_WEEKLY, kYear, kMarch, 1);
  }
  // A view cache or holiday table left filled here would carry this test's meetings and holidays
  // into the next one.
  ~CalendarViewsTest() override {
    freeViewCache();
    holidayTables() = HolidayTables{};
    resetRequestEnvironment();
  }

  WebSession& session() { return *request_->session; }
  // The kind goes into the request, but the date goes into its session. Passing 126, 1, 24 shows
  // 25 February 2026.
  void show(int kind, int year, int month, int day) {
    request_->kind = kind;
    session().shownYear = year;
    session().shownMonth = month;
    session().shownDay = day;
  }
  // The page text with its references decoded.
  std::string text() { return unescapeHtml(page_.take()); }

  std::unique_ptr<WebRequest> request_;
  PageCapture page_;
  // Members are built before the constructor's body and destroyed after the destructor's body, so
  // this object is alive for all the setup and cleanup done there.
  tallro::testing::ScopedHooks hooks_{webagentHooks()};
};

// The widths hang on the session's browser number: 7 and 8 get the bare 100 and an 80% dashboard,
// while 0 and 10, on either side of them, get 100% and 60%. A plain greater-than or less-than test
// on the number would fail one of the rows.
TEST_F(CalendarViewsTest, TheFrameFollowsTheBrowsersWidths) {
  struct Case {
    int browser;
    const char* top;
    const char* dashboard;
  };
  const Case cases[] = {
      {8, "align=\"center\"width=\"100\">\n", "<tr align=\"center\"><table width=\"80%\">\n"},
      {7, "align=\"center\"width=\"100\">\n", "<tr align=\"center\"><table width=\"80%\">\n"},
      {0, "align=\"center\"width=\"100%\">\n", "<tr align=\"center\"><table width=\"60%\">\n"},
      {10, "align=\"center\"width=\"100%\">\n", "<tr align=\"center\"><table width=\"60%\">\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    // Nothing but the browser number changes between the rounds, so any difference between the
    // pages comes from it.
    session().bnv = c.browser;
    EXPECT_EQ(writeCalendarView(request_.get()), 0);
    const std::string page = page_.take();
    EXPECT_NE(page.find(c.top), std::string::npos);
    EXPECT_NE(page.find(c.dashboard), std::string::npos);
    // The closing marker is 27 characters long with its newline, so its last occurrence must start
    // exactly 27 before the end: nothing may follow it.
    EXPECT_EQ(page.rfind("<!-- end of calendar ] -->\n"), page.size() - 27);
  }
}

TEST_F(CalendarViewsTest, TheToolbarLeadsToEveryPage) {
  writeToolbar(session());
  const std::string page = page_.take();
  // Searching backwards from position 0 can match only at the start, which makes this a
  // starts-with check. The anchor must come first because the jump bars link to #top.
  EXPECT_EQ(page.rfind("<td><a name=\"top\"></a><a href=", 0), 0u);
  EXPECT_EQ(keysAndDates(page),
            (std::vector<std::string>{"ib 1x2x126", "cd 1x2x126", "cw 1x2x126", "cm 1x2x126",
                                      "bw 1x2x126", "px 1x2x126", "gp 1x2x126", "fd 1x2x126",
                                      "sc 1x2x126", "hp 1x2x126"}));
  // Ten links and ten cells closed right after a link: every toolbar entry has a cell of its own.
  EXPECT_EQ(count(page, "</a></td>\n"), 10u);
  EXPECT_NE(
      page.find("<img src=\"/icons/tallro/secure.gif\" alt=\"Security\" border=0></a></td>\n"),
      std::string::npos);
}

TEST_F(CalendarViewsTest, TheMonthBarKeepsTheDayWithinEachMonth) {
  struct Case {
    const char* name;
    // Year, month and day in that order, so {126, 2, 30} is 31 March 2026.
    DateTriple shown;
    // Sixteen links in page order: the two years before, the twelve months of the shown year, then
    // the two years after.
    std::vector<std::string> links;
  };
  // A month link falls back to the month's last day when the shown day does not exist there. From
  // 31 March, day 30 becomes 27 for February 2026 and 29 for April, but stays 30 for May.
  const Case cases[] = {
      {"31 March",
       {126, 2, 30},
       {"cm 30x2x124", "cm 30x2x125", "cm 30x0x126", "cm 27x1x126", "cm 30x2x126", "cm 29x3x126",
        "cm 30x4x126", "cm 29x5x126", "cm 30x6x126", "cm 30x7x126", "cm 29x8x126", "cm 30x9x126",
        "cm 29x10x126", "cm 30x11x126", "cm 30x2x127", "cm 30x2x128"}},
      {"29 February of a leap year: the year links keep the day",
       {128, 1, 28},
       {"cm 28x1x126", "cm 28x1x127", "cm 28x0x128", "cm 28x1x128", "cm 28x2x128", "cm 28x3x128",
        "cm 28x4x128", "cm 28x5x128", "cm 28x6x128", "cm 28x7x128", "cm 28x8x128", "cm 28x9x128",
        "cm 28x10x128", "cm 28x11x128", "cm 28x1x129", "cm 28x1x130"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    show(PAGE_MONTHLY, c.shown.year, c.shown.month, c.shown.day);
    writeMonthBar(*request_);
    const std::string page = page_.take();
    EXPECT_EQ(keysAndDates(page), c.links);
    // The first label is two years before the shown one and is written in full: 126 + 1900 - 2
    // gives 2024.
    const std::string firstYear = std::to_string(c.shown.year + 1900 - 2);
    EXPECT_NE(unescapeHtml(page).find("\n" + firstYear + "</a></h5></td>"), std::string::npos);
    EXPECT_NE(page.find("\nFeb</a></h5></td>"), std::string::npos);
  }
}

TEST_F(CalendarViewsTest, TheDashboardCenterMovesByOneDay) {
  // On 1 January the day before lies in another month and another year, so its link must be
  // 30x11x125, while the day after is simply 1x0x126.
  show(PAGE_WEEKLY, 126, 0, 0);
  writeDashboardCenter(*request_);
  const std::string page = text();
  int year = 0, month = 0, day = 0;
  // The first link leads to the current day, so its expected value has to come from the clock.
  // TodayDate() fills year, month, day, but a ds value is written day, month, year.
  TodayDate(&year, &month, &day);
  const std::string today = formatText("cw %dx%dx%d", day, month, year);
  EXPECT_EQ(keysAndDates(page), (std::vector<std::string>{today, "cw 30x11x125", "cw 1x0x126"}));
  EXPECT_NE(page.find("<h3>ann<br>Thursday<br>January 1, 2026</h3>"), std::string::npos) << page;

  // German puts the day first.
  setSessionLanguage("De");
  writeDashboardCenter(*request_);
  // Only the order of day and month changes with the language here; the expected names of the
  // weekday and the month stay the same.
  EXPECT_NE(text().find("<h3>ann<br>Thursday<br>1 January, 2026</h3>"), std::string::npos);
}

// The first argument picks the layout: 0 puts the icons into a right-aligned inner table, 1 writes
// them straight into the row and adds the notes icon. The second argument, when 1, puts the bottom
// anchor before the icons.
TEST_F(CalendarViewsTest, JumpBars) {
  const std::string jumps =
      "<td><a href=\"#top\"><img src=\"/icons/tallro/u.gif\" alt=\"Top\" border=0></a></td>\n"
      "<td><a href=\"#events\"><img src=\"/icons/tallro/m.gif\" alt=\"Meetings\" "
      "border=0></a></td>\n"
      "<td><a href=\"#todos\"><img src=\"/icons/tallro/t.gif\" alt=\"Tasks\" border=0></a></td>\n"
      "<td><a href=\"#memos\"><img src=\"/icons/tallro/r.gif\" alt=\"Reminders\" "
      "border=0></a></td>\n";
  const std::string notes =
      "<td><a href=\"#popups\"><img src=\"/icons/tallro/a.gif\" alt=\"Notes\" border=0></a></td>\n";
  // Stops short of closing its cell, because the two layouts close a different number of tables
  // after it.
  const std::string down =
      "<td><a href=\"#bottom\"><img src=\"/icons/tallro/d.gif\" alt=\"End\" border=0></a>";
  const std::string open = "<table width=\"100%\" border=0 cellpadding=0 cellspacing=0>\n<tr>\n";
  const std::string bottom = "<td><a name=\"bottom\">&nbsp;</a></td>\n";
  tallro::testing::expectPages({
      {"schedule", [] { writeJumpBar(0, 0); },
       open + "<td align=\"right\"><table border=0><tr>\n" + jumps + down +
           "</td></tr></table>\n</td></tr></table>\n"},
      {"schedule end", [] { writeJumpBar(0, 1); },
       open + "<td align=\"right\"><table border=0><tr>\n" + bottom + jumps + down +
           "</td></tr></table>\n</td></tr></table>\n"},
      {"in box", [] { writeJumpBar(1, 0); }, open + jumps + notes + down + "</td></tr></table>\n"},
      {"in box notes", [] { writeJumpBar(1, 1); },
       open + bottom + jumps + notes + down + "</td></tr></table>\n"},
  });
}

// The week of Wednesday 25 February 2026: Saturday is the 28th, the last day
// of the month, and Sunday the 1st of March.
TEST_F(CalendarViewsTest, TheWeekGrid) {
  // at() counts days from 1 March as 0, so -4 is Wednesday 25 February and -1 is Saturday the
  // 28th.
  Event* own = serve(meeting("planning", at(-4, 9), at(-4, 10)));  // Wednesday
  // serve() hands back the served event, so it can still be changed until the page is written.
  setbit(&own->accepted, ANN);
  Event* overlap = serve(meeting("overlapping", at(-4, 9, 30), at(-4, 11)));
  setbit(&overlap->accepted, ANN);
  Event* night = serve(meeting("night shift", at(-2, 22), at(-1, 2)));  // Friday into Saturday
  setbit(&night->accepted, ANN);
  // Ann neither owns this meeting nor is invited to it, which is what makes the masking below
  // apply to her.
  serve(privateOf(meeting("bob's secret", at(0, 10), at(0, 11), BOB, {BOB})));  // Sunday
  show(PAGE_WEEKLY, 126, 1, 24);
  writeSchedule(request_.get());
  const std::string page = text();
  // The heading names the Monday that starts the week, the 23rd, although the 25th was asked for.
  // The tasks and reminders further down keep the day asked for.
  EXPECT_NE(page.find("<a name=\"events\">Schedule for the week of February 23, 2026</a>"),
            std::string::npos);
  const std::vector<std::string> links = keysAndDates(page);
  // Each day of the week has a link to its own date. The last must roll over into March as 0x2x126
  // and not run on as day 28 of February.
  for (const char* wanted : {"cw 22x1x126", "cw 23x1x126", "cw 24x1x126", "cw 25x1x126",
                             "cw 26x1x126", "cw 27x1x126", "cw 0x2x126"}) {
    EXPECT_NE(std::find(links.begin(), links.end(), wanted), links.end()) << wanted;
  }
  // Saturday and Sunday share one header cell but have separate links: the first ends after
  // Saturday's date, and the second begins with the slash.
  EXPECT_NE(page.find("<b><font size=-1>Sat, Feb 28</font></b></a>\n"), std::string::npos);
  EXPECT_NE(page.find("<b><font size=-1> / Sun, Mar 1</font></b></a></td>\n"), std::string::npos);
  // Overlapping meetings both in Wednesday's cell, one after the other.
  const std::size_t planning = page.find("09:00am-10:00am planning");
  const std::size_t overlapping = page.find("09:30am-11:00am overlapping");
  ASSERT_NE(planning, std::string::npos) << page;
  EXPECT_GT(overlapping, planning);
  // Across midnight: on Friday to the end of the day, on Saturday from its start.
  EXPECT_NE(page.find("10:00pm-12:00am night shift"), std::string::npos);
  EXPECT_NE(page.find("12:00am-02:00am night shift"), std::string::npos);
  // The private meeting on Sunday: masked, without a link.
  EXPECT_NE(page.find("&nbsp;<font size=-1>10:00am-11:00am (private)"), std::string::npos);
  // The title must be missing from the whole page, attributes included, and not only from the
  // visible line.
  EXPECT_EQ(page.find("bob's secret"), std::string::npos);
  // Saturday and Sunday share a cell of four lines each.
  EXPECT_EQ(count(page, "<hr>\n"), 2u);  // before the grid and between Saturday and Sunday
  EXPECT_NE(page.find("<a name=\"todos\">Tasks for February 25, 2026</a>"), std::string::npos);
  EXPECT_NE(page.find("<a name=\"memos\">Reminders for February 25, 2026</a>"), std::string::npos);
}

TEST_F(CalendarViewsTest, AWeekAskedForOnASundayStartsTheMondayBefore) {
  // Weeks run from Monday to Sunday, so day index 7, a Sunday, belongs to the week that began six
  // days earlier, on 2 March.
  show(PAGE_WEEKLY, kYear, kMarch, 7);  // Sunday 8 March
  writeSchedule(request_.get());
  const std::string page = text();
  // Stops the test when nothing was fetched, because back() on an empty container is undefined.
  ASSERT_FALSE(fetches_.empty());
  EXPECT_EQ(fetches_.back().span.start.seconds, at(1));
  // The span ends at the start of 9 March, seven whole days after at(1), so that all of Sunday the
  // 8th falls inside it.
  EXPECT_EQ(fetches_.back().span.end.seconds, at(8));
  EXPECT_NE(page.find("Schedule for the week of March 2, 2026"), std::string::npos);
  EXPECT_NE(page.find("Tasks for March 8, 2026"), std::string::npos);
  EXPECT_NE(page.find("Reminders for March 8, 2026"), std::string::npos);
  // Writing the schedule is expected to leave the kind of view in the session.
  EXPECT_EQ(session().mrc, PAGE_WEEKLY);
}

TEST_F(CalendarViewsTest, ADailyViewAndItsHoliday) {
  // The holiday text counts month and day from 1, so 3/4/2026 is the day that show() calls month
  // 2, day 3.
  holidayTables().shared = parseHolidays("Spring Day*nonworkday:3/4/2026\n");
  Event* own = serve(meeting("standup", at(3, 9), at(3, 10)));
  setbit(&own->accepted, ANN);
  show(PAGE_DAILY, kYear, kMarch, 3);
  writeSchedule(request_.get());
  const std::string page = text();
  EXPECT_NE(page.find("<a name=\"events\">Schedule for March 4, 2026 (Spring Day)</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<a name=\"todos\">Tasks for March 4, 2026</a>"), std::string::npos);
  EXPECT_NE(page.find("<th align=\"center\" width=\"10%\"><font size=-1>Time</font></th>\n"
                      "<th align=\"center\" width=\"60%\"><font size=-1>Title</font></th>\n"),
            std::string::npos);
  EXPECT_NE(page.find("09:00am-10:00am</font></td><td>"), std::string::npos);
  // No tasks and no reminders: one None row each.
  EXPECT_EQ(count(page, "None "), 2u);
  // The #bottom links need a single target, so the anchor may be written once however many jump
  // bars the page has.
  EXPECT_EQ(count(page, "<a name=\"bottom\">"), 1u);
  // The new-item links of the section bars: ix 0, 1 and 2 on the day.
  std::vector<std::string> newItems;
  for (const std::string& href : hrefsOf(page)) {
    const std::string query = queryOf(href);
    // Links to an item's page start with the key ed and the day. Cutting the query at ix= puts the
    // index in front for the checks below; a link without it would make substr() throw.
    if (query.rfind("ed=&Es=3x2x126", 0) == 0) newItems.push_back(query.substr(query.find("ix=")));
  }
  ASSERT_EQ(newItems.size(), 4u);  // three new-item links and the standup
  // In page order the four are the new meeting, the standup itself, the new task and the new
  // reminder, so entry 1 is skipped here.
  EXPECT_EQ(newItems[0].rfind("ix=0&", 0), 0u);
  EXPECT_EQ(newItems[2].rfind("ix=1&", 0), 0u);
  EXPECT_EQ(newItems[3].rfind("ix=2&", 0), 0u);
}

TEST_F(CalendarViewsTest, TheMonthCalendarStartsOnTheSessionsFirstWeekday) {
  holidayTables().shared = parseHolidays("Spring Day*nonworkday:3/4/2026\n");
  // Nine meetings on 4 March, one an hour from 8:00, are more than the holiday's cell can hold.
  for (int i = 0; i < 9; ++i) {
    Event* e = serve(meeting("m" + std::to_string(i), at(3, 8 + i), at(3, 8 + i, 30)));
    setbit(&e->accepted, ANN);
  }
  struct Case {
    const char* dow;
    int blanks;  // before the 1st, a Sunday
    const char* firstHeader;
  };
  // 1 March 2026 is a Sunday, so a week starting on Monday needs six empty cells before it and one
  // starting on Sunday none. An empty setting acts like Sunday.
  const Case cases[] = {{"mon", 6, "Monday"}, {"sun", 0, "Sunday"}, {"", 0, "Sunday"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dow);
    setWeekStart(c.dow);
    show(PAGE_MONTHLY, kYear, kMarch, 9);
    // The month calendar is called directly here and not through writeSchedule(), so the test
    // fills the cache for it first.
    ASSERT_EQ(fillViewCache(ANN, kYear, kMarch, 9, 3, 1, 7, 1), 0);
    writeMonthCalendar(*request_, kYear, kMarch, 9, 0, nullptr);
    const std::string page = text();
    EXPECT_NE(page.find("Schedule for March 2026"), std::string::npos);
    const std::string row = "<tr valign=\"top\" bgcolor=\"#EEEEEE\">\n";
    const std::size_t firstRow = page.find(row);
    ASSERT_NE(firstRow, std::string::npos);
    const std::string header = "<th align=\"center\" width=\"14%\"><font size=-1>";
    // The first header cell of any kind must also be the first one with this weekday's name, which
    // puts that weekday leftmost.
    EXPECT_EQ(page.find(header + c.firstHeader + "</font></th>"), page.find(header));
    const std::string blanks = [&] {
      std::string b;
      for (int i = 0; i < c.blanks; ++i) b += "<td><br></td>\n";
      return b;
    }();
    // Compares the blank cells plus the 10 characters that open a day's cell, so both a missing
    // and a surplus blank fail.
    EXPECT_EQ(page.compare(firstRow + row.size(), blanks.size() + 10, blanks + "<td nowrap"), 0)
        << page.substr(firstRow, 200);
    // The holiday's day: six meeting lines, then the holiday.
    const std::size_t holiday = page.find("(Spring Day     )");
    ASSERT_NE(holiday, std::string::npos);
    // Searching backwards from the holiday's name finds the start of its own cell, so no other
    // day's lines are counted.
    const std::size_t cell = page.rfind("<td nowrap>", holiday);
    // The line saying how many more there are ends the same way as a meeting's line. With nine
    // meetings the six lines are m0 to m4 and "4 more".
    EXPECT_EQ(count(page.substr(cell, holiday - cell), "</a><br>\n"), 6u);
    EXPECT_EQ(page.find("m6"), std::string::npos);
  }
}

// A day fuller than its cell keeps the cell's size: its last line says how
// many meetings more there are and opens the day's view, which lists them all.
TEST_F(CalendarViewsTest, ACellWithoutRoomForADaysMeetingsSaysHowManyMore) {
  holidayTables().shared = parseHolidays("Spring Day*nonworkday:3/4/2026\n");
  struct Case {
    const char* name;
    int kind;
    int day;       // in March, counted from 0
    int meetings;  // on that day
    int more;      // the mark's number, 0 for none
    const char* label;
  };
  // A weekday of the week view has room for 10 lines, Saturday and Sunday for 4 each, a day of the
  // month for 7 and a holiday there for 6. A fuller day gives up its last line to the mark, so 11
  // meetings on a Thursday show 9 and "2 more". The smallest number a mark can carry is therefore
  // 2.
  const Case cases[] = {
      {"a Thursday of the week", PAGE_WEEKLY, 4, 11, 2, "Thursday, March 5, 2026"},
      {"a Thursday just full", PAGE_WEEKLY, 4, 10, 0, ""},
      {"a Saturday", PAGE_WEEKLY, 6, 5, 2, "Saturday, March 7, 2026"},
      {"a Sunday", PAGE_WEEKLY, 7, 7, 4, "Sunday, March 8, 2026"},
      {"a Sunday just full", PAGE_WEEKLY, 7, 4, 0, ""},
      {"a Thursday of the month", PAGE_MONTHLY, 4, 8, 2, "Thursday, March 5, 2026"},
      {"a month's Thursday just full", PAGE_MONTHLY, 4, 7, 0, ""},
      {"a holiday", PAGE_MONTHLY, 3, 7, 2, "Wednesday, March 4, 2026"},
      {"a holiday just full", PAGE_MONTHLY, 3, 6, 0, ""},
      {"the day's own view", PAGE_DAILY, 4, 11, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Meetings left over from the previous row would be added to this row's counts.
    served_.clear();
    std::vector<std::string> titles;
    for (int i = 0; i < c.meetings; ++i) {
      // Numbering from 10 gives all the titles the same length, so none is the beginning of
      // another and a search cannot hit the wrong one.
      titles.push_back("meet k" + std::to_string(10 + i));
      // The meetings start half an hour apart and last 20 minutes, so none overlap and their order
      // by time is the order of i.
      Event* e = serve(meeting(titles.back(), at(c.day, 8, i * 30), at(c.day, 8, i * 30 + 20)));
      setbit(&e->accepted, ANN);
    }
    show(c.kind, kYear, kMarch, c.day);
    writeSchedule(request_.get());
    const std::string page = text();
    const int shown = c.more > 0 ? c.meetings - c.more : c.meetings;
    for (int i = 0; i < c.meetings; ++i) {
      // Works in both directions: the earliest meetings must be listed and the ones the mark
      // counts must not be.
      EXPECT_EQ(page.find(titles[i] + " ") != std::string::npos, i < shown) << titles[i];
    }
    if (c.more == 0) {
      EXPECT_EQ(page.find("more meetings on"), std::string::npos);
      continue;
    }
    const std::string more = std::to_string(c.more);
    const std::string label = "aria-label=\"" + more + " more meetings on " + c.label + "\"";
    EXPECT_EQ(count(page, "more meetings on"), 1u);
    const std::size_t mark = page.find(label);
    ASSERT_NE(mark, std::string::npos) << page;
    // The link of the day's view, with the session's query as every link.
    const std::size_t open = page.rfind("<a href=\"", mark);
    // Skips the nine characters that open the link, up to and including the quote, and takes
    // everything to the next quote.
    const std::string href = page.substr(open + 9, page.find('"', open + 9) - open - 9);
    EXPECT_EQ(keyAndDate(href), "cd " + std::to_string(c.day) + "x2x126");
    EXPECT_NE(href.find("&un=ann&"), std::string::npos) << href;
    const std::string line = ">\n<font size=-1>" + more + " more</font></a><br>\n";
    EXPECT_EQ(page.substr(mark + label.size(), line.size()), line);
  }
}

TEST_F(CalendarViewsTest, MiniCalendarsMarkTheShownDayAndTheWaitingDays) {
  BusyDayMap map;
  TimeRange march{{at(0), 0, 0}, {at(31), 0, 0}};
  buildArray(march, &map);
  // The map is indexed from the start of its range, here 1 March, so entry 9 is the 10th. It is
  // set after buildArray(), which prepares the map for the range.
  map.days[9] = 8;  // 10 March waits for the user
  show(PAGE_DAILY, kYear, kMarch, 4);
  // The 1 selects the small form, with a plain month title and one-letter weekdays. The full-size
  // form is written with 0.
  writeMonthCalendar(*request_, kYear, kMarch, 4, 1, &map);
  std::string page = text();
  EXPECT_NE(page.find("<font size=-1>March 2026</font></th></tr>\n"), std::string::npos);
  EXPECT_NE(page.find("<th align=\"center\" width=\"14%\"><font size=-1>S</font></th>\n"
                      "<th align=\"center\" width=\"14%\"><font size=-1>M</font></th>\n"),
            std::string::npos);
  // Exactly one cell is coloured, the shown 5 March. Its number is not bold, so the two marks stay
  // independent.
  EXPECT_EQ(count(page, "<td bgcolor = lime>"), 1u);
  EXPECT_NE(page.find("<td bgcolor = lime><font size=-1><a href="), std::string::npos);
  EXPECT_EQ(count(page, "<b><font size=-1>"), 1u);
  const std::size_t bold = page.find("<td><b><font size=-1>");
  ASSERT_NE(bold, std::string::npos);
  // Searching from the bold cell onwards ties the number 10 to it, and not to some other link.
  EXPECT_NE(page.find("\n10</a>\n</font></b></td>\n", bold), std::string::npos);
  // No map: nothing bold.
  writeMonthCalendar(*request_, kYear, kMarch, 4, 1, nullptr);
  EXPECT_EQ(count(text(), "<b>"), 0u);
}

// On 31 January the right mini calendar shows February, not March.
TEST_F(CalendarViewsTest, TheRightMiniCalendarIsTheNextMonth) {
  // February 2026 has no day index 30. Carried over by plain date arithmetic, 31 February would
  // become 3 March, and the right calendar would skip a month.
  show(PAGE_MONTHLY, 126, 0, 30);
  writeDashboard(*request_);
  const std::string page = text();
  EXPECT_NE(page.find("<font size=-1>January 2026</font>"), std::string::npos);
  EXPECT_NE(page.find("<font size=-1>February 2026</font>"), std::string::npos);
  EXPECT_EQ(page.find("March 2026"), std::string::npos);
}

// Items that could not be fetched are never shown as a day without items.
TEST_F(CalendarViewsTest, AFailedFetchShowsTheServersFailure) {
  serve(meeting("standup", at(1, 9), at(1, 10)));
  // Two failures are scripted and two fetches are counted at the end, so a further attempt would
  // fail this test.
  script({RemoteStatus::kFailed, RemoteStatus::kFailed});
  show(PAGE_DAILY, kYear, kMarch, 1);
  writeSchedule(request_.get());
  const std::string page = text();
  EXPECT_NE(page.find("The calendar server could not answer this request. Please try again."),
            std::string::npos);
  // "None" would tell the user that the day is empty although nothing is known about it. The tasks
  // section must be left out for the same reason.
  EXPECT_EQ(page.find("None"), std::string::npos);
  EXPECT_EQ(page.find("Tasks for"), std::string::npos);
  EXPECT_EQ(fetches_.size(), 2u);
}

}  // namespace
}  // namespace tallro::webagent
