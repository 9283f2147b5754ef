// The web agent's command line and the process-wide settings it gives:
//
//   -socketOffset N   the gateway listener's port is 3726 + N
//   -urlTimeout N     the inactivity limit, N minutes (0: none, the default)
//   -readOnly, -ro    form actions are refused
//   -firstLogin       a user without a stored password may set one (off by default)
//   -dumpOutput       in test mode, every page is printed on standard output too
//   -noFork, -new     (anywhere inside an argument) the process stays in front
//   -test             (first argument only) test mode
//
// Test mode also comes from a program name holding "wtest", unless the first
// argument is "-s". In test mode the agent stays in front, keeps its
// descriptors and standard error, and runs from "./".
#pragma once

#include <cstdint>

namespace tallro::webagent {

// Decides test mode from the program name and the first argument.
bool isTestMode(int argc, char** argv);
// True when any argument after the program name contains "-noFork" or "-new".
bool isNoFork(int argc, char** argv);

// Reads the arguments after the program name left to right; an unknown one is
// passed over, a value option takes the next argument when there is one.
// "-urlTimeout" without a value uses the minutes given before it on the line
// again (0 at first); a limit that is negative or too large for 32-bit seconds
// leaves the limit as it was. Test mode and no-fork are decided here too.
void parseWebOptions(int argc, char** argv);

bool testModeFlag();
bool noForkFlag();
// Test mode and -dumpOutput both given.
bool dumpOutputEnabled();
bool isReadOnlyMode();
std::int32_t webSocketOffset();

// Test seam: every setting back to its default.
void resetWebOptions();

}  // namespace tallro::webagent
