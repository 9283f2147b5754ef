// Test fixture: the calendar pages' items as a calendar server hands them
// out. The main database "main" lives on the server "calserver"; its users
// are ann (0, the login user), bob (1) and carl (2). Each item fetch is
// answered by the test's script: a list of the items the test put on the
// "server", a new session stamp (retry) or no answer. Local time is UTC, and
// dates are those of March 2026 (Monday the 2nd is day 1).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "store/busy_day_map.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_tz.h"

namespace tallro::testing {

class ViewItemsTest : public ::testing::Test {
 protected:
  enum User : std::int32_t { ANN = 0, BOB = 1, CARL = 2 };
  static constexpr int kYear = 126;  // 2026
  static constexpr int kMarch = 2;

  // One fetch as the server saw it.
  struct Fetch {
    std::vector<int> users;
    TimeRange span;
    int kind = 0;
    int asker = -1;
  };

  ViewItemsTest() : domains_(calls()) {
    ResetSessionIdentityForTesting();
    main_ = newdbdom("db/database");
    setdbdomname(main_, "main");
    setdbdomhost(main_, "calserver");
    initdbdoms(main_);
    for (const char* name : {"ann", "bob", "carl"})
      setbit(main_->allUsers.get(), adduserentry(name, name, "", name));
    SetLoginUser(ANN);
  }
  ~ViewItemsTest() override { ResetSessionIdentityForTesting(); }

  // Seconds of a March 2026 date (day counted from 0) at a clock time.
  static std::int32_t at(int day, int hour = 0, int minute = 0) {
    return DateToTime(kYear, kMarch, day) + hour * 3600 + minute * 60;
  }

  // A record owned by `owner` with the invitees, readable by all.
  static std::unique_ptr<Event> record(std::uint16_t type, const std::string& title,
                                       std::int32_t start, std::int32_t end, std::int32_t owner,
                                       std::initializer_list<int> invitees) {
    std::unique_ptr<Event> e = evnew();
    e->type = type;
    e->title = title;
    e->owner = owner;
    e->invitees = setOf(invitees);
    e->start = {start, 0, 0};
    e->end = {end, 0, 0};
    e->noteReadable = 0;  // as fetched: no popup notes
    e->noteUnseen = 0;
    return e;
  }
  static std::unique_ptr<Event> meeting(const std::string& title, std::int32_t start,
                                        std::int32_t end, std::int32_t owner = ANN,
                                        std::initializer_list<int> invitees = {ANN}) {
    return record(ITEM_EVENT, title, start, end, owner, invitees);
  }
  // Readable by its owner alone.
  static std::unique_ptr<Event> privateOf(std::unique_ptr<Event> e) {
    e->readers = setOf({e->owner});
    e->changers = setOf({e->owner});
    return e;
  }

  // Puts an item on the server; the pointer stays valid for the test.
  Event* serve(std::unique_ptr<Event> item) {
    served_.push_back(std::move(item));
    return served_.back().get();
  }

  // The next fetches get these answers, in order; once they are used up every
  // fetch gets the served items.
  void script(std::initializer_list<RemoteStatus> answers) {
    script_.assign(answers.begin(), answers.end());
  }

  // A change of one item sent to the server.
  struct Modified {
    std::unique_ptr<Event> newItem;
    std::unique_ptr<Event> oldItem;
    int user = -1;
  };

  std::vector<std::unique_ptr<Event>> served_;
  std::vector<Modified> modified_;
  int modifyResult_ = 0;                       // the server's answer to a change of one item
  std::vector<std::unique_ptr<Event>> added_;  // items the server was asked to add
  std::vector<std::unique_ptr<Event>> datWrites_;  // permission records sent to the server
  int datWriteResult_ = 0;                          // the server's answer to one
  std::vector<std::string> filesWritten_;           // database files the server was sent, by name
  int fileWriteResult_ = 0;                         // the server's answer to one
  std::vector<std::string> passwdKeys_;             // userinfo entries the server was sent, by key
  int passwdResult_ = 0;                            // the server's answer to one
  std::optional<BusyDayMap> busyDays_;         // the busy-day map; none: no answer
  std::deque<RemoteStatus> script_;
  std::vector<Fetch> fetches_;
  std::function<void()> onFetch_;  // runs at each fetch before it is answered
  int queryCacheClears_ = 0;
  ScopedTz tz_{"UTC"};
  ScopedDomains domains_;
  dbdom* main_ = nullptr;

 private:
  RemoteCalls calls() {
    RemoteCalls c;
    c.RemGetEventsWithStamp = [this](dbdom*, UserSet* users, const TimeRange& span, int kind,
                                     int asker) {
      fetches_.push_back({membersOf(users), span, kind, asker});
      if (onFetch_) onFetch_();
      RemoteAnswer<std::unique_ptr<ItemList>> answer;
      answer.status = RemoteStatus::kAnswered;
      if (!script_.empty()) {
        answer.status = script_.front();
        script_.pop_front();
      }
      if (answer.status != RemoteStatus::kAnswered) return answer;
      answer.value = std::make_unique<ItemList>();
      for (const auto& item : served_) answer.value->append(evdup(item.get()));
      return answer;
    };
    c.ClearWithCache = [this](dbdom*) { ++queryCacheClears_; };
    c.RemGetHotDays = [this](dbdom*, int, const TimeRange&, int, int) {
      RemoteAnswer<std::string> answer;
      if (busyDays_) {
        answer.status = RemoteStatus::kAnswered;
        answer.value = busyDayMapToWire(*busyDays_);
      }
      return answer;
    };
    c.RemDbChevent = [this](dbdom*, Event* newItem, Event* oldItem, int user) {
      modified_.push_back({evdup(newItem), evdup(oldItem), user});
      return modifyResult_;
    };
    c.RemWriteDatPerms = [this](dbdom*, Event* record) {
      datWrites_.push_back(evdup(record));
      return datWriteResult_;
    };
    c.RemWriteArray = [this](dbdom*, const std::string& name, std::string_view) {
      filesWritten_.push_back(name);
      return fileWriteResult_;
    };
    c.RemPutPasswdEntry = [this](dbdom*, int, const std::string& key, const char*, int) {
      passwdKeys_.push_back(key);
      return passwdResult_;
    };
    c.RemDbChange = [this](dbdom*, ItemList* added, ItemList*, int) {
      for (Event* e = added != nullptr ? added->first() : nullptr; e != nullptr; e = added->next(e))
        added_.push_back(evdup(e));
      return 0;
    };
    return c;
  }
};

}  // namespace tallro::testing
