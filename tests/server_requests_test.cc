// tallrod driven with the protocol's client calls: each request answered,
// paths that would leave the database refused, and the files it re-reads
// while it runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/alarm_entry.h"
#include "directory/stored_passwords.h"
#include "directory/user_info.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/query_cache.h"
#include "protocol/service_calls.h"
#include "store/client_files.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"
#include "tests/server_process.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/fixture_passwords.h"
#include "testsupport/text_counts.h"

namespace tallro::systest {
namespace {

constexpr std::int32_t kWeek = 1700006400;  // a Wednesday in November 2023

// A meeting numbered after its start, so that a changed copy names the stored one.
std::unique_ptr<Event> numberedMeeting(const std::string& title, std::int32_t start) {
  std::unique_ptr<Event> e = meeting(title, start);
  e->id = start % 100000;
  return e;
}

UserSet usersOf(std::initializer_list<int> ids) {
  UserSet set;
  for (int id : ids) setbit(&set, id);
  return set;
}

// The titles a fetch of these users' items in `span` is answered, in order;
// "(refused)" for a refusal.
std::vector<std::string> fetchedTitles(dbdom* db, const TimeRange& span,
                                       std::initializer_list<int> users) {
  wire::ListAnswer a = wire::RemGetEventsWith(db, usersOf(users), span, ITEM_ANY, nullptr,
                                              wire::NO_CACHE_STAMP, 0);
  if (!a.answered() || a.value == nullptr) return {"(refused)"};
  std::vector<std::string> titles;
  for (const Event* e = a.value->first(); e != nullptr; e = a.value->next(e))
    titles.push_back(e->title);
  return titles;
}

// One server on a tree whose options make it re-read its files every second,
// and a client with an open session.
// The users file with dave, and the two ways he is taken out of it.
const std::vector<std::string> kWholeUsers = {"alice,alice,,Alice Adams", "bob,bob,,Bob Brown",
                                              "carol,carol,,Carol Clark", "dave,dave,,Dave Dunn"};
struct DaveOut {
  const char* name;
  std::vector<std::string> out;  // the users file while dave is out
  bool atStart;                  // taken at a start, else while running
};
const std::vector<DaveOut> kDaveOut = {
    {"marked '-' while running",
     {kWholeUsers[0], kWholeUsers[1], kWholeUsers[2], "-dave,dave,,Dave Dunn"},
     false},
    {"his line gone at a start", {kWholeUsers[0], kWholeUsers[1], kWholeUsers[2]}, true},
};

class ServerRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.writeOptions("checkinterval: 1\n");
    std::filesystem::create_directories(tree_.path("db/database/shared/old"));
    tree_.writeFile("db/database/notes.txt", "line one\nline two\n");
    ASSERT_TRUE(server_.startOnFreeOffset(tree_)) << tree_.earlyOutput() << tree_.serverLog();
    client_ = std::make_unique<ServerClient>(server_, tree_);
    ASSERT_EQ(client_->connect(), 0);
  }
  void TearDown() override {
    client_.reset();
    const int status = server_.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree_.serverLog();
  }

  dbdom* db() { return client_->db(); }

  // The number of users the server lists now, asked on a connection of its
  // own; -1 without an answer.
  int servedUserCount() {
    ServerClient other(server_, tree_, "counter");
    if (other.connect() != 0) return -1;
    wire::RemGetUsers(other.db(), nullptr);
    const UserList* list = other.db()->newUsers.get();
    return list != nullptr ? UserListCount(list) : -1;
  }

  // The names of the users the server lists now, asked on a connection of
  // its own; none without an answer.
  std::vector<std::string> servedUserNames() {
    std::vector<std::string> names;
    ServerClient other(server_, tree_, "lister");
    if (other.connect() != 0) return names;
    wire::RemGetUsers(other.db(), nullptr);
    if (const UserList* list = other.db()->newUsers.get())
      for (const UserListEntry& entry : list->entries) names.push_back(entry.name);
    return names;
  }

  // The users the server lists, installed in the client's record as a
  // calendar client installs them.
  static void learnUsers(dbdom* d) {
    wire::RemGetUsers(d, nullptr);
    ASSERT_NE(d->newUsers, nullptr);
    CurrentDomainScope scope(d);
    EffectUserChanges(d, d);
    ASSERT_GE(UserListCount(CtxUserList(d)), 3);
  }

  // Stops the server, writes the users file and starts it again, connected.
  void restartWithUsers(const std::vector<std::string>& users) {
    client_.reset();
    const int status = server_.stop();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree_.serverLog();
    tree_.writeUsers(users);
    ASSERT_TRUE(server_.startOnFreeOffset(tree_)) << tree_.earlyOutput() << tree_.serverLog();
    client_ = std::make_unique<ServerClient>(server_, tree_);
    ASSERT_EQ(client_->connect(), 0);
  }

  // Dave's lunch (his, alice invited) and alice's review (bob invited),
  // stored while every user is listed.
  void storeLunchAndReview(const std::string& lunch, const std::string& review, std::int32_t at) {
    ServerClient client(server_, tree_, "before");
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    std::unique_ptr<Event> his = numberedMeeting(lunch, at);
    his->owner = 3;
    his->invitees = usersOf({0, 3});
    added.append(std::move(his));
    std::unique_ptr<Event> hers = numberedMeeting(review, at + 3600);
    hers->owner = 0;
    hers->invitees = usersOf({0, 1});
    added.append(std::move(hers));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
  }

  // Takes dave out the case's way: at a start, or while the server runs.
  void takeDaveOut(const DaveOut& c) {
    if (c.atStart) {
      restartWithUsers(c.out);
      return;
    }
    tree_.writeUsers(c.out);
    tree_.ageForward("db/users", 2);
    ASSERT_TRUE(waitFor([&] { return servedUserNames().back() == "-dave"; })) << tree_.serverLog();
  }

  // Dave's row at the server, which sends him by name. A client that has the
  // users list keeps his name, not the server's row; its invitation of him
  // by name to alice's review is refused, the log naming that row. *hers is
  // the review as that client read it.
  void davesRowFromARefusal(const TimeRange& week, const std::string& lunch,
                            const std::string& review, std::int32_t* row,
                            std::unique_ptr<Event>* hers) {
    const std::size_t logBefore = tree_.serverLog().size();
    {
      ServerClient reader(server_, tree_, "reader");
      ASSERT_EQ(reader.connect(), 0);
      ASSERT_NO_FATAL_FAILURE(learnUsers(reader.db()));
      wire::ListAnswer read = wire::RemGetEventsWith(reader.db(), usersOf({0}), week, ITEM_ANY,
                                                     nullptr, wire::NO_CACHE_STAMP, 0);
      ASSERT_TRUE(read.answered() && read.value != nullptr);
      std::int32_t named = -1;
      for (const Event* e = read.value->first(); e != nullptr; e = read.value->next(e)) {
        if (e->title == lunch) named = e->owner;
        if (e->title == review) *hers = evdup(e);
      }
      ASSERT_GE(named, 3) << "his name, entered past the listed users";
      ASSERT_NE(*hers, nullptr);
      std::unique_ptr<Event> byName = evdup(hers->get());
      setbit(&byName->invitees, named);
      EXPECT_NE(wire::RemDbChevent(reader.db(), byName.get(), hers->get(), 0), 0)
          << "an invitation by his name";
    }
    std::string log;
    std::size_t told = std::string::npos;
    ASSERT_TRUE(waitFor([&] {
      log = tree_.serverLog();
      told = log.rfind("for dave (row ");
      return told != std::string::npos && told >= logBefore;
    })) << log;
    *row = std::atoi(log.c_str() + told + std::string("for dave (row ").size());
    ASSERT_GE(*row, 3) << "a row past the three listed users";
  }

  InstallationTree tree_;
  ServerProcess server_;
  std::unique_ptr<ServerClient> client_;
};

TEST_F(ServerRequestsTest, EachRequestIsAnswered) {
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  std::string note;
  struct Case {
    const char* name;
    std::function<bool(dbdom*)> call;  // true when answered as it should be
  };
  const Case cases[] = {
      {"102 add an item",
       [](dbdom* d) {
         ItemList added;
         added.append(numberedMeeting("standup", kWeek));
         return wire::RemDbChange(d, &added, nullptr, 0) == 0;
       }},
      {"101 items",
       [&](dbdom* d) {
         wire::ListAnswer a = wire::RemGetEventsWith(d, usersOf({0, 1}), week, ITEM_ANY, nullptr,
                                                     wire::NO_CACHE_STAMP, 0);
         return a.answered() && a.value != nullptr && !a.value->empty() &&
                a.value->first()->title == "standup";
       }},
      {"103 replace an item",
       [](dbdom* d) {
         std::unique_ptr<Event> stored = numberedMeeting("standup", kWeek);
         std::unique_ptr<Event> changed = numberedMeeting("standup moved", kWeek);
         return wire::RemDbChevent(d, changed.get(), stored.get(), 0) == 0;
       }},
      {"104 users",
       [](dbdom* d) {
         // The answer is the effective user, none in this process: the list is what counts.
         wire::RemGetUsers(d, nullptr);
         return d->newUsers != nullptr && UserListCount(d->newUsers.get()) == 3;
       }},
      {"105 groups", [](dbdom* d) { return wire::RemLoadUserGroups(d) >= 0; }},
      {"106 permission records", [](dbdom* d) { return wire::RemReadDatPerms(d, -1) >= 0; }},
      {"107 notify-delete set", [](dbdom* d) { return wire::RemCheckNotifyDelete(d) >= 0; }},
      {"108 notify-mail set", [](dbdom* d) { return wire::RemCheckNotifyByMail(d) >= 0; }},
      {"109 store a permission record",
       [](dbdom* d) {
         std::unique_ptr<Event> record = evnew();
         record->owner = 1;
         setbit(&record->readers, 0);
         return wire::RemWriteDatPerms(d, record.get()) == 0;
       }},
      {"114 default alarm", [](dbdom* d) { return wire::RemGetDefaultAlarm(d, 1).answered(); }},
      {"115 store a default alarm",
       [](dbdom* d) {
         AlarmEntry alarm;
         alarm.user = 1;
         alarm.start = 15;
         alarm.freq = 5;
         alarm.string = "soon";
         return wire::RemPutDefaultAlarm(d, alarm) == 0;
       }},
      {"116 a new note file",
       [&](dbdom* d) {
         std::unique_ptr<Event> item = numberedMeeting("standup moved", kWeek);
         RemoteAnswer<std::string> name = wire::RemCreatePopupNoteFile(d, item.get());
         note = name.value.c_str();
         return name.answered() && note.rfind("db/database/popupnotes/", 0) == 0;
       }},
      {"113 write the note",
       [&](dbdom* d) {
         std::unique_ptr<Event> header = evnew();
         header->owner = 0;
         return wire::RemPutPopupNote(d, note, "agenda", header.get(), "bring the figures") == 0;
       }},
      {"112 read the note",
       [&](dbdom* d) {
         std::string title, text;
         std::unique_ptr<Event> header = evnew();
         return wire::RemGetPopupNote(d, note, &title, header.get(), &text) == 0 &&
                title == "agenda" && std::string(text.c_str()) == "bring the figures\n";
       }},
      {"121 domains", [](dbdom* d) { return wire::RemGetDomains(d) >= 0; }},
      {"125 busy days",
       [&](dbdom* d) { return wire::RemGetHotDays(d, 0, week, ITEM_ANY, 1).answered(); }},
      {"126 read a file",
       [](dbdom* d) {
         RemoteAnswer<std::string> text = wire::RemReadArray(d, "db/database/notes.txt");
         return text.answered() && std::string(text.value.c_str()) == "line one\nline two\n";
       }},
      {"127 write a file",
       [&](dbdom* d) {
         return wire::RemWriteArray(d, "db/database/out.txt", "written") == 0 &&
                tree_.readFile("db/database/out.txt") == "written";
       }},
      {"132 move a directory",
       [&](dbdom* d) {
         return wire::RemMvDir(d, "db/database/shared/old", "db/database/shared/new") == 0 &&
                std::filesystem::is_directory(tree_.path("db/database/shared/new"));
       }},
      {"133 make a directory",
       [&](dbdom* d) {
         return wire::RemMkDir(d, "db/database/made/deep") == 0 &&
                std::filesystem::is_directory(tree_.path("db/database/made/deep"));
       }},
      {"134 working hours", [](dbdom* d) { return wire::RemGetUserWorkdays(d).answered(); }},
      {"135 title search",
       [&](dbdom* d) {
         UserSet users = usersOf({0});
         wire::ListAnswer a =
             wire::RemGetFoundEvents(d, &users, week, ITEM_ANY, 0, "standup", 1, -1);
         return a.answered() && a.value != nullptr && !a.value->empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.call(db())) << tree_.serverLog();
  }
}

TEST_F(ServerRequestsTest, PathsThatLeaveTheDatabaseOrReachItsOwnFilesAreRefused) {
  tree_.writeFile("../secret", "outside\n");  // beside the root
  std::filesystem::create_directories(tree_.outside() + "/secretdir");
  const std::vector<std::string> outsideBefore = tree_.outsideNames();
  const std::vector<std::string> guarded = {"db/users", "db/database/server/server.opts",
                                            "db/database/server/site.key"};
  std::vector<std::string> guardedBefore;
  for (const std::string& file : guarded) guardedBefore.push_back(tree_.readFile(file));
  tree_.writeFile("db/database/events/5/kept", "week");
  tree_.writeFile("db/database/popupnotes/5/kept", "note");
  std::string tooDeep = "db/database/made";
  for (std::size_t level = 3; level <= CLIENT_PATH_DEPTH_MAX; ++level) tooDeep += "/d";
  const std::string absolute = tree_.outside() + "/secret";
  const std::string withNul("db/database/notes.txt\0../../secret", 34);

  struct Case {
    const char* name;
    std::function<bool(dbdom*)> refused;
  };
  auto unread = [](const std::string& path) {
    return [path](dbdom* d) { return !wire::RemReadArray(d, path).answered(); };
  };
  auto unwritten = [](const std::string& path) {
    return [path](dbdom* d) { return wire::RemWriteArray(d, path, "x") != 0; };
  };
  const Case cases[] = {
      {"126 ..", unread("../secret")},
      {"126 .. inside db", unread("db/database/../../../secret")},
      {"126 absolute", unread(absolute)},
      {"126 NUL", unread(withNul)},
      {"126 the site key", unread("db/database/server/site.key")},
      {"126 the options", unread("db/database/server/server.opts")},
      {"126 the lock", unread("db/database/locks/server1")},
      {"127 ..", unwritten("../written")},
      {"127 .. inside db", unwritten("db/../../written")},
      {"127 absolute", unwritten(tree_.outside() + "/written")},
      {"127 NUL", unwritten(std::string("db/database/w\0../../written", 27))},
      {"127 the users file", unwritten("db/users")},
      {"127 the options", unwritten("db/database/server/server.opts")},
      {"127 the site key", unwritten("db/database/server/site.key")},
      {"127 the domains file", unwritten("db/domains")},
      {"133 ..", [](dbdom* d) { return wire::RemMkDir(d, "../made") != 0; }},
      {"133 absolute", [&](dbdom* d) { return wire::RemMkDir(d, tree_.outside() + "/made") != 0; }},
      {"133 into the locks",
       [](dbdom* d) { return wire::RemMkDir(d, "db/database/locks/made") != 0; }},
      {"132 out of the database",
       [](dbdom* d) { return wire::RemMvDir(d, "db/database/shared", "../moved") != 0; }},
      {"132 in from outside",
       [](dbdom* d) { return wire::RemMvDir(d, "../secretdir", "db/database/got") != 0; }},
      {"132 the server directory away",
       [](dbdom* d) { return wire::RemMvDir(d, "db/database/server", "db/database/srv") != 0; }},
      {"133 deeper than a path may go", [&](dbdom* d) { return wire::RemMkDir(d, tooDeep) != 0; }},
      {"132 an empty directory onto the week files",
       [](dbdom* d) {
         return wire::RemMkDir(d, "db/empty") == 0 &&
                wire::RemMvDir(d, "db/empty", "db/database/events") != 0;
       }},
      {"132 the week files away",
       [](dbdom* d) { return wire::RemMvDir(d, "db/database/events", "db/moved") != 0; }},
      {"132 the notes away",
       [](dbdom* d) { return wire::RemMvDir(d, "db/database/popupnotes", "db/moved") != 0; }},
      {"132 an empty directory onto the database",
       [](dbdom* d) { return wire::RemMvDir(d, "db/empty", "db/database") != 0; }},
      {"132 the locks away through a dot",
       [](dbdom* d) { return wire::RemMvDir(d, "db/./database/locks", "db/moved") != 0; }},
      {"127 a file in place of the notes directory", unwritten("db/database/popupnotes")},
      {"112 a note outside",
       [](dbdom* d) {
         std::string title, text;
         std::unique_ptr<Event> header = evnew();
         return wire::RemGetPopupNote(d, "../secret", &title, header.get(), &text) != 0;
       }},
      {"113 a note outside",
       [](dbdom* d) {
         std::unique_ptr<Event> header = evnew();
         header->owner = 0;
         return wire::RemPutPopupNote(d, "../note", "t", header.get(), "x") != 0;
       }},
      {"113 a note over the options",
       [](dbdom* d) {
         std::unique_ptr<Event> header = evnew();
         header->owner = 0;
         return wire::RemPutPopupNote(d, "db/database/server/server.opts", "t", header.get(),
                                      "x") != 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.refused(db()));
  }
  // Nothing was touched.
  EXPECT_EQ(tree_.outsideNames(), outsideBefore);
  EXPECT_EQ(tree_.readFile("../secret"), "outside\n");
  for (std::size_t i = 0; i < guarded.size(); ++i)
    EXPECT_EQ(tree_.readFile(guarded[i]), guardedBefore[i]) << guarded[i];
  EXPECT_TRUE(tree_.exists("db/database/locks/server1"));
  EXPECT_TRUE(std::filesystem::is_directory(tree_.path("db/database/shared/old")));
  EXPECT_TRUE(std::filesystem::is_directory(tree_.path("db/database/server")));
  EXPECT_FALSE(tree_.exists("db/database/got"));
  EXPECT_FALSE(tree_.exists("db/moved"));
  EXPECT_EQ(tree_.readFile("db/database/events/5/kept"), "week");
  EXPECT_EQ(tree_.readFile("db/database/popupnotes/5/kept"), "note");
  EXPECT_FALSE(tree_.exists("db/database/w"));
  // And the session is still served.
  EXPECT_TRUE(wire::RemReadArray(db(), "db/database/notes.txt").answered());
}

TEST_F(ServerRequestsTest, AChangedUsersFileIsReadAgain) {
  ASSERT_EQ(servedUserCount(), 3);
  tree_.writeUsers({"alice,alice,,Alice Adams", "bob,bob,,Bob Brown", "carol,carol,,Carol Clark",
                    "dave,dave,,Dave Dunn"});
  // Newer than the time the server read it, even within the same second.
  tree_.ageForward("db/users", 2);
  EXPECT_TRUE(waitFor([&] { return servedUserCount() == 4; })) << tree_.serverLog();
}

// db/users saved in place while the server works: the users check read it
// while only its first lines stood, took that list, and the next write of the
// week dropped dave's and room1's meetings for good. The shorter file is now
// left alone while it runs: dave is served his meeting meanwhile, alice's new
// one is stored beside the others, and a clean start on the whole file finds
// every meeting.
TEST_F(ServerRequestsTest, AUsersFileSavedInPlaceNeverCostsAMeeting) {
  const std::vector<std::string> whole = {"alice,alice,,Alice Adams", "bob,bob,,Bob Brown",
                                          "carol,carol,,Carol Clark", "dave,dave,,Dave Dunn",
                                          "room1,,,Meeting Room 1"};
  tree_.writeUsers(whole);
  tree_.ageForward("db/users", 2);
  ASSERT_TRUE(waitFor([&] { return servedUserCount() == 5; })) << tree_.serverLog();
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  auto meetingOf = [](const std::string& title, std::int32_t start, std::int32_t owner,
                      std::initializer_list<int> invitees) {
    std::unique_ptr<Event> e = numberedMeeting(title, start);
    e->owner = owner;
    e->invitees = usersOf(invitees);
    return e;
  };
  auto titlesOf = [&](ServerClient& client, std::initializer_list<int> users) {
    return fetchedTitles(client.db(), week, users);
  };
  {
    ServerClient client(server_, tree_, "five");
    ASSERT_EQ(client.connect(), 0);
    ItemList added;
    added.append(meetingOf("alice's", kWeek, 0, {0}));
    added.append(meetingOf("dave's", kWeek + 3600, 3, {3}));
    added.append(meetingOf("in room1", kWeek + 7200, 0, {0, 4}));
    ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
  }

  // Saved in place: only the first three lines stand for a while.
  tree_.writeUsers({whole[0], whole[1], whole[2]});
  tree_.ageForward("db/users", 4);
  // Read by a users check: told as not taken, or (as before) taken.
  EXPECT_TRUE(waitFor([&] {
    return tree_.serverLog().find("fewer than the 5 in use") != std::string::npos ||
           servedUserCount() == 3;
  })) << tree_.serverLog();
  EXPECT_EQ(servedUserCount(), 5);
  {
    ServerClient client(server_, tree_, "during");
    ASSERT_EQ(client.connect(), 0);
    EXPECT_EQ(titlesOf(client, {3}), std::vector<std::string>{"dave's"});
    ItemList added;
    added.append(meetingOf("alice's second", kWeek + 10800, 0, {0}));
    EXPECT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
  }
  tree_.writeUsers(whole);
  tree_.ageForward("db/users", 6);

  // A clean start on the whole file.
  const int status = server_.stop();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tree_.serverLog();
  client_.reset();
  ASSERT_TRUE(server_.startOnFreeOffset(tree_)) << tree_.earlyOutput() << tree_.serverLog();
  ServerClient client(server_, tree_, "after");
  ASSERT_EQ(client.connect(), 0);
  EXPECT_EQ(titlesOf(client, {0}),
            (std::vector<std::string>{"alice's", "in room1", "alice's second"}));
  EXPECT_EQ(titlesOf(client, {3}), std::vector<std::string>{"dave's"});
  EXPECT_EQ(titlesOf(client, {4}), std::vector<std::string>{"in room1"});
}

// A user taken out, with a '-' before his name (taken while running) or with
// his line gone at a start: the meetings he owned vanished from his
// attendees' weeks and each week written dropped them and him for good, or
// (his line gone) every week naming him was refused for everyone. Now his
// attendees are served his meetings, a change of their week is stored, an
// answer sent by a client that cannot name him keeps him, and once his line
// is back he has all he had.
TEST_F(ServerRequestsTest, AUserTakenOutKeepsEveryMeetingAndComesBackWhole) {
  const std::vector<std::string>& whole = kWholeUsers;
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  auto titlesOf = [&](ServerClient& client, std::initializer_list<int> users) {
    return fetchedTitles(client.db(), week, users);
  };
  auto has = [](const std::vector<std::string>& titles, const std::string& title) {
    return std::find(titles.begin(), titles.end(), title) != titles.end();
  };
  const std::vector<DaveOut>& cases = kDaveOut;
  std::int32_t at = kWeek;
  for (const DaveOut& c : cases) {
    SCOPED_TRACE(c.name);
    restartWithUsers(whole);
    at += 7200;  // each case's meetings apart from the last's
    {
      ServerClient client(server_, tree_, "dave's");
      ASSERT_EQ(client.connect(), 0);
      ItemList added;
      std::unique_ptr<Event> lunch = numberedMeeting("team lunch " + std::string(c.name), at);
      lunch->owner = 3;
      lunch->invitees = usersOf({0, 1, 3});
      added.append(std::move(lunch));
      ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
    }
    if (c.atStart) {
      restartWithUsers(c.out);
    } else {
      tree_.writeUsers(c.out);
      tree_.ageForward("db/users", 2);
      ASSERT_TRUE(waitFor([&] { return servedUserNames().back() == "-dave"; }))
          << tree_.serverLog();
    }
    const std::string lunch = "team lunch " + std::string(c.name);
    {
      ServerClient client(server_, tree_, "alice's");
      ASSERT_EQ(client.connect(), 0);
      // The users the server lists, by whose names it sends items he is in.
      ASSERT_NO_FATAL_FAILURE(learnUsers(client.db()));
      EXPECT_TRUE(has(titlesOf(client, {0}), lunch)) << tree_.serverLog();
      ItemList added;
      added.append(numberedMeeting("review " + std::string(c.name), at + 3600));
      EXPECT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
      // She accepts his lunch from a client that leaves him out as an
      // invitee (as one that read the names form without keeping a name its
      // list lacks did): it sends the lunch without him, in its old version
      // and its new one.
      wire::ListAnswer read = wire::RemGetEventsWith(client.db(), usersOf({0}), week, ITEM_ANY,
                                                     nullptr, wire::NO_CACHE_STAMP, 0);
      ASSERT_TRUE(read.answered() && read.value != nullptr);
      for (const Event* e = read.value->first(); e != nullptr; e = read.value->next(e)) {
        if (e->title != lunch) continue;
        std::unique_ptr<Event> old = evdup(e);
        clearbit(&old->invitees, old->owner);  // the lunch is his
        std::unique_ptr<Event> answered = evdup(old.get());
        setbit(&answered->accepted, 0);
        EXPECT_EQ(wire::RemDbChevent(client.db(), answered.get(), old.get(), 0), 0)
            << tree_.serverLog();
      }
    }
    restartWithUsers(whole);
    ServerClient client(server_, tree_, "after");
    ASSERT_EQ(client.connect(), 0);
    for (int user : {0, 1, 3}) EXPECT_TRUE(has(titlesOf(client, {user}), lunch)) << user;
    wire::ListAnswer a = wire::RemGetEventsWith(client.db(), usersOf({3}), week, ITEM_ANY,
                                                nullptr, wire::NO_CACHE_STAMP, 0);
    ASSERT_TRUE(a.answered() && a.value != nullptr);
    for (const Event* e = a.value->first(); e != nullptr; e = a.value->next(e)) {
      if (e->title == lunch) {
        EXPECT_EQ(e->owner, 3);
        EXPECT_NE(testbit(&e->invitees, 3), 0);
        EXPECT_NE(testbit(&e->accepted, 0), 0);
      }
    }
  }
  EXPECT_EQ(tree_.serverLog().find("week refused"), std::string::npos) << tree_.serverLog();
}

// Two instances of alice's weekly meeting with bob and dave, changed as a
// whole while dave is out by a client that reads items in the names form and
// so sends them without him: renamed, moved an hour, or bob's yes to both.
// The instances it removes are those stored (they were taken for others, and
// the new versions refused as standing twice), and with dave's line back he
// is in each new one.
TEST_F(ServerRequestsTest, ASeriesReadWithoutAUserTakenOutChangesAsAWhole) {
  const TimeRange weeks{{kWeek - 86400, 0, 0}, {kWeek + 13 * 86400, 0, 0}};
  struct Change {
    const char* name;
    int moved;  // seconds
    bool bobsYes;
  };
  const Change changes[] = {{"renamed", 0, false}, {"moved", 3600, false}, {"bob's yes", 0, true}};
  std::int32_t at = kWeek;
  for (const DaveOut& out : kDaveOut) {
    SCOPED_TRACE(out.name);
    restartWithUsers(kWholeUsers);
    std::vector<std::string> titles;
    std::vector<std::int32_t> firsts;
    {
      ItemList added;
      for (const Change& c : changes) {
        const std::string title = std::string("weekly ") + c.name + ", " + out.name;
        titles.push_back(title);
        at += 7200;
        firsts.push_back(at);
        for (const std::int32_t start : {at, at + 7 * 86400}) {
          std::unique_ptr<Event> instance = numberedMeeting(title, start);
          instance->invitees = usersOf({0, 1, 3});
          instance->readers = usersOf({0, 1, 3});
          instance->accepted = usersOf({0, 3});
          added.append(std::move(instance));
        }
      }
      ASSERT_EQ(wire::RemDbChange(db(), &added, nullptr, 0), 0) << tree_.serverLog();
    }
    if (out.atStart) {
      restartWithUsers(out.out);
    } else {
      tree_.writeUsers(out.out);
      tree_.ageForward("db/users", 2);
      ASSERT_TRUE(waitFor([&] { return servedUserNames().back() == "-dave"; }))
          << tree_.serverLog();
    }
    for (std::size_t i = 0; i < std::size(changes); ++i) {
      const Change& c = changes[i];
      SCOPED_TRACE(c.name);
      // Each instance as the client sends it: as stored, but without him.
      ItemList removed, added;
      for (const std::int32_t start : {firsts[i], firsts[i] + 7 * 86400}) {
        std::unique_ptr<Event> without = numberedMeeting(titles[i], start);
        without->invitees = usersOf({0, 1});
        without->readers = usersOf({0, 1});
        without->accepted = usersOf({0});
        std::unique_ptr<Event> changed = evdup(without.get());
        if (c.bobsYes) setbit(&changed->accepted, 1);
        if (!c.bobsYes) changed->title += " changed";
        changed->start.seconds += c.moved;
        changed->end.seconds += c.moved;
        removed.append(std::move(without));
        added.append(std::move(changed));
      }
      EXPECT_EQ(wire::RemDbChange(db(), &added, &removed, 0), 0) << tree_.serverLog();
    }
    restartWithUsers(kWholeUsers);
    for (std::size_t i = 0; i < std::size(changes); ++i) {
      const Change& c = changes[i];
      SCOPED_TRACE(c.name);
      wire::ListAnswer a = wire::RemGetEventsWith(db(), usersOf({3}), weeks, ITEM_ANY, nullptr,
                                                  wire::NO_CACHE_STAMP, 0);
      ASSERT_TRUE(a.answered() && a.value != nullptr);
      int seen = 0;
      for (const Event* e = a.value->first(); e != nullptr; e = a.value->next(e)) {
        if (e->title.rfind(titles[i], 0) != 0) continue;
        ++seen;
        EXPECT_EQ(e->title, c.bobsYes ? titles[i] : titles[i] + " changed");
        EXPECT_NE(testbit(&e->invitees, 3), 0);
        EXPECT_NE(testbit(&e->readers, 3), 0);
        if (c.bobsYes) {
          EXPECT_NE(testbit(&e->accepted, 1), 0);
        }
      }
      EXPECT_EQ(seen, 2) << tree_.serverLog();
    }
  }
}

// Nobody writes for a user taken out. Once a week naming him is read, dave
// (marked '-' while running, or his line gone at a start) has a row past the
// listed users. A client's meeting owned by that row, an invitation adding
// it, a password or rights for it, a note it owns, and a password for the
// row of the group "All" were each answered stored: the password replaced
// his own once his line was back. Each is refused now, and with his line
// back his own password is the one stored.
TEST_F(ServerRequestsTest, NothingIsWrittenForAUserTakenOut) {
  const std::vector<std::string>& whole = kWholeUsers;
  const std::string davesHash = testing::FixturePasswordHash("dave's pw");
  const std::string outHash = testing::FixturePasswordHash("set while he was out");
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  const std::vector<DaveOut>& cases = kDaveOut;
  std::int32_t at = kWeek;
  // The titles of this case's meetings a fetch of the users' week is answered.
  auto titlesOf = [&](ServerClient& client, std::initializer_list<int> users) {
    const TimeRange span{{at - 3600, 0, 0}, {at + 3 * 3600, 0, 0}};
    return fetchedTitles(client.db(), span, users);
  };
  for (const DaveOut& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.writeFile("db/database/userinfo", "\ndave:\tpasswd=" + davesHash + "\n");
    restartWithUsers(whole);
    at += 86400;  // each case's meetings a day apart from the last's
    const std::string lunch = "dave's lunch " + std::string(c.name);
    const std::string review = "alice's review " + std::string(c.name);
    ASSERT_NO_FATAL_FAILURE(storeLunchAndReview(lunch, review, at));
    ASSERT_NO_FATAL_FAILURE(takeDaveOut(c));
    {
      ServerClient client(server_, tree_, "alice's");
      ASSERT_EQ(client.connect(), 0);
      // A client without the users list writes for his row by its number.
      std::int32_t row = -1;
      std::unique_ptr<Event> hers;
      ASSERT_NO_FATAL_FAILURE(davesRowFromARefusal(week, lunch, review, &row, &hers));
      const std::size_t refusalsBefore = testing::countOf(tree_.serverLog(), "does not name");

      ItemList added;
      std::unique_ptr<Event> owned = numberedMeeting("made for him", at + 1800);
      owned->owner = row;
      owned->invitees = usersOf({0, row});
      added.append(std::move(owned));
      EXPECT_NE(wire::RemDbChange(client.db(), &added, nullptr, 0), 0) << "a meeting he owns";
      std::unique_ptr<Event> invited = evdup(hers.get());
      setbit(&invited->invitees, row);
      EXPECT_NE(wire::RemDbChevent(client.db(), invited.get(), hers.get(), 0), 0)
          << "an invitation";
      EXPECT_NE(wire::RemPutPasswdEntry(client.db(), row, "passwd", outHash.c_str(), 1), 0)
          << "his password";
      std::unique_ptr<Event> rights = evnew();
      rights->owner = row;
      rights->readers = usersOf({0});
      EXPECT_NE(wire::RemWriteDatPerms(client.db(), rights.get()), 0) << "his rights";
      std::unique_ptr<Event> grant = evnew();
      grant->owner = 0;
      grant->readers = usersOf({row});
      EXPECT_NE(wire::RemWriteDatPerms(client.db(), grant.get()), 0) << "a right for him";
      RemoteAnswer<std::string> note = wire::RemCreatePopupNoteFile(client.db(), hers.get());
      ASSERT_TRUE(note.answered()) << tree_.serverLog();
      std::unique_ptr<Event> header = evnew();
      header->owner = row;
      header->readers = usersOf({0});
      EXPECT_NE(
          wire::RemPutPopupNote(client.db(), note.value.c_str(), "agenda", header.get(), "for him"),
          0)
          << "a note he owns";
      EXPECT_EQ(tree_.readFile(note.value.c_str()).find("dave"), std::string::npos);
      // The row of "All" lies between the listed users and his, or past his.
      for (std::int32_t other = 3; other <= row + 1; ++other) {
        if (other == row) continue;
        EXPECT_NE(wire::RemPutPasswdEntry(client.db(), other, "passwd", outHash.c_str(), 1), 0)
            << "row " << other;
      }
      EXPECT_GE(testing::countOf(tree_.serverLog(), "does not name"), refusalsBefore + 5)
          << tree_.serverLog();
      EXPECT_EQ(titlesOf(client, {0}), (std::vector<std::string>{lunch, review}));
    }
    const std::string userinfo = tree_.readFile("db/database/userinfo");
    EXPECT_EQ(userinfo.find(outHash), std::string::npos) << userinfo;
    EXPECT_EQ(userinfo.find("All:"), std::string::npos) << userinfo;
    restartWithUsers(whole);
    const std::string back = tree_.readFile("db/database/userinfo");
    EXPECT_NE(back.find("dave:\tpasswd=" + davesHash + "\n"), std::string::npos) << back;
    EXPECT_EQ(back.find(outHash), std::string::npos) << back;
    EXPECT_EQ(testing::countOf(back, "dave"), 1u) << back;
    // His own password opens his account, the one sent while he was out never.
    const std::size_t line = back.find("dave:\tpasswd=");
    ASSERT_NE(line, std::string::npos) << back;
    const std::size_t from = line + std::string("dave:\tpasswd=").size();
    const std::string stored = back.substr(from, back.find('\n', from) - from);
    EXPECT_EQ(CheckPasswordText(stored, "dave's pw"), PASSWORD_MATCH);
    EXPECT_EQ(CheckPasswordText(stored, "set while he was out"), PASSWORD_MISMATCH);
    EXPECT_EQ(tree_.readFile("db/database/dat.perm").find("dave"), std::string::npos);
    EXPECT_EQ(titlesOf(*client_, {3}), std::vector<std::string>{lunch});
    EXPECT_EQ(titlesOf(*client_, {0}), (std::vector<std::string>{lunch, review}));
  }
}

// Dave's userinfo key is his login "dl", the name of a room that has no line
// of its own. With his line gone, his line stayed the room's: his password
// opened the room's record, and the room's password and attributes set then
// took his line. The room has its own line now, and he has his when he is back.
TEST_F(ServerRequestsTest, ARoomNamedLikeTheLoginOfAUserWhoseLineIsGoneNeverTakesHisLine) {
  const std::vector<std::string> whole = {"alice,alice,,Alice Adams", "dave,dl,,Dave Dunn",
                                          "dl,,,Room dl"};
  const std::vector<std::string> out = {"alice,alice,,Alice Adams", "dl,,,Room dl"};
  const std::int32_t roomWhileOut = 1;
  const std::string davesHash = testing::FixturePasswordHash("dave's pw");
  const std::string roomsHash = testing::FixturePasswordHash("room's pw");
  const std::string davesLine = "\ndl:\tpasswd=" + davesHash + "\n";
  tree_.writeFile("db/database/userinfo", davesLine);
  // The client reads the keys with the list it is served, as the web agent does.
  const auto listed = [this](std::size_t users) {
    int changed = 0;
    ReadUsersFile(db(), &changed);
    const UserList* list = CtxUserList(db());
    return list != nullptr && static_cast<std::size_t>(UserListCount(list)) == users;
  };
  restartWithUsers(out);
  ASSERT_TRUE(listed(out.size()));
  std::string stored;
  EXPECT_EQ(LookupStoredPassword(db(), roomWhileOut, 1, &stored), 0) << stored;
  EXPECT_EQ(wire::RemPutPasswdEntry(db(), roomWhileOut, "passwd", roomsHash.c_str(), 1), 0);
  EXPECT_EQ(wire::RemPutPasswdEntry(db(), roomWhileOut, "attributes", "projector", 0), 0);
  const std::string whileOut = tree_.readFile("db/database/userinfo");
  EXPECT_EQ(testing::countOf(whileOut, davesLine), 1u) << whileOut;
  restartWithUsers(whole);
  ASSERT_TRUE(listed(whole.size()));
  const std::string back = tree_.readFile("db/database/userinfo");
  EXPECT_EQ(testing::countOf(back, davesLine), 1u) << back;
  EXPECT_NE(back.find("\n,dl:\tpasswd=" + roomsHash + "\n"), std::string::npos) << back;
  EXPECT_NE(back.find("\n,dl:\tattributes=projector\n"), std::string::npos) << back;
  ASSERT_EQ(LookupStoredPassword(db(), 1, 1, &stored), 1);
  EXPECT_EQ(CheckPasswordText(stored, "dave's pw"), PASSWORD_MATCH);
  ASSERT_EQ(LookupStoredPassword(db(), 2, 1, &stored), 1);
  EXPECT_EQ(CheckPasswordText(stored, "room's pw"), PASSWORD_MATCH);
}

// Nobody writes for a user taken out, in a record naming a database the
// site lacks either: such a record's names are the served database's. A
// client's meeting he owns or inviting him, or an invitation, each with a J
// line naming a database this site (which has no db/domains) lacks, was
// stored; an answer or decline alice put in for him was answered stored and
// dropped. Each is refused now and logged, and nothing of it is stored.
TEST_F(ServerRequestsTest, NothingIsWrittenForAUserTakenOutInARecordOfAnotherDatabase) {
  const std::vector<std::string>& whole = kWholeUsers;
  const TimeRange week{{kWeek - 86400, 0, 0}, {kWeek + 5 * 86400, 0, 0}};
  std::int32_t at = kWeek;
  for (const DaveOut& c : kDaveOut) {
    SCOPED_TRACE(c.name);
    restartWithUsers(whole);
    at += 86400;  // each case's meetings a day apart from the last's
    const std::string lunch = "dave's lunch " + std::string(c.name);
    const std::string review = "alice's review " + std::string(c.name);
    ASSERT_NO_FATAL_FAILURE(storeLunchAndReview(lunch, review, at));
    ASSERT_NO_FATAL_FAILURE(takeDaveOut(c));
    ServerClient client(server_, tree_, "alice's");
    ASSERT_EQ(client.connect(), 0);
    auto read = [&] {
      return wire::RemGetEventsWith(client.db(), usersOf({0}), week, ITEM_ANY, nullptr,
                                    wire::NO_CACHE_STAMP, 0);
    };
    // The client without the users list writes for his row by its number.
    std::int32_t row = -1;
    std::unique_ptr<Event> hers;
    ASSERT_NO_FATAL_FAILURE(davesRowFromARefusal(week, lunch, review, &row, &hers));
    {
      // Her review as the client without the list reads it.
      wire::ListAnswer mine = read();
      ASSERT_TRUE(mine.answered() && mine.value != nullptr);
      hers.reset();
      for (const Event* e = mine.value->first(); e != nullptr; e = mine.value->next(e))
        if (e->title == review) hers = evdup(e);
      ASSERT_NE(hers, nullptr);
    }
    // A client without the users list writes a record of another database
    // by names, and has none for his row: it sends nothing (the store's tests
    // hold the server's refusal of such a record). His answer and decline
    // reach the server, each refused and logged.
    const auto refusals = [&] { return testing::countOf(tree_.serverLog(), "does not name"); };
    const std::size_t refusalsBefore = refusals();
    struct Form {
      const char* name;
      bool anew;  // a new meeting, else a change of alice's review acting as her
      std::function<void(Event*)> make;
    };
    const Form forms[] = {
        {"a meeting he owns, of another database", true,
         [&](Event* e) {
           e->database = "nowhere";
           e->owner = row;
           setbit(&e->invitees, row);
         }},
        {"a meeting inviting him, of another database", true,
         [&](Event* e) {
           e->database = "nowhere";
           setbit(&e->invitees, row);
         }},
        {"an invitation, of another database", false,
         [&](Event* e) {
           e->database = "nowhere";
           setbit(&e->invitees, row);
         }},
        {"his answer, put in by alice", false, [&](Event* e) { setbit(&e->accepted, row); }},
        {"his decline, put in by alice", false, [&](Event* e) { setbit(&e->declined, row); }},
    };
    std::int32_t start = at + 1800;
    for (const Form& f : forms) {
      SCOPED_TRACE(f.name);
      if (f.anew) {
        std::unique_ptr<Event> made = numberedMeeting("made for him", ++start);
        f.make(made.get());
        ItemList added;
        added.append(std::move(made));
        EXPECT_NE(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
      } else {
        std::unique_ptr<Event> changed = evdup(hers.get());
        changed->title = "changed for him";
        f.make(changed.get());
        EXPECT_NE(wire::RemDbChevent(client.db(), changed.get(), hers.get(), 0), 0);
      }
    }
    // Each refused and logged once; the log line may follow the answer.
    EXPECT_TRUE(waitFor([&] {
      return refusals() == refusalsBefore + 2;
    })) << tree_.serverLog();
    EXPECT_EQ(fetchedTitles(client.db(), TimeRange{{at - 3600, 0, 0}, {at + 3 * 3600, 0, 0}}, {0}),
              (std::vector<std::string>{lunch, review}));
    wire::ListAnswer after = read();
    ASSERT_TRUE(after.answered() && after.value != nullptr);
    for (const Event* e = after.value->first(); e != nullptr; e = after.value->next(e)) {
      if (e->title != review) continue;
      EXPECT_EQ(testbit(&e->invitees, row), 0);
      EXPECT_EQ(testbit(&e->accepted, row), 0);
      EXPECT_EQ(testbit(&e->declined, row), 0);
    }
  }
}

// dave's weekly series of two that alice and bob attend, dave taken out. A
// client's change that puts the instances back beside a new item of the
// series' creation time that he owns (another title), or that replaces the
// series by such an item alone, was stored: a new meeting of his. Each is
// refused now and logged, and the series stays; the series lengthened by a
// week, its third instance his as the others are, is stored.
TEST_F(ServerRequestsTest, AnItemOfASeriesCreationTimeIsNoNewMeetingForAUserTakenOut) {
  const TimeRange span{{kWeek - 86400, 0, 0}, {kWeek + 21 * 86400, 0, 0}};
  std::int32_t at = kWeek + 8 * 3600;
  for (const DaveOut& c : kDaveOut) {
    SCOPED_TRACE(c.name);
    restartWithUsers(kWholeUsers);
    at += 3600;  // each case's series an hour after the last's
    const std::string title = "weekly " + std::string(c.name);
    {
      ServerClient client(server_, tree_, "before");
      ASSERT_EQ(client.connect(), 0);
      ItemList added;
      for (std::int32_t week = 0; week < 2; ++week) {
        std::unique_ptr<Event> e = numberedMeeting(title, at + week * 7 * 86400);
        e->owner = 3;
        e->invitees = usersOf({0, 1});
        e->created = kWeek - 86400;
        e->repeat.type = static_cast<std::int8_t>(REPEAT_WEEKLY);
        e->seriesStart = kWeek;
        e->seriesEnd = kWeek + 8 * 86400 - 1;
        added.append(std::move(e));
      }
      ASSERT_EQ(wire::RemDbChange(client.db(), &added, nullptr, 0), 0);
    }
    ASSERT_NO_FATAL_FAILURE(takeDaveOut(c));
    ServerClient client(server_, tree_, "alice's");
    ASSERT_EQ(client.connect(), 0);
    // With the users list, as a calendar client has it: the server sends
    // dave by name, and the client keeps him past the listed users.
    ASSERT_NO_FATAL_FAILURE(learnUsers(client.db()));
    const auto instances = [&] {
      auto series = std::make_unique<ItemList>();
      wire::ListAnswer read = wire::RemGetEventsWith(client.db(), usersOf({0}), span, ITEM_ANY,
                                                     nullptr, wire::NO_CACHE_STAMP, 0);
      if (read.answered() && read.value != nullptr) {
        for (const Event* e = read.value->first(); e != nullptr; e = read.value->next(e))
          if (e->title.rfind(title, 0) == 0) series->append(evdup(e));
      }
      return series;
    };
    const std::unique_ptr<ItemList> listed = instances();
    const ItemList& stored = *listed;
    ASSERT_EQ(evlistlen(&stored), 2);
    const std::int32_t dave = stored.first()->owner;  // his row, as the client names him
    ASSERT_GE(dave, 3) << "a row past the three listed users";
    // An item of the series' creation time a week after its last instance.
    const auto third = [&](const std::string& named) {
      std::unique_ptr<Event> e = evdup(stored.last());
      e->id += 7 * 86400 % 100000;
      e->title = named;
      e->start.seconds += 7 * 86400;
      e->end.seconds += 7 * 86400;
      e->seriesEnd += 7 * 86400;
      return e;
    };
    const std::size_t refusalsBefore = testing::countOf(tree_.serverLog(), "does not name");
    struct Form {
      const char* name;
      bool putBack;  // the instances are put back, their range a week longer
      const char* third;
      bool kept;
    } const forms[] = {
        {"an instance put back beside a party", true, "party", false},
        {"the series replaced by an item of its creation time", false, "", false},
        {"the series lengthened by a week", true, "", true},
    };
    for (const Form& f : forms) {
      SCOPED_TRACE(f.name);
      ItemList added, removed;
      for (const Event* e = stored.first(); e != nullptr; e = stored.next(e)) {
        removed.append(evdup(e));
        if (!f.putBack) continue;
        added.append(evdup(e));
        added.last()->seriesEnd += 7 * 86400;
      }
      added.append(third(*f.third != '\0' ? f.third : title));
      EXPECT_EQ(wire::RemDbChange(client.db(), &added, &removed, 0) == 0, f.kept)
          << tree_.serverLog();
    }
    EXPECT_EQ(testing::countOf(tree_.serverLog(), "does not name"), refusalsBefore + 2)
        << tree_.serverLog();
    // With his line back he owns each of the three.
    restartWithUsers(kWholeUsers);
    ServerClient back(server_, tree_, "with him back");
    ASSERT_EQ(back.connect(), 0);
    wire::ListAnswer his = wire::RemGetEventsWith(back.db(), usersOf({0}), span, ITEM_ANY,
                                                  nullptr, wire::NO_CACHE_STAMP, 0);
    ASSERT_TRUE(his.answered() && his.value != nullptr);
    int instancesOfHis = 0;
    for (const Event* e = his.value->first(); e != nullptr; e = his.value->next(e)) {
      if (e->title != title && e->title != "party") continue;
      EXPECT_EQ(e->title, title);
      EXPECT_EQ(e->owner, 3);
      if (e->title == title) ++instancesOfHis;
    }
    EXPECT_EQ(instancesOfHis, 3);
  }
}

TEST_F(ServerRequestsTest, AChangedOptionFileIsReadAgain) {
  // At debug level 0 accepted connections are not logged; at 1 they are.
  EXPECT_EQ(tree_.serverLog().find("accepted connection"), std::string::npos);
  tree_.writeOptions("checkinterval: 1\ndebuglevel: 1\n");
  tree_.ageForward("db/database/server/server.opts", 2);
  EXPECT_TRUE(waitFor([&] {
    const int fd = connectLoopback(server_.port());
    if (fd >= 0) ::close(fd);
    return tree_.serverLog().find("accepted connection") != std::string::npos;
  })) << tree_.serverLog();
}

}  // namespace
}  // namespace tallro::systest
