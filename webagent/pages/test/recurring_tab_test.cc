/*
 * Checks that a repetition rule survives the trip through the Recurring tab: the rule is drawn as
 * form fields, the fields are read into a new form, and formRepeatRule must give the same rule
 * again. One table of rules drives two tests; the first makes the trip twice, the second stores a
 * series with the rule that came back and compares the dates found in the store. The remaining
 * tests cover the defaults of a new item, the series dates, the non-workday block and some small
 * helpers. In the fixture render comes before sentBack, which parses the text render returns.
 */
#include "webagent/pages/recurring_tab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/calendar_dates.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_series.h"
#include "store/repeat_rule.h"
#include "testsupport/form_submission.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/scoped_workdays.h"
#include "testsupport/week_file_tree.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::PageCapture;

// Years count from 1900 here, months and days from 0 wherever DateToTime or a FormDate takes them.
constexpr int kYear = 126;  // 2026

// A date of 2026 (month 1-12, day 1-31) as the page's date texts give it.
std::string dateText(int month, int day) {
  return std::to_string(month) + "/" + std::to_string(day);
}
// TimeToDate gives month and day counted from 0, hence the two additions: 10 March comes back as
// month 2, day 9 and reads "3/10".
std::string dateText(std::int32_t seconds) {
  int year = 0;
  int month = 0;
  int day = 0;
  TimeToDate(&seconds, &year, &month, &day);
  return dateText(month + 1, day + 1);
}

// The Recurring tab of a meeting of alice's local database, written, sent
// back by the browser as it stands and read again.
class RecurringTabTest : public tallro::testing::WeekFileTreeTest {
 protected:
  RecurringTabTest() { loadInterfaceLabels(); }

  // A request editing `item`, with the form as a first visit of the tab leaves it.
  static std::unique_ptr<WebRequest> editing(const Event& item) {
    // No recurrence kind is set in the new form, so the tab falls back on the rule of the item.
    // The kind word ends up in the heading of the non-workday block, as in "Meetings on
    // Non-Workdays:".
    std::unique_ptr<WebRequest> request = newWebRequest();
    request->eventForm = newEventForm();
    request->eventForm->kindWord = "Meeting";
    request->session->editState->item = evdup(&item);
    return request;
  }

  // The page's recurrence fields read into a new request's form, as the
  // editor form decoding reads them.
  std::unique_ptr<WebRequest> sentBack(const std::string& page, const Event& item) {
    // Each trip begins with a new form, so a field missing from the page shows up as a wrong rule
    // and isn't covered by a value left over from the trip before.
    std::unique_ptr<WebRequest> request = editing(item);
    for (const auto& [name, value] : testing::formFields(page)) {
      const std::int32_t code = fieldKeyCode(name);
      if (code < 0) continue;
      static const char* const kRecurrenceKeys[] = {"riv", "rdy", "rfm", "rnf", "rrw", "rpf",
                                                    "rsm", "rsd", "rsy", "rem", "red", "rey"};
      // An init-capture: clang 14 takes no structured binding into a lambda.
      const auto named = [&key = name](const char* k) { return key == k; };
      // Fields of the page outside this list are passed over. A name that occurs several times,
      // such as rdy with one value per weekday, reaches setRecurrenceField once for each value.
      if (std::find_if(std::begin(kRecurrenceKeys), std::end(kRecurrenceKeys), named) ==
          std::end(kRecurrenceKeys))
        continue;
      setRecurrenceField(code, value, *request);
    }
    // A name here would mean that the decoder turned down a value the tab itself had written.
    EXPECT_EQ(request->eventForm->refusedField, "") << page;
    return request;
  }

  std::string render(WebRequest* request) {
    genRecurringTab(request);
    return page_.take();
  }

  // The tests turn dates into seconds and back, and expect times such as ten o'clock on a given
  // day, so the zone must not depend on the machine.
  testing::ScopedTz tz_{"UTC"};
  testing::ScopedWorkdays workdays_;
  PageCapture page_;
};

// One rule with its expected outcome. Start month and day count from 1, so the tests subtract 1
// before calling DateToTime. An empty date list keeps the rule out of the test that stores series.
struct RuleCase {
  const char* name;
  int startMonth, startDay;  // the first occurrence, 2026
  RepeatRule rule;
  std::vector<std::string> dates;  // the occurrences up to the end of August
};

// A rule lists its kind, flags, weeks of the month and days. Weekday bits start with Sunday at bit
// 0, so 0b10010 is Monday and Thursday; week bits start with the first week, so 0b1010 is the
// second and fourth, or count from the month's end with REPEAT_LAST. With REPEAT_DATES the day
// bits are dates: bit 14 is the 15th and bit 31 the last day. Moved dates show in the lists: 15
// August 2026 is a Saturday and becomes 8/14, and Sunday 31 May becomes 6/1.
const RuleCase kRules[] = {
    {"daily", 8, 3, {REPEAT_DAILY, 0, 0, 0}, {}},
    {"every workday", 8, 3, {REPEAT_WORKDAY, 0, 0, 0}, {}},
    {"weekly on Monday and Thursday",
     8,
     3,
     {REPEAT_WEEKLY, 0, 0, 0b10010},
     {"8/3", "8/6", "8/10", "8/13", "8/17", "8/20", "8/24", "8/27", "8/31"}},
    {"every second week on Friday, moved to the previous workday",
     7,
     31,
     {REPEAT_BIWEEKLY, REPEAT_PREVIOUS, 0, 0b100000},
     {"7/31", "8/14", "8/28"}},
    {"monthly, second and fourth Tuesday",
     3,
     10,
     {REPEAT_MONTHLY, 0, 0b1010, 0b100},
     {"3/10", "3/24", "4/14", "4/28", "5/12", "5/26", "6/9", "6/23", "7/14", "7/28", "8/11",
      "8/25"}},
    {"monthly, last Friday",
     3,
     27,
     {REPEAT_MONTHLY, REPEAT_LAST, 0b1, 0b100000},
     {"3/27", "4/24", "5/29", "6/26", "7/31", "8/28"}},
    {"monthly on the 15th, nearest workday",
     4,
     15,
     {REPEAT_MONTHLY, REPEAT_DATES | REPEAT_PREVIOUS | REPEAT_NEXT, 0, 1 << 14},
     {"4/15", "5/15", "6/15", "7/15", "8/14"}},
    {"monthly on the last day, next workday",
     3,
     31,
     {REPEAT_MONTHLY, REPEAT_DATES | REPEAT_NEXT, 0, static_cast<std::int32_t>(1U << 31)},
     {"3/31", "4/30", "6/1", "6/30", "7/31", "8/31"}},
    {"every second month on the 1st",
     3,
     1,
     {REPEAT_BIMONTHLY, REPEAT_DATES, 0, 1},
     {"3/1", "5/1", "7/1"}},
    {"quarterly, first Monday", 3, 2, {REPEAT_QUARTERLY, 0, 0b1, 0b10}, {"3/2", "6/1"}},
    {"half-yearly on the 2nd", 3, 2, {REPEAT_HALFYEAR, REPEAT_DATES, 0, 0b10}, {"3/2"}},
    {"yearly, second-last Wednesday", 3, 18, {REPEAT_YEARLY, REPEAT_LAST, 0b10, 0b1000}, {"3/18"}},
};

TEST_F(RecurringTabTest, EveryKindThroughTheTabAndBack) {
  for (const RuleCase& c : kRules) {
    SCOPED_TRACE(c.name);
    // The local variable hides the fixture's item() in its own initializer, so the call needs
    // this->. The start is ten o'clock on the first occurrence.
    std::unique_ptr<Event> item =
        this->item("series", 7, DateToTime(kYear, c.startMonth - 1, c.startDay - 1) + 10 * 3600);
    item->repeat = c.rule;
    // First visit: the tab pictures the item's rule.
    std::unique_ptr<WebRequest> first = editing(*item);
    const std::string page = render(first.get());
    std::unique_ptr<WebRequest> back = sentBack(page, *item);
    RepeatRule rule = formRepeatRule(*back->eventForm);
    EXPECT_TRUE(sameRepeat(&rule, &c.rule)) << formatRepeat(&rule) << "\n" << page;
    // Next visit: the tab pictures the form the browser sent.
    const std::string again = render(back.get());
    // The second page is drawn from form values alone chosen by the first, so this catches a rule
    // that is pictured well from the item but badly from the form.
    std::unique_ptr<WebRequest> twice = sentBack(again, *item);
    rule = formRepeatRule(*twice->eventForm);
    EXPECT_TRUE(sameRepeat(&rule, &c.rule)) << formatRepeat(&rule) << "\n" << again;
    // The series dates the tab showed come back too.
    const FormDate& start = twice->eventForm->seriesStart;
    EXPECT_EQ(start.year, kYear);
    EXPECT_EQ(dateText(start.month + 1, start.day + 1), dateText(c.startMonth, c.startDay));
  }
}

TEST_F(RecurringTabTest, SeriesStoredWithTheRuleSentBackReadBackFromTheWeekFiles) {
  std::int32_t id = 0;
  for (const RuleCase& c : kRules) {
    if (c.dates.empty()) continue;
    SCOPED_TRACE(c.name);
    // The series of earlier rules stay in the database, so each one gets an id 1000 above the last
    // and its own title.
    std::unique_ptr<Event> item = this->item(
        c.name, id += 1000, DateToTime(kYear, c.startMonth - 1, c.startDay - 1) + 10 * 3600);
    item->repeat = c.rule;
    std::unique_ptr<WebRequest> first = editing(*item);
    std::unique_ptr<WebRequest> back = sentBack(render(first.get()), *item);
    // The rule that came back from the page replaces the original, so the store is filled with
    // what a browser would have sent.
    item->repeat = formRepeatRule(*back->eventForm);
    item->seriesStart = DateToTime(kYear, c.startMonth - 1, c.startDay - 1);
    item->seriesEnd = DateToTime(kYear, 8, 0) - 1;  // 31 August, 23:59:59

    // The rule is turned into single occurrences between seriesStart and seriesEnd, and these are
    // stored as one set of changes.
    ItemList instances;
    expandSeries(&instances, item.get(), nullptr, 0, 0);
    ASSERT_EQ(applyChanges(db_, &instances, nullptr, CHANGE_NO_CHECK), 0);

    UserSet alice;
    setbit(&alice, 0);
    // The span covers all of 2026, well past the series end, so an occurrence wrongly stored after
    // August is found too and fails the comparison.
    const TimeRange span{{DateToTime(kYear, 0, 0), 0, 0}, {DateToTime(kYear + 1, 0, 0), 0, 0}};
    FetchedItems fetched = GetEventsWith(&alice, span, ITEM_EVENT);
    ASSERT_TRUE(fetched.fetched());
    std::vector<std::pair<std::int32_t, std::string>> found;
    for (const Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e)) {
      // The fetch also returns the series of the rules tried before; the title picks out the
      // current one.
      if (e->title != c.name) continue;
      EXPECT_TRUE(sameRepeat(&e->repeat, &c.rule)) << formatRepeat(&e->repeat);
      found.emplace_back(e->start.seconds, dateText(e->start.seconds));
    }
    // Pairs sort by their seconds first. Sorting the texts would put "8/10" before "8/3".
    std::sort(found.begin(), found.end());
    std::vector<std::string> dates;
    for (const auto& f : found) dates.push_back(f.second);
    EXPECT_EQ(dates, c.dates);
  }
}

TEST_F(RecurringTabTest, ANewItemWithoutRuleShowsOnlyTheKindList) {
  std::unique_ptr<Event> item = this->item("plain", 1, DateToTime(kYear, 2, 9) + 10 * 3600);
  std::unique_ptr<WebRequest> request = editing(*item);
  const std::string page = render(request.get());
  // The list writes the value 0 as the character reference &#48;, so a search for a plain 0 would
  // miss it.
  EXPECT_NE(page.find("<option selected value=\"&#48;\">Nonrecurring\n"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("rsm"), std::string::npos);
  EXPECT_EQ(page.find("rrw"), std::string::npos);
  EXPECT_EQ(page.find("rdy"), std::string::npos);
}

TEST_F(RecurringTabTest, AWeeklyKindChosenWithoutDaysTakesTheStartsWeekday) {
  // Tuesday 10 March 2026.
  std::unique_ptr<Event> item = this->item("plain", 1, DateToTime(kYear, 2, 9) + 10 * 3600);
  std::unique_ptr<WebRequest> request = editing(*item);
  request->eventForm->recurrenceKind = REPEAT_WEEKLY;
  const std::string page = render(request.get());
  const testing::FormFields fields = testing::formFields(page);
  std::vector<std::string> days;
  for (const auto& [name, value] : fields)
    if (name == "rdy") days.push_back(value);
  // The page numbers weekdays from 1 for Sunday, so Tuesday is "3" here though it is bit 2 in a
  // rule's mask.
  EXPECT_EQ(days, std::vector<std::string>{"3"});
  EXPECT_NE(page.find("Meetings on Non-Workdays:"), std::string::npos);
  EXPECT_NE(
      page.find("<input type=radio name=\"rrw\" value=\"0\" checked>Do not reschedule</label><br>"),
      std::string::npos);
}

TEST_F(RecurringTabTest, ANewQuarterlySeriesEndsAfterThreeHundredSixtyFourDays) {
  std::unique_ptr<Event> item = this->item("plain", 1, DateToTime(kYear, 2, 9) + 10 * 3600);
  std::unique_ptr<WebRequest> request = editing(*item);
  EventForm& form = *request->eventForm;
  form.recurrenceKind = REPEAT_QUARTERLY;
  form.start = {2, 9, kYear};
  fillSeriesDates(&form, request->session->editState->item.get());
  // 364 days after 10 March 2026 is 9 March 2027, one day short of the full year.
  EXPECT_EQ(form.seriesEnd.year, kYear + 1);
  EXPECT_EQ(dateText(form.seriesEnd.month + 1, form.seriesEnd.day + 1), "3/9");
}

TEST_F(RecurringTabTest, TheItemKeepsItsRuleWhileNoKindWasChosen) {
  std::unique_ptr<Event> item = this->item("weekly", 1, DateToTime(kYear, 2, 9) + 10 * 3600);
  item->repeat = {REPEAT_WEEKLY, 0, 0, 0b100};
  std::unique_ptr<WebRequest> request = editing(*item);
  render(request.get());
  // Drawing the tab fills the form's series start from the item but must leave the item's own rule
  // alone.
  EXPECT_EQ(request->session->editState->item->repeat.type, REPEAT_WEEKLY);
  EXPECT_EQ(
      dateText(request->eventForm->seriesStart.month + 1, request->eventForm->seriesStart.day + 1),
      "3/10");
}

TEST_F(RecurringTabTest, KindWordsHeadTheNonWorkdayBlock) {
  struct Case {
    const char* word;
    const char* heading;
    int rule;
    const char* checked;
  };
  // The numbers are the values of the rrw choice; 0, "Do not reschedule", is covered by the weekly
  // test above.
  const Case cases[] = {
      {"Meeting", "Meetings on Non-Workdays:", 1, "Reschedule on nearest workday"},
      {"Task", "Tasks on Non-Workdays:", 2, "Reschedule on previous workday"},
      {"Reminder", "Reminders on Non-Workdays:", 3, "Reschedule on next workday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    RepeatForm rule;
    rule.nonWorkdayRule = c.rule;
    genNonWorkdayRule(&rule, c.word);
    const std::string page = page_.take();
    EXPECT_NE(page.find(std::string("<b>") + c.heading + "&nbsp;&nbsp;</b><br>\n"),
              std::string::npos)
        << page;
    // The closing quote and "checked>" directly before the label tie the mark to this one choice.
    EXPECT_NE(page.find(std::string("\" checked>") + c.checked + "</label><br>"), std::string::npos)
        << page;
  }
}

TEST(RecurringTabPieces, MasksAndLabels) {
  UserSet set;
  setbit(&set, 20);
  // The mask has bits 0, 2 and 31. A count of 3 shows that the earlier bit 20 was cleared, so the
  // mask replaces the set and isn't added to it.
  maskToUserSet(0x80000005U, &set, false);
  EXPECT_EQ(countbits(&set), 3);
  EXPECT_TRUE(testbit(&set, 0) && testbit(&set, 2) && testbit(&set, 31));
  // With true each bit lands one place higher: bits 0 and 1 become members 1 and 2, and member 0
  // is gone.
  maskToUserSet(0x3U, &set, true);
  EXPECT_TRUE(testbit(&set, 1) && testbit(&set, 2) && !testbit(&set, 0));
  EXPECT_STREQ(recurrenceKindLabel(255), "Nonrecurring");
  EXPECT_STREQ(recurrenceKindLabel(-1), "Nonrecurring");
  // The character is read as signed: 0xe9 is 233, and 233 - 256 = -23. A null text gives 0.
  EXPECT_EQ(firstCharOf("\xe9x"), -23);
  EXPECT_EQ(firstCharOf(nullptr), 0);
}

}  // namespace
}  // namespace tallro::webagent
