// The item client calls against a scripted server: the bytes of each request,
// what each call makes of every kind of reply (the expected one, busy, a new
// session stamp, an error, a dropped connection), the query cache they keep,
// and the reply builders read back from a socket.
#include "protocol/item_calls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "protocol/client_exchange.h"
#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/net_buf.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "protocol/site_key.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/hooks.h"
#include "store/busy_day_map.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scripted_server.h"
#include "testsupport/wire_bytes.h"

namespace tallro {
namespace {

using testing::BufPtr;
using testing::Bytes;
using testing::hexOf;
using testing::setOf;
using testing::titlesOf;
using wire::ListAnswer;

// Runs the item client calls against a scripted server and checks both what goes out and what
// comes back. A test queues replies or dropped connections on `server_`, makes a call on
// `remote_`, and compares the recorded request with one built by the same writers. Replies are
// taken in the order queued, so a round has to use up its script before the next begins.
// ItemCallsCacheTest adds a query cache to `remote_`; ReplyBuildersTest turns round and reads the
// server's reply builders back through a socket pair. Shared state is `remote_`, the kind of
// `db_`, and the fake clock, which counts waits.
constexpr std::int32_t kStart = 1700000000;
constexpr std::int32_t kDay = 86400;
// Signed, because stamps travel as INT32 fields and are compared after parsing.
constexpr std::int32_t kNoStamp = static_cast<std::int32_t>(wire::NO_CACHE_STAMP);

TimeRange spanOf(std::int32_t start, std::int32_t end) {
  TimeRange span;
  span.start = {start, 0, 0};
  span.end = {end, 0, 0};
  return span;
}

std::unique_ptr<Event> item(const std::string& title, std::int32_t start, std::int32_t end,
                            std::initializer_list<int> users, std::uint16_t type = ITEM_EVENT) {
  // The counter runs through the whole test program, so an item's id and creation time depend on
  // what ran before. Expected bytes therefore have to be built from the same item objects, not
  // written out as constants.
  static std::int32_t ids = 0;
  std::unique_ptr<Event> e = evnew();
  e->type = type;
  e->title = title;
  e->owner = 0;
  e->id = ++ids;
  e->created = 1690000000 + e->id;
  e->invitees = setOf(users);
  e->start = {start, 0, 0};
  e->end = {end, 0, 0};
  return e;
}

std::unique_ptr<ItemList> listOf(std::vector<std::unique_ptr<Event>> items) {
  auto list = std::make_unique<ItemList>();
  for (auto& e : items) list->append(std::move(e));
  return list;
}

// Builds the vector by push_back because a braced list copies its elements, and a unique_ptr
// cannot be copied.
std::vector<std::unique_ptr<Event>> items(std::unique_ptr<Event> a) {
  std::vector<std::unique_ptr<Event>> v;
  v.push_back(std::move(a));
  return v;
}
std::vector<std::unique_ptr<Event>> items(std::unique_ptr<Event> a, std::unique_ptr<Event> b) {
  std::vector<std::unique_ptr<Event>> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// A whole message built with the protocol's own writers in a buffer whose peer
// is major.minor (what decides the forms the writers choose).
Bytes message(std::uint16_t count, const std::function<void(NetBuf*)>& build,
              std::uint8_t major = 0, std::uint8_t minor = 0) {
  // `count` has to equal the number of sub-messages `build` writes, the one with the request or
  // reply code included. The version defaults to 0.0, which serves for the scripted replies;
  // expected requests pass the client's version instead.
  BufPtr buf = testing::peerBuffer(major, minor, 0);
  EXPECT_NE(startMsg(nullptr, buf.get(), count), nullptr);
  build(buf.get());
  EXPECT_EQ(validateMsg(buf.get()), 0);
  return tallro::heldBytes(buf.get());
}

Bytes headerOnly(std::uint16_t code) {
  return message(1, [&](NetBuf* b) { PutEmptySub(b, code); });
}

// An empty list is allowed and gives the bare code, as in ints(200, {}).
Bytes ints(std::uint16_t code, std::initializer_list<std::int32_t> values) {
  return message(static_cast<std::uint16_t>(1 + values.size()), [&](NetBuf* b) {
    PutEmptySub(b, code);
    for (std::int32_t v : values) PutInt32Sub(b, v);
  });
}

// A reply 218: five fields this test does not care about, then the stamp.
Bytes newStamp(std::int32_t stamp) {
  return message(7, [&](NetBuf* b) {
    PutEmptySub(b, wire::REPLY_NEW_STAMP);
    // Placeholders that put the stamp at index 6, the position where the client is to find it.
    for (int i = 0; i < 5; ++i) PutEmptySub(b, SUB_NO_ITEM);
    PutInt32Sub(b, stamp);
  });
}

// Sends the bytes without adding a NUL, since the busy-day map is binary and may hold zero bytes;
// size() counts those too. connectReply, in contrast, sends its text with the NUL.
Bytes stringReply(std::uint16_t code, const std::string& data) {
  return message(2, [&](NetBuf* b) {
    PutEmptySub(b, code);
    PutStringSub(b, data.data(), data.size());
  });
}

// Reply 200: the greeting and the refused flag.
Bytes connectReply(const std::string& greeting, std::int32_t refused) {
  return message(3, [&](NetBuf* b) {
    PutEmptySub(b, 200);
    PutStringSub(b, greeting.c_str(), greeting.size() + 1);
    PutInt32Sub(b, refused);
  });
}

// The fields of a message as the other side parses them.
std::vector<MsgField> parsed(dbdom* d, const Bytes& bytes) {
  BufPtr buf = testing::receivedBuffer(bytes);
  std::vector<MsgField> fields;
  EXPECT_EQ(parseMsg(d, buf.get(), &fields), 0);
  return fields;
}

// Asking a field for a type it does not hold gives nullptr. That is reported as a failure and 0
// returned, so a malformed message fails the test instead of crashing it.
std::int32_t int32Of(std::vector<MsgField>& fields, std::size_t i) {
  if (i >= fields.size() || fields[i].get<std::int32_t>() == nullptr) {
    ADD_FAILURE() << "field " << i << " is no INT32";
    return 0;
  }
  return *fields[i].get<std::int32_t>();
}

std::string statusOf(RemoteStatus status) {
  switch (status) {
    case RemoteStatus::kAnswered:
      return "answered";
    case RemoteStatus::kRetry:
      return "retry";
    case RemoteStatus::kFailed:
      return "failed";
    case RemoteStatus::kNoFile:
      return "no file";
    case RemoteStatus::kRefused:
      return "refused";
  }
  // Reached by a value outside the five above; with no `default`, compilers can warn when a new
  // status is left out of the switch.
  return "?";
}

// Turns an answer into one line for comparison: the status, then the titles in list order.
// "answered" alone means an empty list, "answered without a list" a null one, so the two cannot be
// confused.
std::string outcome(const ListAnswer& answer) {
  std::string text = statusOf(answer.status);
  if (answer.answered()) {
    if (!answer.value) return text + " without a list";
    for (const std::string& t : titlesOf(answer.value.get())) text += " " + t;
  }
  return text;
}

// Points a second database record, `remote_`, at the scripted server, while `db_` stands for the
// process's main database. Retries, waits and hooks become values to compare: `requestCount`,
// `clock_.slept()`, `restamps_` and `shown_`.
class ItemCallsTest : public testing::WireDomainTest {
 protected:
  // The hook lambdas capture `this` and touch `restamps_` and `shown_`. Members are built in
  // declaration order and destroyed in reverse, so both have to stay declared above `hooks_`.
  ItemCallsTest() : hooks_(hookTable()) {
    installRemoteCalls(testing::bufferCalls());
    remote_ = newdbdom("");
    setdbdomname(remote_, "cal");
    setdbdomhost(remote_, server_.hostText());
    remote_->timeout = 1;
    // This does not limit resends on a lost connection: with it set to 1, GetConnection is still
    // seen to send three times.
    remote_->tries = 1;
    remote_->sessionStamp = kSession;
    // The site key belongs to the process, not to a record. A key left by another test would add a
    // proof as a third field to the connect request.
    wire::setClientSiteKey(std::nullopt);
  }
  ~ItemCallsTest() override { wire::setClientSiteKey(std::nullopt); }

  // A record's buffer is made and freed through the protocol layer.
  ProgramHooks hookTable() {
    ProgramHooks h;
    h.onSessionRestamp = [this](dbdom* d) {
      if (d == remote_) ++restamps_;
    };
    h.showRemoteMessage = [this](const std::string& text) { shown_.push_back(text); };
    h.getQueryCacheSlots = [] { return 8; };
    return h;
  }

  // What the client's buffer would write now: the peer it has heard from.
  std::uint8_t peerMajor() const { return remote_->buf ? remote_->buf->peerMajor : 0; }
  std::uint8_t peerMinor() const { return remote_->buf ? remote_->buf->peerMinor : 0; }

  std::size_t requestCount() const { return server_.requests().size(); }
  Bytes request(std::size_t i) const { return server_.requests().at(i); }
  Bytes lastRequest() const { return server_.requests().back(); }

  // Serving its main database, a process never waits for a busy server.
  void serveMain(bool on) { db_->kind = on ? DBDOM_SERVED : DBDOM_OTHER; }

  // `type` chooses the second field: a real list, or with a null `list` the bare SUB_NOT_MODIFIED
  // or SUB_NO_ITEM_LIST. The last field is the server's change stamp, which becomes
  // `remote_->changeStamp` and the stamp of a cached query.
  Bytes eventsReply(const ItemList* list, std::uint16_t type, std::int32_t stamp) {
    return message(3, [&](NetBuf* b) {
      PutEmptySub(b, ReplyCode(wire::GETEVNT_REQ));
      PutItemListSub(remote_, b, list, type);
      PutInt32Sub(b, stamp);
    });
  }
  // No stamp field: replies for unfinished and found items end with the list.
  Bytes listReply(std::uint16_t code, const ItemList* list, std::uint16_t type = SUB_ITEM_LIST) {
    return message(2, [&](NetBuf* b) {
      PutEmptySub(b, code);
      PutItemListSub(remote_, b, list, type);
    });
  }

  static constexpr std::int32_t kSession = 4711;

  // Starts at kStart, so a record stamped with the current time can be compared with that
  // constant. Waits are read back through slept().
  testing::FakeClock clock_{kStart};
  int restamps_ = 0;
  std::vector<std::string> shown_;
  testing::ScopedHooks hooks_;
  ScriptedServer server_;
  dbdom* remote_ = nullptr;
};

TEST(RequestCodesTest, NamesAreTheStatisticsNames) {
  struct Case {
    int code;
    const char* name;
  };
  // 99 and 137 lie just outside the known range 100 to 136. 117 and 118 lie inside it without a
  // name and give an empty string, not UNKNOWN_REQ.
  const Case cases[] = {
      {99, "UNKNOWN_REQ"},
      {100, "GETCONN_REQ"},
      {101, "GETEVNT_REQ"},
      {102, "DBCHANGE_REQ"},
      {103, "DBCHEVENT_REQ"},
      {116, "NEWPOP_REQ"},
      {117, ""},
      {118, ""},
      {119, "GETROLO_REQ"},
      {122, "GETUNF_REQ"},
      {123, "ADDUSER_REQ"},
      {125, "GETHOT_REQ"},
      {129, "PUTUNF_REQ"},
      {130, "CHKRUSERS_REQ"},
      {135, "FIND_REQ"},
      {136, "GETBUSY_REQ"},
      {137, "UNKNOWN_REQ"},
      {200, "UNKNOWN_REQ"},
      {-1, "UNKNOWN_REQ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(wire::RequestName(c.code), c.name);
  }
  // A reply code is the request code plus 100, here 101 and 201.
  EXPECT_EQ(wire::ReplyCode(wire::GETEVNT_REQ), 201);
}

// Each call's request, byte for byte, against the same request built with the
// protocol's writers; the expected reply gives the call's answer.
TEST_F(ItemCallsTest, EachCallSendsItsRequestAndTakesItsReply) {
  const TimeRange week = spanOf(kStart, kStart + 7 * kDay);
  UserSet users = setOf({0, 2});
  auto added = listOf(items(item("added", kStart + 3600, kStart + 7200, {0})));
  auto removed = listOf(items(item("removed", kStart + 7200, kStart + 9000, {1})));
  auto newItem = item("new", kStart + 100, kStart + 200, {0});
  auto oldItem = item("old", kStart + 100, kStart + 300, {0});
  auto found = listOf(items(item("found", kStart, kStart + 60, {2})));
  BusyDayMap map;
  map.start = static_cast<std::uint32_t>(kStart);
  map.days = {1, 0, 3};
  const std::string mapWire = busyDayMapToWire(map);

  struct Case {
    const char* name;
    std::function<Bytes()> reply;
    std::function<std::string()> call;
    // The request as it must go out (built after the call: the calls mark
    // the copies of the items they send).
    std::function<Bytes(std::uint8_t major, std::uint8_t minor)> expected;
    std::string result;
  };
  // In each row the literal count in `message` is the code's sub-message plus the fields after it.
  // The order of the fields differs from request to request, above all the place of the session
  // stamp, so the rows spell it out.
  const Case cases[] = {
      {"RemGetEventsWith", [&] { return eventsReply(found.get(), SUB_ITEM_LIST, 55); },
       [&] {
         return outcome(wire::RemGetEventsWith(remote_, users, week, ITEM_ANY, nullptr, 1234, 1));
       },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             4,
             [&](NetBuf* b) {
               // The user set, time range and type are packed into the request's own sub-message;
               // the cache stamp, session and last argument follow as three INT32 fields.
               PutWithReqSub(b, wire::GETEVNT_REQ, &users, week, ITEM_ANY);
               PutInt32Sub(b, 1234);
               PutInt32Sub(b, kSession);
               PutInt32Sub(b, 1);
             },
             ma, mi);
       },
       "answered found"},
      {"RemDbChange",
       [&] {
         return ints(ReplyCode(wire::DBCHANGE_REQ), {10, 11});
       },
       [&] { return std::to_string(wire::RemDbChange(remote_, added.get(), removed.get(), 0)); },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             5,
             [&](NetBuf* b) {
               PutEmptySub(b, wire::DBCHANGE_REQ);
               PutItemListSub(remote_, b, added.get(), SUB_ITEM_LIST);
               PutItemListSub(remote_, b, removed.get(), SUB_ITEM_LIST);
               PutInt32Sub(b, kSession);
               // The last argument of the call, 0 here, is not sent: it steers the client's own
               // cache, as the cache tests show. The final field is the login user instead.
               PutInt32Sub(b, GetLoginUser());
             },
             ma, mi);
       },
       "0"},
      {"RemDbChange without lists",
       [&] {
         return ints(ReplyCode(wire::DBCHANGE_REQ), {10, 11});
       },
       [&] { return std::to_string(wire::RemDbChange(remote_, nullptr, nullptr, 0)); },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             5,
             [&](NetBuf* b) {
               PutEmptySub(b, wire::DBCHANGE_REQ);
               // A missing list still takes its field, as an empty marker, so the session stays at
               // index 3 for the server.
               PutEmptySub(b, SUB_NO_ITEM_LIST);
               PutEmptySub(b, SUB_NO_ITEM_LIST);
               PutInt32Sub(b, kSession);
               PutInt32Sub(b, GetLoginUser());
             },
             ma, mi);
       },
       "0"},
      {"RemDbChevent",
       [&] {
         return ints(ReplyCode(wire::DBCHEVENT_REQ), {10, 11});
       },
       [&] { return std::to_string(wire::RemDbChevent(remote_, newItem.get(), oldItem.get(), 2)); },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             5,
             [&](NetBuf* b) {
               PutEmptySub(b, wire::DBCHEVENT_REQ);
               PutItemSub(remote_, b, newItem.get(), SUB_ITEM);
               PutItemSub(remote_, b, oldItem.get(), SUB_ITEM);
               // The call's last argument does travel here, ahead of the session, whereas in
               // RemDbChange the session is followed by the login user.
               PutInt32Sub(b, 2);
               PutInt32Sub(b, kSession);
             },
             ma, mi);
       },
       "0"},
      {"RemDbChevent without an old item",
       [&] {
         return ints(ReplyCode(wire::DBCHEVENT_REQ), {10, 11});
       },
       [&] { return std::to_string(wire::RemDbChevent(remote_, newItem.get(), nullptr, 0)); },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             5,
             [&](NetBuf* b) {
               PutEmptySub(b, wire::DBCHEVENT_REQ);
               PutItemSub(remote_, b, newItem.get(), SUB_ITEM);
               PutEmptySub(b, SUB_NO_ITEM);
               PutInt32Sub(b, 0);
               PutInt32Sub(b, kSession);
             },
             ma, mi);
       },
       "0"},
      {"RemGetUnfinishedEvents",
       [&] { return listReply(ReplyCode(wire::GETUNF_REQ), found.get()); },
       [&] { return outcome(wire::RemGetUnfinishedEvents(remote_, "other", week, ITEM_TODO)); },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             3,
             [&](NetBuf* b) {
               const UserSet none;
               PutWithReqSub(b, wire::GETUNF_REQ, &none, week, ITEM_TODO);
               PutStringSub(b, "other", 6);
               PutInt32Sub(b, kSession);
             },
             ma, mi);
       },
       "answered found"},
      {"RemPutUnfinishedEvents", [&] { return ints(ReplyCode(wire::PUTUNF_REQ), {3}); },
       [&] {
         // The server's number, 3 in the scripted reply, comes back as the call's result.
         return std::to_string(wire::RemPutUnfinishedEvents(remote_, "other", added.get(), week));
       },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             4,
             [&](NetBuf* b) {
               const UserSet none;
               PutWithReqSub(b, wire::PUTUNF_REQ, &none, week, 0);
               PutStringSub(b, "other", 6);
               PutItemListSub(remote_, b, added.get(), SUB_ITEM_LIST);
               PutInt32Sub(b, kSession);
             },
             ma, mi);
       },
       "3"},
      {"RemGetHotDays", [&] { return stringReply(ReplyCode(wire::GETHOT_REQ), mapWire); },
       [&] {
         RemoteAnswer<std::string> a = wire::RemGetHotDays(remote_, 1, week, ITEM_ANY, 9);
         return statusOf(a.status) + " " + hexOf(Bytes(a.value.begin(), a.value.end()));
       },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             4,
             [&](NetBuf* b) {
               const UserSet none;
               // The user set is left empty; the call's second argument travels as the INT32 after
               // it, ahead of the 9 and the session.
               PutWithReqSub(b, wire::GETHOT_REQ, &none, week, ITEM_ANY);
               PutInt32Sub(b, 1);
               PutInt32Sub(b, 9);
               PutInt32Sub(b, kSession);
             },
             ma, mi);
       },
       // The start word stays in network order: busyDayMapFromWire reads it.
       "answered 6553f100 010003ff"},
      {"RemGetFoundEvents", [&] { return listReply(ReplyCode(wire::FIND_REQ), found.get()); },
       [&] {
         return outcome(
             wire::RemGetFoundEvents(remote_, &users, week, ITEM_EVENT, 1, "lunch", 1, -1));
       },
       [&](std::uint8_t ma, std::uint8_t mi) {
         return message(
             6,
             [&](NetBuf* b) {
               PutWithReqSub(b, wire::FIND_REQ, &users, week, ITEM_EVENT);
               // Here the session comes directly after the request, before the search fields.
               PutInt32Sub(b, kSession);
               PutInt32Sub(b, 1);
               PutStringSub(b, "lunch", 6);
               PutInt32Sub(b, 1);
               PutInt32Sub(b, -1);
             },
             ma, mi);
       },
       "answered found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the call: the request is written for the version heard so far, while the reply
    // may bring a new one into the buffer.
    const std::uint8_t major = peerMajor();
    const std::uint8_t minor = peerMinor();
    const std::size_t before = requestCount();
    server_.reply(c.reply());
    EXPECT_EQ(c.call(), c.result);
    ASSERT_EQ(requestCount(), before + 1);
    EXPECT_EQ(hexOf(lastRequest()), hexOf(c.expected(major, minor)));
  }
  // The "ff" closing the RemGetHotDays result is written as a literal in the table and holds while
  // the end mark is 0xff.
  ASSERT_EQ(BUSY_DAY_END, 0xff);
  // The first row's reply had set this to 55; the map reply has no stamp field, so the clock's
  // time replaces it.
  EXPECT_EQ(remote_->changeStamp, kStart) << "a busy-day map stamps the record with the time";
}

// What every call makes of each kind of reply.
TEST_F(ItemCallsTest, EachCallHandlesBusyNewStampErrorAndLostConnection) {
  const TimeRange week = spanOf(kStart, kStart + 7 * kDay);
  UserSet users = setOf({0});
  auto found = listOf(items(item("found", kStart, kStart + 60, {0})));
  auto change = listOf(items(item("change", kStart, kStart + 60, {0})));
  auto newItem = item("new", kStart, kStart + 60, {0});

  struct Call {
    const char* name;
    std::function<Bytes()> good;
    std::function<std::string()> run;
    std::string onGood;
    std::string onFailure;     // busy inside the server, 218 without hook, ...
    std::string onBusyInMain;  // busy inside a process serving its main database
    std::string onNewStamp;    // reply 218
    bool newStampRunsHook;
    std::string onError;  // reply 400
    std::string onOtherCode{};  // a reply code no call expects, when not onError
  };
  // The fetching calls tell "retry" from "failed"; the changing calls have no such result and give
  // -1. Error reply 400 stands out in RemGetEventsWith and RemGetUnfinishedEvents as "refused" and
  // in the two change calls as -ENOENT, which they also give for an unexpected code since their
  // `onOtherCode` is empty. RemGetHotDays and RemGetFoundEvents treat it as a plain failure.
  const Call calls[] = {
      {"RemGetEventsWith", [&] { return eventsReply(found.get(), SUB_ITEM_LIST, 5); },
       [&] {
         return outcome(wire::RemGetEventsWith(remote_, users, week, ITEM_ANY, nullptr,
                                               wire::NO_CACHE_STAMP, -1));
       },
       "answered found", "failed", "retry", "retry", true, "refused", "failed"},
      {"RemDbChange",
       [&] {
         return ints(ReplyCode(wire::DBCHANGE_REQ), {1, 2});
       },
       [&] { return std::to_string(wire::RemDbChange(remote_, change.get(), nullptr, 0)); }, "0",
       "-1", "-1", "-1", true, std::to_string(-ENOENT)},
      {"RemDbChevent",
       [&] {
         return ints(ReplyCode(wire::DBCHEVENT_REQ), {1, 2});
       },
       [&] { return std::to_string(wire::RemDbChevent(remote_, newItem.get(), nullptr, 0)); }, "0",
       "-1", "-1", "-1", true, std::to_string(-ENOENT)},
      {"RemGetUnfinishedEvents",
       [&] { return listReply(ReplyCode(wire::GETUNF_REQ), found.get()); },
       [&] { return outcome(wire::RemGetUnfinishedEvents(remote_, "other", week, ITEM_ANY)); },
       "answered found", "failed", "retry", "retry", false, "refused", "failed"},
      {"RemPutUnfinishedEvents", [&] { return ints(ReplyCode(wire::PUTUNF_REQ), {0}); },
       [&] {
         return std::to_string(wire::RemPutUnfinishedEvents(remote_, "other", change.get(), week));
       },
       "0", "-1", "-1", "-1", false, "-1"},
      {"RemGetHotDays", [&] { return stringReply(ReplyCode(wire::GETHOT_REQ), "abcd\1\xff"); },
       [&] { return statusOf(wire::RemGetHotDays(remote_, 0, week, ITEM_ANY, 8).status); },
       "answered", "failed", "retry", "retry", true, "failed"},
      {"RemGetFoundEvents", [&] { return listReply(ReplyCode(wire::FIND_REQ), found.get()); },
       [&] {
         return outcome(wire::RemGetFoundEvents(remote_, &users, week, ITEM_ANY, 0, "x", 1, -1));
       },
       "answered found", "failed", "retry", "retry", true, "failed"},
  };

  // `script` queues the server's side; the last three fields are what the round may add to the
  // counts of requests, new connections and seconds slept.
  struct Scenario {
    const char* name;
    std::function<void(const Call&)> script;
    bool servingMain;
    std::function<std::string(const Call&)> expected;
    std::size_t requests;
    int connections;  // new connections made
    std::int64_t sleep;
  };
  const Scenario scenarios[] = {
      {"expected reply", [&](const Call& c) { server_.reply(c.good()); }, false,
       [](const Call& c) { return c.onGood; }, 1, 0, 0},
      {"busy, then the expected reply",
       [&](const Call& c) {
         // The client waits once, BUSY_RESEND_SECONDS, and sends the same bytes again, which makes
         // two requests and no new connection.
         server_.reply(headerOnly(wire::REPLY_BUSY));
         server_.reply(c.good());
       },
       false, [](const Call& c) { return c.onGood; }, 2, 0, wire::BUSY_RESEND_SECONDS},
      {"busy inside a process serving its main database",
       [&](const Call& c) {
         server_.reply(headerOnly(wire::REPLY_BUSY));
         server_.reply(c.good());  // never asked for
       },
       true, [](const Call& c) { return c.onBusyInMain; }, 1, 0, 0},
      {"new session stamp", [&](const Call&) { server_.reply(newStamp(9001)); }, false,
       [](const Call& c) { return c.onNewStamp; }, 1, 0, 0},
      {"error reply",
       [&](const Call&) {
         server_.reply(ints(wire::REPLY_ERROR, {1, 2}));
       },
       false, [](const Call& c) { return c.onError; }, 1, 0, 0},
      {"an unexpected reply code",
       [&](const Call&) {
         // 205 is none of the replies these seven calls wait for (201, 202, 203, 222, 225, 229 and
         // 235).
         server_.reply(ints(205, {1, 2}));
       },
       false, [](const Call& c) { return c.onOtherCode.empty() ? c.onError : c.onOtherCode; },
       1, 0, 0},
      // The new connection proves the site key first: the server refuses
      // anything else on it.
      {"connection dropped, resent on a new one",
       [&](const Call& c) {
         // The three requests are the lost one, the connect that opens the new connection, and the
         // resend.
         server_.closeAfterRequest();
         server_.reply(connectReply("2.0.7.2", 0));
         server_.reply(c.good());
       },
       false, [](const Call& c) { return c.onGood; }, 3, 1, 0},
  };

  // Each of the seven calls goes through each ending on the same `remote_`, so whatever a round
  // changes must be put back before the next is measured.
  for (const Scenario& s : scenarios) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(s.name) + ": " + c.name);
      // Start every round on an open connection, as a client does after its
      // first request, so a dropped connection is a lost live one.
      server_.reply(c.good());
      c.run();
      // The stamp round leaves 9001 behind; it is put back here, after the priming call and before
      // the measured one.
      remote_->sessionStamp = kSession;
      restamps_ = 0;
      // Taken after the priming call, so that the checks below count the measured call alone.
      const std::size_t before = requestCount();
      const int accepted = server_.connectionsAccepted();
      const std::int64_t slept = clock_.slept();

      s.script(c);
      serveMain(s.servingMain);
      const std::string got = c.run();
      serveMain(false);

      EXPECT_EQ(got, s.expected(c));
      ASSERT_EQ(requestCount(), before + s.requests);
      // Two requests happen in the busy round: the resend has to be byte for byte the first
      // request.
      if (s.requests == 2) {
        EXPECT_EQ(hexOf(request(before)), hexOf(request(before + 1)));
      }
      if (s.requests == 3) {
        const Bytes connect = request(before + 1);
        ASSERT_GE(connect.size(), 14u);
        // Bytes 12 and 13 are the type of the first sub-message, right after the 12-byte message
        // header, with the high byte first.
        EXPECT_EQ(connect[12] << 8 | connect[13], wire::GETCONN_REQ);
        EXPECT_EQ(hexOf(request(before)), hexOf(request(before + 2)));
      }
      EXPECT_EQ(server_.connectionsAccepted(), accepted + s.connections);
      EXPECT_EQ(clock_.slept() - slept, s.sleep);
      // Reply 218 is the one scenario that changes the stamp. The stamp is taken over in every
      // call, but the hook is not run for the two calls on unfinished items.
      if (std::string(s.name) == "new session stamp") {
        EXPECT_EQ(remote_->sessionStamp, 9001);
        EXPECT_EQ(restamps_, c.newStampRunsHook ? 1 : 0);
      } else {
        EXPECT_EQ(remote_->sessionStamp, kSession);
        EXPECT_EQ(restamps_, 0);
      }
      // What was scripted and not asked for is used up before the next round.
      if (s.servingMain) c.run();
    }
  }
  EXPECT_TRUE(shown_.empty());
}

// A change that went out and got no answer, or an answer only to its
// resend, may have been taken by the server: that is told apart from a
// change the server refused or never got.
TEST_F(ItemCallsTest, AChangeTheServerMayHaveTakenWithoutAnAnswerIsToldApart) {
  auto change = listOf(items(item("change", kStart, kStart + 60, {0})));
  auto newItem = item("new", kStart, kStart + 60, {0});
  struct Call {
    const char* name;
    int request;
    std::function<int()> run;
  } const calls[] = {
      {"RemDbChange", wire::DBCHANGE_REQ,
       [&] { return wire::RemDbChange(remote_, change.get(), nullptr, 0); }},
      {"RemDbChevent", wire::DBCHEVENT_REQ,
       [&] { return wire::RemDbChevent(remote_, newItem.get(), nullptr, 0); }},
  };
  struct Case {
    const char* name;
    std::function<void(const Call&)> script;
    int result;
  } const cases[] = {
      {"refused with the error reply",
       [&](const Call&) { server_.reply(ints(wire::REPLY_ERROR, {1})); }, -ENOENT},
      {"busy, then taken",
       [&](const Call& c) {
         server_.reply(headerOnly(wire::REPLY_BUSY));
         server_.reply(ints(wire::ReplyCode(c.request), {1, 2}));
       },
       0},
      {"every send met a closed connection",
       [&](const Call&) {
         // With each send lost after it went out, none of them can be said not to have arrived.
         for (int i = 0; i < 3; ++i) server_.closeAfterRequest();
       },
       kChangeUnanswered},
      {"lost, then the resend refused",
       [&](const Call&) {
         server_.closeAfterRequest();
         server_.reply(connectReply("2.0.7.2", 0));
         // The same reply gives -ENOENT when it answers the first send. Here it speaks for the
         // resend alone: the lost send may have been carried out, and the resend refused for that
         // very reason, so the caller is told kChangeUnanswered.
         server_.reply(ints(wire::REPLY_ERROR, {1}));
       },
       kChangeUnanswered},
      {"lost, then the resend refused with a new session stamp",
       [&](const Call&) {
         server_.closeAfterRequest();
         server_.reply(connectReply("2.0.7.2", 0));
         // Without the lost send, reply 218 makes these calls return -1, as the test above shows.
         server_.reply(newStamp(9001));
       },
       kChangeUnanswered},
      {"lost, then the resend taken",
       [&](const Call& c) {
         server_.closeAfterRequest();
         server_.reply(connectReply("2.0.7.2", 0));
         server_.reply(ints(wire::ReplyCode(c.request), {1, 2}));
       },
       0},
  };
  for (const Case& k : cases) {
    for (const Call& c : calls) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.name);
      // On an open connection, as a client is after its first request.
      server_.reply(ints(wire::ReplyCode(c.request), {1, 2}));
      // ASSERT, because a failed priming call would leave the connection and the script out of
      // step for the measured one.
      ASSERT_EQ(c.run(), 0);
      remote_->sessionStamp = kSession;
      k.script(c);
      EXPECT_EQ(c.run(), k.result);
      remote_->sessionStamp = kSession;
    }
  }
}

TEST_F(ItemCallsTest, AServerThatStaysBusyIsGivenUp) {
  const unsigned rounds = wire::BUSY_GIVE_UP_SECONDS / wire::BUSY_RESEND_SECONDS;
  // One reply for the first send and one for each of the `rounds` resends, hence `<=`. The waits
  // lie between them, `rounds` times BUSY_RESEND_SECONDS: that is the full give-up time when the
  // division leaves no remainder, as the last check needs.
  for (unsigned i = 0; i <= rounds; ++i) server_.reply(headerOnly(wire::REPLY_BUSY));
  const ListAnswer answer =
      wire::RemGetEventsWith(remote_, setOf({0}), spanOf(kStart, kStart + kDay), ITEM_ANY, nullptr,
                             wire::NO_CACHE_STAMP, -1);
  // Unlike the process serving its main database, which gets "retry" at the first busy reply, a
  // client that waited to the end gets "failed".
  EXPECT_EQ(outcome(answer), "failed");
  EXPECT_EQ(requestCount(), rounds + 1);
  EXPECT_EQ(clock_.slept(), static_cast<std::int64_t>(wire::BUSY_GIVE_UP_SECONDS));
}

TEST_F(ItemCallsTest, ARefusedConnectionFailsEveryCallAndIsReportedOnce) {
  int closedOffset = 0;
  {
    ScriptedServer gone;
    // `offset` gives the number used as the port. The server goes out of scope right after, which
    // leaves an address nobody listens on, so connecting to it fails.
    closedOffset = gone.offset();
  }
  setdbdomhost(remote_, "127.0.0.1:" + std::to_string(closedOffset));
  // The web agent tells of its own server's failures.
  selectdbdom(remote_);
  const TimeRange day = spanOf(kStart, kStart + kDay);
  std::string text;
  EXPECT_LT(wire::GetConnection(remote_, &text), 0);
  EXPECT_EQ(text, "failed connection\n");
  EXPECT_EQ(remote_->connected, 0);
  EXPECT_EQ(outcome(wire::RemGetEventsWith(remote_, setOf({0}), day, ITEM_ANY, nullptr,
                                           wire::NO_CACHE_STAMP, -1)),
            "failed");
  // -1 and not kChangeUnanswered, since without a connection the change never went out.
  EXPECT_EQ(wire::RemDbChange(remote_, nullptr, nullptr, 0), -1);
  EXPECT_EQ(wire::RemPutUnfinishedEvents(remote_, "x", nullptr, day), -1);
  EXPECT_EQ(statusOf(wire::RemGetHotDays(remote_, 0, day, ITEM_ANY, 8).status), "failed");
  // Five calls have failed by now and one message was shown: the first failure is reported and the
  // later ones stay quiet.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], "cannot connect to server 127.0.0.1:" + std::to_string(closedOffset) + "\n");
}

// Request 100: the fields sent, the greeting, refusal, busy and stamp rules.
TEST_F(ItemCallsTest, GetConnectionSendsTheStampAndTakesTheGreeting) {
  server_.reply(connectReply("2.0.7.2", 0));
  std::string text;
  EXPECT_EQ(wire::GetConnection(remote_, &text), 0);
  // The greeting arrives with its NUL and is handed on without it.
  EXPECT_EQ(text, "2.0.7.2");
  EXPECT_EQ(remote_->connected, 1);
  EXPECT_EQ(remote_->connectionAttempted, 1);
  ASSERT_EQ(requestCount(), 1u);
  std::vector<MsgField> fields = parsed(db_, request(0));
  ASSERT_EQ(fields.size(), 2u) << "no site key: no proof";
  EXPECT_EQ(fields[0].type, wire::GETCONN_REQ);
  EXPECT_EQ(int32Of(fields, 1), kSession);
}

TEST_F(ItemCallsTest, GetConnectionSendsAFreshProofWhenItHoldsTheSiteKey) {
  wire::SiteKey key;
  // What matters is that a key is held: that adds the proof as a third field.
  key.bytes.fill(7);
  wire::setClientSiteKey(key);
  server_.closeAfterRequest();  // the first send is lost with its connection
  // Accepted although it carries neither greeting nor flag.
  server_.reply(ints(200, {}));
  EXPECT_EQ(wire::RemConnect(remote_), 0);
  ASSERT_EQ(requestCount(), 2u);
  std::string proofs[2];
  // Both sends are read back, the lost one included, since the server records a request before it
  // closes the connection.
  for (int i = 0; i < 2; ++i) {
    std::vector<MsgField> fields = parsed(db_, request(i));
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(int32Of(fields, 1), kSession);
    ASSERT_EQ(fields[2].type, SUB_STRING);
    ASSERT_NE(fields[2].get<std::string>(), nullptr);
    proofs[i] = *fields[2].get<std::string>();
    EXPECT_EQ(proofs[i].rfind("v1:", 0), 0u) << proofs[i];
  }
  EXPECT_NE(proofs[0], proofs[1]) << "a resend must not be taken for a replay";
}

TEST_F(ItemCallsTest, GetConnectionEdgeCases) {
  struct Case {
    const char* name;
    std::vector<Bytes> script;
    bool servingMain;
    int result;
    std::size_t requests;
    std::int64_t slept;
    std::uint8_t connected;
    std::int32_t stamp;
    int restamps;
  };
  const Bytes busy = headerOnly(wire::REPLY_BUSY);
  const Bytes accepted = connectReply("2.0.7.2", 0);
  // Three busy replies give two waits of 10 seconds: after the third the call gives up without
  // waiting again. A new session stamp counts as connected here, with 777 taken over and the hook
  // run once, whereas the item calls report it as a retry or -1. A refused session leaves the
  // record unconnected even though a reply and a greeting came.
  const Case cases[] = {
      {"accepted", {accepted}, false, 0, 1, 0, 1, kSession, 0},
      {"accepted without a greeting", {ints(200, {})}, false, 0, 1, 0, 1, kSession, 0},
      {"refused session",
       {connectReply("2.0.7.2", -1)},
       false,
       wire::CONNECT_REFUSED,
       1,
       0,
       0,
       kSession,
       0},
      {"busy three times: two waits, then failure",
       {busy, busy, busy},
       false,
       -1,
       3,
       20,
       0,
       kSession,
       0},
      {"busy twice, then accepted", {busy, busy, accepted}, false, 0, 3, 20, 1, kSession, 0},
      {"busy inside a process serving main", {busy}, true, -1, 1, 0, 0, kSession, 0},
      {"new session stamp", {newStamp(777)}, false, 0, 1, 0, 1, 777, 1},
      {"another reply", {ints(201, {0})}, false, -1, 1, 0, 0, kSession, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared by hand so that a 1 afterwards must come from this row's connect.
    remote_->connected = 0;
    remote_->sessionStamp = kSession;
    restamps_ = 0;
    const std::size_t before = requestCount();
    const std::int64_t slept = clock_.slept();
    for (const Bytes& b : c.script) server_.reply(b);
    serveMain(c.servingMain);
    EXPECT_EQ(wire::RemConnect(remote_), c.result);
    serveMain(false);
    EXPECT_EQ(requestCount() - before, c.requests);
    EXPECT_EQ(clock_.slept() - slept, c.slept);
    EXPECT_EQ(remote_->connected, c.connected);
    EXPECT_EQ(remote_->sessionStamp, c.stamp);
    EXPECT_EQ(restamps_, c.restamps);
  }
}

// Before the first connect to another domain, the web agent learns that
// domain's users through its own server.
TEST_F(ItemCallsTest, TheFirstConnectFetchesTheDomainsUsersThroughTheMainServer) {
  std::vector<std::string> asked;
  // Takes the usual buffer calls and replaces the user fetch with one that records who was asked
  // for which domain.
  RemoteCalls calls = testing::bufferCalls();
  calls.RemGetUsers = [&](dbdom* d, const char* name) {
    asked.push_back(d->name + " " + (name != nullptr ? name : "(own)"));
    // Reports failure, and the connects below still succeed: not learning the users does not stop
    // a connect.
    return -1;
  };
  installRemoteCalls(std::move(calls));
  dbdom* home = newdbdom("");
  setdbdomname(home, "home");
  setdbdomhost(home, "127.0.0.1:1");
  // Makes "home" the process's own server, which is then the record asked about "cal".
  selectdbdom(home);

  server_.reply(connectReply("2.0.7.2", 0));
  server_.reply(connectReply("2.0.7.2", 0));
  EXPECT_EQ(wire::RemConnect(remote_), 0);
  EXPECT_EQ(wire::RemConnect(remote_), 0);
  EXPECT_EQ(asked, (std::vector<std::string>{"home cal"})) << "only before the first connect";
}

TEST_F(ItemCallsTest, GetConnectionStampRules) {
  // A client's first connect sends 0 in place of "no stamp"; a process
  // serving its main database sends -1.
  struct Case {
    bool servingMain;
    std::int32_t held;
    std::int32_t sent;
    std::int32_t after;
  };
  // `after` shows what the record keeps. The client's 0 replaces the -1 it held, while the serving
  // process sends -1 without touching the 33 it holds.
  const Case cases[] = {
      {false, -1, 0, 0},
      {false, 33, 33, 33},
      {true, -1, -1, -1},
      {true, 33, -1, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.servingMain) + " " + std::to_string(c.held));
    remote_->sessionStamp = c.held;
    server_.reply(ints(200, {0}));
    serveMain(c.servingMain);
    EXPECT_EQ(wire::RemConnect(remote_), 0);
    serveMain(false);
    std::vector<MsgField> fields = parsed(db_, lastRequest());
    EXPECT_EQ(int32Of(fields, 1), c.sent);
    EXPECT_EQ(remote_->sessionStamp, c.after);
  }
}

TEST_F(ItemCallsTest, GetConnectionSpeaksPlainToAnOlderMainServer) {
  struct Case {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint32_t magic;
  };
  // In these rows the extended form needs both a major version of 1 or more and a minor of 4 or
  // more: 0.6 stays plain because of its major, 1.3 because of its minor.
  const Case cases[] = {
      {0, 0, MSG_MAGIC},          {1, 3, MSG_MAGIC},          {0, 6, MSG_MAGIC},
      {1, 4, MSG_MAGIC_EXTENDED}, {2, 6, MSG_MAGIC_EXTENDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    // The version tested is that of `db_`, the main server's record, not the remote's own peer
    // version.
    db_->peerMajor = c.major;
    db_->peerMinor = c.minor;
    // The record may have no buffer before its first exchange. `extended` is set to 1 in every
    // round, so the plain rows pass because the call turns it off.
    if (!remote_->buf) remote_->buf.reset(NewNetBuf());
    remote_->buf->extended = 1;
    server_.reply(ints(200, {0}));
    EXPECT_EQ(wire::RemConnect(remote_), 0);
    const Bytes sent = lastRequest();
    ASSERT_GE(sent.size(), 12u);
    // The magic is the word at bytes 8 to 11 of the message header, high byte first.
    const std::uint32_t magic = static_cast<std::uint32_t>(sent[8]) << 24 |
                                static_cast<std::uint32_t>(sent[9]) << 16 |
                                static_cast<std::uint32_t>(sent[10]) << 8 | sent[11];
    EXPECT_EQ(magic, c.magic);
  }
}

TEST_F(ItemCallsTest, GetConnectionRetriesALostOrFailedConnectionTwice) {
  // Two lost sends and an accepted third: the connect itself is what gets repeated, so three
  // requests are seen.
  server_.closeAfterRequest();
  server_.closeAfterRequest();
  server_.reply(ints(200, {0}));
  EXPECT_EQ(wire::RemConnect(remote_), 0);
  EXPECT_EQ(requestCount(), 3u);

  // A third loss ends the tries, and the call reports -ENETDOWN.
  server_.closeAfterRequest();
  server_.closeAfterRequest();
  server_.closeAfterRequest();
  std::string text;
  EXPECT_EQ(wire::GetConnection(remote_, &text), -ENETDOWN);
  EXPECT_EQ(text, "failed connection\n");
  EXPECT_EQ(remote_->connected, 0);
  EXPECT_EQ(remote_->wasConnected, 1) << "the lost flag keeps that a live connection was lost";
}

// "Not modified" that nothing held can answer is asked again without a stamp.
TEST_F(ItemCallsTest, NotModifiedWithoutACachedAnswerAsksOnceMoreWithoutAStamp) {
  const TimeRange day = spanOf(kStart, kStart + kDay);
  auto fresh = listOf(items(item("fresh", kStart, kStart + 60, {0})));
  struct Case {
    const char* name;
    std::vector<Bytes> script;
    std::string result;
  };
  // The second answer settles it: items or "no list" are an answer, the latter an empty one, while
  // a second "not modified" is a failure and does not start another round.
  const Case cases[] = {
      {"then the items",
       {eventsReply(nullptr, SUB_NOT_MODIFIED, 8), eventsReply(fresh.get(), SUB_ITEM_LIST, 8)},
       "answered fresh"},
      {"not modified again",
       {eventsReply(nullptr, SUB_NOT_MODIFIED, 8), eventsReply(nullptr, SUB_NOT_MODIFIED, 8)},
       "failed"},
      {"then no list",
       {eventsReply(nullptr, SUB_NOT_MODIFIED, 8), eventsReply(nullptr, SUB_NO_ITEM_LIST, 8)},
       "answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = requestCount();
    for (const Bytes& b : c.script) server_.reply(b);
    // The stamp 99 claims an answer held from before, which the call has none of, so "not
    // modified" leaves it with nothing to return.
    EXPECT_EQ(outcome(wire::RemGetEventsWith(remote_, setOf({0}), day, ITEM_ANY, nullptr, 99, -1)),
              c.result);
    ASSERT_EQ(requestCount(), before + 2);
    std::vector<MsgField> first = parsed(db_, request(before));
    std::vector<MsgField> second = parsed(db_, request(before + 1));
    EXPECT_EQ(int32Of(first, 1), 99);
    EXPECT_EQ(int32Of(second, 1), kNoStamp);
  }
}

TEST_F(ItemCallsTest, AFetchReplyWithoutItsStampOrListIsAFailure) {
  const TimeRange day = spanOf(kStart, kStart + kDay);
  // Three ways to fall short: the stamp missing, an INT32 where the list should be, and the code
  // alone.
  const Bytes cases[] = {
      message(2,
              [](NetBuf* b) {
                PutEmptySub(b, 201);
                PutEmptySub(b, SUB_NO_ITEM_LIST);
              }),
      ints(201, {1, 2}),
      headerOnly(201),
  };
  for (const Bytes& reply : cases) {
    SCOPED_TRACE(hexOf(reply));
    server_.reply(reply);
    EXPECT_EQ(outcome(wire::RemGetEventsWith(remote_, setOf({0}), day, ITEM_ANY, nullptr,
                                             wire::NO_CACHE_STAMP, -1)),
              "failed");
  }
}

TEST_F(ItemCallsTest, AnEmptyAnswerIsAnAnswer) {
  const TimeRange day = spanOf(kStart, kStart + kDay);
  auto empty = std::make_unique<ItemList>();
  // A bare "no list" and a list without items must look the same to the caller: an empty list, not
  // a null.
  server_.reply(eventsReply(nullptr, SUB_NO_ITEM_LIST, 3));
  server_.reply(eventsReply(empty.get(), SUB_ITEM_LIST, 3));
  for (int i = 0; i < 2; ++i) {
    const ListAnswer a = wire::RemGetEventsWith(remote_, setOf({0}), day, ITEM_ANY, nullptr,
                                                wire::NO_CACHE_STAMP, -1);
    EXPECT_EQ(outcome(a), "answered");
    // The reply's stamp is kept on the record even when there are no items.
    EXPECT_EQ(remote_->changeStamp, 3);
  }
  server_.reply(message(2, [](NetBuf* b) {
    PutEmptySub(b, ReplyCode(wire::FIND_REQ));
    PutEmptySub(b, SUB_NO_ITEM_LIST);
  }));
  // The search is given no user set and its reply has no stamp; both are allowed.
  EXPECT_EQ(outcome(wire::RemGetFoundEvents(remote_, nullptr, day, ITEM_ANY, 0, "", 1, -1)),
            "answered");
  server_.reply(message(2, [](NetBuf* b) {
    PutEmptySub(b, ReplyCode(wire::FIND_REQ));
    PutEmptySub(b, SUB_NOT_MODIFIED);
  }));
  EXPECT_EQ(outcome(wire::RemGetFoundEvents(remote_, nullptr, day, ITEM_ANY, 0, "", 1, -1)),
            "retry")
      << "the search's \"not modified\" asks the caller to repeat it";
}

// Adds a cache and one known cached week, the starting point for the tests below. They look at the
// slot itself through `weekSlot`, or at the requests the server saw, to tell an answer from the
// cache from one fetched.
class ItemCallsCacheTest : public ItemCallsTest {
 protected:
  ItemCallsCacheTest()
      : weekItems_(listOf(items(item("A", kStart + kDay, kStart + kDay + 3600, {0}),
                                item("B", kStart + 2 * kDay, kStart + 2 * kDay + 3600, {1})))) {
    setquerycachesize(remote_, 8);
  }

  // The week of users 0-2 fetched into the cache with stamp 77: A (user 0) on
  // day 1, B (user 1) on day 2.
  void fillWeek() {
    // Takes one reply and one request, which is why the request counts in the tests start from 1.
    server_.reply(eventsReply(weekItems_.get(), SUB_ITEM_LIST, 77));
    UserSet all = setOf({0, 1, 2});
    EXPECT_EQ(outcome(wire::RemGetEventsWithStamp(remote_, &all, week_, ITEM_ANY, -1)),
              "answered A B");
  }
  // The key is users, range and type together; null means that the week is no longer cached.
  wire::QuerySlot* weekSlot() { return wire::FindSlot(remote_, setOf({0, 1, 2}), week_, ITEM_ANY); }
  std::vector<std::string> cachedTitles() {
    wire::QuerySlot* slot = weekSlot();
    return slot == nullptr ? std::vector<std::string>{} : titlesOf(slot->list.get());
  }

  const TimeRange week_ = spanOf(kStart, kStart + 7 * kDay);
  std::unique_ptr<ItemList> weekItems_;
};

TEST_F(ItemCallsCacheTest, ASecondFetchSendsTheStampAndNotModifiedAnswersFromTheCache) {
  fillWeek();
  server_.reply(eventsReply(nullptr, SUB_NOT_MODIFIED, 77));
  UserSet all = setOf({0, 1, 2});
  // The slot's stamp 77 goes out with this request, and "not modified" then lets the slot's list
  // answer it.
  ListAnswer again = wire::RemGetEventsWithStamp(remote_, &all, week_, ITEM_ANY, -1);
  EXPECT_EQ(outcome(again), "answered A B");
  ASSERT_EQ(requestCount(), 2u);
  std::vector<MsgField> first = parsed(db_, request(0));
  std::vector<MsgField> second = parsed(db_, request(1));
  EXPECT_EQ(int32Of(first, 1), kNoStamp);
  EXPECT_EQ(int32Of(second, 1), 77);
  // What the call handed out is the caller's own: the cache keeps its list.
  again.value.reset();
  EXPECT_EQ(cachedTitles(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ItemCallsCacheTest, ACoveredQueryIsAnsweredWithoutARequest) {
  fillWeek();
  UserSet one = setOf({1});
  // User 1 and day 2 lie inside users 0 to 2 and the week, so the slot covers the query. The
  // answer is narrowed to it: B fits, while A is for user 0 and on day 1.
  const ListAnswer day2 = wire::RemGetEventsCached(
      remote_, &one, spanOf(kStart + 2 * kDay, kStart + 3 * kDay), ITEM_ANY);
  EXPECT_EQ(outcome(day2), "answered B");
  EXPECT_EQ(requestCount(), 1u);

  // A query the cache does not cover goes to the server, without a stamp.
  auto later = listOf(items(item("later", kStart + 8 * kDay, kStart + 8 * kDay + 60, {1})));
  server_.reply(eventsReply(later.get(), SUB_ITEM_LIST, 78));
  EXPECT_EQ(outcome(wire::RemGetEventsCached(
                remote_, &one, spanOf(kStart + 8 * kDay, kStart + 9 * kDay), ITEM_ANY)),
            "answered later");
  ASSERT_EQ(requestCount(), 2u);
  std::vector<MsgField> sent = parsed(db_, request(1));
  EXPECT_EQ(int32Of(sent, 1), kNoStamp);
  // Index 3 is the argument that RemGetEventsWith takes last; the cached call has none and sends
  // -1.
  EXPECT_EQ(int32Of(sent, 3), -1);
}

TEST_F(ItemCallsCacheTest, AFreshAnswerDropsTheOverlappingSpans) {
  fillWeek();
  auto fresh = listOf(items(item("C", kStart + kDay, kStart + kDay + 60, {2})));
  server_.reply(eventsReply(fresh.get(), SUB_ITEM_LIST, 80));
  UserSet two = setOf({2});
  // One user, two minutes and another item type, yet the span overlaps the week, and that is
  // enough for the whole week slot to go: its stamp 77 is older than the answer's 80.
  EXPECT_EQ(outcome(wire::RemGetEventsWithStamp(
                remote_, &two, spanOf(kStart + kDay - 60, kStart + kDay + 60), ITEM_EVENT, -1)),
            "answered C");
  EXPECT_EQ(weekSlot(), nullptr);
  EXPECT_EQ(remote_->changeStamp, 80);
}

TEST_F(ItemCallsCacheTest, ChangesKeepTheCacheInStep) {
  struct Case {
    const char* name;
    Bytes reply;
    std::function<int()> change;
    int result;
    std::vector<std::string> cached;  // empty: the week is no longer cached
    std::uint32_t stamp;
  };
  // Starts a minute after A and well before B, so its place in the cached list is the middle.
  auto added = listOf(items(item("between", kStart + kDay + 60, kStart + kDay + 120, {2})));
  auto two = listOf(items(item("x", kStart + kDay, kStart + kDay + 1, {0}),
                          item("y", kStart + kDay, kStart + kDay + 1, {0})));
  // A copy of A in another object, so the removal has to find the cached item by its data and not
  // by its address.
  auto removedA = listOf(items(evdup(weekItems_->first())));
  auto newA = item("A2", kStart + 3 * kDay, kStart + 3 * kDay + 60, {0});
  // The first number in a reply is the stamp before the change and has to match the slot's 77, or
  // the client has missed something and clears; the second becomes the slot's stamp. One added
  // item can be placed, two clear the cache. A replacement is a removal and an addition, and it is
  // followed with 77, 77 but not with 77, 78; a lone removal accepts 77, 79. After an error reply
  // nothing changed, so the slot stays at 77.
  const Case cases[] = {
      {"one item added is put in its place",
       ints(202, {77, 78}),
       [&] { return wire::RemDbChange(remote_, added.get(), nullptr, 0); },
       0,
       {"A", "between", "B"},
       78},
      {"with the clear flag the cache is emptied",
       ints(202, {77, 78}),
       [&] { return wire::RemDbChange(remote_, added.get(), nullptr, 1); },
       0,
       {},
       0},
      {"two items added clear the cache",
       ints(202, {77, 78}),
       [&] { return wire::RemDbChange(remote_, two.get(), nullptr, 0); },
       0,
       {},
       0},
      {"a change the slot did not see clears it",
       ints(202, {76, 78}),
       [&] { return wire::RemDbChange(remote_, added.get(), nullptr, 0); },
       0,
       {},
       0},
      {"a removal takes the item out",
       ints(202, {77, 78}),
       [&] { return wire::RemDbChange(remote_, nullptr, removedA.get(), 0); },
       0,
       {"B"},
       78},
      {"a reply without stamps clears the cache",
       headerOnly(202),
       [&] { return wire::RemDbChange(remote_, added.get(), nullptr, 0); },
       0,
       {},
       0},
      {"an error reply leaves the cache alone",
       ints(400, {77, 78}),
       [&] { return wire::RemDbChange(remote_, added.get(), nullptr, 0); },
       -ENOENT,
       {"A", "B"},
       77},
      {"a replacement under one stamp",
       ints(203, {77, 77}),
       [&] { return wire::RemDbChevent(remote_, newA.get(), removedA->first(), 0); },
       0,
       {"B", "A2"},
       77},
      {"a replacement with two stamps empties the cache",
       ints(203, {77, 78}),
       [&] { return wire::RemDbChevent(remote_, newA.get(), removedA->first(), 0); },
       0,
       {},
       0},
      {"a lone removal through a replacement",
       ints(203, {77, 79}),
       [&] { return wire::RemDbChevent(remote_, nullptr, removedA->first(), 0); },
       0,
       {"B"},
       79},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the same slot at stamp 77, whatever the row before left.
    wire::ClearWithCache(remote_);
    fillWeek();
    server_.reply(c.reply);
    EXPECT_EQ(c.change(), c.result);
    EXPECT_EQ(cachedTitles(), c.cached);
    // Rows with nothing cached have no slot to look at, and their `stamp` of 0 is not compared.
    if (!c.cached.empty()) {
      ASSERT_NE(weekSlot(), nullptr);
      EXPECT_EQ(weekSlot()->stamp, c.stamp);
    }
  }
}

TEST_F(ItemCallsCacheTest, AChangeWhoseReplyIsLostEmptiesTheCache) {
  fillWeek();
  auto added = listOf(items(item("lost", kStart + kDay, kStart + kDay + 60, {0})));
  // Every send meets a closed connection: the server may have made the change.
  for (int i = 0; i < 3; ++i) server_.closeAfterRequest();
  EXPECT_EQ(wire::RemDbChange(remote_, added.get(), nullptr, 0), kChangeUnanswered);
  // The cached week may now lack the change, and no stamps came back to tell, so keeping it would
  // risk stale answers.
  EXPECT_EQ(weekSlot(), nullptr);

  fillWeek();
  server_.reply(newStamp(12));
  EXPECT_EQ(wire::RemDbChange(remote_, added.get(), nullptr, 0), -1);
  EXPECT_EQ(cachedTitles(), (std::vector<std::string>{"A", "B"}))
      << "a server that answered 218 made no change";
}

// Reply builders: written to one end of a socket pair, read and parsed at the other.
class ReplyBuildersTest : public ItemCallsTest {
 protected:
  // Sender and receiver run one after the other in one thread. The reply has to fit the socket's
  // buffer, because nothing reads until `send` has returned; a much larger reply would block here.
  std::vector<MsgField> sendAndParse(const std::function<int(NetBuf*, int)>& send) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    BufPtr out(NewNetBuf());
    EXPECT_EQ(send(out.get(), sv[0]), 0);
    BufPtr in(NewNetBuf());
    EXPECT_EQ(wire::ReadFromSocket(in.get(), sv[1], 1000, 1, 0, 0), 0);
    ::close(sv[0]);
    ::close(sv[1]);
    std::vector<MsgField> fields;
    EXPECT_EQ(parseMsg(remote_, in.get(), &fields), 0);
    return fields;
  }
};

TEST_F(ReplyBuildersTest, RepliesReadBackAsSent) {
  auto list = listOf(
      items(item("one", kStart, kStart + 60, {0}), item("two", kStart + 60, kStart + 120, {1})));
  struct Case {
    const char* name;
    std::function<int(NetBuf*, int)> send;
    std::vector<std::int32_t> types;
    std::function<void(std::vector<MsgField>&)> check;
  };
  const auto titles = [](MsgField& f) {
    // Copes with a field of another type and with a null list, both of which give no titles.
    auto* l = f.get<std::unique_ptr<ItemList>>();
    return l != nullptr && *l ? titlesOf(l->get()) : std::vector<std::string>{};
  };
  // The builders' last argument means different things: for the greeting 1 accepts, written as 0,
  // and 0 refuses, written as -1, while for the two change replies 1 refuses and swaps the code
  // for 400 with the stamps still sent. A null list of unfinished items goes out as an empty
  // SUB_ITEM_LIST, not as SUB_NO_ITEM_LIST.
  const Case cases[] = {
      {"greeting",
       [&](NetBuf* b, int s) { return wire::ReplyGetConnection(db_, b, s, "2.0.7.2", 1); },
       {200, SUB_STRING, SUB_INT32},
       [&](std::vector<MsgField>& f) {
         // Length 8 takes in the NUL, which a plain literal would leave out of the comparison.
         EXPECT_EQ(*f[1].get<std::string>(), std::string("2.0.7.2", 8));
         EXPECT_EQ(int32Of(f, 2), 0);
       }},
      {"no greeting: a lone NUL, refused",
       [&](NetBuf* b, int s) { return wire::ReplyGetConnection(db_, b, s, nullptr, 0); },
       {200, SUB_STRING, SUB_INT32},
       [&](std::vector<MsgField>& f) {
         ASSERT_NE(f[1].get<std::string>(), nullptr);
         EXPECT_EQ(*f[1].get<std::string>(), std::string(1, '\0'));
         EXPECT_EQ(int32Of(f, 2), -1);
       }},
      {"items",
       [&](NetBuf* b, int s) {
         return wire::ReplyGetEventsWith(db_, b, s, list.get(), SUB_ITEM_LIST, 0x12345678);
       },
       {201, SUB_ITEM_LIST, SUB_INT32},
       [&](std::vector<MsgField>& f) {
         EXPECT_EQ(titles(f[1]), (std::vector<std::string>{"one", "two"}));
         EXPECT_EQ(int32Of(f, 2), 0x12345678);
       }},
      {"not modified carries no items",
       [&](NetBuf* b, int s) {
         // A list is passed all the same: the type decides, and the field must still be empty.
         return wire::ReplyGetEventsWith(db_, b, s, list.get(), SUB_NOT_MODIFIED, 9);
       },
       {201, SUB_NOT_MODIFIED, SUB_INT32},
       [&](std::vector<MsgField>& f) {
         EXPECT_EQ(f[1].length, 0u);
         EXPECT_EQ(int32Of(f, 2), 9);
       }},
      {"no items",
       [&](NetBuf* b, int s) {
         return wire::ReplyGetEventsWith(db_, b, s, nullptr, SUB_NO_ITEM_LIST, 9);
       },
       {201, SUB_NO_ITEM_LIST, SUB_INT32},
       [&](std::vector<MsgField>& f) { EXPECT_EQ(f[1].length, 0u); }},
      {"change",
       [&](NetBuf* b, int s) { return wire::ReplyDbChange(db_, b, s, 5, 6, 0); },
       {202, SUB_INT32, SUB_INT32},
       [&](std::vector<MsgField>& f) {
         EXPECT_EQ(int32Of(f, 1), 5);
         EXPECT_EQ(int32Of(f, 2), 6);
       }},
      {"refused change keeps its stamps",
       [&](NetBuf* b, int s) { return wire::ReplyDbChange(db_, b, s, 5, 6, 1); },
       {400, SUB_INT32, SUB_INT32},
       [&](std::vector<MsgField>& f) { EXPECT_EQ(int32Of(f, 2), 6); }},
      {"replacement",
       [&](NetBuf* b, int s) { return wire::ReplyDbChevent(db_, b, s, 7, 8, 0); },
       {203, SUB_INT32, SUB_INT32},
       [&](std::vector<MsgField>& f) { EXPECT_EQ(int32Of(f, 1), 7); }},
      {"refused replacement",
       [&](NetBuf* b, int s) { return wire::ReplyDbChevent(db_, b, s, 7, 8, 1); },
       {400, SUB_INT32, SUB_INT32},
       [](std::vector<MsgField>&) {}},
      {"unfinished items",
       [&](NetBuf* b, int s) { return wire::ReplyGetUnfinishedEvents(db_, b, s, list.get()); },
       {222, SUB_ITEM_LIST},
       [&](std::vector<MsgField>& f) {
         EXPECT_EQ(titles(f[1]), (std::vector<std::string>{"one", "two"}));
       }},
      {"no unfinished items",
       [&](NetBuf* b, int s) { return wire::ReplyGetUnfinishedEvents(db_, b, s, nullptr); },
       {222, SUB_ITEM_LIST},
       [&](std::vector<MsgField>& f) { EXPECT_TRUE(titles(f[1]).empty()); }},
      {"result of the hand-over",
       [&](NetBuf* b, int s) { return wire::ReplyPutUnfinishedEvents(db_, b, s, -1); },
       {229, SUB_INT32},
       [&](std::vector<MsgField>& f) { EXPECT_EQ(int32Of(f, 1), -1); }},
      {"found items",
       [&](NetBuf* b, int s) { return wire::ReplyGetFoundEvents(db_, b, s, list.get()); },
       {235, SUB_ITEM_LIST},
       [&](std::vector<MsgField>& f) {
         EXPECT_EQ(titles(f[1]), (std::vector<std::string>{"one", "two"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MsgField> fields = sendAndParse(c.send);
    // Stops before the index loop and `check`, which read fields by position.
    ASSERT_EQ(fields.size(), c.types.size());
    for (std::size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].type, c.types[i]) << i;
    c.check(fields);
  }
  // The list went through several builders and is still whole: replies leave the caller's items
  // alone.
  EXPECT_EQ(titlesOf(list.get()), (std::vector<std::string>{"one", "two"}));
}

// The busy-day map goes with its start word in network order, and the
// caller's map (which the server may keep) is never turned in place: a second
// reply from the same map says the same.
TEST_F(ReplyBuildersTest, TheBusyDayMapIsSentWithoutChangingTheCallersMap) {
  BusyDayMap map;
  // Four different bytes make a turned word visible in the hex below.
  map.start = 0x01020304;
  map.days = {0, 1, 2, 8};
  const BusyDayMap kept = map;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<MsgField> fields =
        sendAndParse([&](NetBuf* b, int s) { return wire::ReplyGetHotDays(db_, b, s, map); });
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].type, 225);
    ASSERT_NE(fields[1].get<std::string>(), nullptr);
    const std::string& sent = *fields[1].get<std::string>();
    // Start word, four days, then the end mark: 4 + 4 + 1 = 9 bytes.
    EXPECT_EQ(hexOf(Bytes(sent.begin(), sent.end())), "01020304 00010208 ff");
    BusyDayMap back;
    // Returns the number of days, so the end mark is not counted.
    EXPECT_EQ(busyDayMapFromWire(sent, &back), 4);
    EXPECT_EQ(back.start, kept.start);
    EXPECT_EQ(back.days, kept.days);
    EXPECT_EQ(map.start, kept.start);
    EXPECT_EQ(map.days, kept.days);
  }
}

// Items of a fetched array go with their slot's note flags; the array's own
// items keep theirs.
TEST_F(ReplyBuildersTest, AnArrayReplyCarriesTheNoteFlagsOfItsSlots) {
  EventArrayPtr array = newEventArray();
  // release() hands the item to the array, which holds raw pointers.
  appendEventArray(array.get(), item("readable", kStart, kStart + 60, {0}).release());
  appendEventArray(array.get(), item("unseen", kStart + 60, kStart + 120, {0}).release());
  appendEventArray(array.get(), item("unknown", kStart + 120, kStart + 180, {0}).release());
  array->flags[0] = EVARRAY_NOTE_READABLE;
  array->flags[1] = EVARRAY_NOTE_UNSEEN;
  array->flags[2] = EVARRAY_NO_RIGHTS;
  // Cleared so that a flag seen at the receiver can have come from the slot alone.
  for (std::int32_t i = 0; i < array->count; ++i) {
    array->items[i]->noteReadable = 0;
    array->items[i]->noteUnseen = 0;
  }
  std::vector<MsgField> fields = sendAndParse([&](NetBuf* b, int s) {
    // Set before the builder writes, because the version decides whether the flags are written.
    b->peerMajor = 1;  // note flags travel to peers of x.4 on
    b->peerMinor = 6;
    return wire::ReplyGetEventsWithArray(db_, b, s, array.get(), SUB_ITEM_LIST, 4);
  });
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].type, 201);
  EXPECT_EQ(int32Of(fields, 2), 4);
  auto* list = fields[1].get<std::unique_ptr<ItemList>>();
  ASSERT_TRUE(list != nullptr && *list);
  // The item in the slot marked EVARRAY_NO_RIGHTS is sent as well, in its place in the array.
  ASSERT_EQ(titlesOf(list->get()), (std::vector<std::string>{"readable", "unseen", "unknown"}));
  const Event* e = (*list)->first();
  EXPECT_EQ(e->noteReadable, 1);
  EXPECT_EQ(e->noteUnseen, 0);
  e = (*list)->next(e);
  EXPECT_EQ(e->noteReadable, 0);
  EXPECT_EQ(e->noteUnseen, 1);
  for (std::int32_t i = 0; i < array->count; ++i) {
    EXPECT_EQ(array->items[i]->noteReadable, 0) << i;
    EXPECT_EQ(array->items[i]->noteUnseen, 0) << i;
  }
}

}  // namespace
}  // namespace tallro
