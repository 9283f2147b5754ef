// The Title tab's pieces (its body, genTitleTab, and the heading shared with
// the other tabs are in editor_tabs.h). Each field shows the editor form's
// value and falls back to the item under edit when the form holds none.
#pragma once

#include <cstdint>

namespace tallro {
struct Event;
}

namespace tallro::webagent {

struct WebRequest;
struct WebSession;

// The meeting's start and end date and time table; returns 0.
int genDateTimeGrid(WebRequest* request);
// Month, day and year lists of the start (stm...) and end (etm...) dates.
void genStartDatePicker(WebRequest* request);
void genEndDatePicker(WebRequest* request);
// Hour, minute and am/pm lists; a form without the hour first takes the
// item's local clock time on the 12-hour clock.
void genStartTimePicker(WebRequest* request);
void genEndTimePicker(WebRequest* request);
// The effective user's reply as the "rsp" radio group (meetings).
void genResponseRow(WebRequest* request);
// The reply index: the form's when given, else the user's answer sets
// (3 uninterested, 2 maybe, 0 yes, 1 no, 4 none).
int responseIndex(const Event* item, std::int32_t user, std::int16_t formResponse);
// To-dos: the deadline picker with its on/off choice, the status and the
// priority.
void genDeadlineRow(WebRequest* request);
void genStatusRow(WebRequest* request);
void genPriorityRow(WebRequest* request);
// A meeting's start and end as the page offers them ("ofd", hidden): the ones
// the form came with while the user's own end date stands, else the ones its
// pickers show. The save tells by them whether the user set the end date.
void genOfferedTimes(WebRequest* request);
// To-dos and reminders show no end date: it travels hidden.
void genHiddenItemEndDate(WebRequest* request);
// Start and end pickers side by side under their labels.
void genDateRangeRow(WebRequest* request);
void genTimeRangeRow(WebRequest* request);
// A new item's times on the session's shown date: a meeting for the hour
// that has begun, a to-do 11:00-12:00, a reminder 06:00-12:00.
void setNewItemDefaultTimes(WebSession* session, Event* item);

}  // namespace tallro::webagent
