/*
 * Writes the recurrence tab of the item editor and works out the values it shows. genRecurringTab
 * takes a RepeatForm from the item's stored rule or from the form's own fields, has the missing
 * series dates filled in, and then writes the heading, the interval chooser and the blocks that
 * suit the kind. The blocks read that one RepeatForm, and some settle an unset value in it, which
 * goes back to the form at the end if the form was its source. Empty selections are preset from a
 * reference date. Several blocks leave table cells or rows open for the next one to close, so
 * their order is part of the markup.
 */
#include "webagent/pages/recurring_tab.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "runtime/calendar_dates.h"
#include "runtime/message_catalogues.h"
#include "store/item_record.h"
#include "store/item_series.h"
#include "store/repeat_rule.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/view_edit_state.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/date_time_pickers.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/html_text.h"
#include "webagent/pages/layout_writers.h"
#include "webagent/pages/select_lists.h"

namespace tallro::webagent {
namespace {

// "<b>label&nbsp;&nbsp;</b><br>": the heading of a block.
Markup blockHeading(int set, int message, const char* english) {
  return "<b>" + catalogueText(set, message, english) + "&nbsp;&nbsp;</b><br>";
}

// The same heading as the label of the control of `field`.
Markup fieldHeading(const char* field, int set, int message, const char* english) {
  return "<b>" + fieldLabel(field, catalogueText(set, message, english)) + "&nbsp;&nbsp;</b><br>";
}

// Each value equals its position, so the same table serves the ten recurrence kinds and, cut to
// its first five, the weeks of an nth rule.
constexpr const char* kDigitValues[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
// Weekday options are numbered from 1 although the flags and set bits count from 0: flag 0 is
// paired with "1" and flag 6 with "7".
constexpr const char* kWeekdayValues[] = {"1", "2", "3", "4", "5", "6", "7"};

// The form's own picture of the rule, and back.
std::unique_ptr<RepeatForm> repeatFormOf(const EventForm& form) {
  // The copy has its own bit sets, with the destination as first argument of copybits, so the
  // blocks can work on the picture without touching the const form.
  auto rule = std::make_unique<RepeatForm>();
  rule->kind = form.recurrenceKind;
  copybits(&rule->days, &form.recurrenceDays);
  rule->nthMode = form.nthMode;
  copybits(&rule->weeks, &form.weeksOfMonth);
  rule->nonWorkdayRule = form.nonWorkdayRule;
  return rule;
}

// The lists of an nth mode: which weeks, and which weekdays.
void genNthLists(std::uint8_t days[7], std::uint8_t weeks[5], int referenceWeek,
                 int referenceWeekday, LabelTable weekNames) {
  // A preset is made only for a list with nothing chosen, and each list is judged by itself:
  // chosen weeks with no weekday keep the weeks and gain just the reference weekday. The range
  // tests keep an odd reference value from writing outside the arrays; the list then stays without
  // a selection. The presets land in the caller's arrays.
  bool anyWeek = false;
  for (int i = 0; i < 5; ++i) anyWeek |= weeks[i] != 0;
  if (!anyWeek && referenceWeek >= 0 && referenceWeek < 5) weeks[referenceWeek] = 1;
  bool anyDay = false;
  for (int i = 0; i < 7; ++i) anyDay |= days[i] != 0;
  if (!anyDay && referenceWeekday >= 0 && referenceWeekday < 7) days[referenceWeekday] = 1;
  replyWrite({"<table><tr><td valign=bottom><b>",
              fieldLabel("rnf", catalogueText(46, 7, "Frequency:")),
              "&nbsp;&nbsp;</b></td><td valign=bottom><b>",
              fieldLabel("rdy", catalogueText(46, 5, "Day of Week:")),
              "&nbsp;&nbsp;</b></td></tr><tr><td valign=top>"});
  // weekNames has to hold at least five labels, because its first five are paired with the five
  // week flags.
  genMultiSelect(5, "rnf", std::span<const std::uint8_t>(weeks, 5), weekNames.first(5),
                 std::span(kDigitValues).first(5), 1);
  replyWrite("</td><td valign=top>");
  genMultiSelect(7, "rdy", std::span<const std::uint8_t>(days, 7), WeekdayNames().first(7),
                 kWeekdayValues, 1);
  replyWrite("</td></tr></table>");
}

}  // namespace

// Turns the stored masks and flags into the sets and small numbers that the radio buttons and
// lists work with. A null item gives a nonrecurring picture whose other fields keep their
// defaults. Kinds outside the weekly pair and the monthly to yearly range get no days or weeks,
// but the non-workday rule is still read for them.
std::unique_ptr<RepeatForm> repeatRuleToForm(const Event* item) {
  auto form = std::make_unique<RepeatForm>();
  if (item == nullptr) {
    form->kind = REPEAT_NONE;
    return form;
  }
  const RepeatRule& rule = item->repeat;
  form->kind = rule.type;
  // Taken as unsigned so that bit 31, which stands for the last day of the month, is handled like
  // the other bits.
  const auto dayMask = static_cast<std::uint32_t>(rule.dayMask);
  if (rule.type == REPEAT_WEEKLY || rule.type == REPEAT_BIWEEKLY) {
    maskToUserSet(dayMask, &form->days, false);
  } else if (rule.type >= REPEAT_MONTHLY && rule.type <= REPEAT_YEARLY) {
    // The same mask holds dates or weekdays; REPEAT_DATES, tested next, tells which. With dates
    // the weeks stay empty, since weekMask is read only for the nth modes.
    maskToUserSet(dayMask, &form->days, false);
    if ((rule.flags & REPEAT_DATES) != 0) {
      form->nthMode = 2;
    } else {
      form->nthMode = (rule.flags & REPEAT_LAST) != 0 ? 1 : 0;
      // The cast to 16 bits keeps bits 16 to 31 clear even if weekMask is negative, so no stray
      // weeks enter the set.
      maskToUserSet(static_cast<std::uint16_t>(rule.weekMask), &form->weeks, false);
    }
  }
  const bool previous = (rule.flags & REPEAT_PREVIOUS) != 0;
  const bool next = (rule.flags & REPEAT_NEXT) != 0;
  // Two flags encode four choices: both set give 1 (nearest), previous alone 2, next alone 3,
  // neither 0. The numbers are the radio values genNonWorkdayRule writes.
  form->nonWorkdayRule = previous && next ? 1 : previous ? 2 : next ? 3 : 0;
  return form;
}

// Adds a span to one part of the start date and lets NormalizeDate carry the excess. A weekly
// series with a day value of 20 reaches 76, which is then carried into later months. The spans
// counted in days are whole weeks (56 is 8, 364 is 52, 1820 is 260), so such a series ends on the
// weekday it started on. A kind without a case leaves the end equal to the start.
void defaultSeriesEnd(EventForm* form) {
  int year = form->seriesStart.year;
  int month = form->seriesStart.month;
  int day = form->seriesStart.day;
  switch (form->recurrenceKind) {
    case REPEAT_DAILY:
    case REPEAT_WORKDAY:
      day += 7;
      break;
    case REPEAT_WEEKLY:
    case REPEAT_BIWEEKLY:
      day += 56;
      break;
    case REPEAT_MONTHLY:
    case REPEAT_BIMONTHLY:
      month += 6;
      break;
    case REPEAT_QUARTERLY:
      day += 364;
      break;
    case REPEAT_HALFYEAR:
      day += 728;
      break;
    case REPEAT_YEARLY:
      day += 1820;
      break;
    default:
      break;
  }
  NormalizeDate(&year, &month, &day);
  // The braces take month, day, year, while NormalizeDate takes year, month, day; mixing up the
  // two orders would still compile.
  form->seriesEnd = {month, day, year};
}

void fillSeriesDates(EventForm* form, Event* item) {
  // A day of -1 marks series dates that were never set; with any other value the form's dates
  // stand and the item is not touched. Past this test the function may change the item's repeat
  // type as well as the form.
  if (form == nullptr || item == nullptr || form->seriesStart.day != -1) return;
  // The item takes the kind chosen in this edit, so that its default series
  // end is that of the kind; an item whose kind was not chosen keeps its own.
  if (form->recurrenceKind >= REPEAT_NONE && form->recurrenceKind <= REPEAT_YEARLY)
    item->repeat.type = static_cast<std::int8_t>(form->recurrenceKind);
  std::int32_t from = item->seriesStart;
  // Sources in order: the item's series start, then the form's own start date, then the item's
  // start. The middle case returns early, because the end is then derived from the form alone.
  if (from == TIME_UNSET) {
    if (form->start.month != -1) {
      form->seriesStart = form->start;
      // seriesStart has to be assigned first, as the default end is counted from it.
      defaultSeriesEnd(form);
      return;
    }
    from = item->start.seconds;
  }
  int year = 0;
  int month = 0;
  int day = 0;
  TimeToDate(&from, &year, &month, &day);
  form->seriesStart = {month, day, year};
  // A stored end wins. Otherwise seriesEnd(item) works one out, which is why the chosen kind was
  // put into the item above.
  const std::int32_t end = item->seriesEnd != TIME_UNSET ? item->seriesEnd : seriesEnd(item);
  TimeToDate(&end, &year, &month, &day);
  form->seriesEnd = {month, day, year};
}

const char* recurrenceKindLabel(int kind) {
  const LabelTable names = RecurrenceNames();
  // The table's size is tested besides the kind, so a table with fewer names than kinds leads to
  // the fallback label and not to a read past its end.
  if (kind >= 0 && kind <= REPEAT_YEARLY && static_cast<std::size_t>(kind) < names.size())
    return names[static_cast<std::size_t>(kind)];
  return catgets(processCatalogue(), 45, 20, "Nonrecurring");
}

// Supplies the date from which the blocks preset an empty list. A month of -1 marks a form without
// a start date. With no item either, time 0 is converted, so callers still get a date to work
// with.
void formReferenceDate(WebRequest* request, int* year, int* month, int* day) {
  const EventForm* form = request->eventForm.get();
  if (form != nullptr && form->start.month != -1) {
    *year = form->start.year;
    *month = form->start.month;
    *day = form->start.day;
    return;
  }
  const Event* item = itemUnderEdit(request);
  const std::int32_t start = item != nullptr ? item->start.seconds : 0;
  TimeToDate(&start, year, month, day);
}

// The old content is dropped first, so the result depends on the mask alone. Mask 5 has bits 0 and
// 2 and gives {0, 2}, or {1, 3} with plusOne. The set passed in is also the one returned.
UserSet* maskToUserSet(std::uint32_t mask, UserSet* set, bool plusOne) {
  freebits(set);
  for (int i = 0; i < 32; ++i)
    if ((mask >> i) & 1U) setbit(set, plusOne ? i + 1 : i);
  return set;
}

// Going through signed char gives the same number whether or not plain char is signed: byte 0xE9
// yields -23 everywhere. An empty text yields 0, just as null does.
int firstCharOf(const char* text) {
  return text != nullptr ? static_cast<int>(static_cast<signed char>(*text)) : 0;
}

void genIntervalChooser(RepeatForm* rule) {
  replyWrite({"<table cellspacing=0 cellpadding=0>\n<tr><td><br>\n<b>",
              fieldLabel("riv", catalogueText(45, 19, "Select Recursion Interval:")),
              "&nbsp;&nbsp;</b><br>\n</td></tr></table>\n"
              "<table cellspacing=0 cellpadding=0><tr><td>"});
  // rule->kind serves directly as the position to select, which works because names and values
  // both stand in the order of the kinds.
  genSelect("riv", rule->kind, RecurrenceNames().first(10), kDigitValues, 1);
  replyPrintf(
      "</td></tr><tr><td align=center>"
      "<input vspace=7 type=image src=\"%s/setrecur.gif\" %s name=er border=0><br>\n"
      "</td></tr></table>",
      iconPath(), imageAlt("setrecur.gif"));
}

// Reads the dates straight from the form, so fillSeriesDates must have run before; until then the
// day may still be the -1 mark.
void genSeriesDatePickers(WebRequest* request) {
  const EventForm& form = *request->eventForm;
  replyWrite({"<table cellpadding=0 cellspacing=0 border=0><tr><td>",
              fieldHeading("rsm", 46, 1, "Start Date:")});
  genDatePickerFromDate(form.seriesStart.month, form.seriesStart.day, form.seriesStart.year, "rsm",
                        "rsd", "rsy");
  replyWrite({"<br>\n", fieldHeading("rem", 46, 3, "End Date:")});
  genDatePickerFromDate(form.seriesEnd.month, form.seriesEnd.day, form.seriesEnd.year, "rem", "red",
                        "rey");
  replyWrite("</td></tr></table>");
}

void genRecDayOfWeek(RepeatForm* rule, WebRequest* request) {
  genComment("BEGIN genRecDayOfWeek");
  std::uint8_t flags[7] = {};
  // With no weekday in the rule, the weekday of the reference date is shown as chosen. The preset
  // lives in the local flags only; rule->days stays empty.
  if (countbits(&rule->days) == 0) {
    int year = 0;
    int month = 0;
    int day = 0;
    formReferenceDate(request, &year, &month, &day);
    const int weekday = DayOfWeekOfDate(year, month, day);
    if (weekday >= 0 && weekday < 7) flags[weekday] = 1;
  } else {
    for (int i = 0; i < 7; ++i) flags[i] = testbit(&rule->days, i) ? 1 : 0;
  }
  replyWrite(
      {"<table cellspacing=0 cellpadding=0 width=\"100%\">"
       "<tr><td valign=top align=left width=\"30%\"><table cellspacing=0 cellpadding=0>\n"
       "<tr><td align=left>\n",
       fieldHeading("rdy", 46, 5, "Day of Week:"), "</td></tr><tr><td align=left>"});
  genMultiSelect(7, "rdy", flags, WeekdayNames().first(7), kWeekdayValues, 1);
  // Closes its own cell but leaves the row and the outer table open, so that genNonWorkdayRule can
  // add its cell beside it. genRecurringTab writes the closing tags.
  replyWrite("</td></tr></table></td>");
  genComment("END genRecDayOfWeek");
}

// An unset mode is settled in the rule itself, not just on the page, because genRecNth then
// switches on it and genRecurringTab copies it back to the form.
void genNthCriteria(RepeatForm* rule) {
  if (rule->nthMode == RECURRENCE_UNSET) rule->nthMode = 2;
  struct Choice {
    int value;
    int message;
    const char* english;
    Markup after;
  };
  // The order on the page differs from the order of the values, so each row carries its own value.
  // The value, not the row's position, is compared with nthMode.
  static const Choice kChoices[] = {
      {2, 9, "Day of month", "<br>\n"},
      {0, 10, "From beginning of month\n", Markup()},
      {1, 11, "From end of month", "<br>\n"},
  };
  replyWrite({"<table cellspacing=0 cellpadding=0><tr><td align=left>",
              blockHeading(49, 8, "Select Criteria:"), "\n</td></tr>"});
  for (const Choice& c : kChoices)
    replyPrintf(
        "<tr><td align=left><label><input type=radio name=\"rfm\" "
        "value=%d%s>%s</label>%s</td></tr>",
        c.value, rule->nthMode == c.value ? " checked" : "",
        catalogueText(49, c.message, c.english), c.after);
  replyPrintf(
      "<tr><td align=center><input type=image src=\"%s/setcrit.gif\" %s border=0 name=er>\n"
      "</td></tr></table>",
      iconPath(), imageAlt("setcrit.gif"));
}

// The flags follow RepeatForm's days: index 0 is the first day and index 31 the last day of the
// month, hence 32 entries. With none set, the reference day is marked in the caller's array,
// provided it is a valid index.
void genDayOfMonthChoice(std::uint8_t flags[32], WebRequest* request) {
  replyWrite({"<table><tr><td valign=bottom><b>",
              fieldLabel("rdy", catalogueText(46, 6, "Day of Month:")),
              "&nbsp;&nbsp;</b></td></tr><tr><td valign=top>"});
  bool any = false;
  for (int i = 0; i < 32; ++i) any |= flags[i] != 0;
  if (!any) {
    int year = 0;
    int month = 0;
    int day = 0;
    formReferenceDate(request, &year, &month, &day);
    if (day >= 0 && day < 32) flags[day] = 1;
  }
  genDayMultiSelect(std::nullopt, "rdy", std::span<const std::uint8_t>(flags, 32), 5, 1);
  replyWrite("</td></tr></table>");
}

void genNthFromBeginning(std::uint8_t days[7], std::uint8_t weeks[5], WebRequest* request) {
  int year = 0;
  int month = 0;
  int day = 0;
  formReferenceDate(request, &year, &month, &day);
  // A day value of 14 gives 14 / 7 = 2, the third week entry. The five entries cover day values up
  // to 34, so a real date fits.
  genNthLists(days, weeks, day / 7, DayOfWeekOfDate(year, month, day), OrdinalNames());
}

void genNthFromEnd(std::uint8_t days[7], std::uint8_t weeks[5], WebRequest* request) {
  int year = 0;
  int month = 0;
  int day = 0;
  formReferenceDate(request, &year, &month, &day);
  // Counts the days left after the reference date. In a month of 31 days, day value 30 gives 0 / 7
  // = 0, the last week, and day value 14 gives 16 / 7 = 2, the third week from the end.
  genNthLists(days, weeks, (DaysInMonth(year, month) - 1 - day) / 7,
              DayOfWeekOfDate(year, month, day), FromLastOrdinalNames());
}

void genRecNth(RepeatForm* rule, WebRequest* request) {
  genComment("begin genRecNth");
  // The sets are unpacked into local arrays, so presets made by the mode functions show on the
  // page without entering the rule.
  std::uint8_t weeks[5] = {};
  // 32 entries for the day of month mode; the nth modes use the first seven as weekdays.
  std::uint8_t days[32] = {};
  for (int i = 0; i < 5; ++i) weeks[i] = testbit(&rule->weeks, i) ? 1 : 0;
  for (int i = 0; i < 32; ++i) days[i] = testbit(&rule->days, i) ? 1 : 0;
  replyWrite(
      "<table cellpadding=0 cellspacing=0 width=\"100%\"><tr>"
      "<td rowspan=2 valign=top width=\"30%\">");
  // Must come before the switch: it turns an unset mode into 2, which otherwise would match no
  // case and leave the middle cell empty.
  genNthCriteria(rule);
  replyWrite("</td><td valign=top align=center width=\"25%\">");
  switch (rule->nthMode) {
    case 1:
      genNthFromEnd(days, weeks, request);
      break;
    case 0:
      genNthFromBeginning(days, weeks, request);
      break;
    case 2:
      genDayOfMonthChoice(days, request);
      break;
    default:
      break;
  }
  replyWrite("</td>");
  genComment("end of genRecNth");
}

void genNonWorkdayRule(RepeatForm* rule, const char* kindWord) {
  replyWrite("<td valign=center align=center width=\"45%\">\n<table>\n<tr><td valign=bottom>");
  // A string_view may not be built from a null pointer, so null is treated as an empty word.
  const std::string_view word = kindWord != nullptr ? kindWord : "";
  struct Heading {
    int kindMessage;
    const char* kindEnglish;
    int message;
    const char* english;
  };
  static constexpr Heading kHeadings[] = {
      {1, "Meeting", 1, "Meetings on Non-Workdays:"},
      {2, "Task", 2, "Tasks on Non-Workdays:"},
      {3, "Reminder", 3, "Reminders on Non-Workdays:"},
  };
  // The word is compared with the catalogue's translated kind names, not with fixed English. A
  // word that matches none of them leaves out the heading, but the choices still follow.
  for (const Heading& h : kHeadings)
    if (word == catgets(processCatalogue(), 61, h.kindMessage, h.kindEnglish))
      replyWrite({blockHeading(49, h.message, h.english), "\n"});
  replyWrite("</td></tr><tr><td valign=top>");
  // Settled in the rule so that one button is always checked and genRecurringTab can hand the
  // value back to the form.
  if (rule->nonWorkdayRule == RECURRENCE_UNSET) rule->nonWorkdayRule = 0;
  static constexpr const char* kLabels[] = {"Do not reschedule", "Reschedule on nearest workday",
                                            "Reschedule on previous workday",
                                            "Reschedule on next workday"};
  // The value also picks the text: value 3 reads message 4 + 3 = 7, the next workday. Labels and
  // messages must keep the order of the values.
  for (int value = 0; value < 4; ++value)
    replyPrintf("<label><input type=radio name=\"rrw\" value=\"%d\"%s>%s</label><br>\n", value,
                rule->nonWorkdayRule == value ? " checked" : "",
                catalogueText(49, 4 + value, kLabels[value]));
}

int genRecurringTab(WebRequest* request) {
  EventForm* form = request->eventForm.get();
  Event* item = itemUnderEdit(request);
  // The form's picture is used only once it holds a recurrence kind; until then the item's stored
  // rule is shown.
  const bool fromItem = form == nullptr || form->recurrenceKind == RECURRENCE_UNSET;
  std::unique_ptr<RepeatForm> rule = fromItem ? repeatRuleToForm(item) : repeatFormOf(*form);
  fillSeriesDates(form, item);
  genHidden("er", nullptr);
  const Markup line = "<b>" + catalogueText(45, 28, "Recursion Interval:") + "&nbsp;&nbsp;</b>" +
                      htmlEscape(recurrenceKindLabel(rule->kind));
  setEditorHeadingMode(HeadingMode::kRecurring);
  genEditorHeading(request, true, line);
  // The criteria the page shows: an unset one is shown as the day of month
  // (genNthCriteria), and the next request's decoder takes only 0-2.
  const int shownMode = rule->nthMode == RECURRENCE_UNSET ? 2 : rule->nthMode;
  genHidden("rpf", std::to_string(shownMode).c_str());
  // A nonrecurring item has no series, so only the interval chooser appears, without the date
  // pickers.
  if (rule->kind == REPEAT_NONE) {
    genIntervalChooser(rule.get());
  } else {
    replyWrite(
        "<table border=0 cellspacing=0 cellpadding=0 width=\"100%\">\n"
        "<tr><td valign=top align=left>\n");
    genIntervalChooser(rule.get());
    replyWrite("</td><td align=center valign=top>\n");
    genSeriesDatePickers(request);
    replyWrite("</td></tr></table>\n");
  }
  const char* kindWord = form != nullptr ? form->kindWord.c_str() : "";
  // Each case closes the table cells left open by the blocks it calls; a block added here has to
  // fit into that nesting.
  switch (rule->kind) {
    case REPEAT_NONE:
    case REPEAT_DAILY:
    case REPEAT_WORKDAY:
      replyWrite("</td></tr><tr><td>\n<br>\n<br>\n");
      break;
    case REPEAT_WEEKLY:
    case REPEAT_BIWEEKLY:
      replyWrite("</td></tr><tr><td valign=top>\n");
      genRecDayOfWeek(rule.get(), request);
      genNonWorkdayRule(rule.get(), kindWord);
      replyWrite("</td></tr></table></td></tr></table></td></tr>\n");
      break;
    case REPEAT_MONTHLY:
    case REPEAT_BIMONTHLY:
    case REPEAT_QUARTERLY:
    case REPEAT_HALFYEAR:
    case REPEAT_YEARLY:
      replyWrite("</td></tr><tr><td valign=top>\n");
      genRecNth(rule.get(), request);
      genNonWorkdayRule(rule.get(), kindWord);
      replyWrite("</table></td></tr></table></td></tr>\n");
      break;
    default:
      break;
  }
  // The form's own picture keeps what the blocks settled (an unset criteria
  // or non-workday rule shown as its default).
  if (!fromItem) {
    // The form cannot be null here, since fromItem is true without one. When the picture came from
    // the item, the form's fields stay unset and the next page starts from the item again.
    form->nthMode = rule->nthMode;
    form->nonWorkdayRule = rule->nonWorkdayRule;
  }
  return 0;
}

}  // namespace tallro::webagent
