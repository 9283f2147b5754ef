// Feeds arbitrary bytes to the query decoder as a browser query. Nothing may
// crash or read past the bytes given, and what comes out keeps its bounds: a
// page kind of a page (or none), at most ten actions, a calendar view as the
// last view, no NUL inside a decoded text, TZ only ever a zone that passed,
// a search year within the calendar's.
// The session set-up, which needs a calendar server, lets every request
// through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "webagent/agent/request_decoding.h"
#include "webagent/core/dialog_form.h"
#include "webagent/core/inactivity_limit.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/query_keys.h"
#include "webagent/core/session_zone.h"

namespace {

using namespace tallro;
using namespace tallro::webagent;

// A home database and a linked one, so qualified names find a server.
void setUpDomains() {
  dbdom* home = newdbdom("");
  setdbdomname(home, "home");
  setdbdomhost(home, "calhost");
  initdbdoms(home);
  dbdom* sales = newdbdom("");
  setdbdomname(sales, "Sales");
  setdbdomhost(sales, "saleshost");
}

void check(bool holds) {
  if (!holds) std::abort();
}

bool textHoldsNoNul(const std::string& text) { return text.find('\0') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    setUpDomains();
    setenv("TZ", "UTC", 1);
    saveAgentZone();
    setUrlTimeout(600);
    setSessionSetupForTesting([](DecodedRequest&) { return 0; });
    return true;
  }();
  static_cast<void>(ready);
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<WebRequest> request;
  FormActions actions;
  const int result = decodeQuery(query, &request, &actions);
  const bool empty = query.empty() || query[0] == '\0';
  if (empty) {
    check(result == QUERY_ERROR_INCOMPLETE);
    return 0;
  }
  // A step that needs the calendar server (a dialog's items, say) fails here
  // with its own code; the request made so far still comes back.
  if (result != 0) {
    check(result > 0 && request != nullptr);
    check(curdbdom() == maindbdom());
    return 0;
  }
  check(request != nullptr && request->session != nullptr);
  check(request->kind >= -1 && request->kind < PAGE_TAB_JUMP);
  check(actions.size() <= FORM_ACTION_MAX);
  const WebSession& s = *request->session;
  check(s.mrc >= PAGE_DAILY && s.mrc <= PAGE_MONTHLY);
  for (const std::string* text : {&s.un, &s.pun, &s.bun, &s.hn, &s.ds, &s.Es, &s.pw, &s.epw, &s.rdb,
                                  &s.tdb, &s.tzs, &s.proxyName, &s.browseName}) {
    check(textHoldsNoNul(*text));
  }
  // A search date's year is within the calendar's or not given, whichever
  // keys came together.
  if (request->dialogForm) {
    for (const FormDate* date : {&request->dialogForm->from, &request->dialogForm->to})
      check(date->year == -1 || (date->year >= 4 && date->year <= 135));
  }
  const char* tz = std::getenv("TZ");
  check(tz != nullptr && (std::string_view(tz) == "UTC" || isAcceptableZone(tz)));
  check(curdbdom() == maindbdom());
  return 0;
}
