// The availability grid: the week of the item under edit from its Sunday,
// red where a participant is busy and lime where all are free.
#include "webagent/pages/availability_grid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/free_time.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/web_request.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;

constexpr const char* kFree = "<td bgcolor=lime > <font size=-1><br></font> </td>\n";
constexpr const char* kBusy = "<td bgcolor=red > <font size=-1><br></font> </td>\n";

// Each test gets a fixture of its own, which pairs initFreeTime() with freeFreeTime(). As a class
// derived from ViewItemsTest it sets up the free-time state after the base is built and frees it
// before the base is torn down.
class AvailabilityGridTest : public tallro::testing::ViewItemsTest {
 protected:
  // Wednesday 3 March 2027, in a year without 29 February.
  static constexpr int kYear2027 = 127;

  AvailabilityGridTest() { initFreeTime(); }
  ~AvailabilityGridTest() override { freeFreeTime(); }

  static std::int32_t on2027(int month, int day, int hour, int minute = 0) {
    // Month and day count from 0: on2027(2, 2, 9, 15) is 09:15 on 3 March 2027, which adds 9 *
    // 3600 + 15 * 60 = 33300 seconds to the time of the date.
    return DateToTime(kYear2027, month, day) + hour * 3600 + minute * 60;
  }

  // A request editing a meeting of ann and bob at 10:00 on 3 March 2027.
  std::unique_ptr<WebRequest> editing() {
    std::unique_ptr<WebRequest> r = newWebRequest();
    // One of the editor tab kinds, 14 to 17.
    r->kind = 15;
    r->eventForm = newEventForm();
    // The item goes straight into the edit state, not through serve() as the other meetings do.
    r->session->editState->item =
        meeting("edited", on2027(2, 2, 10), on2027(2, 2, 11), ANN, {ANN, BOB});
    return r;
  }

  // The slot row starting at hh:mm with the cells of Sunday to Saturday.
  static std::string row(const char* label, const std::string& cells) {
    std::string text = std::string("<tr><td  > ") + label + " </td>\n";
    // An 'x' is a busy cell and any other character a free one, so "-x-----" is busy on Monday
    // alone.
    for (char c : cells) text += c == 'x' ? kBusy : kFree;
    return text + "</tr>";
  }
};

TEST_F(AvailabilityGridTest, TheWeekFromItsSundayWithTheItemsDayInBold) {
  std::unique_ptr<WebRequest> r = editing();
  serve(meeting("quarter past nine", on2027(2, 2, 9, 15), on2027(2, 2, 9, 45), BOB, {BOB}));
  serve(meeting("monday noon", on2027(2, 0, 12), on2027(2, 0, 13), ANN, {ANN}));
  PageCapture page;
  writeAvailabilityGrid(r.get());
  const std::string text = page.take();

  // rfind with position 0 can match only at the start, so this checks how the page begins.
  EXPECT_EQ(text.rfind("<table width=\"90%\"><tr><td align=center>Availability for the Week of "
                       "February 28, 2027</td></tr>\n<tr><td align=center>\n<font size=-1>\n"
                       "<table border=1 cellspacing=0 cellpadding=0 width=\"100%\">\n",
                       0),
            0u)
      << text;
  // The week crosses a month end: February 2027 has 28 days, so Sunday the 28th is followed by
  // Monday the 1st. Only the item's own day, Wednesday the 3rd, is white and bold.
  const std::string header =
      "<tr><td width=\"9%\" >  </td>\n"
      "<td width=\"13%\" align=center bgcolor=\"#eeeeee\" > <font size=-1> Sun 28 </font> </td>\n"
      "<td width=\"13%\" align=center bgcolor=\"#eeeeee\" > <font size=-1> Mon 1 </font> </td>\n"
      "<td width=\"13%\" align=center bgcolor=\"#eeeeee\" > <font size=-1> Tue 2 </font> </td>\n"
      "<td width=\"13%\" align=center bgcolor=white > <b><font size=-1> Wed 3 </font></b> </td>\n"
      "<td width=\"13%\" align=center bgcolor=\"#eeeeee\" > <font size=-1> Thu 4 </font> </td>\n"
      "<td width=\"13%\" align=center bgcolor=\"#eeeeee\" > <font size=-1> Fri 5 </font> </td>\n"
      "<td width=\"13%\" align=center bgcolor=\"#eeeeee\" > <font size=-1> Sat 6 </font> </td>\n"
      "</tr>";
  EXPECT_NE(text.find(header), std::string::npos) << text;

  struct Case {
    const char* name;
    std::string row;
  };
  // A meeting colours each half-hour slot it touches: 09:15 to 09:45 overlaps both 09:00-09:30 and
  // 09:30-10:00. Half-hour rows share the label "&nbsp;", so the 09:30 row is told apart by its
  // cells alone; the 12:30 row is busy on Monday instead.
  const Case cases[] = {
      {"first row", row("<font size=-1> 6am </font>", "-------")},
      {"busy 09:15-09:45 covers 09:00", row("<font size=-1> 9am </font>", "---x---")},
      {"and 09:30", row("<font size=-1> &nbsp; </font>", "---x---")},
      {"the edited meeting is not busy against itself",
       row("<font size=-1> 10am </font>", "-------")},
      {"noon on Monday", row("<font size=-1> 12pm </font>", "-x-----")},
      {"last row", row("<font size=-1> 6pm </font>", "-------")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(text.find(c.row), std::string::npos) << text;
  }
  const std::string end = "</tr></table>\n</font>\n</td></tr>\n</table>";
  // Must stop the test when it fails: the unsigned subtraction below would wrap and substr would
  // throw.
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

TEST_F(AvailabilityGridTest, SlotLabelsRunFromSixToSix) {
  const std::vector<Markup> labels = newSlotLabels();
  const std::vector<std::int32_t> starts = newSlotStarts();
  // Twelve hours of two slots each, plus the closing 6pm slot, make 25. An even index i is the
  // full hour 6 + i / 2, so index 10 is 11am, and the odd ones have a blank label.
  ASSERT_EQ(labels.size(), 25u);
  ASSERT_EQ(starts.size(), 25u);
  EXPECT_EQ(labels[0], "6am");
  EXPECT_EQ(labels[1], "&nbsp;");
  EXPECT_EQ(labels[10], "11am");
  EXPECT_EQ(labels[12], "12pm");
  EXPECT_EQ(labels[14], "1pm");
  EXPECT_EQ(labels[24], "6pm");
  // Starts are seconds from midnight: 6 * 3600 + 24 * 1800 = 64800, which is 18 * 3600.
  EXPECT_EQ(starts[24], 18 * 3600);
}

TEST_F(AvailabilityGridTest, UnsavedDatesMoveTheGrid) {
  std::unique_ptr<WebRequest> r = editing();
  // The form moves the meeting to 10 March 2027.
  r->eventForm->start = {2, 9, kYear2027};
  // The order is month, day, year, with month and day counted from 0, so {2, 9, 127} is 10 March.
  // The item in the edit state keeps 3 March, so a grid that ignored the form would still show the
  // week of February 28.
  r->eventForm->end = {2, 9, kYear2027};
  r->eventForm->startClock = {10, 0, 0};
  r->eventForm->endClock = {11, 0, 0};
  PageCapture page;
  writeAvailabilityGrid(r.get());
  const std::string text = page.take();
  EXPECT_NE(text.find("Availability for the Week of March 7, 2027"), std::string::npos) << text;
}

// Named by the label the database choosers show: alias, else name, else host.
TEST_F(AvailabilityGridTest, ADatabaseThatCannotBeAskedIsNamedNotShownFree) {
  struct Case {
    const char* alias;
    const char* name;
    const char* shown;
  };
  // The rows walk down the fallback: the alias wins over the name, and with both empty the host is
  // shown. The second row also checks that the label is escaped, "<" becoming "&#60;".
  const Case cases[] = {
      {"", "main", "main"},
      {"Head <office>", "main", "Head &#60;office&#62;"},
      {"", "", "calserver"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    main_->alias = c.alias;
    main_->name = c.name;
    std::unique_ptr<WebRequest> r = editing();
    // The failures are scripted anew for each case, before the grid is written, so that no case
    // depends on what the one before it used up.
    script({RemoteStatus::kFailed, RemoteStatus::kFailed, RemoteStatus::kFailed,
            RemoteStatus::kFailed, RemoteStatus::kFailed});
    PageCapture page;
    writeAvailabilityGrid(r.get());
    const std::string text = page.take();
    EXPECT_NE(text.find(std::string("<tr><td align=center><b>Busy times of database ") + c.shown +
                        " could not be fetched.</b></td></tr>\n"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace tallro::webagent
