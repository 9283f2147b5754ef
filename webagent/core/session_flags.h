// The session's flag byte (query keys SFG, CFG, FLG), which pages carry from
// one request to the next.
#pragma once

#include <cstdint>

namespace tallro::webagent {

struct WebSession;

// The flag byte masked with `mask`; 0 without a session.
int testSessionFlag(const WebSession* session, std::uint8_t mask);

}  // namespace tallro::webagent
