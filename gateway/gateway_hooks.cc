#include "gateway/gateway_hooks.h"

namespace tallro::gateway {

ProgramHooks gatewayHooks() {
  ProgramHooks h = libraryDefaultHooks();
  h.getDebugLevel = [] { return 0; };  // never set: debuglog writes nothing
  h.dayBeforeMonth = [] { return 0; };
  h.emptyReadNoPause = [] { return 0; };  // pause after every tenth empty read
  return h;
}

}  // namespace tallro::gateway
