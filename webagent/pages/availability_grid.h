// The Participants tab's week grid of busy and free half hours: the seven
// days from Sunday to Saturday of the item's week against 25 half-hour rows
// from 06:00 to 18:30, red where a participant is busy, lime where all are
// free. It reflects the editor's unsaved values (the item under edit with
// the submitted form applied).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "webagent/core/markup.h"

namespace tallro {
struct Event;
}

namespace tallro::webagent {

struct WebRequest;

// Rows of the grid and their length.
inline constexpr int GRID_SLOT_COUNT = 25;
inline constexpr std::int32_t GRID_FIRST_SLOT = 21600;  // 06:00
inline constexpr std::int32_t GRID_SLOT_SECONDS = 1800;

void writeAvailabilityGrid(WebRequest* request);
// The week's busy-time computation for the item (its week from the Sunday).
void computeGridWeek(Event* item);
// The bordered table: the header row and the slot rows. sundayDay is the
// Sunday's day of month, counted from 1.
void writeGridTable(WebRequest* request, int sundayDay, Event* item);
void writeGridHeader(WebRequest* request, int sundayDay, Event* item);
void writeGridSlots(WebRequest* request);
// One slot row; start and end in seconds after midnight.
void writeSlotRow(const Markup& label, std::int32_t start, std::int32_t end);
// One row of cells, each label with the attribute of the same index (an
// index past the attributes has the empty attribute text).
void writeGridRow(std::span<const Markup> labels, std::span<const Markup> attributes);
// The 25 slot starts, and their row labels ("6am", "&nbsp;", "7am", ...).
std::vector<std::int32_t> newSlotStarts();
std::vector<Markup> newSlotLabels();
void freeSlotLabels(std::vector<Markup> labels);

}  // namespace tallro::webagent
