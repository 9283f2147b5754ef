/*
 * Switches the process's TZ between the zone a query names and the agent's own, which agentZone
 * remembers. TZ belongs to the whole process, so each change is followed by zoneChanged, without
 * which cached offsets of the former zone would stay in use.
 */
#include "webagent/core/session_zone.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "runtime/time_value.h"
#include "runtime/time_zones.h"

namespace tallro::webagent {
namespace {

struct AgentZone {
  bool saved = false;
  bool set = false;  // TZ was in the environment
  std::string value;
};
AgentZone agentZone;

// The C library and the library's own caches read TZ again.
void zoneChanged() {
  tzset();
  ResetZoneOffset();
  resetzonecache();
}

}  // namespace

bool isAcceptableZone(std::string_view zone) {
  if (zone.empty() || zone.front() == '/' || zone.front() == ':') return false;
  if (zone.find("..") != std::string_view::npos) return false;
  for (const char c : zone) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void saveAgentZone() {
  const char* tz = std::getenv("TZ");
  agentZone.saved = true;
  agentZone.set = tz != nullptr;
  // The text is copied because a later setenv may invalidate the pointer from getenv.
  agentZone.value = tz != nullptr ? tz : "";
}

void restoreAgentZone() {
  if (!agentZone.saved) saveAgentZone();
  if (agentZone.set) {
    setenv("TZ", agentZone.value.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  zoneChanged();
}

int setSessionZone(std::string_view zone) {
  if (zone == AGENT_ZONE_NAME) {
    restoreAgentZone();
    return 0;
  }
  if (!isAcceptableZone(zone)) return -1;
  // The save must come before setenv, or the query's zone would be remembered as the agent's own.
  if (!agentZone.saved) saveAgentZone();
  setenv("TZ", std::string(zone).c_str(), 1);
  zoneChanged();
  return 0;
}

}  // namespace tallro::webagent
