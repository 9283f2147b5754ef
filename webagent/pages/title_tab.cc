// Not built yet: an empty body until this page is written.
#include "webagent/pages/editor_tabs.h"

namespace tallro::webagent {

int genTitleTab(WebRequest*) { return 0; }
void genEditorHeading(WebRequest*, bool, const char*, EditorHeadingMode) {}
void genOriginatorLine(Event*, bool) {}

}  // namespace tallro::webagent
