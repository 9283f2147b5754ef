// The calendar server's entry point, command line, start-up and shut-down.
//
// One program file serves two roles: under a program name holding
// "taly.forward" it is the router, otherwise the server. The server parses
// its command line, forks into the background (unless -test or -noFork),
// takes its database, serves it from the receive loop until a stop is
// requested, then flushes its write cache and releases its lock file.
//
// Stopping is a flag: the SIGTERM and SIGINT handlers only set it, and the
// receive loop returns when it sees it, so the shut-down always runs from
// ordinary code.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

namespace tallro {
struct dbdom;
}
namespace tallro::wire {
struct SiteKey;
}

namespace tallro::server {

inline constexpr const char* SERVER_VERSION = "2.0.7.2";
inline constexpr const char* SERVER_BUILD_DATE = "Feb 11 1998";
inline constexpr const char* SERVER_ARCH = "linux";
inline constexpr const char* ROUTER_PROGRAM_NAME = "taly.forward";

// Exit statuses of the server process (besides 0 and the runtime's fatal 1).
inline constexpr int EXIT_LISTENER_BIND = 101;    // bind() of the listener failed
inline constexpr int EXIT_LISTENER_SOCKET = 102;  // socket() failed, or 5 attempts failed
inline constexpr int EXIT_FORK_FAILED = 103;      // fork() of the daemon failed
inline constexpr int EXIT_NO_HOST_NAME = 105;     // neither gethostname() nor uname()
inline constexpr int EXIT_LISTENER_LISTEN = 106;  // listen() failed
inline constexpr int EXIT_BAD_ARGUMENTS = 107;    // unknown command-line arguments
inline constexpr int EXIT_ALREADY_SERVED = 108;   // another server holds the database's lock
inline constexpr int EXIT_INIT_ABORTED = 109;     // stop requested before the receive loop ran
inline constexpr int EXIT_COMMIT_UNSYNCED = 110;  // a folder sync failed after a rename
inline constexpr int EXIT_COMMIT_STANDS = 111;    // -finishFlush left a commit record standing
inline constexpr int EXIT_NO_ARGV0 = 255;         // argv[0] missing

// The whole program: never returns normally (exits 0 after the server stopped).
[[noreturn]] void serverMain(int argc, char** argv);

// Reads the command line into the flags and numbers below. Unknown arguments
// come back listed, each followed by ", " (nullopt when there are none), and
// so does a -listenAddress whose value is no dotted IPv4 address; an option
// missing its value is fatal ("Bad argument"). -arch, -version and
// -verDate write their text to standard error and exit 0.
std::optional<std::string> parseServerArgs(int argc, char** argv);

int isTestMode();
int isNoFork();
int isFilterMode();
// -finishFlush (implies -noFork): the start takes the database's lock,
// finishes a commit record left standing and sweeps as every start does,
// names the rescue copies on standard error and exits without opening its
// port or its log: 0 when no record stands, EXIT_COMMIT_STANDS when one still
// does, EXIT_COMMIT_UNSYNCED when a folder sync failed, EXIT_ALREADY_SERVED
// when a server runs on the database.
int isFinishFlushOnly();
std::int32_t serverSocketOffset();  // listener port 3751 + this
std::int32_t serverMaxSockets();    // -1 until given or sized at start-up
// The dotted IPv4 address of -listenAddress, the only one the listener binds;
// empty (the default) binds every local address.
const std::string& listenAddress();
// Tests only (-routerSteps FILE): the file the router's exchanges wait on
// between their stretches; empty, the default, holds nothing.
const std::string& routerStepsFile();
// Whether this build takes -routerSteps (and its router -steps): only a test
// build of the program says so, before serverMain; the program as shipped
// refuses the argument as an invalid one.
void setRouterStepsAllowed(bool allowed);
bool routerStepsAllowed();
// 1 once the start-up has looked for server.opts (markServerOptionsLoaded).
int serverOptionsLoaded();
void markServerOptionsLoaded();

// The path a later exec of this program can use: kept when it holds a '/'
// and does not start with '.'; a name starting with '.' is made absolute from
// its directory; a bare name is looked up in PATH as the shell did (made
// absolute below the current directory when PATH does not hold it).
std::string makeProgramPath(const std::string& argv0);
// 1 when the program name holds "taly.forward" anywhere: the router's role.
int isRouterProgram(const char* argv0);
const std::string& serverProgramPath();

// Start-up, receive loop and shut-down; returns when the server has stopped:
// 0, or -1 when the final flush of the write cache failed.
int runServer(int testFlag);

// The stop after a folder sync that failed once a week text or a commit
// record was renamed into place (onCommitUnsynced): the change at stake is
// not answered (its client sees the connection close), each week still
// dirty gets a rescue copy, the weeks and their items are logged as at a
// stop, and the process ends with EXIT_COMMIT_UNSYNCED without writing
// anything more; the next start decides from what is on the disk.
[[noreturn]] void stopOnUnsyncedCommit(dbdom* d);
// The same stop after a folder sync that failed once replaceFileText renamed
// a new text to `path` (onFileUnsynced): a user's password or rights, a note,
// an options file. The log names the file; every week still dirty in the
// served database's cache gets its rescue copy.
[[noreturn]] void stopOnUnsyncedFile(const std::string& path);
// A line to the log and to the standard error the server was started with,
// as the stop's lines are (tellOperator).
void sayToOperator(const std::string& line);

// Requests the stop. Before the receive loop runs, logs "Server
// initialization aborted" and exits 109; afterwards sets the stop flag.
void stopServer();
// The stop flag the receive loop polls.
bool stopRequested();
// The SIGPIPE handler: notes the broken pipe for the transport.
void onPipeSignal(int signal);
// Installs the server's signal handlers (installSignals in signals.h: they
// only set flags the loop polls); SIGPIPE is noted for the transport.
void installServerSignals();

// "host", or "host:N" when the socket offset N is 1 or more.
std::string withSocketOffset(const std::string& host);
// withSocketOffset of the host name, stored as the record's host and kept for
// the router's command line.
void setServerName(dbdom* d, const std::string& hostName);
const std::string& serverName();

// Takes an exclusive flock on the database's locks directory, held for the
// life of the process, so that a second server on the same database is
// refused and nothing a crash leaves blocks a later one. 0, -EWOULDBLOCK
// when another process holds it, or another -errno.
int createServerLock(dbdom* d);
// The lock file <root>/locks/server1 says that the server writes behind:
// made empty with mode 0400 when the database's write delay is above 0 (a
// fatal exit removes it too), removed otherwise. 0, or -1 when it could not
// be made or removed (logged).
int markWriteBehind(dbdom* d);
// Removes the lock file and releases the flock.
void removeServerLock(dbdom* d);

// Reopens standard error on "db/database/server/server.log"
// (redirectStderrToLog): truncated when `truncate`, else appended. 0 or -1.
int redirectServerLog(bool truncate);

// The database this process serves; null before the start-up made it.
dbdom* servedDatabase();
// Loads the site key peers must prove, or makes it (mode 0600) when there is
// none, and notes whether this start made it. False when it can be neither
// read nor made (the reader logs why).
bool loadServerSiteKey();
// The site key peers must prove, loaded (or created, mode 0600) at start-up;
// null before.
const wire::SiteKey* serverSiteKey();
// 1 when this start made the site key: no earlier server accepted a proof
// under it.
int serverSiteKeyIsNew();
// Seconds since the epoch when runServer began; INT64_MIN before. A connect
// proof made earlier is refused.
std::int64_t serverStartTime();

// Releases every domain record and the domains table (test mode only).
void freeEverything();

// Test seams: the fork of the daemon step, and the state back to its start.
void setDaemonForkForTesting(pid_t (*forkFunction)());
void resetServerMainForTesting();
// Test seam: the work run after every turn of the receive loop in place of
// the periodic pass (null: the pass again). The first pass runs all the same.
void setLoopPeriodicWorkForTesting(void (*work)(dbdom* db));
// Test seam: as if the receive loop were running (a stop then sets the flag).
void setServerRunningForTesting(int running);
// Test seam: the start time connect proofs are checked against.
void setServerStartTimeForTesting(std::int64_t seconds);

}  // namespace tallro::server
