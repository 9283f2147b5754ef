// Feeds arbitrary bytes to the web agent as a browser query and serves it as
// the main loop does (writeQueryPage), short of sending the page.
// The site is small and lives in this process: the database "main" on the
// server "calserver" with the users ann (the login user), bob and carl, and a
// calendar server stand-in that hands out one meeting, one task and one
// reminder of March 2026 for every fetch and takes every change. The session
// set-up lets every request through as ann, then sets the shown date and the
// request's environment as the real one does. Nothing may crash, overflow or
// read past what it was given, and every page ends with its frame.
// With TALLRO_FUZZ_SEEDS naming a folder (scripts/fuzz.sh names the run's
// corpus), the target first writes there a seed for every key of the key
// tables (query_page_seeds.h), beside the hand-made ones of its corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/clock.h"
#include "runtime/time_zones.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "webagent/agent/request_loop.h"
#include "webagent/core/query_decoding.h"
#include "webagent/core/reply_streams.h"
#include "webagent/core/request_environment.h"
#include "webagent/core/session_setup.h"
#include "webagent/core/session_zone.h"
#include "webagent/core/view_cache.h"
#include "webagent/editor/web_request.h"
#include "webagent/pages/fuzz/query_page_seeds.h"
#include "webagent/pages/page_dispatcher.h"

namespace {

using namespace tallro;
using namespace tallro::webagent;

constexpr std::int64_t kNow = 1'773'831'600;  // Wednesday 18 March 2026, 11:00 UTC
constexpr int kYear = 126;
constexpr int kMarch = 2;

std::int32_t march(int day, int hour) { return DateToTime(kYear, kMarch, day) + hour * 3600; }

std::unique_ptr<Event> item(std::uint16_t type, const char* title, std::int32_t id, int day,
                            int hours) {
  std::unique_ptr<Event> e = evnew();
  e->type = type;
  e->title = title;
  e->id = id;
  e->owner = 1;
  setbit(&e->invitees, 0);
  setbit(&e->invitees, 2);
  e->start = {march(day, 9), 0, 0};
  e->end = {march(day, 9 + hours), 0, 0};
  return e;
}

// What the stand-in hands out for every fetch.
ItemList& servedItems() {
  static ItemList items;
  return items;
}

RemoteCalls standInCalls() {
  RemoteCalls c;
  c.RemGetEventsWithStamp = [](dbdom*, UserSet*, const TimeRange&, int, int) {
    RemoteAnswer<std::unique_ptr<ItemList>> answer;
    answer.status = RemoteStatus::kAnswered;
    answer.value = std::make_unique<ItemList>();
    for (Event* e = servedItems().first(); e != nullptr; e = servedItems().next(e))
      answer.value->append(evdup(e));
    return answer;
  };
  c.ClearWithCache = [](dbdom*) {};
  c.RemDbChevent = [](dbdom*, Event*, Event*, int) { return 0; };
  c.RemWriteDatPerms = [](dbdom*, Event*) { return 0; };
  c.RemDbChange = [](dbdom*, ItemList*, ItemList*, int) { return 0; };
  return c;
}

void setUpSite() {
  setenv("TZ", "UTC", 1);
  ResetZoneOffset();
  saveAgentZone();
  setClock([] { return kNow; }, [](unsigned) {});
  installRemoteCalls(standInCalls());
  dbdom* main = newdbdom("db/database");
  setdbdomname(main, "main");
  setdbdomhost(main, "calserver");
  initdbdoms(main);
  for (const char* name : {"ann", "bob", "carl"})
    setbit(main->allUsers.get(), adduserentry(name, name, "", name));
  servedItems().append(item(ITEM_EVENT, "Planning", 11, 17, 1));
  servedItems().append(item(ITEM_TODO, "Report", 12, 18, 2));
  servedItems().append(item(ITEM_REMINDER, "Call", 13, 19, 0));
  setSessionSetupForTesting([](DecodedRequest& request) {
    WebSession& session = *request.session;
    session.domain = maindbdom();
    session.loginName = "ann";
    session.loginIndex = 0;
    session.effectiveUser = 0;
    SetLoginUser(0);
    if (!session.Es.empty())
      parseDateText(session.Es, &session.editYear, &session.editMonth, &session.editDay);
    setShownDate(session);
    setRequestEnvironment(session);
    return 0;
  });
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const char* folder = std::getenv("TALLRO_FUZZ_SEEDS");
  if (folder == nullptr || *folder == '\0') return 0;
  for (const SeedQuery& seed : queryPageSeeds()) {
    std::ofstream file(std::string(folder) + "/" + seed.name, std::ios::binary | std::ios::trunc);
    file << seed.query;
    check(file.good());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    setUpSite();
    return true;
  }();
  static_cast<void>(ready);
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  writeQueryPage(query, genPage);
  const WebPair* page = findReplyStream("", 0);
  check(page != nullptr && page->value.ends_with("</html>\n"));
  // The page is not sent: it is dropped for the next query.
  if (WebPair* stream = findReplyStream("", 0)) stream->value.clear();
  check(curdbdom() == maindbdom());
  return 0;
}
