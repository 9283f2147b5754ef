// Items sent to tallrod come back as they were sent: fetched from the running
// server, and again after it was stopped and started on the same tree. What
// the week files cannot hold is refused when it arrives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "protocol/service_calls.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/server_process.h"

namespace tallro::systest {
namespace {

constexpr std::int32_t kWeek = 1700006400;  // a Wednesday in November 2023
const TimeRange kSpan{{kWeek - 7 * 86400, 0, 0}, {kWeek + 7 * 86400, 0, 0}};

std::string setText(const UserSet& set) {
  std::string out;
  for (int i = 0; i < nbits(&set); ++i)
    if (testbit(&set, i)) out += std::to_string(i) + ",";
  return out;
}

std::string timeText(const TimeValue& t) {
  return std::to_string(t.seconds) + "@" + std::to_string(t.zone) + "%" + std::to_string(t.dst);
}

// The fields a stored item keeps, as one text to compare.
std::string describe(const Event& e) {
  std::ostringstream out;
  out << "type " << e.type << " priority " << e.priority << " title [" << e.title << "] owner "
      << e.owner << " id " << e.id << " start " << timeText(e.start) << " end " << timeText(e.end)
      << " W " << setText(e.invitees) << " Y " << setText(e.accepted) << " N "
      << setText(e.declined) << " X " << setText(e.uninterested) << " R " << setText(e.readers)
      << " C " << setText(e.changers) << " deadline " << e.deadline << " repeat "
      << int(e.repeat.type) << "/" << int(e.repeat.flags) << "/" << e.repeat.weekMask << "/"
      << e.repeat.dayMask;
  for (const AlarmEntry& a : e.alarms)
    out << " alarm " << a.user << "/" << a.start << "/" << a.freq << "/[" << a.string << "]";
  for (const TodoCompletion& c : e.completions)
    out << " done " << c.user << "@" << timeText(c.time);
  for (const ClassEntry& c : e.classes) out << " class [" << c.name << "] " << setText(c.users);
  return out.str();
}

std::unique_ptr<Event> item(const std::string& title, std::int32_t id, std::uint16_t type) {
  std::unique_ptr<Event> e = evnew();
  e->type = type;
  e->title = title;
  e->id = id;
  e->owner = 0;
  setbit(&e->invitees, 0);
  setbit(&e->invitees, 1);
  e->start = {kWeek + id, 0, 0};
  e->end = {kWeek + id + 3600, 0, 0};
  e->created = kWeek - 86400;
  e->modified = kWeek - 86400;
  return e;
}

// The descriptions of the items the server holds for alice and bob in the
// span, by id; empty when the fetch failed.
std::vector<std::string> fetched(const ServerProcess& server, const InstallationTree& tree) {
  ServerClient client(server, tree);
  if (client.connect() != 0) return {"no session"};
  UserSet users;
  setbit(&users, 0);
  setbit(&users, 1);
  wire::ListAnswer a =
      wire::RemGetEventsWith(client.db(), users, kSpan, ITEM_ANY, nullptr, wire::NO_CACHE_STAMP, 0);
  if (!a.answered()) return {"no answer"};
  std::vector<std::pair<std::int32_t, std::string>> byId;
  for (const Event* e = a.value != nullptr ? a.value->first() : nullptr; e != nullptr;
       e = a.value->next(e))
    byId.emplace_back(e->id, describe(*e));
  std::sort(byId.begin(), byId.end());
  std::vector<std::string> out;
  for (auto& [id, text] : byId) out.push_back(text);
  return out;
}

TEST(ServerRecordsTest, ItemsComeBackAsSentBeforeAndAfterARestart) {
  InstallationTree tree;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();

  std::vector<std::unique_ptr<Event>> items;
  items.push_back(item(std::string(255, 't'), 100, ITEM_EVENT));
  items.push_back(item("#T\tnot a line, a:b \\ x", 200, ITEM_EVENT));
  items.push_back(item("tab\there, bell\a, escape\x1b[0m and \x7f", 300, ITEM_REMINDER));
  {
    std::unique_ptr<Event> todo = item("a to-do", 400, ITEM_TODO);
    todo->deadline = kWeek + 86400;
    todo->priority = -1;
    setbit(&todo->accepted, 1);
    setbit(&todo->readers, 2);
    setbit(&todo->changers, 1);
    todo->alarms.push_back({0, 15, 5, "soon"});
    todo->completions.push_back({1, {kWeek + 7200, 0, 0}});
    todo->classes.push_back({"work", {}});
    setbit(&todo->classes.back().users, 0);
    items.push_back(std::move(todo));
  }
  {
    std::unique_ptr<Event> weekly = item("weekly", 500, ITEM_EVENT);
    weekly->repeat = {4, 0, 0, 1 << 3};
    weekly->start = {kWeek, -60, -60};
    weekly->end = {kWeek + 1800, -60, -60};
    setbit(&weekly->declined, 1);
    setbit(&weekly->uninterested, 1);
    items.push_back(std::move(weekly));
  }
  {
    // As long as an item may be, with texts that hold blanks, tabs and marks.
    std::unique_ptr<Event> year = item("a year", 600, ITEM_EVENT);
    year->end.seconds = year->start.seconds + 366 * 86400;
    year->alarms.push_back({1, 30, 0, "\tleave: now \\ please "});
    year->classes.push_back({" day off\t", {}});
    setbit(&year->classes.back().users, 1);
    items.push_back(std::move(year));
  }
  {
    // Owned by all, and every user invited, reading and changing: "__ALL__".
    std::unique_ptr<Event> everyone = item("everyone", 700, ITEM_EVENT);
    everyone->owner = OWNER_ALL;
    for (int u : {0, 1, 2}) {
      setbit(&everyone->invitees, u);
      setbit(&everyone->readers, u);
      setbit(&everyone->changers, u);
    }
    items.push_back(std::move(everyone));
  }

  std::vector<std::string> sent;
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    for (const std::unique_ptr<Event>& e : items) {
      sent.push_back(describe(*e));
      added.append(evdup(e.get()));
    }
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree.serverLog();
  }
  const std::vector<std::string> running = fetched(server, tree);
  const int status = server.stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree.serverLog();
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const std::vector<std::string> restarted = fetched(server, tree);
  EXPECT_EQ(running, sent);
  EXPECT_EQ(restarted, sent) << tree.serverLog();
  server.stop();
}

// An item added again under its id, creation time and title, two hours
// later, beside the stored one or with another item between them: the second
// add gets the error reply, and the server serves the first alone, before
// and after a restart. The same item again at its place is no second item.
TEST(ServerRecordsTest, ASecondAddOfAStoredItemIsRefused) {
  InstallationTree tree;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  auto twin = [](std::int32_t start) {
    std::unique_ptr<Event> e = item("Twin", 4242, ITEM_EVENT);
    e->start.seconds = start;
    e->end.seconds = start + 3600;
    return e;
  };
  auto add = [&](std::unique_ptr<Event> e) {
    ServerClient client(server, tree);
    if (client.connect() != 0) return -100;
    ItemList added;
    added.append(std::move(e));
    return wire::RemDbChange(client.db(), &added, nullptr, 0);
  };
  ASSERT_EQ(add(twin(kWeek)), 0) << tree.serverLog();
  ASSERT_EQ(add(item("between", 5400, ITEM_EVENT)), 0) << tree.serverLog();
  const std::vector<std::string> stored = fetched(server, tree);
  ASSERT_EQ(stored.size(), 2u);

  struct Case {
    const char* name;
    std::int32_t start;
    int result;
  };
  const Case cases[] = {
      {"two hours later, after another item", kWeek + 7200, -1},
      {"one hour later, next to it", kWeek + 3600, -1},
      {"at its place", kWeek, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add(twin(c.start)) == 0 ? 0 : -1, c.result) << tree.serverLog();
    EXPECT_EQ(fetched(server, tree), stored);
  }
  EXPECT_NE(tree.serverLog().find("would stand twice"), std::string::npos) << tree.serverLog();
  const int status = server.stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree.serverLog();
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  EXPECT_EQ(fetched(server, tree), stored) << tree.serverLog();
  server.stop();
}

// An item the week files would drop or change (an unknown type, no title, no
// invitee or owner, times unset or not after each other, a text that is not
// one line, a user that is not one of the database's) or that would make a
// week file of every week for more than a year is refused when it arrives, by
// 102 and by 103, and nothing changes.
TEST(ServerRecordsTest, ItemsTheWeekFilesCannotHoldAreRefused) {
  InstallationTree tree;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const std::unique_ptr<Event> stored = item("stored", 100, ITEM_EVENT);
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    added.append(evdup(stored.get()));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree.serverLog();
  }
  const std::vector<std::string> before = fetched(server, tree);
  ASSERT_EQ(before.size(), 1u);

  struct Case {
    const char* name;
    void (*spoil)(Event* e);
    bool sentBy102;  // false: the client call itself drops such an added item
  };
  const Case cases[] = {
      {"type 0", [](Event* e) { e->type = 0; }, true},
      {"type 4", [](Event* e) { e->type = 4; }, true},
      {"type 99", [](Event* e) { e->type = ITEM_ANY; }, true},
      {"empty title", [](Event* e) { e->title.clear(); }, true},
      {"blank title", [](Event* e) { e->title = " \t "; }, true},
      {"line feed in the title", [](Event* e) { e->title = "first\nsecond"; }, true},
      {"carriage return in the title", [](Event* e) { e->title = "first\rsecond"; }, true},
      {"title ending in a backslash", [](Event* e) { e->title = "ends\\"; }, true},
      {"no invitee", [](Event* e) { e->invitees = UserSet(); }, false},
      {"no owner", [](Event* e) { e->owner = -1; }, false},
      {"start unset", [](Event* e) { e->start.seconds = TIME_UNSET; }, true},
      {"end unset", [](Event* e) { e->end.seconds = TIME_UNSET; }, true},
      {"no length", [](Event* e) { e->end = e->start; }, true},
      {"end before start", [](Event* e) { e->end.seconds = e->start.seconds - 60; }, true},
      {"an owner that is no user", [](Event* e) { e->owner = 99; }, true},
      {"an invitee that is no user", [](Event* e) { setbit(&e->invitees, 50); }, true},
      {"every user and one more invited",
       [](Event* e) {
         for (int u : {0, 1, 2, 3}) setbit(&e->invitees, u);
       },
       true},
      {"an answer of no user", [](Event* e) { setbit(&e->accepted, 50); }, true},
      {"a reader that is no user", [](Event* e) { setbit(&e->readers, 50); }, true},
      {"a changer that is no user", [](Event* e) { setbit(&e->changers, 50); }, true},
      {"an alarm of no user",
       [](Event* e) {
         e->alarms.push_back({50, 15, 5, "soon"});
       },
       true},
      {"line feed in an alarm text",
       [](Event* e) {
         e->alarms.push_back({0, 15, 5, "soon\nLOG: forged"});
       },
       true},
      {"a completion of no user",
       [](Event* e) {
         e->completions.push_back({50, {kWeek + 7200, 0, 0}});
       },
       true},
      {"line feed in a class name",
       [](Event* e) {
         e->classes.push_back({"work\nplay", {}});
         setbit(&e->classes.back().users, 0);
       },
       true},
      {"a class of no user",
       [](Event* e) {
         e->classes.push_back({"work", {}});
         setbit(&e->classes.back().users, 50);
       },
       true},
      {"blank in a note name",
       [](Event* e) {
         e->popups.push_back({"popupnotes/a b", 0, kWeek, {}, {}});
         setbit(&e->popups.back().recipients, 1);
       },
       true},
      {"a year and a second long",
       [](Event* e) { e->end.seconds = e->start.seconds + 366 * 86400 + 1; }, true},
      {"from 1901 to 2038",
       [](Event* e) {
         e->start.seconds = -2147483647;
         e->end.seconds = 2147480000;
       },
       true},
  };
  ServerClient client(server, tree);
  ASSERT_EQ(client.connect(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> added = item("added", 200, ITEM_EVENT);
    c.spoil(added.get());
    ItemList list;
    list.append(std::move(added));
    if (c.sentBy102) {
      EXPECT_NE(wire::RemDbChange(client.db(), &list, nullptr, 0), 0);
    }
    std::unique_ptr<Event> changed = evdup(stored.get());
    c.spoil(changed.get());
    EXPECT_NE(wire::RemDbChevent(client.db(), changed.get(), stored.get(), 0), 0);
    EXPECT_EQ(fetched(server, tree), before);
  }
  const int status = server.stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree.serverLog();
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  EXPECT_EQ(fetched(server, tree), before) << tree.serverLog();
  server.stop();
}

// A permission record (109) whose owner or a reader is no user was answered
// as stored and written "(null)", to be lost at the next read; one with no
// owner was answered as stored and not written at all. Each gets the error
// reply and the file keeps what it had, before and after a restart.
TEST(ServerRecordsTest, PermissionRecordsTheFileCannotKeepAreRefused) {
  InstallationTree tree;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  auto permission = [](std::int32_t owner, int reader) {
    std::unique_ptr<Event> record = evnew();
    record->owner = owner;
    setbit(&record->readers, reader);
    return record;
  };
  ServerClient client(server, tree);
  ASSERT_EQ(client.connect(), 0);
  ASSERT_EQ(wire::RemWriteDatPerms(client.db(), permission(0, 1).get()), 0) << tree.serverLog();
  const std::string stored = tree.readFile("db/database/dat.perm");
  ASSERT_EQ(stored, "\n#O\talice\n#R\tbob\n");
  struct Case {
    const char* name;
    std::int32_t owner;
    int reader;
  };
  const Case cases[] = {
      {"an owner that is no user", 99, 1},
      {"no owner", -1, 1},
      {"a reader that is no user", 1, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(wire::RemWriteDatPerms(client.db(), permission(c.owner, c.reader).get()), 0);
    EXPECT_EQ(tree.readFile("db/database/dat.perm"), stored);
  }
  ASSERT_EQ(client.connect(), 0);  // the session is still served
  server.stop();
  EXPECT_EQ(tree.readFile("db/database/dat.perm"), stored);
}

}  // namespace
}  // namespace tallro::systest

namespace tallro::systest {
namespace {

int openDescriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// Requests of every kind, answered or refused, on one session and on
// sessions opened and closed, leave the server with the descriptors it had.
TEST(ServerRecordsTest, RequestsLeaveNoDescriptorBehind) {
  InstallationTree tree;
  tree.writeFile("db/database/notes.txt", "text\n");
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  auto round = [&](ServerClient& client) {
    dbdom* d = client.db();
    (void)wire::RemReadArray(d, "db/database/notes.txt");
    (void)wire::RemReadArray(d, "db/database/none.txt");
    (void)wire::RemReadArray(d, "../escape");
    (void)wire::RemWriteArray(d, "db/database/out.txt", "x");
    (void)wire::RemWriteArray(d, "db/users", "x");
    (void)wire::RemMkDir(d, "db/database/made");
    ItemList added;
    added.append(item("kept", 100, ITEM_EVENT));
    (void)wire::RemDbChange(d, &added, nullptr, 0);
    ItemList refused;
    refused.append(item("refused", 200, 0));
    (void)wire::RemDbChange(d, &refused, nullptr, 0);
    (void)fetched(server, tree);
  };
  {
    ServerClient warm(server, tree);
    ASSERT_EQ(warm.connect(), 0);
    round(warm);
  }
  const int before = openDescriptors(server.pid());
  {
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0);
    for (int i = 0; i < 200; ++i) round(client);
  }
  EXPECT_TRUE(waitFor([&] { return openDescriptors(server.pid()) <= before; }))
      << before << " then " << openDescriptors(server.pid());
  server.stop();
}

}  // namespace
}  // namespace tallro::systest

namespace tallro::systest {
namespace {

bool sendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A client that sends half a header and stops, and a proven client that asks
// for a large file again and again without reading a reply, do not keep a
// third client from being served; the one that reads nothing is closed after
// ten write time-outs.
TEST(ServerRecordsTest, SlowClientsDoNotStallOthers) {
  InstallationTree tree;
  tree.writeFile("db/database/big.txt", std::string(4 << 20, 'b'));
  tree.writeFile("db/database/small.txt", "small\n");
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  const int idle = openDescriptors(server.pid());

  const int trickler = connectLoopback(server.port());
  ASSERT_GE(trickler, 0);
  const std::vector<std::uint8_t> users =
      requestBytes([](dbdom* d) { wire::RemGetUsers(d, nullptr); }, tree.siteKey());
  ASSERT_TRUE(sendAll(trickler, {users.begin(), users.begin() + 5}));

  const int hoarder = connectLoopback(server.port());
  ASSERT_GE(hoarder, 0);
  ASSERT_TRUE(
      sendAll(hoarder, requestBytes([](dbdom* d) { wire::RemConnect(d); }, tree.siteKey())));
  const std::vector<std::uint8_t> big = requestBytes(
      [](dbdom* d) { (void)wire::RemReadArray(d, "db/database/big.txt"); }, tree.siteKey());
  for (int i = 0; i < 20; ++i) sendAll(hoarder, big);  // the server may stop reading

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ServerClient client(server, tree);
    ASSERT_EQ(client.connect(), 0) << tree.serverLog();
    RemoteAnswer<std::string> text = wire::RemReadArray(client.db(), "db/database/small.txt");
    EXPECT_TRUE(text.answered()) << tree.serverLog();
    EXPECT_EQ(std::string(text.value.c_str()), "small\n");
  }
  ::close(trickler);
  // Ten write time-outs of 3 seconds, the default.
  EXPECT_TRUE(
      waitFor([&] { return openDescriptors(server.pid()) <= idle; }, std::chrono::seconds(60)))
      << openDescriptors(server.pid()) << " open, " << idle << " when idle";
  ::close(hoarder);
  const int status = server.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree.serverLog();
}

}  // namespace
}  // namespace tallro::systest

namespace tallro::systest {
namespace {

// The names under a directory, recursively, that end in `suffix`.
std::vector<std::string> namesEndingIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(entry.path().string());
  }
  return out;
}

// A server killed outright after changes were answered: the next one starts
// on the same tree (the lock file blocks nothing), serves what was answered,
// and no half-written week file is left beside the weeks.
TEST(ServerRecordsTest, AKilledServerLeavesNothingThatBlocksOrIsTorn) {
  InstallationTree tree;
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      ServerClient client(server, tree);
      ASSERT_EQ(client.connect(), 0);
      for (int i = 0; i < 20; ++i) {
        ItemList added;
        added.append(item("item " + std::to_string(i), 1000 * round + i + 1, ITEM_EVENT));
        ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << tree.serverLog();
      }
    }
    const std::vector<std::string> answered = fetched(server, tree);
    ASSERT_EQ(answered.size(), static_cast<std::size_t>(20 * (round + 1)));
    ASSERT_TRUE(server.signal(SIGKILL));
    ASSERT_TRUE(server.waitExit(kStopLimit).has_value());
    ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
    EXPECT_EQ(fetched(server, tree), answered) << tree.serverLog();
    EXPECT_EQ(namesEndingIn(tree.path("db/database/events"), "TMP"), std::vector<std::string>{});
  }
  server.stop();
}

}  // namespace
}  // namespace tallro::systest

namespace tallro::systest {
namespace {

// A link at the last component of a path, placed inside db/ and leading out
// of the tree, is never followed: not read, not written over, and a note
// there is neither read nor replaced. (Links on the way to the last component
// are the site's own placing and are followed.)
TEST(ServerRecordsTest, ALinkAtTheLastComponentIsNeverFollowed) {
  InstallationTree tree;
  tree.writeFile("../secret", "outside\n");
  std::filesystem::create_symlink(tree.outside() + "/secret", tree.path("db/database/lastlink"));
  ServerProcess server;
  ASSERT_TRUE(server.startOnFreeOffset(tree)) << tree.earlyOutput() << tree.serverLog();
  ServerClient client(server, tree);
  ASSERT_EQ(client.connect(), 0);
  std::unique_ptr<Event> noted = item("noted", 100, ITEM_EVENT);
  RemoteAnswer<std::string> note = wire::RemCreatePopupNoteFile(client.db(), noted.get());
  ASSERT_TRUE(note.answered());
  const std::string notePath(note.value.c_str());
  std::filesystem::remove(tree.path(notePath));
  std::filesystem::create_symlink(tree.outside() + "/secret", tree.path(notePath));

  struct Case {
    const char* name;
    std::function<void(dbdom*)> call;
  };
  const Case cases[] = {
      {"126 read",
       [](dbdom* d) {
         RemoteAnswer<std::string> text = wire::RemReadArray(d, "db/database/lastlink");
         EXPECT_FALSE(text.answered());
         EXPECT_EQ(text.value.find("outside"), std::string::npos);
       }},
      {"127 write over",
       [](dbdom* d) { EXPECT_NE(wire::RemWriteArray(d, "db/database/lastlink", "x"), 0); }},
      {"112 read a note",
       [&](dbdom* d) {
         std::string title, text;
         std::unique_ptr<Event> header = evnew();
         EXPECT_NE(wire::RemGetPopupNote(d, notePath, &title, header.get(), &text), 0);
         EXPECT_EQ(text.find("outside"), std::string::npos);
       }},
      {"113 replace a note",
       [&](dbdom* d) {
         std::unique_ptr<Event> header = evnew();
         header->owner = 0;
         wire::RemPutPopupNote(d, notePath, "t", header.get(), "x");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call(client.db());
  }
  EXPECT_EQ(tree.readFile("../secret"), "outside\n");
}

}  // namespace
}  // namespace tallro::systest
