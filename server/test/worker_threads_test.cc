#include "server/worker_threads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/client_exchange.h"
#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "protocol/transport.h"
#include "runtime/hooks.h"
#include "runtime/time_value.h"
#include "server/connections.h"
#include "server/dispatcher.h"
#include "server/request_stats.h"
#include "server/server_hooks.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "server/test/connection_fixture.h"
#include "server/test/server_site.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_record.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/request_capture.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scripted_server.h"

namespace tallro::server::testing {
namespace {

using tallro::testing::Bytes;
using tallro::testing::LogCapture;
using tallro::testing::ScopedHooks;

constexpr std::int32_t kStamp = 424242;
constexpr std::int32_t kWeek = 1700006400;  // a Wednesday in November 2023

ProgramHooks threadsOn() {
  ProgramHooks hooks = serverHooks();
  hooks.threadsEnabled = [] { return 1; };
  return hooks;
}

// Polls `done` for up to ten seconds of real time: the worker threads run on
// their own schedule.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

void setClientThreadsOption(const char* text) {
  FindOption(serverOptions(), "maxClientThreads")->value = text;
  markServerOptionsLoaded();
}

// The served database of a site, with three users; the connection table and
// a listener on a free port of 127.0.0.1. Each test stops what it started.
class WorkerThreadsTest : public ::testing::Test {
 protected:
  WorkerThreadsTest() {
    std::signal(SIGPIPE, SIG_IGN);
    installRemoteCalls(tallro::testing::bufferCalls());
    db_ = site_.database();
    setdbdomname(db_, "main");
    std::unique_ptr<UserList> list = NewUserList();
    for (const char* name : {"alice", "bob", "carol"})
      NewUlistEntry(db_, list.get(), name, name, "", name, 0, -1);
    db_->newUsers = std::move(list);
    {
      CurrentDomainScope scope(db_);
      EffectUserChanges(db_, db_);
    }
    setserverdb(db_, kStamp);
    clearServerStop();
    initConnectionTable();
    setListenPortForTests(0);
    openListener("127.0.0.1");
    initRequestStats();
  }
  ~WorkerThreadsTest() override {
    shutdownReceiver();
    cancelWorkers();
    setClientReaderHandlerForTesting(nullptr);
    failThreadStartsForTesting(0);
    closeAllConnections();
    closeListener();
    setListenPortForTests(-1);
    setRequestHandler(nullptr);
    clearServerStop();
    for (int fd : peers_) ::close(fd);
  }

  // A client connected and accepted by a turn of the loop on this thread;
  // its reads give up after 5 seconds. The server's slot is proven.
  int connectPeer() {
    const int fd = loopbackClient(listenerPort(), 5);
    const int count = openConnectionCount();
    for (int turn = 0; turn < 3 && openConnectionCount() == count; ++turn) getInput(db_);
    EXPECT_EQ(openConnectionCount(), count + 1);
    for (int i = 0; i < slotsInUse(); ++i) connectionSlot(i)->proven = 1;
    peers_.push_back(fd);
    return fd;
  }

  // The bytes of a request a client call writes (sent to a scripted server).
  Bytes captured(const std::function<void(dbdom*)>& call) {
    dbdom* client = newdbdom("");
    setdbdomname(client, "west");
    db_->kind = DBDOM_OTHER;
    Bytes request = tallro::testing::captureRequest(client, call, kStamp);
    db_->kind = DBDOM_SERVED;
    initdbdoms(db_);
    EXPECT_FALSE(request.empty());
    return request;
  }

  static void sendAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

  void storeMeeting(const std::string& title, std::int32_t start, std::initializer_list<int> who) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->id = start % 100000;
    e->owner = 0;
    e->type = 0;
    for (int id : who) setbit(&e->invitees, id);
    e->start = {start, 0, 0};
    e->end = {start + 3600, 0, 0};
    e->created = 1690000000;
    e->modified = 1690000000;
    ItemList added;
    added.append(std::move(e));
    ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_PLAIN), 0);
  }

  // Worker threads on until the fixture has stopped them.
  void turnThreadsOn() { hooks_.emplace(threadsOn()); }

  ServerSite site_;
  std::optional<ScopedHooks> hooks_;
  dbdom* db_ = nullptr;
  std::vector<int> peers_;
};

// What the readers of the tests' own handler saw, in order.
struct Served {
  std::mutex mutex;
  std::vector<int> fds;
  std::vector<std::thread::id> threads;
};
Served& served() {
  static Served s;
  return s;
}
int recordingHandler(dbdom*, NetBuf*, int fd) {
  std::lock_guard<std::mutex> lock(served().mutex);
  served().fds.push_back(fd);
  served().threads.push_back(std::this_thread::get_id());
  return 0;
}
void forgetServed() {
  std::lock_guard<std::mutex> lock(served().mutex);
  served().fds.clear();
  served().threads.clear();
}
std::vector<int> servedFds() {
  std::lock_guard<std::mutex> lock(served().mutex);
  return served().fds;
}

TEST_F(WorkerThreadsTest, SingleThreadModeIsTheDefault) {
  ScopedHooks hooks(serverHooks());
  EXPECT_EQ(threadsEnabled(), 0);
  EXPECT_EQ(workerThreadsOn(), 0);
  initWorkerThreads();
  // Nothing starts and nothing is handed to a thread.
  EXPECT_EQ(startEssentialThreads(db_), 0);
  EXPECT_EQ(receiveThreadRunning(), 0);
  EXPECT_EQ(clientReaderCount(), 0);
  EXPECT_EQ(startWriteFlushThread(db_), -1);
  EXPECT_EQ(startRemoteReader(db_), -1);
  EXPECT_EQ(writeFlushesInProgress(), 0);
  EXPECT_EQ(remoteReadsInProgress(), 0);
  EXPECT_EQ(receiveWaitMs(4000), 4000);

  // A complete message is served by the loop's own thread, the slot never busy.
  forgetServed();
  setRequestHandler(recordingHandler);
  const int peer = connectPeer();
  ConnSlot* slot = connectionSlot(0);
  EXPECT_EQ(queueClient(slot), -1);
  sendAll(peer, captured([](dbdom* d) { wire::RemGetUsers(d, nullptr); }));
  for (int turn = 0; turn < 3 && servedFds().empty(); ++turn) getInput(db_);
  ASSERT_EQ(servedFds().size(), 1u);
  EXPECT_EQ(served().threads.front(), std::this_thread::get_id());
  EXPECT_EQ(slot->busy, 0);
  EXPECT_EQ(clientReaderCount(), 0);
}

TEST_F(WorkerThreadsTest, PoolStartsAndStopsCleanly) {
  turnThreadsOn();
  setClientThreadsOption("0");
  initWorkerThreads();
  LogCapture log;
  ASSERT_EQ(startEssentialThreads(db_), 0);
  EXPECT_EQ(receiveThreadRunning(), 1);
  EXPECT_EQ(clientReaderCount(), 1);

  shutdownReceiver();
  EXPECT_EQ(receiveThreadRunning(), 0);
  cancelWorkers();
  EXPECT_EQ(clientReaderCount(), 0);
  EXPECT_EQ(log.text().find("canceling recv thread"), std::string::npos);

  // Started again after a stop, the stop condition ends the whole run.
  clearServerStop();
  initWorkerThreads();
  std::thread stopper([] {
    eventually([] { return receiveThreadRunning() == 1; });
    signalStopCondition();
  });
  EXPECT_EQ(runWorkerThreads(db_), 0);
  stopper.join();
  EXPECT_EQ(receiveThreadRunning(), 0);
  EXPECT_EQ(clientReaderCount(), 0);
}

TEST_F(WorkerThreadsTest, ThreadsThatCannotStartLeaveNothingRunning) {
  turnThreadsOn();
  setClientThreadsOption("0");
  initWorkerThreads();
  struct Case {
    const char* name;
    int startsFirst;  // thread starts that succeed before the failure
    const char* logged;
  };
  const Case cases[] = {
      {"receive thread", 0, "cannot start the receive thread"},
      {"first client reader", 1, "cannot start first client thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearServerStop();
    LogCapture log;
    failThreadStartsForTesting(EAGAIN, c.startsFirst);
    EXPECT_EQ(runWorkerThreads(db_), -1);
    failThreadStartsForTesting(0);
    EXPECT_NE(log.text().find(c.logged), std::string::npos);
    EXPECT_NE(log.text().find("cannot start essential threads"), std::string::npos);
    EXPECT_EQ(receiveThreadRunning(), 0);
    EXPECT_EQ(clientReaderCount(), 0);
  }
}

TEST_F(WorkerThreadsTest, ReadersServeQueuedSlotsInQueueOrder) {
  turnThreadsOn();
  struct Case {
    const char* option;
    int readers;  // at most
  };
  const Case cases[] = {{"0", 1}, {"5", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    resetServerOptionsForTesting();
    setClientThreadsOption(c.option);
    initWorkerThreads();
    forgetServed();
    setClientReaderHandlerForTesting(recordingHandler);
    // Slots standing for connections: the handler only records them.
    std::vector<int> queued;
    {
      ConnectionTableTurn turn;
      for (int i = 0; i < 6; ++i) {
        ConnSlot* slot = connectionSlot(100 + i);
        slot->fd = 900 + i;
        queued.push_back(slot->fd);
        handToClientReader(slot);
        EXPECT_EQ(slotBusy(slot), 1);
      }
    }
    EXPECT_GE(clientReaderCount(), 1);
    EXPECT_LE(clientReaderCount(), c.readers);
    ASSERT_TRUE(eventually([] { return servedFds().size() == 6; }));
    for (int i = 0; i < 6; ++i) {
      ConnSlot* slot = connectionSlot(100 + i);
      EXPECT_TRUE(eventually([slot] { return slotBusy(slot) == 0; }));
      EXPECT_NE(slot->lastIoTime, TIME_UNSET);
    }
    std::vector<int> seen = servedFds();
    if (c.readers == 1) {
      EXPECT_EQ(seen, queued);  // one reader takes them first come, first served
    } else {
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, queued);  // each exactly once
    }
    cancelWorkers();
    EXPECT_EQ(queueClient(connectionSlot(100)), -1);  // a stopped pool takes nothing
    for (int i = 0; i < 6; ++i) connectionSlot(100 + i)->fd = -1;
  }
}

TEST_F(WorkerThreadsTest, BusySlotIsClosedWhenItsReaderGivesItBack) {
  turnThreadsOn();
  const int peer = connectPeer();
  ConnSlot* slot = connectionSlot(0);
  const int fd = slot->fd;
  {
    ConnectionTableTurn turn;
    setSlotBusy(slot, 1);
    shutdownConnection(slot);  // as an eviction would, while a reader serves it
  }
  EXPECT_EQ(slot->fd, fd);
  EXPECT_EQ(slot->closeWhenServed, 1);
  EXPECT_EQ(waitForClientReader(slot, 0), -1);

  setClientThreadsOption("0");
  initWorkerThreads();
  forgetServed();
  setClientReaderHandlerForTesting(recordingHandler);
  ASSERT_EQ(queueClient(slot), 0);
  // The reader closes it in its turn at the table.
  EXPECT_TRUE(eventually([slot] {
    ConnectionTableTurn turn;
    return slot->fd == -1;
  }));
  EXPECT_EQ(servedFds(), std::vector<int>{fd});
  char byte;
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);  // the peer sees the close
}

TEST_F(WorkerThreadsTest, WriterFlushesAndReportsItsResult) {
  turnThreadsOn();
  initWorkerThreads();
  setwritedelay(db_, 600);
  storeMeeting("planning", kWeek, {0, 1});
  ASSERT_NE(db_->lastChange, TIME_UNSET);

  LogCapture log;
  ASSERT_EQ(startWriteFlushThread(db_), 0);
  // Until its result is taken the flush counts as in progress: a second one waits.
  EXPECT_EQ(startWriteFlushThread(db_), -1);
  EXPECT_NE(log.text().find("startWriteFlushThread: flush in progress"), std::string::npos);
  ASSERT_TRUE(eventually([] { return writeFlushesPending() == 0; }));
  EXPECT_EQ(writeFlushesInProgress(), 1);
  checkWriteFlushResult();
  EXPECT_EQ(writeFlushesInProgress(), 0);
  EXPECT_EQ(writerStartTime(), TIME_UNSET);
  EXPECT_EQ(db_->lastChange, TIME_UNSET);  // nothing left to write
  EXPECT_EQ(log.text().find("write flush failed"), std::string::npos);

  // A flush that fails is reported when its result is taken.
  storeMeeting("review", kWeek + 7200, {2});
  {
    SystemCalls calls;
    calls.write = [](int, const void*, size_t) -> ssize_t {
      return tallro::testing::failWith(ENOSPC);
    };
    tallro::testing::ScopedSystemCalls full(calls);
    ASSERT_EQ(startWriteFlushThread(db_), 0);
    ASSERT_TRUE(eventually([] { return writeFlushesPending() == 0; }));
  }
  checkWriteFlushResult();
  EXPECT_EQ(writeFlushesInProgress(), 0);
  EXPECT_NE(log.text().find("checkWriteFlushResult: write flush failed ("), std::string::npos);
  EXPECT_NE(db_->lastChange, TIME_UNSET);  // still to be written
}

TEST_F(WorkerThreadsTest, RemoteReaderContactsAndIsIdleAgain) {
  turnThreadsOn();
  initWorkerThreads();
  ASSERT_EQ(startRemoteReader(db_), 0);
  ASSERT_TRUE(eventually([] { return remoteReadsPending() == 0; }));
  EXPECT_EQ(remoteReadsInProgress(), 1);
  checkReadRemoteState();
  EXPECT_EQ(remoteReadsInProgress(), 0);
  ASSERT_EQ(startRemoteReader(db_), 0);  // the same worker takes the next
  ASSERT_TRUE(eventually([] { return remoteReadsPending() == 0; }));
  checkReadRemoteState();
  EXPECT_EQ(remoteReadsInProgress(), 0);
}

TEST_F(WorkerThreadsTest, ConcurrentFetchesAnswerAsSingleThreaded) {
  storeMeeting("standup", kWeek, {0, 1});
  storeMeeting("one to one", kWeek + 86400, {1, 2});
  storeMeeting("all hands", kWeek + 2 * 86400, {0, 1, 2});
  setRequestHandler(dispatchRequest);
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  const std::vector<std::vector<int>> askers = {{0}, {1}, {2}, {0, 1, 2}};
  std::vector<Bytes> requests;
  for (const std::vector<int>& ids : askers) {
    requests.push_back(captured([&](dbdom* d) {
      UserSet users;
      for (int id : ids) setbit(&users, id);
      wire::RemGetEventsWith(d, users, week, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, -1);
    }));
  }
  std::vector<int> peers;
  for (std::size_t i = 0; i < requests.size(); ++i) peers.push_back(connectPeer());

  // Single-threaded: one request after the other, served by the loop.
  std::vector<Bytes> expected;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    sendAll(peers[i], requests[i]);
    getInput(db_);
    expected.push_back(readMessage(peers[i]));
    ASSERT_FALSE(expected.back().empty());
  }
  EXPECT_NE(expected[0], expected[2]);

  // The same fetches from every client at once, served by the readers.
  turnThreadsOn();
  setClientThreadsOption("5");
  initWorkerThreads();
  ASSERT_EQ(startEssentialThreads(db_), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t i = 0; i < peers.size(); ++i) sendAll(peers[i], requests[i]);
    for (std::size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(readMessage(peers[i]), expected[i]);
  }
  shutdownReceiver();
  cancelWorkers();
  EXPECT_EQ(openConnectionCount(), 0);  // the receive loop closed them when it stopped
}

// Every week file of the served database as it is on disk now: what a kill
// of the server would leave (a text still being written does not count).
std::string weekFilesOnDisk() {
  std::string text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("db/database/events")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("TMP") || name.ends_with("BAD")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// The first sub-message's type of a whole message (-1 for none).
int replyCode(const Bytes& message) {
  if (message.size() < 2 * MSG_HEADER_SIZE) return -1;
  return message[MSG_HEADER_SIZE] << 8 | message[MSG_HEADER_SIZE + 1];
}

// The sending router clears its marks on the answer to a delivery: with the
// writer thread behind the readers, and a disk slow to sync, the answer
// still leaves only once the weeks the delivery changed are on disk (what a
// kill right after it leaves). A week that cannot be written is answered so
// too, with the answer that says so (the dispatcher's tests read it), so that
// the marks stay.
TEST_F(WorkerThreadsTest, ADeliveryIsAnsweredOnlyOnceItIsOnDisk) {
  turnThreadsOn();
  setClientThreadsOption("5");
  initWorkerThreads();
  setwritedelay(db_, 0);  // every change is handed to the writer at once
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  struct Case {
    const char* title;
    bool failingSync;
  };
  const Case cases[] = {{"ferry written", false}, {"ferry not written", true}};
  const int peer = connectPeer();
  ASSERT_EQ(startEssentialThreads(db_), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const Bytes request = captured([&](dbdom* d) {
      // Dave of "west" invites alice: her copy comes first.
      std::unique_ptr<UserList> list = NewUserList();
      for (const char* name : {"dave", "erin"})
        NewUlistEntry(d, list.get(), name, name, "", name, 0, -1);
      d->newUsers = std::move(list);
      {
        CurrentDomainScope scope(d);
        EffectUserChanges(d, d);
      }
      std::unique_ptr<Event> item = evnew();
      item->title = c.title;
      item->id = c.failingSync ? 4712 : 4711;
      item->database = "main";
      item->owner = -1;
      item->start = {kWeek + 3600 * 3, 0, 0};
      item->end = {kWeek + 3600 * 4, 0, 0};
      item->created = 1690000000;
      item->modified = 1690000000;
      setbit(&item->invitees, 0);
      Event* west = evgetcopyname(item.get(), "west");
      west->owner = 0;
      setbit(&west->invitees, 0);
      ItemList items;
      items.append(std::move(item));
      wire::RemPutUnfinishedEvents(d, "west", &items, week);
    });
    SystemCalls calls;
    calls.fsync = [failing = c.failingSync](int fd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return failing ? tallro::testing::failWith(EIO) : ::fsync(fd);
    };
    Bytes reply;
    std::string disk;
    {
      tallro::testing::ScopedSystemCalls slowDisk(calls);
      sendAll(peer, request);
      reply = readMessage(peer);
      disk = weekFilesOnDisk();
    }
    EXPECT_EQ(replyCode(reply), 229);
    EXPECT_EQ(disk.find(c.title) != std::string::npos, !c.failingSync) << disk;
  }
  shutdownReceiver();
  cancelWorkers();
}

}  // namespace
}  // namespace tallro::server::testing
