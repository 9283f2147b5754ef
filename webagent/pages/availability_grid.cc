// Not built yet: an empty body until this page is written.
#include "webagent/pages/availability_grid.h"

namespace tallro::webagent {

void writeAvailabilityGrid(WebRequest*) {}

}  // namespace tallro::webagent
