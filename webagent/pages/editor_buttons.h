// The item editor's button row, legend, message dialog and free-time section.
#pragma once

namespace tallro::webagent {

struct WebRequest;

void genEditorButtons(WebRequest* request);
void genEditorLegend(WebRequest* request);
// The body of the editor's message dialog (page kind 19); returns 0.
int genEditorMessageDialog(WebRequest* request);
void genMessageDialogButtons(WebRequest* request);
// The free-time section of the Participants tab.
void genFindFreeTime(WebRequest* request);

}  // namespace tallro::webagent
