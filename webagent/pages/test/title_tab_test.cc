// The Title tab: what each field shows, from the form or else the item.
#include "webagent/pages/title_tab.h"

#include "webagent/pages/editor_tabs.h"
#include "webagent/pages/test/editor_page_fixture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::fieldValue;
using tallro::testing::FormFields;

class TitleTabTest : public EditorPageTest {
 protected:
  // The fields the Title tab of the served item (id 7100) sends back.
  FormFields titleFields(std::unique_ptr<Event> item, const std::string& query = "") {
    item->id = 7100;
    served_.clear();
    freeViewCache();  // the item of an earlier case
    serve(std::move(item));
    decode("ed=1&un=ann&hn=calserver&Es=9x2x126&ix=7100" + query);
    return formFields(page(PAGE_EDIT_TITLE));
  }
};

// The item's clock on the 12-hour pickers, left in the form too.
TEST_F(TitleTabTest, MeetingTimesOnTheTwelveHourClock) {
  struct Case {
    int hour, minute;
    const char *shr, *smn, *sap;
  };
  const Case cases[] = {
      {0, 30, "12", "30", "0"},  {12, 0, "12", "00", "1"}, {13, 5, "1", "05", "1"},
      {23, 59, "11", "59", "1"}, {11, 7, "11", "07", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shr) + ":" + c.smn);
    const std::int32_t start = at(9, c.hour, c.minute);
    const FormFields fields = titleFields(meeting("Clock", start, start + 3600));
    EXPECT_EQ(fieldValue(fields, "shr"), c.shr);
    EXPECT_EQ(fieldValue(fields, "smn"), c.smn);
    EXPECT_EQ(fieldValue(fields, "sap"), c.sap);
    EXPECT_EQ(request_->eventForm->startClock.hour, std::stoi(c.shr));
    EXPECT_EQ(request_->eventForm->startClock.pm, std::stoi(c.sap));
  }
}

TEST_F(TitleTabTest, ResponseFromTheUsersAnswerSets) {
  struct Case {
    std::vector<int> yes, no, uninterested;
    std::int16_t form;
    int index;
  };
  const Case cases[] = {
      {{ANN}, {ANN}, {}, -1, 2},  // maybe
      {{ANN}, {}, {ANN}, -1, 3},  // uninterested wins over yes
      {{ANN}, {}, {}, -1, 0},    {{}, {ANN}, {}, -1, 1},
      {{BOB}, {}, {}, -1, 4},    {{ANN}, {}, {}, 1, 1},  // the form's answer first
  };
  for (const Case& c : cases) {
    std::unique_ptr<Event> m = meeting("Answer", at(9, 9), at(9, 10), BOB, {ANN, BOB});
    for (int u : c.yes) setbit(&m->accepted, u);
    for (int u : c.no) setbit(&m->declined, u);
    for (int u : c.uninterested) setbit(&m->uninterested, u);
    EXPECT_EQ(responseIndex(m.get(), ANN, c.form), c.index);
  }
  std::unique_ptr<Event> m = meeting("Answer", at(9, 9), at(9, 10), BOB, {ANN, BOB});
  m->accepted = setOf({ANN});
  m->declined = setOf({ANN});
  EXPECT_EQ(fieldValue(titleFields(std::move(m)), "rsp"), "2");
}

TEST_F(TitleTabTest, ToDoDeadlineStatusAndPriority) {
  std::unique_ptr<Event> t = record(ITEM_TODO, "Report", at(11, 11), at(11, 12), ANN, {ANN});
  t->priority = 5;
  FormFields fields = titleFields(evdup(t.get()));
  // No deadline: the picker on the start date, switched off.
  EXPECT_EQ(fieldValue(fields, "dmn"), "March");
  EXPECT_EQ(fieldValue(fields, "ddy"), "12");
  EXPECT_EQ(fieldValue(fields, "dyr"), "2026");
  EXPECT_EQ(fieldValue(fields, "dof"), "0");
  EXPECT_EQ(fieldValue(fields, "pri"), "2");  // any priority but -1 and 0 is Low
  EXPECT_EQ(fieldValue(fields, "isc"), "0");
  // The end date, which the tab does not show, travels hidden.
  EXPECT_EQ(fieldValue(fields, "etm"), "March");
  EXPECT_EQ(fieldValue(fields, "etd"), "12");
  EXPECT_EQ(fieldValue(fields, "ety"), "2026");
  EXPECT_FALSE(fieldValue(fields, "shr").has_value());

  fields = titleFields(evdup(t.get()), "&dof=1&isc=1&pri=0");
  EXPECT_EQ(fieldValue(fields, "dof"), "1");
  EXPECT_EQ(fieldValue(fields, "isc"), "1");
  EXPECT_EQ(fieldValue(fields, "pri"), "0");

  served_.clear();
  t->deadline = at(20, 2);
  t->priority = -1;
  fields = titleFields(std::move(t));
  EXPECT_EQ(fieldValue(fields, "ddy"), "21");
  EXPECT_EQ(fieldValue(fields, "dof"), "1");
  EXPECT_EQ(fieldValue(fields, "pri"), "0");
}

TEST_F(TitleTabTest, ReminderShowsOneDate) {
  const std::string shown = [&] {
    titleFields(record(ITEM_REMINDER, "Call", at(4, 6), at(5, 12), ANN, {ANN}));
    return page(PAGE_EDIT_TITLE);
  }();
  const FormFields fields = formFields(shown);
  EXPECT_EQ(fieldValue(fields, "std"), "5");
  EXPECT_EQ(fieldValue(fields, "etd"), "6");  // hidden: the item's own end
  EXPECT_EQ(shown.find("<select size=1 name=\"etd\" id=\"etd\""), std::string::npos);
  EXPECT_NE(shown.find("remind1.gif"), std::string::npos);
  EXPECT_EQ(shown.find("name=\"rsp\""), std::string::npos);
}

// The end's own month decides where the end date comes from: a form that
// moved the end into another month keeps it; one that set only the start
// shows the item's end.
TEST_F(TitleTabTest, EndDateIsTheEndsOwn) {
  FormFields fields =
      titleFields(meeting("Span", at(9, 9), at(9, 10)), "&etm=April&etd=2&ety=2026");
  EXPECT_EQ(fieldValue(fields, "stm"), "March");
  EXPECT_EQ(fieldValue(fields, "std"), "10");
  EXPECT_EQ(fieldValue(fields, "etm"), "April");
  EXPECT_EQ(fieldValue(fields, "etd"), "2");
  fields = titleFields(meeting("Span", at(9, 9), at(9, 10)), "&stm=May&std=2&sty=2026");
  EXPECT_EQ(fieldValue(fields, "stm"), "May");
  EXPECT_EQ(fieldValue(fields, "etm"), "March");
  EXPECT_EQ(fieldValue(fields, "etd"), "10");
}

// The tab offers the meeting's times ("ofd"). An end date the user left as
// offered follows the start date he set, and the times shown are offered
// anew; one he set himself stands, with the times first offered. The other
// tabs carry them the same.
TEST_F(TitleTabTest, AnEndDateLeftAsOfferedFollowsTheStart) {
  const auto late = [&] { return meeting("Late", at(9, 23), at(10, 0)); };
  FormFields fields = titleFields(late());
  EXPECT_EQ(fieldValue(fields, "ofd"), "2026-03-10T23:00,2026-03-11T00:00");
  EXPECT_EQ(fieldValue(fields, "etd"), "11");
  const std::string offered = "&ofd=2026-03-10T23:00,2026-03-11T00:00";
  const std::string clocks = "&shr=1&smn=00&sap=1&ehr=1&emn=30&eap=1";
  fields = titleFields(late(),
                       "&stm=March&std=14&sty=2026&etm=March&etd=11&ety=2026" + clocks + offered);
  EXPECT_EQ(fieldValue(fields, "std"), "14");
  EXPECT_EQ(fieldValue(fields, "etd"), "14");
  EXPECT_EQ(fieldValue(fields, "ofd"), "2026-03-14T13:00,2026-03-14T13:30");
  fields = titleFields(late(),
                       "&stm=March&std=14&sty=2026&etm=March&etd=15&ety=2026" + clocks + offered);
  EXPECT_EQ(fieldValue(fields, "etd"), "15");
  EXPECT_EQ(fieldValue(fields, "ofd"), "2026-03-10T23:00,2026-03-11T00:00");
  fields = formFields(page(PAGE_EDIT_PARTICIPANTS));
  EXPECT_EQ(fieldValue(fields, "etd"), "15");
  EXPECT_EQ(fieldValue(fields, "ofd"), "2026-03-10T23:00,2026-03-11T00:00");
  // A to-do has no end date of its own to offer.
  EXPECT_FALSE(
      fieldValue(titleFields(record(ITEM_TODO, "Report", at(11, 11), at(11, 12), ANN, {ANN})),
                 "ofd")
          .has_value());
}

TEST_F(TitleTabTest, NoteAndRecurrenceButtons) {
  struct Case {
    bool recipient;
    int repeat;
    const char* query;
    bool clip, recur;
  };
  const Case cases[] = {
      {false, 0, "", false, false},       {true, 0, "", true, false},
      {false, 3, "", false, true},        {false, 0, "&riv=3", false, true},
      {false, 0, "&riv=0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::unique_ptr<Event> m = meeting("Buttons", at(9, 9), at(9, 10));
    m->repeat.type = static_cast<std::int8_t>(c.repeat);
    m->noteReadable = c.recipient ? 1 : 0;
    titleFields(std::move(m), c.query);
    const std::string shown = page(PAGE_EDIT_TITLE);
    EXPECT_EQ(shown.find("papclip.gif\" alt=\"Notes attached\" name=ea border=0><br>\n") !=
                  std::string::npos,
              c.clip);
    EXPECT_EQ(
        shown.find("recur.gif\" alt=\"Recurring\" name=er border=0><br>\n") != std::string::npos,
        c.recur);
  }
}

// The Notes and Recurring tabs show the title as text and indent the
// originator; the heading goes back to plain after each call.
TEST_F(TitleTabTest, HeadingModes) {
  titleFields(meeting("Plan <b>", at(9, 9), at(9, 10), BOB, {ANN, BOB}));
  struct Case {
    HeadingMode mode;
    const char* page;
  };
  const Case cases[] = {
      {HeadingMode::kPlain,
       "<table cellspacing=0 cellpadding=0><tr><td><b>Title:&nbsp;&nbsp;</b>Plan &#60;b&#62;<br>\n"
       "</td></tr><tr><td align=left><b>Originator:&nbsp;&nbsp;</b>bob<br></td></tr>"
       "<tr><td>extra</td></tr></table>"},
      {HeadingMode::kNotes,
       "<table cellspacing=0 cellpadding=0><tr><td rowspan=2 width=\"8%\" align=left>"
       "<img src=\"ICONS/addnote.gif\" alt=\"Notes\" border=1>\n</td><td width=\"92%\" align=left>"
       "&nbsp;&nbsp;<b>Title:&nbsp;&nbsp;</b>Plan &#60;b&#62;<br>\n</td></tr><tr><td align=left>"
       "&nbsp;&nbsp;<b>Originator:&nbsp;&nbsp;</b>bob<br></td></tr><tr><td>extra</td></tr>"
       "</table>"},
      {HeadingMode::kRecurring,
       "<table cellspacing=0 cellpadding=0><tr><td rowspan=2 width=\"8%\" align=left>\n"
       "<IMG SRC=\"ICONS/recur2.gif\" alt=\"Recurring\">\n</td><td width=\"92%\" align=left>"
       "&nbsp;&nbsp;<b>Title:&nbsp;&nbsp;</b>Plan &#60;b&#62;<br>\n</td></tr><tr><td align=left>"
       "&nbsp;&nbsp;<b>Originator:&nbsp;&nbsp;</b>bob<br></td></tr></table>"
       "<table cellspacing=0 cellpadding=0><tr><td>extra</td></tr></table>"},
  };
  PageCapture capture;
  for (const Case& c : cases) {
    std::string expected = c.page;
    for (std::size_t at; (at = expected.find("ICONS")) != std::string::npos;)
      expected.replace(at, 5, iconPath());
    setEditorHeadingMode(c.mode);
    genEditorHeading(request_.get(), true, "extra");
    EXPECT_EQ(capture.take(), expected);
    EXPECT_EQ(editorHeadingMode(), HeadingMode::kPlain);
  }
  // A title the user typed is shown instead of the item's.
  request_->eventForm->title = "Typed";
  genEditorHeading(request_.get(), true, Markup());
  EXPECT_NE(capture.take().find("<b>Title:&nbsp;&nbsp;</b>Typed</td></tr>"), std::string::npos);
  // Outside a heading the originator line is not indented.
  genOriginatorLine(request_->session->editState->item.get(), false);
  EXPECT_EQ(capture.take(), "<b>Originator:&nbsp;&nbsp;</b>bob<br>");
}

// The owner of an item whose row this agent's table lacks (the server's list
// marks him '-' or no longer has him, and keeps him in its items) is shown
// as no user now: never "(null)" nor a blank.
TEST_F(TitleTabTest, AnOwnerTheUsersListNoLongerHasIsShownAsNoUserNow) {
  struct Case {
    std::int32_t owner;
    const char* shown;
  } const cases[] = {
      {BOB, "bob"},
      {7, "(not a user now)"},  // a row past the listed users
      {-1, "(not a user now)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    titleFields(meeting("Plan", at(9, 9), at(9, 10), c.owner, {ANN, BOB}));
    PageCapture capture;
    genOriginatorLine(request_->session->editState->item.get(), false);
    EXPECT_EQ(capture.take(), std::string("<b>Originator:&nbsp;&nbsp;</b>") + c.shown + "<br>");
  }
}

}  // namespace
}  // namespace tallro::webagent
