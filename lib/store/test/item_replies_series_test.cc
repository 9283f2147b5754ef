// Answers given for a whole series, on a real database tree and through a
// database behind a server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/change_marks.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_replies.h"
#include "store/item_series.h"
#include "store/remote_calls.h"
#include "store/repeat_rule.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_workdays.h"
#include "testsupport/series_fixtures.h"

namespace tallro {
namespace {

using testing::DayOff;
using testing::local;
using testing::membersOf;
using testing::repeating;
using testing::ScopedWorkdays;
using testing::setOf;
using testing::when;

constexpr int kAlice = 0;
constexpr int kBob = 1;

// Weekly on Wednesdays at 10:00 from March 13 to April 3, 2024, of alice with
// alice and bob.
std::unique_ptr<Event> weekly(const std::string& title, std::uint8_t flags = 0) {
  return repeating(title, local(2024, 3, 13, 10), {REPEAT_WEEKLY, flags, 0, 8}, local(2024, 3, 13),
                   local(2024, 4, 3, 23, 59, 59));
}

TimeRange spring() {
  TimeRange span;
  span.start = {local(2024, 3, 1), 480, 0};
  span.end = {local(2024, 5, 1), 480, 0};
  return span;
}

class SeriesResponse : public testing::SeriesTreeTest {
 protected:
  // Stores the series of `item` with alice's acceptance and bob's answer
  // `bob` on every instance; returns the first instance as stored.
  std::unique_ptr<Event> storeSeries(Event* item, int bob) {
    ItemList series;
    expandSeries(&series, item, nullptr, 0, 0);
    for (Event* e = series.first(); e != nullptr; e = series.next(e)) {
      setResponseStatus(e, kAlice, REPLY_ACCEPTED);
      setResponseStatus(e, kBob, bob);
    }
    store(&series);
    return evdup(series.first());
  }

  // "<start> <code>" of the user's answer on every stored instance titled
  // `title`, in order of start.
  static std::vector<std::string> answers(const std::string& title, int user) {
    const UserSet both = setOf({kAlice, kBob});
    FetchedItems fetched = GetEventsWith(&both, spring(), ITEM_ANY);
    EXPECT_TRUE(fetched.fetched());
    std::vector<std::string> out;
    if (!fetched.fetched()) return out;
    for (const Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e)) {
      if (e->title == title)
        out.push_back(when(e->start.seconds) + " " + std::to_string(getResponseStatus(e, user)));
    }
    return out;
  }

  // answers() as the week files on disk hold them.
  std::vector<std::string> answersOnDisk(const std::string& title, int user) {
    EXPECT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
    return answers(title, user);
  }

  ScopedWorkdays workdays_;
};

TEST_F(SeriesResponse, EveryStoredInstanceCarriesTheAnswer) {
  struct Case {
    const char* name;
    int before;  // bob's answer on every instance before
    int code;
    int fromFlag;
    std::int32_t fromTime;
    std::vector<std::string> after;  // bob's answers afterwards
  };
  const Case cases[] = {
      {"accepts the whole series",
       REPLY_NONE,
       REPLY_ACCEPTED,
       0,
       0,
       {"2024-03-13 10:00 1", "2024-03-20 10:00 1", "2024-03-27 10:00 1", "2024-04-03 10:00 1"}},
      {"declines the whole series he had accepted",
       REPLY_ACCEPTED,
       REPLY_DECLINED,
       0,
       0,
       {"2024-03-13 10:00 2", "2024-03-20 10:00 2", "2024-03-27 10:00 2", "2024-04-03 10:00 2"}},
      {"a from time without the from flag counts for nothing",
       REPLY_NONE,
       REPLY_ACCEPTED,
       0,
       local(2024, 3, 27),
       {"2024-03-13 10:00 1", "2024-03-20 10:00 1", "2024-03-27 10:00 1", "2024-04-03 10:00 1"}},
      {"undecided from a day on",
       REPLY_NONE,
       REPLY_UNDECIDED,
       1,
       local(2024, 3, 21),
       {"2024-03-13 10:00 0", "2024-03-20 10:00 0", "2024-03-27 10:00 3", "2024-04-03 10:00 3"}},
      {"declines from an occurrence's own start on",
       REPLY_ACCEPTED,
       REPLY_DECLINED,
       1,
       local(2024, 3, 27, 10),
       {"2024-03-13 10:00 1", "2024-03-20 10:00 1", "2024-03-27 10:00 2", "2024-04-03 10:00 2"}},
      {"uninterested",
       REPLY_NONE,
       REPLY_UNINTERESTED,
       0,
       0,
       {"2024-03-13 10:00 5", "2024-03-20 10:00 5", "2024-03-27 10:00 5", "2024-04-03 10:00 5"}},
      {"withdraws his answer",
       REPLY_DECLINED,
       REPLY_WITHDRAW,
       0,
       0,
       {"2024-03-13 10:00 0", "2024-03-20 10:00 0", "2024-03-27 10:00 0", "2024-04-03 10:00 0"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a series of its own in the same weeks.
    const std::string title = "swim " + std::to_string(n);
    std::unique_ptr<Event> series = weekly(title);
    series->id = 1000 + 100 * n++;
    std::unique_ptr<Event> item = storeSeries(series.get(), c.before);
    EXPECT_EQ(setSeriesResponse(db_, item.get(), kBob, c.code, c.fromTime, c.fromFlag), 0);
    EXPECT_EQ(getResponseStatus(item.get(), kBob), c.code == REPLY_WITHDRAW ? 0 : c.code);
    const std::vector<std::string> alice(
        {"2024-03-13 10:00 1", "2024-03-20 10:00 1", "2024-03-27 10:00 1", "2024-04-03 10:00 1"});
    EXPECT_EQ(answers(title, kBob), c.after);
    EXPECT_EQ(answers(title, kAlice), alice);
    EXPECT_EQ(answersOnDisk(title, kBob), c.after);
    EXPECT_EQ(answersOnDisk(title, kAlice), alice);
  }
}

// With a holiday on March 20 the series moves that occurrence to Tuesday the
// 19th. Answered from the 20th on, the instance stored on the 19th is not
// answered, and it stays stored.
TEST_F(SeriesResponse, AnInstanceMovedBeforeTheFromTimeIsKept) {
  ScopedWorkdays holiday({DayOff{2024, 3, 20}});
  std::unique_ptr<Event> item = storeSeries(weekly("swim", REPEAT_PREVIOUS).get(), REPLY_NONE);
  ASSERT_EQ(answers("swim", kBob),
            (std::vector<std::string>{"2024-03-13 10:00 0", "2024-03-19 10:00 0",
                                      "2024-03-27 10:00 0", "2024-04-03 10:00 0"}));
  EXPECT_EQ(setSeriesResponse(db_, item.get(), kBob, REPLY_ACCEPTED, local(2024, 3, 20), 1), 0);
  const std::vector<std::string> after{"2024-03-13 10:00 0", "2024-03-19 10:00 0",
                                       "2024-03-27 10:00 1", "2024-04-03 10:00 1"};
  EXPECT_EQ(answers("swim", kBob), after);
  EXPECT_EQ(answersOnDisk("swim", kBob), after);
}

// Bob's answer for the series touches only his own answer on each instance:
// alice's answers, which differ from one instance to the next, stay as they
// were, whatever the item he answers through says about them.
TEST_F(SeriesResponse, OnlyTheAnsweringUsersOwnAnswerChanges) {
  struct Case {
    const char* name;
    int aliceOnTemplate;  // alice's answer on the item bob answers through
  };
  const Case cases[] = {
      {"the first instance as stored", REPLY_ACCEPTED},
      {"an item that says alice declined", REPLY_DECLINED},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = "meet " + std::to_string(n);
    std::unique_ptr<Event> series = weekly(title);
    series->id = 5000 + 100 * n++;
    std::unique_ptr<Event> item = storeSeries(series.get(), REPLY_NONE);
    // alice declines the third occurrence only.
    {
      FetchedItems fetched = GetEventsWith(&item->invitees, spring(), ITEM_ANY);
      ASSERT_TRUE(fetched.fetched());
      ItemList changed;
      ItemList old;
      for (const Event* e = fetched.items->first(); e != nullptr; e = fetched.items->next(e)) {
        if (e->title != title || e->start.seconds != local(2024, 3, 27, 10)) continue;
        old.append(evdup(e));
        std::unique_ptr<Event> d = evdup(e);
        setResponseStatus(d.get(), kAlice, REPLY_DECLINED);
        changed.append(std::move(d));
      }
      ASSERT_EQ(evlistlen(&changed), 1);
      lockdb(db_);
      ASSERT_EQ(applyChanges(db_, &changed, &old, kAlice), 0);
      unlockdb(db_);
    }
    setResponseStatus(item.get(), kAlice, c.aliceOnTemplate);
    EXPECT_EQ(setSeriesResponse(db_, item.get(), kBob, REPLY_ACCEPTED, 0, 0), 0);
    const std::vector<std::string> alice{"2024-03-13 10:00 1", "2024-03-20 10:00 1",
                                         "2024-03-27 10:00 2", "2024-04-03 10:00 1"};
    const std::vector<std::string> bob{"2024-03-13 10:00 1", "2024-03-20 10:00 1",
                                       "2024-03-27 10:00 1", "2024-04-03 10:00 1"};
    EXPECT_EQ(answers(title, kAlice), alice);
    EXPECT_EQ(answers(title, kBob), bob);
    EXPECT_EQ(answersOnDisk(title, kAlice), alice);
  }
}

TEST_F(SeriesResponse, NothingIsStoredWithoutADomainAnItemOrAUser) {
  std::unique_ptr<Event> item = storeSeries(weekly("swim").get(), REPLY_NONE);
  EXPECT_EQ(setSeriesResponse(nullptr, item.get(), kBob, REPLY_ACCEPTED, 0, 0), 1);
  EXPECT_EQ(setSeriesResponse(db_, nullptr, kBob, REPLY_ACCEPTED, 0, 0), 1);
  // -2 would otherwise be taken for a mode of the change.
  EXPECT_EQ(setSeriesResponse(db_, item.get(), -2, REPLY_ACCEPTED, 0, 0), 1);
  EXPECT_EQ(answersOnDisk("swim", kBob),
            (std::vector<std::string>{"2024-03-13 10:00 0", "2024-03-20 10:00 0",
                                      "2024-03-27 10:00 0", "2024-04-03 10:00 0"}));
}

// A meeting of two databases answered in the database "far", behind a server:
// the answer goes on far's record of each instance, where bob's id is his; the
// record of "here", where that id is someone else's, keeps its answers. A
// failed fetch or a refused change stores nothing and says so.
TEST_F(SeriesResponse, ThroughAServer) {
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  setdbdomhost(far, "farhost:1");

  std::unique_ptr<Event> item = weekly("swim");
  item->database = "here";
  std::unique_ptr<Event> farCopy = evdup(item.get());
  farCopy->database = "far";
  farCopy->owner = -1;
  farCopy->invitees = setOf({kBob});
  item->nextCopy = std::move(farCopy);
  ItemList server;  // the instances far's server holds
  expandSeries(&server, item.get(), nullptr, 0, 0);
  ASSERT_EQ(evlistlen(&server), 4);
  std::unique_ptr<Event> stored = evdup(server.first());

  struct Case {
    const char* name;
    RemoteStatus fetch;
    int change;  // RemDbChange's result
    int result;
    int changes;  // RemDbChange calls
    const char* logged;
  };
  const Case cases[] = {
      {"stored", RemoteStatus::kAnswered, 0, 0, 1, nullptr},
      {"the fetch fails", RemoteStatus::kFailed, 0, 1, 0, "could not fetch the series of \"swim\""},
      {"the server refuses the change", RemoteStatus::kAnswered, -1, 1, 1,
       "the answers to \"swim\" were not stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemList added;
    ItemList removed;
    int changes = 0;
    RemoteCalls fake;
    fake.isRemoteDom = testing::remoteByHost;
    fake.RemGetEventsWithStamp = [&](dbdom* d, UserSet*, const TimeRange& span, int, int) {
      EXPECT_EQ(d, far);
      if (c.fetch != RemoteStatus::kAnswered)
        return RemoteAnswer<std::unique_ptr<ItemList>>{c.fetch, nullptr};
      auto list = std::make_unique<ItemList>();
      for (const Event* e = server.first(); e != nullptr; e = server.next(e)) {
        if (e->start.seconds < span.end.seconds && e->end.seconds > span.start.seconds)
          list->append(evdup(e));
      }
      return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered, std::move(list)};
    };
    fake.RemDbChange = [&](dbdom* d, ItemList* add, ItemList* remove, int) {
      EXPECT_EQ(d, far);
      ++changes;
      evcopylist(&added, add);
      evcopylist(&removed, remove);
      return c.change;
    };
    testing::FakeRemoteCalls remote(fake);
    testing::LogCapture log;
    std::unique_ptr<Event> answer = evdup(stored.get());
    EXPECT_EQ(setSeriesResponse(far, answer.get(), kBob, REPLY_ACCEPTED, 0, 0), c.result);
    EXPECT_EQ(changes, c.changes);
    if (c.logged != nullptr) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    if (c.fetch != RemoteStatus::kAnswered) {
      EXPECT_TRUE(membersOf(answer->nextCopy->accepted).empty()) << "the item is unchanged";
      continue;
    }
    EXPECT_EQ(membersOf(answer->accepted), std::vector<int>{}) << "here";
    EXPECT_EQ(membersOf(answer->nextCopy->accepted), std::vector<int>{kBob}) << "far";
    EXPECT_EQ(testing::idsOf(removed), (std::vector<int>{1000, 1001, 1002, 1003}));
    EXPECT_EQ(testing::idsOf(added), (std::vector<int>{1000, 1001, 1002, 1003}));
    for (const Event* e = added.first(); e != nullptr; e = added.next(e)) {
      SCOPED_TRACE(when(e->start.seconds));
      ASSERT_NE(e->nextCopy, nullptr);
      EXPECT_EQ(e->database, "here");
      EXPECT_EQ(membersOf(e->accepted), std::vector<int>{});
      EXPECT_EQ(e->nextCopy->database, "far");
      EXPECT_EQ(membersOf(e->nextCopy->accepted), std::vector<int>{kBob});
    }
  }
}

}  // namespace
}  // namespace tallro
