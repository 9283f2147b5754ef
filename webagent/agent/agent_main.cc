#include "webagent/agent/agent_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "net/listener.h"
#include "protocol/client_calls.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/random.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "webagent/core/agent_options.h"
#include "webagent/core/agent_signals.h"
#include "webagent/core/calendar_servers.h"
#include "webagent/core/free_time.h"
#include "webagent/core/interface_labels.h"
#include "webagent/core/session_zone.h"
#include "webagent/core/web_listener.h"
#include "webagent/core/web_options.h"
#include "webagent/core/webagent_hooks.h"
#include "webagent/editor/saved_forms_files.h"

namespace tallro::webagent {
namespace {

constexpr std::uint16_t kRequestTimeout = 7;  // seconds a calendar server may take
constexpr int kTestDebugLevel = 2;

// The record of the installation's own database, which every context slot
// names until a request selects another.
dbdom* makeLocalDomain() {
  dbdom* d = newdbdom(DbPaths::get().localDatabase);
  initdbdoms(d);
  d->sessionStamp = 1;
  d->kind = DBDOM_WEBAGENT;
  setdbdomtimeout(d, kRequestTimeout);
  return d;
}

// Test mode frees what the process holds before it ends, so a leak checker
// sees only what was lost.
void freeEverything() {
  // The view data cache (freeViewCache) is freed here once it is built.
  freealldbdoms(1);
  initdbdoms(nullptr);
  cleardomaintab();
}

}  // namespace

int openAgentLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0 || ::fchmod(fd, 0600) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else {
    std::fflush(stderr);
    if (::dup2(fd, STDERR_FILENO) < 0) err = errno;
  }
  ::close(fd);
  return -err;
}

void startDaemon(bool testMode, PageWriter writePage) {
  DupOptionValues(webAgentOptions());
  dbdom* local = makeLocalDomain();
  // The gateway's port and the installation's own calendar server both
  // follow the socket offset.
  setListenerSocketOffset(webSocketOffset());
  setAgentSocketOffset(webSocketOffset());
  // The signal handlers come with the listener's set-up; a failed bind ends
  // the process here, before the log.
  if (setupcomm(testMode ? 1 : 0) != 0) exitprocess(1);
  if (!testMode) {
    const std::string log = dbpath(DbPaths::get().webtalydLog);
    if (const int opened = openAgentLog(log); opened != 0)
      logmsg("%s could not be opened: %s", log.c_str(), errnotext(-opened).c_str());
  }
  // A file that could not be read is told by the reader, with why.
  readAgentOptions(local);
  // An agent killed while saving a form left its memory's new text behind.
  removeLeftoverSavedFormsTemporaries();
  const int stop = serveRequests(writePage);
  if (testMode && stop == SIGTERM) freeEverything();
  logmsg("caught signal %d", stop);
  exitprocess(stopExitStatus(stop));
}

void webAgentMain(int argc, char** argv, PageWriter writePage) {
  installProgramHooks(webagentHooks());
  // Databases are reached through their calendar servers.
  wire::installClientCalls();
  RSrand48(static_cast<long>(std::time(nullptr)) + ::getpid());
  initFreeTime();
  saveAgentZone();
  parseWebOptions(argc, argv);
  const bool testMode = testModeFlag();
  if (testMode) setWebagentDebugLevel(kTestDebugLevel);
  if (!testMode && !noForkFlag()) {
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("fork");
      exitprocess(1);
    }
    if (child > 0) exitprocess(0);
  }
  if (testMode) {
    usedbroot("./");
  } else {
    setdbroot();
    if (const std::optional<std::string> root = getdbroot(); root && !root->empty()) {
      if (::chdir(root->c_str()) != 0) logfatal("Cannot change into %s", root->c_str());
    }
  }
  catopen("tallro");
  loadInterfaceLabels();
  startDaemon(testMode, writePage);
}

}  // namespace tallro::webagent
