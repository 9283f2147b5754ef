// webtalyd's start-up: command line, fork into the background, installation
// root, catalogue and label tables, then the daemon set-up and the main loop.
//
// The order of the daemon set-up matters: the gateway listener is bound
// before the log is opened, so a second agent started on the same offset
// fails on the bind and ends without touching the running agent's log.
#pragma once

#include <string>

#include "webagent/agent/request_loop.h"

namespace tallro::webagent {

// The whole program; ends the process with the loop's stop (SIGTERM 0,
// SIGINT 1) or a start-up failure (1).
[[noreturn]] void webAgentMain(int argc, char** argv, PageWriter writePage);

// The daemon set-up, the main loop, and the stop.
[[noreturn]] void startDaemon(bool testMode, PageWriter writePage);

// Makes standard error append to the log at `path`: created with mode 0600
// when missing (an existing log is set to 0600), never through a symbolic
// link, and only a regular file. 0, or -errno with standard error as it was.
int openAgentLog(const std::string& path);

}  // namespace tallro::webagent
