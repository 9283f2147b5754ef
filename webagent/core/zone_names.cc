#include "webagent/core/zone_names.h"

#include <optional>
#include <string>
#include <string_view>

namespace tallro::webagent {
namespace {

struct ZoneRow {
  std::string_view standard;
  std::string_view daylight;  // empty: the zone has no daylight-saving name
  int minutesWest;
};

constexpr ZoneRow kZones[] = {
    {"MET", "MET DST", -60}, {"EET", "EET DST", -120}, {"AST", "ADT", 240},  {"EST", "EDT", 300},
    {"CST", "CDT", 360},     {"MST", "MDT", 420},      {"PST", "PDT", 480},  {"GMT", "", 0},
    {"WET", "WET DST", 0},   {"EST", "EST", -600},     {"CST", "CST", -570}, {"WST", "", -480},
    {"JST", "", -540},
};

// Each run of the name is cut at this length; the next run starts where the
// cut one stopped.
constexpr std::size_t kMaxRun = 127;

std::optional<std::string> zoneName;
int cachedOffset = kZoneOffsetNotComputed;

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of characters at *pos that `in` accepts, at most kMaxRun of them.
std::string_view takeRun(std::string_view text, std::size_t* pos, bool (*in)(char)) {
  const std::size_t start = *pos;
  while (*pos < text.size() && *pos - start < kMaxRun && in(text[*pos])) ++*pos;
  return text.substr(start, *pos - start);
}

int lookUp(std::string_view name) {
  std::size_t pos = 0;
  const std::string_view standard = takeRun(name, &pos, isLetter);
  takeRun(name, &pos, isDigit);
  const std::string_view daylight = takeRun(name, &pos, isLetter);
  for (const ZoneRow& row : kZones)
    if (row.standard == standard && row.daylight == daylight) return row.minutesWest * 60;
  return kZoneOffsetNotFound;
}

}  // namespace

void setZoneName(const char* name) {
  if (name)
    zoneName = name;
  else
    zoneName.reset();
  cachedOffset = kZoneOffsetNotComputed;
}

int zoneOffset() {
  if (cachedOffset == kZoneOffsetNotComputed && zoneName) cachedOffset = lookUp(*zoneName);
  return cachedOffset;
}

}  // namespace tallro::webagent
