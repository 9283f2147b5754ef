/*
 * Captures the HTML that the date, time and day pickers write, parses it back into List values
 * with listsOf, and compares names, labels and selections. Tests that care about the escaping look
 * at the raw page instead, because the parser decodes it. Month and am/pm names stay loaded from
 * one picker to the next, so the fixture has to restore them as well as the languages. The last
 * tests call the list and week helpers directly, without a page.
 */
#include "webagent/pages/date_time_pickers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "runtime/calendar_dates.h"
#include "runtime/message_catalogues.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/scoped_tz.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/request_environment.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::webagent {
namespace {

using tallro::testing::CatalogueRoot;
using tallro::testing::expectPages;
using tallro::testing::kLosAngeles;
using tallro::testing::PageCapture;
using tallro::testing::ScopedTz;

// The texts of "&#NN;" references put back.
std::string decoded(const std::string& text) {
  // Each reference becomes one char, so "&#49;&#48;" reads as "10". Named references such as
  // "&nbsp;" do not match and stay as written, which the padded entry in DayLists relies on.
  static const std::regex reference("&#([0-9]+);");
  std::string out;
  std::sregex_iterator it(text.begin(), text.end(), reference), end;
  // Marks the first character not yet copied. Text between references is appended unchanged, and
  // the return adds what follows the last one, so a text without references comes back whole.
  std::size_t at = 0;
  for (; it != end; ++it) {
    out.append(text, at, it->position() - at);
    out += static_cast<char>(std::stoi((*it)[1]));
    at = it->position() + it->length();
  }
  return out + text.substr(at);
}

// An absent value differs from an empty one: without the attribute a browser sends the label
// itself, and the tests check which of the two a picker relies on.
struct Option {
  bool selected = false;
  std::optional<std::string> value;
  std::string label;
};

// The size stays text, as in the attribute. labelField and part are empty for a list written
// without the aria attributes, as that group of the pattern is optional.
struct List {
  std::string name;
  std::string size;
  bool multiple = false;
  std::vector<Option> options;
  std::string labelField;  // whose label names the list, with its part
  std::string part;

  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const Option& o : options) out.push_back(o.label);
    return out;
  }
  // Returns every chosen label in page order, so comparing with a single-element vector fails both
  // when nothing is selected and when two options are.
  std::vector<std::string> selected() const {
    std::vector<std::string> out;
    for (const Option& o : options)
      if (o.selected) out.push_back(o.label);
    return out;
  }
};

// The select lists of a page, each line checked against the templates.
std::vector<List> listsOf(const std::string& page) {
  // Its id is its name; a picker's part is named after the picker's label.
  static const std::regex open(
      "<select size=([0-9]+) name=\"([^\"]*)\" id=\"\\2\""
      "(?: aria-labelledby=\"([^\"]*)-label \\2\" aria-label=\"([^\"]*)\")?( multiple)?>");
  // Options have no end tag, so the label is whatever remains of the line after the opening tag.
  static const std::regex option("<option( selected)?(?: value=\"([^\"]*)\")?>(.*)");
  std::vector<List> lists;
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t end = page.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "unterminated line";
    const std::string line = page.substr(at, end - at);
    // On a last line without a newline, end is npos: substr has already taken the rest of the
    // page, and moving to page.size() ends the loop. Using end + 1 there would wrap to 0 and start
    // over.
    at = end == std::string::npos ? page.size() : end + 1;
    std::smatch m;
    if (std::regex_match(line, m, open)) {
      // The values follow the field order of List, not the group order: the name is group 2 and
      // the size group 1. Options start empty and are filled by the lines that follow.
      lists.push_back({decoded(m[2]), m[1], m[5].matched, {}, decoded(m[3]), decoded(m[4])});
    } else if (std::regex_match(line, m, option)) {
      EXPECT_FALSE(lists.empty()) << line;
      // The expectation above does not stop the function, and back() on an empty vector is
      // undefined. A fatal ASSERT cannot be used here because the function returns a value.
      if (lists.empty()) continue;
      Option o{m[1].matched, std::nullopt, decoded(m[3])};
      if (m[2].matched) o.value = decoded(m[2]);
      lists.back().options.push_back(o);
    } else {
      EXPECT_EQ(line, "</select>");
    }
  }
  return lists;
}

// Both ends are included: numbers(2015, 2035) gives 21 labels.
std::vector<std::string> numbers(int first, int last, bool twoDigits = false) {
  std::vector<std::string> out;
  for (int n = first; n <= last; ++n)
    out.push_back(twoDigits && n < 10 ? "0" + std::to_string(n) : std::to_string(n));
  return out;
}

const std::vector<std::string> kEnglishMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

class PickersTest : public ::testing::Test {
 protected:
  PickersTest() { setSessionLanguage(""); }
  // The languages are cleared before the names are reloaded, so that the reload picks up the
  // default ones. Without it, German names loaded by one test would appear in a later
  // genDatePickerFromDate, which does not reload them.
  ~PickersTest() override {
    setSessionLanguage("");
    setCatLanguage(nullptr);
    loadMonthNames();
    loadAmPmNames();
  }

  // Local seconds of a date (month 1-12) and clock time.
  static std::int32_t at(int year, int month, int day, int hour = 0, int minute = 0) {
    // DateToTime counts years from 1900 and months and days from 0, so at(2025, 7, 1, 15, 30) is
    // DateToTime(125, 6, 0) + 55800. Each hour adds a flat 3600 seconds, which matches the wall
    // clock only when no clock change falls between midnight and that hour.
    return DateToTime(year - 1900, month - 1, day - 1) + hour * 3600 + minute * 60;
  }

  ScopedTz tz_{kLosAngeles};
  PageCapture page_;
};

TEST_F(PickersTest, DatePickerShowsTheDateAmongTheYearsAroundIt) {
  genDatePicker(at(2025, 7, 1, 15, 30), "stm", "std", "sty");
  const std::vector<List> lists = listsOf(page_.take());
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].name, "stm");
  EXPECT_EQ(lists[0].labels(), kEnglishMonths);
  EXPECT_EQ(lists[0].selected(), std::vector<std::string>{"July"});
  EXPECT_EQ(lists[1].name, "std");
  EXPECT_EQ(lists[1].labels(), numbers(1, 31));
  EXPECT_EQ(lists[1].selected(), std::vector<std::string>{"1"});
  EXPECT_EQ(lists[2].name, "sty");
  // Ten years are offered on either side of the shown one.
  EXPECT_EQ(lists[2].labels(), numbers(2015, 2035));
  EXPECT_EQ(lists[2].selected(), std::vector<std::string>{"2025"});
  // Each list is named after the label of the month's field, then its part.
  const char* const parts[] = {"Month", "Day", "Year"};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(lists[i].labelField, "stm");
    EXPECT_EQ(lists[i].part, parts[i]);
  }
  for (const List& list : lists) {
    EXPECT_EQ(list.size, "1");
    EXPECT_FALSE(list.multiple);
    for (const Option& o : list.options) EXPECT_FALSE(o.value) << "the label is what is sent";
  }
}

// Whatever the date, its own year is offered and chosen: saving the form
// unchanged keeps it.
TEST_F(PickersTest, TheShownYearIsAlwaysOfferedAndChosen) {
  // The expected window is the year plus and minus ten, cut to 1904 through 2035. For 1910 that is
  // 1900 to 1920 cut to 1904 to 1920; for 2030 it is 2020 to 2040 cut to 2020 to 2035.
  struct Case {
    int year;  // full year
    std::vector<std::string> years;
  } cases[] = {
      {1990, numbers(1980, 2000)}, {2004, numbers(1994, 2014)}, {2005, numbers(1995, 2015)},
      {1904, numbers(1904, 1914)}, {1910, numbers(1904, 1920)}, {2030, numbers(2020, 2035)},
      {2035, numbers(2025, 2035)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(yearsAround(c.year), c.years);
    // Month 11 and day 30 count from 0, giving 31 December, the last entry of both lists.
    genDatePickerFromDate(11, 30, c.year - 1900, "m", "d", "y");
    const std::vector<List> lists = listsOf(page_.take());
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].selected(), std::vector<std::string>{"December"});
    EXPECT_EQ(lists[1].selected(), std::vector<std::string>{"31"});
    EXPECT_EQ(lists[2].labels(), c.years);
    EXPECT_EQ(lists[2].selected(), std::vector<std::string>{std::to_string(c.year)});
  }
  // A year outside the calendar's range is still offered.
  EXPECT_EQ(yearsAround(1899),
            (std::vector<std::string>{"1899", "1904", "1905", "1906", "1907", "1908", "1909"}));
  // The window 2030 to 2050 is cut at 2035 and the year itself is then added at the end; 1899
  // above goes to the front in the same way. For 1800 the whole window lies outside the range,
  // which leaves just the year.
  EXPECT_EQ(yearsAround(2040),
            (std::vector<std::string>{"2030", "2031", "2032", "2033", "2034", "2035", "2040"}));
  EXPECT_EQ(yearsAround(1800), std::vector<std::string>{"1800"});
  // The ends of int, as a form may bring them: no sum overflows, and the three
  // lists are written with the year itself.
  EXPECT_EQ(yearsAround(INT_MAX), std::vector<std::string>{"2147483647"});
  EXPECT_EQ(yearsAround(INT_MIN), std::vector<std::string>{std::to_string(INT_MIN)});
  // These years count from 1900, so adding 1900 to INT_MAX would overflow; the expected year stops
  // at INT_MAX. INT_MAX - 1900 is the largest input whose sum still fits, and INT_MIN + 1900 fits
  // as well.
  struct Extreme {
    int year;  // since 1900
    std::vector<std::string> years;
  } const extremes[] = {
      {INT_MAX, {"2147483647"}},
      {INT_MAX - 1900, {"2147483647"}},
      {INT_MIN, {std::to_string(INT_MIN + 1900)}},
  };
  for (const Extreme& e : extremes) {
    SCOPED_TRACE(e.year);
    genDatePickerFromDate(0, 0, e.year, "m", "d", "y");
    const std::vector<List> lists = listsOf(page_.take());
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[2].labels(), e.years);
    EXPECT_EQ(lists[2].selected(), e.years);
  }
}

TEST_F(PickersTest, GermanSessionsWriteTheDayFirstWithTheirMonthNames) {
  CatalogueRoot root;
  std::string set52 = "$set 52\n1 a\n2 b\n3 c\n";
  const char* months[] = {"Januar", "Februar", "M\xc3\xa4rz", "April",   "Mai",      "Juni",
                          "Juli",   "August",  "September",   "Oktober", "November", "Dezember"};
  // The months are messages 4 to 15 of set 52, so January is 4 + 0 and December 4 + 11. Messages 1
  // to 3 are fillers here.
  for (int i = 0; i < 12; ++i) set52 += std::to_string(4 + i) + " " + months[i] + "\n";
  root.write("De", set52);
  catopen("tallro");
  setCatLanguage("De");
  setSessionLanguage("De");
  genDatePicker(at(2025, 3, 9), "stm", "std", "sty");
  std::vector<List> lists = listsOf(page_.take());
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].name, "std");
  EXPECT_EQ(lists[0].selected(), std::vector<std::string>{"9"});
  EXPECT_EQ(lists[1].name, "stm");
  EXPECT_EQ(lists[1].labels()[2], "M\xc3\xa4rz");
  EXPECT_EQ(lists[1].selected(), std::vector<std::string>{"M\xc3\xa4rz"});
  EXPECT_EQ(lists[2].name, "sty");

  // The picker of a given date uses the names as last loaded; the picker of
  // a time reloads them.
  setCatLanguage("En_US");
  setSessionLanguage("En_US");
  // This is 9 March 2025 again. The month list is back in front because the order follows the
  // session language at once, yet its label is still the German one left by the earlier
  // genDatePicker.
  genDatePickerFromDate(2, 8, 125, "stm", "std", "sty");
  lists = listsOf(page_.take());
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].selected(), std::vector<std::string>{"M\xc3\xa4rz"});
  genDatePicker(at(2025, 3, 9), "stm", "std", "sty");
  lists = listsOf(page_.take());
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].selected(), std::vector<std::string>{"March"});
}

// Spells out the whole markup because listsOf would hide which characters are written as
// references. The am/pm options send 0 or 1 instead of their label, unlike the hour and minute
// options, which carry no value.
TEST_F(PickersTest, TimePickerTemplate) {
  const char* const minutes[] = {"00", "30"};
  expectPages({
      {"half past one pm",
       [&] { genTimePickerWithMinutes(1, 30, 1, "shr", "smn", "sap", minutes); },
       "<select size=1 name=\"shr\" id=\"shr\" aria-labelledby=\"shr-label shr\" "
       "aria-label=\"Hour\">\n<option selected>&#49;\n<option>&#50;\n<option>&#51;\n"
       "<option>&#52;\n<option>&#53;\n<option>&#54;\n<option>&#55;\n<option>&#56;\n"
       "<option>&#57;\n<option>&#49;&#48;\n<option>&#49;&#49;\n<option>&#49;&#50;\n</select>\n"
       "<select size=1 name=\"smn\" id=\"smn\" aria-labelledby=\"shr-label smn\" "
       "aria-label=\"Minute\">\n<option>&#48;&#48;\n<option selected>&#51;&#48;\n"
       "</select>\n"
       "<select size=1 name=\"sap\" id=\"sap\" aria-labelledby=\"shr-label sap\" "
       "aria-label=\"AM or PM\">\n<option value=\"&#48;\">am\n"
       "<option selected value=\"&#49;\">pm\n</select>\n"},
  });
}

struct Picked {
  std::string hour, minute, ampm;
  std::vector<std::string> minutes;  // offered; empty: the fixed list
};

// Expects the English am and pm labels, so it suits only tests that leave the catalogue language
// alone. The minute labels are compared exactly, in order.
void expectPicked(const std::string& page, const Picked& want) {
  const std::vector<List> lists = listsOf(page);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].labels(), numbers(1, 12));
  EXPECT_EQ(lists[0].selected(), std::vector<std::string>{want.hour});
  EXPECT_EQ(lists[1].labels(), want.minutes);
  EXPECT_EQ(lists[1].selected(), std::vector<std::string>{want.minute});
  EXPECT_EQ(lists[2].labels(), (std::vector<std::string>{"am", "pm"}));
  EXPECT_EQ(lists[2].selected(), std::vector<std::string>{want.ampm});
}

// Comparing texts works as comparing numbers because each minute has two digits: "07" goes before
// "10", and "56" finds nothing later and lands at the end. An extra that is already a multiple of
// five would be listed twice, so those cases pass an empty text.
std::vector<std::string> fiveMinutesWith(const std::string& extra) {
  std::vector<std::string> out = {"00", "05", "10", "15", "20", "25",
                                  "30", "35", "40", "45", "50", "55"};
  if (!extra.empty()) {
    auto later =
        std::find_if(out.begin(), out.end(), [&](const std::string& m) { return m > extra; });
    out.insert(later, extra);
  }
  return out;
}

// A minute off the five-minute step is offered as it is, in order, and
// chosen; nothing is rounded, and the hour stays.
TEST_F(PickersTest, TheExactMinuteIsAlwaysOfferedAndChosen) {
  // The hour is given in 12-hour form with pm apart. Hour 0 matches no entry and falls back to the
  // first, so 0:55 shows as 1:55 am; genTimePickerFromClock is the one that turns hour 0 into 12.
  struct Case {
    int hour, minute, pm;
    Picked want;
  } cases[] = {
      {9, 30, 0, {"9", "30", "am", fiveMinutesWith("")}},
      {9, 0, 1, {"9", "00", "pm", fiveMinutesWith("")}},
      {9, 7, 0, {"9", "07", "am", fiveMinutesWith("07")}},
      {11, 56, 1, {"11", "56", "pm", fiveMinutesWith("56")}},
      {11, 59, 0, {"11", "59", "am", fiveMinutesWith("59")}},
      {12, 1, 0, {"12", "01", "am", fiveMinutesWith("01")}},
      {0, 55, 0, {"1", "55", "am", fiveMinutesWith("")}},  // no hour 0: the first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    genTimePicker(c.hour, c.minute, c.pm, "shr", "smn", "sap");
    expectPicked(page_.take(), c.want);
  }
}

TEST_F(PickersTest, CallersMinuteLists) {
  const char* const quarters[] = {"00", "15", "30", "45"};
  // A minute from 0 to 59 that the caller's list lacks is inserted in order: 20 goes between 15
  // and 30, and 50 after 45.
  struct Case {
    int minute;
    std::vector<std::string> minutes;
    std::string selected;
  } cases[] = {
      {15, {"00", "15", "30", "45"}, "15"},
      {20, {"00", "15", "20", "30", "45"}, "20"},
      {50, {"00", "15", "30", "45", "50"}, "50"},
      {-1, {"00", "15", "30", "45"}, "00"},  // no minute: the first, nothing added
      {60, {"00", "15", "30", "45"}, "00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minute);
    genTimePickerWithMinutes(8, c.minute, 0, "ssh", "ssm", "ssP", quarters);
    expectPicked(page_.take(), {"8", c.selected, "am", c.minutes});
  }
}

TEST_F(PickersTest, ClockTimesInTwelveHourForm) {
  // Hours 0 and 12 both show as 12, told apart by am and pm; from 13 on, 12 is subtracted, so
  // 23:58 becomes 11:58 pm.
  struct Case {
    int hour, minute;
    Picked want;
  } cases[] = {
      {0, 30, {"12", "30", "am", fiveMinutesWith("")}},
      {12, 0, {"12", "00", "pm", fiveMinutesWith("")}},
      {1, 5, {"1", "05", "am", fiveMinutesWith("")}},
      {11, 55, {"11", "55", "am", fiveMinutesWith("")}},
      {13, 45, {"1", "45", "pm", fiveMinutesWith("")}},
      {23, 58, {"11", "58", "pm", fiveMinutesWith("58")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute));
    genTimePickerFromClock(at(2025, 1, 14, c.hour, c.minute), "shr", "smn", "sap");
    expectPicked(page_.take(), c.want);
  }
}

// A time made in another zone keeps its wall-clock time; a value without a
// zone shows its seconds as they are.
TEST_F(PickersTest, StoredTimesShowTheirZoneAdjustedClock) {
  const char* const quarters[] = {"00", "15", "30", "45"};
  // 09:10 in New York (300 minutes west) is 06:10 here in winter.
  const std::int32_t seconds = at(2025, 1, 14, 6, 10);
  // Los Angeles is 480 minutes west in winter, so a zone of 300 moves the clock 480 - 300 = 180
  // minutes ahead, from 06:10 to 09:10. The zone 0 in the second call means no adjustment, not
  // UTC, which would show 14:10.
  genTimePickerFromTime(TimeValue{seconds, 300, 0}, "ssh", "ssm", "ssP", quarters);
  expectPicked(page_.take(), {"9", "10", "am", {"00", "10", "15", "30", "45"}});
  genTimePickerFromTime(TimeValue{seconds, 0, 0}, "ssh", "ssm", "ssP", quarters);
  expectPicked(page_.take(), {"6", "10", "am", {"00", "10", "15", "30", "45"}});
}

TEST_F(PickersTest, AmPmNamesComeFromTheCatalogueAndKeepTheirValues) {
  CatalogueRoot root;
  std::string set52 = "$set 52\n";
  // Fills messages 1 to 15 so that 16 and 17, the am and pm names, follow in order.
  for (int m = 1; m <= 15; ++m) set52 += std::to_string(m) + " x\n";
  set52 += "16 vorm.\n17 nachm. <&>\n";
  root.write("De", set52);
  catopen("tallro");
  setCatLanguage("De");
  // The test never calls loadAmPmNames, so the picker itself must fetch the names after the
  // language change. The name's special characters have to come out as references, while the
  // values stay 0 and 1 in any language.
  genTimePicker(3, 0, 1, "shr", "smn", "sap");
  const std::string page = page_.take();
  EXPECT_NE(page.find("aria-label=\"AM or PM\">\n<option value=\"&#48;\">vorm.\n"
                      "<option selected value=\"&#49;\">nachm. &#60;&#38;&#62;\n</select>\n"),
            std::string::npos)
      << page;
}

TEST_F(PickersTest, DayLists) {
  std::vector<List> lists;
  // With a time given, its day is chosen and the day argument 0 has no effect. Without one, as in
  // the next call, that argument counts from 0, so 4 selects "5".
  genDaySelect(at(2025, 7, 17, 23, 0), "rdy", 0, 5);
  lists = listsOf(page_.take());
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].size, "5");
  // A 32nd entry of nothing but "&nbsp;" follows the days. It is compared as raw text because
  // decoded leaves named references alone.
  std::vector<std::string> padded = numbers(1, 31);
  padded.push_back(
      "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;"
      "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;"
      "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;");
  EXPECT_EQ(lists[0].labels(), padded);
  EXPECT_EQ(lists[0].selected(), std::vector<std::string>{"17"});
  genDaySelect(std::nullopt, "rdy", 4, 5);
  lists = listsOf(page_.take());
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].selected(), std::vector<std::string>{"5"});

  std::vector<std::uint8_t> flags(32, 0);
  // Flag 0 stands for day 1 and flag 31 for the extra entry "Last". That entry sends 32, whereas
  // the days carry no value and send their label.
  flags[0] = flags[31] = 1;
  genDayMultiSelect(std::nullopt, "rdy", flags, 5, 0);
  std::string page = page_.take();
  lists = listsOf(page);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].multiple);
  ASSERT_EQ(lists[0].options.size(), 32u);
  for (int d = 0; d < 31; ++d) EXPECT_FALSE(lists[0].options[d].value) << d;
  EXPECT_EQ(lists[0].selected(), (std::vector<std::string>{"1", "Last"}));
  EXPECT_NE(page.find("<option selected value=\"&#51;&#50;\">Last\n</select>\n"), std::string::npos)
      << page;

  // Given a date, the list ends at 31, so flag 31 selects nothing. The date's own day, 17, is not
  // selected either: the flags alone decide.
  genDayMultiSelect(at(2025, 7, 17), "rdy", flags, 5, 0);
  lists = listsOf(page_.take());
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].labels(), numbers(1, 31));
  EXPECT_EQ(lists[0].selected(), std::vector<std::string>{"1"});
}

TEST(PickerHelpersTest, IndexOfFirstAtLeast) {
  // A null text ends the search, so 40 is not found behind the gap and gives 0. The result 0
  // therefore means either the first entry or no match; a value of 7 among the five-minute steps
  // gives 2, the index of "10".
  const char* const withGap[] = {"10", "20", nullptr, "40"};
  struct Case {
    OptionTexts list;
    int value;
    int index;
  } cases[] = {
      {kPickerMinutes, 7, 2},  {kPickerMinutes, 0, 0},  {kPickerMinutes, 55, 11},
      {kPickerMinutes, 56, 0}, {kPickerMinutes, -5, 0}, {kPickerHours, 12, 11},
      {kPickerHours, 13, 0},   {withGap, 15, 1},        {withGap, 30, 0},
      {withGap, 40, 0},        {OptionTexts{}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(indexOfFirstAtLeast(c.list, c.value), c.index);
  }
  EXPECT_EQ(newDayNumberList(), numbers(1, 31));
}

TEST(PickerHelpersTest, WeekStartDate) {
  // No fixture sets the zone here, so it is pinned before any time is computed.
  ScopedTz tz(kLosAngeles);
  struct Case {
    int year, month, day;                 // month 1-12
    int startYear, startMonth, startDay;  // year since 1900, month 0-11, day from 0
  } cases[] = {
      {2025, 7, 1, 125, 5, 28},   // a Tuesday: Sunday 29 June
      {2026, 1, 1, 125, 11, 27},  // a Thursday: Sunday 28 December
      {2025, 6, 29, 125, 5, 28},  // a Sunday: itself
      {2025, 7, 5, 125, 5, 28},   // a Saturday
      {2024, 3, 2, 124, 1, 24},   // across a leap day: Sunday 25 February
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                 std::to_string(c.day));
    // Midday input checks that the function finds the week from a time within the day, not just
    // from midnight. A result day of 28 is the 29th, since it counts from 0.
    const std::int32_t noon = DateToTime(c.year - 1900, c.month - 1, c.day - 1) + 12 * 3600;
    int year = 0, month = 0, day = 0;
    weekStartDate(noon, &year, &month, &day);
    EXPECT_EQ(year, c.startYear);
    EXPECT_EQ(month, c.startMonth);
    EXPECT_EQ(day, c.startDay);
  }
}

}  // namespace
}  // namespace tallro::webagent
