// Working hours: the working day each permission record carries, the table of
// them a server sends in network byte order, and the working window a meeting
// has in common for its invitees.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/time_value.h"

namespace tallro {

struct dbdom;
struct Event;

// One row of the working-hours table (12 bytes on the wire).
struct WorkHoursEntry {
  std::int32_t user = -1;           // owner's user index
  std::int32_t start = TIME_UNSET;  // seconds of the work start time value
  std::int32_t end = TIME_UNSET;    // seconds of the work end time value
};
static_assert(sizeof(WorkHoursEntry) == 12, "sent as 12 bytes");

// Installs `table` as the domain's in place of the old one; an empty table
// leaves none.
void setWorkHoursTable(dbdom* d, std::vector<WorkHoursEntry> table);

// The user's row of the domain's table, or nullptr.
const WorkHoursEntry* FindWorkHours(const dbdom* d, std::int32_t user);
// The user's working day: the record's own times when both are set, else the
// row a server sent, else today 08:00 to 17:00.
TimeRange GetTodayWorkHours(dbdom* d, std::int32_t user);
// The window of the given day (DateTriple) inside every invitee's working day;
// invitees without working hours count as 08:00 to 17:00. When no invitee has
// working hours, 08:00 to 17:00. An inverted window is returned as it is.
TimeRange CommonWorkHours(const Event* item, int year, int month, int day);

// One row per record of the domain's table, in table order, in network byte
// order; empty for an empty table.
std::vector<WorkHoursEntry> WorkHoursToNet(const dbdom* d);
// The `count` rows of a received table in host byte order; empty for no array
// or count 0.
std::vector<WorkHoursEntry> WorkHoursFromNet(const WorkHoursEntry* table, std::uint16_t count);

}  // namespace tallro
