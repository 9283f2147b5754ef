// The Participants tab's week grid of busy and free half hours.
#pragma once

namespace tallro::webagent {

struct WebRequest;

void writeAvailabilityGrid(WebRequest* request);

}  // namespace tallro::webagent
