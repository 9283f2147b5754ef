// tallrod as a process when a week cannot be written: the answer to a change
// tells what is kept, and a stop keeps what it cannot write where the
// operator finds it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/service_calls.h"
#include "server/server_main.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "store/week_commit.h"
#include "store/week_layout.h"
#include "tests/server_process.h"
#include "testsupport/text_counts.h"

namespace tallro::systest {
namespace {

constexpr std::int32_t kWeek = 1700006400;  // a Wednesday in November 2023
const std::int32_t kBlockedWeek = weekOfTime(kWeek + 7 * 86400);
const std::string kServerDir = "db/database/server";

// A directory where the week's new text goes: the week cannot be written
// while it stands (made with something in it).
std::string blockerOf(std::int32_t week) {
  return "db/database/events/" + hexPathPart(halfYearOfWeek(week)) + "/" + hexPathPart(week) +
         "TMP";
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The regular files under `dir` whose text holds `needle`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_regular_file(ignored) && fileText(it->path()).find(needle) != std::string::npos)
      found.push_back(it->path().string());
  }
  return found;
}

std::vector<std::string> rescueCopies(const InstallationTree& tree) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(tree.path(kServerDir)))
    if (entry.path().filename().string().starts_with("rescue-"))
      found.push_back(entry.path().string());
  return found;
}

// The week cannot be written at its stop: the server keeps its text in a
// rescue copy beside its own files, names the week's items in its log and on
// the standard error it was started with, and the next start tells of the
// copy without applying it.
TEST(ServerWriteFailuresTest, AStopThatCannotWriteAWeekKeepsARescueCopyAndSaysSo) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 3600\n");
  std::filesystem::create_directories(tree.path(blockerOf(kBlockedWeek) + "/in the way"));
  std::int32_t blockedId = 0;
  {
    ServerProcess server;
    ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    {
      ServerClient client(server, tree);
      ASSERT_EQ(client.connect(), 0);
      ItemList saved;
      saved.append(meeting("saved", kWeek + 3600));
      ASSERT_EQ(wire::RemDbChange(client.db(), &saved, nullptr, 0), 0);
      ItemList blocked;
      blocked.append(meeting("the blocked meeting", kWeek + 7 * 86400));
      blockedId = blocked.first()->id;
      ASSERT_EQ(wire::RemDbChange(client.db(), &blocked, nullptr, 0), 0);
    }
    const int status = server.stop();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "the stop hangs\n" << tree.serverLog();
    EXPECT_EQ(WEXITSTATUS(status), 1) << "a stop that lost a week says it did not";
  }
  const std::vector<std::string> copies = rescueCopies(tree);
  ASSERT_EQ(copies.size(), 1u) << tree.serverLog();
  const std::string& copy = copies.front();
  EXPECT_NE(copy.find(hexPathPart(kBlockedWeek)), std::string::npos) << copy;
  EXPECT_NE(fileText(copy).find("the blocked meeting"), std::string::npos);
  EXPECT_EQ(fileText(copy).find("saved"), std::string::npos) << "a week written needs no copy";

  const std::string named = std::to_string(blockedId) + " 'the blocked meeting'";
  const std::string copyName = std::filesystem::path(copy).filename().string();
  for (const auto& [where, text] :
       {std::pair{"the log", tree.serverLog()}, std::pair{"standard error", tree.earlyOutput()}}) {
    SCOPED_TRACE(where);
    EXPECT_NE(text.find(named), std::string::npos) << text;
    EXPECT_NE(text.find(copyName), std::string::npos) << text;
    EXPECT_NE(text.find("could not be written"), std::string::npos) << text;
    EXPECT_NE(text.find("Server stopped"), std::string::npos) << text;
  }

  // The next start names the copy and leaves the week as it is.
  const std::string events = tree.path("db/database/events");
  ServerProcess again;
  ASSERT_TRUE(again.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  EXPECT_TRUE(waitFor([&] { return tree.serverLog().find(copyName) != std::string::npos; }))
      << tree.serverLog();
  EXPECT_NE(tree.serverLog().find("not applied"), std::string::npos) << tree.serverLog();
  EXPECT_TRUE(filesHolding(events, "the blocked meeting").empty());
  again.stop();
}

// A write-behind flush that starts failing is told once, in the log and on
// the standard error the server was started with, with the week it keeps in
// memory; the flushes that try it again (each writes a later change of
// another week) log why once, not at every retry. Once the week can be
// written, the next flush says so, and the server goes on serving.
TEST(ServerWriteFailuresTest, AWriteBehindFlushThatStartsFailingIsToldAndSoIsItsEnd) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 1\n");
  const std::string blocker = tree.path(blockerOf(kBlockedWeek));
  std::filesystem::create_directories(blocker + "/in the way");
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList blocked;
    blocked.append(meeting("the blocked meeting", kWeek + 7 * 86400));
    ASSERT_EQ(wire::RemDbChange(client.db(), &blocked, nullptr, 0), 0);
  }
  const std::string failing = "flush: the write cache could not be written";
  const std::string week = hexPathPart(halfYearOfWeek(kBlockedWeek)) + "/" + hexPathPart(kBlockedWeek);
  EXPECT_TRUE(waitFor([&] { return tree.earlyOutput().find(failing) != std::string::npos; }))
      << tree.earlyOutput() << tree.serverLog();
  for (const auto& [where, text] :
       {std::pair{"the log", tree.serverLog()}, std::pair{"standard error", tree.earlyOutput()}}) {
    SCOPED_TRACE(where);
    EXPECT_NE(text.find("1 week(s) with 1 item(s) wait in memory"), std::string::npos) << text;
    EXPECT_NE(text.find(week), std::string::npos) << text;
  }
  for (int retry = 1; retry <= 2; ++retry) {
    SCOPED_TRACE(retry);
    const std::string title = "a later meeting " + std::to_string(retry);
    {
      ServerClient client(server, tree);
      ASSERT_EQ(client.connect(), 0);
      ItemList later;
      later.append(meeting(title, kWeek + (1 + retry) * 7 * 86400));
      ASSERT_EQ(wire::RemDbChange(client.db(), &later, nullptr, 0), 0);
    }
    EXPECT_TRUE(waitFor([&] {
      return !filesHolding(tree.path("db/database/events"), title).empty();
    })) << tree.serverLog();
  }

  std::filesystem::remove_all(blocker);
  const std::string passing = "flush: the write cache is written again";
  EXPECT_TRUE(waitFor([&] { return tree.earlyOutput().find(passing) != std::string::npos; }))
      << tree.earlyOutput() << tree.serverLog();
  EXPECT_FALSE(filesHolding(tree.path("db/database/events"), "the blocked meeting").empty());
  for (const auto& [where, text] :
       {std::pair{"the log", tree.serverLog()}, std::pair{"standard error", tree.earlyOutput()}}) {
    SCOPED_TRACE(where);
    EXPECT_EQ(testing::countOf(text, failing), 1u) << text;
    EXPECT_EQ(testing::countOf(text, passing), 1u) << text;
  }
  EXPECT_EQ(testing::countOf(tree.serverLog(), "tallyra: database write open failed:errno=21\n"),
            1u)
      << tree.serverLog();
  const int status = server.stop();
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "the stop hangs\n" << tree.serverLog();
  EXPECT_EQ(WEXITSTATUS(status), 0) << tree.serverLog();
}

// The week file of `week`, relative to the root.
std::string weekFileOf(std::int32_t week) {
  return "db/database/events/" + hexPathPart(halfYearOfWeek(week)) + "/" + hexPathPart(week);
}

// A folder sync that fails once a week text or the commit record was renamed
// into place: whether the disk holds the change is not known, and no later
// sync would tell. The server answers the change neither way (its client sees
// the connection close), names the weeks and items at stake, keeps their
// rescue copies and stops with status 110; the next start serves what the
// disk holds, whole: here every rename reached it.
TEST(ServerWriteFailuresTest, AFolderSyncThatFailsAfterARenameStopsTheServerWithoutAnAnswer) {
  struct Case {
    const char* name;
    const char* options;
    std::string renamed;  // a folder's syncs fail once a file is renamed to this name in it
    std::vector<std::int32_t> starts;  // of the items of the one change
    bool atStop;                       // written behind, by the stop's flush
  };
  const Case cases[] = {
      {"a change of one week written at once", "writedelay: 0\n", hexPathPart(kBlockedWeek),
       {kWeek + 7 * 86400}, false},
      {"a change of two weeks written at once, once its record is renamed", "writedelay: 0\n",
       FLUSH_LIST_NAME, {kWeek + 3600, kWeek + 7 * 86400}, false},
      {"a change written behind, by the stop", "writedelay: 3600\n", hexPathPart(kBlockedWeek),
       {kWeek + 7 * 86400}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationTree tree;
    tree.writeOptions(c.options);
    DaemonProgram program = tallrodTestBuildProgram();
    program.arguments.insert(program.arguments.end(), {"-failFolderSyncAfter", c.renamed});
    std::vector<std::string> named;  // "<id> '<title>'" of each item
    {
      ServerProcess server(program);
      ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
      {
        ServerClient client(server, tree);
        ASSERT_EQ(client.connect(), 0);
        ItemList change;
        for (const std::int32_t start : c.starts) {
          const std::string title = "at stake " + std::to_string(named.size());
          change.append(meeting(title, start));
          named.push_back(std::to_string(change.last()->id) + " '" + title + "'");
        }
        const int answer = wire::RemDbChange(client.db(), &change, nullptr, 0);
        if (c.atStop) {
          EXPECT_EQ(answer, 0) << tree.serverLog();
        } else {
          EXPECT_NE(answer, 0) << "answered as if the sync had worked\n" << tree.serverLog();
          // An error reply leaves the connection open: none came.
          EXPECT_LT(client.db()->socket, 0) << "answered failed\n" << tree.serverLog();
        }
      }
      const std::optional<int> status = c.atStop ? server.stop() : server.waitExit(kStopLimit);
      ASSERT_TRUE(status && *status != -1 && WIFEXITED(*status))
          << "the server goes on\n" << tree.serverLog();
      EXPECT_EQ(WEXITSTATUS(*status), server::EXIT_COMMIT_UNSYNCED) << tree.serverLog();
    }
    const std::string log = tree.serverLog();
    EXPECT_NE(log.find("not answered"), std::string::npos) << log;
    for (const std::string& item : named) EXPECT_NE(log.find(item), std::string::npos) << log;
    EXPECT_EQ(rescueCopies(tree).size(), c.starts.size()) << log;

    ServerProcess again;  // the program as shipped
    ASSERT_TRUE(again.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    const int status = again.stop();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << tree.serverLog();
    EXPECT_EQ(WEXITSTATUS(status), 0) << tree.serverLog();
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      const std::string week = weekFileOf(weekOfTime(c.starts[i]));
      EXPECT_EQ(testing::countOf(tree.readFile(week), "#T\tat stake " + std::to_string(i) + "\n"),
                1u)
          << week;
      EXPECT_FALSE(tree.exists(week + "TMP")) << week;
    }
    EXPECT_FALSE(tree.exists(std::string("db/database/events/") + FLUSH_LIST_NAME));
  }
}

// A commit record naming a week whose half-year folder is not there (taken
// away by hand, say): the week went with its folder, and a sync of it could
// only fail. The start finishes the record without it, says so and serves; a
// change of two weeks is stored as ever.
TEST(ServerWriteFailuresTest, ARecordNamingAWeekWithoutItsFolderIsFinishedAndTheServerStarts) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 0\n");
  const std::int32_t gone = weekOfTime(kWeek) + 53;
  ASSERT_NE(halfYearOfWeek(gone), halfYearOfWeek(kBlockedWeek));
  const std::string events = "db/database/events/";
  ASSERT_FALSE(tree.exists(events + hexPathPart(halfYearOfWeek(gone))));
  tree.writeFile(events + FLUSH_LIST_NAME,
                 hexPathPart(halfYearOfWeek(gone)) + "/" + hexPathPart(gone) + "\n");
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList change;
    change.append(meeting("first", kWeek + 3600));
    change.append(meeting("second", kWeek + 7 * 86400));
    EXPECT_EQ(wire::RemDbChange(client.db(), &change, nullptr, 0), 0) << tree.serverLog();
  }
  const int status = server.stop();
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "the stop hangs\n" << tree.serverLog();
  EXPECT_EQ(WEXITSTATUS(status), 0) << tree.serverLog();
  // Said before the log is open, or in it.
  const std::string log = tree.earlyOutput() + tree.serverLog();
  EXPECT_NE(log.find("whose folder is not there; its other weeks are installed"),
            std::string::npos)
      << log;
  EXPECT_FALSE(tree.exists(events + FLUSH_LIST_NAME));
  EXPECT_FALSE(tree.exists(events + FLUSH_LIST_ASIDE_NAME));
  EXPECT_EQ(testing::countOf(tree.readFile(weekFileOf(weekOfTime(kWeek))), "#T\tfirst\n"), 1u);
  EXPECT_EQ(testing::countOf(tree.readFile(weekFileOf(kBlockedWeek)), "#T\tsecond\n"), 1u);
}

// A folder sync that fails once a password or a right was renamed into place:
// answered done, a power cut could bring the old one back. The server answers
// neither way, names the file, keeps the rescue copy of a week its cache still
// holds and stops with status 110, as for a week.
TEST(ServerWriteFailuresTest, AFolderSyncThatFailsAfterAFileIsReplacedStopsTheServerUnanswered) {
  struct Case {
    const char* name;
    const char* file;  // the folder's syncs fail once a file is renamed to this name in it
    int (*change)(dbdom* d);
  };
  const Case cases[] = {
      {"a right given", "dat.perm",
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         record->owner = 0;
         setbit(&record->readers, 1);
         return wire::RemWriteDatPerms(d, record.get());
       }},
      {"a password changed", "userinfo",
       [](dbdom* d) { return wire::RemPutPasswdEntry(d, 0, "passwd", "a new secret", 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationTree tree;
    tree.writeOptions("writedelay: 3600\n");
    DaemonProgram program = tallrodTestBuildProgram();
    program.arguments.insert(program.arguments.end(), {"-failFolderSyncAfter", c.file});
    ServerProcess server(program);
    ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    {
      ServerClient client(server, tree);
      ASSERT_EQ(client.connect(), 0);
      ItemList cached;
      cached.append(meeting("held in the cache", kWeek + 3600));
      ASSERT_EQ(wire::RemDbChange(client.db(), &cached, nullptr, 0), 0) << tree.serverLog();
      EXPECT_NE(c.change(client.db()), 0) << "answered as if the sync had worked\n"
                                          << tree.serverLog();
      // An error reply leaves the connection open: none came.
      EXPECT_LT(client.db()->socket, 0) << "answered failed\n" << tree.serverLog();
    }
    const std::optional<int> status = server.waitExit(kStopLimit);
    ASSERT_TRUE(status && *status != -1 && WIFEXITED(*status))
        << "the server goes on\n" << tree.serverLog();
    EXPECT_EQ(WEXITSTATUS(*status), server::EXIT_COMMIT_UNSYNCED) << tree.serverLog();
    const std::string log = tree.serverLog();
    EXPECT_NE(log.find(std::string("/") + c.file + " was put in place"), std::string::npos) << log;
    EXPECT_NE(log.find("not answered"), std::string::npos) << log;
    const std::vector<std::string> copies = rescueCopies(tree);
    ASSERT_EQ(copies.size(), 1u) << log;
    EXPECT_NE(fileText(copies.front()).find("held in the cache"), std::string::npos);
  }
}

// Without a write delay a change its write did not store is answered failed
// and leaves nothing behind: once the week can be written again, neither a
// later change's write nor the stop writes it.
TEST(ServerWriteFailuresTest, AChangeAnsweredFailedIsNotWrittenLater) {
  InstallationTree tree;
  tree.writeOptions("writedelay: 0\n");
  std::filesystem::create_directories(tree.path(blockerOf(kBlockedWeek) + "/in the way"));
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList blocked;
    blocked.append(meeting("answered failed", kWeek + 7 * 86400));
    EXPECT_NE(wire::RemDbChange(client.db(), &blocked, nullptr, 0), 0);
    std::filesystem::remove_all(tree.path(blockerOf(kBlockedWeek)));
    ItemList later;
    later.append(meeting("written", kWeek + 7 * 86400 + 7200));
    EXPECT_EQ(wire::RemDbChange(client.db(), &later, nullptr, 0), 0);
  }
  const int status = server.stop();
  ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "the stop hangs\n" << tree.serverLog();
  const std::string events = tree.path("db/database/events");
  EXPECT_FALSE(filesHolding(events, "written").empty()) << tree.serverLog();
  EXPECT_TRUE(filesHolding(events, "answered failed").empty()) << tree.serverLog();
  EXPECT_TRUE(rescueCopies(tree).empty());
}

// The same change sent again (a client that saw no answer, or a failed one,
// sends it once more): however the first went, and with a restart between
// them, the week holds the item once.
TEST(ServerWriteFailuresTest, AChangeSentTwiceIsStoredOnce) {
  struct Case {
    const char* name;
    bool firstFails;  // the week cannot be written the first time
    bool restart;     // the server is started again between the two
  };
  const Case cases[] = {
      {"answered failed, then sent again once the week can be written", true, false},
      {"answered failed, then sent again to the next server", true, true},
      {"answered stored, then sent again", false, false},
      {"answered stored, then sent again to the next server", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationTree tree;
    tree.writeOptions("writedelay: 0\n");
    if (c.firstFails)
      std::filesystem::create_directories(tree.path(blockerOf(kBlockedWeek) + "/in the way"));
    const std::unique_ptr<Event> sent = meeting("sent twice", kWeek + 7 * 86400);
    auto send = [&](const ServerProcess& server) {
      ServerClient client(server, tree);
      EXPECT_EQ(client.connect(), 0);
      ItemList change;
      change.append(evdup(sent.get()));
      return wire::RemDbChange(client.db(), &change, nullptr, 0);
    };
    auto server = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server->startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    EXPECT_EQ(send(*server) != 0, c.firstFails) << tree.serverLog();
    std::filesystem::remove_all(tree.path(blockerOf(kBlockedWeek)));
    if (c.restart) {
      ASSERT_TRUE(WIFEXITED(server->stop())) << tree.serverLog();
      server = std::make_unique<ServerProcess>();
      ASSERT_TRUE(server->startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    }
    const int again = send(*server);
    if (c.firstFails) {
      EXPECT_EQ(again, 0) << tree.serverLog();
    }
    const int status = server->stop();
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "the stop hangs\n" << tree.serverLog();

    std::size_t stored = 0;
    for (const std::string& file : filesHolding(tree.path("db/database/events"), "sent twice"))
      stored += testing::countOf(fileText(file), "#T\tsent twice\n");
    EXPECT_EQ(stored, 1u) << tree.serverLog();
    EXPECT_TRUE(rescueCopies(tree).empty());
  }
}

}  // namespace
}  // namespace tallro::systest
