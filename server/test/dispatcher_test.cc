#include "server/dispatcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "directory/alarm_entry.h"
#include "directory/groups.h"
#include "directory/permission_file.h"
#include "directory/rolodex.h"
#include "directory/rolodex_cards.h"
#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/client_exchange.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/proof_target.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "protocol/service_calls.h"
#include "protocol/site_key.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/system_calls.h"
#include "server/connections.h"
#include "server/proof_nonces.h"
#include "server/request_stats.h"
#include "server/server_main.h"
#include "server/test/connection_fixture.h"
#include "server/test/server_site.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/item_changes.h"
#include "store/item_compare.h"
#include "store/item_fetch.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/request_capture.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scripted_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_counts.h"

namespace tallro::server::testing {
namespace {

using tallro::testing::Bytes;
using tallro::testing::describe;
using tallro::testing::headerOnly;
using tallro::testing::LogCapture;
using tallro::testing::messageBytes;
using namespace tallro::wire;

constexpr std::int32_t kStamp = 424242;     // the served database's session stamp
constexpr std::int32_t kWeek = 1700006400;  // a Wednesday in November 2023

SiteKey testKey(std::uint8_t seed) {
  SiteKey key;
  for (std::size_t i = 0; i < key.bytes.size(); ++i)
    key.bytes[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

// Files fail with a full disk; the replies still go out on the socket.
tallro::SystemCalls filesOnAFullDisk() {
  tallro::SystemCalls calls;
  calls.write = [](int fd, const void* data, size_t n) -> ssize_t {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) return ::write(fd, data, n);
    return tallro::testing::failWith(ENOSPC);
  };
  return calls;
}

// The served database (alice, bob, carol) in a site that is the working
// directory, one client connection in the server's table, and a client record
// whose calls write the requests the tests send: each call runs against a
// scripted server that answers 400, and the request it received is what the
// dispatcher is given.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : clock_(1700000000) {
    std::signal(SIGPIPE, SIG_IGN);
    installRemoteCalls(tallro::testing::bufferCalls());
    db_ = site_.database();
    setdbdomname(db_, "main");
    installUsers(db_);
    setserverdb(db_, kStamp);
    resetDatFileStateForTesting();
    setProofKeyForTesting(testKey(1));
    setClientSiteKey(testKey(1));
    // The record of a site that took no proof yet.
    ProofNonceFile(path(PROOF_NONCES_FILE)).rewrite({});
    initConnectionTable();
    setListenPortForTests(0);
    openListener("127.0.0.1");
    initRequestStats();
    client_ = newdbdom("");
    setdbdomname(client_, "west");
    peer_ = connectPeer();
  }
  ~DispatcherTest() override {
    closeAllConnections();
    closeListener();
    setListenPortForTests(-1);
    for (int fd : peers_) ::close(fd);
    if (client_->socket >= 0) CloseConnection(client_);
    resetClientSiteKey();
    resetDispatcherForTesting();
  }

  static void installUsers(dbdom* d,
                           std::initializer_list<const char*> names = {"alice", "bob", "carol"}) {
    std::unique_ptr<UserList> list = NewUserList();
    for (const char* name : names) NewUlistEntry(d, list.get(), name, name, "", name, 0, -1);
    d->newUsers = std::move(list);
    CurrentDomainScope scope(d);
    EffectUserChanges(d, d);
  }

  // The served database takes a new users file, as a running server does: the
  // weeks written, the list installed, the cache emptied.
  void takeUsers(const std::vector<const char*>& names) {
    ASSERT_EQ(flushdb(db_, 1), 0);
    std::unique_ptr<UserList> list = NewUserList();
    for (const char* name : names) NewUlistEntry(db_, list.get(), name, name, "", name, 0, -1);
    db_->newUsers = std::move(list);
    db_->kind = DBDOM_OTHER;
    {
      CurrentDomainScope scope(db_);
      EXPECT_EQ(EffectUserChanges(db_, db_), 0);
    }
    db_->kind = DBDOM_SERVED;
    freeCache(db_);
  }

  // A client connected and accepted; its reads give up after 3 seconds.
  int connectPeer() {
    std::vector<int> before;
    for (int i = 0; i < slotsInUse(); ++i)
      if (connectionSlot(i)->fd >= 0) before.push_back(connectionSlot(i)->fd);
    const int fd = loopbackClient(listenerPort(), 3);
    const int count = openConnectionCount();
    for (int turn = 0; turn < 3 && openConnectionCount() == count; ++turn) getInput(db_);
    for (int i = 0; i < slotsInUse(); ++i) {
      const int served = connectionSlot(i)->fd;
      if (served >= 0 && std::find(before.begin(), before.end(), served) == before.end())
        servedFd_[fd] = served;
    }
    EXPECT_EQ(servedFd_.count(fd), 1u);
    peers_.push_back(fd);
    return fd;
  }

  // The server's slot of a peer's connection; null once it was closed.
  ConnSlot* slotOf(int peer) {
    auto found = servedFd_.find(peer);
    return found != servedFd_.end() ? findConnection(found->second) : nullptr;
  }

  // The request a client call writes. The record speaks 1.6 with session
  // `stamp`; this process is not the server while the call runs.
  Bytes captured(const std::function<void(dbdom*)>& call, std::int32_t stamp = kStamp) {
    db_->kind = DBDOM_OTHER;
    Bytes request = tallro::testing::captureRequest(client_, call, stamp);
    db_->kind = DBDOM_SERVED;
    initdbdoms(db_);
    EXPECT_FALSE(request.empty());
    return request;
  }

  // The name of a new note file the server makes (request 126); empty when
  // the reply carried none.
  std::string createdNote(int peer = -1) {
    std::unique_ptr<Event> item = meeting("review", kWeek);
    EXPECT_EQ(
        dispatch(captured([&](dbdom* d) { (void)wire::RemCreatePopupNoteFile(d, item.get()); }),
                 peer),
        0);
    const std::vector<MsgField> named = replyFields(peer);
    const auto* made = named.size() == 2 ? std::get_if<std::string>(&named[1].value) : nullptr;
    return made != nullptr ? std::string(made->c_str()) : std::string();
  }

  // Hands the bytes to the dispatcher as the receive loop would for `peer`.
  int dispatch(const Bytes& bytes, int peer = -1) {
    ConnSlot* slot = slotOf(peer < 0 ? peer_ : peer);
    EXPECT_NE(slot, nullptr);
    if (slot == nullptr) return -9999;
    EXPECT_EQ(FillBuf(slot->buffer.get(), bytes.data(), bytes.size()), 0);
    return dispatchRequest(db_, slot->buffer.get(), slot->fd);
  }

  // A request a client call writes, the reply code it must get and what else
  // to check in the reply (may be empty).
  struct ReplyCase {
    const char* name;
    std::function<void(dbdom*)> call;
    int reply;
    std::function<void(const std::vector<MsgField>&)> check;
  };

  // Dispatches each case's request on the peer and checks its reply.
  void expectReplies(std::span<const ReplyCase> cases) {
    for (const ReplyCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Bytes request = captured(c.call);
      EXPECT_EQ(dispatch(request), 0);
      const std::vector<MsgField> reply = replyFields();
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(reply[0].type, c.reply) << describe(reply);
      if (c.check) c.check(reply);
    }
  }

  // A request that must be refused, and a path it must not create ("" for none).
  struct RefusedCase {
    const char* name;
    std::function<void(dbdom*)> call;
    std::string untouched;
    std::function<Bytes()> bytes = nullptr;  // the request itself, in place of the call's
  };

  // Dispatches each case's request: each gets the error reply alone, and
  // nothing appears at its path.
  void expectRefused(std::span<const RefusedCase> cases) {
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Bytes request = c.bytes ? c.bytes() : captured(c.call);
      const int code = request[13] | request[12] << 8;
      EXPECT_EQ(dispatch(request), -code);
      const std::vector<MsgField> reply = replyFields();
      ASSERT_EQ(reply.size(), 1u);
      EXPECT_EQ(reply[0].type, REPLY_ERROR);
      if (!c.untouched.empty()) {
        EXPECT_FALSE(std::filesystem::exists(path(c.untouched)));
      }
    }
  }

  // Proves the peer's connection with a connect request.
  void prove(int peer = -1) {
    const Bytes connect = captured([](dbdom* d) { wire::RemConnect(d); });
    EXPECT_EQ(dispatch(connect, peer), 0);
    EXPECT_EQ(replyFields(peer < 0 ? peer_ : peer).front().type, 200);
  }

  // The next reply on the peer, parsed; empty when none came.
  std::vector<MsgField> replyFields(int peer = -1) {
    const Bytes message = readMessage(peer < 0 ? peer_ : peer);
    if (message.empty()) return {};
    std::vector<MsgField> fields;
    CurrentDomainScope scope(client_);
    tallro::testing::BufPtr buf = tallro::testing::receivedBuffer(message);
    EXPECT_EQ(parseMsg(client_, buf.get(), &fields), 0);
    return fields;
  }

  // True when nothing waits to be read on the peer and it is still open.
  static bool quiet(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  std::string path(const std::string& relative) const { return site_.path(relative); }

  // A meeting of alice and bob at `start`, one hour.
  static std::unique_ptr<Event> meeting(const std::string& title, std::int32_t start) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->id = start % 100000;
    e->owner = 0;
    e->type = ITEM_EVENT;
    setbit(&e->invitees, 0);
    setbit(&e->invitees, 1);
    e->start = {start, 0, 0};
    e->end = {start + 3600, 0, 0};
    e->created = 1690000000;
    e->modified = 1690000000;
    return e;
  }

  // A meeting dave of "west" invites alice and bob to, as west's router
  // delivers it: their copy comes first.
  static std::unique_ptr<Event> delivered(const std::string& title, std::int32_t start) {
    std::unique_ptr<Event> ours = meeting(title, start);
    ours->database = "main";
    ours->owner = -1;
    std::unique_ptr<Event> theirs = meeting(title, start);
    theirs->database = "west";
    clearbit(&theirs->invitees, 1);
    theirs->head = ours.get();
    ours->nextCopy = std::move(theirs);
    return ours;
  }

  void storeMeeting(const std::string& title, std::int32_t start) {
    ItemList added;
    added.append(meeting(title, start));
    ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
  }

  static std::int32_t intOf(const std::vector<MsgField>& fields, std::size_t i) {
    if (i >= fields.size()) return -77777;
    const std::int32_t* v = std::get_if<std::int32_t>(&fields[i].value);
    return v != nullptr ? *v : -77777;
  }

  ServerSite site_;
  tallro::testing::FakeClock clock_;
  dbdom* db_ = nullptr;
  dbdom* client_ = nullptr;
  int peer_ = -1;
  std::vector<int> peers_;
  std::map<int, int> servedFd_;  // peer socket -> the server's descriptor
};

UserSet usersOf(std::initializer_list<int> ids) {
  UserSet set;
  for (int id : ids) setbit(&set, id);
  return set;
}

// The titles the served database holds for these users in `span`, in fetch order.
std::vector<std::string> storedTitles(std::initializer_list<int> ids, const TimeRange& span) {
  UserSet users = usersOf(ids);
  FetchedItems items = GetEventsWith(&users, span, ITEM_ANY);
  std::vector<std::string> titles;
  if (!items.fetched()) {
    ADD_FAILURE() << "the fetch failed";
    return titles;
  }
  for (Event* e = items.items->first(); e != nullptr; e = items.items->next(e))
    titles.push_back(e->title);
  return titles;
}

TEST_F(DispatcherTest, ConnectRequestMustProveTheSiteKey) {
  struct Case {
    const char* name;
    std::function<Bytes()> request;
    int reply;          // reply code
    std::int32_t flag;  // the accepted field of 200
    bool closed;
  };
  const Case cases[] = {
      {"valid proof", [&] { return captured([](dbdom* d) { wire::RemConnect(d); }); }, 200, 0,
       false},
      {"no proof",
       [&] {
         setClientSiteKey(std::nullopt);
         Bytes b = captured([](dbdom* d) { wire::RemConnect(d); });
         setClientSiteKey(testKey(1));
         return b;
       },
       200, -1, true},
      {"proof under another key",
       [&] {
         setClientSiteKey(testKey(9));
         Bytes b = captured([](dbdom* d) { wire::RemConnect(d); });
         setClientSiteKey(testKey(1));
         return b;
       },
       200, -1, true},
      {"proof too old",
       [&] {
         clock_.advance(-400);
         Bytes b = captured([](dbdom* d) { wire::RemConnect(d); });
         clock_.advance(400);
         return b;
       },
       200, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int peer = connectPeer();
    const Bytes request = c.request();
    LogCapture log;
    const int result = dispatch(request, peer);
    const std::vector<MsgField> reply = replyFields(peer);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0].type, c.reply);
    EXPECT_EQ(intOf(reply, 2), c.flag);
    EXPECT_EQ(result, c.closed ? -GETCONN_REQ : 0);
    if (c.closed) {
      EXPECT_TRUE(closedByServer(peer));
      EXPECT_NE(log.text().find("no valid proof"), std::string::npos);
    } else {
      ASSERT_NE(slotOf(peer), nullptr);
      EXPECT_EQ(slotOf(peer)->proven, 1);
    }
  }
}

// The server keeps its domains table when the file goes while it runs; its
// clients read the file on connect and prove the name they find there now.
// Proofs for another server of the site stay refused throughout.
TEST_F(DispatcherTest, ItsClientsAreTakenWhenTheDomainsFileGoesWhileItRuns) {
  const std::string file = path("db/domains");
  std::ofstream(file) << "west,localhost\nsouth,far.example:6\n";
  int changed = 0;
  readdomains(db_, &changed, 0);
  ASSERT_EQ(changed, 1);
  struct Step {
    const char* name;
    bool removed;
    std::optional<std::string> proved;  // none: as the client finds it
    std::int32_t flag;
  };
  const Step steps[] = {
      {"the file there", false, std::nullopt, 0},
      {"for another server", false, "south", -1},
      {"the file gone", true, std::nullopt, 0},
      {"for another server, the file gone", true, "south", -1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.removed) std::filesystem::remove(file);
    readdomains(db_, &changed, 0);
    wire::setClientProofServerName(step.proved);
    const Bytes request = captured([](dbdom* d) { wire::RemConnect(d); });
    wire::setClientProofServerName(std::nullopt);
    const int peer = connectPeer();
    dispatch(request, peer);
    EXPECT_EQ(intOf(replyFields(peer), 2), step.flag);
  }
  cleardomaintab();
  resetDomainsFileStamp();
}

TEST_F(DispatcherTest, ReplayedProofIsRefused) {
  const Bytes connect = captured([](dbdom* d) { wire::RemConnect(d); });
  EXPECT_EQ(dispatch(connect), 0);
  EXPECT_EQ(intOf(replyFields(), 2), 0);
  const int other = connectPeer();
  EXPECT_EQ(dispatch(connect, other), -GETCONN_REQ);
  EXPECT_EQ(intOf(replyFields(other), 2), -1);
  EXPECT_TRUE(closedByServer(other));
}

// Every request code from 101 to 136, as a client call writes it (bare where
// no call sends it), gets the error reply alone from a peer that has not
// proved the key, and nothing of it is done. Proven, the same requests reach
// their handlers (another reply, or none for the codes without one): the
// refusal was the guard's, not a handler's.
TEST_F(DispatcherTest, EveryRequestOfAnUnprovenPeerGetsTheErrorReplyAndNothingIsDone) {
  std::filesystem::create_directories(path("db/database/shared/old"));
  storeMeeting("review", kWeek);
  const int helper = connectPeer();
  prove(helper);
  const std::string note = createdNote(helper);
  ASSERT_FALSE(note.empty());
  const Bytes writeNote = captured([&](dbdom* d) {
    std::unique_ptr<Event> header = evnew();
    wire::RemPutPopupNote(d, note, "agenda", header.get(), "bring the figures");
  });
  EXPECT_EQ(dispatch(writeNote, helper), 0);
  EXPECT_EQ(replyFields(helper).front().type, 213);
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  struct Case {
    int code;
    std::function<void(dbdom*)> call;  // null: a bare request of the code
    std::string untouched = "";        // a path the request would make
  };
  const Case cases[] = {
      {101,
       [&](dbdom* d) {
         wire::RemGetEventsWith(d, usersOf({0}), week, ITEM_ANY, nullptr, NO_CACHE_STAMP, 0);
       }},
      {102,
       [](dbdom* d) {
         ItemList added;
         added.append(meeting("planning", kWeek + 7200));
         wire::RemDbChange(d, &added, nullptr, 0);
       }},
      {103,
       [](dbdom* d) {
         std::unique_ptr<Event> stored = meeting("review", kWeek);
         std::unique_ptr<Event> changed = meeting("review moved", kWeek);
         wire::RemDbChevent(d, changed.get(), stored.get(), 0);
       }},
      {104, [](dbdom* d) { wire::RemGetUsers(d, nullptr); }},
      {105, [](dbdom* d) { wire::RemLoadUserGroups(d); }},
      {106, [](dbdom* d) { wire::RemReadDatPerms(d, -1); }},
      {107, [](dbdom* d) { wire::RemCheckNotifyDelete(d); }},
      {108, [](dbdom* d) { wire::RemCheckNotifyByMail(d); }},
      {109,
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         record->owner = 1;
         wire::RemWriteDatPerms(d, record.get());
       },
       "db/database/dat.perm"},
      {110,
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         RemPutRecord(d, record.get(), PUTDEL_REQ, "test", 1, 1);
       }},
      {111,
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         RemPutRecord(d, record.get(), PUTMAIL_REQ, "test", 2, 1);
       }},
      {112,
       [&](dbdom* d) {
         std::string title;
         std::unique_ptr<Event> header = evnew();
         std::string text;
         wire::RemGetPopupNote(d, note, &title, header.get(), &text);
       }},
      {113,
       [&](dbdom* d) {
         std::unique_ptr<Event> header = evnew();
         wire::RemPutPopupNote(d, note, "minutes", header.get(), "nothing new");
       }},
      {114, [](dbdom* d) { wire::RemGetDefaultAlarm(d, 1); }},
      {115,
       [](dbdom* d) {
         AlarmEntry alarm;
         alarm.user = 1;
         alarm.start = 15;
         alarm.string = "soon";
         wire::RemPutDefaultAlarm(d, alarm);
       }},
      {116,
       [](dbdom* d) {
         std::unique_ptr<Event> item = meeting("review", kWeek);
         (void)wire::RemCreatePopupNoteFile(d, item.get());
       }},
      {117, nullptr},
      {118, nullptr},
      {119,
       [](dbdom* d) {
         std::int32_t stamp = TIME_UNSET;
         std::unique_ptr<RolodexCard> cards(wire::RemReadRoloFile(d, 0, nullptr, &stamp));
       }},
      {120,
       [](dbdom* d) {
         std::unique_ptr<RolodexCard> card = newrolo();
         card->owner = 0;
         setrolofield(card.get(), 1, "Dana Example");
         wire::RemChangeRoloList(d, 0, card.get(), nullptr);
       }},
      {121, [](dbdom* d) { wire::RemGetDomains(d); }},
      {122, [&](dbdom* d) { (void)wire::RemGetUnfinishedEvents(d, "west", week, 1); }},
      {123, nullptr},
      {124, [](dbdom* d) { wire::RemCheckRemoteDom(d, "main", kStamp); }},
      {125, [&](dbdom* d) { (void)wire::RemGetHotDays(d, 0, week, ITEM_ANY, 1); }},
      {126, [](dbdom* d) { (void)wire::RemReadArray(d, "db/database/notes.txt"); }},
      {127, [](dbdom* d) { wire::RemWriteArray(d, "db/database/out.txt", "written"); },
       "db/database/out.txt"},
      {128, [](dbdom* d) { wire::RemPutPasswdEntry(d, 1, "passwd", "s3cret!", 0); }},
      {129,
       [&](dbdom* d) {
         ItemList items;
         items.append(meeting("carried", kWeek + 3600));
         wire::RemPutUnfinishedEvents(d, "west", &items, week);
       }},
      {130, [](dbdom* d) { wire::RemCheckRemoteUsers(d, "main", 3); }},
      {131,
       [](dbdom* d) {
         std::unique_ptr<Event> item = meeting("review", kWeek);
         wire::RemSendMail(d, nullptr, item.get(), 1, 0, 0, 0);
       }},
      {132, [](dbdom* d) { wire::RemMvDir(d, "db/database/shared/old", "db/database/shared/new"); },
       "db/database/shared/new"},
      {133, [](dbdom* d) { wire::RemMkDir(d, "db/database/made"); }, "db/database/made"},
      {134, [](dbdom* d) { (void)wire::RemGetUserWorkdays(d); }},
      {135,
       [&](dbdom* d) {
         UserSet users = usersOf({0});
         (void)wire::RemGetFoundEvents(d, &users, week, ITEM_ANY, 0, "review", 1, -1);
       }},
      {136, nullptr},
  };
  std::vector<int> codes;
  std::vector<Bytes> requests;
  for (const Case& c : cases) {
    codes.push_back(c.code);
    requests.push_back(c.call ? captured(c.call)
                              : requestMessage(static_cast<std::uint16_t>(c.code)));
    EXPECT_EQ(requests.back()[12] << 8 | requests.back()[13], c.code);
  }
  std::vector<int> range(36);
  std::iota(range.begin(), range.end(), 101);
  ASSERT_EQ(codes, range);

  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.code);
    EXPECT_EQ(dispatch(requests[i]), -c.code);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_EQ(reply.size(), 1u) << describe(reply);
    EXPECT_EQ(reply[0].type, REPLY_ERROR);
    if (!c.untouched.empty()) {
      EXPECT_FALSE(std::filesystem::exists(path(c.untouched)));
    }
  }
  EXPECT_EQ(storedTitles({0, 1}, week), std::vector<std::string>{"review"});
  EXPECT_FALSE(testbit(&db_->notifyDelete, 1));
  EXPECT_FALSE(testbit(&db_->notifyMail, 2));
  EXPECT_EQ(tallro::testing::readFile(path(note)).find("nothing new"), std::string::npos);
  EXPECT_EQ(slotOf(peer_)->proven, 0);

  prove();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.code);
    dispatch(requests[i]);
    if (c.call == nullptr) {
      EXPECT_TRUE(quiet(peer_));
      continue;
    }
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_NE(reply[0].type, REPLY_ERROR) << describe(reply);
  }
}

// A whole message too short for the header of its first sub-message is broken
// as sent: the error reply, as for a later sub-message that is missing.
TEST_F(DispatcherTest, MessagesTooShortForTheirFirstSubMessageGetTheErrorReply) {
  prove();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"the outer header alone", outerHeader(1, MSG_HEADER_SIZE)},
      {"four bytes after it", joined({outerHeader(1, 16), Bytes(4, 0)})},
      {"one byte short of a sub-message header", joined({outerHeader(1, 23), Bytes(11, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(dispatch(c.bytes), -EBADMSG);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].type, REPLY_ERROR);
  }
  EXPECT_EQ(slotOf(peer_)->netErrors, 3);
  // The session stays: a whole request is served.
  EXPECT_EQ(dispatch(captured([](dbdom* d) { wire::RemGetUsers(d, nullptr); })), 0);
  EXPECT_EQ(replyFields().front().type, 204);
}

// A restart: the checker is made again, as a new server process makes it,
// from the record its predecessor left of the nonces it accepted. A replay is
// refused whatever the record, also by the server after the next restart.
// When the record cannot be trusted, the predecessor may have taken any proof
// dated up to a window past the restart: every such proof is refused, that of
// a client a minute behind, a captured one dated a minute ahead, and a fresh
// one, until the clock passes the restart and the window; then fresh proofs
// are taken again.
TEST_F(DispatcherTest, AProofIsTakenOnceAcrossARestart) {
  const std::string record = path(PROOF_NONCES_FILE);
  const auto appendText = [&record](const std::string& text) {
    std::FILE* f = std::fopen(record.c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  const auto cutTo = [&record](std::uintmax_t size) { std::filesystem::resize_file(record, size); };
  // The record without its last `n` lines.
  const auto withoutLastLines = [&record, cutTo](int n) {
    std::ifstream in(record, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t end = text.size();
    for (int i = 0; i < n && end > 0; ++i) end = text.rfind('\n', end - 2) + 1;
    cutTo(end);
  };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // done to the record while no server runs
    bool trusted;
    bool writable = true;  // a proof can be recorded again
  };
  const Case cases[] = {
      {"the record kept", [] {}, true},
      {"the record gone", [&] { std::filesystem::remove(record); }, false},
      {"emptied", [&] { cutTo(0); }, false},
      {"written by the earlier version (no head line)",
       [&] {
         std::filesystem::remove(record);
         appendText(std::string(32, 'a') + " " + std::to_string(clockNow()) + "\n");
       },
       false},
      {"a line that is no record", [&] { appendText("not a nonce 12\n"); }, false},
      {"the last line cut short by a killed writer",
       [&] { cutTo(std::filesystem::file_size(record) - 3); }, false},
      {"its last line lost", [&] { withoutLastLines(1); }, false},
      {"its last two lines lost", [&] { withoutLastLines(2); }, false},
      {"over the read limit", [&] { cutTo(std::uintmax_t{8} * 1024 * 1024 + 1); }, false},
      {"a directory in its place",
       [&] {
         std::filesystem::remove(record);
         std::filesystem::create_directory(record);
       },
       false, false},
      {"a symbolic link in its place",
       [&] {
         std::filesystem::rename(record, record + ".real");
         std::filesystem::create_symlink(record + ".real", record);
       },
       false},
      {"a FIFO in its place",
       [&] {
         std::filesystem::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server that ran before and took proofs: its record is whole.
    std::filesystem::remove_all(record);
    std::filesystem::remove_all(record + ".real");
    ASSERT_TRUE(ProofNonceFile(record).rewrite({}));
    setServerStartTimeForTesting(clockNow());
    setProofKeyForTesting(testKey(1));
    prove();
    const Bytes taken = captured([](dbdom* d) { wire::RemConnect(d); });
    // Captured from a client whose clock is a minute ahead.
    clock_.advance(60);
    const Bytes ahead = captured([](dbdom* d) { wire::RemConnect(d); });
    clock_.advance(-60);
    ASSERT_EQ(dispatch(taken, connectPeer()), 0);
    ASSERT_EQ(dispatch(ahead, connectPeer()), 0);

    c.meanwhile();
    clock_.advance(30);
    const std::int64_t restart = clockNow();
    setServerStartTimeForTesting(restart);
    setProofKeyForTesting(testKey(1));
    LogCapture log;
    // The proofs taken before, their times still in the window.
    for (const Bytes* replayed : {&taken, &ahead}) {
      const int replay = connectPeer();
      EXPECT_EQ(dispatch(*replayed, replay), -GETCONN_REQ);
      EXPECT_EQ(intOf(replyFields(replay), 2), -1);
    }
    // A client whose clock is a minute behind, and a fresh one.
    clock_.advance(-60);
    const Bytes behind = captured([](dbdom* d) { wire::RemConnect(d); });
    clock_.advance(60);
    const Bytes fresh = captured([](dbdom* d) { wire::RemConnect(d); });
    for (const Bytes* honest : {&behind, &fresh}) {
      const int peer = connectPeer();
      EXPECT_EQ(dispatch(*honest, peer), c.trusted ? 0 : -GETCONN_REQ) << log.text();
      EXPECT_EQ(intOf(replyFields(peer), 2), c.trusted ? 0 : -1);
    }
    const std::string refused = "proofs dated up to " +
                                std::to_string(restart + wire::PROOF_WINDOW_SECONDS) +
                                " (the start and a window after it) are refused";
    if (!c.trusted) {
      // Said once, at the start, with the reason.
      const std::string text = log.text();
      EXPECT_NE(text.find(refused), std::string::npos) << text;
      EXPECT_EQ(text.find(refused), text.rfind(refused)) << text;
    }

    // Restarted once more while the first proofs are still in the window: what
    // the server before did not know is not known now either.
    clock_.advance(30);
    setServerStartTimeForTesting(clockNow());
    setProofKeyForTesting(testKey(1));
    for (const Bytes* replayed : {&taken, &ahead}) {
      const int again = connectPeer();
      EXPECT_EQ(dispatch(*replayed, again), -GETCONN_REQ);
      EXPECT_EQ(intOf(replyFields(again), 2), -1);
    }
    const int late = connectPeer();
    EXPECT_EQ(dispatch(captured([](dbdom* d) { wire::RemConnect(d); }), late),
              c.trusted ? 0 : -GETCONN_REQ);
    // Once the clock is past the window after the untrusted start, fresh
    // proofs are taken again, and no longer than that are they refused; none
    // is taken while it cannot be recorded.
    clock_.advance(restart + wire::PROOF_WINDOW_SECONDS + 1 - clockNow());
    const int after = connectPeer();
    EXPECT_EQ(dispatch(captured([](dbdom* d) { wire::RemConnect(d); }), after),
              c.writable ? 0 : -GETCONN_REQ)
        << log.text();
    EXPECT_EQ(intOf(replyFields(after), 2), c.writable ? 0 : -1);
    std::filesystem::remove_all(record);
    std::filesystem::remove_all(record + ".real");
  }
}

// The server's own key, read from its file as the start-up reads it. A key
// this start made has no proofs taken before, whatever the record; a key that
// was there before has, so a record without its end line refuses a fresh
// proof (dated before the start and a window after it).
TEST_F(DispatcherTest, OnlyAKeyThisStartMadeNeedsNoRecord) {
  struct Case {
    const char* name;
    bool keyThere;       // the key file is there before the start
    const char* record;  // nullptr: no record
    bool taken;
  };
  const std::string line = std::string(32, 'a') + " " + std::to_string(clockNow() - 10) + "\n";
  const std::string whole = "proof nonces v2\n" + line + "end 1\n";
  const std::string noEnd = "proof nonces v2\n" + line;
  const Case cases[] = {
      {"a key this start made, no record", false, nullptr, true},
      {"a key this start made, a record without its end line", false, noEnd.c_str(), true},
      {"a key there before, its record whole", true, whole.c_str(), true},
      {"a key there before, its record without its end line", true, noEnd.c_str(), false},
      {"a key there before, no record", true, nullptr, false},
  };
  const std::string keyFile = path("db/database/server/site.key");
  const std::string record = path(PROOF_NONCES_FILE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(keyFile);
    std::filesystem::remove(record);
    if (c.keyThere) {
      const SiteKey key = testKey(1);
      tallro::testing::writeFile(keyFile, std::string(key.bytes.begin(), key.bytes.end()));
      ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    }
    if (c.record != nullptr) tallro::testing::writeFile(record, c.record);
    setServerStartTimeForTesting(clockNow());
    resetDispatcherForTesting();  // no test key: the server's own
    ASSERT_TRUE(loadServerSiteKey());
    EXPECT_EQ(serverSiteKeyIsNew(), c.keyThere ? 0 : 1);
    setClientSiteKey(*serverSiteKey());
    openProofRecord();
    const int peer = connectPeer();
    EXPECT_EQ(dispatch(captured([](dbdom* d) { wire::RemConnect(d); }), peer),
              c.taken ? 0 : -GETCONN_REQ);
  }
  resetServerMainForTesting();
}

// Every proof taken has its nonce in the record before its connection is
// answered, whatever fails on the way there; one whose nonce could not be
// kept is refused, and the next one after the fault is taken and recorded,
// the record whole.
TEST_F(DispatcherTest, AProofIsTakenOnlyOnceItsNonceIsRecorded) {
  const std::string record = path("db/database/server/proof.nonces");
  std::vector<tallro::testing::WriteFailure> faults = tallro::testing::newFileWriteFailures();
  faults.push_back({"nothing opens", [](SystemCalls& s) {
                      s.open = [](const char*, int, mode_t) {
                        return tallro::testing::failWith(EACCES);
                      };
                    }});
  faults.push_back({"a write cut short by a full disk", [](SystemCalls& s) {
                      s.write = [](int fd, const void* data, size_t size) -> ssize_t {
                        if (size > 8) return ::write(fd, data, 8);
                        return tallro::testing::failWith(ENOSPC);
                      };
                    }});
  // Every nonce the record holds now.
  const auto recorded = [&] {
    ProofNonceFile file(record);
    std::string why;
    std::optional<SeenNonces> seen = file.load(clockNow(), &why);
    EXPECT_TRUE(seen.has_value()) << why;
    return seen.value_or(SeenNonces{});
  };
  const auto nonceOf = [](const Bytes& request) {
    const std::string text(request.begin(), request.end());
    const std::size_t at = text.find("v1:");
    return at == std::string::npos ? std::string() : text.substr(at + 3, 32);
  };
  for (const tallro::testing::WriteFailure& fault : faults) {
    SCOPED_TRACE(fault.label);
    // First a server whose record is made, then one that makes it under the
    // fault: the line appended, and the record written whole, meet it.
    for (const bool madeFirst : {true, false}) {
      SCOPED_TRACE(madeFirst ? "appended" : "written whole");
      setServerStartTimeForTesting(clockNow());
      setProofKeyForTesting(testKey(1));
      if (madeFirst) prove();
      const Bytes connect = captured([](dbdom* d) { wire::RemConnect(d); });
      const int peer = connectPeer();
      int result = 0;
      LogCapture log;
      {
        SystemCalls calls;
        fault.inject(calls);
        tallro::testing::ScopedSystemCalls scoped(calls);
        result = dispatch(connect, peer);
      }
      // A record the start could not read is not trusted: every proof dated up
      // to a window past the start is refused, and taken again after it.
      const bool untrusted = log.text().find("are unknown") != std::string::npos;
      if (result == 0) {
        EXPECT_EQ(recorded().count(nonceOf(connect)), 1u);
      } else {
        EXPECT_EQ(result, -GETCONN_REQ);
        if (!untrusted) {
          EXPECT_NE(log.text().find("its proof could not be recorded"), std::string::npos)
              << log.text();
        }
      }
      if (untrusted) clock_.advance(wire::PROOF_WINDOW_SECONDS + 1);
      const Bytes next = captured([](dbdom* d) { wire::RemConnect(d); });
      const int after = connectPeer();
      EXPECT_EQ(dispatch(next, after), 0);
      EXPECT_EQ(recorded().count(nonceOf(next)), 1u);
    }
  }
}

// A reply longer than a message may be is never left unsent: the client gets
// the error reply at once, and the connection goes on.
TEST_F(DispatcherTest, AReplyOverTheMessageCapGetsTheErrorReply) {
  const std::string title(240, 't');
  ItemList added;
  for (int k = 0; k < 400; ++k) {
    std::unique_ptr<Event> item = meeting(title, kWeek + 60 * k);
    item->id = 5000 + k;
    std::unique_ptr<Event> copy = meeting(title, kWeek + 60 * k);
    copy->id = item->id;
    copy->owner = -1;
    copy->database = "west";
    copy->changedElsewhere = 1;
    copy->head = item.get();
    item->nextCopy = std::move(copy);
    added.append(std::move(item));
  }
  ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
  prove();
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  const struct {
    const char* name;
    std::function<void(dbdom*)> call;
    int code;
  } cases[] = {
      {"101 items, written from the cache",
       [&](dbdom* d) {
         wire::RemGetEventsWith(d, usersOf({0, 1}), week, ITEM_ANY, nullptr, NO_CACHE_STAMP, 0);
       },
       GETEVNT_REQ},
      {"122 items owed to another domain",
       [&](dbdom* d) { (void)wire::RemGetUnfinishedEvents(d, "west", week, 2); }, GETUNF_REQ},
  };
  SetMessageSendCapForTesting(MSG_SMALLEST_SEND_CAP);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = captured(c.call);
    LogCapture log;
    EXPECT_EQ(dispatch(request), -c.code);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].type, REPLY_ERROR);
    EXPECT_NE(log.text().find("could not be made"), std::string::npos) << log.text();
    // Under the cap the same request is answered.
    SetMessageSendCapForTesting(MSG_MAX_BYTES);
    EXPECT_EQ(dispatch(captured(c.call)), 0);
    EXPECT_EQ(replyFields().front().type, ReplyCode(c.code));
    SetMessageSendCapForTesting(MSG_SMALLEST_SEND_CAP);
  }
  SetMessageSendCapForTesting(0);
}

TEST_F(DispatcherTest, StaleStampGetsTheOutOfBandReplyThenTheNextRequestNoList) {
  prove();
  // The out-of-band replies count from the process's start, earlier tests' too.
  const std::uint32_t oobacks = requestStats(GETUSERS_REQ)->oobacks;
  const Bytes stale = captured([](dbdom* d) { wire::RemGetUsers(d, nullptr); }, 17);
  EXPECT_EQ(dispatch(stale), 0);
  std::vector<MsgField> reply = replyFields();
  ASSERT_EQ(reply.size(), 7u);
  EXPECT_EQ(reply[0].type, REPLY_NEW_STAMP);
  EXPECT_EQ(intOf(reply, 6), kStamp);
  EXPECT_EQ(requestStats(GETUSERS_REQ)->oobacks, oobacks + 1);

  const Bytes current = captured([](dbdom* d) { wire::RemGetUsers(d, nullptr); });
  EXPECT_EQ(dispatch(current), 0);
  reply = replyFields();
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0].type, 204);
  const auto* users = std::get_if<ReceivedUserList>(&reply[1].value);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(UserListCount(users->list.get()), 0);
  EXPECT_EQ(intOf(reply, 2), kStamp);
}

TEST_F(DispatcherTest, ConnectStampIsCheckedOnlyAsTheRequestsOneField) {
  const Bytes stale = captured([](dbdom* d) { wire::RemConnect(d); }, 17);
  EXPECT_EQ(dispatch(stale), 0);
  EXPECT_EQ(replyFields().front().type, REPLY_NEW_STAMP);
  EXPECT_EQ(slotOf(peer_)->proven, 1);

  // Stamp, user id and proof: answered 200 whatever the stamp.
  const Bytes withUser = messageBytes(4, [](NetBuf* buf) {
    const std::string proof = makeConnectProof(testKey(1), UNLISTED_SERVER_NAME, clockNow());
    if (PutEmptySub(buf, GETCONN_REQ) < 0 || PutInt32Sub(buf, 17) < 0 || PutInt32Sub(buf, 2) < 0)
      return -1;
    return PutStringSub(buf, proof.c_str(), proof.size() + 1);
  });
  EXPECT_EQ(dispatch(withUser), 0);
  const std::vector<MsgField> reply = replyFields();
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0].type, 200);
  EXPECT_EQ(intOf(reply, 2), 0);
}

TEST_F(DispatcherTest, EachRequestIsAnsweredWithItsReply) {
  std::filesystem::create_directories(path("db/database/shared/old"));
  tallro::testing::writeFile(path("db/database/notes.txt"), "line one\nline two\n");
  storeMeeting("standup", kWeek);
  prove();
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  const ReplyCase cases[] = {
      {"101 items",
       [&](dbdom* d) {
         UserSet users = usersOf({0, 1});
         wire::RemGetEventsWith(d, users, week, ITEM_ANY, nullptr, NO_CACHE_STAMP, 0);
       },
       201,
       [](const std::vector<MsgField>& f) {
         EXPECT_EQ(f[1].type, SUB_ITEM_LIST);
         const auto* list = std::get_if<std::unique_ptr<ItemList>>(&f[1].value);
         ASSERT_NE(list, nullptr);
         ASSERT_FALSE((*list)->empty());
         EXPECT_EQ((*list)->first()->title, "standup");
       }},
      {"101 nothing in the span",
       [&](dbdom* d) {
         UserSet users = usersOf({2});
         wire::RemGetEventsWith(d, users, week, ITEM_ANY, nullptr, NO_CACHE_STAMP, -1);
       },
       201, [](const std::vector<MsgField>& f) { EXPECT_EQ(f[1].type, SUB_NO_ITEM_LIST); }},
      {"104 users", [](dbdom* d) { wire::RemGetUsers(d, nullptr); }, 204,
       [](const std::vector<MsgField>& f) {
         const auto* users = std::get_if<ReceivedUserList>(&f[1].value);
         ASSERT_NE(users, nullptr);
         EXPECT_EQ(UserListCount(users->list.get()), 3);
       }},
      {"105 groups", [](dbdom* d) { wire::RemLoadUserGroups(d); }, 205, nullptr},
      {"106 permission records", [](dbdom* d) { wire::RemReadDatPerms(d, -1); }, 206, nullptr},
      {"107 notify-delete set", [](dbdom* d) { wire::RemCheckNotifyDelete(d); }, 207, nullptr},
      {"108 notify-mail set", [](dbdom* d) { wire::RemCheckNotifyByMail(d); }, 208, nullptr},
      {"114 default alarm", [](dbdom* d) { wire::RemGetDefaultAlarm(d, 1); }, 214, nullptr},
      {"115 store a default alarm",
       [](dbdom* d) {
         AlarmEntry alarm;
         alarm.user = 1;
         alarm.start = 15;
         alarm.freq = 5;
         alarm.string = "soon";
         wire::RemPutDefaultAlarm(d, alarm);
       },
       215, nullptr},
      {"121 domains", [](dbdom* d) { wire::RemGetDomains(d); }, 221, nullptr},
      {"124 this very server", [](dbdom* d) { wire::RemCheckRemoteDom(d, "main", kStamp); }, 224,
       [](const std::vector<MsgField>& f) {
         EXPECT_EQ(intOf(f, 1), 1);
         EXPECT_EQ(intOf(f, 2), kStamp);
       }},
      {"124 unknown domain", [](dbdom* d) { wire::RemCheckRemoteDom(d, "nowhere", 5); }, 224,
       [](const std::vector<MsgField>& f) {
         EXPECT_EQ(intOf(f, 1), 1);
         EXPECT_EQ(intOf(f, 2), -1);
       }},
      {"125 busy days", [&](dbdom* d) { (void)wire::RemGetHotDays(d, 0, week, ITEM_ANY, 1); }, 225,
       [](const std::vector<MsgField>& f) { EXPECT_EQ(f[1].type, SUB_STRING); }},
      {"126 read a file", [](dbdom* d) { (void)wire::RemReadArray(d, "db/database/notes.txt"); },
       226,
       [](const std::vector<MsgField>& f) {
         const auto* text = std::get_if<std::string>(&f[1].value);
         ASSERT_NE(text, nullptr);
         EXPECT_EQ(*text, std::string("line one\nline two\n", 19));
       }},
      {"127 write a file",
       [](dbdom* d) { wire::RemWriteArray(d, "db/database/out.txt", "written"); }, 227,
       [&](const std::vector<MsgField>& f) {
         EXPECT_EQ(intOf(f, 1), 0);
         EXPECT_EQ(tallro::testing::readFile(path("db/database/out.txt")), "written");
       }},
      {"130 users of the served domain, client stamp stale",
       [](dbdom* d) { wire::RemCheckRemoteUsers(d, "main", 3); }, 230,
       [](const std::vector<MsgField>& f) { EXPECT_EQ(f[1].type, SUB_DOMAIN_USER_LIST); }},
      {"132 move a directory",
       [](dbdom* d) { wire::RemMvDir(d, "db/database/shared/old", "db/database/shared/new"); }, 232,
       [&](const std::vector<MsgField>& f) {
         EXPECT_EQ(intOf(f, 1), 0);
         EXPECT_TRUE(std::filesystem::is_directory(path("db/database/shared/new")));
       }},
      {"132 source missing",
       [](dbdom* d) { wire::RemMvDir(d, "db/database/gone", "db/database/x"); }, 232,
       [](const std::vector<MsgField>& f) { EXPECT_EQ(intOf(f, 1), ENOTDIR); }},
      {"133 make a directory", [](dbdom* d) { wire::RemMkDir(d, "db/database/made/deep"); }, 233,
       [&](const std::vector<MsgField>& f) {
         EXPECT_EQ(intOf(f, 1), 0);
         EXPECT_TRUE(std::filesystem::is_directory(path("db/database/made/deep")));
       }},
      {"133 directory exists", [](dbdom* d) { wire::RemMkDir(d, "db/database/shared"); }, 233,
       [](const std::vector<MsgField>& f) { EXPECT_EQ(intOf(f, 1), EEXIST); }},
      {"134 working hours", [](dbdom* d) { (void)wire::RemGetUserWorkdays(d); }, 234, nullptr},
      {"135 title search",
       [&](dbdom* d) {
         UserSet users = usersOf({0});
         (void)wire::RemGetFoundEvents(d, &users, week, ITEM_ANY, 0, "stand", 1, -1);
       },
       235, [](const std::vector<MsgField>& f) { EXPECT_EQ(f[1].type, SUB_ITEM_LIST); }},
  };
  expectReplies(cases);
}

TEST_F(DispatcherTest, ChangesAndServicesAreAnsweredWithTheirReplies) {
  storeMeeting("review", kWeek);
  prove();
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  std::string note;
  const ReplyCase cases[] = {
      {"102 add an item",
       [&](dbdom* d) {
         ItemList added;
         added.append(meeting("planning", kWeek + 7200));
         wire::RemDbChange(d, &added, nullptr, 0);
       },
       202,
       [&](const std::vector<MsgField>& f) {
         EXPECT_EQ(intOf(f, 2), dbfStamp(db_));
         UserSet users = usersOf({0});
         FetchedItems items = GetEventsWith(&users, week, ITEM_ANY);
         ASSERT_TRUE(items.fetched());
         EXPECT_EQ(evlistlen(items.items.get()), 2);
       }},
      {"103 replace an item",
       [&](dbdom* d) {
         std::unique_ptr<Event> stored = meeting("review", kWeek);
         std::unique_ptr<Event> changed = meeting("review moved", kWeek);
         wire::RemDbChevent(d, changed.get(), stored.get(), 0);
       },
       203,
       [&](const std::vector<MsgField>&) {
         const std::vector<std::string> titles = storedTitles({1}, week);
         EXPECT_NE(std::find(titles.begin(), titles.end(), "review moved"), titles.end());
         EXPECT_EQ(std::find(titles.begin(), titles.end(), "review"), titles.end());
       }},
      {"109 store a permission record",
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         record->owner = 1;
         setbit(&record->readers, 0);
         wire::RemWriteDatPerms(d, record.get());
       },
       209,
       [&](const std::vector<MsgField>&) {
         EXPECT_TRUE(std::filesystem::exists(path("db/database/dat.perm")));
       }},
      {"110 bob joins the notify-delete set",
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         setbit(&record->readers, 1);
         CurrentDomainScope scope(d);
         RemPutRecord(d, record.get(), PUTDEL_REQ, "test", 1, 1);
       },
       210, [&](const std::vector<MsgField>&) { EXPECT_TRUE(testbit(&db_->notifyDelete, 1)); }},
      {"111 carol joins the notify-mail set",
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         RemPutRecord(d, record.get(), PUTMAIL_REQ, "test", 2, 1);
       },
       211, [&](const std::vector<MsgField>&) { EXPECT_TRUE(testbit(&db_->notifyMail, 2)); }},
      {"116 a new note file",
       [](dbdom* d) {
         std::unique_ptr<Event> item = meeting("review", kWeek);
         (void)wire::RemCreatePopupNoteFile(d, item.get());
       },
       216,
       [&](const std::vector<MsgField>& f) {
         const auto* name = std::get_if<std::string>(&f[1].value);
         ASSERT_NE(name, nullptr);
         note = std::string(name->c_str());
         EXPECT_EQ(note.rfind("db/database/popupnotes/", 0), 0u) << note;
       }},
      {"113 write the note",
       [&](dbdom* d) {
         std::unique_ptr<Event> header = evnew();
         header->owner = 0;
         wire::RemPutPopupNote(d, note, "agenda", header.get(), "bring the figures");
       },
       213, nullptr},
      {"112 read the note",
       [&](dbdom* d) {
         std::string title;
         std::unique_ptr<Event> header = evnew();
         std::string text;
         wire::RemGetPopupNote(d, note, &title, header.get(), &text);
       },
       212,
       [](const std::vector<MsgField>& f) {
         ASSERT_EQ(f.size(), 3u);
         const auto* header = std::get_if<std::unique_ptr<Event>>(&f[1].value);
         ASSERT_NE(header, nullptr);
         EXPECT_EQ((*header)->title, "agenda");
         const auto* text = std::get_if<std::string>(&f[2].value);
         ASSERT_NE(text, nullptr);
         EXPECT_EQ(std::string(text->c_str()), "bring the figures\n");
       }},
      {"119 alice's cards",
       [](dbdom* d) {
         std::int32_t stamp = TIME_UNSET;
         std::unique_ptr<RolodexCard> cards(wire::RemReadRoloFile(d, 0, nullptr, &stamp));
       },
       219, nullptr},
      {"120 a new card for alice",
       [](dbdom* d) {
         std::unique_ptr<RolodexCard> card = newrolo();
         card->owner = 0;
         setrolofield(card.get(), 1, "Dana Example");
         wire::RemChangeRoloList(d, 0, card.get(), nullptr);
       },
       220, [&](const std::vector<MsgField>& f) { EXPECT_NE(intOf(f, 1), TIME_UNSET); }},
      {"122 unfinished items",
       [&](dbdom* d) { (void)wire::RemGetUnfinishedEvents(d, "west", week, 1); }, 222, nullptr},
      {"128 a password", [](dbdom* d) { wire::RemPutPasswdEntry(d, 1, "passwd", "s3cret!", 0); },
       228, [](const std::vector<MsgField>& f) { EXPECT_EQ(intOf(f, 1), 0); }},
      {"131 mail notices",
       [](dbdom* d) {
         std::unique_ptr<Event> item = meeting("review", kWeek);
         wire::RemSendMail(d, nullptr, item.get(), 1, 0, 0, 0);
       },
       231, nullptr},
  };
  expectReplies(cases);
}

TEST_F(DispatcherTest, UnchangedRangeIsAnsweredNotModified) {
  storeMeeting("standup", kWeek);
  prove();
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  const std::uint32_t stamp = static_cast<std::uint32_t>(dbfStamp(db_));
  const Bytes request = captured([&](dbdom* d) {
    UserSet users = usersOf({0});
    wire::RemGetEventsWith(d, users, week, ITEM_ANY, nullptr, stamp, 0);
  });
  EXPECT_EQ(dispatch(request), 0);
  const std::vector<MsgField> reply = replyFields();
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0].type, 201);
  EXPECT_EQ(reply[1].type, SUB_NOT_MODIFIED);
}

// A list read from a half-written users file lacked a user, and his weeks
// were answered as empty ones until the file changed again. A fetch for a
// user the list does not name is refused, in the bits form a client sends as
// in the names form of a linked domain's server; the listed users are
// answered.
TEST_F(DispatcherTest, AFetchForAUserTheListDoesNotNameIsRefused) {
  // dave, whom the list no longer names, is invited to bob's stored meeting.
  // The lists are installed as before the server starts.
  db_->kind = DBDOM_OTHER;
  installUsers(db_, {"alice", "bob", "carol", "dave"});
  db_->kind = DBDOM_SERVED;
  {
    std::unique_ptr<Event> harbour = meeting("harbour", kWeek + 7 * 86400 + 7200);
    harbour->owner = 1;
    clearbit(&harbour->invitees, 0);
    setbit(&harbour->invitees, 3);
    ItemList added;
    added.append(std::move(harbour));
    ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
  }
  ASSERT_EQ(flushdb(db_, 1), 0);
  db_->kind = DBDOM_OTHER;
  installUsers(db_);
  db_->kind = DBDOM_SERVED;
  freeCache(db_);
  storeMeeting("standup", kWeek);
  prove();
  // As the periodic pass does: the group of all users takes the row just past
  // the list's last user.
  ASSERT_EQ(LoadUserGroups(db_), 0);
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  // Read, the next week enters dave's name past the list and the group: a
  // row, and no user.
  const TimeRange next{{kWeek + 6 * 86400, 0, 0}, {kWeek + 12 * 86400, 0, 0}};
  EXPECT_EQ(storedTitles({1}, next), std::vector<std::string>{"harbour"});
  std::int32_t dave = -1;
  {
    CurrentDomainScope scope(db_);
    dave = useridbyname("dave");
  }
  ASSERT_GT(dave, 3);
  // A 101 naming its users, as the other server knows them.
  installUsers(client_, {"alice", "bob", "carol", "dave"});
  auto namesForm = [&](std::vector<int> ids) {
    return [&, ids] {
      tallro::testing::BufPtr buf = tallro::testing::peerBuffer(1, 6, 1);
      EXPECT_NE(startMsg(nullptr, buf.get(), 4), nullptr);
      CurrentDomainScope scope(client_);
      UserSet users;
      for (int id : ids) setbit(&users, id);
      EXPECT_EQ(PutWithReqSub(buf.get(), GETEVNT_REQ, &users, week, ITEM_ANY), 0);
      EXPECT_EQ(PutInt32Sub(buf.get(), static_cast<std::int32_t>(NO_CACHE_STAMP)), 0);
      EXPECT_EQ(PutInt32Sub(buf.get(), kStamp), 0);
      EXPECT_EQ(PutInt32Sub(buf.get(), 0), 0);
      EXPECT_EQ(validateMsg(buf.get()), 0);
      return tallro::heldBytes(buf.get());
    };
  };
  const RefusedCase refused[] = {
      {"the row just past the list",
       [&](dbdom* d) {
         wire::RemGetEventsWith(d, usersOf({3}), week, ITEM_ANY, nullptr, NO_CACHE_STAMP, 0);
       },
       ""},
      {"names form: a user the list does not name", nullptr, "", namesForm({3})},
      {"names form: a listed user with one the list does not name", nullptr, "", namesForm({0, 3})},
      {"a row past the list",
       [&](dbdom* d) {
         wire::RemGetEventsWith(d, usersOf({7}), week, ITEM_ANY, nullptr, NO_CACHE_STAMP, 0);
       },
       ""},
      {"a listed user with one past the list",
       [&](dbdom* d) {
         wire::RemGetEventsWith(d, usersOf({0, 7}), week, ITEM_ANY, nullptr, NO_CACHE_STAMP, 0);
       },
       ""},
      {"the row of a name entered from a stored item",
       [&](dbdom* d) {
         wire::RemGetEventsWith(d, usersOf({dave}), week, ITEM_ANY, nullptr, NO_CACHE_STAMP, 0);
       },
       ""},
      {"a listed user with one entered from a stored item",
       [&](dbdom* d) {
         wire::RemGetEventsWith(d, usersOf({1, dave}), week, ITEM_ANY, nullptr, NO_CACHE_STAMP,
                                0);
       },
       ""},
  };
  expectRefused(refused);
  EXPECT_EQ(storedTitles({0}, week), std::vector<std::string>{"standup"});
}

// A user taken out, by a '-' before his name or with his line gone, lost the
// meetings he owns from his attendees' calendars, and each week another user
// changed was written without them and without him. Another user's week
// naming him is now served and written as usual, a change of his own meeting
// by an attendee included; with his line back he has everything he had.
TEST_F(DispatcherTest, AUserTakenOutKeepsHisMeetingsOnTheAttendeesCalendars) {
  prove();
  setwritedelay(db_, 0);
  struct Case {
    const char* name;
    std::vector<const char*> users;  // the list while dave is out
  };
  const Case cases[] = {
      {"marked '-'", {"alice", "bob", "carol", "-dave"}},
      {"his line gone", {"alice", "bob", "carol"}},
  };
  std::int32_t start = kWeek;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start += 7 * 86400;
    const TimeRange week{{start - 86400, 0, 0}, {start + 5 * 86400, 0, 0}};
    takeUsers({"alice", "bob", "carol", "dave"});
    {
      ItemList added;
      std::unique_ptr<Event> lunch = meeting("team lunch", start);
      lunch->owner = 3;
      setbit(&lunch->invitees, 3);
      added.append(std::move(lunch));
      std::unique_ptr<Event> harbour = meeting("harbour", start + 7200);
      clearbit(&harbour->invitees, 1);
      setbit(&harbour->invitees, 3);
      added.append(std::move(harbour));
      ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
    }
    takeUsers(c.users);

    // Served to alice as before.
    EXPECT_EQ(dispatch(captured([&](dbdom* d) {
                wire::RemGetEventsWith(d, usersOf({0}), week, ITEM_ANY, nullptr, NO_CACHE_STAMP,
                                       0);
              })),
              0);
    std::vector<MsgField> reply = replyFields();
    ASSERT_GE(reply.size(), 2u) << describe(reply);
    EXPECT_EQ(reply[0].type, 201) << describe(reply);
    const auto* list = std::get_if<std::unique_ptr<ItemList>>(&reply[1].value);
    ASSERT_TRUE(list != nullptr && *list != nullptr) << describe(reply);
    std::vector<std::string> titles;
    for (Event* e = (*list)->first(); e != nullptr; e = (*list)->next(e)) titles.push_back(e->title);
    EXPECT_EQ(titles, (std::vector<std::string>{"team lunch", "harbour"}));

    // Alice accepts his meeting and adds one of her own to the week: both
    // stored, the week written at once.
    UserSet alice = usersOf({0});
    FetchedItems stored = GetEventsWith(&alice, week, ITEM_ANY);
    ASSERT_TRUE(stored.fetched());
    const Event* lunch = nullptr;
    for (Event* e = stored.items->first(); e != nullptr; e = stored.items->next(e))
      if (e->title == "team lunch") lunch = e;
    ASSERT_NE(lunch, nullptr);
    EXPECT_EQ(dispatch(captured([&](dbdom* d) {
                ItemList added;
                ItemList removed;
                std::unique_ptr<Event> accepted = evdup(lunch);
                setbit(&accepted->accepted, 0);
                added.append(std::move(accepted));
                added.append(meeting("review", start + 3 * 3600));
                removed.append(evdup(lunch));
                wire::RemDbChange(d, &added, &removed, 0);
              })),
              0);
    reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, 202) << describe(reply);

    // His line back: read from the files, he has it all.
    takeUsers({"alice", "bob", "carol", "dave"});
    freeCache(db_);
    EXPECT_EQ(storedTitles({3}, week), (std::vector<std::string>{"team lunch", "harbour"}));
    EXPECT_EQ(storedTitles({0}, week),
              (std::vector<std::string>{"team lunch", "harbour", "review"}));
    EXPECT_EQ(storedTitles({1}, week), (std::vector<std::string>{"team lunch", "review"}));
    UserSet dave = usersOf({3});
    FetchedItems back = GetEventsWith(&dave, week, ITEM_ANY);
    ASSERT_TRUE(back.fetched());
    for (Event* e = back.items->first(); e != nullptr; e = back.items->next(e)) {
      if (e->title != "team lunch") continue;
      EXPECT_EQ(e->owner, 3);
      EXPECT_TRUE(testbit(&e->accepted, 0));
    }
  }
}

TEST_F(DispatcherTest, RefusedChangeGetsTheErrorReplyWithBothStamps) {
  storeMeeting("standup", kWeek);
  prove();
  struct Case {
    const char* name;
    std::int32_t actingUser;  // the last field of the request
  };
  // -3 would be a forced removal in the store: a client's user is never a mode.
  const Case cases[] = {{"plain", -1}, {"a forced removal asked for", CHANGE_FORCED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = messageBytes(5, [&](NetBuf* buf) {
      ItemList removed;
      removed.append(meeting("never stored", kWeek + 600));
      if (PutEmptySub(buf, DBCHANGE_REQ) < 0 ||
          PutItemListSub(db_, buf, nullptr, SUB_NO_ITEM_LIST) < 0 ||
          PutItemListSub(db_, buf, &removed, SUB_ITEM_LIST) < 0 || PutInt32Sub(buf, -1) < 0)
        return -1;
      return PutInt32Sub(buf, c.actingUser);
    });
    const std::int32_t before = dbfStamp(db_);
    EXPECT_EQ(dispatch(request), -DBCHANGE_REQ);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0].type, REPLY_ERROR);
    EXPECT_EQ(intOf(reply, 1), before);
    EXPECT_EQ(intOf(reply, 2), dbfStamp(db_));
  }
}

// An item with a copy for another database travels with its users named. A
// chain the served database cannot read as valid (here an owner the client
// could not name) must not make the change look stored: the whole change,
// the plain meeting beside it included, is refused with the error reply.
TEST_F(DispatcherTest, ChangeWithAnItemThatCannotBeStoredIsRefusedWhole) {
  prove();
  installUsers(client_, {"dave", "erin"});  // the other database's, as the client has them
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  // A meeting of `owner` in "main" with dave of "west" invited.
  auto crossMeeting = [](const std::string& title, std::int32_t start, std::int32_t owner) {
    std::unique_ptr<Event> e = meeting(title, start);
    e->database = "main";
    e->owner = owner;
    std::unique_ptr<Event> copy = meeting(title, start);
    copy->database = "west";
    copy->owner = -1;
    copy->invitees = usersOf({0});
    copy->head = e.get();
    e->nextCopy = std::move(copy);
    return e;
  };
  struct Case {
    const char* name;
    std::int32_t plainOwner;  // of the plain meeting
    std::int32_t crossOwner;  // of the cross-database meeting, in "main"
    int reply;
    std::vector<std::string> stored;  // alice's titles afterwards
  };
  const Case cases[] = {
      {"owners the client names", 0, 0, 202, {"plain", "harbour"}},
      {"cross-database owner the client cannot name", 0, 7, REPLY_ERROR, {}},
      {"plain owner the client cannot name", 7, 0, REPLY_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemList none;
    UserSet alice = usersOf({0});
    {
      // Start from an empty week.
      FetchedItems before = GetEventsWith(&alice, week, ITEM_ANY);
      ASSERT_TRUE(before.fetched());
      if (!before.items->empty()) {
        ASSERT_EQ(applyChanges(db_, nullptr, before.items.get(), CHANGE_FORCED), 0);
      }
    }
    const Bytes request = captured([&](dbdom* d) {
      ItemList added;
      added.append(meeting("plain", kWeek + 3600 * 3));
      added.first()->owner = c.plainOwner;
      added.append(crossMeeting("harbour", kWeek + 3600 * 5, c.crossOwner));
      wire::RemDbChange(d, &added, nullptr, 0);
    });
    LogCapture log;
    EXPECT_EQ(dispatch(request), c.reply == 202 ? 0 : -DBCHANGE_REQ);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, c.reply) << describe(reply);
    FetchedItems after = GetEventsWith(&alice, week, ITEM_ANY);
    ASSERT_TRUE(after.fetched());
    std::vector<std::string> titles;
    for (Event* e = after.items->first(); e != nullptr; e = after.items->next(e)) {
      titles.push_back(e->title);
      if (e->title != "harbour") continue;
      ASSERT_NE(e->nextCopy, nullptr);
      EXPECT_EQ(e->nextCopy->database, "west");
      EXPECT_TRUE(testbit(&e->nextCopy->invitees, 0));
    }
    EXPECT_EQ(titles, c.stored);
    if (c.reply != 202) {
      EXPECT_NE(log.text().find("change refused"), std::string::npos) << log.text();
    }
  }
}

// A chain whose first record is another database's is not this database's
// item as its week files keep it: a read of the week drops it. Added or
// changed by a client, whether in a list (102) or alone (103), it is refused
// with the error reply, and nothing is stored that a restart would lose.
TEST_F(DispatcherTest, AnItemWhoseFirstRecordIsAnotherDatabasesIsRefused) {
  prove();
  installUsers(client_, {"dave", "erin"});  // the other database's
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  // Dave of "west" owns it and invites alice here: west's record first.
  auto westFirst = [](const std::string& title, std::int32_t start) {
    std::unique_ptr<Event> theirs = meeting(title, start);
    theirs->database = "west";
    theirs->owner = 0;
    theirs->invitees = usersOf({0});
    std::unique_ptr<Event> ours = meeting(title, start);
    ours->database = "main";
    ours->owner = -1;
    ours->invitees = usersOf({0});
    ours->head = theirs.get();
    theirs->nextCopy = std::move(ours);
    return theirs;
  };
  struct Case {
    const char* name;
    std::function<void(dbdom*)> send;
    int request;
  };
  const Case cases[] = {
      {"102 in a list",
       [&](dbdom* d) {
         ItemList added;
         added.append(westFirst("quay list", kWeek + 3600 * 3));
         wire::RemDbChange(d, &added, nullptr, 0);
       },
       DBCHANGE_REQ},
      {"103 alone",
       [&](dbdom* d) {
         std::unique_ptr<Event> added = westFirst("quay alone", kWeek + 3600 * 5);
         wire::RemDbChevent(d, added.get(), nullptr, -1);
       },
       DBCHEVENT_REQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = captured(c.send);
    LogCapture log;
    EXPECT_EQ(dispatch(request), -c.request);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, REPLY_ERROR) << describe(reply);
    EXPECT_EQ(storedTitles({0}, week), std::vector<std::string>{});
    // Nor after the week is read again.
    freeCache(db_);
    EXPECT_EQ(storedTitles({0}, week), std::vector<std::string>{});
  }
}

// A client that reads items in the names form invites by name a user the
// server has no row for: dave, whose line is gone and whom no week read since
// the start named, or a name no users file ever held. The name was dropped,
// the meeting stored for the others and answered stored. Such an item is
// refused whole, in a list (102) or alone (103), the same for either name,
// and the server enters neither name.
TEST_F(DispatcherTest, AClientsItemNamingAUserTheServerHasNoRowForIsRefused) {
  prove();
  // The client's list lacks dave and zed, whom a stored item held there.
  installUsers(client_, {"alice", "bob", "carol"});
  std::int32_t dave = -1;
  std::int32_t zed = -1;
  {
    CurrentDomainScope scope(client_);
    dave = useridbynameadd("dave");
    zed = useridbynameadd("zed");
  }
  ASSERT_GT(dave, 2);
  ASSERT_GT(zed, dave);
  struct Case {
    const char* name;
    std::int32_t row;  // invited beside alice and bob
    bool alone;        // sent as 103
    int reply;
  };
  const Case cases[] = {
      {"102, bob's row again (the bits form)", 1, false, 202},
      {"102, dave", dave, false, REPLY_ERROR},
      {"102, a name never listed", zed, false, REPLY_ERROR},
      {"103, dave", dave, true, REPLY_ERROR},
      {"103, a name never listed", zed, true, REPLY_ERROR},
  };
  std::int32_t at = kWeek;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at += 7200;
    std::unique_ptr<Event> harbour = meeting(std::string("harbour ") + c.name, at);
    setbit(&harbour->invitees, c.row);
    const Bytes request = captured([&](dbdom* d) {
      CurrentDomainScope scope(d);  // the client names its rows from its own table
      if (c.alone) {
        wire::RemDbChevent(d, harbour.get(), nullptr, 0);
      } else {
        ItemList added;
        added.append(evdup(harbour.get()));
        wire::RemDbChange(d, &added, nullptr, 0);
      }
    });
    LogCapture log;
    const int code = c.alone ? DBCHEVENT_REQ : DBCHANGE_REQ;
    EXPECT_EQ(dispatch(request), c.reply == 202 ? 0 : -code);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, c.reply == 202 ? code + 100 : REPLY_ERROR) << describe(reply);
    const TimeRange span{{at - 60, 0, 0}, {at + 3600, 0, 0}};
    const std::vector<std::string> stored =
        c.reply == 202 ? std::vector<std::string>{harbour->title} : std::vector<std::string>{};
    EXPECT_EQ(storedTitles({0}, span), stored);
    freeCache(db_);
    EXPECT_EQ(storedTitles({0}, span), stored);
    if (c.reply != 202) {
      EXPECT_NE(log.text().find("whom the users file does not name: refused"), std::string::npos)
          << log.text();
    }
    CurrentDomainScope scope(db_);
    EXPECT_EQ(useridbyname("dave"), -1);
    EXPECT_EQ(useridbyname("zed"), -1);
  }
}

// Dave, marked '-', is invited to alice's "harbour"; the server read the week
// since (it has a row for him past the listed users). Then erin is added to
// the users file and the list installed: the table is built again and dave's
// row is gone until the week is read once more. Alice's client, which read
// the week before, accepts "harbour", in a list (102) or alone (103): a change
// that leaves dave where he was, naming him by name. It was refused as naming
// someone the server has no row for; it is stored, with dave in it, and no
// refusal is logged.
TEST_F(DispatcherTest, AChangeLeavingATakenOutUserWhereHeWasIsStoredAfterAnotherUserIsAdded) {
  prove();
  setwritedelay(db_, 0);
  for (const bool alone : {false, true}) {
    SCOPED_TRACE(alone ? "103" : "102");
    const std::int32_t start = kWeek + (alone ? 21 : 14) * 86400;
    const TimeRange week{{start - 86400, 0, 0}, {start + 5 * 86400, 0, 0}};
    takeUsers({"alice", "bob", "carol", "dave"});
    std::unique_ptr<Event> harbour = meeting("harbour", start + 7200);
    setbit(&harbour->invitees, 3);
    {
      ItemList added;
      added.append(evdup(harbour.get()));
      ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
    }
    takeUsers({"alice", "bob", "carol", "-dave"});
    // Read since: the server has a row for dave.
    EXPECT_EQ(storedTitles({0}, week), std::vector<std::string>{"harbour"});
    {
      CurrentDomainScope scope(db_);
      ASSERT_GE(useridbyname("dave"), 0);
    }
    // Alice's client holds "harbour" as it read it: dave past its listed users.
    installUsers(client_, {"alice", "bob", "carol", "erin"});
    std::int32_t dave = -1;
    {
      CurrentDomainScope scope(client_);
      dave = useridbynameadd("dave");
    }
    ASSERT_GT(dave, 3);
    std::unique_ptr<Event> held = meeting("harbour", start + 7200);
    setbit(&held->invitees, dave);

    takeUsers({"alice", "bob", "carol", "-dave", "erin"});
    LogCapture log;
    EXPECT_EQ(dispatch(captured([&](dbdom* d) {
                CurrentDomainScope scope(d);
                std::unique_ptr<Event> accepted = evdup(held.get());
                setbit(&accepted->accepted, 0);
                if (alone) {
                  wire::RemDbChevent(d, accepted.get(), held.get(), 0);
                  return;
                }
                ItemList added;
                ItemList removed;
                added.append(std::move(accepted));
                removed.append(evdup(held.get()));
                wire::RemDbChange(d, &added, &removed, 0);
              })),
              0)
        << log.text();
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, alone ? 203 : 202) << describe(reply) << log.text();
    EXPECT_EQ(log.text().find("refused"), std::string::npos) << log.text();
    freeCache(db_);
    UserSet alice = usersOf({0});
    FetchedItems stored = GetEventsWith(&alice, week, ITEM_ANY);
    ASSERT_TRUE(stored.fetched());
    bool accepted = false;
    bool withDave = false;
    CurrentDomainScope scope(db_);
    for (Event* e = stored.items->first(); e != nullptr; e = stored.items->next(e)) {
      if (e->title != "harbour") continue;
      accepted = testbit(&e->accepted, 0) != 0;
      withDave = testbit(&e->invitees, useridbyname("dave")) != 0;
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(withDave);
  }
}

// Another domain's router hands over its items together (request 129): one
// the week files cannot keep is left out, with a log line, and the others are
// stored. The answer says that not all were kept, so that the sender keeps
// the marks of those left out rather than clearing them with the others'.
// So too for a chain without an owner, and for one the reading of the request
// leaves out: one whose first record is another database's.
TEST_F(DispatcherTest, DeliveredItemsTheWeekFilesCannotKeepAreLeftOut) {
  prove();
  installUsers(client_, {"dave", "erin"});
  setwritedelay(db_, 900);
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Event>(std::int32_t start)> item;
  };
  const Case cases[] = {
      {"a title with a line feed",
       [](std::int32_t start) { return delivered("ferry\nLOG: forged", start); }},
      {"an alarm text with a line feed",
       [](std::int32_t start) {
         std::unique_ptr<Event> alarmed = delivered("ferry with a forged alarm", start);
         alarmed->alarms.push_back({1, 10, 5, "soon\nLOG: forged"});
         return alarmed;
       }},
      {"a span of two years",
       [](std::int32_t start) {
         std::unique_ptr<Event> twoYears = delivered("ferry for two years", start);
         twoYears->end.seconds += 2 * 365 * 86400;
         return twoYears;
       }},
      {"no owner",
       [](std::int32_t start) {
         std::unique_ptr<Event> ownerless = delivered("ferry without an owner", start);
         ownerless->nextCopy->owner = -1;
         return ownerless;
       }},
      {"west's record first",
       [](std::int32_t start) {
         std::unique_ptr<Event> ours = delivered("ferry of west first", start);
         std::unique_ptr<Event> theirs = std::move(ours->nextCopy);
         theirs->head = nullptr;
         ours->head = theirs.get();
         theirs->nextCopy = std::move(ours);
         return theirs;
       }},
  };
  std::int32_t hour = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hour += 2;  // each case delivers items of its own
    const std::string kept = std::string("kept beside ") + c.name;
    const Bytes request = captured([&](dbdom* d) {
      ItemList items;
      items.append(delivered(kept, kWeek + 3600 * hour));
      items.append(c.item(kWeek + 3600 * (hour + 1)));
      wire::RemPutUnfinishedEvents(d, "west", &items, week);
    });
    LogCapture log;
    EXPECT_EQ(dispatch(request), 0);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, 229) << describe(reply);
    ASSERT_GE(reply.size(), 2u) << describe(reply);
    EXPECT_EQ(reply[1].type, SUB_INT32) << describe(reply);
    EXPECT_EQ(intOf(reply, 1), -1) << describe(reply);
    // What was kept is on disk before the answer, as for a delivery kept whole.
    freeCache(db_);
    const std::vector<std::string> stored = storedTitles({0}, week);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), kept), 1);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(hour / 2));
    EXPECT_NE(log.text().find("1 item(s) from west the week files cannot keep, left out"),
              std::string::npos)
        << log.text();
  }
}

// A delivery holding an item with the identity of one of this database's own
// is refused, and the rest is stored: the sender then finds what it holds
// here and clears those marks, so it is on disk before the answer, whatever
// the write delay, as a delivery taken whole is.
TEST_F(DispatcherTest, WhatARefusedDeliveryStoredIsOnDiskBeforeTheAnswer) {
  prove();
  installUsers(client_, {"dave", "erin"});
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  storeMeeting("harbour", kWeek + 3600 * 3);
  setwritedelay(db_, 900);
  const Bytes request = captured([&](dbdom* d) {
    ItemList items;
    items.append(delivered("harbour of west", kWeek + 3600 * 3));
    items.append(delivered("ferry", kWeek + 3600 * 5));
    wire::RemPutUnfinishedEvents(d, "west", &items, week);
  });
  dispatch(request);
  const std::vector<MsgField> reply = replyFields();
  ASSERT_FALSE(reply.empty());
  EXPECT_TRUE(reply[0].type != 229 || intOf(reply, 1) != 0) << describe(reply);
  freeCache(db_);
  EXPECT_EQ(storedTitles({0}, week), (std::vector<std::string>{"harbour", "ferry"}));
}

// A router that searches a refused delivery offers the item refused in each
// part that holds it, and again at each of its turns: this database logs once
// that it refused it, not at every offer; again only for another version of
// it, or once it was taken in between and is refused anew.
TEST_F(DispatcherTest, AnItemRefusedAtEachOfferIsLoggedOncePerVersion) {
  prove();
  installUsers(client_, {"dave", "erin"});
  setwritedelay(db_, 900);
  forgetLoggedRefusalsForTesting();
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  const std::int32_t twinStart = kWeek + 3600 * 30;
  ASSERT_NO_FATAL_FAILURE(storeMeeting("harbour", twinStart));
  std::int32_t fillerHour = 40;
  // The delivery of west's item of that identity, in that version, with
  // `others` items beside it.
  const auto offer = [&](std::int32_t modified, int others) {
    const Bytes request = captured([&](dbdom* d) {
      ItemList items;
      std::unique_ptr<Event> twin = delivered("harbour of west", twinStart);
      for (Event* r = twin.get(); r != nullptr; r = r->nextCopy.get()) r->modified = modified;
      items.append(std::move(twin));
      for (int k = 0; k < others; ++k, ++fillerHour)
        items.append(delivered("ferry " + std::to_string(fillerHour), kWeek + 3600 * fillerHour));
      wire::RemPutUnfinishedEvents(d, "west", &items, week);
    });
    dispatch(request);
    return replyFields();
  };
  // Removes the stored item of that title.
  const auto remove = [&](const std::string& title) {
    UserSet all = usersOf({0, 1});
    FetchedItems items = GetEventsWith(&all, week, ITEM_ANY);
    ASSERT_TRUE(items.fetched());
    ItemList removed;
    for (Event* e = items.items->first(); e != nullptr; e = items.items->next(e))
      if (e->title == title) removed.append(evdup(e));
    ASSERT_EQ(evlistlen(&removed), 1) << title;
    ItemList none;
    ASSERT_EQ(applyChanges(db_, &none, &removed, CHANGE_PLAIN), 0);
  };
  constexpr std::int32_t kFirst = 1690000000;
  struct Step {
    const char* name;
    std::function<void()> before;
    std::vector<std::pair<std::int32_t, int>> offers;  // version, items beside it
    bool taken;
    std::size_t logged;
  };
  const Step steps[] = {
      {"refused", nullptr, {{kFirst, 3}}, false, 1},
      {"in each part of a search", nullptr, {{kFirst, 1}, {kFirst, 0}, {kFirst, 1}}, false, 0},
      {"at its next turn", nullptr, {{kFirst, 0}}, false, 0},
      {"a newer version", nullptr, {{kFirst + 60, 2}, {kFirst + 60, 0}}, false, 1},
      {"taken once the meeting here is gone",
       [&] { remove("harbour"); },
       {{kFirst + 60, 0}},
       true,
       0},
      {"refused anew once the meeting is back",
       [&] {
         remove("harbour of west");
         storeMeeting("harbour", twinStart);
       },
       {{kFirst + 60, 0}, {kFirst + 60, 1}},
       false,
       1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) {
      ASSERT_NO_FATAL_FAILURE(step.before());
    }
    LogCapture log;
    for (const auto& [version, others] : step.offers) {
      const std::vector<MsgField> reply = offer(version, others);
      ASSERT_FALSE(reply.empty());
      EXPECT_EQ(reply[0].type == 229 && intOf(reply, 1) == 0, step.taken) << describe(reply);
    }
    EXPECT_EQ(
        tallro::testing::countOf(log.text(), "has the identity of another item here, refused"),
        step.logged)
        << log.text();
  }
}

// The sending router clears its marks on the answer to its delivery: the
// answer goes out only once the weeks it changed are on disk, whatever the
// write delay. Weeks that cannot be written get an answer of their own, not a
// refusal: the sender clears no mark on what it then finds here, in memory
// only, and sets no item aside as refused. Without a write delay the change
// its write did not store is taken back, and answered so too. A delivery that
// also holds an item with the identity of one of this database's own, which
// alone would be refused, is answered so as well: nothing of it was kept.
TEST_F(DispatcherTest, ADeliveryIsAnsweredOnlyOnceItIsOnDisk) {
  prove();
  installUsers(client_, {"dave", "erin"});
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  struct Case {
    const char* title;
    std::int32_t writeDelay;
    bool failingSync;
    bool withUnkeepable;  // the delivery holds an item the week files cannot keep
    int answer;
    bool withColliding = false;  // and one with the identity of a meeting stored here
  };
  const Case cases[] = {{"written at once", 900, false, false, 0},
                        {"written, one left out", 900, false, true, -1},
                        {"not written", 900, true, false, kPutUnwritten},
                        {"not written, one left out", 900, true, true, kPutUnwritten},
                        {"not written, one colliding", 900, true, false, kPutUnwritten, true},
                        {"written without a delay", 0, false, false, 0},
                        {"taken back", 0, true, false, kPutUnwritten},
                        {"taken back, one left out", 0, true, true, kPutUnwritten},
                        {"taken back, one colliding", 0, true, false, kPutUnwritten, true}};
  std::int32_t hour = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    ++hour;  // each case delivers an item of its own
    // The meeting of this database's own is on disk before the delivery.
    const std::int32_t twinStart = kWeek + 3600 * hour + 1800;
    if (c.withColliding) {
      setwritedelay(db_, 0);
      ASSERT_NO_FATAL_FAILURE(storeMeeting(std::string("own of ") + c.title, twinStart));
    }
    setwritedelay(db_, c.writeDelay);
    const Bytes request = captured([&](dbdom* d) {
      // Alice and bob's copy of a meeting dave of "west" invited them to.
      std::unique_ptr<Event> item = meeting(c.title, kWeek + 3600 * hour);
      item->database = "main";
      item->owner = -1;
      Event* west = evgetcopyname(item.get(), "west");
      west->owner = 0;
      setbit(&west->invitees, 0);
      ItemList items;
      items.append(std::move(item));
      if (c.withUnkeepable) items.append(delivered("ferry\nLOG: forged", kWeek + 3600 * 5));
      if (c.withColliding) items.append(delivered("west's twin", twinStart));
      wire::RemPutUnfinishedEvents(d, "west", &items, week);
    });
    tallro::SystemCalls calls;
    if (c.failingSync) calls.fsync = [](int) { return tallro::testing::failWith(EIO); };
    {
      tallro::testing::ScopedSystemCalls syncing(calls);
      dispatch(request);
    }
    const std::vector<MsgField> reply = replyFields();
    ASSERT_GE(reply.size(), 2u) << describe(reply);
    EXPECT_EQ(reply[0].type, 229) << describe(reply);
    EXPECT_EQ(reply[1].type, SUB_INT32) << describe(reply);
    EXPECT_EQ(intOf(reply, 1), c.answer) << describe(reply);
    // What is on disk: the cache is dropped unwritten and read afresh.
    freeCache(db_);
    const std::vector<std::string> stored = storedTitles({0}, week);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), c.title), c.failingSync ? 0 : 1);
    if (c.withColliding) {
      EXPECT_EQ(std::count(stored.begin(), stored.end(), std::string("own of ") + c.title), 1);
      EXPECT_EQ(std::count(stored.begin(), stored.end(), "west's twin"), 0);
    }
  }
}

// A week whose text the writer would shrink too far is not written at all:
// the shrink guard keeps the old file and the week is read again, without the
// delivery. That delivery was not written either: the sender must not clear
// its marks on it.
TEST_F(DispatcherTest, ADeliveryTheShrinkGuardKeptOffTheDiskIsAnsweredNotWritten) {
  prove();
  installUsers(client_, {"dave", "erin"});
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  setwritedelay(db_, 0);
  for (int hour = 1; hour <= 10; ++hour)
    ASSERT_NO_FATAL_FAILURE(storeMeeting("stored " + std::to_string(hour), kWeek + 3600 * hour));
  setwritedelay(db_, 900);
  ASSERT_EQ(storedTitles({0}, week).size(), 10u);
  dbf* file = nullptr;
  for (dbd* directory = db_->dirsFirst; directory != nullptr; directory = directory->next)
    for (dbf* f = directory->filesFirst; f != nullptr; f = f->next)
      if (f->count == 10) file = f;
  ASSERT_NE(file, nullptr);
  // Two chains the writer cannot store (no length): the text would hold 9 of 11.
  Event* chain = file->first();
  for (int i = 0; i < 2; ++i, chain = file->following(chain)) chain->end = chain->start;
  const Bytes delivery = captured([&](dbdom* d) {
    ItemList items;
    items.append(delivered("ferry", kWeek + 3600 * 12));
    wire::RemPutUnfinishedEvents(d, "west", &items, week);
  });
  LogCapture log;
  dispatch(delivery);
  ASSERT_NE(log.text().find("incomplete write"), std::string::npos) << log.text();
  const std::vector<MsgField> answer = replyFields();
  ASSERT_GE(answer.size(), 2u) << describe(answer);
  EXPECT_EQ(answer[0].type, 229) << describe(answer);
  EXPECT_EQ(intOf(answer, 1), kPutUnwritten) << describe(answer);
  freeCache(db_);
  const std::vector<std::string> stored = storedTitles({0}, week);
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "ferry"), 0);
}

// A router that was answered that its delivery could not be written, or an
// older one that takes that answer for a refusal and looks at what was taken
// from it, must not find the items held in memory only: the look is refused
// while they cannot be written, and answered once they are on disk.
TEST_F(DispatcherTest, ALookAtWhatWasTakenShowsOnlyWhatIsOnDisk) {
  prove();
  installUsers(client_, {"dave", "erin"});
  setwritedelay(db_, 900);
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  const Bytes delivery = captured([&](dbdom* d) {
    ItemList items;
    items.append(delivered("ferry", kWeek + 3600 * 3));
    wire::RemPutUnfinishedEvents(d, "west", &items, week);
  });
  const Bytes look =
      captured([&](dbdom* d) { (void)wire::RemGetUnfinishedEvents(d, "west", week, 3); });
  tallro::SystemCalls failing;
  failing.fsync = [](int) { return tallro::testing::failWith(EIO); };
  {
    tallro::testing::ScopedSystemCalls syncing(failing);
    dispatch(delivery);
    const std::vector<MsgField> answer = replyFields();
    ASSERT_GE(answer.size(), 2u) << describe(answer);
    EXPECT_EQ(intOf(answer, 1), kPutUnwritten) << describe(answer);
    dispatch(look);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, REPLY_ERROR) << describe(reply);
  }
  dispatch(look);
  const std::vector<MsgField> reply = replyFields();
  ASSERT_GE(reply.size(), 2u) << describe(reply);
  EXPECT_EQ(reply[0].type, 222) << describe(reply);
  const auto* list = std::get_if<std::unique_ptr<ItemList>>(&reply[1].value);
  ASSERT_TRUE(list != nullptr && *list != nullptr) << describe(reply);
  ASSERT_EQ(evlistlen(list->get()), 1);
  EXPECT_EQ((*list)->first()->title, "ferry");
  freeCache(db_);
  EXPECT_EQ(storedTitles({0}, week), std::vector<std::string>{"ferry"});
}

TEST_F(DispatcherTest, FailedWeekFileWriteGetsTheErrorReply) {
  prove();
  const Bytes request = captured([](dbdom* d) {
    ItemList added;
    added.append(meeting("planning", kWeek));
    wire::RemDbChange(d, &added, nullptr, 0);
  });
  const tallro::SystemCalls calls = filesOnAFullDisk();
  tallro::testing::ScopedSystemCalls failing(calls);
  EXPECT_EQ(dispatch(request), -DBCHANGE_REQ);
  const std::vector<MsgField> reply = replyFields();
  ASSERT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply[0].type, REPLY_ERROR);
}

TEST_F(DispatcherTest, StoredChangesAreLoggedFromDebugLevelFour) {
  storeMeeting("review", kWeek);
  prove();
  struct Case {
    const char* name;
    const char* level;
    std::function<void(dbdom*)> call;
    std::vector<std::string> logged;  // the start of each "LOG:" line
  };
  const Case cases[] = {
      {"102 at level 3",
       "3",
       [](dbdom* d) {
         ItemList added;
         added.append(meeting("quiet", kWeek + 3600));
         wire::RemDbChange(d, &added, nullptr, 0);
       },
       {}},
      {"102 at level 4",
       "4",
       [](dbdom* d) {
         ItemList added;
         added.append(meeting("planning", kWeek + 7200));
         added.append(meeting("retro", kWeek + 10800));
         wire::RemDbChange(d, &added, nullptr, 0);
       },
       {"LOG: add 'planning: ", "LOG: add 'retro: "}},
      {"103 at level 4",
       "4",
       [](dbdom* d) {
         std::unique_ptr<Event> stored = meeting("review", kWeek);
         std::unique_ptr<Event> changed = meeting("review moved", kWeek);
         wire::RemDbChevent(d, changed.get(), stored.get(), 1);
       },
       {"LOG: mod 'review moved: "}},
      {"a refused removal at level 4",
       "4",
       [](dbdom* d) {
         ItemList removed;
         removed.append(meeting("never stored", kWeek + 600));
         wire::RemDbChange(d, nullptr, &removed, 0);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (OptionEntry& row : serverOptions())
      if (std::string(row.name) == "debuglevel") row.setter(db_, c.level);
    const Bytes request = captured(c.call);
    LogCapture log;
    dispatch(request);
    replyFields();
    std::vector<std::string> logged;
    const std::string text = log.text();
    for (std::size_t at = text.find("LOG: "); at != std::string::npos;
         at = text.find("LOG: ", at + 1)) {
      const std::size_t colon = text.find(": ", at + 5);
      logged.push_back(text.substr(at, colon + 2 - at));
    }
    EXPECT_EQ(logged, c.logged) << text;
  }
}

// The router clears the marks of an item it delivered by replacing the version
// it read with its marked copy (acting user CHANGE_LINKED). An item changed
// since it was read keeps the change: the replacement is refused, and the
// marks stay so that the newer version is delivered too.
TEST_F(DispatcherTest, MarksAreClearedOnlyOnTheVersionTheRouterRead) {
  using Change = void (*)(Event*);
  struct Case {
    const char* name;
    Change meanwhile;  // a change stored after the router read the item
    int reply;
    bool marksCleared;
  };
  const Case cases[] = {
      {"unchanged", nullptr, 202, true},
      {"accepted since", [](Event* e) { setbit(&e->accepted, 1); }, REPLY_ERROR, false},
      {"an alarm set since",
       [](Event* e) {
         e->alarms.push_back({1, 10, 0, "go"});
       },
       REPLY_ERROR, false},
  };
  prove();
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  UserSet alice = usersOf({0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FetchedItems before = GetEventsWith(&alice, week, ITEM_ANY);
      ASSERT_TRUE(before.fetched());
      if (!before.items->empty()) {
        ASSERT_EQ(applyChanges(db_, nullptr, before.items.get(), CHANGE_FORCED), 0);
      }
    }
    {
      ItemList added;
      added.append(meeting("review", kWeek));
      added.first()->xdbState = XDB_PENDING;
      ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
    }
    FetchedItems read = GetEventsWith(&alice, week, ITEM_ANY);
    ASSERT_TRUE(read.fetched());
    ASSERT_EQ(evlistlen(read.items.get()), 1);
    if (c.meanwhile != nullptr) {
      ItemList changed;
      changed.append(evdup(read.items->first()));
      c.meanwhile(changed.first());
      ASSERT_EQ(applyChanges(db_, &changed, read.items.get(), CHANGE_PLAIN), 0);
    }
    const Bytes request = captured([&](dbdom* d) {
      ItemList marked;
      marked.append(evdup(read.items->first()));
      marked.first()->xdbState = XDB_FORWARDED;
      const std::int32_t login = GetLoginUser();
      StoreLoginUser(CHANGE_LINKED, std::nullopt);
      wire::RemDbChange(d, &marked, read.items.get(), 0);
      StoreLoginUser(login, std::nullopt);
    });
    dispatch(request);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, c.reply) << describe(reply);
    FetchedItems after = GetEventsWith(&alice, week, ITEM_ANY);
    ASSERT_TRUE(after.fetched());
    ASSERT_EQ(evlistlen(after.items.get()), 1);
    const Event* stored = after.items->first();
    EXPECT_EQ(stored->xdbState, c.marksCleared ? XDB_FORWARDED : XDB_PENDING);
    if (c.meanwhile != nullptr) {
      // The change made since is still there.
      ItemList expected;
      expected.append(evdup(read.items->first()));
      c.meanwhile(expected.first());
      EXPECT_EQ(evrepliesdiffer(stored, expected.first()), 0);
      EXPECT_EQ(stored->alarms.size(), expected.first()->alarms.size());
    }
  }
}

// A full disk on every file a request writes: the client gets the error reply,
// never the reply of a stored change.
TEST_F(DispatcherTest, FullDiskOnEveryWriteGetsTheErrorReply) {
  storeMeeting("review", kWeek);
  prove();
  std::filesystem::create_directories(path("db/database/shared"));
  const std::string note = createdNote();
  ASSERT_FALSE(note.empty());
  struct Case {
    const char* name;
    std::function<void(dbdom*)> call;
  };
  const Case cases[] = {
      {"102 add an item",
       [](dbdom* d) {
         ItemList added;
         added.append(meeting("planning", kWeek + 7200));
         wire::RemDbChange(d, &added, nullptr, 0);
       }},
      {"103 replace an item",
       [](dbdom* d) {
         std::unique_ptr<Event> stored = meeting("review", kWeek);
         std::unique_ptr<Event> changed = meeting("review moved", kWeek);
         wire::RemDbChevent(d, changed.get(), stored.get(), 0);
       }},
      {"109 a permission record",
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         record->owner = 1;
         setbit(&record->readers, 0);
         wire::RemWriteDatPerms(d, record.get());
       }},
      {"110 the notify-delete set",
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         setbit(&record->readers, 1);
         CurrentDomainScope scope(d);
         RemPutRecord(d, record.get(), PUTDEL_REQ, "test", 1, 1);
       }},
      {"111 the notify-mail set",
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         RemPutRecord(d, record.get(), PUTMAIL_REQ, "test", 2, 1);
       }},
      {"113 a note",
       [&](dbdom* d) {
         std::unique_ptr<Event> header = evnew();
         header->owner = 0;
         wire::RemPutPopupNote(d, note, "agenda", header.get(), "bring the figures");
       }},
      {"115 a default alarm",
       [](dbdom* d) {
         AlarmEntry alarm;
         alarm.user = 1;
         alarm.start = 15;
         alarm.freq = 5;
         alarm.string = "soon";
         wire::RemPutDefaultAlarm(d, alarm);
       }},
      {"120 a card",
       [](dbdom* d) {
         std::unique_ptr<RolodexCard> card = newrolo();
         card->owner = 0;
         setrolofield(card.get(), 1, "Dana Example");
         wire::RemChangeRoloList(d, 0, card.get(), nullptr);
       }},
      {"127 a file", [](dbdom* d) { wire::RemWriteArray(d, "db/database/shared/out.txt", "x"); }},
      {"128 a password", [](dbdom* d) { wire::RemPutPasswdEntry(d, 1, "passwd", "s3cret!", 0); }},
  };
  const tallro::SystemCalls calls = filesOnAFullDisk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = captured(c.call);
    const int code = request[13] | request[12] << 8;
    {
      tallro::testing::ScopedSystemCalls failing(calls);
      EXPECT_EQ(dispatch(request), -code);
    }
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, REPLY_ERROR) << describe(reply);
  }
}

// A card sent while every rolodex write fails (a full disk), on a quiet
// database where its write falls due within the request: with no write delay
// it is answered failed, and neither listed afterwards nor kept by a stop;
// with a write delay it is answered stored, listed, and kept by a stop.
TEST_F(DispatcherTest, ACardIsKeptJustWhenItIsAnsweredStored) {
  prove();
  struct Case {
    const char* name;
    int writeDelay;  // seconds
    int reply;
    bool kept;
  };
  const Case cases[] = {
      {"no write delay", 0, REPLY_ERROR, false},
      {"write delay 60", 60, 220, true},
  };
  const tallro::SystemCalls calls = filesOnAFullDisk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freerolodbs(db_);
    std::filesystem::remove_all(path("db/database/rolo"));
    setwritedelay(db_, c.writeDelay);
    setdbdombackoff(db_, 1800);
    db_->outsideChangeStamp = static_cast<std::int32_t>(clockNow()) - 1800;
    const Bytes request = captured([](dbdom* d) {
      std::unique_ptr<RolodexCard> card = newrolo();
      card->owner = 0;
      setrolofield(card.get(), 1, "Dana Example");
      wire::RemChangeRoloList(d, 0, card.get(), nullptr);
    });
    std::string listed;
    std::size_t unwritten = 0;
    {
      LogCapture log;
      tallro::testing::ScopedSystemCalls failing(calls);
      dispatch(request);
      if (const RolodexCache* alice = findrolodb(db_, 0); alice != nullptr && alice->list)
        for (const RolodexCard* card = alice->list->next(); card != alice->list.get();
             card = card->next())
          listed += card->fields.at(0).value + ";";
      unwritten = unwrittenrololists(db_).size();
    }
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, c.reply) << describe(reply);
    EXPECT_EQ(listed, c.kept ? "Dana Example;" : "");
    EXPECT_EQ(unwritten, c.kept ? 1u : 0u) << "the lists a stop keeps";
  }
  freerolodbs(db_);
  setwritedelay(db_, 0);
}

TEST_F(DispatcherTest, CodesWithoutHandlerAreNotAnswered) {
  prove();
  struct Case {
    const char* name;
    std::uint16_t code;
    int result;
    const char* logged;
  };
  const Case cases[] = {
      {"123 add user", ADDUSER_REQ, 0, nullptr},
      {"136 busy times", GETBUSY_REQ, 0, nullptr},
      {"117 unused", 117, -7, "error: 7 for client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Bytes request = messageBytes(1, [](NetBuf* buf) { return PutEmptySub(buf, ADDUSER_REQ); });
    request[12] = static_cast<std::uint8_t>(c.code >> 8);
    request[13] = static_cast<std::uint8_t>(c.code);
    EXPECT_EQ(dispatch(request), c.result);
    EXPECT_TRUE(quiet(peer_));
    if (c.logged != nullptr) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos);
    }
    EXPECT_EQ(requestStats(c.code)->hits, 1u);
  }
}

TEST_F(DispatcherTest, BrokenMessagesGetTheErrorReplySixTimesThenSilence) {
  prove();
  // A string sub-message announcing more than the message holds.
  Bytes broken = messageBytes(2, [](NetBuf* buf) {
    return PutEmptySub(buf, READARR_REQ) < 0 ? -1 : PutStringSub(buf, "db/x", 5);
  });
  broken[MSG_HEADER_SIZE * 2 + 7] += 40;
  LogCapture log;
  for (int i = 0; i < NET_ERROR_ANSWERS; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dispatch(broken), -EBADMSG);
    const std::vector<MsgField> reply = replyFields();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].type, REPLY_ERROR);
  }
  EXPECT_EQ(dispatch(broken), -6);
  EXPECT_TRUE(quiet(peer_));
  EXPECT_NE(log.text().find("Too many net errors for client"), std::string::npos);
  // A message that parses is answered again.
  EXPECT_EQ(dispatch(captured([](dbdom* d) { wire::RemGetUsers(d, nullptr); })), 0);
  EXPECT_EQ(replyFields().front().type, 204);
  EXPECT_EQ(slotOf(peer_)->netErrors, 0);
}

TEST_F(DispatcherTest, PathsOutsideTheirPlaceAreRefusedAndNothingIsTouched) {
  tallro::testing::writeFile(path("db/database/server/server.opts"), "debuglevel 0\n");
  std::filesystem::create_directories(path("db/database/shared"));
  prove();
  const RefusedCase cases[] = {
      {"126 read above the root", [](dbdom* d) { (void)wire::RemReadArray(d, "../outside"); }, ""},
      {"126 read the site key",
       [](dbdom* d) { (void)wire::RemReadArray(d, "db/database/server/site.key"); }, ""},
      {"126 read the option file",
       [](dbdom* d) { (void)wire::RemReadArray(d, "db/database/server/server.opts"); }, ""},
      {"127 write into the locks",
       [](dbdom* d) { wire::RemWriteArray(d, "db/database/locks/server1", "x"); },
       "db/database/locks/server1"},
      {"127 write the users file", [](dbdom* d) { wire::RemWriteArray(d, "db/users", "x"); },
       "db/users"},
      {"127 write with dots",
       [](dbdom* d) { wire::RemWriteArray(d, "db/database/../../escaped", "x"); }, "escaped"},
      {"133 an absolute directory", [](dbdom* d) { wire::RemMkDir(d, "/tmp/tallro-escape"); }, ""},
      {"133 a directory in the server's own",
       [](dbdom* d) { wire::RemMkDir(d, "db/database/server/sub"); }, "db/database/server/sub"},
      {"132 move the server's directory away",
       [](dbdom* d) { wire::RemMvDir(d, "db/database/server", "db/database/shared/x"); },
       "db/database/shared/x"},
      {"132 move onto the locks",
       [](dbdom* d) { wire::RemMvDir(d, "db/database/shared", "db/database/locks"); }, ""},
      {"112 a note path that escapes",
       [](dbdom* d) {
         std::string title;
         std::unique_ptr<Event> header = evnew();
         wire::RemGetPopupNote(d, "db/database/popupnotes/../server/server.opts", &title,
                               header.get(), nullptr);
       },
       ""},
      {"113 a note written over the option file",
       [](dbdom* d) {
         std::unique_ptr<Event> header = evnew();
         wire::RemPutPopupNote(d, "db/database/server/server.opts", "t", header.get(), "x");
       },
       ""},
  };
  expectRefused(cases);
  EXPECT_EQ(tallro::testing::readFile(path("db/database/server/server.opts")), "debuglevel 0\n");
  EXPECT_TRUE(std::filesystem::is_directory(path("db/database/server")));
  EXPECT_TRUE(std::filesystem::is_directory(path("db/database/locks")));
  EXPECT_FALSE(std::filesystem::exists("/tmp/tallro-escape"));
}

TEST_F(DispatcherTest, FilesThereButUnreadableGetTheErrorReplyMissingOnesNoText) {
  prove();
  const std::string note = createdNote();  // a note name the server hands out
  ASSERT_FALSE(note.empty());
  const std::string outside = path("outside.txt");
  tallro::testing::writeFile(outside, "secret\n");
  std::filesystem::create_directories(path("db/database/shared/adir"));
  tallro::testing::writeFile(path("db/database/shared/eio.txt"), "secret\n");

  auto readArray = [](const std::string& name) {
    return [name](dbdom* d) { (void)wire::RemReadArray(d, name); };
  };
  auto readNote = [](const std::string& name) {
    return [name](dbdom* d) {
      std::string title;
      std::string text;
      std::unique_ptr<Event> header = evnew();
      wire::RemGetPopupNote(d, name, &title, header.get(), &text);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void(dbdom*)> call;
    int replyType;
  };
  std::string unreadable;  // opening this file fails with EIO
  const Case cases[] = {
      {"126 a missing file", [] {}, readArray("db/database/shared/none.txt"), 226},
      {"126 a link to a file outside",
       [&] { std::filesystem::create_symlink(outside, path("db/database/shared/link.txt")); },
       readArray("db/database/shared/link.txt"), REPLY_ERROR},
      {"126 a directory", [] {}, readArray("db/database/shared/adir"), REPLY_ERROR},
      {"126 a read error", [&] { unreadable = "db/database/shared/eio.txt"; },
       readArray("db/database/shared/eio.txt"), REPLY_ERROR},
      {"112 a missing note", [&] { std::filesystem::remove(path(note)); }, readNote(note), 212},
      {"112 a note that is a link", [&] { std::filesystem::create_symlink(outside, path(note)); },
       readNote(note), REPLY_ERROR},
      {"112 a read error",
       [&] {
         std::filesystem::remove(path(note));
         tallro::testing::writeFile(path(note), "T agenda\n\ntext\n");
         unreadable = note;
       },
       readNote(note), REPLY_ERROR},
  };
  tallro::SystemCalls calls;
  calls.open = [&](const char* file, int flags, mode_t mode) {
    if (!unreadable.empty() && std::string(file).find(unreadable) != std::string::npos)
      return tallro::testing::failWith(EIO);
    return ::open(file, flags, mode);
  };
  tallro::testing::ScopedSystemCalls failing(calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    dispatch(captured(c.call));
    const std::vector<MsgField> reply = replyFields();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0].type, c.replyType);
    for (const MsgField& f : reply) {
      const auto* text = std::get_if<std::string>(&f.value);
      if (text != nullptr) {
        EXPECT_EQ(text->find("secret"), std::string::npos);
      }
    }
  }
}

TEST_F(DispatcherTest, WholeListsAreSentOnlyWhenTheClientsCopyIsStale) {
  prove();
  const int other = connectPeer();
  prove(other);
  const Bytes groups = captured([](dbdom* d) { wire::RemLoadUserGroups(d); });
  EXPECT_EQ(dispatch(groups), 0);
  EXPECT_EQ(replyFields()[1].type, SUB_GROUP_TREE);
  EXPECT_EQ(dispatch(groups), 0);
  std::vector<MsgField> reply = replyFields();
  EXPECT_EQ(reply[1].type, SUB_INT32);
  EXPECT_EQ(intOf(reply, 1), 0);

  // The dat records: sent, then current, then sent again after another
  // client stored a record.
  const Bytes dats = messageBytes(1, [](NetBuf* buf) { return PutEmptySub(buf, GETDAT_REQ); });
  EXPECT_EQ(dispatch(dats), 0);
  reply = replyFields();
  EXPECT_EQ(slotOf(peer_)->datFlag, 1);
  EXPECT_EQ(dispatch(dats), 0);
  reply = replyFields();
  const auto* none = std::get_if<std::unique_ptr<ItemList>>(&reply[1].value);
  EXPECT_TRUE(none == nullptr || *none == nullptr || (*none)->empty());
  const Bytes store = captured([](dbdom* d) {
    std::unique_ptr<Event> record = evnew();
    record->owner = 2;
    setbit(&record->readers, 0);
    wire::RemWriteDatPerms(d, record.get());
  });
  EXPECT_EQ(dispatch(store, other), 0);
  EXPECT_EQ(replyFields(other)[0].type, 209);
  EXPECT_EQ(slotOf(peer_)->datFlag, 0);
  EXPECT_EQ(dispatch(dats), 0);
  reply = replyFields();
  const auto* list = std::get_if<std::unique_ptr<ItemList>>(&reply[1].value);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(*list, nullptr);
  EXPECT_FALSE((*list)->empty());
}

TEST(SessionStampTest, DrawnStampsAreNeverMinusOneNorZero) {
  for (int i = 0; i < 1000; ++i) {
    const std::int32_t stamp = drawSessionStamp();
    ASSERT_GT(stamp, 0);
  }
}

// A delivery (129) from west of a meeting sam of south is in: this server
// knows none of south's users yet (it has a record of south, no copy of
// its users). The item is left out, and that is logged once, naming him: it
// was logged twice, the delivery read again after the weeks of its items.
TEST_F(DispatcherTest, ADeliveredItemLeftOutForAnUnknownUserOfADomainIsLoggedOnce) {
  prove();
  installUsers(client_, {"dave", "erin"});
  setwritedelay(db_, 900);
  dbdom* south = newdbdom("");
  setdbdomname(south, "south");
  ASSERT_EQ(finddbdom("south"), south);
  // The sender names sam of south.
  installUsers(south, {"sam"});
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  const Bytes request = captured([&](dbdom* d) {
    ItemList items;
    std::unique_ptr<Event> item = delivered("ferry", kWeek + 3600 * 3);
    std::unique_ptr<Event> sams = meeting("ferry", kWeek + 3600 * 3);
    sams->database = "south";
    sams->owner = -1;
    sams->invitees = usersOf({0});
    sams->head = item.get();
    item->nextCopy->nextCopy = std::move(sams);
    items.append(std::move(item));
    wire::RemPutUnfinishedEvents(d, "west", &items, week);
  });
  // Here, no copy of south's users.
  freenametabs(south);
  if (south->allUsers) freebits(south->allUsers.get());
  south->users.reset();
  LogCapture log;
  dispatch(request);
  const std::vector<MsgField> reply = replyFields();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply[0].type, 229) << describe(reply);
  EXPECT_EQ(tallro::testing::countOf(log.text(),
                                     "names sam of south, whom this server does not know yet"),
            1u)
      << log.text();
}

}  // namespace
}  // namespace tallro::server::testing
