#include "webagent/core/webagent_hooks.h"

namespace tallro::webagent {
namespace {
int debugLevel = 2;
std::string requestLanguage;
int serverSendsMail = 0;
}  // namespace

void setWebagentDebugLevel(int level) { debugLevel = level; }
void setRequestLanguage(const std::string& code) { requestLanguage = code; }

ProgramHooks webagentHooks() {
  ProgramHooks h = libraryDefaultHooks();
  h.getDebugLevel = [] { return debugLevel; };
  h.dayBeforeMonth = [] { return requestLanguage == "De" ? 1 : 0; };
  h.getServerSendsMail = [] { return serverSendsMail; };
  h.setServerSendsMail = [](int) { serverSendsMail = 1; };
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
