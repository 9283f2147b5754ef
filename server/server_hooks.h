// The calendar server's answers to the library's hooks.
#pragma once

#include "runtime/hooks.h"

namespace tallro::server {

// The table tallrod installs at start-up.
ProgramHooks serverHooks();

// The server's debug level (its "debuglevel" option); getDebugLevel answers it.
void setServerDebugLevel(int level);
int serverDebugLevel();

}  // namespace tallro::server
