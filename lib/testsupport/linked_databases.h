// Test fixture: two linked databases for the tests of who is invited, busy
// or free across databases. "here" is the local database of WeekFileTreeTest
// (alice 0, bob 1, carol 2) and the main, current, login and home database;
// "far" is served on another host, with users 0 to 3, and its server answers
// item fetches with copies of farEvents_, or with farStatus_ when that is not
// an answer. The server's answer holds the items of the fetch's kind that
// overlap its span.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/remote_calls.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/week_file_tree.h"

namespace tallro::testing {

class LinkedDatabasesTest : public WeekFileTreeTest {
 protected:
  // 12:00 UTC on Wednesday 13 March 2024.
  static constexpr std::int32_t kNoon = 1710331200;

  LinkedDatabasesTest() : fake_(farCalls()) {
    setdbdomname(db_, "here");
    far_ = newdbdom("");
    setdbdomname(far_, "far");
    setdbdomhost(far_, "farhost:1");
    for (int u = 0; u < 4; ++u) setbit(far_->allUsers.get(), u);
  }

  // Replies of user sets: W invitees, Y accepted, N declined, X uninterested.
  struct Sets {
    std::vector<int> w = {};
    std::vector<int> y = {};
    std::vector<int> n = {};
    std::vector<int> x = {};
  };

  // A meeting record of `database` owned by `owner` from `start` for `length`
  // seconds (zone 480).
  static std::unique_ptr<Event> meeting(const std::string& title, const char* database,
                                        std::int32_t start, std::int32_t length, const Sets& sets,
                                        std::int32_t owner = 0) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->database = database;
    e->owner = owner;
    e->invitees = setOf(sets.w);
    e->accepted = setOf(sets.y);
    e->declined = setOf(sets.n);
    e->uninterested = setOf(sets.x);
    e->start = {start, 480, 0};
    e->end = {start + length, 480, 0};
    e->created = 1700000000;
    e->modified = 1700000000;
    return e;
  }

  // Stores items in "here" as they are.
  void storeHere(std::vector<std::unique_ptr<Event>> items) {
    ItemList added;
    for (auto& e : items) added.append(std::move(e));
    ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_NO_CHECK), 0);
  }

  RemoteCalls farCalls() {
    RemoteCalls calls;
    calls.isRemoteDom = remoteByHost;
    calls.RemGetEventsWithStamp = [this](dbdom* d, UserSet*, const TimeRange& span, int kind, int) {
      EXPECT_EQ(d, far_);
      ++farFetches_;
      if (farStatus_ != RemoteStatus::kAnswered)
        return RemoteAnswer<std::unique_ptr<ItemList>>{farStatus_, nullptr};
      auto list = std::make_unique<ItemList>();
      for (const Event* e = farEvents_.first(); e != nullptr; e = farEvents_.next(e))
        if ((kind == ITEM_ANY || e->type == kind) && e->start.seconds < span.end.seconds &&
            e->end.seconds > span.start.seconds)
          list->append(evdup(e));
      return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered, std::move(list)};
    };
    return calls;
  }

  dbdom* far_ = nullptr;
  ItemList farEvents_;
  RemoteStatus farStatus_ = RemoteStatus::kAnswered;
  int farFetches_ = 0;
  FakeRemoteCalls fake_;
};

}  // namespace tallro::testing
