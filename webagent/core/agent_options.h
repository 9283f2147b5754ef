// The one server option the web agent reads: the debug level ("debuglevel"
// in db/database/server/server.opts). The file is shared with the calendar
// server; every other row of it is passed over here.
#pragma once

#include <span>

#include "runtime/option_files.h"

namespace tallro {
struct dbdom;
}

namespace tallro::webagent {

// The table, one row: debuglevel, "2", integer, setDebugLevelOption.
std::span<OptionEntry> webAgentOptions();

// The row's setter: the debug level becomes the number in `value`, and the
// row keeps a copy of the text. Without the row it only writes the debug line
// "cannot set debug level %s".
void setDebugLevelOption(dbdom* domain, const char* value);
// Calls the setter of every row that has one with the row's text.
void applyOptionSetters(dbdom* domain);

// Reads server.opts when its modification time is newer than at the last
// read, and then applies the rows. 1 when read, 0 when not (missing, empty or
// unchanged: the debug level stays), -1 when it changed but could not be
// opened.
int readAgentOptions(dbdom* domain);

// Test seam: the row back to its default, the file's time forgotten.
void resetAgentOptions();

}  // namespace tallro::webagent
