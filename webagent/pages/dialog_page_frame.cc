// Not built yet: an empty frame until this page is written.
#include "webagent/pages/dialog_page_frame.h"

namespace tallro::webagent {

int genDialogPage(WebRequest*) { return 0; }
void genHiddenPasswordState(WebRequest*) {}

}  // namespace tallro::webagent
