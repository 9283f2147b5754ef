// tallrod as a process: start-up, its lock, the signals it takes, the files
// it re-reads while it runs, and a second server on the same database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/user_lists.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "server/server_main.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "store/week_layout.h"
#include "tests/server_process.h"

namespace tallro::systest {
namespace {

constexpr const char* kLock = "db/database/locks/server1";
constexpr std::int32_t kWeek = 1700006400;  // a Wednesday in November 2023

bool exitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// The titles alice's week (from the day before kWeek, `days` days) holds as
// the server answers them; none on a failure.
std::optional<std::vector<std::string>> aliceWeek(dbdom* d, int days = 6) {
  UserSet users;
  setbit(&users, 0);
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + (days - 1) * 86400, 0, 0}};
  wire::ListAnswer answer =
      wire::RemGetEventsWith(d, users, week, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, 0);
  if (!answer.answered() || answer.value == nullptr) return std::nullopt;
  std::vector<std::string> titles;
  for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
    titles.push_back(e->title);
  return titles;
}

// Every regular file under `dir` whose text holds `needle`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_regular_file(ignored)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

// The lock file says that the server writes behind: the empty, read-only
// file of the formats while it runs with a write delay, none without one,
// and none once it stopped. A delay not given is 900 seconds, whether the
// file or only its line is missing.
TEST(ServerLifecycleTest, ItServesUntilSigtermThenStopsCleanlyAndReleasesItsLock) {
  struct Case {
    const char* name;
    const char* options;  // null: no server.opts
    bool lockFile;
  };
  const Case cases[] = {
      {"no options file (900)", nullptr, true},
      {"a write delay of 0", "writedelay: 0\n", false},
      {"a write delay", "writedelay: 60\n", true},
      {"an options file without the delay (900)", "checkinterval: 30\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationTree tree;
    if (c.options != nullptr)
      tree.writeOptions(c.options);
    else
      tree.removeOptions();
    ServerProcess server;
    ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    {
      ServerClient client(server, tree);
      std::string greeting;
      EXPECT_EQ(client.connect(&greeting), 0) << greeting;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(tree.path(kLock).c_str(), &st) == 0, c.lockFile);
    if (c.lockFile) {
      EXPECT_EQ(st.st_mode & 07777, 0400u);
      EXPECT_EQ(st.st_size, 0);
    }
    const int status = server.stop();
    EXPECT_TRUE(exitedWith(status, 0)) << status << "\n" << tree.serverLog();
    EXPECT_FALSE(tree.exists(kLock));
    EXPECT_NE(tree.serverLog().find("Server stopped"), std::string::npos) << tree.serverLog();
  }
}

TEST(ServerLifecycleTest, SigtermWritesTheChangesTheWriteDelayHeld) {
  InstallationTree tree;
  // Nothing reaches the week files on its own while the test runs.
  tree.writeOptions("writedelay: 3600\n");
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    added.append(meeting("held back", kWeek + 3600));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
    EXPECT_EQ(aliceWeek(client.db()), std::vector<std::string>{"held back"});
  }
  EXPECT_TRUE(filesHolding(tree.path("db/database/events"), "held back").empty());
  EXPECT_TRUE(exitedWith(server.stop(), 0)) << tree.serverLog();
  EXPECT_FALSE(filesHolding(tree.path("db/database/events"), "held back").empty());
  EXPECT_FALSE(tree.exists(kLock));

  // A new server on the tree reads the meeting back from the files.
  ServerProcess again;
  ASSERT_TRUE(again.startOnFreeOffset(tree)) << tree.serverLog();
  ServerClient client(again, tree);
  ASSERT_EQ(client.connect(), 0);
  EXPECT_EQ(aliceWeek(client.db()), std::vector<std::string>{"held back"});
}

// After a write-behind flush has run, the changes answered since (into the
// week it wrote and into another) are still held back by the write delay: a
// SIGTERM right after them writes them, and a new server reads them all back.
TEST(ServerLifecycleTest, SigtermAfterAWriteBehindFlushWritesEveryChangeAnsweredSince) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 2\n");
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const std::string events = tree.path("db/database/events");
  const std::vector<std::string> all = {"flushed", "same week", "next week"};
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList first;
    first.append(meeting(all[0], kWeek + 3600));
    ASSERT_EQ(wire::RemDbChange(client.db(), &first, nullptr, 0), 0);
    ASSERT_TRUE(waitFor([&] { return !filesHolding(events, all[0]).empty(); })) << tree.serverLog();

    ItemList later;
    later.append(meeting(all[1], kWeek + 7200));
    later.append(meeting(all[2], kWeek + 7 * 86400));
    ASSERT_EQ(wire::RemDbChange(client.db(), &later, nullptr, 0), 0);
  }
  EXPECT_TRUE(exitedWith(server.stop(), 0)) << tree.serverLog();
  for (const std::string& title : all)
    EXPECT_FALSE(filesHolding(events, title).empty()) << title << "\n" << tree.serverLog();

  ServerProcess again;
  ASSERT_TRUE(again.startOnFreeOffset(tree)) << tree.serverLog();
  ServerClient client(again, tree);
  ASSERT_EQ(client.connect(), 0);
  EXPECT_EQ(aliceWeek(client.db(), 13), all);
}

// A week whose file can never be written (a directory stands where its
// temporary goes): a SIGTERM still writes the changes of every other week,
// and the stop ends.
TEST(ServerLifecycleTest, SigtermWritesEveryWeekButOneThatCannotBeWritten) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 3600\n");
  const std::int32_t blockedWeek = weekOfTime(kWeek + 7 * 86400);
  const std::string blocked = "db/database/events/" + hexPathPart(halfYearOfWeek(blockedWeek)) +
                              "/" + hexPathPart(blockedWeek) + "TMP";
  std::filesystem::create_directories(tree.path(blocked + "/in the way"));
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const std::string events = tree.path("db/database/events");
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList saved;
    saved.append(meeting("saved", kWeek + 3600));
    ASSERT_EQ(wire::RemDbChange(client.db(), &saved, nullptr, 0), 0);
    ItemList lost;
    lost.append(meeting("blocked", kWeek + 7 * 86400));
    ASSERT_EQ(wire::RemDbChange(client.db(), &lost, nullptr, 0), 0);
  }
  const int status = server.stop();
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "the stop hangs\n" << tree.serverLog();
  EXPECT_NE(tree.serverLog().find("could not be written"), std::string::npos) << tree.serverLog();
  EXPECT_FALSE(filesHolding(events, "saved").empty()) << tree.serverLog();
  EXPECT_FALSE(tree.exists("db/database/events/flush.list"));
}

// The week file of `time`, relative to the tree's root, and its name in a
// commit record.
std::string listedWeekOf(std::int32_t time) {
  const std::int32_t week = weekOfTime(time);
  return hexPathPart(halfYearOfWeek(week)) + "/" + hexPathPart(week);
}
std::string weekFileOf(std::int32_t time) { return "db/database/events/" + listedWeekOf(time); }

// Adds a meeting `title` in kWeek and one in the week after through a server
// of its own, stopped again.
void addToBothWeeks(const InstallationTree& tree, const std::string& title) {
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    added.append(meeting(title, kWeek + 3600));
    added.append(meeting(title, kWeek + 7 * 86400 + 3600));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree.serverLog();
  }
  ASSERT_TRUE(exitedWith(server.stop(), 0)) << tree.serverLog();
}

// tallrod -finishFlush after a flush of two weeks cut once its commit record
// was written: it does what a start does with the record, then exits with a
// status that says whether one still stands, without serving and without
// touching the log that holds the last server's lines.
TEST(ServerLifecycleTest, FinishFlushFinishesAStandingRecordAndExitsWithoutServing) {
  struct Case {
    const char* name;
    const char* record;  // null: none; "WEEKS": the record naming both weeks
    int tmps;            // of the two weeks, how many still wait at their TMP
    const char* said;    // on its standard error
    bool installed;      // the weeks hold the new texts afterwards
  };
  const Case cases[] = {
      {"both weeks to install", "WEEKS", 2, "of a flush cut short", true},
      {"one week to install", "WEEKS", 1, "of a flush cut short", true},
      {"both installed before the cut: only the record goes", "WEEKS", 0, " finished", true},
      {"no record", nullptr, 0, "No commit record stands", true},
      {"a record that names no week", "garbage\n", 2, "set aside as", false},
  };
  const std::string list = "db/database/events/flush.list";
  const std::string first = weekFileOf(kWeek + 3600);
  const std::string second = weekFileOf(kWeek + 7 * 86400 + 3600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationTree tree;
    addToBothWeeks(tree, "old");
    const std::string oldFirst = tree.readFile(first);
    const std::string oldSecond = tree.readFile(second);
    addToBothWeeks(tree, "new");
    // The cut: the weeks not installed yet hold their old texts, their new
    // ones at the TMP names.
    const std::string* olds[] = {&oldFirst, &oldSecond};
    const std::string weeks[] = {first, second};
    for (int i = 0; i < c.tmps; ++i) {
      std::filesystem::rename(tree.path(weeks[i]), tree.path(weeks[i] + "TMP"));
      tree.writeFile(weeks[i], *olds[i]);
    }
    if (c.record != nullptr)
      tree.writeFile(list, std::string(c.record) == "WEEKS"
                               ? listedWeekOf(kWeek) + "\n" + listedWeekOf(kWeek + 7 * 86400) + "\n"
                               : c.record);
    tree.writeFile("db/database/server/server.log", "the last server's lines\n");

    ServerProcess finisher;
    ASSERT_TRUE(finisher.launch(tree, pickFreeOffset(), {"-finishFlush"}));
    const std::optional<int> status = finisher.waitExit(kStopLimit);
    EXPECT_TRUE(exitedWith(status, 0)) << (status ? *status : -1) << "\n" << tree.earlyOutput();
    EXPECT_NE(tree.earlyOutput().find(c.said), std::string::npos) << tree.earlyOutput();
    EXPECT_EQ(tree.serverLog(), "the last server's lines\n");
    EXPECT_FALSE(tree.exists(list));
    EXPECT_FALSE(tree.exists(kLock)) << "a run that serves nothing writes nothing behind";
    // A TMP no record names is a failed write's, left while it is young.
    EXPECT_EQ(tree.exists(first + "TMP"), !c.installed);
    EXPECT_EQ(tree.earlyOutput().find("left the temporary file") != std::string::npos, !c.installed)
        << tree.earlyOutput();

    ServerProcess server;
    ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    std::optional<std::vector<std::string>> titles = aliceWeek(client.db(), 13);
    ASSERT_TRUE(titles.has_value()) << tree.serverLog();
    std::sort(titles->begin(), titles->end());
    const std::vector<std::string> want = c.installed
                                              ? std::vector<std::string>{"new", "new", "old", "old"}
                                              : std::vector<std::string>{"old", "old"};
    EXPECT_EQ(*titles, want);
  }
}

// A database a server runs on is not touched by -finishFlush.
TEST(ServerLifecycleTest, FinishFlushOnADatabaseServedAlreadyIsRefused) {
  InstallationTree tree;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const std::string logBefore = tree.serverLog();
  ServerProcess finisher;
  ASSERT_TRUE(finisher.launch(tree, pickFreeOffset(), {"-finishFlush"}));
  const std::optional<int> status = finisher.waitExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, server::EXIT_ALREADY_SERVED)) << (status ? *status : -1);
  EXPECT_EQ(tree.serverLog().substr(0, logBefore.size()), logBefore);
  ServerClient client(server, tree);
  EXPECT_EQ(client.connect(), 0);
  EXPECT_TRUE(exitedWith(server.stop(), 0)) << tree.serverLog();
}

// Items moved between four weeks in one change each time, the server killed
// at a random moment of its write-behind: the next server shows every item
// once, in one of its weeks.
TEST(ServerLifecycleTest, AServerKilledWhileItFlushesMovedItemsKeepsEachItemOnce) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 1\n");
  const std::vector<std::string> titles = {"first", "second", "third", "fourth"};
  constexpr std::int32_t kWeekSeconds = 7 * 86400;
  unsigned seed = static_cast<unsigned>(::getpid());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ServerProcess server;
    ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    UserSet users;
    setbit(&users, 0);
    const TimeRange span{{kWeek - 86400, 0, 0}, {kWeek + 27 * 86400, 0, 0}};
    wire::ListAnswer answer = wire::RemGetEventsWith(client.db(), users, span, ITEM_ANY, nullptr,
                                                     wire::NO_CACHE_STAMP, 0);
    ASSERT_TRUE(answer.answered() && answer.value != nullptr) << tree.serverLog();
    std::vector<std::string> found;
    for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e))
      found.push_back(e->title);
    std::sort(found.begin(), found.end());
    if (round == 0) {
      ASSERT_TRUE(found.empty());
      ItemList added;
      for (std::size_t i = 0; i < titles.size(); ++i)
        added.append(
            meeting(titles[i], kWeek + 3600 + static_cast<std::int32_t>(i) * kWeekSeconds));
      ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
      // Written before the first kill: the write-behind may lose what it
      // holds, never what it wrote.
      for (const std::string& title : titles)
        ASSERT_TRUE(waitFor([&] {
          return !filesHolding(tree.path("db/database/events"), title).empty();
        })) << tree.serverLog();
    } else {
      std::vector<std::string> expected = titles;
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(found, expected) << tree.serverLog();
      // Each item one week on, the last back to the first, in one change.
      ItemList added;
      ItemList removed;
      for (const Event* e = answer.value->first(); e != nullptr; e = answer.value->next(e)) {
        std::unique_ptr<Event> moved = evdup(e);
        const std::int32_t step = e->start.seconds >= kWeek + 3 * kWeekSeconds ? -3 : 1;
        moved->start.seconds += step * kWeekSeconds;
        moved->end.seconds += step * kWeekSeconds;
        added.append(std::move(moved));
        removed.append(evdup(e));
      }
      ASSERT_EQ(wire::RemDbChange(client.db(), &added, &removed, 0), 0) << tree.serverLog();
    }
    ::usleep(static_cast<useconds_t>(500000 + ::rand_r(&seed) % 2000000));
    ASSERT_TRUE(server.signal(SIGKILL));
    ASSERT_TRUE(server.waitExit(kStopLimit).has_value());
  }
}

TEST(ServerLifecycleTest, SighupDumpsTheStateIntoTheLogAndTheServerKeepsServing) {
  InstallationTree tree;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  ServerClient client(server, tree);
  ASSERT_EQ(client.connect(), 0);
  ASSERT_TRUE(aliceWeek(client.db()).has_value());
  ASSERT_TRUE(server.signal(SIGHUP));
  // The statistics so far, then one entry per open connection.
  EXPECT_TRUE(waitFor([&] {
    const std::string log = tree.serverLog();
    const std::size_t dump = log.find("dumping state info at ");
    return dump != std::string::npos &&
           log.find("  GETEVNT_REQ:hits: 1\t", dump) != std::string::npos &&
           log.find("addr: 127.0.0.1\n", dump) != std::string::npos;
  })) << tree.serverLog();
  EXPECT_TRUE(aliceWeek(client.db()).has_value());
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(exitedWith(server.stop(), 0)) << tree.serverLog();
}

TEST(ServerLifecycleTest, SigquitWritesTheHeldChangesAndTheWriteDelayHoldsLaterOnes) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 3600\n");
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const std::string events = tree.path("db/database/events");
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    added.append(meeting("forced out", kWeek + 3600));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
    EXPECT_TRUE(filesHolding(events, "forced out").empty());

    ASSERT_TRUE(server.signal(SIGQUIT));
    EXPECT_TRUE(waitFor([&] { return !filesHolding(events, "forced out").empty(); }))
        << tree.serverLog();
    EXPECT_TRUE(server.running());

    ItemList later;
    later.append(meeting("held again", kWeek + 7200));
    ASSERT_EQ(wire::RemDbChange(client.db(), &later, nullptr, 0), 0);
    EXPECT_TRUE(filesHolding(events, "held again").empty());
  }
  EXPECT_TRUE(exitedWith(server.stop(), 0)) << tree.serverLog();
  EXPECT_FALSE(filesHolding(events, "held again").empty());
  EXPECT_NE(tree.serverLog().find("caught SIGTERM; stopping server"), std::string::npos)
      << tree.serverLog();
}

void secondServerIsRefused(bool writesBehind);

// Refused whether or not the running server writes behind (and so keeps its
// lock file).
// The seam that holds the router's exchanges is the test build's alone: the
// program as shipped refuses to start with it and says why; the test build
// serves with it.
TEST(ServerLifecycleTest, OnlyTheTestBuildTakesTheRouterStepsSeam) {
  struct Case {
    const char* name;
    DaemonProgram program;
    bool served;
  };
  const Case cases[] = {{"as shipped", tallrodProgram(), false},
                        {"the test build", tallrodTestBuildProgram(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationTree tree;
    ServerProcess server(c.program);
    const std::vector<std::string> steps = {"-routerSteps", tree.path("router-steps")};
    if (c.served) {
      ASSERT_TRUE(server.start(tree, pickFreeOffset(), steps)) << tree.earlyOutput();
      ServerClient client(server, tree);
      EXPECT_EQ(client.connect(), 0);
      EXPECT_TRUE(exitedWith(server.stop(), 0)) << tree.serverLog();
      continue;
    }
    ASSERT_TRUE(server.launch(tree, pickFreeOffset(), steps));
    const std::optional<int> status = server.waitExit(kStopLimit);
    EXPECT_TRUE(exitedWith(status, server::EXIT_BAD_ARGUMENTS)) << (status ? *status : -1);
    const std::string said = tree.earlyOutput() + tree.serverLog();
    EXPECT_NE(said.find("-routerSteps (a test option: this tallrod is not a test build)"),
              std::string::npos)
        << said;
  }
}

TEST(ServerLifecycleTest, ASecondServerOnTheSameDatabaseRefusesToStart) {
  for (const bool writesBehind : {false, true}) {
    SCOPED_TRACE(writesBehind ? "writes behind" : "writes at once");
    secondServerIsRefused(writesBehind);
  }
}

void secondServerIsRefused(bool writesBehind) {
  InstallationTree tree;
  if (writesBehind) tree.writeOptions("writedelay: 60\n");
  ServerProcess first;
  ASSERT_TRUE(first.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const std::string logBefore = tree.serverLog();

  ServerProcess second;
  ASSERT_TRUE(second.launch(tree, pickFreeOffset()));
  const std::optional<int> status = second.waitExit(kStopLimit);
  EXPECT_TRUE(exitedWith(status, server::EXIT_ALREADY_SERVED)) << (status ? *status : -1) << "\n"
                                                               << tree.earlyOutput();
  EXPECT_NE(tree.earlyOutput().find("already served"), std::string::npos) << tree.earlyOutput();

  // The running server lost nothing: its lock file, its log, its service.
  EXPECT_EQ(tree.exists(kLock), writesBehind);
  EXPECT_EQ(tree.serverLog().substr(0, logBefore.size()), logBefore);
  EXPECT_EQ(tree.serverLog().find("already served"), std::string::npos);
  ServerClient client(first, tree);
  EXPECT_EQ(client.connect(), 0);
  EXPECT_TRUE(exitedWith(first.stop(), 0)) << tree.serverLog();
}

}  // namespace
}  // namespace tallro::systest
