/*
 * Checks the HTML that writeItemRows gives for one day's items in the day table, the In Box and
 * the week and month cells, along with the text helpers fitText, itemTimeText and inboxDateText.
 * Items are served through the base fixture, loaded by fillViewCache and then written out, with
 * the page text captured and the returned count kept in written_. The cache is shared state that
 * lasts between writings: an item's listed mark and a deadline moved while writing both show up in
 * the next one. So the order of serving, filling and writing matters in these tests.
 */
#include "webagent/pages/item_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/message_catalogues.h"
#include "store/item_changes.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"
#include "webagent/pages/session_links.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;

// Rows with an item are left-aligned and the None row is centred; both are compared character for
// character, so a change of the row markup has to be made here too.
constexpr const char* kRow = "<tr align=\"left\" bgcolor=\"#EEEEEE\">";
constexpr const char* kNoneRow = "<tr align=\"center\" bgcolor=\"#EEEEEE\">";
// Cells are padded with this line up to their row limit, so that an empty cell is as tall as a
// full one. The leading spaces are part of the expected text.
constexpr const char* kBlankLine = "                &nbsp;<br>\n";

// An item mark with its label; the spacer has none.
std::string img(const std::string& name) {
  // The labels are spelled out here instead of being asked of the page code, so a changed label
  // shows up as a failure. They are the English ones, and carry no lang attribute.
  const std::string label = name == "recur.gif"     ? "Recurring"
                            : name == "papclip.gif" ? "Notes attached"
                            : name == "ckbox.gif"   ? "Not completed"
                            : name == "ckboxck.gif" ? "Completed"
                                                    : "";
  return "<img src=\"/icons/tallro/" + name + "\" alt=\"" + label + "\" border=0>";
}

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A session of the user ann showing March 2, 2026. Days and months count from 0, so day 1 is the
// 2nd. Both ends of the fixture reset the request environment, and the cache is freed at the end
// so that no items reach the next test.
class ItemRowsTest : public tallro::testing::ViewItemsTest {
 protected:
  ItemRowsTest() {
    resetRequestEnvironment();
    session_.un = "ann";
    session_.hn = "calserver";
    session_.shownYear = kYear;
    session_.shownMonth = kMarch;
    session_.shownDay = 1;
  }
  ~ItemRowsTest() override {
    freeViewCache();
    resetRequestEnvironment();
  }

  // Fills the cache for the week of Monday 2 March and writes one day's rows.
  std::string rowsOf(int day, int kind, int mode, int maxRows = 999, std::uint8_t allowNone = 1) {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The refill takes
    // the items afresh as they were served, so changes an earlier writing made to the cached
    // copies are gone; tests that need those changes call rowsAgain.
    EXPECT_EQ(fillViewCache(ANN, kYear, kMarch, 1, 2, 1, 7, 1), 0);
    return rowsAgain(day, kind, mode, maxRows, allowNone);
  }
  // Writes them from the cache as it is.
  std::string rowsAgain(int day, int kind, int mode, int maxRows = 999,
                        std::uint8_t allowNone = 1) {
    // The count goes to written_ and the text is returned. Taking the text empties the capture, so
    // each call gives the rows of its own writing.
    written_ = writeItemRows(session_, kYear, kMarch, day, kind, mode, maxRows, allowNone);
    return page_.take();
  }
  // The opening tag that leads to the given tab of the item's editor. The day is part of the link,
  // so an item over two days has a different link in each day's rows.
  std::string link(const Event* item, int day, int tab) {
    return genItemRef(session_, kYear, kMarch, day, item->id, tab).str();
  }

  WebSession session_;
  PageCapture page_;
  // No writing returns -1 in these tests, so a count checked before the first writing cannot pass
  // for 0 rows.
  int written_ = -1;
};

// The width counts characters, not bytes: the four-character name of five bytes gets two spaces at
// width 6, and at width 2 keeps both bytes of its second character. However wide the field, the
// 300 letters asked for at width 300 stop at 255.
TEST(FitTextTest, CutOrPaddedToTheWidth) {
  struct Case {
    std::string text;
    int width;
    std::string fitted;
  };
  const Case cases[] = {
      {"Hello", 10, "Hello     "},
      {std::string(120, 'x'), 100, std::string(100, 'x')},
      {"abc", 3, "abc"},
      {"abc", 0, ""},
      {"", 2, "  "},
      {"J\xc3\xb8rn", 2, "J\xc3\xb8"},  // never half a character
      {"J\xc3\xb8rn", 6, "J\xc3\xb8rn  "},
      {std::string(300, 'y'), 300, std::string(255, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.width));
    EXPECT_EQ(fitText(c.text, c.width), c.fitted);
  }
}

// With a clip the time is cut to that range: 10:30pm to 01:45am reads as ending at 12:00am on its
// first day and starting at 12:00am on the second. Without one the full span is shown, and no item
// gives an empty text.
TEST_F(ItemRowsTest, ClockTimesOfAnItem) {
  const Event* morning = serve(meeting("m", at(1, 9), at(1, 10, 30)));
  const Event* night = serve(meeting("n", at(1, 22, 30), at(2, 1, 45)));
  const Event* noon = serve(meeting("x", at(1, 12), at(1, 13, 5)));
  TimeRange first{{at(1), 0, 0}, {at(2), 0, 0}};
  TimeRange second{{at(2), 0, 0}, {at(3), 0, 0}};
  struct Case {
    const Event* item;
    const TimeRange* clip;
    const char* text;
  };
  const Case cases[] = {
      {morning, &first, "09:00am-10:30am"}, {night, &first, "10:30pm-12:00am"},
      {night, &second, "12:00am-01:45am"},  {night, nullptr, "10:30pm-01:45am"},
      {noon, nullptr, "12:00pm-01:05pm"},   {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(itemTimeText(c.item, c.clip), c.text);
  }
  // Message 1 of the set is the afternoon's suffix and message 2 the morning's. Midnight as an end
  // takes the morning's, so the clipped night reads 12:00vorm. The catalogue has to be written
  // before catopen looks for it.
  tallro::testing::CatalogueRoot root;
  root.write("De", "$set 41\n1 nachm.\n2 vorm.\n");
  catopen("tallro");
  setCatLanguage("De");
  EXPECT_EQ(itemTimeText(night, &first), "10:30nachm.-12:00vorm.");
  setCatLanguage(nullptr);
}

// Years count from 1900 and months and days from 0, so {107, 2, 4} is March 5, 2007. The year is
// cut to two digits (107 gives 07), while month and day get no leading zero. German puts the day
// first.
TEST_F(ItemRowsTest, InBoxDatesInTheSessionsOrder) {
  struct Case {
    const char* language;
    DateTriple date;
    const char* text;
  };
  const Case cases[] = {
      {"", {98, 2, 4}, "3-5-98"},      {"", {107, 2, 4}, "3-5-07"},   {"", {100, 0, 0}, "1-1-00"},
      {"", {112, 10, 29}, "11-30-12"}, {"De", {107, 2, 4}, "5-3-07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    setSessionLanguage(c.language);
    EXPECT_EQ(inboxDateText(c.date.year, c.date.month, c.date.day), c.text);
  }
}

TEST_F(ItemRowsTest, MeetingsOfTheDayTable) {
  Event* own = serve(meeting("standup", at(1, 9), at(1, 10)));
  // An accepted meeting is written plain; the invitation below is left unanswered and so comes out
  // bold. The repeat type makes the recurrence mark and its link appear.
  setbit(&own->accepted, ANN);
  own->repeat.type = 3;
  // Ann takes no part in this one, so she sees its time but not its title or originator. It still
  // counts as a row, which is why three are written.
  serve(privateOf(meeting("bob's secret", at(1, 11), at(1, 12), BOB, {BOB})));
  Event* invitation = serve(meeting("review <b>&", at(1, 14), at(1, 15), BOB, {BOB, ANN}));
  invitation->noteReadable = 1;
  const std::string page = rowsOf(1, ROW_MEETINGS, ROWS_DAY_TABLE);
  EXPECT_EQ(written_, 3);
  // Titles are cut and padded before they are escaped, so the hundred characters are those the
  // reader sees and an entity is neither counted nor cut in two. Times go through htmlEscape
  // because it turns digits into entities as well.
  const std::string expected =
      std::string(kRow) + "<td><font size=-1>" + htmlEscape("09:00am-10:00am").str() +
      "</font></td><td>" + link(own, 1, PAGE_EDIT_TITLE) + "<font size=-1>\n" +
      fitText("standup", 100) + "</font></a></td>\n<td><font size=-1>" + fitText("ann", 20) +
      "</font></td>\n<td>" + img("blankrecur.gif") + link(own, 1, PAGE_EDIT_RECURRING) +
      img("recur.gif") + "</a></td></tr>\n" +
      // The private meeting: no link, no originator, images unlinked.
      kRow + "<td><font size=-1>" + htmlEscape("11:00am-12:00pm").str() +
      "</font></td><td><font size=-1>\n" + fitText("(private)", 100) +
      "</font></a></td>\n<td><font size=-1><br></font></td>\n<td>" + img("blankrecur.gif") +
      img("blankrecur.gif") + "</td></tr>\n" +
      // The unanswered invitation is bold, its title escaped, its note linked.
      kRow + "<td><font size=-1>" + htmlEscape("02:00pm-03:00pm").str() + "</font></td><td>" +
      link(invitation, 1, PAGE_EDIT_TITLE) + "<b><font size=-1>\n" +
      htmlEscape(fitText("review <b>&", 100)).str() + "</font></b></a></td>\n<td><font size=-1>" +
      fitText("bob", 20) + "</font></td>\n<td>" + link(invitation, 1, PAGE_EDIT_NOTES) +
      img("papclip.gif") + "</a>" + img("blankrecur.gif") + "</td></tr>\n";
  EXPECT_EQ(page, expected);
  EXPECT_EQ(page.find("bob's secret"), std::string::npos);
}

// The None row has the columns of its table: tasks have a priority cell and no time, and the In
// Box adds a leading cell where the check box would be. It counts as one row written. Cells have
// no None row: they are filled with blank lines, which count as 0.
TEST_F(ItemRowsTest, TheNoneRowOfAnEmptyDay) {
  const std::string none = fitText("None", 100);
  const std::string attributes =
      "<td>" + img("blankrecur.gif") + img("blankrecur.gif") + "</td></tr>\n";
  const std::string originator = "<td><font size=-1><br></font></td>\n";
  struct Case {
    const char* name;
    int kind;
    int mode;
    std::uint8_t allowNone;
    int written;
    std::string page;
  };
  const Case cases[] = {
      {"meetings", ROW_MEETINGS, ROWS_DAY_TABLE, 1, 1,
       std::string(kNoneRow) + "<td><font size=-1><br></font></td><td align=\"center\">" +
           "<font size=-1>\n" + none + "</font></td>\n" + originator + attributes},
      {"tasks", ROW_TASKS, ROWS_DAY_TABLE, 1, 1,
       std::string(kNoneRow) + "<td>\n <font size=-1>" + none + "</font></td>\n" + originator +
           "<td><font size=-1><br></font></td>\n" + attributes},
      {"reminders in the in box", ROW_REMINDERS, ROWS_IN_BOX, 1, 1,
       std::string(kNoneRow) + "<td align=\"center\">&nbsp;</td><td><font size=-1><br></font>" +
           "</td><td>\n<font size=-1>" + none + "</font></td>\n" + originator + attributes},
      {"meetings in the in box", ROW_MEETINGS, ROWS_IN_BOX, 1, 1,
       std::string(kNoneRow) + "<td align=\"center\">&nbsp;</td><td><font size=-1>&nbsp;" +
           "</font></td><td><font size=-1><br></font></td><td align=\"center\"><font size=-1>\n" +
           none + "</font></td>\n" + originator + attributes},
      {"in box day without the None row", ROW_MEETINGS, ROWS_IN_BOX, 0, 0, ""},
      {"week cell: blank lines", ROW_MEETINGS, ROWS_WEEK_CELL, 1, 0, repeated(kBlankLine, 10)},
      {"month cell: blank lines", ROW_MEETINGS, ROWS_MONTH_CELL, 1, 0, repeated(kBlankLine, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cells are padded up to this limit, so it must match the number of blank lines in the case.
    // The tables are not padded, and 999 leaves them room for all rows here.
    const int maxRows = c.mode == ROWS_WEEK_CELL ? 10 : c.mode == ROWS_MONTH_CELL ? 7 : 999;
    EXPECT_EQ(rowsOf(3, c.kind, c.mode, maxRows, c.allowNone), c.page);
    EXPECT_EQ(written_, c.written);
  }
}

TEST_F(ItemRowsTest, LinesOfTheWeekAndMonthCells) {
  std::vector<Event*> meetings;
  // Twelve half-hour meetings, from 8:00am to 7:00pm, all accepted so that none is bold.
  for (int i = 0; i < 12; ++i) {
    meetings.push_back(serve(meeting("m" + std::to_string(i), at(1, 8 + i), at(1, 8 + i, 30))));
    setbit(&meetings.back()->accepted, ANN);
  }
  Event* invitation = serve(meeting("tomorrow's talk", at(2, 22, 30), at(3, 1), BOB, {ANN, BOB}));
  serve(privateOf(meeting("hidden", at(2, 9), at(2, 10), BOB, {BOB})));

  // Twelve meetings: nine lines of them, then how many more, in a cell of ten.
  std::string page = rowsOf(1, ROW_MEETINGS, ROWS_WEEK_CELL, 10);
  EXPECT_EQ(written_, 10);
  // Digits are escaped, so the title m9 would appear as m&#57; and m8 as m&#56;. The ten lines are
  // m0 to m8 and the mark, which leaves 12 - 9 = 3 for its number; the mark is counted in
  // written_.
  EXPECT_EQ(page.find("m&#57;"), std::string::npos);  // m9, escaped
  EXPECT_NE(page.find("m&#56;"), std::string::npos);
  // The mark links to the day's own page. Its visible text is just the number, so the label also
  // names the day for a screen reader.
  const Markup dayView =
      genViewRef(session_, kYear, kMarch, 1, PAGE_DAILY,
                 Markup(" aria-label=\"3 more meetings on Monday, March 2, 2026\""))
          .value();
  const std::string mark = dayView.str() + "<font size=-1>3 more</font></a><br>\n";
  ASSERT_GT(page.size(), mark.size());
  EXPECT_EQ(page.substr(page.size() - mark.size()), mark) << page;
  EXPECT_NE(page.find(link(meetings[0], 1, PAGE_EDIT_TITLE) + "<font size=-1>" +
                      htmlEscape("08:00am-08:30am").str() + " " +
                      htmlEscape(fitText("m0", 29)).str() + "</font></a><br>\n"),
            std::string::npos)
      << page;

  // An unanswered invitation is bold in the cells; a private one has no link;
  // the rest of the cell is blank lines.
  page = rowsAgain(2, ROW_MEETINGS, ROWS_WEEK_CELL, 10);
  EXPECT_EQ(written_, 2);
  // The talk at 10:30pm stands before the one at 9:00am: the lines follow the order the items were
  // served in, not their start. Two lines and eight blank ones make the ten of the cell, and the
  // talk's end is cut to midnight.
  EXPECT_EQ(page, link(invitation, 2, PAGE_EDIT_TITLE) + "<b><font size=-1>" +
                      htmlEscape("10:30pm-12:00am").str() + " " +
                      htmlEscape(fitText("tomorrow's talk", 29)).str() + "</font></b></a><br>\n" +
                      "&nbsp;<font size=-1>" + htmlEscape("09:00am-10:00am").str() + " " +
                      fitText("(private)", 29) + "</font></a><br>\n" + repeated(kBlankLine, 8));

  // Month cells show no time and fifteen characters.
  page = rowsAgain(3, ROW_MEETINGS, ROWS_MONTH_CELL, 6);
  // The talk runs until 1:00am, so it has a line on this day as well. Its title is exactly fifteen
  // characters long and just fits; one line and five blank ones make six.
  EXPECT_EQ(page, link(invitation, 3, PAGE_EDIT_TITLE) + "<b><font size=-1> " +
                      htmlEscape(fitText("tomorrow's talk", 15)).str() + "</font></b></a><br>\n" +
                      repeated(kBlankLine, 5));
}

// The mark of a full cell in the catalogue's language says which it is.
TEST_F(ItemRowsTest, TheMarkOfAFullCellInAnotherLanguage) {
  // Nine meetings in a cell of seven: six are listed and the seventh line says that 9 - 6 = 3 more
  // follow. The date inside the label stays English, though the link is marked as German.
  for (int i = 0; i < 9; ++i) {
    Event* e = serve(meeting("m" + std::to_string(i), at(1, 8 + i), at(1, 8 + i, 30)));
    setbit(&e->accepted, ANN);
  }
  tallro::testing::CatalogueRoot root;
  root.write("De", "$set 68\n1 %s weitere\n2 %s weitere Termine am %s\n");
  catopen("tallro");
  setCatLanguage("De");
  const std::string page = rowsOf(1, ROW_MEETINGS, ROWS_MONTH_CELL, 7);
  setCatLanguage(nullptr);
  EXPECT_NE(page.find(" aria-label=\"3 weitere Termine am Monday, March 2, 2026\" lang=\"de\">\n"
                      "<font size=-1>3 weitere</font></a><br>\n"),
            std::string::npos)
      << page;
}

TEST_F(ItemRowsTest, TasksWithTheirBoxAndPriority) {
  // The end hour decides the box: the task ending at 18 is shown as completed, those ending at 12
  // as not completed.
  auto task = [this](const char* title, int priority, int endHour) {
    std::unique_ptr<Event> e = record(ITEM_TODO, title, at(1, 6), at(1, endHour), ANN, {ANN});
    e->priority = static_cast<std::int16_t>(priority);
    setbit(&e->accepted, ANN);
    return serve(std::move(e));
  };
  const Event* high = task("high", -1, 12);
  const Event* medium = task("medium", 0, 12);
  task("low", 1, 12);
  task("lowest", 5, 12);
  const Event* done = task("done", -1, 18);
  const std::string page = rowsOf(1, ROW_TASKS, ROWS_DAY_TABLE);
  EXPECT_EQ(written_, 5);
  const std::string firstRow =
      std::string(kRow) + "<td>" + img("ckbox.gif") + "\n" + link(high, 1, PAGE_EDIT_TITLE) +
      "<font size=-1>" + fitText("high", 100) + "</font></a></td>\n<td><font size=-1>" +
      fitText("ann", 20) + "</font></td>\n" + "<td><font size=-1>High</font></td>\n<td>" +
      img("blankrecur.gif") + img("blankrecur.gif") + "</td></tr>\n";
  EXPECT_EQ(page.substr(0, firstRow.size()), firstRow);
  EXPECT_NE(page.find(img("ckboxck.gif") + "\n" + link(done, 1, PAGE_EDIT_TITLE)),
            std::string::npos);
  EXPECT_NE(page.find(link(medium, 1, PAGE_EDIT_TITLE)), std::string::npos);
  std::vector<std::string> priorities;
  // Collects the priority column. The opening tags searched for are 18 characters long, hence the
  // offset; the originator cells start the same way and are dropped because their text is no
  // priority.
  for (std::size_t at = page.find("<td><font size=-1>", 0); at != std::string::npos;
       at = page.find("<td><font size=-1>", at + 1)) {
    const std::size_t from = at + 18;
    const std::string text = page.substr(from, page.find('<', from) - from);
    if (text == "High" || text == "Medium" || text == "Low") priorities.push_back(text);
  }
  // Negative priorities read High, 0 reads Medium, and 1 and 5 both read Low. The completed task
  // was served last yet its High comes second, so tasks are ordered by priority and not as served.
  EXPECT_EQ(priorities, (std::vector<std::string>{"High", "High", "Medium", "Low", "Low"}));
}

// A task whose deadline notice is due: the deadline is stored an hour later
// and the reminder filed, once; a refused store changes nothing, nor does one
// the server never answered (the log says that whether it was stored is not
// known), and a user who may not change the task changes nothing.
TEST_F(ItemRowsTest, TheDeadlineReminderIsFiledOnceAfterTheStore) {
  // A task in ann's view whose notice is due with the deadline at 2:00am. For another owner the
  // changers are limited to that owner, which takes away ann's right to change it.
  auto dueTask = [this](const char* title, std::int32_t owner) {
    std::unique_ptr<Event> e = record(ITEM_TODO, title, at(1, 0), at(1, 12), owner, {ANN, owner});
    e->deadline = at(1, 2);
    if (owner != ANN) e->changers = tallro::testing::setOf({owner});
    return serve(std::move(e));
  };
  const Event* mine = dueTask("report", ANN);
  rowsOf(1, ROW_TASKS, ROWS_DAY_TABLE);
  ASSERT_EQ(modified_.size(), 1u);
  EXPECT_EQ(modified_[0].newItem->deadline, at(1, 3));
  EXPECT_EQ(modified_[0].oldItem->deadline, at(1, 2));
  EXPECT_EQ(modified_[0].newItem->id, mine->id);
  EXPECT_EQ(modified_[0].user, ANN);
  ASSERT_EQ(added_.size(), 1u);
  EXPECT_EQ(added_[0]->type, ITEM_REMINDER);
  // The cached copy must take the new deadline too, or the next writing from the same cache would
  // find the notice due again and file a second reminder.
  EXPECT_EQ(findViewEvent(mine->id)->deadline, at(1, 3));
  rowsAgain(1, ROW_TASKS, ROWS_DAY_TABLE);  // the second view finds it no longer due
  EXPECT_EQ(modified_.size(), 1u);
  EXPECT_EQ(added_.size(), 1u);

  // The page keeps the deadline, and files no reminder.
  struct Failure {
    const char* name;
    int result;
    const char* logged;
  } const failures[] = {
      {"refused", -1, "the new deadline was not stored"},
      {"never answered", kChangeUnanswered,
       "whether the new deadline was stored is not known, no notice filed"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    modifyResult_ = f.result;
    modified_.clear();
    added_.clear();
    tallro::testing::LogCapture log;
    // A refill is needed here: it brings back the 2:00am deadline, so the store is tried again.
    // From the old cache, whose deadline is already 3:00am, nothing would be attempted.
    rowsOf(1, ROW_TASKS, ROWS_DAY_TABLE);
    EXPECT_EQ(modified_.size(), 1u);
    EXPECT_TRUE(added_.empty());
    EXPECT_EQ(findViewEvent(mine->id)->deadline, at(1, 2));
    EXPECT_NE(log.text().find(f.logged), std::string::npos) << log.text();
  }

  // Bob's task, which ann may not change.
  served_.clear();
  modifyResult_ = 0;
  modified_.clear();
  const Event* bobs = dueTask("bob's report", BOB);
  rowsOf(1, ROW_TASKS, ROWS_DAY_TABLE);
  EXPECT_TRUE(modified_.empty());
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(findViewEvent(bobs->id)->deadline, at(1, 2));
}

// An agent started read-only changes nothing, not even the deadline of a
// task whose reminder is due.
TEST_F(ItemRowsTest, ReadOnlyModeFilesNoDeadlineReminder) {
  std::unique_ptr<Event> e = record(ITEM_TODO, "report", at(1, 0), at(1, 12), ANN, {ANN});
  e->deadline = at(1, 2);
  const Event* task = serve(std::move(e));
  char program[] = "webtalyd";
  char readOnly[] = "-ro";
  char* argv[] = {program, readOnly};
  parseWebOptions(2, argv);
  ASSERT_TRUE(isReadOnlyMode());
  const std::string rows = rowsOf(1, ROW_TASKS, ROWS_DAY_TABLE);
  // The options outlive the test's own objects, so read-only mode is switched off before the
  // checks. The row itself must still be written: the mode holds back the changes, not the view.
  resetWebOptions();
  EXPECT_NE(rows.find("report"), std::string::npos);
  EXPECT_TRUE(modified_.empty());
  EXPECT_TRUE(added_.empty());
  EXPECT_EQ(findViewEvent(task->id)->deadline, at(1, 2));
}

TEST_F(ItemRowsTest, InBoxRowsListWhatWaitsOnce) {
  Event* answered = serve(meeting("answered", at(1, 9), at(1, 10), BOB, {ANN, BOB}));
  setbit(&answered->accepted, ANN);
  Event* across = serve(meeting("two days", at(1, 22), at(2, 2), BOB, {ANN, BOB}));
  Event* task = serve(record(ITEM_TODO, "to do", at(0, 6), at(2, 12), BOB, {ANN, BOB}));
  // Filled once and then read with rowsAgain, so that the mark of an item already listed carries
  // over from one day's writing to the next.
  ASSERT_EQ(fillViewCache(ANN, kYear, kMarch, 10, 4, 1, 7, 1), 0);
  std::string page = rowsAgain(1, ROW_MEETINGS, ROWS_IN_BOX, 999, 0);
  EXPECT_EQ(written_, 1);
  EXPECT_EQ(page.find("answered"), std::string::npos);
  // The check box carries the item's id as its value and the title in its label. Day 1 counted
  // from 0 is the 2nd, hence 3-2-26.
  const std::string leading =
      std::string(kRow) + "<td align=\"center\"><input type=\"checkbox\" name=\"ibt\" value=\"" +
      std::to_string(across->id) +
      "\" aria-label=\"Seen two days\"></td><td><font size=-1>3-2-26</font></td>";
  EXPECT_EQ(page.substr(0, leading.size()), leading);
  // Plain in the In Box, though it waits for an answer.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // Its second day: already listed.
  page = rowsAgain(2, ROW_MEETINGS, ROWS_IN_BOX, 999, 0);
  EXPECT_EQ(written_, 0);
  EXPECT_EQ(page, "");
  // A task's date is its start's.
  page = rowsAgain(1, ROW_TASKS, ROWS_IN_BOX, 999, 0);
  // The task is written for day 1 but started on day 0, so its date reads 3-1-26.
  EXPECT_EQ(written_, 1);
  EXPECT_NE(page.find("value=\"" + std::to_string(task->id) +
                      "\" aria-label=\"Seen to do\"></td><td><font size=-1>3-1-26"),
            std::string::npos)
      << page;
  // With the marks cleared, the meeting over two days is listed on its second day, where it gave
  // no row before.
  clearListedMarks();
  rowsAgain(2, ROW_MEETINGS, ROWS_IN_BOX, 999, 0);
  EXPECT_EQ(written_, 1);
}

}  // namespace
}  // namespace tallro::webagent
