// The editor's button row and legend, its message dialog and the free-time
// section, written byte for byte.
#include "webagent/pages/editor_buttons.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/calendar_dates.h"
#include "store/item_record.h"
#include "testsupport/scoped_tz.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/item_apply.h"
#include "webagent/editor/web_request.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;

// Tests of the writers that put the editor's controls on a page. request() builds a request
// holding an item and an event form, a test sets the session and form fields that matter to it,
// and written() runs one writer and hands back the markup it wrote, mostly compared in full with
// the expected text. The tables of cases vary tab, edit mode, item type, message kind and pending
// operation. The request environment is shared by the whole process, so the fixture resets it
// before and after each test; the icon root it sets is where the image addresses in the free-time
// tests come from.
class EditorButtonsTest : public ::testing::Test {
 protected:
  // The reset comes first so that the icon root set next is the one the test runs with. The
  // expected image sources below, such as "/img/findfree.gif", rest on this value.
  EditorButtonsTest() {
    resetRequestEnvironment();
    setIconRoot("/img");
  }
  ~EditorButtonsTest() override { resetRequestEnvironment(); }

  // A request on page `kind` editing an item of `type` in edit mode `amd`.
  static std::unique_ptr<WebRequest> request(std::int32_t kind, std::int32_t amd,
                                             std::uint16_t type = ITEM_EVENT, int help = 0) {
    // The item goes into the session's edit state, while message, question and found slot go into
    // the event form. Tests that need other values change them on the returned request, which owns
    // both, so raw item pointers taken from it hold only as long as it does.
    std::unique_ptr<WebRequest> r = newWebRequest();
    r->kind = kind;
    r->session->amd = amd;
    r->session->help = static_cast<std::uint8_t>(help);
    r->session->editState->item = evnew();
    r->session->editState->item->type = type;
    r->eventForm = newEventForm();
    return r;
  }

  // The capture has to exist before the writer runs, and it lives for one call only, so each
  // result holds the output of that call and nothing from an earlier one.
  template <typename Write>
  static std::string written(Write write) {
    PageCapture page;
    write();
    return page.take();
  }

  // As a member this is set before the constructor's body runs and is undone after the
  // destructor's body. The dates and clock times expected below are written for UTC.
  tallro::testing::ScopedTz utc_{"UTC"};
};

// The expected row around its variable parts. An empty `ok` still leaves its table cell in place,
// whereas `remove` brings its own cell, so an empty `remove` drops the whole cell. Cancel is fixed
// text because it appears in every case.
std::string buttonRow(const std::string& ok, const std::string& remove, const std::string& help) {
  return "<!-- Start the table laying out the buttons -->\n"
         "<table cellpadding=0 cellspacing=0 width=\"100%\">\n<tr>\n"
         "<td width=\"40%\" align=right>\n" +
         ok +
         "</td>\n<td width=\"10%\" align=left>\n"
         "<input type=\"submit\" name=\"Cev\" value=\"Cancel\">\n</td>\n" +
         remove + "<td width=\"40%\" align=right>\n" + help +
         "</td>\n</tr></table>\n<!-- end the table laying out the buttons -->\n";
}

// Edit mode 1 gives the OK button the name Aev, mode 2 gives Mev, and -1 gives no OK button at
// all. The delete button is expected on the Title tab, even for a new meeting, and is absent on
// the Participants and Notes tabs tested here.
TEST_F(EditorButtonsTest, ButtonsPerEditModeTabAndHelp) {
  const std::string add = "<input type=\"submit\" name=\"Aev\" value=\"OK\">\n";
  const std::string modify = "<input type=\"submit\" name=\"Mev\" value=\"OK\">\n";
  // The label carries the item type's word, while the button's name is Dev for meeting, task and
  // reminder alike.
  const auto remove = [](const char* label) {
    return std::string(
               "<td width=\"10%\" align=right>\n<input type=\"submit\" name=\"Dev\" "
               "value=\"") +
           label + "\">\n</td>\n";
  };
  // With help off, the hidden field is NLP and the button HLP; with help on, the two names change
  // places.
  const std::string showHelp =
      "<input type=\"hidden\" name=\"NLP\"><input type=\"submit\" name=\"HLP\" value=\"Show "
      "Help\">\n";
  const std::string hideHelp =
      "<input type=\"hidden\" name=\"HLP\"><input type=\"submit\" name=\"NLP\" value=\"Hide "
      "Help\">\n";
  struct Case {
    const char* name;
    std::int32_t kind;
    std::int32_t amd;
    std::uint16_t type;
    int help;
    std::string page;
  };
  const Case cases[] = {
      {"new meeting, title tab", PAGE_EDIT_TITLE, 1, ITEM_EVENT, 0,
       buttonRow(add, remove("Delete Meeting"), showHelp)},
      {"stored meeting, participants tab", PAGE_EDIT_PARTICIPANTS, 2, ITEM_EVENT, 0,
       buttonRow(modify, "", showHelp)},
      {"stored task, title tab, help shown", PAGE_EDIT_TITLE, 2, ITEM_TODO, 1,
       buttonRow(modify, remove("Delete Task"), hideHelp)},
      {"reminder, title tab", PAGE_EDIT_TITLE, 2, ITEM_REMINDER, 0,
       buttonRow(modify, remove("Delete Reminder"), showHelp)},
      {"no edit mode: no OK button", PAGE_EDIT_NOTES, -1, ITEM_EVENT, 0,
       buttonRow("", "", showHelp)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WebRequest> r = request(c.kind, c.amd, c.type, c.help);
    EXPECT_EQ(written([&] { genEditorButtons(r.get()); }), c.page);
  }
}

// The item type picks the word used throughout the text, "task" or "meeting". The line about the
// delete button belongs to the Title tab, in step with the button row: the Recurring tab's legend
// goes straight from Cancel to Show Help.
TEST_F(EditorButtonsTest, LegendPerItemType) {
  std::unique_ptr<WebRequest> r = request(PAGE_EDIT_TITLE, 1, ITEM_TODO);
  EXPECT_EQ(written([&] { genEditorLegend(r.get()); }),
            "<b>OK</b> will apply changes from all tabs to this task.<br>"
            "<b>Cancel</b> will return you to the calendar view without making changes to this "
            "task.<br>"
            "<b>Delete Task</b> will remove this task from the database.<br>"
            "<b>Show Help</b> will display detailed help about this tab.");
  r = request(PAGE_EDIT_RECURRING, 1, ITEM_EVENT);
  EXPECT_EQ(written([&] { genEditorLegend(r.get()); }),
            "<b>OK</b> will apply changes from all tabs to this meeting.<br>"
            "<b>Cancel</b> will return you to the calendar view without making changes to this "
            "meeting.<br>"
            "<b>Show Help</b> will display detailed help about this tab.");
}

// Kind 1 leaves the editor, by "cw" or, when mrb is the In Box, by "ib". Kind 2 and an unknown
// kind go back to the tab by "ep". Kind 3 repeats the pending operation with ":C" added to its
// name, as in Dev:C. Kind 4 sends plain Mev. Where kind and operation don't fit together, a text
// takes the place of OK and Cancel remains, so the user is never stuck.
TEST_F(EditorButtonsTest, EveryMessageDialogKindHasAWayOut) {
  const auto button = [](const char* name, const char* label) {
    return std::string("<input type=\"submit\" name=\"") + name + "\" value=\"" + label + "\">\n";
  };
  struct Case {
    const char* name;
    std::int16_t kind;
    std::int32_t pending;
    std::int32_t mrb;
    std::string buttons;
  };
  const Case cases[] = {
      {"refused: back to the calendar view", 1, PENDING_ADD, -1, button("cw", "OK")},
      {"refused, opened from the In Box", 1, PENDING_ADD, PAGE_IN_BOX, button("ib", "OK")},
      {"notice: back to the tab", 2, PENDING_MODIFY, -1, button("ep", "OK")},
      {"delete question: OK and Cancel", 3, PENDING_DELETE, -1,
       button("Dev:C", "OK") + button("ep", "Cancel")},
      {"add question", 3, PENDING_ADD, -1, button("Aev:C", "OK") + button("ep", "Cancel")},
      {"close question", 3, PENDING_CLOSE, -1, button("Cev:C", "OK") + button("ep", "Cancel")},
      {"recurring change", 4, PENDING_MODIFY, -1, button("Mev", "OK") + button("ep", "Cancel")},
      {"question without an operation", 3, PENDING_NONE, -1,
       "preconditions violated" + button("ep", "Cancel")},
      {"recurring close is no choice", 4, PENDING_CLOSE, -1,
       "preconditions violated" + button("ep", "Cancel")},
      {"unknown kind", 7, PENDING_ADD, -1, button("ep", "OK")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WebRequest> r = request(PAGE_EDIT_MESSAGE, 2);
    // The tab and the calendar page to return to are the same for all rows, so a different first
    // button can only come from kind, pending operation or mrb.
    r->session->mrd = PAGE_EDIT_PARTICIPANTS;
    r->session->mrc = PAGE_WEEKLY;
    r->session->mrb = c.mrb;
    r->eventForm->messageKind = c.kind;
    r->eventForm->pendingOperation = c.pending;
    EXPECT_EQ(written([&] { genMessageDialogButtons(r.get()); }), c.buttons);
  }
}

// The question of a new form whose values an item of its link was saved with:
// its button adds them as a new item of the kind edited, and says so (a plain
// OK could be taken for "nothing more to do"); another question keeps its OK.
TEST_F(EditorButtonsTest, AddingAsANewItemIsTheQuestionsButton) {
  // Only the label changes with the question and the item type; the button's name stays Aev:C. The
  // overbooked row is the counter-example: same kind and same operation, but a plain OK.
  struct Case {
    std::uint16_t type;
    std::int32_t question;
    const char* label;
  } const cases[] = {
      {ITEM_EVENT, QUESTION_SAVED_FROM_LINK, "Add as a New Meeting"},
      {ITEM_TODO, QUESTION_SAVED_FROM_LINK, "Add as a New Task"},
      {ITEM_REMINDER, QUESTION_SAVED_FROM_LINK, "Add as a New Reminder"},
      {ITEM_EVENT, QUESTION_OVERBOOKED, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<WebRequest> r = request(PAGE_EDIT_MESSAGE, 1, c.type);
    r->session->mrd = PAGE_EDIT_PARTICIPANTS;
    r->eventForm->messageKind = 3;
    r->eventForm->pendingOperation = PENDING_ADD;
    r->eventForm->question = c.question;
    EXPECT_EQ(written([&] { genMessageDialogButtons(r.get()); }),
              std::string("<input type=\"submit\" name=\"Aev:C\" value=\"") + c.label +
                  "\">\n<input type=\"submit\" name=\"ep\" value=\"Cancel\">\n");
  }
}

// The message is markup already, so its <i> tags must reach the page unescaped. Kind 4 adds the
// choice of how many occurrences to change, with "Just this once" (value 0) preselected, so that a
// form sent without a choice affects the fewest.
TEST_F(EditorButtonsTest, MessageDialogBody) {
  std::unique_ptr<WebRequest> r = request(PAGE_EDIT_MESSAGE, 2);
  r->eventForm->message = Markup("Delete <i>this</i>?");
  r->eventForm->messageKind = 3;
  EXPECT_EQ(written([&] { genEditorMessageDialog(r.get()); }),
            "<center>Delete <i>this</i>?</center><br>");
  r->eventForm->messageKind = 4;
  EXPECT_EQ(written([&] { genEditorMessageDialog(r.get()); }),
            "<center>Delete <i>this</i>?</center><br>"
            "<label><input type=radio name=mod value=0 checked>Just this once</label><br>\n"
            "<label><input type=radio name=mod value=1>All recurring</label><br>\n"
            "<label><input type=radio name=mod value=2>Future recurring</label><br>\n");
}

// Parts that are zero are left out, and units stay singular whatever the number. From 9:00 to 9:05
// the next day is 86400 + 300 seconds, which gives "1 day, 5 minute" with no hours; equal start
// and end give an empty text.
TEST_F(EditorButtonsTest, DurationTexts) {
  struct Case {
    const char* name;
    int startHour, startMinute, endDay, endHour, endMinute;
    const char* text;
  };
  const Case cases[] = {
      {"09:00-10:30", 9, 0, 0, 10, 30, "1 hour, 30 minute"},
      {"two days", 9, 0, 2, 9, 0, "2 day"},
      {"a day and five minutes", 9, 0, 1, 9, 5, "1 day, 5 minute"},
      {"nothing", 9, 0, 0, 9, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WebRequest> r = request(PAGE_EDIT_PARTICIPANTS, 1);
    Event* item = r->session->editState->item.get();
    // DateToTime takes years since 1900 and counts both month and day from 0, so (126, 2, 4) is 5
    // March 2026. endDay is added to the day as an offset from the start.
    item->start.seconds = DateToTime(126, 2, 4) + c.startHour * 3600 + c.startMinute * 60;
    item->end.seconds = DateToTime(126, 2, 4 + c.endDay) + c.endHour * 3600 + c.endMinute * 60;
    EXPECT_EQ(formatDuration(r.get()), c.text);
  }
  // Starting from -1 shows that all four outputs are written. 90061 is 86400 + 3600 + 60 + 1, one
  // of each unit.
  int days = -1, hours = -1, minutes = -1, seconds = -1;
  splitDuration(90061, &days, &hours, &minutes, &seconds);
  EXPECT_EQ(days, 1);
  EXPECT_EQ(hours, 1);
  EXPECT_EQ(minutes, 1);
  EXPECT_EQ(seconds, 1);
}

// The found slot in the event form decides between the two states. While it is unset, the section
// offers the "first" available time, leaves date and time blank, and there is no button to set the
// meeting. The 5400 seconds between start and end appear as the interval being looked for, "1
// hour, 30 minute".
TEST_F(EditorButtonsTest, FreeTimeSectionBeforeAndAfterASearch) {
  std::unique_ptr<WebRequest> r = request(PAGE_EDIT_PARTICIPANTS, 1);
  Event* item = r->session->editState->item.get();
  item->start.seconds = DateToTime(126, 2, 4) + 9 * 3600;
  item->end.seconds = item->start.seconds + 5400;
  EXPECT_EQ(written([&] { genFindFreeTime(r.get()); }),
            "<table border=0 cellpadding=0 cellspacing=0><tr><td align=left><b>Find and set "
            "first available time for selected participants:<br></b></td></tr><tr><td "
            "align=left><input type=image name=fft vspace=10 src=\"/img/findfree.gif\" alt=\"Find "
            "Free Time\" "
            "border=0><br>\n</td></tr><tr><td align=left>"
            "<b>Date:&nbsp;&nbsp;<br></b><br><b>Time:&nbsp;&nbsp;<br></b><br>"
            "</td></tr><tr><td align=left>\n<br><b>Currently looking for a 1 hour, 30 minute "
            "free interval.</b>\n</td></tr></table>");
  EXPECT_EQ(written([&] { genSetMeetingButton(r.get()); }), "");

  struct Case {
    int day, hour, minute;
    const char* date;
    const char* clock;
  };
  // The edges of the 12-hour clock: hour 0 is shown as 12am, hour 12 as 12pm, and 13 as 1pm.
  // Minutes keep two digits, hours don't. Day 30, counted from 0, is the 31st.
  const Case cases[] = {
      {4, 0, 5, "3/5/2026", "12:05am"},
      {4, 12, 0, "3/5/2026", "12:00pm"},
      {4, 13, 45, "3/5/2026", "1:45pm"},
      {30, 9, 30, "3/31/2026", "9:30am"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    r->eventForm->foundSlot.seconds = DateToTime(126, 2, c.day) + c.hour * 3600 + c.minute * 60;
    EXPECT_EQ(written([&] { genFoundSlot(r.get()); }),
              std::string("<b>Date:&nbsp;&nbsp;<br></b>") + c.date +
                  "<br><b>Time:&nbsp;&nbsp;<br></b>" + c.clock + "<br>");
  }
  // The slot from the last row is still in the form, so the section now speaks of the "next" time,
  // shows another image, and the button to set the meeting appears.
  const std::string after = written([&] { genFindFreeTime(r.get()); });
  EXPECT_NE(after.find("Find and set next available time for selected participants:"),
            std::string::npos);
  EXPECT_NE(after.find("src=\"/img/findnext.gif\""), std::string::npos);
  EXPECT_EQ(written([&] { genSetMeetingButton(r.get()); }),
            "<input type=image vspace=10 src=\"/img/setmeet.gif\" alt=\"Set Meeting Time\" "
            "name=\"smt\" border=0><br>\n");
}

}  // namespace
}  // namespace tallro::webagent
