// The frame of the daily, weekly and monthly calendar pages: a toolbar of
// image buttons, a dashboard with two mini month calendars around the title
// of the calendar shown and its day navigation, a bar of years and months,
// and the schedule below (calendar_views.h). Every link carries the session.
#pragma once

#include <cstdint>

namespace tallro::webagent {

struct WebRequest;
struct WebSession;

// The body of page kinds 0-2; 0.
int writeCalendarView(WebRequest* request);
// The ten toolbar cells for the shown date.
void writeToolbar(const WebSession& session);
// The mini calendars of the shown and the following month, with the days
// that wait for the shown user in bold, around the dashboard center.
void writeDashboard(const WebRequest& request);
// The calendar's title, the shown day, and the today, previous-day and
// next-day buttons (one day either way in every view).
void writeDashboardCenter(const WebRequest& request);
// Links to the shown date two years back and ahead and in every month.
void writeMonthBar(const WebRequest& request);
// The jump images to the anchors of the page; inBox adds the notes anchor,
// bottomAnchor puts the page's "bottom" anchor in front.
void writeJumpBar(std::uint8_t inBox, std::uint8_t bottomAnchor);

}  // namespace tallro::webagent
