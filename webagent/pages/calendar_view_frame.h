// The frame of the daily, weekly and monthly calendar pages: toolbar,
// dashboard, the bar of years and months, and the schedule below.
//
// Declared ahead of the module: nothing calls it until it is built.
#pragma once

namespace tallro::webagent {

struct WebRequest;

// The body of page kinds 0-2; 0.
int writeCalendarView(WebRequest* request);

}  // namespace tallro::webagent
