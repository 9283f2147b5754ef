#include "webagent/core/webagent_hooks.h"

#include <memory>

#include "webagent/core/request_environment.h"

namespace tallro::webagent {
namespace {
int debugLevel = 2;
}  // namespace

void setWebagentDebugLevel(int level) { debugLevel = level; }

ProgramHooks webagentHooks() {
  ProgramHooks h = libraryDefaultHooks();
  h.getDebugLevel = [] { return debugLevel; };
  // The language of the request being served: German puts the day first.
  h.dayBeforeMonth = [] { return dayBeforeMonth() ? 1 : 0; };
  // As the library's: the flag belongs to the table.
  auto sendsMail = std::make_shared<int>(0);
  h.getServerSendsMail = [sendsMail] { return *sendsMail; };
  h.setServerSendsMail = [sendsMail](int) { *sendsMail = 1; };
  h.emptyReadNoPause = [] { return 1; };
  return h;
}

int clearOwnerReplyByProxy() { return 0; }
std::uint8_t userRowFlag(std::uint8_t flag) { return flag; }
void onItemEdit() {}
int askNoResources() { return 0; }
int ownerAcceptsOnApply() { return 0; }
int getRemoteCheckInterval() { return 900; }
int confirmModify() { return 0; }
int splitColumnsByHalf() { return 0; }
std::string getDefaultGroupName() { return std::string(); }

}  // namespace tallro::webagent
