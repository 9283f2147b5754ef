#include "server/server_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "directory/rolodex.h"
#include "directory/users_file.h"
#include "net/daemon_setup.h"
#include "protocol/client_calls.h"
#include "protocol/site_key.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/random.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "server/connections.h"
#include "server/descriptor_budget.h"
#include "server/dispatcher.h"
#include "server/periodic_work.h"
#include "server/request_stats.h"
#include "server/router.h"
#include "server/server_hooks.h"
#include "server/server_options.h"
#include "server/signals.h"
#include "server/watchdog.h"
#include "server/worker_threads.h"
#include "store/current_domain.h"
#include "store/database_check.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/lock_files.h"
#include "store/rescue_copies.h"
#include "store/week_commit.h"
#include "store/week_file_writing.h"

namespace tallro::server {
namespace {

constexpr std::size_t kUnknownArgsMax = 1024;  // bytes of the unknown-arguments text
constexpr std::int32_t kMinSockets = 20;
constexpr std::uint16_t kServedTimeout = 5;  // seconds

struct ServerState {
  std::string programPath;
  std::string serverName;
  pid_t pid = 0;
  int testMode = 0;
  int noFork = 0;
  int filterMode = 0;
  int finishFlushOnly = 0;  // -finishFlush: the start's recovery, then exit
  int running = 0;
  int optionsLoaded = 0;
  std::int32_t maxSockets = -1;
  std::int32_t socketOffset = 0;
  std::string listenAddress;  // dotted IPv4 address the listener binds; empty = every address
  std::string routerSteps;    // tests only: handed to the router as its -steps file
  dbdom* served = nullptr;
  int lockFd = -1;
  std::string lockPath;
  std::optional<wire::SiteKey> siteKey;  // what peers must prove
  int siteKeyIsNew = 0;                  // this start made it
  std::int64_t startTime = INT64_MIN;    // seconds; INT64_MIN until the start-up ran
  // The standard error the server was started with, once the log took its
  // place: a stop's lines go there too, for a log on a full file system is lost.
  std::FILE* startedStderr = nullptr;
};

ServerState& state() {
  static ServerState s;
  return s;
}

pid_t (*daemonFork)() = ::fork;
// The work run after every turn of the receive loop.
PeriodicWork loopPeriodicWork = periodicPass;

bool contains(const char* text, const char* part) {
  return text != nullptr && std::strstr(text, part) != nullptr;
}

// The directory part of a path and the file part from its last '/'.
void splitPath(const std::string& path, std::string* dir, std::string* file) {
  const std::size_t slash = path.rfind('/');
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *file = path.substr(slash);
}

std::string absoluteDirectory(const std::string& dir) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return sys().stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string hostNameOfMachine() {
  std::optional<std::string> name = machineHostName();
  if (!name) exitprocess(EXIT_NO_HOST_NAME);
  return *name;
}

void writeAndExit(const char* text) {
  std::fprintf(stderr, "%s", text);
  exitprocess(0);
}

}  // namespace

std::optional<std::string> parseServerArgs(int argc, char** argv) {
  ServerState& s = state();
  s.testMode = 0;
  s.noFork = 0;
  s.filterMode = 0;
  s.finishFlushOnly = 0;
  if (argc > 0 && contains(argv[0], "dtest")) s.testMode = 1;
  std::string unknown;
  bool anyUnknown = false;
  auto noteUnknown = [&](const std::string& text) {
    anyUnknown = true;
    // The list is cut at its buffer's size, as it always was.
    unknown += text + ", ";
    if (unknown.size() > kUnknownArgsMax - 1) unknown.resize(kUnknownArgsMax - 1);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    const bool takesValue = arg == "-maxSockets" || arg == "-socketOffset" ||
                            arg == "-listenAddress" || arg == "-routerSteps";
    if (takesValue && i + 1 >= argc) logfatal("Bad argument");
    if (arg == "-maxSockets") {
      s.maxSockets = static_cast<std::int32_t>(std::atoi(argv[++i]));
    } else if (arg == "-socketOffset") {
      s.socketOffset = static_cast<std::int32_t>(std::atoi(argv[++i]));
    } else if (arg == "-listenAddress") {
      const std::string address = argv[++i] != nullptr ? argv[i] : "";
      // Only a dotted IPv4 address: a name could resolve to another one later.
      if (wire::HostAddress(address) >= 0) {
        s.listenAddress = address;
      } else {
        noteUnknown(arg + " " + address);
      }
    } else if (arg == "-routerSteps" && !routerStepsAllowed()) {
      // A seam that holds the router's exchanges: no business of a site.
      noteUnknown(arg + " (a test option: this tallrod is not a test build)");
      ++i;
    } else if (arg == "-routerSteps") {
      s.routerSteps = argv[++i] != nullptr ? argv[i] : "";
    } else if (arg == "-arch") {
      writeAndExit(SERVER_ARCH);
    } else if (arg == "-version") {
      writeAndExit(SERVER_VERSION);
    } else if (arg == "-verDate") {
      writeAndExit(SERVER_BUILD_DATE);
    } else if (arg == "-filterDups" || arg == "-filterInvalids") {
      s.filterMode = 1;
      s.noFork = 1;
    } else if (arg == "-finishFlush") {
      s.finishFlushOnly = 1;
      s.noFork = 1;
    } else if (arg == "-test") {
      s.testMode = 1;
    } else if (arg == "-noFork") {
      s.noFork = 1;
    } else {
      noteUnknown(arg);
    }
  }
  if (!anyUnknown) return std::nullopt;
  return unknown;
}

int isTestMode() { return state().testMode; }
int isNoFork() { return state().noFork; }
int isFilterMode() { return state().filterMode; }
int isFinishFlushOnly() { return state().finishFlushOnly; }
std::int32_t serverSocketOffset() { return state().socketOffset; }
std::int32_t serverMaxSockets() { return state().maxSockets; }
const std::string& listenAddress() { return state().listenAddress; }
const std::string& routerStepsFile() { return state().routerSteps; }

namespace {
bool stepsAllowed = false;
}  // namespace

void setRouterStepsAllowed(bool allowed) { stepsAllowed = allowed; }
bool routerStepsAllowed() { return stepsAllowed; }
int serverOptionsLoaded() { return state().optionsLoaded; }
void markServerOptionsLoaded() { state().optionsLoaded = 1; }
const std::string& serverProgramPath() { return state().programPath; }
const std::string& serverName() { return state().serverName; }
dbdom* servedDatabase() { return state().served; }
const wire::SiteKey* serverSiteKey() { return state().siteKey ? &*state().siteKey : nullptr; }
int serverSiteKeyIsNew() { return state().siteKeyIsNew; }
std::int64_t serverStartTime() { return state().startTime; }

std::string makeProgramPath(const std::string& argv0) {
  std::string path = argv0;
  if (path.find('/') == std::string::npos) {
    // A bare name was found through the search path; the exec needs where.
    if (const char* searchPath = std::getenv("PATH")) {
      std::string list = searchPath;
      std::size_t start = 0;
      while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (dir.empty()) dir = ".";
        if (isExecutableFile(dir + "/" + path)) {
          path = dir + "/" + path;
          break;
        }
        start = end + 1;
      }
    }
    if (path.find('/') == std::string::npos) path = "./" + path;
  }
  if (path[0] != '.') return path;
  std::string dir, file;
  splitPath(path, &dir, &file);
  const std::string absolute = absoluteDirectory(dir);
  if (absolute.empty()) return path;
  return (absolute == "/" ? std::string() : absolute) + file;
}

std::string withSocketOffset(const std::string& host) {
  const ServerState& s = state();
  return s.socketOffset < 1 ? host : host + ":" + std::to_string(s.socketOffset);
}

void setServerName(dbdom* d, const std::string& hostName) {
  ServerState& s = state();
  s.serverName = withSocketOffset(hostName);
  if (d != nullptr) setdbdomhost(d, s.serverName);
}

int createServerLock(dbdom* d) {
  ServerState& s = state();
  // The flock is on the locks directory, which is there whether or not the
  // lock file is: a second server is refused with write-behind off too.
  const std::string dir = locksDirPath(d->root);
  tallro::FileDescriptorTake();
  const int fd = sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    tallro::FileDescriptorFree();
    return -(err != 0 ? err : EIO);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    sys().close(fd);
    tallro::FileDescriptorFree();
    return err == EWOULDBLOCK ? -EWOULDBLOCK : -(err != 0 ? err : EIO);
  }
  s.lockFd = fd;
  return 0;
}

int markWriteBehind(dbdom* d) {
  ServerState& s = state();
  const std::string path = serverLockPath(d->root);
  if (d->writeDelay <= 0) {
    // Left by a server that wrote behind: it would say so still.
    if (RUnlink(path) != 0 && errno != ENOENT) {
      logmsg("%s could not be removed: %s", path.c_str(), errnotext(errno).c_str());
      return -1;
    }
    return 0;
  }
  tallro::FileDescriptorTake();
  const int fd = sys().open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  if (fd < 0) {
    const int err = errno;
    tallro::FileDescriptorFree();
    logmsg("%s could not be made: %s", path.c_str(), errnotext(err).c_str());
    return -1;
  }
  sys().close(fd);
  tallro::FileDescriptorFree();
  if (s.lockPath.empty()) {
    s.lockPath = path;
    setLock(path);  // a fatal exit removes it too
  }
  return 0;
}

void removeServerLock(dbdom* d) {
  ServerState& s = state();
  const std::string path = !s.lockPath.empty() ? s.lockPath : serverLockPath(d->root);
  // The file goes before the flock is let go: a server starting now finds
  // either our flock or no file of ours.
  RUnlink(path);
  clearLock();
  if (s.lockFd >= 0) {
    sys().close(s.lockFd);
    tallro::FileDescriptorFree();
    s.lockFd = -1;
  }
  s.lockPath.clear();
}

int redirectServerLog(bool truncate) {
  return redirectStderrToLog(DbPaths::get().serverLog, truncate);
}

bool stopRequested() { return serverStopRequested(); }

void onPipeSignal(int) { wire::setPipeBroken(); }

void stopServer() {
  logCaughtStop();
  if (!state().running) {
    logmsg("Server initialization aborted");
    exitcleanup();  // the lock file, when it was taken
    exitprocess(EXIT_INIT_ABORTED);
  }
  requestServerStop();
  if (workerThreadsOn()) signalStopCondition();
}

void installServerSignals() {
  installSignals(state().testMode);
  // A peer gone during a write: the transport takes the note and gives up
  // on that connection.
  struct sigaction pipe {};
  pipe.sa_handler = onPipeSignal;
  sigemptyset(&pipe.sa_mask);
  pipe.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe, nullptr);
}

void freeEverything() {
  freealldbdoms(1);
  initdbdoms(nullptr);
  cleardomaintab();
  state().served = nullptr;
}

namespace {

// Sizes the descriptor budget: the probed limit, or the smaller of it and
// -maxSockets; never below 20.
void sizeDescriptorBudget() {
  ServerState& s = state();
  const std::int32_t probed = probeDescriptorLimit();
  s.maxSockets = s.maxSockets < 0 ? probed : std::min(s.maxSockets, probed);
  s.maxSockets = std::max(s.maxSockets, kMinSockets);
  initDescriptorBudget(s.maxSockets);
}

// Takes the database's lock before anything of the database is touched: a
// server finding it held leaves the running one alone, its log included.
void takeServerLock(dbdom* d) {
  const int result = createServerLock(d);
  if (result == 0) return;
  const std::string path = locksDirPath(d->root);
  if (result == -EWOULDBLOCK) {
    std::fprintf(stderr, "Database %s is already served: %s is locked by another server\n",
                 d->root.c_str(), path.c_str());
    exitprocess(EXIT_ALREADY_SERVED);
  }
  logfatal("Cannot lock %s: %s", path.c_str(), errnotext(-result).c_str());
}

// The filter run: installs the users, repairs the week files and ends with
// the pass's result.
[[noreturn]] void runFilter(dbdom* d) {
  int changed = 0;
  ReadUsersFile(d, &changed);
  EffectUserChanges(maindbdom(), d);
  const int result = checkdbConsistency(d);
  removeServerLock(d);
  exitprocess(result);
}

// The directory of the server's own files (its log, its options).
std::string serverFilesDir() {
  const std::string& log = DbPaths::get().serverLog;
  const std::size_t slash = log.rfind('/');
  return slash == std::string::npos ? std::string(".") : log.substr(0, slash);
}

// Before the log takes the place of standard error: a copy of it is kept.
void keepStartedStderr() {
  ServerState& s = state();
  const int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  s.startedStderr = ::fdopen(fd, "w");
  if (s.startedStderr == nullptr) ::close(fd);
}

// A line of the stop, to the log and to the standard error the server was
// started with (escaped alike by the log writer).
void sayAtStop(const std::string& line) {
  logmsg("%s", line.c_str());
  ServerState& s = state();
  if (s.startedStderr == nullptr) return;
  setLogStream(s.startedStderr);
  logwarning("%s", line.c_str());
  logflush();
  setLogStream(nullptr);
}

// A start names the rescue copies earlier stops left; none is applied.
void reportRescueCopies() {
  for (const std::string& copy : findRescueCopies(serverFilesDir())) {
    const bool rolodex = isRoloRescueCopy(copy);
    logmsg(
        "Rescue copy %s found: the text of a %s a stop could not write. It is not "
        "applied; whether it replaces its %s is the operator's decision",
        copy.c_str(), rolodex ? "rolodex list" : "week", rolodex ? "rolodex file" : "week file");
  }
}

// The end of a -finishFlush start, whose recovery ran in setserverdb (a
// failed folder sync has stopped it with 110 there). Nothing is served and
// the log is left as the last server wrote it, for the operator to read.
[[noreturn]] void exitAfterFinishingFlush(dbdom* d) {
  reportRescueCopies();
  const std::string list = commitDirectory(d) + "/" + FLUSH_LIST_NAME;
  int status = 0;
  if (d->cutFlushStands) {
    logmsg("The commit record %s still stands: its weeks are not installed; nothing was served",
           list.c_str());
    status = EXIT_COMMIT_STANDS;
  } else {
    logmsg("No commit record stands in %s: each week is as the disk holds it; nothing was served",
           commitDirectory(d).c_str());
  }
  exitprocess(status);  // the flock goes with the process
}

int shutDownServer(dbdom* d) {
  ServerState& s = state();
  freeIdleBuffers();
  logmsg("Server stopping: flushing write cache");
  setwritedelay(d, 0);
  int result = 0;
  if (const int flushed = flushdb(d, 0); flushed != 0) {
    // The weeks not written keep their text where it can be written.
    for (const std::string& line : writeRescueCopies(d, serverFilesDir())) sayAtStop(line);
    sayAtStop(formatText("Server stopping: the write cache could not be written (%d)", flushed));
    result = -1;
  }
  if (checkroloflush(d) != 0) {
    for (const std::string& line : writeRoloRescueCopies(d, serverFilesDir())) sayAtStop(line);
    sayAtStop("Server stopping: rolodex changes could not be written");
    result = -1;
  }
  stopForwardingAgent();
  removeServerLock(d);
  if (s.testMode) {
    logmsg("Freeing everything");
    freeEverything();
  }
  sayAtStop("Server stopped");
  return result;
}

// The stop of a failed sync after a rename: `what` was put in place.
[[noreturn]] void stopUnsynced(dbdom* d, const std::string& what) {
  sayAtStop("Server stopping: a folder sync failed after " + what +
            " was put in place; whether the disk holds the change is not known, so it is not "
            "answered and nothing more is written");
  if (d != nullptr) {
    for (const std::string& line : writeRescueCopies(d, serverFilesDir())) sayAtStop(line);
    // The rolodex changes answered stored and still held, as the weeks'.
    for (const std::string& line : writeRoloRescueCopies(d, serverFilesDir())) sayAtStop(line);
  }
  stopForwardingAgent();
  sayAtStop(formatText("Server stopped (%d): the next start decides from what is on the disk",
                       EXIT_COMMIT_UNSYNCED));
  exitcleanup();  // the lock file
  exitprocess(EXIT_COMMIT_UNSYNCED);
}

}  // namespace

void stopOnUnsyncedCommit(dbdom* d) { stopUnsynced(d, "a week"); }

void stopOnUnsyncedFile(const std::string& path) { stopUnsynced(state().served, path); }

void sayToOperator(const std::string& line) { sayAtStop(line); }

bool loadServerSiteKey() {
  ServerState& s = state();
  const std::string keyPath = wire::siteKeyPath();
  struct stat before {};
  s.siteKeyIsNew = sys().lstat(keyPath.c_str(), &before) != 0 && errno == ENOENT ? 1 : 0;
  s.siteKey = wire::loadOrCreateSiteKey(keyPath);
  return s.siteKey.has_value();
}

int runServer(int testFlag) {
  ServerState& s = state();
  s.startTime = clockNow();
  installProgramHooks(serverHooks());
  // The store reads the other domains (and tells them from its own) through
  // the protocol layer.
  wire::installClientCalls();
  // From here a SIGTERM or SIGINT only sets the stop flag: during the
  // start-up it ends the process with 109 before the loop, later it stops
  // the loop and the shut-down runs.
  installServerSignals();
  // Nothing the server creates is for other accounts; modes a format sets
  // with chmod stay as given.
  ::umask(077);
  s.pid = ::getpid();
  DupOptionValues(serverOptions());
  const std::string hostName = hostNameOfMachine();
  RSrand48(static_cast<long>(std::time(nullptr)) + s.pid);
  setdbroot();
  if (const std::optional<std::string> root = getdbroot(); root && !root->empty()) {
    if (::chdir(root->c_str()) != 0) logfatal("Cannot change into %s", root->c_str());
  }
  sizeDescriptorBudget();

  dbdom* d = newdbdom(DbPaths::get().localDatabase);
  s.served = d;
  initdbdomkeys();
  initdbdoms(d);
  const std::string root = dbrootprefix();
  checkdbdir(locksDirPath(d->root), root);
  checkdbdir(eventsDirPath(d->root), root);
  takeServerLock(d);

  loadServerOptions(d);
  markServerOptionsLoaded();
  // A -finishFlush start writes nothing behind: it says nothing of it.
  if (!s.finishFlushOnly) markWriteBehind(d);
  // A random session stamp: a client cannot guess it, and a restarted server
  // never takes its predecessor's.
  setserverdb(d, drawSessionStamp());
  if (s.finishFlushOnly) exitAfterFinishingFlush(d);
  setdbdomtimeout(d, kServedTimeout);

  closeStdDescriptors(s.lockFd);
  if (!testFlag) {
    keepStartedStderr();
    if (redirectServerLog(truncatelog()) != 0) {
      logmsg("%s could not be opened", DbPaths::get().serverLog.c_str());
    }
    ::setpgid(0, 0);
  }
  setServerName(d, hostName);
  reportRescueCopies();
  if (!loadServerSiteKey())
    logfatal("The site key %s could not be read or created", wire::siteKeyPath().c_str());
  // Before the port opens: a start stopped before any client came leaves a
  // whole record for the next one.
  openProofRecord();
  initConnectionTable();
  initRequestStats();
  setRequestHandler(dispatchRequest);
  initWorkerThreads();

  if (s.filterMode) runFilter(d);

  if (stopRequested()) stopServer();  // a stop during start-up ends here (109)
  openListener(s.listenAddress.empty() ? hostName : s.listenAddress);
  // From here clients that wait while a long step runs get the busy reply.
  if (const int started = startWatchdog(d); started < 0) {
    logmsg("the busy watchdog could not start (%s)", errnotext(-started).c_str());
  }
  // The first pass installs the users and the domains; an empty user list
  // ends the start-up there (109). Once the port is open clients may be
  // waiting, so a stop is an ordinary one: the loop takes it at once.
  periodicPass(d);
  // Linked domains are kept in step by the router; later user checks start
  // it again when it has ended.
  if (!stopRequested()) startForwardingAgent();
  setPeriodicWork(loopPeriodicWork);
  s.running = 1;
  if (workerThreadsOn()) {
    runWorkerThreads(d);  // logs when its threads cannot start
  } else {
    receiveLoop(d);
  }
  stopWatchdog();
  return shutDownServer(d);
}

void serverMain(int argc, char** argv) {
  // A process started from the server's loop inherits the signals it blocks.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setenv("NOTALYCATGETS", "TRUE", 1);
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    std::fprintf(stderr, "argv[0] is NULL\n");
    exitprocess(EXIT_NO_ARGV0);
  }
  if (isRouterProgram(argv[0])) routerMain(argc, argv);
  state().programPath = makeProgramPath(argv[0]);
  // The router runs from this very executable, wherever its name led.
  setRouterProgram("/proc/self/exe");
  if (const std::optional<std::string> unknown = parseServerArgs(argc, argv)) {
    logmsg("Exiting due to invalid arguments: %s", unknown->c_str());
    exitprocess(EXIT_BAD_ARGUMENTS);
  }
  if (!isTestMode() && !isNoFork()) {
    const pid_t child = daemonFork();
    if (child < 0) {
      std::perror("fork");
      exitprocess(EXIT_FORK_FAILED);
    }
    if (child > 0) exitprocess(0);
  }
  const int result = runServer(isTestMode());
  exitprocess(result == 0 ? 0 : 1);
}

int isRouterProgram(const char* argv0) { return contains(argv0, ROUTER_PROGRAM_NAME) ? 1 : 0; }

void setDaemonForkForTesting(pid_t (*forkFunction)()) {
  daemonFork = forkFunction != nullptr ? forkFunction : ::fork;
}

void setServerRunningForTesting(int running) { state().running = running; }

void setServerStartTimeForTesting(std::int64_t seconds) { state().startTime = seconds; }

void setLoopPeriodicWorkForTesting(PeriodicWork work) {
  loopPeriodicWork = work != nullptr ? work : periodicPass;
}

void resetServerMainForTesting() {
  ServerState& s = state();
  if (s.lockFd >= 0) ::close(s.lockFd);
  if (s.startedStderr != nullptr) std::fclose(s.startedStderr);
  s = ServerState();
  resetForwardingAgentForTesting();
  clearServerStop();
  daemonFork = ::fork;
  loopPeriodicWork = periodicPass;
}

}  // namespace tallro::server
