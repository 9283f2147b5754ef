#include "server/router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/net_buf.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "server/server_main.h"
#include "server/test/server_site.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/item_changes.h"
#include "store/item_compare.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/process_info.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_counts.h"

namespace tallro::server {
namespace {

using tallro::testing::countOf;
using tallro::testing::readFile;
using tallro::testing::writeFile;

void installUsers(dbdom* d, std::initializer_list<const char*> names) {
  std::unique_ptr<UserList> list = NewUserList();
  for (const char* name : names) NewUlistEntry(d, list.get(), name, name, "", name, 0, -1);
  d->newUsers = std::move(list);
  EffectUserChanges(maindbdom(), d);
}

UserSet setOf(std::initializer_list<int> members) {
  UserSet s;
  for (int m : members) setbit(&s, m);
  return s;
}

// One record of an item: its database, owner and invitees.
struct Copy {
  const char* database;
  std::int32_t owner;
  std::initializer_list<int> invitees;
  std::uint8_t changedElsewhere = 0;
};

std::unique_ptr<Event> chainOf(std::int32_t id, std::uint16_t type,
                               std::initializer_list<Copy> copies) {
  std::unique_ptr<Event> first;
  Event* last = nullptr;
  for (const Copy& c : copies) {
    std::unique_ptr<Event> e = evnew();
    e->id = id;
    e->type = type;
    e->title = "meeting " + std::to_string(id);
    e->database = c.database;
    e->owner = c.owner;
    e->invitees = setOf(c.invitees);
    e->changedElsewhere = c.changedElsewhere;
    e->start = {1710331200, 0, 0};
    e->end = {1710334800, 0, 0};
    e->created = 1700000000;
    e->modified = 1700000000;
    if (first == nullptr) {
      first = std::move(e);
      last = first.get();
    } else {
      e->head = first.get();
      Event* next = e.get();
      last->nextCopy = std::move(e);
      last = next;
    }
  }
  return first;
}

std::unique_ptr<ItemList> copyList(const ItemList& list) {
  auto copy = std::make_unique<ItemList>();
  evcopylist(copy.get(), &list);
  return copy;
}

const Event* copyNamed(const Event* chain, const std::string& name) {
  for (const Event* c = chain; c != nullptr; c = c->nextCopy.get())
    if (c->database == name) return c;
  return nullptr;
}

// The bytes of a list's item records in a message to `d`.
std::size_t listBytes(dbdom* d, const ItemList* list) {
  if (list == nullptr) return 0;
  NetBuf* buf = NewNetBuf();
  std::size_t bytes = 0;
  if (startMsg(d, buf, 1) != nullptr && PutItemListSub(d, buf, list, SUB_ITEM_LIST) == 0)
    bytes = BufOffset(buf);
  FreeNetBuf(buf);
  return bytes;
}

// The instant the exchange tests run at: 13 March 2024, 10:00 UTC.
constexpr std::int64_t kExchangeTime = 1710324000;

// Midnight at the start of the day after the clock's.
std::int32_t tomorrowStart() {
  return static_cast<std::int32_t>(clockNow() - clockNow() % 86400) + 86400;
}

// "here" is the router's own database, reached through its server; "far" is
// another domain's. Both servers are played by the remote-call table; the
// clock stands still.
class RouterExchangeTest : public ::testing::Test {
 protected:
  RouterExchangeTest() : domains_(calls()) {
    resetRouterForTesting();
    log_ = std::tmpfile();
    setRouterLogForTesting(log_);
    local_ = newdbdom("db/database");
    setdbdomname(local_, "here");
    setdbdomhost(local_, "calhost:1");
    initdbdoms(local_);
    far_ = newdbdom("");
    setdbdomname(far_, "far");
    setdbdomhost(far_, "farhost:2");
    installUsers(local_, {"alice", "bob", "carol"});
    installUsers(far_, {"dave", "alice"});
  }
  ~RouterExchangeTest() override {
    setRouterLogForTesting(nullptr);
    std::fclose(log_);
    resetRouterForTesting();
  }

  std::string logText() {
    std::fflush(log_);
    std::rewind(log_);
    std::string text;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, log_)) text.append(chunk, n);
    return text;
  }

  // The router as a new process finds it, logging to log_; `freshLog`
  // empties the log too.
  void restartRouter(bool freshLog = false) {
    resetRouterForTesting();
    setRouterLogForTesting(log_);
    if (!freshLog) return;
    std::rewind(log_);
    ASSERT_EQ(::ftruncate(::fileno(log_), 0), 0);
  }

  // Far's connection stands: its answers are answers, a refusal no lost
  // connection.
  bool standFarConnection() {
    if (far_->socket < 0) far_->socket = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return far_->socket >= 0;
  }
  void dropFarConnection() {
    if (far_->socket >= 0) ::close(far_->socket);
    far_->socket = -1;
  }

  // An item of ours whose far copy is marked for far, every copy at
  // [start, end).
  void addOwed(std::int32_t id, std::int32_t start, std::int32_t end,
               std::uint16_t type = ITEM_EVENT) {
    localItems_.append(chainOf(id, type, {{"here", 0, {0}}, {"far", -1, {0}, 1}}));
    for (Event* r = localItems_.last(); r != nullptr; r = r->nextCopy.get()) {
      r->start = {start, 0, 0};
      r->end = {end, 0, 0};
    }
  }

  RemoteCalls calls() {
    RemoteCalls c;
    c.isRemoteDom = tallro::testing::remoteByHost;
    c.RemConnect = [this](dbdom* d) {
      if (d == far_) {
        ++farConnects_;
        d->peerMajor = 1;
        d->peerMinor = farMinor_;
        return farConnect_;
      }
      return 0;
    };
    c.RemGetUnfinishedEvents = [this](dbdom* d, const std::string& name, const TimeRange& span,
                                      int mode) {
      RemoteAnswer<std::unique_ptr<ItemList>> answer;
      if (d == local_) {
        EXPECT_EQ(name, "far");
        EXPECT_EQ(mode, 2);
        ++localFetches_;
        if (localFetches_ == 2 && beforeRefetch_) beforeRefetch_();
        answer.status = RemoteStatus::kAnswered;
        answer.value = copyList(localItems_);
        if (asServer_) {
          // Only what overlaps the span and is still marked for far, and the
          // error reply for more than a message holds.
          for (Event* e = answer.value->first(); e != nullptr;) {
            Event* following = answer.value->next(e);
            const Event* theirs = copyNamed(e, "far");
            if (e->end.seconds <= span.start.seconds || e->start.seconds >= span.end.seconds ||
                theirs == nullptr || theirs->changedElsewhere == 0)
              evfree(e);
            e = following;
          }
          bool overCap = false;
          for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
            overCap = overCap || overCap_.count(e->id) != 0;
          if (evlistlen(answer.value.get()) > mostPerReply_ || overCap) {
            ++refusals_;
            answer.status = RemoteStatus::kRefused;
            answer.value.reset();
          }
        }
      } else {
        EXPECT_EQ(name, "here");
        EXPECT_EQ(mode, 3);
        answer.status = RemoteStatus::kAnswered;
        answer.value = copyList(farItems_);
      }
      return answer;
    };
    c.RemPutUnfinishedEvents = [this](dbdom* d, const std::string& name, ItemList* items,
                                      const TimeRange&) {
      EXPECT_EQ(d, far_);
      EXPECT_EQ(name, "here");
      pushed_ = copyList(*items);
      for (const Event* e = items->first(); e != nullptr; e = items->next(e)) {
        ++pushedIds_[e->id];
        pushOrder_.push_back(e->id);
      }
      if (afterPush_) afterPush_();
      largestPush_ = std::max(largestPush_, listBytes(far_, items));
      return putResult_;
    };
    c.RemDbChange = [this](dbdom* d, ItemList* added, ItemList* removed, int) {
      if (d == local_ && asServer_) {
        // The marks cleared: the stored versions replaced.
        largestClear_ =
            std::max(largestClear_, listBytes(local_, added) + listBytes(local_, removed));
        for (const Event* e = added->first(); e != nullptr; e = added->next(e)) {
          for (Event* stored = localItems_.first(); stored != nullptr;
               stored = localItems_.next(stored)) {
            if (eviddiffer(stored, e) == 0) evassign(stored, e);
          }
        }
      }
      if (d == local_) {
        propagateDuringChange_ = d->propagate;
        userDuringChange_ = GetLoginUser();
        localAdded_ = copyList(*added);
        localRemoved_ = copyList(*removed);
      } else {
        farAdded_ = copyList(*added);
        farRemoved_ = copyList(*removed);
      }
      return 0;
    };
    return c;
  }

  tallro::testing::FakeClock clock_{kExchangeTime};
  tallro::testing::ScopedDomains domains_;
  std::FILE* log_ = nullptr;
  dbdom* local_ = nullptr;
  dbdom* far_ = nullptr;
  ItemList localItems_;  // what the own server holds changed for far
  ItemList farItems_;    // what far holds changed for here (older servers)
  int farConnect_ = 0;
  int farMinor_ = 6;
  int putResult_ = 0;
  int farConnects_ = 0;
  int localFetches_ = 0;
  int propagateDuringChange_ = -1;
  std::int32_t userDuringChange_ = 0;
  std::function<void()> beforeRefetch_;
  std::unique_ptr<ItemList> pushed_;
  std::unique_ptr<ItemList> localAdded_;
  std::unique_ptr<ItemList> localRemoved_;
  std::unique_ptr<ItemList> farAdded_;
  std::unique_ptr<ItemList> farRemoved_;
  // The own server played as a server: fetches honour the span and the
  // marks, more than mostPerReply_ items get the error reply, and a change
  // replaces the stored versions.
  bool asServer_ = false;
  int mostPerReply_ = INT_MAX;
  std::set<std::int32_t> overCap_;  // items no reply holds
  int refusals_ = 0;
  std::map<std::int32_t, int> pushedIds_;  // how often each item was handed to far
  std::vector<std::int32_t> pushOrder_;    // the items handed to far, in order
  std::function<void()> afterPush_;
  std::size_t largestPush_ = 0;  // bytes of item records
  std::size_t largestClear_ = 0;
};

TEST_F(RouterExchangeTest, TheRemoteGetsItsCopyFirstAndTheDeliveredMarksAreCleared) {
  localItems_.append(chainOf(7, ITEM_EVENT, {{"here", 0, {0}}, {"far", -1, {0}, 1}}));
  local_->propagate = 1;

  EXPECT_EQ(exchangeWithDomain(local_, far_), 0);

  ASSERT_NE(pushed_, nullptr);
  ASSERT_EQ(evlistlen(pushed_.get()), 1);
  const Event* sent = pushed_->first();
  EXPECT_EQ(sent->database, "far");
  for (const Event* c = sent; c != nullptr; c = c->nextCopy.get())
    EXPECT_EQ(c->changedElsewhere, 0) << c->database;

  // The stored item is replaced by one whose far copy has heard of the change;
  // our own change does not mark the other domains again.
  ASSERT_NE(localAdded_, nullptr);
  ASSERT_EQ(evlistlen(localAdded_.get()), 1);
  EXPECT_EQ(copyNamed(localAdded_->first(), "far")->changedElsewhere, 0);
  EXPECT_EQ(localAdded_->first()->database, "here");
  ASSERT_EQ(evlistlen(localRemoved_.get()), 1);
  EXPECT_EQ(copyNamed(localRemoved_->first(), "far")->changedElsewhere, 1);
  EXPECT_EQ(propagateDuringChange_, 0);
  // The server replaces only what is still stored as read for this acting user.
  EXPECT_EQ(userDuringChange_, CHANGE_LINKED);
  EXPECT_NE(GetLoginUser(), CHANGE_LINKED);
  EXPECT_EQ(local_->propagate, 1);
  EXPECT_EQ(far_->propagate, 0);
}

TEST_F(RouterExchangeTest, FailuresKeepTheMarksForALaterCycle) {
  using Change = void (*)(Event*);
  struct Case {
    const char* name;
    int connect;
    int put;
    Change meanwhile;  // a change in the local database between the push and the marks
    bool nothingPending;
    int result;
    bool pushed;
    bool marksCleared;
    const char* logged;
    bool contacted = true;  // far was asked for a session
  };
  const Case cases[] = {
      {"unreachable", -1, 0, nullptr, false, -1, false, false,
       "Cannot connect to domain farhost:2"},
      {"refused push", 0, -1, nullptr, false, -1, true, false, ""},
      {"moved after the push", 0, 0, [](Event* e) { e->title = "moved"; }, false, 0, true, false,
       ""},
      {"accepted after the push", 0, 0, [](Event* e) { setbit(&e->accepted, 0); }, false, 0, true,
       false, ""},
      {"declined after the push", 0, 0, [](Event* e) { setbit(&e->declined, 0); }, false, 0, true,
       false, ""},
      {"not interested after the push", 0, 0, [](Event* e) { setbit(&e->uninterested, 0); }, false,
       0, true, false, ""},
      {"an alarm set after the push", 0, 0,
       [](Event* e) {
         e->alarms.push_back({0, 15, 0, "leave now"});
       },
       false, 0, true, false, ""},
      {"made weekly after the push", 0, 0,
       [](Event* e) {
         e->repeat.type = 3;
         e->repeat.dayMask = 1 << 3;
       },
       false, 0, true, false, ""},
      {"far's copy answered after the push", 0, 0,
       [](Event* e) { setbit(&e->nextCopy->accepted, 0); }, false, 0, true, false, ""},
      // Another exchange cleared near's mark meanwhile: far's is cleared all
      // the same, on the version stored now.
      {"near's mark cleared after the push", 0, 0,
       [](Event* e) { e->nextCopy->nextCopy->changedElsewhere = 0; }, false, 0, true, true, ""},
      // Nothing owed to far: it is not contacted at all.
      {"nothing pending", 0, 0, nullptr, true, 0, false, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    evfreelist(&localItems_);
    pushed_.reset();
    localAdded_.reset();
    localFetches_ = 0;
    farConnect_ = c.connect;
    putResult_ = c.put;
    farConnects_ = 0;
    far_->propagate = 1;
    if (!c.nothingPending)
      localItems_.append(
          chainOf(8, ITEM_EVENT, {{"here", 0, {0}}, {"far", -1, {0}, 1}, {"near", -1, {0}, 1}}));
    beforeRefetch_ = nullptr;
    if (c.meanwhile != nullptr) {
      const Change change = c.meanwhile;
      beforeRefetch_ = [this, change] { change(localItems_.first()); };
    }

    EXPECT_EQ(exchangeWithDomain(local_, far_), c.result);
    EXPECT_EQ(pushed_ != nullptr, c.pushed);
    // Marks cleared over a newer version would drop that change, and it
    // would never be sent.
    EXPECT_EQ(localAdded_ != nullptr, c.marksCleared);
    if (localAdded_ != nullptr && !localItems_.empty()) {
      // The marks of the other copies are those stored now.
      EXPECT_EQ(copyNamed(localAdded_->first(), "near")->changedElsewhere,
                copyNamed(localItems_.first(), "near")->changedElsewhere);
      EXPECT_EQ(copyNamed(localAdded_->first(), "far")->changedElsewhere, 0);
    }
    EXPECT_EQ(farConnects_ != 0, c.contacted);
    EXPECT_EQ(far_->propagate, 0);
    EXPECT_NE(logText().find(c.logged), std::string::npos);
  }
}

// Far refuses a push that holds an item whose identity another item of its
// holds (and keeps the rest). The refused items are found by halving the
// part, in a few pushes, not one push an item: only they keep their marks,
// each is logged once, and the others go.
TEST_F(RouterExchangeTest, TheItemsFarRefusesAreFoundByHalvingAndTheOthersGo) {
  struct Case {
    const char* name;
    std::set<std::int32_t> refused;
    std::size_t mostPushes;
  };
  constexpr int kItems = 64;
  // One push a part, and a few more each halving; an item at a time would
  // take 65.
  const Case cases[] = {{"the first", {0}, 14},
                        {"one amid", {37}, 14},
                        {"the last", {kItems - 1}, 14},
                        {"two apart", {5, 50}, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restartRouter(true));
    evfreelist(&localItems_);
    pushedIds_.clear();
    pushOrder_.clear();
    const std::int32_t tomorrow = tomorrowStart();
    for (std::int32_t id = 0; id < kItems; ++id)
      addOwed(id, tomorrow + id * 600, tomorrow + id * 600 + 300);
    asServer_ = true;
    far_->propagate = 1;
    std::size_t pushes = 0;
    afterPush_ = [&] {
      ++pushes;
      putResult_ = 0;
      for (const Event* e = pushed_->first(); e != nullptr; e = pushed_->next(e))
        if (c.refused.count(e->id) != 0) putResult_ = -1;
    };
    ASSERT_TRUE(standFarConnection());

    EXPECT_EQ(exchangeWithDomain(local_, far_), -1);

    EXPECT_LE(pushes, c.mostPushes);
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e)) {
      SCOPED_TRACE(e->id);
      EXPECT_EQ(copyNamed(e, "far")->changedElsewhere, c.refused.count(e->id) != 0 ? 1 : 0);
    }
    for (const std::int32_t id : c.refused)
      EXPECT_EQ(countOf(logText(), "remote (farhost:2) refused item " + std::to_string(id) + ":"),
                1)
          << logText();
    dropFarConnection();
  }
  afterPush_ = nullptr;
}

// Far refuses invitations spread over a large backlog, many parts each
// holding one, and stores the rest of each part it refuses. What it holds is
// looked at once: only the items it does not hold go again, so the items
// sent stay close to the backlog and each refused item costs a push or two,
// where a search of each refused part by halving sent each part several
// times in a dozen pushes. Each refused item keeps its mark and
// is logged once; every other is delivered. A far whose look shows nothing it
// took, or an older version of ours, is searched as before.
TEST_F(RouterExchangeTest, ManyItemsFarRefusesCostLittleMoreThanTheBacklog) {
  constexpr int kBacklog = 4000;
  const auto spread = [](int count) {
    std::set<std::int32_t> ids;
    for (int t = 0; t < count; ++t) ids.insert((2 * t + 1) * kBacklog / (2 * count));
    return ids;
  };
  std::set<std::int32_t> together;
  for (std::int32_t id = 1000; id < 1050; ++id) together.insert(id);
  enum class Look { kWhatItTook, kNothing, kOlderVersions };
  struct Case {
    const char* name;
    std::set<std::int32_t> refused;
    Look look;
    std::size_t mostPushesEach;  // pushes beyond the backlog's own, a refused item
  };
  // A search by halving takes a few pushes each time it halves a part.
  const Case cases[] = {
      {"none", {}, Look::kWhatItTook, 0},
      {"one", spread(1), Look::kWhatItTook, 3},
      {"fifty over the parts", spread(50), Look::kWhatItTook, 3},
      {"fifty in a row", together, Look::kWhatItTook, 3},
      {"one, far showing nothing", spread(1), Look::kNothing, 20},
      {"fifty, far holding an older version of each", spread(50), Look::kOlderVersions, 3}};
  struct CapGuard {
    CapGuard() { SetMessageSendCapForTesting(MSG_SMALLEST_SEND_CAP); }
    ~CapGuard() { SetMessageSendCapForTesting(0); }
  } cap;
  const std::int32_t tomorrow = tomorrowStart();
  std::size_t plainPushes = 0;  // the pushes of the backlog with nothing refused
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restartRouter(true));
    evfreelist(&localItems_);
    evfreelist(&farItems_);
    pushedIds_.clear();
    pushOrder_.clear();
    for (std::int32_t id = 0; id < kBacklog; ++id)
      addOwed(id, tomorrow + id * 600, tomorrow + id * 600 + 300);
    if (c.look == Look::kOlderVersions) {
      for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e)) {
        if (c.refused.count(e->id) == 0) continue;
        std::unique_ptr<Event> older = evdup(e);
        for (Event* copy = older.get(); copy != nullptr; copy = copy->nextCopy.get()) {
          copy->modified -= 3600;
          copy->changedElsewhere = 0;
        }
        farItems_.append(std::move(older));
      }
    }
    asServer_ = true;
    far_->propagate = 1;
    // Far keeps what it does not refuse, a push refused or not.
    std::set<std::int32_t> stored;
    std::size_t pushes = 0;
    afterPush_ = [&] {
      ++pushes;
      putResult_ = 0;
      for (const Event* e = pushed_->first(); e != nullptr; e = pushed_->next(e)) {
        if (c.refused.count(e->id) != 0) {
          putResult_ = -1;
          continue;
        }
        if (c.look != Look::kNothing && stored.insert(e->id).second) farItems_.append(evdup(e));
      }
    };
    ASSERT_TRUE(standFarConnection());

    EXPECT_EQ(exchangeWithDomain(local_, far_), c.refused.empty() ? 0 : -1);

    if (c.refused.empty()) plainPushes = pushes;
    EXPECT_LE(pushes, plainPushes + c.mostPushesEach * c.refused.size());
    EXPECT_LE(pushOrder_.size(), std::size_t{kBacklog} * 6 / 5);
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e)) {
      const bool refused = c.refused.count(e->id) != 0;
      ASSERT_EQ(copyNamed(e, "far")->changedElsewhere, refused ? 1 : 0) << e->id;
    }
    for (const std::int32_t id : c.refused)
      EXPECT_EQ(countOf(logText(), "remote (farhost:2) refused item " + std::to_string(id) + ":"),
                1)
          << id;
    dropFarConnection();
  }
  afterPush_ = nullptr;
}

// An item far refused waits with its mark: the exchanges that follow do not
// offer it, nor contact far for it alone, and carry what else is owed. It is
// offered again, alone, after a minute, then after twice as long each time,
// up to four hours, without a new line in the log; once far takes it, its
// mark is cleared.
TEST_F(RouterExchangeTest, AnItemFarRefusedIsOfferedAgainAtASlowingPace) {
  const std::int32_t tomorrow = tomorrowStart();
  std::int32_t nextId = 20;
  const auto add = [&](std::int32_t id) {
    addOwed(id, tomorrow + id * 600, tomorrow + id * 600 + 300);
  };
  constexpr std::int32_t kTwin = 12;
  for (const std::int32_t id : {11, kTwin, 13}) add(id);
  asServer_ = true;
  bool farRefuses = true;
  afterPush_ = [&] {
    putResult_ = 0;
    for (const Event* e = pushed_->first(); e != nullptr; e = pushed_->next(e))
      if (e->id == kTwin && farRefuses) putResult_ = -1;
  };
  ASSERT_TRUE(standFarConnection());
  const auto exchange = [&] {
    far_->propagate = 1;
    standFarConnection();
    pushedIds_.clear();
    farConnects_ = 0;
    return exchangeWithDomain(local_, far_);
  };
  EXPECT_EQ(exchange(), -1);
  ASSERT_EQ(pushedIds_[kTwin], 2);
  EXPECT_EQ(copyNamed(localItems_.first(), "far")->changedElsewhere, 0);

  struct Step {
    const char* name;
    std::int64_t wait;  // seconds since the step before
    bool offered;
  };
  const Step steps[] = {
      {"at once", 0, false},
      {"59 seconds on", 59, false},
      {"a minute on", 1, true},
      {"a minute after that", 60, false},
      {"two minutes after", 60, true},
      {"three minutes after that", 180, false},
      {"four minutes after", 60, true},
      {"just short of 8 minutes", 479, false},
      {"8 minutes after", 1, true},
      {"16 minutes after", 960, true},
      {"32 minutes after", 1920, true},
      {"64 minutes after", 3840, true},
      {"128 minutes after", 7680, true},
      {"just short of 4 hours", 14399, false},
      {"4 hours after", 1, true},
      {"4 hours after again", 14400, true},
      {"and again", 14400, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.advance(step.wait);
    add(nextId);  // something else owed meanwhile goes all the same
    const std::int32_t added = nextId++;
    EXPECT_EQ(exchange(), -1);
    EXPECT_EQ(pushedIds_[kTwin], step.offered ? 1 : 0);
    EXPECT_EQ(pushedIds_[added], 1);
    EXPECT_EQ(copyNamed(localItems_.last(), "far")->changedElsewhere, 0);
  }
  EXPECT_EQ(countOf(logText(), "refused item 12"), 1) << logText();

  // Far takes it at its next turn.
  farRefuses = false;
  clock_.advance(14400);
  EXPECT_EQ(exchange(), 0);
  EXPECT_EQ(pushedIds_[kTwin], 1);
  for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e))
    EXPECT_EQ(copyNamed(e, "far")->changedElsewhere, 0) << e->id;
  // Nothing owed: far is not contacted.
  EXPECT_EQ(exchange(), 0);
  EXPECT_EQ(farConnects_, 0);
  dropFarConnection();
  afterPush_ = nullptr;
}

// The wall clock is set back or forward after far refused an item: its turn
// comes after its wait all the same, neither a day late nor at once.
TEST_F(RouterExchangeTest, AnItemFarRefusedIsOfferedAfterItsWaitWhateverIsDoneToTheClock) {
  struct Case {
    const char* name;
    std::int64_t shift;  // seconds the wall clock is moved after the refusal
  };
  const Case cases[] = {{"set back an hour", -3600},
                        {"set back a day", -86400},
                        {"set back a month", -30 * 86400},
                        {"set forward a day", 86400}};
  const std::int32_t tomorrow = tomorrowStart();
  constexpr std::int32_t kTwin = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartRouter();
    clock_.set(kExchangeTime);
    evfreelist(&localItems_);
    addOwed(kTwin, tomorrow, tomorrow + 3600);
    asServer_ = true;
    bool farRefuses = true;
    afterPush_ = [&] { putResult_ = farRefuses ? -1 : 0; };
    ASSERT_TRUE(standFarConnection());
    far_->propagate = 1;
    EXPECT_EQ(exchangeWithDomain(local_, far_), -1);

    farRefuses = false;
    clock_.shiftWall(c.shift);
    struct Step {
      const char* name;
      std::int64_t wait;  // seconds since the step before
      bool offered;
    };
    const Step steps[] = {{"at once", 0, false}, {"59 s on", 59, false}, {"a minute on", 1, true}};
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      clock_.advance(step.wait);
      pushedIds_.clear();
      far_->propagate = 1;
      standFarConnection();
      EXPECT_EQ(exchangeWithDomain(local_, far_), step.offered ? 0 : -1);
      EXPECT_EQ(pushedIds_[kTwin], step.offered ? 1 : 0);
    }
    EXPECT_EQ(copyNamed(localItems_.first(), "far")->changedElsewhere, 0);
    dropFarConnection();
  }
  afterPush_ = nullptr;
}

// A meeting and a to-do share an id and a creation time: they are two items.
// Far refuses the one whose identity it holds and takes the other: only the
// one it took has its mark cleared, and the refused one waits its turn.
TEST_F(RouterExchangeTest, AnItemFarRefusedKeepsItsMarkWhenFarTakesAnotherOfItsIdAndTime) {
  struct Case {
    const char* name;
    std::uint16_t refused;
  };
  const Case cases[] = {{"the meeting refused", ITEM_EVENT}, {"the to-do refused", ITEM_TODO}};
  const std::int32_t tomorrow = tomorrowStart();
  constexpr std::int32_t kId = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartRouter();
    evfreelist(&localItems_);
    for (const std::uint16_t type : {ITEM_EVENT, ITEM_TODO})
      addOwed(kId, tomorrow, tomorrow + 3600, type);
    asServer_ = true;
    afterPush_ = [&] {
      putResult_ = 0;
      for (const Event* e = pushed_->first(); e != nullptr; e = pushed_->next(e))
        if (e->type == c.refused) putResult_ = -1;
    };
    ASSERT_TRUE(standFarConnection());
    const auto marks = [&] {
      std::map<std::uint16_t, int> marked;
      for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e))
        marked[e->type] = copyNamed(e, "far")->changedElsewhere;
      return marked;
    };
    far_->propagate = 1;
    EXPECT_EQ(exchangeWithDomain(local_, far_), -1);
    const std::map<std::uint16_t, int> oneMarked = {
        {c.refused, 1}, {c.refused == ITEM_EVENT ? ITEM_TODO : ITEM_EVENT, 0}};
    EXPECT_EQ(marks(), oneMarked);

    // Its turn has not come: far is not offered it again yet.
    pushedIds_.clear();
    far_->propagate = 1;
    EXPECT_EQ(exchangeWithDomain(local_, far_), -1);
    EXPECT_EQ(pushedIds_[kId], 0);
    EXPECT_EQ(marks(), oneMarked);
    dropFarConnection();
  }
  afterPush_ = nullptr;
}

// Far's session stamp moves (its users changed) while an item is offered:
// far answers with its new stamp, which is no refusal. The item is offered
// again with it and taken, and no refusal is logged.
TEST_F(RouterExchangeTest, AnItemAnsweredWithFarsNewStampIsOfferedAgainNotSetAside) {
  struct Case {
    const char* name;
    bool refusedBefore;  // the item went alone, refused in an earlier exchange
  };
  const Case cases[] = {{"a part of one item", false}, {"an item refused before", true}};
  const std::int32_t tomorrow = tomorrowStart();
  constexpr std::int32_t kId = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restartRouter(true));
    clock_.set(kExchangeTime);
    evfreelist(&localItems_);
    addOwed(kId, tomorrow, tomorrow + 3600);
    asServer_ = true;
    const auto exchange = [&] {
      far_->propagate = 1;
      standFarConnection();
      return exchangeWithDomain(local_, far_);
    };
    far_->sessionStamp = 5;
    if (c.refusedBefore) {
      afterPush_ = [&] { putResult_ = -1; };
      EXPECT_EQ(exchange(), -1);
      clock_.advance(60);
    }
    // The stamp far holds now is newer than the one the push carries.
    bool answered = false;
    afterPush_ = [&] {
      putResult_ = 0;
      if (!answered && far_->sessionStamp == 5) {
        answered = true;
        far_->sessionStamp = 6;
        putResult_ = -1;
      }
    };
    pushedIds_.clear();
    EXPECT_EQ(exchange(), 0) << logText();
    EXPECT_EQ(pushedIds_[kId], 2);
    EXPECT_EQ(copyNamed(localItems_.first(), "far")->changedElsewhere, 0);
    EXPECT_EQ(countOf(logText(), "refused item"), c.refusedBefore ? 1 : 0) << logText();
    dropFarConnection();
  }
  afterPush_ = nullptr;
}

// Far refuses a part once and takes whatever is offered after. The search
// offers each item of the part before setting it aside: the one left alone at
// the end is offered too and taken, so nothing waits and nothing is logged
// as refused, whether far kept none of the part or all of it but that one.
TEST_F(RouterExchangeTest, AnItemOfARefusedPartIsOfferedAloneBeforeItIsSetAside) {
  struct Case {
    const char* name;
    int items;
    bool keepsTheRest;  // the refused push stores all but its last item
  };
  const Case cases[] = {{"far kept none of two", 2, false},
                        {"far kept none of three", 3, false},
                        {"far kept all of three but the last", 3, true}};
  const std::int32_t tomorrow = tomorrowStart();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restartRouter(true));
    clock_.set(kExchangeTime);
    evfreelist(&localItems_);
    evfreelist(&farItems_);
    for (std::int32_t id = 0; id < c.items; ++id)
      addOwed(id, tomorrow + id * 600, tomorrow + id * 600 + 300);
    asServer_ = true;
    far_->propagate = 1;
    bool refusedOnce = false;
    afterPush_ = [&] {
      putResult_ = 0;
      if (refusedOnce) return;
      refusedOnce = true;
      putResult_ = -1;
      if (!c.keepsTheRest) return;
      for (const Event* e = pushed_->first(); e != nullptr && e != pushed_->last();
           e = pushed_->next(e))
        farItems_.append(evdup(e));
    };
    pushedIds_.clear();
    ASSERT_TRUE(standFarConnection());

    EXPECT_EQ(exchangeWithDomain(local_, far_), 0) << logText();

    EXPECT_TRUE(refusedOnce);
    EXPECT_EQ(pushedIds_[c.items - 1], 2);
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e))
      EXPECT_EQ(copyNamed(e, "far")->changedElsewhere, 0) << e->id;
    EXPECT_EQ(countOf(logText(), "refused item"), 0) << logText();
    dropFarConnection();
  }
  afterPush_ = nullptr;
}

// Far takes a part but its flush fails: it answers that it could not write,
// and shows what it took, some of it on disk from before and some in memory
// only, and perhaps not an item whose identity it already holds. Nothing it
// shows counts as kept: no mark is cleared, no item is set aside, and far is
// not offered more in that exchange. Once far's disk recovers, the next
// exchange delivers them all.
TEST_F(RouterExchangeTest, NoMarkIsClearedOnWhatFarCouldNotWrite) {
  struct Case {
    const char* name;
    std::set<std::int32_t> missing;  // not among what far shows after the push
  };
  constexpr int kItems = 6;
  const Case cases[] = {{"far shows some of the part", {2}}, {"far shows all of it", {}}};
  const std::int32_t tomorrow = tomorrowStart();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restartRouter(true));
    clock_.set(kExchangeTime);
    evfreelist(&localItems_);
    evfreelist(&farItems_);
    for (std::int32_t id = 0; id < kItems; ++id)
      addOwed(id, tomorrow + id * 600, tomorrow + id * 600 + 300);
    asServer_ = true;
    far_->propagate = 1;
    std::size_t pushes = 0;
    afterPush_ = [&] {
      ++pushes;
      putResult_ = kPutUnwritten;
      for (const Event* e = pushed_->first(); e != nullptr; e = pushed_->next(e))
        if (c.missing.count(e->id) == 0) farItems_.append(evdup(e));
    };
    ASSERT_TRUE(standFarConnection());

    EXPECT_EQ(exchangeWithDomain(local_, far_), -1);

    EXPECT_EQ(pushes, 1u);
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e))
      EXPECT_EQ(copyNamed(e, "far")->changedElsewhere, 1) << e->id;
    EXPECT_EQ(countOf(logText(), "refused item"), 0) << logText();
    EXPECT_NE(logText().find("remote (farhost:2) could not write"), std::string::npos) << logText();

    afterPush_ = [&] { putResult_ = 0; };
    far_->propagate = 1;
    EXPECT_EQ(exchangeWithDomain(local_, far_), 0) << logText();
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e))
      EXPECT_EQ(copyNamed(e, "far")->changedElsewhere, 0) << e->id;
    dropFarConnection();
  }
  afterPush_ = nullptr;
}

// Far refuses something, and then cannot write what is offered to find what
// it refused: a half of a part it refused whole, the one item left of a part
// whose rest it kept, or an item it refused in an earlier exchange, offered
// alone once its turn came. That answer is no refusal: no item of it is set
// aside, no mark is cleared on it, and the exchange offers far nothing more
// and ends failed rather than reporting success. Once far's disk recovers,
// the next exchange delivers every item but those far did refuse, which wait
// their turn.
TEST_F(RouterExchangeTest, WhatFarCouldNotWriteInASearchIsNeitherSetAsideNorTakenForDone) {
  struct Case {
    const char* name;
    int items;
    std::set<std::int32_t> refused;  // far holds another item of their identity
    bool keepsTheRest;               // a refused push stores what it does not refuse
    bool refusedEarlier;             // far refused them in an exchange before
    std::size_t unwrittenFrom;       // the push from which far cannot write
    std::set<std::int32_t> cleared;  // far took them before it could not write
    std::set<std::int32_t> setAside;
  };
  const Case cases[] = {
      {"a half of a part far refused", 4, {0}, false, false, 2, {}, {}},
      {"the second half of a part far refused", 4, {0}, false, false, 5, {1}, {0}},
      {"the item left of a part far refused", 2, {1}, true, false, 2, {0}, {}},
      {"an item refused in an earlier exchange", 1, {0}, false, true, 1, {}, {}}};
  const std::int32_t tomorrow = tomorrowStart();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(restartRouter(true));
    clock_.set(kExchangeTime);
    evfreelist(&localItems_);
    evfreelist(&farItems_);
    for (std::int32_t id = 0; id < c.items; ++id)
      addOwed(id, tomorrow + id * 600, tomorrow + id * 600 + 300);
    asServer_ = true;
    const auto exchange = [&] {
      far_->propagate = 1;
      standFarConnection();
      return exchangeWithDomain(local_, far_);
    };
    if (c.refusedEarlier) {
      afterPush_ = [&] { putResult_ = -1; };
      ASSERT_EQ(exchange(), -1);
      clock_.advance(60);
    }
    std::size_t pushes = 0;
    afterPush_ = [&] {
      putResult_ = ++pushes >= c.unwrittenFrom ? kPutUnwritten : 0;
      if (putResult_ != 0) return;
      for (const Event* e = pushed_->first(); e != nullptr; e = pushed_->next(e))
        if (c.refused.count(e->id) != 0) putResult_ = -1;
      for (const Event* e = pushed_->first(); e != nullptr && c.keepsTheRest && putResult_ != 0;
           e = pushed_->next(e))
        if (c.refused.count(e->id) == 0) farItems_.append(evdup(e));
    };

    EXPECT_EQ(exchange(), -1) << logText();

    EXPECT_EQ(pushes, c.unwrittenFrom);
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e))
      EXPECT_EQ(copyNamed(e, "far")->changedElsewhere, c.cleared.count(e->id) != 0 ? 0 : 1)
          << e->id;
    EXPECT_EQ(countOf(logText(), "refused item"), c.setAside.size() + (c.refusedEarlier ? 1 : 0))
        << logText();
    EXPECT_NE(logText().find("remote (farhost:2) could not write"), std::string::npos) << logText();

    afterPush_ = [&] { putResult_ = 0; };
    EXPECT_EQ(exchange(), c.setAside.empty() ? 0 : -1) << logText();
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e))
      EXPECT_EQ(copyNamed(e, "far")->changedElsewhere, c.setAside.count(e->id) != 0 ? 1 : 0)
          << e->id;
    dropFarConnection();
  }
  afterPush_ = nullptr;
}

// More is owed than one reply holds: the exchange asks for less at a time,
// and hands over and clears each stretch within the cap. Items piled in one
// minute beyond what a reply holds cannot be had at all: they wait, and
// everything else is delivered.
TEST_F(RouterExchangeTest, ABacklogOverTheMessageCapIsDeliveredAStretchAtATime) {
  struct Case {
    const char* name;
    int dense;         // the first items, all in one minute; the others two hours apart
    int mostPerReply;  // more items get the error reply
    int result;
  };
  // More in a reply than a message may hold: each push and each clearing
  // goes in parts.
  const Case cases[] = {{"spread over a month", 0, 150, 0}, {"fifty in one minute", 50, 40, -1}};
  SetMessageSendCapForTesting(MSG_SMALLEST_SEND_CAP);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    evfreelist(&localItems_);
    pushedIds_.clear();
    refusals_ = 0;
    largestPush_ = largestClear_ = 0;
    asServer_ = true;
    mostPerReply_ = c.mostPerReply;
    far_->propagate = 1;
    const std::int32_t today = static_cast<std::int32_t>(clockNow() - clockNow() % 86400);
    constexpr int kItems = 300;
    for (int k = 0; k < kItems; ++k) {
      std::unique_ptr<Event> item =
          chainOf(100 + k, ITEM_EVENT, {{"here", 0, {0}}, {"far", -1, {0}, 1}});
      const std::int32_t start = today + 86400 + (k < c.dense ? 0 : k * 7200);
      for (Event* copy = item.get(); copy != nullptr; copy = copy->nextCopy.get()) {
        copy->title = std::string(230, 'x') + std::to_string(k);
        copy->start.seconds = start;
        // The dense ones last a minute: a stretch of time cannot leave out
        // an item that overlaps it.
        copy->end.seconds = start + (k < c.dense ? 60 : 3600);
      }
      localItems_.append(std::move(item));
    }

    EXPECT_EQ(exchangeWithDomain(local_, far_), c.result) << logText();

    EXPECT_GT(refusals_, 0);
    EXPECT_LE(largestPush_, MSG_SMALLEST_SEND_CAP);
    EXPECT_LE(largestClear_, MSG_SMALLEST_SEND_CAP);
    int delivered = 0;
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e)) {
      const int handed = pushedIds_.count(e->id) != 0 ? pushedIds_[e->id] : 0;
      const bool cleared = copyNamed(e, "far")->changedElsewhere == 0;
      EXPECT_LE(handed, 1) << e->id;
      // Marks are cleared exactly on what far took.
      EXPECT_EQ(cleared, handed == 1) << e->id;
      delivered += handed;
    }
    EXPECT_EQ(delivered, kItems - c.dense) << logText();
    if (c.result != 0) {
      EXPECT_NE(logText().find("cannot fetch the items owed"), std::string::npos);
    }
  }
  SetMessageSendCapForTesting(0);
}

// An item no reply holds, over twenty hours of invitations, is set aside with
// what lies wholly within its hours: the log says so once, their marks stay,
// and everything else goes, those that overlap it in part too. Before, each
// few seconds of its hours were refused and logged on their own, and once the
// refusals an exchange asks again in halves were spent, the stretches after
// it holding it were left whole.
TEST_F(RouterExchangeTest, AnItemOverTheCapIsSetAsideAndTheOthersGo) {
  struct Case {
    const char* name;
    int from;  // the item over the cap starts in the invitation of this number
    int hours;
    int setAside;  // invitations wholly within its hours
  };
  const Case cases[] = {{"twenty hours", 99, 20, 9}, {"of no length", 99, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    evfreelist(&localItems_);
    pushedIds_.clear();
    std::rewind(log_);
    ASSERT_EQ(::ftruncate(::fileno(log_), 0), 0);
    asServer_ = true;
    far_->propagate = 1;
    const std::int32_t today = static_cast<std::int32_t>(clockNow() - clockNow() % 86400);
    constexpr int kItems = 300;
    // Two hours apart, an hour long.
    const auto startOf = [today](int k) { return today + 86400 + k * 7200; };
    for (int k = 0; k < kItems; ++k) addOwed(100 + k, startOf(k), startOf(k) + 3600);
    constexpr std::int32_t kHuge = 7;
    const std::int32_t hugeStart = startOf(c.from) + 1800;
    addOwed(kHuge, hugeStart, hugeStart + c.hours * 3600);
    overCap_ = {kHuge};

    EXPECT_EQ(exchangeWithDomain(local_, far_), -1) << logText();

    int delivered = 0;
    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e)) {
      const bool within = e->id == kHuge || (e->start.seconds >= hugeStart &&
                                             e->end.seconds <= hugeStart + c.hours * 3600);
      const int handed = pushedIds_.count(e->id) != 0 ? pushedIds_[e->id] : 0;
      EXPECT_EQ(handed, within ? 0 : 1) << e->id;
      EXPECT_EQ(copyNamed(e, "far")->changedElsewhere, within ? 1 : 0) << e->id;
      delivered += handed;
    }
    EXPECT_EQ(delivered, kItems - c.setAside);
    EXPECT_EQ(countOf(logText(), "cannot fetch the items owed to domain farhost:2"), 1)
        << logText();
  }
}

// Two items over the cap with a gap between them: the looks that find where
// the first one's seconds end must not land in the second one and take the
// gap for part of one run. What lies in the gap, or reaches into it, goes;
// only what lies wholly within one of the two waits with them.
TEST_F(RouterExchangeTest, TheGapBetweenTwoItemsOverTheCapIsNotSetAside) {
  asServer_ = true;
  far_->propagate = 1;
  const std::int32_t h = tomorrowStart();
  // The first over the cap ends after the look 8191 seconds on, the second
  // starts before the look 16383 seconds on.
  constexpr std::int32_t kFirst = 7;
  constexpr std::int32_t kSecond = 8;
  const std::int32_t secondEnd = h + 16000 + 20 * 3600;
  const struct {
    std::int32_t id;
    std::int32_t start;
    std::int32_t end;
    bool waits;
  } items[] = {{kFirst, h, h + 9000, true},
               {kSecond, h + 16000, secondEnd, true},
               {101, h - 7200, h - 3600, false},                   // before both
               {102, h + 1000, h + 2000, true},                    // within the first
               {103, h + 8000, h + 10000, false},                  // from the first into the gap
               {104, h + 10800, h + 14400, false},                 // in the gap
               {105, h + 20000, h + 23600, true},                  // within the second
               {106, secondEnd + 3600, secondEnd + 7200, false}};  // after both
  for (const auto& i : items) addOwed(i.id, i.start, i.end);
  overCap_ = {kFirst, kSecond};

  EXPECT_EQ(exchangeWithDomain(local_, far_), -1) << logText();

  for (const auto& i : items) {
    SCOPED_TRACE(i.id);
    const int handed = pushedIds_.count(i.id) != 0 ? pushedIds_[i.id] : 0;
    EXPECT_EQ(handed, i.waits ? 0 : 1) << logText();
  }
}

// An item over the cap begins a second or two into the few seconds the walk
// can no longer halve: what lies in the seconds before it, not within its
// hours, goes all the same, and only the item over the cap waits.
TEST_F(RouterExchangeTest, WhatLiesJustBeforeAnItemOverTheCapGoes) {
  struct Case {
    std::int32_t offset;  // of the item over the cap, from the start of tomorrow
    std::int32_t before;  // the other item ends this many seconds before it starts
    std::int32_t length;  // and lasts so long (0: an item of no length)
  };
  std::vector<Case> cases;
  for (std::int32_t offset = 7200; offset < 7200 + 8; ++offset) {
    cases.push_back({offset, 0, 1});
    cases.push_back({offset, 1, 0});
    cases.push_back({offset, 0, 2});
  }
  const std::int32_t tomorrow = tomorrowStart();
  constexpr std::int32_t kHuge = 7;
  constexpr std::int32_t kBefore = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "at " << c.offset << ", " << c.length
                                      << " second(s) ending " << c.before << " before it");
    restartRouter();
    evfreelist(&localItems_);
    pushedIds_.clear();
    asServer_ = true;
    far_->propagate = 1;
    const std::int32_t hugeStart = tomorrow + c.offset;
    addOwed(kHuge, hugeStart, hugeStart + 20 * 3600);
    addOwed(kBefore, hugeStart - c.before - c.length, hugeStart - c.before);
    overCap_ = {kHuge};

    EXPECT_EQ(exchangeWithDomain(local_, far_), -1) << logText();

    EXPECT_EQ(pushedIds_[kBefore], 1);
    EXPECT_EQ(pushedIds_[kHuge], 0);
  }
}

// A refused stretch is asked for in halves that share a second: an item of
// no length at the seam is in the first. Halves that only met there would
// both leave it out, and the exchange would report success without it.
TEST_F(RouterExchangeTest, AnItemOfNoLengthAtTheSeamOfTwoHalvesIsDelivered) {
  asServer_ = true;
  mostPerReply_ = 1;
  far_->propagate = 1;
  const TimeRange range = exchangeRange();
  const std::int32_t seam = range.start.seconds + (range.end.seconds - range.start.seconds) / 2;
  const struct {
    std::int32_t id;
    std::int32_t start;
    std::int32_t end;
  } items[] = {{1, seam, seam}, {2, seam + 86400, seam + 90000}};
  for (const auto& i : items) addOwed(i.id, i.start, i.end);

  EXPECT_EQ(exchangeWithDomain(local_, far_), 0) << logText();

  EXPECT_GT(refusals_, 0);
  for (const auto& i : items) {
    SCOPED_TRACE(i.id);
    EXPECT_EQ(pushedIds_[i.id], 1);
  }
}

// More is owed than one step of the walk takes: the range is walked a step
// at a time, each item handed over once, and an invitation stored on a date
// already walked goes out before the rest of the backlog. Items far is not to
// hear of stay marked and are in every look at their dates: they go nowhere
// and do not make the walk halve each stretch they overlap. An item far
// refuses at the start of the backlog holds nothing back either.
TEST_F(RouterExchangeTest, ALargeBacklogIsWalkedInStepsAndAChangeBehindTheWalkGoesSoon) {
  struct Case {
    const char* name;
    int backlog;  // items ten minutes apart
    int silent;   // items far's copy of which holds only our own users
    bool silentSpanTheRange;
    std::int32_t refused = -1;  // an item of the backlog far refuses
  };
  const Case cases[] = {
      {"twelve thousand", 12000, 0, false},
      {"with six thousand far must not hear of, on one date", 12000, 6000, false},
      {"with six thousand far must not hear of, over the range", 12000, 6000, true},
      {"with one far refuses", 12000, 0, false, 103}};
  int plainFetches = 0;  // the looks at the owed items of the first case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    evfreelist(&localItems_);
    pushedIds_.clear();
    pushOrder_.clear();
    asServer_ = true;
    far_->propagate = 1;
    const std::int32_t today = static_cast<std::int32_t>(clockNow() - clockNow() % 86400);
    const auto place = [](Event* item, std::int32_t start, std::int32_t end) {
      for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
        copy->start.seconds = start;
        copy->end.seconds = end;
      }
    };
    for (int k = 0; k < c.backlog; ++k)
      addOwed(100 + k, today + 3600 + k * 600, today + 3600 + k * 600 + 300);
    for (int k = 0; k < c.silent; ++k) {
      std::unique_ptr<Event> item =
          chainOf(50000 + k, ITEM_EVENT, {{"here", 0, {0}}, {"far", -1, {1}, 1}});
      if (c.silentSpanTheRange)
        place(item.get(), today - 400 * 86400, today + 400 * 86400);
      else
        place(item.get(), today + 7200, today + 7260);
      localItems_.append(std::move(item));
    }
    constexpr std::int32_t kLate = 90000;
    bool stored = false;
    standFarConnection();
    afterPush_ = [&] {
      putResult_ = 0;
      for (const Event* e = pushed_->first(); e != nullptr; e = pushed_->next(e))
        if (e->id == c.refused) putResult_ = -1;
      if (std::exchange(stored, true)) return;
      addOwed(kLate, today + 3600, today + 5400);
    };

    localFetches_ = 0;
    EXPECT_EQ(exchangeWithDomain(local_, far_), c.refused < 0 ? 0 : -1) << logText();
    // Items far is not to hear of take no part in the size of a step: the
    // walk looks at the owed items no more often than without them.
    if (c.silent == 0) plainFetches = localFetches_;
    EXPECT_LE(localFetches_, plainFetches);

    for (const Event* e = localItems_.first(); e != nullptr; e = localItems_.next(e)) {
      const int handed = pushedIds_.count(e->id) != 0 ? pushedIds_[e->id] : 0;
      const bool cleared = copyNamed(e, "far")->changedElsewhere == 0;
      if (e->id >= 50000 && e->id < kLate) {
        EXPECT_EQ(handed, 0) << e->id;
        EXPECT_FALSE(cleared) << e->id;
        continue;
      }
      if (e->id == c.refused) {
        EXPECT_FALSE(cleared);
        continue;
      }
      // The part that held the refused item goes again in halves.
      if (c.refused < 0)
        ASSERT_EQ(handed, 1) << e->id;
      else
        ASSERT_GE(handed, 1) << e->id;
      ASSERT_TRUE(cleared) << e->id;
    }
    const auto late = std::find(pushOrder_.begin(), pushOrder_.end(), kLate);
    const auto last = std::find(pushOrder_.begin(), pushOrder_.end(), 100 + c.backlog - 1);
    EXPECT_LT(late, last) << "the invitation came behind the whole backlog";
    afterPush_ = nullptr;
    dropFarConnection();
  }
}

TEST_F(RouterExchangeTest, AnOlderRemoteGetsTheMergedItemsAsAnOrdinaryChange) {
  farMinor_ = 2;
  localItems_.append(chainOf(9, ITEM_EVENT, {{"here", 0, {0}}, {"far", -1, {0}, 1}}));
  // Far's version of the same item, and one that matches nothing sent.
  farItems_.append(chainOf(9, ITEM_EVENT, {{"far", -1, {0}}, {"here", 0, {0}}}));
  farItems_.append(chainOf(10, ITEM_EVENT, {{"far", -1, {0}}, {"here", 0, {0}}}));

  EXPECT_EQ(exchangeWithDomain(local_, far_), 0);

  EXPECT_EQ(pushed_, nullptr);
  ASSERT_NE(farAdded_, nullptr);
  ASSERT_EQ(evlistlen(farAdded_.get()), 1);
  EXPECT_EQ(farAdded_->first()->id, 9);
  ASSERT_EQ(evlistlen(farRemoved_.get()), 1);
  EXPECT_EQ(farRemoved_->first()->id, 9);
  ASSERT_NE(localAdded_, nullptr);
}

TEST_F(RouterExchangeTest, PrepareOutgoingKeepsOnlyWhatTheRemoteMustHear) {
  struct Case {
    const char* name;
    std::uint16_t type;
    std::initializer_list<Copy> copies;
    bool kept;
  };
  // Local users: alice 0, bob 1, carol 2; far's: dave 0, alice 1.
  const Case cases[] = {
      {"a far invitee", ITEM_EVENT, {{"here", 0, {0}}, {"far", -1, {0}, 1}}, true},
      {"no copy for far", ITEM_EVENT, {{"here", 0, {0}}, {"elsewhere", -1, {0}}}, false},
      {"far's copy holds only our own users",
       ITEM_EVENT,
       {{"here", 0, {0}}, {"far", -1, {1}}},
       false},
      {"far's copy holds one more", ITEM_EVENT, {{"here", 0, {0}}, {"far", -1, {0, 1}}}, true},
      {"a to-do for far", ITEM_TODO, {{"here", 0, {0}}, {"far", -1, {0}}}, true},
      {"a to-do of our users only", ITEM_TODO, {{"here", 0, {0}}, {"far", -1, {1}}}, true},
      {"a to-do of no one", ITEM_TODO, {{"here", 0, {}}, {"far", -1, {}}}, false},
      // With three domains the second copy may be another domain's: its user
      // 1 is not far's alice, and far's own copy invites dave.
      {"a third domain's copy before far's",
       ITEM_EVENT,
       {{"here", 0, {0}}, {"elsewhere", -1, {1}}, {"far", -1, {0}, 1}},
       true},
      {"far's copy holds only our own users, after a third domain's",
       ITEM_EVENT,
       {{"here", 0, {0}}, {"elsewhere", -1, {0}}, {"far", -1, {1}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemList list;
    list.append(chainOf(11, c.type, c.copies));
    prepareOutgoing(local_, far_, &list);
    ASSERT_EQ(evlistlen(&list), c.kept ? 1 : 0);
    if (!c.kept) continue;
    EXPECT_EQ(list.first()->database, "far");
    for (const Event* copy = list.first(); copy != nullptr; copy = copy->nextCopy.get())
      EXPECT_EQ(copy->changedElsewhere, 0);
  }
}

TEST_F(RouterExchangeTest, EveryOtherDomainStartsDirty) {
  local_->propagate = 0;
  far_->propagate = 0;
  EXPECT_EQ(anyDomainDirty(), 0);
  markAllDomainsDirty();
  EXPECT_EQ(anyDomainDirty(), 1);
  EXPECT_EQ(far_->propagate, 1);
  EXPECT_EQ(local_->propagate, 0);  // the main record is never marked
}

// The router's options as read from `file` (null: no option file).
void readOptionsOf(const testing::ServerSite& site, const char* file) {
  resetRouterForTesting();
  if (file != nullptr) writeFile(site.path("db/database/server/router.opts"), file);
  readRouterOptions();
}

TEST(RouterOptionsTest, TheFileDecidesBetweenItsDefaultsAndTheBuiltInValues) {
  struct Case {
    const char* name;
    const char* file;  // null: no router.opts
    int debug, check, backward, forward, immediate;
  };
  const Case cases[] = {
      {"no file", nullptr, 0, 900, 1, 12, 1},
      {"an empty file", "", 0, 1200, 2, 18, 1},
      {"values",
       "debuglevel: 3\ncheckinterval: 60\nbackwardrange: 4\nforwardrange: 6\n"
       "allowimmediateupdates: FALSE\n",
       3, 60, 4, 6, 0},
      {"true in any case", "allowimmediateupdates: tRUE\n", 0, 1200, 2, 18, 1},
      // A cycle without a wait would contact every domain again at once.
      {"no wait", "checkinterval: 0\n", 0, 1, 2, 18, 1},
      {"a negative wait", "checkinterval: -30\n", 0, 1, 2, 18, 1},
      // One that never ended would retry no failed exchange: a day at most,
      // as the server's own checks.
      {"a day", "checkinterval: 86400\n", 0, 86400, 2, 18, 1},
      {"a day and a second", "checkinterval: 86401\n", 0, 86400, 2, 18, 1},
      {"a wait wrapped round in an int", "checkinterval: 4294967297\n", 0, 86400, 2, 18, 1},
      {"a wait past the int", "checkinterval: 99999999999\n", 0, 86400, 2, 18, 1},
      {"negative ranges", "backwardrange: -3\nforwardrange: -40\n", 0, 1200, 0, 0, 1},
      {"huge ranges", "backwardrange: 2147483647\nforwardrange: 99999999999\n", 0, 1200, 1200, 1200,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerSite site;
    readOptionsOf(site, c.file);
    EXPECT_EQ(routerDebugLevel(), c.debug);
    EXPECT_EQ(routerCheckInterval(), c.check);
    EXPECT_EQ(backwardRange(), c.backward);
    EXPECT_EQ(forwardRange(), c.forward);
    EXPECT_EQ(allowImmediateUpdates(), c.immediate);
    resetRouterForTesting();
  }
}

TEST(RouterOptionsTest, TheExchangeRangeHoldsTodayWhateverTheRangesSay) {
  struct Case {
    const char* name;
    const char* file;
  };
  const Case cases[] = {
      {"the built-in ranges", nullptr},
      {"ranges that reach past 2038", "backwardrange: 0\nforwardrange: 400\n"},
      {"a range that reaches back 125 years", "backwardrange: 1500\nforwardrange: 0\n"},
      {"the largest ranges", "backwardrange: 2147483647\nforwardrange: 2147483647\n"},
      {"negative ranges", "backwardrange: -5\nforwardrange: -2147483647\n"},
  };
  tallro::testing::FakeClock clock(kExchangeTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerSite site;
    readOptionsOf(site, c.file);
    const TimeRange range = exchangeRange();
    const auto now = static_cast<std::int64_t>(clockNow());
    EXPECT_NE(range.start.seconds, TIME_UNSET);
    EXPECT_NE(range.end.seconds, TIME_UNSET);
    // The range starts at 00:00 of a day not after today and ends at 00:00 of
    // today at the earliest.
    EXPECT_LE(range.start.seconds, now);
    EXPECT_LE(range.start.seconds, range.end.seconds);
    EXPECT_GT(range.end.seconds, now - 2 * 86400) << range.end.seconds;
    resetRouterForTesting();
  }
}

TEST(RouterLogTest, OnlyARegularFileIsOpenedAndNothingElseIsWrittenThrough) {
  struct Case {
    const char* name;
    const char* planted;  // what stands at the log's path first
    bool opened;
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"an old log", "file", true},
      {"a link to another file", "link", false},
      {"a link to nowhere", "dangling", false},
      {"a directory", "directory", false},
      {"a FIFO", "fifo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tallro::testing::TempDir dir;
    const std::string log = dir / "router.log";
    const std::string victim = dir / "site.key";
    writeFile(victim, "secret\n");
    const std::string planted = c.planted;
    int made = 0;
    if (planted == "file") writeFile(log, "an old cycle\n");
    if (planted == "link") made = ::symlink(victim.c_str(), log.c_str());
    if (planted == "dangling") made = ::symlink((dir / "made").c_str(), log.c_str());
    if (planted == "directory") made = ::mkdir(log.c_str(), 0700);
    if (planted == "fifo") made = ::mkfifo(log.c_str(), 0600);
    ASSERT_EQ(made, 0);

    std::FILE* stream = openRouterLog(log);
    EXPECT_EQ(stream != nullptr, c.opened);
    if (stream != nullptr) {
      setRouterLogForTesting(stream);
      routerLog("Connecting to domain %s", "farhost:2");
      setRouterLogForTesting(nullptr);
      std::fclose(stream);
      const std::string text = readFile(log);
      EXPECT_EQ(text.rfind("Connecting to domain farhost:2 at ", 0), 0u) << text;
      struct stat st {};
      ASSERT_EQ(::stat(log.c_str(), &st), 0);
      if (planted.empty()) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
    EXPECT_EQ(readFile(victim), "secret\n");
    struct stat target {};
    EXPECT_NE(::lstat((dir / "made").c_str(), &target), 0);
    resetRouterForTesting();
  }
}

// A domain's name or host comes from the domains file, a database name from
// the server's wake-up lines: whatever they hold, a message stays one line of
// the log, and no line of its own can be forged.
TEST(RouterLogTest, ControlCharactersInAValueStayInItsLine) {
  tallro::testing::TempDir dir;
  const std::string log = dir / "router.log";
  std::FILE* stream = openRouterLog(log);
  ASSERT_NE(stream, nullptr);
  setRouterLogForTesting(stream);
  routerLog("changes pending for %s", "south\r\ncaught signal 15, exiting\x01\x7f\tend");
  setRouterLogForTesting(nullptr);
  std::fclose(stream);
  const std::string text = readFile(log);
  EXPECT_EQ(
      text.rfind("changes pending for south\\r\\ncaught signal 15, exiting\\x01\\x7f\tend at ", 0),
      0u)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  resetRouterForTesting();
}

// A stand-in for the router program: notes its arguments, then waits.
class RouterProgramTest : public ::testing::Test {
 protected:
  RouterProgramTest() {
    resetForwardingAgentForTesting();
    program_ = dir_ / "router.sh";
    argsFile_ = dir_ / "args";
    writeFile(program_, "#!/bin/sh\necho \"$@\" > " + argsFile_ + ".tmp\nmv " + argsFile_ +
                            ".tmp " + argsFile_ + "\nexec sleep 60\n");
    ::chmod(program_.c_str(), 0700);
    auto table = newdomaintab();
    adddomainrow(table.get(), "here", "localhost", "");
    adddomainrow(table.get(), "far", "farhost:2", "");
    setdomaintab(std::move(table));
    setServerName(nullptr, "calhost");
  }
  ~RouterProgramTest() override {
    if (routerPid() > 0) {
      ::kill(routerPid(), SIGKILL);
      ::waitpid(routerPid(), nullptr, 0);
    }
    resetForwardingAgentForTesting();
    cleardomaintab();
    resetServerMainForTesting();
  }

  // Collects the router once it ended (bounded).
  bool reaped() {
    for (int i = 0; i < 500; ++i) {
      if (reapForwardingAgent() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string argsSeen() {
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (::stat(argsFile_.c_str(), &st) == 0) return readFile(argsFile_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  tallro::testing::TempDir dir_;
  std::string program_;
  std::string argsFile_;
};

TEST_F(RouterProgramTest, OneRouterRunsAndAnEndedOneIsStartedAgain) {
  // Not tallrod: no program, no router.
  EXPECT_EQ(startForwardingAgent(), 0);
  EXPECT_EQ(routerPid(), -1);

  setRouterProgram(program_);
  EXPECT_EQ(startForwardingAgent(), 0);
  const pid_t first = routerPid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(argsSeen(), "-server calhost -noFork -wakeFd 3\n");
  // One at a time.
  EXPECT_EQ(startForwardingAgent(), 0);
  EXPECT_EQ(routerPid(), first);
  EXPECT_EQ(reapForwardingAgent(), 0);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(reaped());
  EXPECT_EQ(routerPid(), -1);
  EXPECT_EQ(startForwardingAgent(), 0);
  EXPECT_GT(routerPid(), 0);
  EXPECT_NE(routerPid(), first);

  // The server's shut-down ends it.
  stopForwardingAgent();
  EXPECT_TRUE(reaped());
}

// The server tells its router, on the pipe the router has as descriptor 3, of
// each domain a change marked: once, until the router asks for that domain's
// items again. Here the stand-in router copies what it reads to a file.
TEST_F(RouterProgramTest, TheRouterIsToldOfEachDomainAChangeMarks) {
  const std::string wakes = dir_ / "wakes";
  // The arguments go in whole, as the fixture's program writes them: a file
  // seen half written would read empty.
  writeFile(program_, "#!/bin/sh\necho \"$@\" > " + argsFile_ + ".tmp\nmv " + argsFile_ + ".tmp " +
                          argsFile_ + "\nexec cat <&3 > " + wakes + "\n");
  // Nothing to tell before a router runs.
  tellRouterPending("far");
  setRouterProgram(program_);
  ASSERT_EQ(startForwardingAgent(), 0);
  ASSERT_GT(routerPid(), 0);
  ASSERT_NE(argsSeen(), "");
  {
    ProgramHooks hooks;
    hooks.onCopiesPending = [](const std::string& name) { tellRouterPending(name); };
    tallro::testing::ScopedHooks server(std::move(hooks));
    onCopiesPending("far");
    onCopiesPending("far");  // told already
    onCopiesPending("near");
    routerAskedFor("far");
    onCopiesPending("far");
    tellRouterPending("two\nlines");  // no name
  }
  const std::string expected = "far\nnear\nfar\n";
  std::string seen;
  for (int i = 0; i < 500 && seen != expected; ++i) {
    seen = readFile(wakes);
    if (seen != expected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, expected);
  // A router started afresh is told again of what its predecessor was told.
  ASSERT_EQ(::kill(routerPid(), SIGKILL), 0);
  ASSERT_TRUE(reaped());
  tellRouterPending("near");  // no router: nothing, and no failure
  ASSERT_EQ(startForwardingAgent(), 0);
  ASSERT_GT(routerPid(), 0);
  ASSERT_NE(argsSeen(), "");
  tellRouterPending("near");
  for (int i = 0; i < 500 && seen != "near\n"; ++i) {
    seen = readFile(wakes);
    if (seen != "near\n") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(seen, "near\n");
}

// A router that ended before its server collected it leaves a pipe nobody
// reads. Telling it must raise no SIGPIPE: the server's handler of it makes
// its next write on a client's connection fail, here the reply to the very
// change that marked the domain.
TEST_F(RouterProgramTest, ARouterGoneBeforeItIsCollectedFailsNoReply) {
  writeFile(program_, "#!/bin/sh\nexit 0\n");
  setRouterProgram(program_);
  ASSERT_EQ(startForwardingAgent(), 0);
  const pid_t router = routerPid();
  ASSERT_GT(router, 0);
  // Ended, and left for the server to collect.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(router), &ended, WEXITED | WNOWAIT), 0);
  struct sigaction noted {};
  noted.sa_handler = onPipeSignal;
  sigemptyset(&noted.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &noted, &previous), 0);
  wire::TakePipeBroken();
  tellRouterPending("far");
  tellRouterPending("near");
  EXPECT_EQ(wire::TakePipeBroken(), 0);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_TRUE(reaped());
}

// A server bound to one address is reached there, not under its host name.
TEST_F(RouterProgramTest, TheRouterReachesItsServerAtTheListenAddress) {
  char program[] = "tallrod";
  char offsetOption[] = "-socketOffset";
  char offset[] = "4";
  char listenOption[] = "-listenAddress";
  char address[] = "127.0.0.1";
  char* argv[] = {program, offsetOption, offset, listenOption, address, nullptr};
  ASSERT_EQ(parseServerArgs(5, argv), std::nullopt);
  setServerName(nullptr, "calhost");
  setRouterProgram(program_);
  EXPECT_EQ(startForwardingAgent(), 0);
  ASSERT_GT(routerPid(), 0);
  EXPECT_EQ(argsSeen(), "-server 127.0.0.1:4 -noFork -wakeFd 3\n");
  EXPECT_EQ(serverName(), "calhost:4");
}

// The file tests hold an exchange with is the router's argument, given to it
// by the server that tests start with it; nothing else names it. Only a test
// build takes it: the program as shipped refuses it as an invalid argument.
TEST_F(RouterProgramTest, OnlyAServerGivenAStepsFileHandsItToTheRouter) {
  setRouterStepsAllowed(true);
  char program[] = "tallrod";
  char stepsOption[] = "-routerSteps";
  char steps[] = "/tmp/held-steps";
  char* argv[] = {program, stepsOption, steps, nullptr};
  ASSERT_EQ(parseServerArgs(3, argv), std::nullopt);
  setServerName(nullptr, "calhost");
  setRouterProgram(program_);
  EXPECT_EQ(startForwardingAgent(), 0);
  ASSERT_GT(routerPid(), 0);
  EXPECT_EQ(argsSeen(), "-server calhost -noFork -steps /tmp/held-steps -wakeFd 3\n");
  setRouterStepsAllowed(false);
}

TEST_F(RouterProgramTest, AServerThatIsNoTestBuildRefusesAStepsFile) {
  setRouterStepsAllowed(false);
  char program[] = "tallrod";
  char stepsOption[] = "-routerSteps";
  char steps[] = "/tmp/held-steps";
  char* argv[] = {program, stepsOption, steps, nullptr};
  const std::optional<std::string> refused = parseServerArgs(3, argv);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find("-routerSteps (a test option: this tallrod is not a test build)"),
            std::string::npos)
      << *refused;
  EXPECT_EQ(refused->find("held-steps"), std::string::npos) << *refused;
}

TEST_F(RouterProgramTest, NoRouterForASingleDomain) {
  setRouterProgram(program_);
  auto table = newdomaintab();
  adddomainrow(table.get(), "here", "localhost", "");
  setdomaintab(std::move(table));
  EXPECT_EQ(startForwardingAgent(), 0);
  EXPECT_EQ(routerPid(), -1);
}

TEST_F(RouterProgramTest, TheRouterEndsWithItsServer) {
  setRouterProgram(program_);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // A server that starts its router and dies without its shut-down.
    startForwardingAgent();
    const pid_t router = routerPid();
    if (::write(pipeFds[1], &router, sizeof router) != sizeof router) std::_Exit(2);
    argsSeen();
    std::_Exit(0);
  }
  ::close(pipeFds[1]);
  pid_t router = -1;
  ASSERT_EQ(::read(pipeFds[0], &router, sizeof router), static_cast<ssize_t>(sizeof router));
  ::close(pipeFds[0]);
  ::waitpid(server, nullptr, 0);
  ASSERT_GT(router, 0);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = tallro::testing::processEnded(router);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace tallro::server
