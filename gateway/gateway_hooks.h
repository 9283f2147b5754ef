// The CGI gateway's answers to the library's hooks.
#pragma once

#include "runtime/hooks.h"

namespace tallro::gateway {

// The table webtaly installs at start-up.
ProgramHooks gatewayHooks();

}  // namespace tallro::gateway
