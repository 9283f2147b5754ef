// A series that a user taken out is in, changed as a whole through the web
// agent (its code in this process against a real tallrod) on a site of two
// linked domains: alice's meetings that invite a user of the other domain
// are read in the names form, and the lists that hold them with it. Every
// change stores what it stores on a site without linked items, and with his
// line back dave is in each instance he had.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/item_calls.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "tests/webagent_session_fixture.h"
#include "testsupport/form_submission.h"
#include "webagent/core/view_cache.h"
#include "webagent/core/web_options.h"
#include "webagent/editor/action_results.h"
#include "webagent/editor/event_form.h"

namespace tallro::systest {
namespace {

enum : std::int32_t { ALICE, BOB, CAROL, DAVE };

// Monday 10 June 2030, 10:20 UTC.
constexpr std::int64_t kMorning = 1907317200;
constexpr std::int32_t kDaySeconds = 86400;

const std::vector<std::string> kWhole = {"+alice,alice,,Alice Adams", "bob,bob,,Bob Brown",
                                         "carol,carol,,Carol Clark", "dave,dave,,Dave Dunn",
                                         "room1,,,Meeting Room 1"};

// A day of 2030 as the form gives it (day of the month from 1), and as the
// agent's query and MakeTimeValue take it (day from 0, month from 0).
struct Day {
  int day;
  int month;
  const char* monthName;
  std::string query() const {
    return std::to_string(day - 1) + "x" + std::to_string(month) + "x130";
  }
  std::int32_t midnight() const {
    TimeValue t;
    MakeTimeValue(&t, 130, month, day - 1, 0, 0, 0);
    return t.seconds;
  }
};

class WebagentLinkedSeriesTest : public WebagentSessionFixture {
 protected:
  WebagentLinkedSeriesTest() : WebagentSessionFixture(kMorning) {}

  void prepareTree() override {
    tree_.writeUsers(kWhole);
    writePasswords({"alice", "bob", "carol", "dave"});
    // The other domain's server need not answer: its users are known from
    // the start, and what goes there waits in the router.
    tree_.writeFile("db/domains", "database,localhost\nsales,127.0.0.1:" +
                                      std::to_string(pickFreeOffset()) + "\n");
    tree_.writeFile("db/remoteUsers/sales", "sam,sam,,Sam Sales\nsue,sue,,Sue Sales\n");
  }
  void TearDown() override {
    webagent::resetWebOptions();
    webagent::freeViewCache();
    WebagentSessionFixture::TearDown();
  }

  // The view cache is dropped first unless `keepCache`: a request that
  // follows a page of the same user finds the items that page fetched.
  int edit(const std::string& rest, const std::string& user, const std::string& date,
           bool keepCache = false) {
    result_.reset();
    if (!keepCache) webagent::freeViewCache();
    const int error =
        run("ed=1&un=" + user + "&pw=" + user + "pw&Es=" + date + "&ds=" + date + "&" + rest);
    EXPECT_EQ(error, 0);
    if (error != 0) return -2;
    result_ = webagent::applyFirstAction(*request_, actions_);
    return result_ ? result_->code : -1;
  }
  std::string message() const { return result_ && result_->message ? result_->message->str() : ""; }
  // The fields of the item's editor as the user opens it now on a day: from
  // the day's view (the items of that day fetched), or straight.
  std::string opened(std::int32_t id, const std::string& user, std::int32_t row, const Day& day,
                     bool fromDayView) {
    const std::string form = "ix=" + std::to_string(id) + "&amd=2";
    if (fromDayView) {
      webagent::freeViewCache();
      EXPECT_EQ(run("cw=1&un=" + user + "&pw=" + user + "pw&ds=" + day.query()), 0);
      EXPECT_EQ(webagent::fillViewCache(row, 130, day.month, day.day - 1, webagent::VIEW_RANGE_DAYS,
                                        1, 7, 0),
                0);
    }
    edit(form, user, day.query(), fromDayView);
    return form + "&ifp=" + (request_->eventForm ? request_->eventForm->openedPrint : "");
  }

  // The user's items from `from` on for `days` days as the server holds them.
  std::vector<std::unique_ptr<Event>> storedItems(std::int32_t user, std::int32_t from, int days) {
    TimeRange span;
    UnsetTimeRange(&span);
    span.start.seconds = from;
    span.end.seconds = from + days * kDaySeconds;
    return WebagentSessionFixture::storedItems(user, span);
  }

  // A meeting of alice's from `start` for `hours`, inviting bob and sam of
  // the other domain: its record there holds sam.
  void storeLinkedMeeting(const std::string& title, std::int32_t start, int hours) {
    ASSERT_EQ(run("cw=1&un=alice&pw=alicepw"), 0);
    dbdom* sales = finddbdom("sales");
    ASSERT_NE(sales, nullptr);
    std::unique_ptr<Event> meeting = evnew();
    meeting->title = title;
    meeting->type = ITEM_EVENT;
    meeting->database = "database";
    meeting->owner = ALICE;
    meeting->start.seconds = start;
    meeting->end.seconds = start + hours * 3600;
    for (const std::int32_t user : {ALICE, BOB}) {
      setbit(&meeting->invitees, user);
      setbit(&meeting->readers, user);
    }
    setbit(&meeting->accepted, ALICE);
    setbit(&meeting->changers, ALICE);
    std::unique_ptr<Event> there = evnew();
    there->title = title;
    there->type = ITEM_EVENT;
    there->database = "sales";
    there->head = meeting.get();
    there->id = meeting->id;
    there->created = meeting->created;
    there->owner = -1;
    there->start = meeting->start;
    there->end = meeting->end;
    {
      const CurrentDomainScope atSales(sales);
      const std::int32_t sam = useridbyname("sam");
      ASSERT_GE(sam, 0);
      setbit(&there->invitees, sam);
      setbit(&there->readers, sam);
    }
    meeting->nextCopy = std::move(there);
    ItemList added;
    added.append(std::move(meeting));
    const CurrentDomainScope atHome(home_);
    ASSERT_EQ(wire::RemDbChange(home_, &added, nullptr, 0), 0) << tree_.serverLog();
  }

  std::unique_ptr<webagent::ActionResult> result_;
};

// The form's fields of a meeting from `hour` (0-23) for an hour.
std::string hourFields(int hour) {
  const auto twelve = [](int h) { return std::to_string(h % 12 == 0 ? 12 : h % 12); };
  return "&shr=" + twelve(hour) + "&sap=" + (hour >= 12 ? "1" : "0") + "&ehr=" + twelve(hour + 1) +
         "&eap=" + (hour + 1 >= 12 ? "1" : "0");
}

// The fields of a weekly series at `hour` on `day`, the series from `first`
// to `last`.
std::string seriesForm(const std::string& title, int hour, const Day& day, const Day& first,
                       const Day& last) {
  return testing::formQuery({{"etl", title},
                             {"stm", day.monthName},
                             {"etm", day.monthName},
                             {"rsm", first.monthName},
                             {"rem", last.monthName}}) +
         "&std=" + std::to_string(day.day) + "&sty=2030&etd=" + std::to_string(day.day) +
         "&ety=2030&smn=00&emn=00" + hourFields(hour) +
         "&riv=3&rdy=2&rsd=" + std::to_string(first.day) +
         "&rsy=2030&red=" + std::to_string(last.day) + "&rey=2030";
}

// Alice's weekly series of two Mondays, bob and dave invited, dave having
// said yes; beside it her meetings that invite sam of the other domain:
// over each instance, elsewhere in its weeks, or none (the site as one
// without linked items). Dave taken out with a '-' or by his line gone:
// alice renames, moves or lengthens the series as a whole (opened on its
// first or its second instance, straight or from that day's view, whose
// fetch holds no linked item), or bob answers yes to all of it. Each change
// is stored; with dave's line back he is in every instance, the one a
// lengthening adds too, and keeps his answer where the times stayed.
TEST_F(WebagentLinkedSeriesTest, AWholeSeriesChangeKeepsAUserTakenOutWhateverTheFormItWasReadIn) {
  enum Placement { OVER_EACH, ELSEWHERE, NONE };
  struct Operation {
    const char* name;
    bool secondInstance;  // opened on it, else on the first
    bool fromDayView;     // opened from that day's view
    bool byBob;           // his yes to all, else alice's change
    int move;             // hours later
    bool lengthen;        // to three Mondays
    bool answersKept;     // on the instances there were, as with everyone in
  };
  const Operation operations[] = {
      {"rename", false, false, false, 0, false, true},
      {"move", false, false, false, 1, false, false},
      {"lengthen", false, false, false, 0, true, true},
      {"lengthen from the second", true, false, false, 0, true, false},
      {"lengthen and move", false, false, false, 1, true, false},
      {"bob's yes to all", false, false, true, 0, false, true},
      {"rename from the day view", false, true, false, 0, false, true},
      {"lengthen from the second day's view", true, true, false, 0, true, false},
      {"bob's yes to all from the day view", false, true, true, 0, false, true},
  };
  struct Out {
    const char* name;
    std::vector<std::string> users;
  };
  const Out outs[] = {
      {"marked '-'", {kWhole[0], kWhole[1], kWhole[2], "-dave,dave,,Dave Dunn", kWhole[4]}},
      {"his line gone", {kWhole[0], kWhole[1], kWhole[2], kWhole[4]}},
  };
  // Each placement in weeks of its own: three Mondays apart.
  const Day mondays[][3] = {{{10, 5, "June"}, {17, 5, "June"}, {24, 5, "June"}},
                            {{1, 6, "July"}, {8, 6, "July"}, {15, 6, "July"}},
                            {{22, 6, "July"}, {29, 6, "July"}, {5, 7, "August"}}};
  const char* placementNames[] = {"linked meeting over each instance",
                                  "linked meeting elsewhere in the week", "no linked item"};

  for (const Out& out : outs) {
    SCOPED_TRACE(out.name);
    struct Series {
      std::string title;
      const Operation* op;
      Placement placement;
      int hour;
      std::int32_t firstId = -1, secondId = -1;
    };
    std::vector<Series> all;
    for (const Placement placement : {OVER_EACH, ELSEWHERE, NONE}) {
      const Day* weeks = mondays[placement];
      int hour = 5;
      for (const Operation& op : operations) {
        Series s{std::string(op.name) + ", " + placementNames[placement] + ", " + out.name, &op,
                 placement, hour};
        hour += 2;
        ASSERT_EQ(
            edit("ix=0&" + seriesForm(s.title, s.hour, weeks[0], weeks[0], weeks[1]) + "&Aev=1",
                 "alice", weeks[0].query()),
            0)
            << message();
        all.push_back(std::move(s));
      }
      for (int week = 0; week < 2; ++week) {
        const std::string linked = std::string("linked ") + out.name + " " + std::to_string(week);
        if (placement == OVER_EACH)
          storeLinkedMeeting(linked, weeks[week].midnight() + 4 * 3600, 19);
        else if (placement == ELSEWHERE)
          storeLinkedMeeting(linked, weeks[week].midnight() + 2 * kDaySeconds + 9 * 3600, 1);
      }
    }
    // Bob and dave invited to every instance, dave saying yes.
    ItemList removed, added;
    for (Series& s : all) {
      const Day* weeks = mondays[s.placement];
      for (auto& item : storedItems(ALICE, weeks[0].midnight(), 14)) {
        if (item->title != s.title) continue;
        (item->start.seconds < weeks[1].midnight() ? s.firstId : s.secondId) = item->id;
        std::unique_ptr<Event> invited = evdup(item.get());
        for (const std::int32_t user : {BOB, DAVE}) {
          setbit(&invited->invitees, user);
          setbit(&invited->readers, user);
        }
        setbit(&invited->accepted, DAVE);
        added.append(std::move(invited));
        removed.append(std::move(item));
      }
      ASSERT_GE(s.firstId, 0) << s.title;
      ASSERT_GE(s.secondId, 0) << s.title;
    }
    ASSERT_EQ(evlistlen(&added), 2 * static_cast<int>(all.size()));
    ASSERT_EQ(wire::RemDbChange(home_, &added, &removed, 0), 0) << tree_.serverLog();
    ASSERT_NO_FATAL_FAILURE(restart(out.users));

    for (const Series& s : all) {
      SCOPED_TRACE(s.title);
      const Operation& op = *s.op;
      const Day* weeks = mondays[s.placement];
      const Day& day = weeks[op.secondInstance ? 1 : 0];
      const std::int32_t id = op.secondInstance ? s.secondId : s.firstId;
      if (op.byBob) {
        EXPECT_EQ(edit(opened(id, "bob", BOB, day, op.fromDayView) + "&rsp=0&mod=1&Mev=1", "bob",
                       day.query()),
                  0)
            << message();
        continue;
      }
      const std::string change = "&" + seriesForm(s.title + " changed", s.hour + op.move, day,
                                                  weeks[0], weeks[op.lengthen ? 2 : 1]);
      EXPECT_EQ(edit(opened(id, "alice", ALICE, day, op.fromDayView) + change + "&mod=1&Mev=1",
                     "alice", day.query()),
                0)
          << message();
    }

    ASSERT_NO_FATAL_FAILURE(restart(kWhole));
    for (const Series& s : all) {
      SCOPED_TRACE(s.title);
      const Operation& op = *s.op;
      const Day* weeks = mondays[s.placement];
      std::vector<std::int32_t> starts;
      for (const auto& item : storedItems(DAVE, weeks[0].midnight(), 21)) {
        if (item->title.rfind(s.title, 0) != 0) continue;
        starts.push_back(item->start.seconds);
        EXPECT_EQ(item->title, op.byBob ? s.title : s.title + " changed");
        EXPECT_EQ(item->owner, ALICE);
        for (const std::int32_t user : {ALICE, BOB, DAVE}) {
          EXPECT_NE(testbit(&item->invitees, user), 0) << user;
          EXPECT_NE(testbit(&item->readers, user), 0) << user;
        }
        // His yes stays where it stays with everyone in.
        if (op.answersKept && item->start.seconds < weeks[2].midnight()) {
          EXPECT_NE(testbit(&item->accepted, DAVE), 0) << item->start.seconds;
        }
        if (op.byBob) {
          EXPECT_NE(testbit(&item->accepted, BOB), 0);
        }
      }
      std::sort(starts.begin(), starts.end());
      std::vector<std::int32_t> expected;
      for (int week = 0; week < (op.lengthen ? 3 : 2); ++week)
        expected.push_back(weeks[week].midnight() + (s.hour + op.move) * 3600);
      EXPECT_EQ(starts, expected) << tree_.serverLog();
    }
  }
  EXPECT_EQ(tree_.serverLog().find("would stand twice"), std::string::npos) << tree_.serverLog();
}

}  // namespace
}  // namespace tallro::systest
