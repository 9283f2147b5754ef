// The start-up pieces of a daemon that serves a connection table: the
// machine's name, the standard descriptors and the log on standard error.
#pragma once

#include <optional>
#include <string>

namespace tallro {

// The host name (gethostname), else the node name of uname; none when both
// fail, after "uname/hostname" and the system's error text on standard error.
std::optional<std::string> machineHostName();
// Reopens standard input and output on /dev/null (so no later open takes
// descriptor 0 or 1) and closes every descriptor from 3 to 255 except
// `keepFd`.
void closeStdDescriptors(int keepFd = -1);
// Reopens standard error on the file at `path`: truncated when `truncate`,
// else appended. 0 or -1.
int redirectStderrToLog(const std::string& path, bool truncate);

}  // namespace tallro
