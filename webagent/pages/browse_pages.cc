// Not built yet: an empty body until this page is written.
#include "webagent/pages/dialog_bodies.h"

namespace tallro::webagent {

int genBrowsePage(WebRequest*) { return 0; }
int genProxyPage(WebRequest*) { return 0; }
int genGoToPage(WebRequest*) { return 0; }

}  // namespace tallro::webagent
