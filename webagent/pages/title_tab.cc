// The Title tab of the item editor, and the heading and originator line the
// other tabs share.
#include "webagent/pages/title_tab.h"

#include <array>
#include <string>

#include "directory/pending_items.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_ranges.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/item_record.h"
#include "store/todo_states.h"
#include "webagent/core/database_names.h"
#include "webagent/core/image_labels.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/user_lookup.h"
#include "webagent/editor/editor_form_decoding.h"
#include "webagent/editor/event_form.h"
#include "webagent/editor/form_dates.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/date_time_pickers.h"
#include "webagent/pages/editor_tabs.h"
#include "webagent/pages/form_inputs.h"
#include "webagent/pages/hidden_fields.h"
#include "webagent/pages/html_text.h"

namespace tallro::webagent {
namespace {

// Holds for one heading: a tab sets it just before genEditorHeading, which puts it back to plain
// at its end. genOriginatorLine reads it too, to match the indentation of the title.
HeadingMode headingMode = HeadingMode::kPlain;

// "<b>label&nbsp;&nbsp;</b>" of a field.
Markup boldLabel(int set, int message, const char* english) {
  return "<b>" + catalogueText(set, message, english) + "&nbsp;&nbsp;</b>";
}

// Escaped because the path is placed inside quoted src attributes.
Markup icons() { return htmlEscape(iconPath()); }

// A local clock hour (0-23) on the 12-hour clock of the time pickers.
void toTwelveHour(int hour24, int minute, FormClock* clock) {
  // Hour 0 becomes 12 with pm 0, 12 stays 12 with pm 1, and 15 becomes 3 with pm 1.
  clock->pm = hour24 >= 12 ? 1 : 0;
  const int hour = hour24 % 12;
  clock->hour = hour == 0 ? 12 : hour;
  clock->minute = minute;
}

// The form's clock, first filled from the item's time when the form has no hour.
void timePicker(FormClock* clock, std::int32_t itemTime, const char* hourKey, const char* minuteKey,
                const char* pmKey) {
  // An hour of -1 marks a clock the form has not set. The item's time is written into the form
  // itself, so code that runs later for the same request finds a filled clock. A minute or half of
  // the day without an hour is overwritten.
  if (clock->hour == -1) {
    int hour = 0, minute = 0;
    TimeToClock(itemTime, &hour, &minute, nullptr);
    toTwelveHour(hour, minute, clock);
  }
  genTimePicker(clock->hour, clock->minute, clock->pm, hourKey, minuteKey, pmKey);
}

// The form's date when its month is set, else the local date of the item's time.
void datePicker(const FormDate& date, std::int32_t itemTime, const char* monthKey,
                const char* dayKey, const char* yearKey) {
  // The month alone decides. With -1 there, a day or year the form may hold is ignored and the
  // item's time supplies the whole date.
  if (date.month == -1)
    genDatePicker(itemTime, monthKey, dayKey, yearKey);
  else
    genDatePickerFromDate(date.month, date.day, date.year, monthKey, dayKey, yearKey);
}

// Two pickers side by side under their labels.
void pickerPair(WebRequest* request, const Markup& leftLabel, const Markup& rightLabel,
                void (*left)(WebRequest*), void (*right)(WebRequest*)) {
  replyPrintf("<table cellpadding=0 cellspacing=0><tr>\n");
  replyPrintf("<td>%s</td><td>%s</td>\n", leftLabel, rightLabel);
  replyPrintf("</tr><tr><td>\n");
  // The pickers write straight into the reply instead of returning markup, so they are passed as
  // functions and called exactly between the tags of their cells.
  left(request);
  replyPrintf("</td><td>\n");
  right(request);
  replyPrintf("</td></tr></table>\n");
}

// Whether a to-do counts as done is asked for the day the session shows and for its effective
// user, not for the present moment. genStatusRow uses the answer when the form has no status.
bool shownDayDone(const WebRequest* request, const Event* item) {
  const WebSession& s = *request->session;
  TimeRange day;
  DayRange(&day, s.shownYear, s.shownMonth, s.shownDay);
  return todoDoneByDay(day, item, s.effectiveUser) != 0;
}

}  // namespace

void setEditorHeadingMode(HeadingMode mode) { headingMode = mode; }
HeadingMode editorHeadingMode() { return headingMode; }

// Writes the tab from top to bottom: a row of icons, the shared heading, then the fields that suit
// the item's type. The hidden "ed" field is sent even when there is no item or form to show.
// Values come from the form where it has them, otherwise from the item, so input survives a change
// of tab. The result is 0 in every case.
int genTitleTab(WebRequest* request) {
  genHidden("ed", nullptr);
  Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return 0;
  const EventForm& form = *request->eventForm;
  const Markup root = icons();

  replyPrintf("<table border=0 cellpadding=0 cellspacing=0 width=\"100%%\">");
  replyPrintf("<tr><td valign=top width=\"90%%\">");
  static const std::array<Markup, 3> kKindIcons = {"meeting1.gif", "task1.gif", "remind1.gif"};
  // The range check guards the array index: types run from 1 to 3, so a to-do, type 2, takes entry
  // 1, "task1.gif". Another type gets no picture.
  if (item->type >= ITEM_EVENT && item->type <= ITEM_REMINDER)
    replyPrintf("<IMG SRC=\"%s/%s\" %s>", root, kKindIcons[item->type - 1],
                imageAlt(kKindIcons[item->type - 1].view()));
  replyPrintf("</td><td valign=top>");
  int recipient = 0;
  // The answer used here is the one written to recipient, which starts at 0. The paperclip button
  // appears only when the call sets it.
  eventPendingForUser(item, request->session->effectiveUser, &recipient);
  if (recipient)
    replyPrintf("<input type=image src=\"%s/papclip.gif\" %s name=ea border=0><br>\n", root,
                imageAlt("papclip.gif"));
  replyPrintf("</td><td valign=top>");
  // The button shows for an item that already repeats and also for a recurrence chosen in the form
  // but not yet stored in the item. A form kind of 0 or unset does not count.
  if (item->repeat.type != 0 ||
      (form.recurrenceKind != RECURRENCE_UNSET && form.recurrenceKind != 0))
    replyPrintf("<input type=image src=\"%s/recur.gif\" %s name=er border=0><br>\n", root,
                imageAlt("recur.gif"));
  replyPrintf("</td></tr></table>");

  // Set explicitly, so that a mode left over from another tab cannot change the icon and layout of
  // this heading.
  setEditorHeadingMode(HeadingMode::kPlain);
  genEditorHeading(request, false, Markup());

  const Markup startDate = fieldLabel("stm", boldLabel(46, 1, "Start Date:"));
  switch (item->type) {
    case ITEM_EVENT:
      genDateTimeGrid(request);
      replyPrintf("<hr>");
      genResponseRow(request);
      replyPrintf("<br><br>");
      break;
    case ITEM_TODO:
      replyPrintf("%s<br>", startDate);
      genStartDatePicker(request);
      replyPrintf("<br>");
      genDeadlineRow(request);
      // To-dos and reminders have no visible end picker here. The item's end date travels in
      // hidden fields under the same names, so the posted form carries an end date for them as
      // well.
      genHiddenItemEndDate(request);
      replyPrintf("<table vspace=10 cellspacing=0 cellpadding=0>");
      replyPrintf("<tr><td align=left>\n");
      genStatusRow(request);
      replyPrintf("</td></tr></table>");
      replyPrintf("<hr>");
      genPriorityRow(request);
      break;
    case ITEM_REMINDER:
      replyPrintf("%s<br>", startDate);
      genStartDatePicker(request);
      genHiddenItemEndDate(request);
      replyPrintf("<br>");
      break;
    default:
      break;
  }
  return 0;
}

// Draws the title, as an input field or as plain text, and the originator below it. The mode picks
// the icon and indentation and is used up by the call, so a tab that wants another mode has to set
// it before each heading.
void genEditorHeading(WebRequest* request, bool plainTitle, const Markup& extraLine) {
  const HeadingMode mode = headingMode;
  Event* item = itemUnderEdit(request);
  const EventForm* form = request != nullptr ? request->eventForm.get() : nullptr;
  const Markup root = icons();

  replyPrintf("<table cellspacing=0 cellpadding=0>");
  if (mode == HeadingMode::kRecurring) {
    // The icon cell spans two rows, the title and the originator. Both rows must therefore stay in
    // this table, directly after each other.
    replyPrintf("<tr><td rowspan=2 width=\"8%%\" align=left>\n");
    replyPrintf("<IMG SRC=\"%s/recur2.gif\" %s>\n", root, imageAlt("recur2.gif"));
    replyPrintf("</td><td width=\"92%%\" align=left>");
  } else if (mode == HeadingMode::kNotes) {
    replyPrintf("<tr><td rowspan=2 width=\"8%%\" align=left>");
    replyPrintf("<img src=\"%s/addnote.gif\" %s border=1>\n", root, imageAlt("addnote.gif"));
    replyPrintf("</td><td width=\"92%%\" align=left>");
  } else {
    replyPrintf("<tr><td>");
  }

  const std::string itemTitle = item != nullptr ? item->title : std::string();
  // Presence decides, not content: a title the user has cleared stays empty and does not fall back
  // to the item's title.
  const bool formTitle = form != nullptr && form->title.has_value();
  if (!plainTitle) {
    genTitleField(formTitle ? form->title->c_str() : itemTitle.c_str());
  } else {
    replyPrintf("%s%s&nbsp;&nbsp;</b>",
                mode == HeadingMode::kPlain ? Markup("<b>") : Markup("&nbsp;&nbsp;<b>"),
                catalogueText(46, 8, "Title:"));
    if (formTitle)
      replyPrintf("%s", *form->title);
    else
      replyPrintf("%s<br>\n", itemTitle);
  }

  replyPrintf("</td></tr><tr><td align=left>");
  if (item != nullptr) genOriginatorLine(item, request->session && !request->session->bun.empty());
  replyPrintf("</td></tr>");
  // In recurring mode the table is closed and a new one begun, so the extra line is not squeezed
  // into the columns set up by the icon cell.
  if (mode == HeadingMode::kRecurring) replyPrintf("</table><table cellspacing=0 cellpadding=0>");
  if (!extraLine.empty()) replyPrintf("<tr><td>%s</td></tr>", extraLine);
  replyPrintf("</table>");
  // Must come after genOriginatorLine, which reads the same variable to choose its indentation.
  // Resetting earlier would set the two lines out of line with each other.
  headingMode = HeadingMode::kPlain;
}

void genOriginatorLine(Event* item, bool browsing) {
  if (item == nullptr) return;
  std::string name;
  {
    // A user number has meaning within one database only. The name is therefore looked up from the
    // owned copy, with that copy's database made current.
    const Event* owned = evownedcopy(item);
    dbdom* database = owned->database.empty() ? nullptr : findDatabaseByName(owned->database);
    if (database != nullptr) {
      CurrentDomainScope scope(database);
      name = shownUserName(owned->owner);
    } else {
      // Without a known database for the owned copy, the item's own owner number is used, in the
      // home database when browsing and in the main one otherwise. The name is held in a string,
      // so it remains valid after the scope has switched back.
      CurrentDomainScope scope(browsing ? homedbdom() : maindbdom());
      name = shownUserName(item->owner);
    }
  }
  replyPrintf("%s%s&nbsp;&nbsp;</b>%s<br>",
              headingMode == HeadingMode::kPlain ? Markup("<b>") : Markup("&nbsp;&nbsp;<b>"),
              catalogueText(45, 9, "Originator:"), name);
}

// Lays out start above end, with the date on the left, the time on the right and an empty column
// between them. The pickers write nothing without an item and a form, in which case the labels
// stand alone.
int genDateTimeGrid(WebRequest* request) {
  replyPrintf("<table cellpadding=0 cellspacing=0 width=\"90%%\"><tr>\n");
  replyPrintf("<td>%s</td>\n", fieldLabel("stm", boldLabel(46, 1, "Start Date:")));
  replyPrintf("<td width=\"30%%\"></td>\n");
  replyPrintf("<td>%s</td>\n", fieldLabel("shr", boldLabel(46, 2, "Start Time:")));
  replyPrintf("</tr><tr><td>\n");
  genStartDatePicker(request);
  replyPrintf("</td><td></td><td>\n");
  genStartTimePicker(request);
  replyPrintf("</td></tr><tr>\n");
  replyPrintf("<td>%s</td>\n", fieldLabel("etm", boldLabel(46, 3, "End Date:")));
  replyPrintf("<td></td>\n");
  replyPrintf("<td>%s</td>\n", fieldLabel("ehr", boldLabel(46, 4, "End Time:")));
  replyPrintf("</tr><tr><td>\n");
  genEndDatePicker(request);
  replyPrintf("</td><td></td><td>\n");
  genEndTimePicker(request);
  replyPrintf("</td></tr></table>\n");
  // Follows the pickers, which may have filled empty form clocks from the item. The hidden record
  // then describes the same times the user sees.
  genOfferedTimes(request);
  return 0;
}

void genStartDatePicker(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return;
  datePicker(request->eventForm->start, item->start.seconds, "stm", "std", "sty");
}

// An end date in another month than the start is the end's own: the end's
// month decides whether the form or the item gives it. A meeting's end date
// the user left as offered shows the one that follows its start.
void genEndDatePicker(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return;
  const EventForm& form = *request->eventForm;
  datePicker(item->type == ITEM_EVENT ? meetingEndDate(form) : form.end, item->end.seconds, "etm",
             "etd", "ety");
}

void genStartTimePicker(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return;
  // Passes the form's clock by address, since timePicker may fill it. genEndTimePicker does the
  // same with the end clock.
  timePicker(&request->eventForm->startClock, item->start.seconds, "shr", "smn", "sap");
}

void genEndTimePicker(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return;
  timePicker(&request->eventForm->endClock, item->end.seconds, "ehr", "emn", "eap");
}

int responseIndex(const Event* item, std::int32_t user, std::int16_t formResponse) {
  // A choice made in the form wins over the stored answer, and -1 means none was made. The result
  // is an index into ResponseChoices, so these numbers depend on the order of that list.
  if (formResponse != -1) return formResponse;
  const bool yes = testbit(&item->accepted, user) != 0;
  const bool no = testbit(&item->declined, user) != 0;
  // Tested before the other sets, so an uninterested user gets 3 even with an accepted or declined
  // bit still set. Both bits together give 2, accepted alone 0, declined alone 1, and no bit at
  // all 4.
  if (testbit(&item->uninterested, user)) return 3;
  if (yes && no) return 2;
  if (yes) return 0;
  if (no) return 1;
  return 4;
}

void genResponseRow(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return;
  const int index =
      responseIndex(item, request->session->effectiveUser, request->eventForm->response);
  genRadioGroup(boldLabel(50, 8, "Response:"), "rsp", ResponseChoices(), index);
  replyPrintf("<br>\n");
}

void genDeadlineRow(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return;
  const EventForm& form = *request->eventForm;
  const bool hasDeadline = item->deadline != TIME_UNSET;
  replyPrintf("%s<br>", fieldLabel("dmn", boldLabel(45, 5, "Deadline:")));
  // The picker needs some date to show, so an item without a deadline offers its start date. That
  // does not switch the deadline on; the radio group below decides that.
  if (form.deadline.month == -1)
    genDatePicker(hasDeadline ? item->deadline : item->start.seconds, "dmn", "ddy", "dyr");
  else
    genDatePickerFromDate(form.deadline.month, form.deadline.day, form.deadline.year, "dmn", "ddy",
                          "dyr");
  // An explicit 0 in the form switches the deadline off, and -1 leaves the choice to the item.
  // With deadlineOn 1 and no stored deadline the result is on, index 0; with -1 and no stored
  // deadline it is off, index 1.
  const bool off = (form.deadlineOn == -1 && !hasDeadline) || form.deadlineOn == 0;
  genRadioGroup(Markup(), "dof", OnOffChoices(), off ? 1 : 0);
  replyPrintf("<br>");
}

// Sends the start and end now on show back in the hidden "ofd" field. When the form returns, a
// comparison with it tells an end date the user left alone from one the user picked. This is done
// for meetings only.
void genOfferedTimes(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || item->type != ITEM_EVENT || !request->eventForm) return;
  const EventForm& form = *request->eventForm;
  OfferedTimes offered = form.offered;
  // True when the form has a full end date and an earlier offer, and the two differ, so the user
  // chose the end. The earlier offer is then sent on unchanged; a fresh one would equal the chosen
  // date and make it look untouched on the next round.
  const bool ownEnd =
      dateComplete(form.end) && !offeredTimesText(form.offered).empty() && !endDateAsOffered(form);
  if (!ownEnd) {
    // As the pickers show them: the form's values, else the item's.
    const auto date = [](const FormDate& given, std::int32_t seconds) {
      if (given.month != -1) return given;
      FormDate shown;
      TimeToDate(&seconds, &shown.year, &shown.month, &shown.day);
      return shown;
    };
    const auto minute = [](const FormClock& given, std::int32_t seconds) {
      // Minutes since midnight: 3:30 pm gives 15 * 60 + 30 = 930, the same as an item time of
      // 15:30. An incomplete clock falls back to the item as a whole.
      if (clockComplete(given)) return hour24(given) * 60 + given.minute;
      int hour = 0, minutes = 0;
      TimeToClock(seconds, &hour, &minutes, nullptr);
      return hour * 60 + minutes;
    };
    offered.startDate = date(form.start, item->start.seconds);
    offered.startMinute = minute(form.startClock, item->start.seconds);
    // Takes meetingEndDate and not form.end, the same source as genEndDatePicker, so the recorded
    // end matches the one displayed.
    offered.endDate = date(meetingEndDate(form), item->end.seconds);
    offered.endMinute = minute(form.endClock, item->end.seconds);
  }
  const std::string text = offeredTimesText(offered);
  if (!text.empty()) genHidden("ofd", text.c_str());
}

void genHiddenItemEndDate(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr) return;
  int year = 0, month = 0, day = 0;
  TimeToDate(&item->end.seconds, &year, &month, &day);
  // The names the decoder reads the month back by.
  const LabelTable months = monthNames();
  // Guards the lookup in the label table. With a month outside it, "etm" is left out while day and
  // year are still sent.
  if (month >= 0 && static_cast<std::size_t>(month) < months.size())
    genHidden("etm", months[static_cast<std::size_t>(month)]);
  // Stored days count from 0 and years from 1900, but the form fields hold what a person would
  // read: day 0 and year 124 are sent as "1" and "2024".
  genHidden("etd", std::to_string(day + 1).c_str());
  genHidden("ety", std::to_string(year + 1900).c_str());
}

void genStatusRow(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return;
  const std::int16_t status = request->eventForm->status;
  // A status of -1 means the form says nothing, and the item's state on the shown day is used;
  // other values count as completed unless 0. One of the two buttons is thus always checked.
  const bool completed = status != -1 ? status != 0 : shownDayDone(request, item);
  replyPrintf("%s", boldLabel(45, 6, "Status:"));
  replyPrintf("<label><input type=radio name=\"isc\" value=1%s>%s</label>&nbsp;&nbsp;&nbsp;\n",
              completed ? " checked" : "", catalogueText(45, 7, "Completed"));
  replyPrintf("<label><input type=radio name=\"isc\" value=0%s>%s</label>&nbsp;&nbsp;&nbsp;\n",
              completed ? "" : " checked", catalogueText(45, 8, "Incomplete"));
}

void genPriorityRow(WebRequest* request) {
  const Event* item = itemUnderEdit(request);
  if (item == nullptr || !request->eventForm) return;
  int index = request->eventForm->priority;
  // The form keeps the index of the choice, while the item keeps a priority value that has to be
  // mapped: -1 gives 0, 0 gives 1, and any other value gives 2.
  if (index == -1) index = item->priority == -1 ? 0 : item->priority == 0 ? 1 : 2;
  genRadioGroup(boldLabel(43, 3, "Priority:"), "pri", PriorityChoices(), index);
}

// Uses the same field names as genDateTimeGrid, so the two must not appear in one form, or the
// dates would be posted twice. The same goes for genTimeRangeRow and the clock fields.
void genDateRangeRow(WebRequest* request) {
  pickerPair(request, fieldLabel("stm", boldLabel(46, 1, "Start Date:")),
             fieldLabel("etm", boldLabel(46, 3, "End Date:")), genStartDatePicker,
             genEndDatePicker);
}

void genTimeRangeRow(WebRequest* request) {
  pickerPair(request, fieldLabel("shr", boldLabel(46, 2, "Start Time:")),
             fieldLabel("ehr", boldLabel(46, 4, "End Time:")), genStartTimePicker,
             genEndTimePicker);
}

// Gives a new item its times on the day the session shows, which need not be today. The item's
// type has to be set beforehand, as it selects the range. To-dos and reminders take a fixed span
// of that day.
void setNewItemDefaultTimes(WebSession* session, Event* item) {
  if (session == nullptr || item == nullptr) return;
  const int year = session->shownYear, month = session->shownMonth, day = session->shownDay;
  TimeRange range;
  if (item->type == ITEM_TODO) {
    Range11To12(&range, year, month, day);
  } else if (item->type == ITEM_REMINDER) {
    Range6To12(&range, year, month, day);
  } else {
    const std::int32_t now = static_cast<std::int32_t>(clockNow());
    int hour = 0;
    TimeToClock(now, &hour, nullptr, nullptr);
    // A meeting starts at the current hour with the minutes dropped and lasts one hour: at 14:35
    // it gets 14:00 to 15:00 on the shown day. From 23:00 on the end is requested as hour 24, so
    // MakeTimeValue has to cope with that value.
    MakeTimeValue(&range.start, year, month, day, hour, 0, 0);
    MakeTimeValue(&range.end, year, month, day, hour + 1, 0, 0);
  }
  item->start = range.start;
  item->end = range.end;
}

}  // namespace tallro::webagent
