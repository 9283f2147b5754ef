/*
 * Writes the select lists from which a form's date or clock time is chosen. The entry points turn
 * a time into a system date or a 12-hour clock time, then hand it to writeDateLists or
 * genTimePickerWithMinutes, which write one list per part through partSelect. The day lists of
 * genDaySelect and genDayMultiSelect are written on their own. The option labels are borrowed
 * pointers, so the strings behind them must live until the list is written. Month and am/pm names
 * are shared, loaded state: genDatePickerFromDate relies on an earlier load, while genDatePicker
 * and the time pickers load theirs first.
 */
#include "webagent/pages/date_time_pickers.h"

#include <algorithm>
#include <climits>

#include "runtime/calendar_dates.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/parse_number.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/request_environment.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {
namespace {

constexpr const char* kHours[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
constexpr const char* kMinutes[] = {"00", "05", "10", "15", "20", "25",
                                    "30", "35", "40", "45", "50", "55"};
constexpr const char* kAmPm[] = {"0", "1"};

constexpr int kDaysInList = 31;
constexpr int kFirstYear = 1904;  // the calendar's dates
constexpr int kLastYear = 2035;
constexpr int kYearsAround = 10;

// The part's list, named after the picker's label (that of `labelField`) and
// its part.
void partSelect(const char* labelField, FieldPart part, const char* name, int preselected,
                OptionTexts labels, OptionTexts values) {
  genSelect(name, preselected, labels, values, 0,
            partNaming(textOrEmpty(labelField), textOrEmpty(name), fieldPartName(part)));
}

// A clock time in the form the hour, minute and am/pm lists need.
struct ClockTime {
  int hour;  // 1-12
  int minute;
  int pm;
};

// Expects an hour of 0-23. Midnight (0) becomes 12 am, 12 stays 12 but is pm, and 14 becomes 2 pm.
ClockTime twelveHour(int hour, int minute) {
  if (hour == 0) return {12, minute, 0};
  if (hour < 12) return {hour, minute, 0};
  if (hour == 12) return {12, minute, 1};
  return {hour - 12, minute, 1};
}

// The position of an equal text, or -1 when there is none.
int indexOf(const std::vector<std::string>& texts, const std::string& text) {
  auto it = std::find(texts.begin(), texts.end(), text);
  return it == texts.end() ? -1 : static_cast<int>(it - texts.begin());
}

// The minute list, with `exact` (the text of `minute`) put in order before
// the first later minute when the minute is a clock minute not listed;
// *preselected is the minute's position.
std::vector<const char*> minutesWith(OptionTexts minutes, int minute, const char* exact,
                                     int* preselected) {
  // Only the pointers are copied: the caller's minute texts and `exact` must outlive the returned
  // vector.
  std::vector<const char*> labels(minutes.begin(), minutes.end());
  auto valueIs = [](auto compare) {
    // Null entries match neither comparison, so they are passed over.
    return [compare](const char* m) { return m != nullptr && compare(parseDecimal(m)); };
  };
  // Compares numbers, not texts, so "05" is found for minute 5. A minute outside 0-59 is never
  // added; it falls back to indexOfFirstAtLeast, which gives position 0 for -1.
  auto listed =
      std::find_if(labels.begin(), labels.end(), valueIs([minute](int m) { return m == minute; }));
  if (listed != labels.end()) {
    *preselected = static_cast<int>(listed - labels.begin());
  } else if (minute >= 0 && minute < 60) {
    // With the five-minute list, minute 7 goes in before "10" at position 2, and 58 finds no later
    // entry and is appended at position 12. The position is taken before the insert, which
    // invalidates the iterator.
    auto later =
        std::find_if(labels.begin(), labels.end(), valueIs([minute](int m) { return m > minute; }));
    *preselected = static_cast<int>(later - labels.begin());
    labels.insert(later, exact);
  } else {
    *preselected = indexOfFirstAtLeast(minutes, minute);
  }
  return labels;
}

void writeDateLists(int month, int day, int year, const char* monthField, const char* dayField,
                    const char* yearField) {
  // `days` and `years` own the texts that the label vectors point to, so they stay in scope until
  // the last list is written.
  const std::vector<std::string> days = newDayNumberList();
  const std::vector<const char*> dayLabels = textPointers(days);
  // The year since 1900 may come from a form: the full year must not overflow.
  const int fullYear = year > INT_MAX - 1900 ? INT_MAX : year + 1900;
  const std::vector<std::string> years = yearsAround(fullYear);
  const std::vector<const char*> yearLabels = textPointers(years);
  auto dayList = [&] {
    // `day` counts from 0 but the labels from 1: day 12 looks for "13", which is at index 12. The
    // month needs no such step, since it already is an index into the month names.
    partSelect(monthField, FieldPart::kDay, dayField, indexOfFirstAtLeast(dayLabels, day + 1),
               dayLabels, {});
  };
  auto monthList = [&] {
    partSelect(monthField, FieldPart::kMonth, monthField, month, monthNames(), {});
  };
  // Only the order of the two lists depends on the language; their field names and options stay
  // the same.
  if (dayBeforeMonth()) {
    dayList();
    monthList();
  } else {
    monthList();
    dayList();
  }
  // The lookup cannot fail, because yearsAround includes the year itself even outside the
  // calendar's range.
  partSelect(monthField, FieldPart::kYear, yearField, indexOf(years, std::to_string(fullYear)),
             yearLabels, {});
}

}  // namespace

const OptionTexts kPickerHours = kHours;
const OptionTexts kPickerMinutes = kMinutes;
const OptionTexts kAmPmValues = kAmPm;

// 1998 gives 1988 to 2008. 1900 gives 1900 followed by 1904 to 1910, and 2040 gives 2030 to 2035
// followed by 2040. For a year as far out as 1800 the loop runs over nothing and the list holds
// that year alone.
std::vector<std::string> yearsAround(int year) {
  // Any int may come here: the bounds are compared before the sums.
  const int first = year < kFirstYear + kYearsAround ? kFirstYear : year - kYearsAround;
  const int last = year > kLastYear - kYearsAround ? kLastYear : year + kYearsAround;
  std::vector<std::string> years;
  if (year < first) years.push_back(std::to_string(year));
  for (int y = first; y <= last; ++y) years.push_back(std::to_string(y));
  if (year > last) years.push_back(std::to_string(year));
  return years;
}

void genDatePicker(std::int32_t time, const char* monthField, const char* dayField,
                   const char* yearField) {
  // Must come before writeDateLists, which reads the names through monthNames().
  loadMonthNames();
  int year = 0, month = 0, day = 0;
  TimeToDate(&time, &year, &month, &day);
  writeDateLists(month, day, year, monthField, dayField, yearField);
}

void genDatePickerFromDate(int month, int day, int year, const char* monthField,
                           const char* dayField, const char* yearField) {
  writeDateLists(month, day, year, monthField, dayField, yearField);
}

// With a time, TimeToDate overwrites the `day` argument. Either way the day counted from 0 serves
// directly as the index into a list that starts at "1".
void genDaySelect(std::optional<std::int32_t> time, const char* name, int day, int size) {
  if (time) {
    int year = 0, month = 0;
    TimeToDate(&*time, &year, &month, &day);
  }
  const std::vector<std::string> days = newDayNumberList();
  genSelectWithSize(name, day, textPointers(days), {}, size, 1);
}

void genDayMultiSelect(std::optional<std::int32_t> time, const char* name,
                       std::span<const std::uint8_t> selected, int size, int pad) {
  const std::vector<std::string> days = newDayNumberList();
  std::vector<const char*> labels = textPointers(days);
  std::vector<const char*> values;
  // `values` must stay parallel to `labels`: 31 nulls for the days, then "32" for "Last". That
  // label is translated, so the form needs a value that does not change with the language.
  if (!time) {
    labels.push_back(catgets(processCatalogue(), 52, 19, "Last"));
    values.assign(kDaysInList, nullptr);
    values.push_back("32");
  }
  genMultiSelect(size, name, selected, labels, values, pad);
}

void genTimePicker(int hour, int minute, int pm, const char* hourField, const char* minuteField,
                   const char* ampmField) {
  genTimePickerWithMinutes(hour, minute, pm, hourField, minuteField, ampmField, kPickerMinutes);
}

void genTimePickerWithMinutes(int hour, int minute, int pm, const char* hourField,
                              const char* minuteField, const char* ampmField, OptionTexts minutes) {
  // Must come before amPmNames() is read for the last list.
  loadAmPmNames();
  // The hour is looked up by value, so 3 gives index 2. An hour above 12 matches nothing and
  // preselects "1".
  partSelect(hourField, FieldPart::kHour, hourField, indexOfFirstAtLeast(kPickerHours, hour),
             kPickerHours, {});
  // The label list may point into this text, so it has to live until the minute list is written.
  const std::string exact = formatText("%02d", minute);
  int preselected = 0;
  const std::vector<const char*> labels = minutesWith(minutes, minute, exact.c_str(), &preselected);
  partSelect(hourField, FieldPart::kMinute, minuteField, preselected, labels, {});
  partSelect(hourField, FieldPart::kAmPm, ampmField, pm ? 1 : 0, amPmNames(), kAmPmValues);
}

void genTimePickerFromClock(std::int32_t time, const char* hourField, const char* minuteField,
                            const char* ampmField) {
  int hour = 0, minute = 0;
  TimeToClock(time, &hour, &minute, nullptr);
  const ClockTime clock = twelveHour(hour, minute);
  genTimePicker(clock.hour, clock.minute, clock.pm, hourField, minuteField, ampmField);
}

void genTimePickerFromTime(const TimeValue& value, const char* hourField, const char* minuteField,
                           const char* ampmField, OptionTexts minutes) {
  int hour = 0, minute = 0;
  // The zone adjustment comes before the split into hour and minute, as it can change both.
  TimeToClock(ZoneAdjustedTime(&value), &hour, &minute, nullptr);
  const ClockTime clock = twelveHour(hour, minute);
  genTimePickerWithMinutes(clock.hour, clock.minute, clock.pm, hourField, minuteField, ampmField,
                           minutes);
}

std::vector<std::string> newDayNumberList() {
  std::vector<std::string> days;
  for (int d = 1; d <= kDaysInList; ++d) days.push_back(std::to_string(d));
  return days;
}

// In the five-minute list, 7 gives index 2 ("10"), while 56 is past the last entry and gives 0. A
// null entry ends the search at once, even if later entries would match.
int indexOfFirstAtLeast(OptionTexts list, int value) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == nullptr) return 0;
    if (parseDecimal(list[i]) >= value) return static_cast<int>(i);
  }
  return 0;
}

void weekStartDate(std::int32_t time, int* year, int* month, int* day) {
  TimeToDate(&time, year, month, day);
  *day -= DayOfWeek(&time);
  // The subtraction can leave the month: the first (day 0) on a Wednesday becomes -3, which is
  // turned into a date of the month before, and of the year before in January.
  NormalizeDate(year, month, day);
}

}  // namespace tallro::webagent
