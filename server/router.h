// The router: the process that keeps the copies of items shared between
// linked domains in step. The server starts it from its own executable under
// the name "taly.forward" whenever "db/domains" lists two or more domains,
// and starts a new one when it has ended. The router talks only through the
// native protocol: to its own server for the local items, and to the other
// domains' servers to hand them their copies; every connection proves the
// site key. It ends with its server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "runtime/logging.h"
#include "runtime/option_files.h"
#include "runtime/time_value.h"
#include "store/item_lists.h"

namespace tallro {
struct dbdom;
}

namespace tallro::server {

// --- The server's side -----------------------------------------------------

// Starts the router when "db/domains" lists two or more domains and none
// runs: fork, then in the child exec of the router program with the
// arguments "taly.forward", "-server", the server name and "-noFork". The
// child dies with the server (parent-death signal SIGTERM) and never starts
// when the server is already gone. 0 when a router runs or none is needed;
// -1 when the fork failed ("router fork", "cannot startForwardingAgent").
int startForwardingAgent();
// Collects an ended router (waitpid on its pid, without waiting) and forgets
// its pid, so that the next periodic user check starts a new one. 1 when it
// had ended, else 0.
int reapForwardingAgent();
// The server's shut-down: SIGTERM to a running router.
void stopForwardingAgent();

// The descriptor the router reads its wake-ups from, named on its command
// line by "-wakeFd": the read end of a pipe from its server.
inline constexpr int ROUTER_WAKE_FD = 3;
// The server's onCopiesPending hook: tells the running router, by a line with
// the database's name on its wake-up pipe, that a stored change left copies
// marked for that database. A database is told once until the router asks
// for its marked items again (routerAskedFor). Never blocks; nothing without
// a router.
void tellRouterPending(const std::string& database);
// The marked items of `database` were asked for (request 122): the next
// change that marks it is told again.
void routerAskedFor(const std::string& database);
// The router's pid; -1 when none runs.
pid_t routerPid();

// The program the router is started from: the server's own executable
// ("/proc/self/exe", set by tallrod's entry point). Empty, as in a process
// that is not tallrod, starts no router.
void setRouterProgram(std::string path);
const std::string& routerProgram();

// Test seam: the router's pid forgotten and no program set.
void resetForwardingAgentForTesting();

// --- The router process ----------------------------------------------------

inline constexpr int ROUTER_OPTION_COUNT = 5;

// The router's entry, chosen by tallrod's entry point for a program name
// holding "taly.forward". Never returns.
[[noreturn]] void routerMain(int argc, char** argv);

// Opens the router log empty for writing, created 0600 when missing. Only a
// regular file is opened: a symbolic link there is not followed, and a
// directory, FIFO or device gives null (the router then writes to its
// standard error).
std::FILE* openRouterLog(const std::string& path);
// Writes the text, then " at <log stamp>\n", to the router log and flushes.
void routerLog(const char* fmt, ...) TALLRO_PRINTF(1, 2);

// One exchange with every other domain whose changes are pending.
void exchangeRound(dbdom* local);
// Hands the local items marked as changed for `remote` to its server and
// clears the marks of those that were delivered unchanged. 0 or -1.
int exchangeWithDomain(dbdom* local, dbdom* remote);
// Turns the local items fetched for `remote` into the copies it receives:
// drops items whose other copy holds no one else, brings the remote's copy
// to the front of each chain with every changed-elsewhere mark cleared, and
// takes out items without a copy for the remote.
void prepareOutgoing(dbdom* local, dbdom* remote, ItemList* list);
// Every domain record but the main one has changes pending.
void markAllDomainsDirty();
// 1 when a domain record other than the main one has changes pending.
int anyDomainDirty();
// Closes the record's connection, gives it a new network buffer and clears
// its reachable byte.
void closeDomainConnection(dbdom* d);

// The router's settings (router.opts; the built-in values hold without the file).
std::span<OptionEntry> routerOptions();
// Re-reads router.opts when it changed (or appeared or went) and applies it.
void readRouterOptions();
int routerDebugLevel();
int routerCheckInterval();  // seconds between cycles, 1 to 86400
int backwardRange();        // months before today the exchange range starts
int forwardRange();         // months after today it ends
int allowImmediateUpdates();

// The exchange range: from today minus backwardRange months to today plus
// forwardRange months, both at 00:00.
TimeRange exchangeRange();

// Seconds one exchange with a remote domain may take in all; when they have
// passed, its connections are cut and the exchange fails, its marks kept.
inline constexpr unsigned ROUTER_EXCHANGE_LIMIT = 600;

// Test seams: the exchange limit, the router's log stream and state (options,
// flags) back to their start.
void setExchangeLimitForTesting(unsigned seconds);
void setRouterLogForTesting(std::FILE* stream);
void resetRouterForTesting();
// The signal handlers of the router (SIGTERM, SIGINT, SIGHUP end it; SIGUSR1
// is noted; SIGALRM ends an exchange that ran past its limit).
void installRouterSignals();
// The signal that asked the router to end; 0 when none.
int routerStopSignal();

}  // namespace tallro::server
