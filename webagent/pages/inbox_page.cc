// Not built yet: an empty body until this page is written.
#include "webagent/pages/dialog_bodies.h"

namespace tallro::webagent {

int writeInBoxPage(WebRequest*) { return 0; }

}  // namespace tallro::webagent
