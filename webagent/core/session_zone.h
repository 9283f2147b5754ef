// The time zone of a request. A query may name its zone (tzs); the agent sets
// TZ to it for that request and puts its own zone back before the next one.
#pragma once

#include <string_view>

namespace tallro::webagent {

// The query value that asks for the agent's own zone.
inline constexpr std::string_view AGENT_ZONE_NAME = "DEFAULT";

// True for a zone name or a POSIX TZ string: printable ASCII, not starting
// with "/" or ":", without "..". Anything else could make the C library read
// a file of the query's choosing as a zone.
bool isAcceptableZone(std::string_view zone);

// Remembers TZ as the process has it now (set or unset) as the agent's own
// zone. Start-up calls it; without that call the first restore remembers it.
void saveAgentZone();
// Puts the agent's own zone back into TZ.
void restoreAgentZone();
// AGENT_ZONE_NAME restores the agent's zone; an acceptable zone becomes TZ.
// 0 when applied, -1 (TZ unchanged) for a zone that is not acceptable.
int setSessionZone(std::string_view zone);

}  // namespace tallro::webagent
