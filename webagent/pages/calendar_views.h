// The schedule of the calendar pages: the view proper (one day's meetings as
// a table, a week as a grid of six day cells, a month as a calendar), then the
// tasks and reminders of the shown day, each section closed by a jump bar.
// The items come from the view cache, filled once for the range of the view;
// when it cannot be filled the page says that the server did not answer,
// never shows a day without items.
#pragma once

#include <cstdint>

namespace tallro {
struct BusyDayMap;
}

namespace tallro::webagent {

struct WebRequest;
struct WebSession;

// The message shown in place of a schedule whose items could not be fetched.
void writeServerFailure();
// The schedule of page kinds 0, 1 and 2.
void writeSchedule(WebRequest* request);
// One section of one day: itemKind 1 meetings, 2 tasks, 3 reminders.
void writeDaySection(const WebRequest& request, int year, int month, int day, int itemKind);
// The title bar of a section and the opening of its table, whose header row
// the caller completes; viewKind 0 day, 1 week, 2 month.
void writeSectionBar(const WebSession& session, int year, int month, int day, int itemKind,
                     int viewKind);
// The weekly grid of the week holding the date: Monday to Friday and a shared
// Saturday and Sunday cell.
void writeWeekGrid(const WebRequest& request, int year, int month, int day);
// The monthly view (mini 0) with the meetings of each day, or a dashboard
// mini calendar (mini 1) with the days in `map` that wait for the shown user
// in bold (no map: none bold).
void writeMonthCalendar(const WebRequest& request, int year, int month, int day, std::uint8_t mini,
                        const BusyDayMap* map);

}  // namespace tallro::webagent
