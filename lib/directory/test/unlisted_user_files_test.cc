// A user the users list marks '-' or lacks keeps what every file other than
// the week files holds for him, whatever another user's change rewrites, and
// has it all again when his line is back.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "directory/default_alarms.h"
#include "directory/notification_sets.h"
#include "directory/permission_file.h"
#include "directory/permissions.h"
#include "directory/rolodex.h"
#include "directory/session_identity.h"
#include "directory/stored_passwords.h"
#include "directory/user_info.h"
#include "directory/users_file.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "testsupport/fixture_passwords.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_cwd.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/text_counts.h"

namespace tallro {
namespace {

using testing::membersOf;
using testing::readFile;
using testing::ScopedDomains;
using testing::setOf;
using testing::writeFile;

// Dave stands between the others, so that his line taken out moves their ids.
constexpr const char* kListed = "alice,alice\ndave,dave\nbob,bob\nroom\n";
constexpr const char* kMarked = "alice,alice\n-dave,dave\nbob,bob\nroom\n";
constexpr const char* kMissing = "alice,alice\nbob,bob\nroom\n";

// Resets what a process keeps, as a new start does.
void forgetProcessState() {
  ResetUsersFileStateForTesting();
  ResetSessionIdentityForTesting();
  ResetUserInfoStateForTesting();
  resetDatFileStateForTesting();
  ResetNotifyStamps();
  resetDefaultAlarmsForTesting();
}

// The served database in a temporary tree, started afresh on a users file.
class UnlistedUserFilesTest : public ::testing::Test {
 protected:
  ~UnlistedUserFilesTest() override {
    stop();
    forgetProcessState();
  }

  // A new server process on the users file `users`.
  void start(const char* users) {
    stop();
    forgetProcessState();
    writeFile(domains_.path("db/users"), users);
    d_ = newdbdom("db/database");
    setserverdb(d_, 77);
    initdbdoms(d_);
    int changed = 0;
    ReadUsersFile(d_, &changed);
    ASSERT_EQ(EffectUserChanges(d_, d_), 0);
    scope_.emplace(d_);
  }
  void stop() {
    scope_.reset();
    if (d_ == nullptr) return;
    freealldbdoms(1);
    initdbdoms(nullptr);
    d_ = nullptr;
  }

  std::string path(const char* file) const {
    return domains_.path(std::string("db/database/") + file);
  }
  static std::int32_t id(const char* name) { return useridbyname(name); }

  // Stores the owner's permission record as the server takes one from a client.
  static int storeRights(const char* owner, std::initializer_list<const char*> readers) {
    std::vector<int> ids;
    for (const char* reader : readers) ids.push_back(id(reader));
    std::unique_ptr<Event> record = evnew();
    record->owner = id(owner);
    record->readers = setOf(ids);
    return StoreReceivedDat(maindbdom(), record.get());
  }
  static std::vector<int> readersOf(const char* owner) {
    LoadDatPerms(maindbdom(), nullptr, -1);
    const int slot = FindDat(maindbdom(), id(owner));
    if (slot < 0) return {-1};
    return membersOf(maindbdom()->dats[static_cast<std::size_t>(slot)]->readers);
  }

  ScopedDomains domains_;
  testing::ScopedCwd cwd_{domains_.root()};  // a server works in its root
  dbdom* d_ = nullptr;
  std::optional<CurrentDomainScope> scope_;
};

TEST_F(UnlistedUserFilesTest, AnotherUsersChangeKeepsWhatTheFileHoldsForHim) {
  const std::string davesHash = testing::FixturePasswordHash("dave's pw");
  const std::string bobsHash = testing::FixturePasswordHash("bob's pw");
  struct Case {
    const char* name;
    const char* file;
    std::string stored;           // the file as dave and alice left it
    std::string kept;             // dave's part of it, as it stands
    std::function<int()> change;  // by another user, dave's line out
    std::function<void()> check;  // dave's line back
  };
  const Case cases[] = {
      {"userinfo: his password and attributes", "userinfo",
       "\nalice:\tpasswd=\ndave:\tpasswd=" + davesHash + "\ndave:\tattributes=fire warden\n",
       "dave:\tpasswd=" + davesHash + "\ndave:\tattributes=fire warden\n",
       [&] { return PutPasswdEntry(maindbdom(), id("bob"), "passwd", bobsHash, 1); },
       [] {
         dbdom* d = maindbdom();
         EXPECT_EQ(VerifyUserPassword(d, id("dave"), "dave's pw"), 1);
         EXPECT_EQ(VerifyUserPassword(d, id("bob"), "bob's pw"), 1);
         std::string attributes;
         EXPECT_EQ(GetUserAttributes(d, id("dave"), 1, &attributes), 1);
         EXPECT_EQ(attributes, "fire warden");
       }},
      {"dat.perm: his own record", "dat.perm", "\n#O\talice\n#R\tbob\n\n#O\tdave\n#R\talice\n",
       "\n#O\tdave\n#R\talice\n", [] { return storeRights("bob", {"alice"}); },
       [] {
         EXPECT_EQ(readersOf("dave"), std::vector<int>{id("alice")});
         EXPECT_EQ(readersOf("bob"), std::vector<int>{id("alice")});
       }},
      {"dat.perm: the grant alice gave him", "dat.perm", "\n#O\talice\n#R\tdave\n#C\tdave\n",
       "#C\tdave\n", [] { return storeRights("alice", {"bob"}); },
       [] {
         EXPECT_EQ(readersOf("alice"), (std::vector<int>{id("dave"), id("bob")}));
         const int slot = FindDat(maindbdom(), id("alice"));
         ASSERT_GE(slot, 0);
         EXPECT_EQ(membersOf(maindbdom()->dats[static_cast<std::size_t>(slot)]->changers),
                   std::vector<int>{id("dave")});
       }},
      {"notify.del: his place in the set", "notify.del", "#R\talice,dave\n\n", "dave",
       [] {
         dbdom* d = maindbdom();
         if (CheckNotifyDelete(d, nullptr) != 0) return -1;
         std::unique_ptr<Event> record = NotifyDeleteRecord(d);
         setbit(&record->readers, id("bob"));
         return TakeNotifyDeleteSet(d, record.get(), 1);
       },
       [] {
         dbdom* d = maindbdom();
         ASSERT_EQ(CheckNotifyDelete(d, nullptr), 0);
         EXPECT_EQ(membersOf(d->notifyDelete),
                   (std::vector<int>{id("alice"), id("dave"), id("bob")}));
       }},
      {"alarm.def: his default alarm", "alarm.def", "\n#A\t15,5\n#E\tdave's text\n#V\tdave\n",
       "#A\t15,5\n#E\tdave's text\n#V\tdave\n",
       [] { return PutDefaultAlarm(id("bob"), 10, 0, "bob's text"); },
       [] {
         const DefaultAlarmAnswer dave = GetDefaultAlarm(maindbdom(), id("dave"));
         ASSERT_EQ(dave.status, 0);
         ASSERT_TRUE(dave.alarm);
         EXPECT_EQ(dave.alarm->start, 15);
         EXPECT_EQ(dave.alarm->freq, 5);
         EXPECT_EQ(dave.alarm->string, "dave's text");
         const DefaultAlarmAnswer bob = GetDefaultAlarm(maindbdom(), id("bob"));
         ASSERT_TRUE(bob.alarm);
         EXPECT_EQ(bob.alarm->string, "bob's text");
       }},
  };
  const std::pair<const char*, const char*> lists[] = {{"marked '-'", kMarked},
                                                       {"his line missing", kMissing}};
  for (const Case& c : cases) {
    for (const auto& [how, users] : lists) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      writeFile(path(c.file), c.stored);
      start(users);
      ASSERT_LT(id("dave"), 0);
      // Each change reads the file again and writes it: what it keeps for
      // him stands in it once, however often that is done.
      ASSERT_EQ(c.change(), 0);
      ASSERT_EQ(c.change(), 0);
      EXPECT_NE(readFile(path(c.file)), c.stored);  // the change rewrote the file
      EXPECT_EQ(testing::countOf(readFile(path(c.file)), c.kept), 1u) << readFile(path(c.file));
      start(kListed);
      c.check();
    }
  }
}

// Nobody writes for a user taken out: with his row entered from a stored
// item (a name the week files hold), no password, attributes, default alarm,
// notification set place, card list or right is stored for it. Before, the
// password was taken (and, with his line gone, replaced his own once his line
// was back), as were the alarm, the set and the cards.
TEST_F(UnlistedUserFilesTest, NothingIsStoredForTheRowOfAUserTakenOut) {
  const std::string davesHash = testing::FixturePasswordHash("dave's pw");
  const std::string outHash = testing::FixturePasswordHash("set while he was out");
  struct Case {
    const char* name;
    const char* file;
    std::function<int(std::int32_t)> change;  // for his row
  };
  const Case cases[] = {
      {"a password", "userinfo",
       [&](std::int32_t row) { return PutPasswdEntry(maindbdom(), row, "passwd", outHash, 1); }},
      {"attributes", "userinfo",
       [](std::int32_t row) { return PutPasswdEntry(maindbdom(), row, "attributes", "a", 0); }},
      {"a default alarm", "alarm.def",
       [](std::int32_t row) { return PutDefaultAlarm(row, 10, 0, "out"); }},
      {"a place in notify.del", "notify.del",
       [](std::int32_t row) {
         dbdom* d = maindbdom();
         std::unique_ptr<Event> record = NotifyDeleteRecord(d);
         setbit(&record->readers, row);
         return TakeNotifyDeleteSet(d, record.get(), 1);
       }},
      {"a card of his own list", "rolo/dave",
       [](std::int32_t row) {
         RolodexCache* entry = getrolodb(maindbdom(), row, nullptr);
         if (entry == nullptr) return -1;
         std::unique_ptr<RolodexCard> card = newrolo();
         setrolofield(card.get(), 1, "a friend");
         return changerolo(maindbdom(), entry, row, std::move(card), nullptr);
       }},
      {"a shared card made his", "rolo/__SHARED__",
       [](std::int32_t row) {
         RolodexCache* entry = getrolodb(maindbdom(), ROLO_SHARED_OWNER, nullptr);
         if (entry == nullptr) return -1;
         std::unique_ptr<RolodexCard> card = newrolo();
         setrolofield(card.get(), 1, "a club");
         card->state = ROLO_STATE_PUBLIC;
         card->owner = static_cast<std::int16_t>(row);
         return changerolo(maindbdom(), entry, ROLO_SHARED_OWNER, std::move(card), nullptr);
       }},
      {"his own rights", "dat.perm",
       [](std::int32_t row) {
         std::unique_ptr<Event> record = evnew();
         record->owner = row;
         record->readers = setOf({id("alice")});
         return StoreReceivedDat(maindbdom(), record.get());
       }},
      {"a right alice gives him", "dat.perm",
       [](std::int32_t row) {
         std::unique_ptr<Event> record = evnew();
         record->owner = id("alice");
         record->readers = setOf({row});
         return StoreReceivedDat(maindbdom(), record.get());
       }},
  };
  const std::pair<const char*, const char*> lists[] = {{"marked '-'", kMarked},
                                                       {"his line missing", kMissing}};
  for (const Case& c : cases) {
    for (const auto& [how, users] : lists) {
      SCOPED_TRACE(std::string(c.name) + ", " + how);
      writeFile(path("userinfo"), "\ndave:\tpasswd=" + davesHash + "\n");
      std::filesystem::remove_all(path("rolo"));
      for (const char* file : {"alarm.def", "notify.del", "dat.perm"})
        std::filesystem::remove(path(file));
      start(users);
      const std::int32_t row = storeduserid("dave");  // as a week naming him enters him
      ASSERT_GE(row, 0);
      const std::string before = readFile(path(c.file));
      EXPECT_EQ(c.change(row), -1);
      EXPECT_EQ(readFile(path(c.file)), before);
      start(kListed);
      EXPECT_EQ(VerifyUserPassword(d_, id("dave"), "dave's pw"), 1);
      EXPECT_EQ(VerifyUserPassword(d_, id("dave"), "set while he was out"), 0);
    }
  }
}

// The userinfo key of a user marked '-' or whose line is gone is his login,
// which may be another user's name: his line stays his, and never gives that
// user his password.
TEST_F(UnlistedUserFilesTest, TheLoginOfAUserTakenOutNamesNoOtherUser) {
  const std::string davesHash = testing::FixturePasswordHash("dave's pw");
  const std::string dlsHash = testing::FixturePasswordHash("dl's pw");
  const std::string davesLine = "dl:\tpasswd=" + davesHash + "\n";
  const std::pair<const char*, const char*> lists[] = {{"marked '-'", "-dave,dl\ndl,dlogin\n"},
                                                       {"his line missing", "dl,dlogin\n"}};
  for (const auto& [how, users] : lists) {
    SCOPED_TRACE(how);
    writeFile(path("userinfo"), "\ndlogin:\tpasswd=" + dlsHash + "\n" + davesLine);
    start(users);
    EXPECT_EQ(VerifyUserPassword(d_, id("dl"), "dave's pw"), 0);
    EXPECT_EQ(VerifyUserPassword(d_, id("dl"), "dl's pw"), 1);
    ASSERT_EQ(PutPasswdEntry(d_, id("dl"), "attributes", "a", 0), 0);
    EXPECT_NE(readFile(path("userinfo")).find(davesLine), std::string::npos);
    EXPECT_NE(readFile(path("userinfo")).find("dlogin:\tpasswd=" + dlsHash + "\n"),
              std::string::npos);
    start("dave,dl\ndl,dlogin\n");
    EXPECT_EQ(VerifyUserPassword(d_, id("dave"), "dave's pw"), 1);
    EXPECT_EQ(VerifyUserPassword(d_, id("dl"), "dl's pw"), 1);
  }
}

// A room has no login: its key is ",name". Dave's key is his login "dl",
// which is the room's name: with his line out, "dl" is nobody's login and
// names nobody, whether the room has lines of its own or none. His password
// never opens the room's record, the room's changes never take his line, and
// he has it again when his line is back.
TEST_F(UnlistedUserFilesTest, TheLoginOfAUserTakenOutIsNotTheKeyOfARoomOfThatName) {
  const std::string davesHash = testing::FixturePasswordHash("dave's pw");
  const std::string roomsHash = testing::FixturePasswordHash("room's pw");
  const std::string davesLine = "dl:\tpasswd=" + davesHash + "\n";
  const char* whole = "dave,dl\ndl,,,Room dl\n";
  const std::pair<const char*, const char*> lists[] = {{"marked '-'", "-dave,dl\ndl,,,Room dl\n"},
                                                       {"his line gone", "dl,,,Room dl\n"}};
  struct Room {
    const char* name;
    std::string lines;       // the room's own
    int hasRecord;           // what GetUserAttributes answers for it
    std::string attributes;  // and gives
  };
  const Room rooms[] = {
      {"the room with no line of its own", "", 0, ""},
      {"the room with lines of its own", ",dl:\tpasswd=\n,dl:\tattributes=a\n", 1, "a"}};
  for (const Room& room : rooms) {
    for (const auto& [how, users] : lists) {
      SCOPED_TRACE(std::string(room.name) + ", dave " + how);
      writeFile(path("userinfo"), "\n" + davesLine + room.lines);
      start(users);
      std::string attributes;
      ASSERT_EQ(GetUserAttributes(d_, id("dl"), 1, &attributes), room.hasRecord);
      EXPECT_EQ(attributes, room.attributes);
      std::string stored;
      EXPECT_EQ(LookupStoredPassword(d_, id("dl"), 1, &stored), room.hasRecord);
      EXPECT_EQ(stored, "");
      EXPECT_EQ(VerifyUserPassword(d_, id("dl"), "dave's pw"), 0);
      ASSERT_EQ(PutPasswdEntry(d_, id("dl"), "passwd", roomsHash, 1), 0);
      for (const char* value : {"b", "c"}) {
        ASSERT_EQ(PutPasswdEntry(d_, id("dl"), "attributes", value, 0), 0);
        const std::string text = readFile(path("userinfo"));
        EXPECT_EQ(testing::countOf(text, davesLine), 1u) << text;
        EXPECT_NE(text.find(",dl:\tpasswd=" + roomsHash + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string(",dl:\tattributes=") + value + "\n"), std::string::npos)
            << text;
      }
      start(whole);
      EXPECT_EQ(VerifyUserPassword(d_, id("dave"), "dave's pw"), 1);
      EXPECT_EQ(VerifyUserPassword(d_, id("dave"), "room's pw"), 0);
      EXPECT_EQ(VerifyUserPassword(d_, id("dl"), "room's pw"), 1);
      EXPECT_EQ(VerifyUserPassword(d_, id("dl"), "dave's pw"), 0);
      ASSERT_EQ(GetUserAttributes(d_, id("dl"), 1, &attributes), 1);
      EXPECT_EQ(attributes, "c");
      ASSERT_EQ(GetUserAttributes(d_, id("dave"), 1, &attributes), 1);
      EXPECT_EQ(attributes, "");
    }
  }
}

// A user without a login is keyed ",name". Taken out, he may still have a
// row (a week naming him gave him one): the row is nobody's, so his lines
// make it no record, and another user's change writes them back as they
// stood, never as a record of that row (which would give him an empty
// password he never had). He has them again when his line is back.
TEST_F(UnlistedUserFilesTest, TheNameKeyedLinesOfAUserTakenOutWhoHasARowStayAsTheyStood) {
  const std::string roomsHash = testing::FixturePasswordHash("room's pw");
  const char* whole = "alice,alice\nroom1\nbob,bob\n";
  const std::pair<const char*, const char*> lists[] = {
      {"marked '-'", "alice,alice\n-room1\nbob,bob\n"},
      {"his line gone", "alice,alice\nbob,bob\n"}};
  struct Lines {
    const char* name;
    std::string lines;
    int hasPassword;  // LookupStoredPassword once he is back
  };
  const Lines held[] = {{"attributes only", ",room1:\tattributes=projector\n", 0},
                        {"a password and attributes",
                         ",room1:\tpasswd=" + roomsHash + "\n,room1:\tattributes=projector\n", 1}};
  for (const Lines& his : held) {
    for (const auto& [how, users] : lists) {
      SCOPED_TRACE(std::string(his.name) + ", " + how);
      writeFile(path("userinfo"), "\nalice:\tpasswd=\n" + his.lines);
      start(users);
      const std::int32_t row = storeduserid("room1");  // as a week naming him enters him
      ASSERT_GE(row, 0);
      std::string value;
      EXPECT_EQ(LookupStoredPassword(d_, row, 1, &value), 0);
      EXPECT_EQ(GetUserAttributes(d_, row, 1, &value), 0);
      ASSERT_EQ(PutPasswdEntry(d_, id("bob"), "attributes", "driver", 0), 0);
      const std::string text = readFile(path("userinfo"));
      EXPECT_NE(text.find("\n" + his.lines), std::string::npos) << text;
      EXPECT_EQ(testing::countOf(text, ",room1:"), testing::countOf(his.lines, ",room1:")) << text;
      start(whole);
      std::string stored;
      EXPECT_EQ(LookupStoredPassword(d_, id("room1"), 1, &stored), his.hasPassword);
      if (his.hasPassword) {
        EXPECT_EQ(VerifyUserPassword(d_, id("room1"), "room's pw"), 1);
      }
      ASSERT_EQ(GetUserAttributes(d_, id("room1"), 1, &value), 1);
      EXPECT_EQ(value, "projector");
    }
  }
}

}  // namespace
}  // namespace tallro
