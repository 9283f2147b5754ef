// Not built yet: an empty body until this page is written.
#include "webagent/pages/editor_tabs.h"

namespace tallro::webagent {

int genPermissionTab(WebRequest*) { return 0; }

}  // namespace tallro::webagent
