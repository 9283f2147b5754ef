// A new meeting's dates as a user leaves or sets them in the editor the agent
// wrote, saved through the agent's code in this process against a real
// tallrod: late in the evening the editor offers a meeting that ends on the
// next day, and a meeting saved from it stays on the day the user chose.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/webagent_session_fixture.h"
#include "testsupport/form_submission.h"
#include "testsupport/scoped_hooks.h"
#include "webagent/agent/request_loop.h"
#include "webagent/core/view_cache.h"
#include "webagent/pages/page_dispatcher.h"
#include "webagent/testsupport/page_capture.h"

namespace tallro::systest {
namespace {

using tallro::testing::fieldValue;
using tallro::testing::formFields;
using tallro::testing::formQuery;
using tallro::testing::withValues;

// Monday 16 March 2026, as the pages write dates.
constexpr const char* kShown = "15x2x126";

// The local time of that day of March 2026 (and the next days).
std::int64_t march(int day, int hour, int minute) {
  struct tm broken = {};
  broken.tm_year = 126;
  broken.tm_mon = 2;
  broken.tm_mday = day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_isdst = -1;
  return std::mktime(&broken);
}

// "2026-03-16 13:00" of the seconds, local time.
std::string localText(std::int32_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  struct tm broken = {};
  localtime_r(&t, &broken);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &broken);
  return text;
}

class WebagentMeetingDatesTest : public WebagentSessionFixture {
 protected:
  void TearDown() override {
    webagent::freeViewCache();
    WebagentSessionFixture::TearDown();
  }

  // The page the agent writes for alice's query.
  std::string page(const std::string& query) {
    webagent::freeViewCache();
    testing::PageCapture capture;
    webagent::writeQueryPage(query + "&un=alice&pw=alicepw&hn=" + host(), webagent::genPage);
    return capture.take();
  }

  // alice's meetings of that title from the 16th on, "start - end" each.
  std::vector<std::string> saved(const std::string& title) {
    const CurrentDomainScope atHome(home_);
    UserSet users;
    setbit(&users, 0);
    TimeRange span;
    UnsetTimeRange(&span);
    span.start.seconds = static_cast<std::int32_t>(march(16, 0, 0));
    span.end.seconds = static_cast<std::int32_t>(march(23, 0, 0));
    FetchedItems fetched = GetEventsWith(&users, span, ITEM_ANY);
    std::vector<std::string> out;
    EXPECT_TRUE(fetched.fetched()) << tree_.serverLog();
    if (!fetched.fetched()) return out;
    for (Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e)) {
      if (e->title == title)
        out.push_back(localText(e->start.seconds) + " - " + localText(e->end.seconds));
    }
    return out;
  }
};

// At 22:35 of the agent's clock the editor offers 11pm to midnight, its end
// on the 17th. A user who sets only the clocks saves his meeting on the 16th;
// one who sets only the start date moves the end with it; an end date the
// user set himself is kept, and one before the start is refused.
TEST_F(WebagentMeetingDatesTest, ALateNewMeetingsEndDateFollowsItsStart) {
  ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0) << tree_.serverLog();
  // The agent's clock once logged in: its connection to the server is open.
  testing::FakeClock clock(march(16, 22, 35));
  const std::string first = page(std::string("ed=1&ix=0&amd=2&Es=") + kShown + "&ds=" + kShown);
  const testing::FormFields offered = formFields(first);
  ASSERT_TRUE(fieldValue(offered, "std")) << first.substr(0, 5000);
  ASSERT_EQ(fieldValue(offered, "std"), "16");
  ASSERT_EQ(fieldValue(offered, "shr"), "11");
  ASSERT_EQ(fieldValue(offered, "sap"), "1");
  ASSERT_EQ(fieldValue(offered, "etd"), "17");
  ASSERT_EQ(fieldValue(offered, "ehr"), "12");
  ASSERT_EQ(fieldValue(offered, "eap"), "0");
  const std::vector<std::pair<std::string, std::string>> oneToHalfPast = {
      {"shr", "1"}, {"smn", "00"}, {"sap", "1"}, {"ehr", "1"}, {"emn", "30"}, {"eap", "1"}};
  struct Case {
    const char* title;
    std::vector<std::pair<std::string, std::string>> typed;
    const char* meeting;  // null: none saved, and the reply says why
  } const cases[] = {
      {"Clocks", oneToHalfPast, "2026-03-16 13:00 - 2026-03-16 13:30"},
      {"Moved", {{"std", "19"}}, "2026-03-19 23:00 - 2026-03-20 00:00"},
      {"Both",
       {{"std", "19"}, {"shr", "1"}, {"sap", "1"}, {"ehr", "1"}, {"emn", "30"}, {"eap", "1"}},
       "2026-03-19 13:00 - 2026-03-19 13:30"},
      {"Own",
       {{"etd", "18"}, {"shr", "1"}, {"sap", "1"}, {"ehr", "1"}, {"emn", "30"}, {"eap", "1"}},
       "2026-03-16 13:00 - 2026-03-18 13:30"},
      {"Before", {{"std", "19"}, {"etd", "18"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string editor = page(std::string("ed=1&ix=0&amd=2&Es=") + kShown + "&ds=" + kShown);
    std::vector<std::pair<std::string, std::string>> typed = c.typed;
    typed.emplace_back("etl", c.title);
    const std::string reply = page(formQuery(withValues(formFields(editor), typed)) + "&Aev=1");
    if (c.meeting != nullptr) {
      EXPECT_EQ(saved(c.title), std::vector<std::string>{c.meeting}) << reply.substr(0, 3000);
    } else {
      EXPECT_EQ(saved(c.title), std::vector<std::string>{});
      EXPECT_NE(reply.find("The end time is before the start time."), std::string::npos)
          << reply.substr(0, 3000);
    }
  }
}

}  // namespace
}  // namespace tallro::systest
