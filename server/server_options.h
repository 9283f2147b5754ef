// The server's run-time settings: the 19 rows of server.opts with their
// built-in defaults, the setters that make a row take effect, and the getters
// the rest of the server (and the library's mail hooks) read.
//
// The file is read at start-up and again whenever its modification time
// moves; after each read every row's setter runs with the row's current text,
// so a changed value takes effect without a restart.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/option_files.h"

namespace tallro {
struct dbdom;
}

namespace tallro::server {

inline constexpr int SERVER_OPTION_COUNT = 19;

// The table, in file order; rows own their texts.
std::span<OptionEntry> serverOptions();

// Calls every row's setter, in table order, with `served` and the row's text.
void applyServerOptions(dbdom* served);

// Reads "db/database/server/server.opts" (relative to the installation root)
// when its modification time is newer than at the last read, then applies
// every row. 1 when the file was read and applied, 0 when it was not (missing,
// empty or unchanged), -1 when it changed but could not be opened.
int readServerOptions(dbdom* served);

// The start-up's read: as readServerOptions, and every row is applied also
// when the file is missing or empty, so that an option the site does not give
// has the row's default whether the file or only its line is missing.
int loadServerOptions(dbdom* served);

// The seconds a "checkinterval" text gives, in server.opts and router.opts
// alike: held to 1..86400, so that no text makes a loop check at every pass
// nor stop checking for good.
int checkIntervalOf(const char* value);

// Getters. Numbers come from the row's text at every call unless noted.
int debuglevel();              // debug lines are written from 1 on
int serverLogLevel();          // 0 up to debug level 1, then debug level - 1, at most 4
int netDebugLevel();           // debug level - 3, at least 0
int checkinterval();           // seconds between users-file checks, 1 to 86400
int alarminterval();           // busy-watchdog seconds, never below 6
int remotedbupdateinterval();  // seconds between contacts with remote servers, 2 to 86400
bool truncatelog();            // the text is "true" in any letter case
// Write time-out of a connection buffer in milliseconds; a text that is no
// positive number gives the default 3000.
int writetimeout();
// I/O chunk size of a connection buffer in bytes; a text that is no positive
// number gives the default 8192 (a chunk of 0 bytes would never read).
int maxmsglen();
std::string inetRange();  // allowed-hosts patterns of the listener; empty = every peer
// Worker threads: 0 until the start-up has looked for the option file; then
// 20 when the value is above 0, else 1, at most maxSockets when that is 2 or
// more; remembered from the first answer after the file was looked for.
int maxClientThreads();
int threadTimeout();  // seconds; remembered once above 0
std::string getMailerCmd();
std::string getMailerOpts();
std::string getMailerDelimiter();

// Forgets the stamp of the file as last read: the next readServerOptions
// reads it whatever it looks like.
void forgetServerOptionsStamp();

// Test seam: the table back to its defaults, the built-in values and the
// remembered ones forgotten, the file's time unknown.
void resetServerOptionsForTesting();

}  // namespace tallro::server
