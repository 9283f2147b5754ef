// The item editor's button row, legend, message dialog and free-time section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "webagent/core/markup.h"

namespace tallro::webagent {

struct WebRequest;

// OK (Aev for a new item, Mev for a stored one), Cancel (Cev), Delete (Dev,
// Title tab only) and Show/Hide Help under every editor tab.
void genEditorButtons(WebRequest* request);
void genEditorLegend(WebRequest* request);
// The body of the editor's message dialog (page kind 19); returns 0.
int genEditorMessageDialog(WebRequest* request);
// The dialog's buttons by its message kind: every kind that can be shown has
// a button that leads on; a question and a recurring-change choice add Cancel.
void genMessageDialogButtons(WebRequest* request);
// The free-time section of the Participants tab.
void genFindFreeTime(WebRequest* request);
void genFindFreeButton(WebRequest* request);
void genFoundSlot(WebRequest* request);
// Sets the meeting to the found slot (smt); nothing before a slot was found.
void genSetMeetingButton(WebRequest* request);
// The length of the form's time span as "1 hour, 30 minute".
Markup formatDuration(WebRequest* request);
void splitDuration(int seconds, int* days, int* hours, int* minutes, int* secs);

}  // namespace tallro::webagent
