#include "server/server_hooks.h"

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
  return h;
}

}  // namespace tallro::server
