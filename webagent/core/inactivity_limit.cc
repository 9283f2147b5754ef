#include "webagent/core/inactivity_limit.h"

namespace tallro::webagent {
namespace {
std::int32_t urlTimeoutSeconds = 0;
}  // namespace

void setUrlTimeout(std::int32_t seconds) {
  if (seconds >= 0) urlTimeoutSeconds = seconds;
}

std::int32_t urlTimeout() { return urlTimeoutSeconds; }

}  // namespace tallro::webagent
