// The web agent's inactivity limit (its -urlTimeout option): how long a
// session may stay idle before the next request must log in again. A
// session's last activity is its stamp time; the session set-up checks it and
// moves it on for every request it lets through.
#pragma once

#include <cstdint>
#include <string>

#include "webagent/core/markup.h"

namespace tallro::webagent {

struct WebSession;

// Seconds; 0 (the default) sets no limit. A negative value is ignored.
void setUrlTimeout(std::int32_t seconds);
std::int32_t urlTimeout();

// True when the session's stamp time is at most urlTimeout() seconds before
// now (and not after it). *elapsed: now - stamp time, 0 when there is no stamp.
bool withinInactivityLimit(const WebSession& session, std::int64_t* elapsed);
// 0 without a limit; else, within the limit, the stamp moves to now and 0;
// else the session is refused: SESSION_ERROR_MESSAGE with inactivityText.
int checkInactivity(WebSession& session);
// With a limit set, the stamp time becomes now.
void refreshSessionStamp(WebSession& session);

// The refusal of a session idle for `elapsed` seconds against a limit of
// `limit` seconds, as HTML: with the minutes of both when 0 < elapsed < one
// year, else with the limit alone (no stamp, a stamp in the future, or one a
// year old).
Markup inactivityText(std::int64_t elapsed, std::int64_t limit);

}  // namespace tallro::webagent
