// The web agent's answers to the library's hooks, and the hooks that only the
// web agent's own code asks.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/hooks.h"

namespace tallro::webagent {

// The table webtalyd installs at start-up.
ProgramHooks webagentHooks();

// The debug level word: 2 at start, then the "debuglevel" server option.
void setWebagentDebugLevel(int level);

// Hooks of the web agent's code only.
int clearOwnerReplyByProxy();
std::uint8_t userRowFlag(std::uint8_t flag);
void onItemEdit();
int askNoResources();
int ownerAcceptsOnApply();
int getRemoteCheckInterval();  // seconds
int confirmModify();
int splitColumnsByHalf();
std::string getDefaultGroupName();

}  // namespace tallro::webagent
