// A fixed table of zone names: a TZ-style name such as "EST5EDT" gives its
// offset from the names alone (the standard name before the digits and the
// daylight-saving name after them; the digits themselves are not read).
#pragma once

namespace tallro::webagent {

// Offsets of zoneOffset besides seconds west of UTC.
inline constexpr int kZoneOffsetNotComputed = -1;
inline constexpr int kZoneOffsetNotFound = -2;

// Remembers a copy of the name (null: none) and forgets the cached offset.
void setZoneName(const char* name);

// The offset of the remembered name in seconds west of UTC, computed on the
// first call after setZoneName and cached; kZoneOffsetNotFound when no row of
// the table has both names. Without a name the cached value as it is.
int zoneOffset();

}  // namespace tallro::webagent
