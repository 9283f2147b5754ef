// Not built yet: an empty body until this page is written.
#include "webagent/pages/editor_buttons.h"

namespace tallro::webagent {

void genEditorButtons(WebRequest*) {}
void genEditorLegend(WebRequest*) {}
int genEditorMessageDialog(WebRequest*) { return 0; }
void genMessageDialogButtons(WebRequest*) {}
void genFindFreeTime(WebRequest*) {}

}  // namespace tallro::webagent
