// The web agent's inactivity limit (its -urlTimeout option): how long a
// session may stay idle before the next request must log in again.
#pragma once

#include <cstdint>

namespace tallro::webagent {

// Seconds; 0 (the default) sets no limit. A negative value is ignored.
void setUrlTimeout(std::int32_t seconds);
std::int32_t urlTimeout();

}  // namespace tallro::webagent
