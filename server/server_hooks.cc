#include "server/server_hooks.h"

#include "server/descriptor_budget.h"
#include "server/router.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "server/worker_threads.h"

namespace tallro::server {
namespace {
int debugLevel = 0;
}

void setServerDebugLevel(int level) { debugLevel = level; }
int serverDebugLevel() { return debugLevel; }

ProgramHooks serverHooks() {
  ProgramHooks h = libraryDefaultHooks();
  h.getDebugLevel = [] { return debugLevel; };
  // The server is the one that would show these; it keeps them out of its log.
  h.showRemoteMessage = [](const std::string&) {};
  // A domains file that is not valid leaves the server nothing to route by.
  h.onDomainsFileInvalid = [] { stopServer(); };
  // Every descriptor the library opens or closes is counted in the budget.
  h.FileDescriptorTake = [] { server::FileDescriptorTake(); };
  h.FileDescriptorFree = [] { server::FileDescriptorFree(); };
  h.getMailerCmd = [] { return server::getMailerCmd(); };
  h.getMailerOpts = [] { return server::getMailerOpts(); };
  h.getMailerDelimiter = [] { return server::getMailerDelimiter(); };
  // Reached only with worker threads on (threadsEnabled stays 0 here).
  h.startWriteFlush = [](dbdom* d) { startWriteFlushThread(d); };
  h.waitForThreadsIdle = [](dbdom* d) { server::waitForThreadsIdle(d); };
  // A change that marks copies for another domain ends its router's wait.
  h.onCopiesPending = [](const std::string& database) { tellRouterPending(database); };
  // What a failed sync left on the disk is not known: no answer, a stop.
  h.onCommitUnsynced = [](dbdom* d) { stopOnUnsyncedCommit(d); };
  h.onFileUnsynced = [](const std::string& path) { stopOnUnsyncedFile(path); };
  // A flush that fails on a full disk may find no room in the log either.
  h.tellOperator = [](const std::string& line) { sayToOperator(line); };
  return h;
}

}  // namespace tallro::server
