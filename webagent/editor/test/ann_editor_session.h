// The editor's session of the view-items fixture: ann (the login user)
// decodes and edits on 10 March 2026 at 10:00, under the agent's own zone.
#pragma once

#include <cstdint>

#include "runtime/clock.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_zone.h"
#include "webagent/core/view_cache.h"
#include "webagent/editor/web_request.h"

namespace tallro::webagent {

class AnnEditorSessionTest : public tallro::testing::ViewItemsTest {
 protected:
  AnnEditorSessionTest() {
    saveAgentZone();
    setSessionSetupForTesting([](DecodedRequest& r) {
      r.session->effectiveUser = ANN;
      return 0;
    });
    const std::int64_t now = at(3, 10, 10);
    setClock([now] { return now; }, {});
  }
  ~AnnEditorSessionTest() override {
    setSessionSetupForTesting({});
    setClock({}, {});
    restoreAgentZone();
    resetRequestEnvironment();
    freeViewCache();
  }
};

}  // namespace tallro::webagent
