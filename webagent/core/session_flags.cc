/*
 * Tests bits of the session's flag byte: flags 6, mask 4 gives 4.
 */
#include "webagent/core/session_flags.h"

#include "webagent/core/web_session.h"

namespace tallro::webagent {

int testSessionFlag(const WebSession* session, std::uint8_t mask) {
  return session != nullptr ? session->flags & mask : 0;
}

}  // namespace tallro::webagent
