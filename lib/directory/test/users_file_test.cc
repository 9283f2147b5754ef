#include "directory/users_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "runtime/clock.h"
#include "runtime/file_stamp.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/domains_file.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "testsupport/file_times.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/text_counts.h"
#include "testsupport/unsynced_names.h"

namespace tallro {
namespace {

using testing::membersOf;

using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedHooks;
using testing::setMtime;
using testing::writeFile;

// The domain fixture plus a fresh start of the reader's process-wide values.
class UsersFileTest : public ::testing::Test {
 protected:
  UsersFileTest() {
    ResetUsersFileStateForTesting();
    ResetSessionIdentityForTesting();
  }
  ~UsersFileTest() override {
    ResetUsersFileStateForTesting();
    ResetSessionIdentityForTesting();
  }
};

std::vector<std::string> entriesOf(const UserList* list) {
  std::vector<std::string> rows;
  if (list == nullptr) return rows;
  for (const UserListEntry& e : list->entries) {
    rows.push_back(e.name + "|" + e.login + "|" + e.mail + "|" + e.fullname + "|" +
                   std::to_string(e.admin) + "|" + std::to_string(e.reserved));
  }
  return rows;
}

// How many times `run` opens `path`.
int opensOf(const std::string& path, const std::function<void()>& run) {
  auto opens = std::make_shared<int>(0);
  SystemCalls calls;
  calls.open = [opens, path](const char* opened, int flags, mode_t mode) {
    if (path == opened) ++*opens;
    return ::open(opened, flags, mode);
  };
  testing::ScopedSystemCalls scoped(std::move(calls));
  run();
  return *opens;
}

// Records the pauses of clockNap instead of taking them; `each` runs after
// each one with the number taken so far.
class Naps {
 public:
  explicit Naps(std::function<void(int)> each = nullptr) {
    setClockNap([this, each](unsigned milliseconds) {
      taken.push_back(milliseconds);
      if (each) each(static_cast<int>(taken.size()));
    });
  }
  ~Naps() { setClockNap(nullptr); }
  Naps(const Naps&) = delete;
  Naps& operator=(const Naps&) = delete;

  std::vector<unsigned> taken;
};

// A plain local record as the main context; its users file is db/users below the root.
dbdom* localMain() {
  dbdom* d = newdbdom("db/database");
  initdbdoms(d);
  return d;
}

// Installs a domains table as if read from this site's own file.
void listDomainsLocally(ScopedDomains& domains, const std::string& text) {
  writeFile(domains.path("db/domains"), text);
  int changed = 0;
  readdomains(maindbdom(), &changed, -1);
  ASSERT_EQ(changed, 1);
}

TEST_F(UsersFileTest, LinesBecomeEntries) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
    bool wantRefusal;
  };
  const std::string longName(200, 'n');
  const Case cases[] = {
      {"administrator mark",
       "+bob,bob,bobmail,Bob Smith\n",
       {"+bob|bob|bobmail|Bob Smith|1|-1"},
       false},
      {"removed mark", "-carol,carol,,\n", {"-carol|carol|||0|-1"}, false},
      {"resources", "room1\nroom2,\n", {"room1||||0|-1", "room2||||0|-1"}, false},
      {"last line without newline is complete: name alone",
       "a,a\nroom1",
       {"a|a|||0|-1", "room1||||0|-1"},
       false},
      {"last line without newline keeps its login", "dave,dave", {"dave|dave|||0|-1"}, false},
      {"quotes without a comma stay", "\"Bob\",bob\n", {"\"Bob\"|bob|||0|-1"}, false},
      {"quoted comma in the full name", "sj,sj,m,\"Smith, J\"\n", {"sj|sj|m|Smith, J|0|-1"}, false},
      {"name with a quoted comma refused", "\"Smith, J\",sj\nok,ok\n", {"ok|ok|||0|-1"}, true},
      {"name with a backquote refused", "a`b,ab\n", {}, true},
      {"name with a control character refused",
       "a\x01"
       "b,ab\n",
       {},
       true},
      {"name with an inner tab refused", "a\tb,ab\n", {}, true},
      {"empty name and a lone plus", ",x\n+,y\n", {}, false},
      {"comments, blank lines, CR LF",
       "# c\n\nann,ann,a@x,Ann\r\n",
       {"ann|ann|a@x|Ann|0|-1"},
       false},
      {"fields past the fourth ignored", "e,e,m,F,extra\n", {"e|e|m|F|0|-1"}, false},
      {"long field cut to 127", longName + ",x\n", {std::string(127, 'n') + "|x|||0|-1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::unique_ptr<UserList> list = ParseUsersText(nullptr, c.text);
    EXPECT_EQ(entriesOf(list.get()), c.want);
    EXPECT_EQ(log.text().find("user name refused") != std::string::npos, c.wantRefusal)
        << log.text();
  }
}

TEST_F(UsersFileTest, ReadBuildsNameTablesAndUserKinds) {
  ScopedDomains domains;
  dbdom* d = localMain();
  writeFile(domains.path("db/users"),
            "alice,alice,a@x,Alice A.\n+bob,bob,b@x\nroom1\n-carol,carol,,\n");
  int changed = 0;
  ReadUsersFile(d, &changed);
  EXPECT_EQ(changed, 1);
  ASSERT_NE(d->users, nullptr);
  EXPECT_EQ(d->newUsers, nullptr);
  EXPECT_EQ(UserListCount(d->users.get()), 4);
  EXPECT_EQ(useridbyname("alice"), 0);
  EXPECT_EQ(useridbyname("bob"), 1);
  EXPECT_EQ(useridbyname("room1"), 2);
  EXPECT_EQ(useridbyname("+bob"), -1);
  EXPECT_EQ(useridbyname("carol"), -1);  // removed users get no id
  EXPECT_EQ(membersOf(d->allUsers.get()), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(membersOf(d->loginUsers.get()), (std::vector<int>{0, 1}));
  EXPECT_EQ(membersOf(d->resources.get()), (std::vector<int>{2}));
  EXPECT_EQ(membersOf(d->administrators.get()), (std::vector<int>{1}));
  EXPECT_EQ(aliasidbyname("Alice A."), 0);
  EXPECT_EQ(aliasidbyname("bob%alias"), 1);
  EXPECT_STREQ(aliasuserbyid(1), "");
  EXPECT_EQ(useridbyalias("Alice A."), 0);
  EXPECT_EQ(useridbyalias("bob%alias"), 1);
  EXPECT_EQ(useridbyalias("nobody"), -1);
  EXPECT_EQ(LoginByUserName("bob"), "bob");
  EXPECT_EQ(UserNameByLogin("bob"), "bob");
  EXPECT_FALSE(UserNameByLogin(""));
  EXPECT_FALSE(LoginByUserName("zed"));
}

// An administrator's alias (his full name, or "<name>%alias") stands for him:
// the alias names the user without his "+".
TEST_F(UsersFileTest, AliasesResolveToTheirOwnUserWhenFullNamesRepeat) {
  ScopedDomains domains;
  dbdom* d = localMain();
  writeFile(domains.path("db/users"),
            "sam1,sam1,,Sam Smith\nsam2,sam2,,Sam Smith\n+carol,carol,,Carol C.\n+dan,dan\n");
  int changed = 0;
  ReadUsersFile(d, &changed);
  ASSERT_EQ(changed, 1);
  // The second "Sam Smith" adds no alias row, so later rows no longer match ids.
  EXPECT_EQ(aliasidbyname("Carol C."), 1);
  EXPECT_EQ(useridbyname("carol"), 2);
  EXPECT_EQ(membersOf(d->administrators.get()), (std::vector<int>{2, 3}));
  struct Case {
    const char* alias;
    int want;
  } cases[] = {{"Carol C.", 2}, {"dan%alias", 3}, {"Sam Smith", 0}, {"sam2%alias", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alias);
    EXPECT_EQ(useridbyalias(c.alias), c.want);
  }
}

TEST_F(UsersFileTest, ReadsAgainOnlyWhenTheFileChanges) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string path = domains.path("db/users");
  writeFile(path, "alice,alice\nbob,bob\n");
  setMtime(path, 1000);
  int changed = 0;
  ReadUsersFile(d, &changed);
  ASSERT_EQ(changed, 1);
  EXPECT_TRUE(d->usersStamp == fileStamp(path)) << "the stamp of the file taken is kept";

  // The file last taken is not opened again.
  EXPECT_EQ(opensOf(path, [&] { ReadUsersFile(d, &changed); }), 0);
  EXPECT_EQ(changed, 0);

  // Touched but the same list: nothing changes.
  setMtime(path, 1002);
  EXPECT_EQ(opensOf(path, [&] { ReadUsersFile(d, &changed); }), 1);
  EXPECT_EQ(changed, 0);

  // An empty file is never installed.
  writeFile(path, "# nobody\n");
  setMtime(path, 1003);
  {
    LogCapture log;
    ReadUsersFile(d, &changed);
    EXPECT_NE(log.text().find("read no entries in users file\n"), std::string::npos);
  }
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(UserListCount(d->users.get()), 2);

  // A file put back with an older time is another file all the same.
  writeFile(path, "carol,carol\nalice,alice\nbob,bob\n");
  setMtime(path, 10);
  ReadUsersFile(d, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(useridbyname("carol"), 0);

  // A forgotten stamp reads the file again.
  ResetUserFileStamps(d);
  EXPECT_EQ(opensOf(path, [&] { ReadUsersFile(d, &changed); }), 1);
  EXPECT_EQ(changed, 0);
}

// Users added as the README says, a line appended and the server told, twice
// within a second: with whole seconds compared, and only a later time taken,
// the second user stayed unknown for good. A rewrite in place at the same size
// differs from the file read only below the second, and its status-change
// time may not differ at all (within one tick of the kernel's clock it is the
// same): its modification time is set to the nanosecond.
TEST_F(UsersFileTest, EveryChangeWithinOneSecondIsRead) {
  struct Case {
    const char* name;
    const char* second;  // the file's text after the first read
    long nanoseconds;    // of its modification time, in the same second
    bool renamed;        // written beside it and renamed over it
  } cases[] = {
      {"a line appended", "alice,alice\nbob,bob\ncarol,carol\n", 0, false},
      {"rewritten in place at the same size", "alice,alice\nbob,dan\n", 250000000, false},
      {"a file of the same size renamed over it", "alice,alice\nbob,eve\n", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    ResetUsersFileStateForTesting();
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    writeFile(path, "alice,alice\nbob,bob\n");
    setMtime(path, 1000);
    int changed = 0;
    ReadUsersFile(d, &changed);
    ASSERT_EQ(changed, 1);

    const std::string written = c.renamed ? path + ".new" : path;
    writeFile(written, c.second);
    setMtime(written, 1000, c.nanoseconds);
    if (c.renamed) {
      ASSERT_EQ(std::rename(written.c_str(), path.c_str()), 0);
    }
    ReadUsersFile(d, &changed);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(entriesOf(d->users.get()), entriesOf(ParseUsersText(d, c.second).get()));
  }
}

// A list read from a file that changed under the read was taken, and kept
// until the file changed again: the users it missed had empty calendars.
TEST_F(UsersFileTest, AFileChangedUnderTheReadIsReadAgain) {
  struct Case {
    const char* name;
    bool duringRead;  // lengthened while read, else right after the close
    int changes;      // how many reads see it change
    bool taken;       // the whole list is taken by the same call
  } cases[] = {
      {"lengthened after the close", false, 1, true},
      {"lengthened while read", true, 1, true},
      {"lengthened at every read", true, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    ResetUsersFileStateForTesting();
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    writeFile(path, "alice,alice\n");
    int changed = 0;
    ReadUsersFile(d, &changed);
    ASSERT_EQ(changed, 1);

    writeFile(path, "alice,alice\nbob,bob\n");
    int changes = c.changes;
    auto lengthen = [&] {
      if (changes-- <= 0) return;
      std::FILE* f = std::fopen(path.c_str(), "a");
      std::fputs("carol,carol\n", f);
      std::fclose(f);
    };
    ProgramHooks table;
    if (!c.duringRead) table.FileDescriptorFree = lengthen;
    ScopedHooks hooks(std::move(table));
    SystemCalls calls;
    if (c.duringRead) {
      calls.read = [&](int fd, void* buffer, size_t size) {
        if (::lseek(fd, 0, SEEK_CUR) == 0) lengthen();  // once per read of the file
        return ::read(fd, buffer, size);
      };
    }
    testing::ScopedSystemCalls scoped(std::move(calls));
    Naps naps;
    LogCapture log;
    ReadUsersFile(d, &changed);
    EXPECT_EQ(changed, c.taken ? 1 : 0);
    EXPECT_EQ(
        log.text().find("Users file in mid-change, will re-read later\n") != std::string::npos,
        !c.taken);
    EXPECT_EQ(UserListCount(d->users.get()), c.taken ? 3 : 1);
    if (!c.taken) {
      changes = 0;  // the writer is done: the next check takes its file
      ReadUsersFile(d, &changed);
      EXPECT_EQ(changed, 1);
      EXPECT_GE(UserListCount(d->users.get()), 3);
    }
  }
}

// A start that read db/users while an editor saved it found no list and
// stopped (109); each retry worked. Before the first list the reader waits a
// moment for a file gone, empty or changing, then gives up.
TEST_F(UsersFileTest, AStartWaitsForAUsersFileBeingSaved) {
  const std::string whole = "alice,alice\nbob,bob\ncarol,carol\n";
  struct Case {
    const char* name;
    const char* first;  // the file at the first look; nullptr: no file
    bool changing;      // the first read sees it change
    int savedAfter;     // the nap after which the whole file stands; 0: never
    int wantUsers;
  } cases[] = {
      {"gone for a moment", nullptr, false, 1, 3},
      {"empty for a moment", "", false, 2, 3},
      {"changing as read", "alice,alice\n", true, 1, 3},
      {"still gone after the tries", nullptr, false, 0, 0},
      {"still empty after the tries", "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    ResetUsersFileStateForTesting();
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    if (c.first != nullptr) writeFile(path, c.first);
    SystemCalls calls;
    bool changeOnce = c.changing;
    calls.read = [&](int fd, void* buffer, size_t size) {
      if (changeOnce) {
        changeOnce = false;
        writeFile(path, whole);
      }
      return ::read(fd, buffer, size);
    };
    testing::ScopedSystemCalls scoped(std::move(calls));
    Naps naps([&](int taken) {
      if (taken == c.savedAfter) writeFile(path, whole);
    });
    int changed = 0;
    ReadUsersFile(d, &changed);
    EXPECT_EQ(UserListCount(d->users.get()), c.wantUsers);
    EXPECT_EQ(changed, c.wantUsers > 0 ? 1 : 0);
    // A few short pauses, each longer than the one before.
    EXPECT_LE(naps.taken.size(), 4u);
    for (std::size_t i = 1; i < naps.taken.size(); ++i) EXPECT_GT(naps.taken[i], naps.taken[i - 1]);
    if (c.savedAfter == 0) {
      EXPECT_EQ(naps.taken.size(), 4u);
    }
  }
}

// The text a start takes: a last line without its line feed is left out.
std::string withoutUnfinishedLine(const std::string& text) {
  const std::size_t end = text.find_last_of('\n');
  return text.back() == '\n' ? text : text.substr(0, end == std::string::npos ? 0 : end + 1);
}

// db/users saved in place (truncated, then written) while the server ran:
// the check read it while only its first lines stood, took the list, and the
// users past the cut lost their items at the next write of their weeks. A
// list of as many lines that had one line out and one in, or a name changed
// in place, was taken: the newcomer got the other's id. Once there is a list,
// one that drops a name in use (whatever its length), or whose last line has
// no line feed, is not taken (told once, not read again until the file
// changes); names added anywhere, marks and other fields changed are taken.
// The whole file is taken when it stands, and a new start takes the file as
// it is, but for an unfinished last line.
TEST_F(UsersFileTest, AListThatDropsANameInUseIsNotTakenWhileRunning) {
  const std::string whole =
      "alice,alice\nbob,bob\ncarol,carol\ndave,dave\nroom1,,,Meeting Room 1\n";
  struct Case {
    const char* name;
    std::string text;  // the file at the check
    const char* told;  // in the log when not taken; null: taken
  } cases[] = {
      {"cut after its third line", "alice,alice\nbob,bob\ncarol,carol\n",
       "names 3 users, fewer than the 5 in use"},
      {"cut inside its fourth line", "alice,alice\nbob,bob\ncarol,carol\nda",
       "names 4 users, fewer than the 5 in use"},
      {"cut inside its last line", "alice,alice\nbob,bob\ncarol,carol\ndave,dave\nroom1,,,Meet",
       "ends in a line without its line feed"},
      {"cut inside the last line's name", "alice,alice\nbob,bob\ncarol,carol\ndave,dave\nroo",
       "ends in a line without its line feed"},
      {"a line taken out by hand", "alice,alice\nbob,bob\ncarol,carol\nroom1\n",
       "names 4 users, fewer than the 5 in use"},
      {"one line out and one in",
       "alice,alice\nbob,bob\ncarol,carol\nroom1,,,Meeting Room 1\nerin,erin\n",
       "no longer names dave, a user in use"},
      {"a name changed in place",
       "alice,alice\nbob,bob\ncarol,carol\ndavid,dave\nroom1,,,Meeting Room 1\n",
       "no longer names dave, a user in use"},
      {"a user who leaves marked with '-'",
       "alice,alice\nbob,bob\ncarol,carol\n-dave,dave\nroom1,,,Meeting Room 1\n", nullptr},
      {"a user added", whole + "erin,erin\n", nullptr},
      {"a user added before others", "erin,erin\n" + whole, nullptr},
      {"an administrator marked, a mail and a full name changed",
       "alice,alice\n+bob,bob\ncarol,carol\ndave,dave,dave@example.org\nroom1,,,Room One\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    ResetUsersFileStateForTesting();
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    writeFile(path, whole);
    int changed = 0;
    ReadUsersFile(d, &changed);
    ASSERT_EQ(UserListCount(d->users.get()), 5);

    writeFile(path, c.text);
    setMtime(path, 1000);
    LogCapture log;
    ReadUsersFile(d, &changed);
    if (c.told == nullptr) {
      EXPECT_EQ(changed, 1);
      EXPECT_EQ(entriesOf(d->users.get()), entriesOf(ParseUsersText(d, c.text).get()));
      continue;
    }
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(useridbyname("dave"), 3);
    EXPECT_EQ(useridbyname("room1"), 4);
    EXPECT_EQ(opensOf(path, [&] { ReadUsersFile(d, &changed); }), 0) << "read again unchanged";
    EXPECT_EQ(testing::countOf(log.text(), c.told), 1u) << log.text();

    // The save done: the whole file is taken.
    writeFile(path, whole + "erin,erin\n");
    setMtime(path, 1001);
    ReadUsersFile(d, &changed);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(useridbyname("erin"), 5);

    // A start takes the file as it is, but for an unfinished last line.
    writeFile(path, c.text);
    ResetUsersFileStateForTesting();
    dbdom* started = localMain();
    Naps naps;
    ReadUsersFile(started, &changed);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(entriesOf(started->users.get()),
              entriesOf(ParseUsersText(started, withoutUnfinishedLine(c.text)).get()));
  }
}

// Lines of a log that tell the users file at `path` and end with the time.
std::size_t toldWithTime(const std::string& log, const std::string& path, const std::string& text) {
  std::size_t told = 0;
  std::size_t start = 0;
  for (std::size_t end = log.find('\n'); end != std::string::npos;
       start = end + 1, end = log.find('\n', start)) {
    const std::string line = log.substr(start, end - start);
    const std::size_t at = line.rfind(" at ");
    if (line.find(path) != std::string::npos && line.find(text) != std::string::npos &&
        at != std::string::npos && line.find('/', at) != std::string::npos &&
        line.find(':', at) != std::string::npos)
      ++told;
  }
  return told;
}

// A line in use taken out of db/users was told once; each later save still
// not taken (users appended one by one, a hang-up after each) was told not at
// all (the log tells an identical line only once), so no newcomer logged in
// and no log said why. Each version not taken is told once, with the time and
// why, and the install of the file that is taken at last.
TEST_F(UsersFileTest, EachVersionOfAUsersFileNotTakenIsToldOnceWithTheTime) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string path = domains.path("db/users");
  writeFile(path, "alice,alice\nbob,bob\ncarol,carol\ndave,dave\n");
  int changed = 0;
  ReadUsersFile(d, &changed);
  ASSERT_EQ(UserListCount(d->users.get()), 4);

  LogCapture log;
  writeFile(path, "alice,alice\nbob,bob\ncarol,carol\n");
  ReadUsersFile(d, &changed);
  EXPECT_EQ(toldWithTime(log.text(), path, "names 3 users, fewer than the 4 in use"), 1u)
      << log.text();
  std::string text = "alice,alice\nbob,bob\ncarol,carol\n";
  for (const char* user : {"erin", "frank", "gina"}) {
    text += std::string(user) + "," + user + "\n";
    std::ofstream(path, std::ios::app) << user << "," << user << "\n";
    // Read again unchanged: the same version, told already.
    ReadUsersFile(d, &changed);
    ReadUsersFile(d, &changed);
    EXPECT_EQ(changed, 0);
  }
  EXPECT_EQ(UserListCount(d->users.get()), 4);
  EXPECT_EQ(toldWithTime(log.text(), path, "no longer names dave, a user in use"), 3u)
      << log.text();
  // A hang-up tells it again, once.
  ForgetUsersFileStamps(d);
  ReadUsersFile(d, &changed);
  ReadUsersFile(d, &changed);
  EXPECT_EQ(toldWithTime(log.text(), path, "no longer names dave, a user in use"), 4u)
      << log.text();
  EXPECT_EQ(testing::countOf(log.text(), "users change installed"), 0u) << log.text();

  std::ofstream(path, std::ios::app) << "-dave,dave\n";
  ReadUsersFile(d, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(UserListCount(d->users.get()), 7);
  EXPECT_EQ(toldWithTime(log.text(), path, "users change installed: users file"), 1u) << log.text();
}

// A root-owned copy of mode 0600 put in place of db/users, then a hang-up:
// the service account could not read it, and the list in use stayed (a user
// marked '-' still logged in) with `access to users file (db/users) denied`,
// without a time, as the one sign. It is told with the time, why and what to
// do, once for each version of the file and again at a hang-up; the file is
// taken once it can be read.
TEST_F(UsersFileTest, AUsersFileTheServiceAccountCannotReadIsToldOncePerVersion) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string path = domains.path("db/users");
  writeFile(path, "alice,alice\nbob,bob\ncarol,carol\n");
  int changed = 0;
  ReadUsersFile(d, &changed);
  ASSERT_EQ(UserListCount(d->users.get()), 3);

  LogCapture log;
  {
    SystemCalls calls;
    calls.open = [path](const char* opened, int flags, mode_t mode) {
      if (path == opened) return testing::failWith(EACCES);
      return ::open(opened, flags, mode);
    };
    testing::ScopedSystemCalls denied(std::move(calls));
    for (const char* text : {"alice,alice\nbob,bob\n-carol,carol\n",
                             "alice,alice\nbob,bob\n-carol,carol\ndave,dave\n"}) {
      SCOPED_TRACE(text);
      writeFile(path, text);
      // Checks, then a hang-up (told again) and more checks.
      for (int hangUp = 0; hangUp < 2; ++hangUp) {
        if (hangUp > 0) ForgetUsersFileStamps(d);
        for (int check = 0; check < 3; ++check) ReadUsersFile(d, &changed);
      }
      EXPECT_EQ(UserListCount(d->users.get()), 3);
      EXPECT_EQ(entriesOf(d->users.get())[2], "carol|carol|||0|-1");
    }
  }
  EXPECT_EQ(toldWithTime(log.text(), path,
                         "access to users file (" + path +
                             ") denied: not taken, the list in use stays (the service account "
                             "cannot read it: edit the file in place, or give a file put in its "
                             "place the owner and mode of the one it replaced"),
            4u)
      << log.text();
  EXPECT_EQ(testing::countOf(log.text(), "denied"), 4u) << log.text();

  // Readable again, and a hang-up.
  ForgetUsersFileStamps(d);
  ReadUsersFile(d, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(UserListCount(d->users.get()), 4);
  EXPECT_EQ(testing::countOf(log.text(), "users change installed: users file"), 1u) << log.text();
}

// db/users taken away while the server runs: the list in use stays, and that
// is told once, not at every check (each a few seconds apart, with the time);
// again once at a hang-up, and the file is taken once it is back.
TEST_F(UsersFileTest, AUsersFileMissingWhileRunningIsToldOnceNotAtEveryCheck) {
  ScopedDomains domains;
  testing::FakeClock clock{1800000000};
  dbdom* d = localMain();
  const std::string path = domains.path("db/users");
  writeFile(path, "alice,alice\nbob,bob\n");
  int changed = 0;
  ReadUsersFile(d, &changed);
  ASSERT_EQ(UserListCount(d->users.get()), 2);

  LogCapture log;
  std::filesystem::remove(path);
  const std::string told =
      "no users file (" + path + ") to access: not taken, the list in use stays";
  for (const auto& [hangUp, times] : {std::pair{false, 1u}, std::pair{true, 2u}}) {
    SCOPED_TRACE(hangUp ? "after a hang-up" : "checks");
    if (hangUp) ForgetUsersFileStamps(d);
    for (int check = 0; check < 3; ++check) {
      clock.advance(5);
      ReadUsersFile(d, &changed);
      EXPECT_EQ(changed, 0);
    }
    EXPECT_EQ(toldWithTime(log.text(), path, told), times) << log.text();
    EXPECT_EQ(testing::countOf(log.text(), "no users file"), times) << log.text();
    EXPECT_EQ(UserListCount(d->users.get()), 2);
  }

  writeFile(path, "alice,alice\nbob,bob\ncarol,carol\n");
  ReadUsersFile(d, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(UserListCount(d->users.get()), 3);
}

// A fault of the moment at the open of db/users (no descriptor free, an
// input/output error) says nothing of the file: once it has passed, the next
// check takes the file as it stands, without a change to it or a hang-up.
TEST_F(UsersFileTest, AUsersFileNotOpenedForAFaultThatPassesIsTakenAtTheNextCheck) {
  for (const int err : {EMFILE, ENFILE, EIO, ENOMEM}) {
    SCOPED_TRACE(err);
    ScopedDomains domains;
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    writeFile(path, "alice,alice\nbob,bob\n");
    int changed = 0;
    ReadUsersFile(d, &changed);
    ASSERT_EQ(UserListCount(d->users.get()), 2);

    writeFile(path, "alice,alice\nbob,bob\ncarol,carol\n");
    {
      SystemCalls calls;
      calls.open = [path, err](const char* opened, int flags, mode_t mode) {
        if (path == opened) return testing::failWith(err);
        return ::open(opened, flags, mode);
      };
      testing::ScopedSystemCalls failing(std::move(calls));
      LogCapture log;
      ReadUsersFile(d, &changed);
      EXPECT_EQ(changed, 0);
      EXPECT_NE(log.text().find("cannot open users file"), std::string::npos) << log.text();
    }
    EXPECT_EQ(UserListCount(d->users.get()), 2);
    ReadUsersFile(d, &changed);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(UserListCount(d->users.get()), 3);
  }
}

// A start while db/users was saved in place took a last line cut short ("roo"
// for room1) as a user, and a write for that row was stored under "roo". A
// start waits a while for the line's line feed; still without it, the line is
// left out (told), and taken once the file changes. A last line without its
// line feed that reads as no user is not waited for.
TEST_F(UsersFileTest, AStartWaitsForTheLineFeedOfTheLastLine) {
  const std::string head = "alice,alice\nbob,bob\ncarol,carol\ndave,dave\n";
  const std::string whole = head + "room1,,,Meeting Room 1\n";
  struct Case {
    const char* name;
    std::string first;  // the file at the start
    int wholeAfter;     // the nap after which the whole file stands; 0: never
    std::size_t naps;
    int users;
    const char* told;  // in the log; null: nothing
  } cases[] = {
      {"the last line's name cut, saved meanwhile", head + "roo", 3, 3, 5,
       "now ends in its line feed"},
      {"the last line cut, never saved", head + "room1,,,Meet", 0, 8, 4, "that line is left out"},
      {"the last line's name cut, never saved", head + "roo", 0, 8, 4, "that line is left out"},
      {"a last comment without its line feed", head + "# end", 0, 0, 4, nullptr},
      {"a whole file", whole, 0, 0, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    ResetUsersFileStateForTesting();
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    writeFile(path, c.first);
    Naps naps([&](int taken) {
      if (taken == c.wholeAfter) writeFile(path, whole);
    });
    LogCapture log;
    int changed = 0;
    ReadUsersFile(d, &changed);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(UserListCount(d->users.get()), c.users);
    EXPECT_EQ(useridbyname("roo"), -1);
    EXPECT_EQ(naps.taken.size(), c.naps);
    const std::string text = log.text();
    EXPECT_EQ(testing::countOf(text, "waiting up to 5 s"), c.naps > 0 ? 1u : 0u) << text;
    if (c.told != nullptr) {
      EXPECT_EQ(testing::countOf(text, c.told), 1u) << text;
    }
    if (c.users == 5) continue;
    // Unchanged, the file is not read again; once saved whole, room1 is taken.
    EXPECT_EQ(opensOf(path, [&] { ReadUsersFile(d, &changed); }), 0);
    writeFile(path, whole);
    setMtime(path, 1000);
    ReadUsersFile(d, &changed);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(useridbyname("room1"), 4);
  }
}

// A site whose users file never had a final line feed: every hang-up read it
// again and logged the list in use as a save under way. A file that gives the
// list in use changes nothing and is taken; one whose unfinished last line
// would change the list is still not.
TEST_F(UsersFileTest, AFileThatNeverHadAFinalLineFeedIsNoSaveUnderWay) {
  const std::string kept = "alice,alice\nbob,bob\nroom1,,,Meeting Room 1";
  ScopedDomains domains;
  ResetUsersFileStateForTesting();
  dbdom* d = localMain();
  const std::string path = domains.path("db/users");
  writeFile(path, kept + "\n");
  int changed = 0;
  ReadUsersFile(d, &changed);
  ASSERT_EQ(UserListCount(d->users.get()), 3);
  writeFile(path, kept);
  {
    LogCapture log;
    for (int hangUp = 0; hangUp < 2; ++hangUp) {
      ResetUserFileStamps(d);
      ReadUsersFile(d, &changed);
      EXPECT_EQ(changed, 0);
    }
    EXPECT_EQ(log.text().find("without its line feed"), std::string::npos) << log.text();
  }
  writeFile(path, kept + "\nerin,erin");
  setMtime(path, 1000);
  LogCapture log;
  ReadUsersFile(d, &changed);
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(useridbyname("erin"), -1);
  EXPECT_EQ(testing::countOf(log.text(), "without its line feed"), 1u) << log.text();
}

// A pipe or a device at db/users was logged as a file in mid-change, and a
// file of hundreds of megabytes read whole (80 s without an answer, GBs of
// memory). Each is refused as what it is, told once, nothing of it read, and
// the list in use stays.
TEST_F(UsersFileTest, APipeADeviceOrAFilePastTheBoundIsRefusedAsWhatItIs) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    std::string told;
  } cases[] = {
      {"a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is not a plain file"},
      {"a link to a device",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "is not a plain file"},
      {"a file a byte past the bound",
       [](const std::string& path) {
         writeFile(path, "alice,alice\nbob,bob\n");
         ASSERT_EQ(::truncate(path.c_str(), USERS_FILE_MAX + 1), 0);
       },
       "is larger than " + std::to_string(USERS_FILE_MAX) + " bytes"},
      {"200 MB of nothing",
       [](const std::string& path) {
         writeFile(path, "");
         ASSERT_EQ(::truncate(path.c_str(), 200 << 20), 0);
       },
       "is larger than " + std::to_string(USERS_FILE_MAX) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    ResetUsersFileStateForTesting();
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    writeFile(path, "alice,alice\nbob,bob\n");
    int changed = 0;
    ReadUsersFile(d, &changed);
    ASSERT_EQ(changed, 1);

    std::filesystem::remove(path);
    c.plant(path);
    auto bytes = std::make_shared<std::int64_t>(0);
    SystemCalls calls;
    calls.read = [bytes](int fd, void* buffer, size_t size) -> ssize_t {
      const ssize_t n = ::read(fd, buffer, size);
      if (n > 0) *bytes += n;
      return n;
    };
    testing::ScopedSystemCalls scoped(std::move(calls));
    LogCapture log;
    Naps naps;
    ReadUsersFile(d, &changed);
    ReadUsersFile(d, &changed);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(*bytes, 0);
    EXPECT_EQ(UserListCount(d->users.get()), 2);
    const std::string text = log.text();
    EXPECT_EQ(testing::countOf(text, c.told), 1u) << text;
    EXPECT_EQ(text.find("mid-change"), std::string::npos) << text;
  }
}

// A name a request gives that the table lacks is either a removed user ('-',
// still named by the list) or one the list does not name at all; the server
// refuses only the second.
TEST_F(UsersFileTest, NamesTheTableLacksAreToldFromRemovedUsers) {
  ScopedDomains domains;
  dbdom* d = localMain();
  writeFile(domains.path("db/users"), "alice,alice\n+bob,bob\n-carol,carol\n");
  int changed = 0;
  ReadUsersFile(d, &changed);
  ASSERT_EQ(changed, 1);
  d->kind = DBDOM_SERVED;  // a client's names, read by the server
  const std::string form = "`alice`carol`dave`";
  std::vector<std::uint8_t> data = {0, 0, 0, static_cast<std::uint8_t>(4 + form.size() + 1)};
  data.insert(data.end(), form.begin(), form.end());
  data.push_back(0);
  UserSet set;
  std::vector<std::string> unfound;
  ASSERT_EQ(readnetchars(data.data(), data.size(), &set, &unfound), static_cast<int>(data.size()));
  EXPECT_EQ(membersOf(&set), std::vector<int>{0});
  EXPECT_EQ(unfound, (std::vector<std::string>{"carol", "dave"}));
  struct Case {
    const char* name;
    bool named;
  } cases[] = {{"alice", true}, {"bob", true},   {"carol", true},
               {"dave", false}, {"+bob", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UserListNames(d->users.get(), c.name), c.named);
  }
}

TEST_F(UsersFileTest, MissingUsersFileIsReported) {
  ScopedDomains domains;
  dbdom* d = localMain();
  LogCapture log;
  int changed = 0;
  ReadUsersFile(d, &changed);
  EXPECT_EQ(changed, 0);
  EXPECT_NE(log.text().find("no users file (" + domains.path("db/users") + ") to access at "),
            std::string::npos);
}

TEST_F(UsersFileTest, OwnUserIsTheEntryWithTheProcessLogin) {
  const std::string me = UnixLoginName();
  if (me.empty()) GTEST_SKIP() << "the process's uid has no login name";
  ScopedDomains domains;
  dbdom* d = localMain();
  writeFile(domains.path("db/users"), "room1\n-old," + me + "\n+me," + me + "\n");
  int changed = 0;
  EXPECT_EQ(ReadUsersFile(d, &changed), 1);
  EXPECT_EQ(UsersFileOwnEntryName(), "me");
  EXPECT_EQ(UserTablesOwnName(), "me");
  EXPECT_EQ(GetLoginUser(), 1);
  ASSERT_NE(GetLoginUserName(), nullptr);
  EXPECT_STREQ(GetLoginUserName(), "me");
}

// The login and proxy users are remembered by name: when a new users file
// moves their rows, the rebuilt tables give them their new ids.
TEST_F(UsersFileTest, RebuiltTablesMoveTheIdentityWithTheNames) {
  const std::string me = UnixLoginName();
  if (me.empty()) GTEST_SKIP() << "the process's uid has no login name";
  ScopedDomains domains;
  dbdom* d = localMain();
  writeFile(domains.path("db/users"), "room1\nme," + me + "\nboss,boss\n");
  setMtime(domains.path("db/users"), 1000);
  int changed = 0;
  ASSERT_EQ(ReadUsersFile(d, &changed), 1);
  SetProxyUser(useridbyname("boss"));
  ASSERT_EQ(GetProxyUser(), 2);
  writeFile(domains.path("db/users"), "new1\nnew2\nboss,boss\nroom1\nme," + me + "\n");
  setMtime(domains.path("db/users"), 2000);
  EXPECT_EQ(ReadUsersFile(d, &changed), 4);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(GetLoginUser(), 4);
  EXPECT_EQ(GetProxyUser(), 2);
  EXPECT_EQ(GetEffectiveUser(), 2);
}

TEST_F(UsersFileTest, NoOwnEntryMeansNobody) {
  ScopedDomains domains;
  dbdom* d = localMain();
  writeFile(domains.path("db/users"), "room1\nx,not-a-login-of-this-test\n");
  int changed = 0;
  EXPECT_EQ(ReadUsersFile(d, &changed), -1);
  EXPECT_EQ(UsersFileOwnEntryName(), "Nobody");
  EXPECT_EQ(GetLoginUser(), -1);
  EXPECT_EQ(GetLoginUserName(), nullptr);
}

TEST_F(UsersFileTest, RemoteRecordTakesItsServersList) {
  RemoteCalls calls;
  calls.RemGetUsers = [](dbdom* d, const char* name) {
    EXPECT_EQ(name, nullptr);
    d->newUsers = NewUserList();
    NewUlistEntry(d, d->newUsers.get(), "far1", "far1", nullptr, nullptr, 0, -1);
    d->usersChanged = 1;
    return 7;
  };
  ScopedDomains domains(std::move(calls));
  dbdom* d = newdbdom("");
  setdbdomhost(d, "server1");
  initdbdoms(d);
  StoreLoginUser(2, "two");
  SetProxyUser(4);
  int changed = 0;
  EXPECT_EQ(ReadUsersFile(d, &changed), 4);  // the effective user, not the call's result
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(useridbyname("far1"), 0);
}

TEST_F(UsersFileTest, RefreshThroughAServer) {
  int asked = 0;
  RemoteCalls calls;
  calls.RemGetUsers = [&](dbdom*, const char* name) {
    ++asked;
    dbdom* target = finddbdom(name);
    target->newUsers = NewUserList();
    NewUlistEntry(target, target->newUsers.get(), "u", "u", nullptr, nullptr, 0, -1);
    target->usersChanged = 1;
    return 3;
  };
  ScopedDomains domains(std::move(calls));
  dbdom* local = localMain();
  int changed = 0;
  EXPECT_EQ(RefreshRemoteUsers(local, &changed, "b"), -1);  // not remote
  dbdom* server = newdbdom("");
  setdbdomhost(server, "server1");
  dbdom* b = newdbdom("");
  setdbdomname(b, "b");
  EXPECT_EQ(RefreshRemoteUsers(server, &changed, "b"), 3);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(changed, 1);
  CurrentDomainScope scope(b);
  EXPECT_EQ(useridbyname("u"), 0);
}

// A linked database's list installed while the main one is current leaves
// the main table as it was: its user marked '-' is no name there. Entered on
// purpose, removed users go into their own database's table.
TEST_F(UsersFileTest, RemovedUsersOfALinkedDatabaseTakeNoRowInAnotherTable) {
  RemoteCalls calls;
  calls.RemGetUsers = [](dbdom*, const char* name) {
    dbdom* target = finddbdom(name);
    target->newUsers = NewUserList();
    NewUlistEntry(target, target->newUsers.get(), "u", "u", nullptr, nullptr, 0, -1);
    NewUlistEntry(target, target->newUsers.get(), "-carol", "carol", "c@b", "Carol", 0, -1);
    target->usersChanged = 1;
    return 3;
  };
  ScopedDomains domains(std::move(calls));
  dbdom* local = localMain();
  writeFile(domains.path("db/users"), "alice,alice\n-dave,dave\n");
  int changed = 0;
  ReadUsersFile(local, &changed);
  ASSERT_EQ(changed, 1);
  dbdom* server = newdbdom("");
  setdbdomhost(server, "server1");
  dbdom* b = newdbdom("");
  setdbdomname(b, "b");
  ASSERT_EQ(RefreshRemoteUsers(server, &changed, "b"), 3);
  ASSERT_EQ(changed, 1);
  ASSERT_EQ(curdbdom(), local);
  EXPECT_EQ(useridbyname("alice"), 0);
  EXPECT_EQ(useridbyname("carol"), -1);
  EXPECT_EQ(useridbyname("dave"), -1);
  {
    CurrentDomainScope scope(b);
    EXPECT_EQ(useridbyname("u"), 0);
    EXPECT_EQ(useridbyname("carol"), -1);
  }

  ApplyRemovedUsers(b, b->users.get());
  EXPECT_EQ(useridbyname("carol"), -1);
  CurrentDomainScope scope(b);
  const std::int32_t carol = useridbyname("carol");
  EXPECT_EQ(carol, 1);
  EXPECT_STREQ(userloginbyid(carol), "carol");
  EXPECT_STREQ(usermailbyid(carol), "c@b");
  EXPECT_STREQ(userfullnamebyid(carol), "Carol");
  EXPECT_FALSE(testbit(b->allUsers.get(), carol));
}

TEST_F(UsersFileTest, RemoteCacheIsReadOnlyForLocallyListedDomains) {
  ScopedDomains domains;
  dbdom* main = localMain();
  dbdom* b = newdbdom("");
  setdbdomname(b, "b");
  writeFile(domains.path("db/remoteUsers/b"), "bee,bee\n");
  int changed = 0;
  {
    LogCapture log;
    EXPECT_EQ(ReadUsersFile(b, &changed), -1);  // no local domains file yet
  }
  listDomainsLocally(domains, "a,localhost\nb,far\n");
  ReadUsersFile(b, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(b->sessionStamp, 0);
  EXPECT_EQ(curdbdom(), main);
  CurrentDomainScope scope(b);
  EXPECT_EQ(useridbyname("bee"), 0);
}

TEST_F(UsersFileTest, RemoteCacheWrittenWithQuotedFields) {
  ScopedDomains domains;
  dbdom* d = newdbdom("");
  d->users = NewUserList();
  NewUlistEntry(d, d->users.get(), "+sj", "sj", "s@x", "Smith, J", 1, -1);
  NewUlistEntry(d, d->users.get(), "room1", nullptr, nullptr, nullptr, 0, -1);
  std::FILE* out = std::tmpfile();
  ASSERT_EQ(WriteRemoteUsers(d, out), 0);
  std::rewind(out);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  const std::string written(buf, n);
  EXPECT_EQ(written, "+sj,sj,s@x,\"Smith, J\"\nroom1,,,\n");
  // It reads back as the same list.
  EXPECT_TRUE(SameUserList(ParseUsersText(d, written).get(), d->users.get()));
}

// Every entry the cache holds must read back as the same four fields, or the
// rows after it would take other users' ids; an entry the reader would read
// otherwise is refused, and the old cache stays.
TEST_F(UsersFileTest, RemoteCacheRoundTripsOrRefuses) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;  // name, login, mail, full name
    const char* wantLine;             // the entry's line; nullptr: refused
  };
  const Case cases[] = {
      {"plain", {"ann", "ann", "a@x", "Ann A"}, "ann,ann,a@x,Ann A\n"},
      {"comma in the full name", {"sj", "sj", "s@x", "Smith, J"}, "sj,sj,s@x,\"Smith, J\"\n"},
      {"comma alone", {"c", "c", "", ","}, "c,c,,\",\"\n"},
      {"quotes without a comma",
       {"bob", "bob", "", "Bob \"B\" Smith"},
       "bob,bob,,Bob \"B\" Smith\n"},
      {"a quoted full name", {"q", "q", "", "\"Q\""}, "q,q,,\"Q\"\n"},
      {"a lone quote", {"o", "o'", "o\"x", ""}, "o,o',o\"x,\n"},
      {"backslashes", {"b", "b\\", "\\\\m", "a\\,b"}, "b,b\\,\\\\m,\"a\\,b\"\n"},
      {"administrator and resource", {"+root", "", "", ""}, "+root,,,\n"},
      {"a quote before a quoted comma", {"m", "m", "m\"x", "A, B"}, nullptr},
      {"a quote and a comma in one field", {"k", "k", "", "say \"a, b\""}, nullptr},
      {"two quoted commas around a quote", {"w", "a,b", "\"", "c,d"}, nullptr},
      {"a name the reader refuses", {"a,b", "ab", "", ""}, nullptr},
      {"a name that reads as a comment", {"#x", "x", "", ""}, nullptr},
      {"a line feed", {"e", "e", "", "Eve\nmallory,m"}, nullptr},
      {"a carriage return at the end", {"r", "r", "", "R\r"}, nullptr},
      {"a leading blank", {"l", " l", "", ""}, nullptr},
      {"a field longer than the reader keeps", {"n", "n", std::string(128, 'm'), ""}, nullptr},
  };
  const std::string oldText = "old,old,,\n";
  std::string allWritten;
  std::vector<std::vector<std::string>> allFields;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    localMain();
    listDomainsLocally(domains, "a,localhost\nb,far\n");
    const std::string path = domains.path("db/remoteUsers/b");
    writeFile(path, oldText);
    dbdom* b = newdbdom("");
    setdbdomname(b, "b");
    b->users = NewUserList();
    NewUlistEntry(b, b->users.get(), "first", "first", "", "", 0, -1);
    NewUlistEntry(b, b->users.get(), c.fields[0].c_str(), c.fields[1].c_str(), c.fields[2].c_str(),
                  c.fields[3].c_str(), 0, -1);
    NewUlistEntry(b, b->users.get(), "last", "last", "", "", 0, -1);
    LogCapture log;
    if (c.wantLine == nullptr) {
      EXPECT_EQ(WriteRemoteUsers(b, nullptr), -1);
      EXPECT_EQ(readFile(path), oldText);
      EXPECT_NE(log.text().find("ERROR:remoteUser entry for b: user "), std::string::npos)
          << log.text();
      std::FILE* out = std::tmpfile();
      EXPECT_EQ(WriteRemoteUsers(b, out), -1);
      EXPECT_EQ(std::ftell(out), 0);
      std::fclose(out);
      continue;
    }
    ASSERT_EQ(WriteRemoteUsers(b, nullptr), 0) << log.text();
    const std::string written = readFile(path);
    EXPECT_EQ(written, std::string("first,first,,\n") + c.wantLine + "last,last,,\n");
    EXPECT_TRUE(SameUserList(ParseUsersText(b, written).get(), b->users.get()));
    allWritten += c.wantLine;
    allFields.push_back(c.fields);
  }
  // All the representable rows in one file read back in their order.
  std::unique_ptr<UserList> back = ParseUsersText(nullptr, allWritten);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->entries.size(), allFields.size());
  for (std::size_t i = 0; i < allFields.size(); ++i) {
    const UserListEntry& e = back->entries[i];
    EXPECT_EQ((std::vector<std::string>{e.name, e.login, e.mail, e.fullname}), allFields[i]);
  }
}

// A cache write that fails at any step leaves the old cache whole, no
// temporary beside it, and says so.
TEST_F(UsersFileTest, RemoteCacheWriteFailureKeepsTheOldCache) {
  using testing::failWith;
  using testing::ScopedSystemCalls;
  struct Case {
    const char* name;
    SystemCalls calls;
  };
  SystemCalls noSpace;
  noSpace.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
  SystemCalls shortWrite;
  shortWrite.write = [](int fd, const void* data, size_t size) -> ssize_t {
    // Half of the text goes out, then the disk is full.
    static bool first = true;
    if (first && size > 1) {
      first = false;
      return ::write(fd, data, size / 2);
    }
    return failWith(ENOSPC);
  };
  // The new text's sync: the folder's, which a failure stops at, is not at stake.
  const SystemCalls syncFails = testing::failingFileSyncs(EIO);
  SystemCalls closeFails;
  closeFails.close = [](int fd) {
    ::close(fd);
    return failWith(EIO);
  };
  SystemCalls renameFails;
  renameFails.rename = [](const char*, const char*) { return failWith(EROFS); };
  const Case cases[] = {
      {"write ENOSPC", noSpace},     {"short write, then ENOSPC", shortWrite},
      {"fsync EIO", syncFails},      {"close EIO", closeFails},
      {"rename EROFS", renameFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    localMain();
    listDomainsLocally(domains, "a,localhost\nb,far\n");
    const std::string path = domains.path("db/remoteUsers/b");
    const std::string oldText = "old,old,,\n";
    writeFile(path, oldText);
    dbdom* b = newdbdom("");
    setdbdomname(b, "b");
    b->users = NewUserList();
    NewUlistEntry(b, b->users.get(), "fresh", "fresh", "f@x", "Fresh F", 0, -1);
    LogCapture log;
    {
      ScopedSystemCalls injected(c.calls);
      EXPECT_EQ(WriteRemoteUsers(b, nullptr), -1);
    }
    EXPECT_EQ(readFile(path), oldText);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(domains.path("db/remoteUsers")))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"b"});
    EXPECT_NE(log.text().find("ERROR:remoteUser entry for b not written"), std::string::npos)
        << log.text();
  }
  // A stream that reports an error is a failure too.
  ScopedDomains domains;
  dbdom* b = newdbdom("");
  b->users = NewUserList();
  NewUlistEntry(b, b->users.get(), "fresh", "fresh", "", "", 0, -1);
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(WriteRemoteUsers(b, full), -1);
  std::fclose(full);
}

TEST_F(UsersFileTest, RemoteCacheShrinkGuard) {
  struct Case {
    const char* name;
    std::string oldText;  // "" = no old file
    std::size_t newSize;  // bytes of the new text
    bool wantReplaced;
    const char* wantLog;
  };
  const Case cases[] = {
      {"19 against 100 refused", std::string(99, 'o') + "\n", 19, false,
       "ERROR:remoteUser entry for b too small: 19:100"},
      {"20 against 100 taken", std::string(99, 'o') + "\n", 20, true, nullptr},
      {"any size replaces an empty file", "", 5, true, nullptr},
      {"empty list refused", std::string(9, 'o') + "\n", 0, false,
       "ERROR:remoteUser entry for b is non-existant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    localMain();
    listDomainsLocally(domains, "a,localhost\nb,far\n");
    const std::string path = domains.path("db/remoteUsers/b");
    writeFile(path, c.oldText);
    dbdom* b = newdbdom("");
    setdbdomname(b, "b");
    b->users = NewUserList();
    if (c.newSize > 0) {
      // One entry "<name>,,,\n": four characters besides the name.
      const std::string name(c.newSize - 4, 'n');
      NewUlistEntry(b, b->users.get(), name.c_str(), nullptr, nullptr, nullptr, 0, -1);
    }
    LogCapture log;
    int result = WriteRemoteUsers(b, nullptr);
    EXPECT_EQ(result == 0, c.wantReplaced);
    EXPECT_EQ(readFile(path).size(), c.wantReplaced ? c.newSize : c.oldText.size());
    if (c.wantLog) {
      EXPECT_NE(log.text().find(c.wantLog), std::string::npos) << log.text();
    }
  }
}

// Another domain's users cache is missing until its server is first reached:
// that is no file being saved, and a read of it never pauses (the router and
// a linked server read it at every turn).
TEST_F(UsersFileTest, AMissingUsersCacheOfAnotherDomainIsNotWaitedFor) {
  ScopedDomains domains;
  localMain();
  listDomainsLocally(domains, "a,localhost\nb,far\n");
  dbdom* b = newdbdom("");
  setdbdomname(b, "b");
  ASSERT_FALSE(std::filesystem::exists(domains.path("db/remoteUsers/b")));
  Naps naps;
  int changed = 0;
  ReadUsersFile(b, &changed);
  EXPECT_EQ(changed, 0);
  EXPECT_TRUE(naps.taken.empty()) << naps.taken.size() << " pauses";
}

TEST_F(UsersFileTest, RemoteCacheNeverNamedAfterAPeersName) {
  ScopedDomains domains;
  localMain();
  // A table that came from a server names "../../evil".
  auto received = newdomaintab();
  adddomainrow(received.get(), "a", "localhost", "");
  adddomainrow(received.get(), "../../evil", "far", "");
  setdomaintab(std::move(received));
  dbdom* evil = newdbdom("");
  setdbdomname(evil, "../../evil");
  evil->users = NewUserList();
  NewUlistEntry(evil, evil->users.get(), "x", "x", nullptr, nullptr, 0, -1);
  EXPECT_EQ(WriteRemoteUsers(evil, nullptr), -1);
  EXPECT_FALSE(std::filesystem::exists(domains.path("../evil")));
  EXPECT_FALSE(std::filesystem::exists(domains.path("db/remoteUsers")));
  EXPECT_FALSE(RemoteUsersPath("a"));  // not read from this site's file
}

// AddNewUser has no caller in the programs today (no request or page adds a
// user); these tests keep it as it is defined for when one does.
TEST_F(UsersFileTest, AddNewUserAppendsALineThatReadsBack) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string path = domains.path("db/users");
  writeFile(path, "alice,alice\n");
  int changed = 0;
  ReadUsersFile(d, &changed);
  struct Case {
    const char* name;
    const char* login;
    const char* mail;
    const char* full;
    int want;
    const char* wantLine;  // appended line, nullptr for none
  } cases[] = {
      {"bob", "bob", "b@x", "Bob B.", 0, "bob,bob,b@x,Bob B.\n"},
      {"carl", "carl", "", "Carl", 0, "carl,carl,,Carl\n"},
      {"dora", "dora", "d@x", "", 0, "dora,dora,d@x\n"},
      {"room9", "", nullptr, nullptr, 0, "room9,\n"},
      {"sj", "sj", "", "Smith, J", 0, "sj,sj,,\"Smith, J\"\n"},
      {"alice", "x", "", "", -1, nullptr},              // taken
      {"ev,il", "e", "", "", -1, nullptr},              // comma in the name
      {"eve", "eve", "", "Eve\nmallory", -1, nullptr},  // a second line
      {"q", "q", "", "a\"b", -1, nullptr},
  };
  std::string want = "alice,alice\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddNewUser(c.name, c.login, c.mail, c.full), c.want);
    if (c.wantLine) want += c.wantLine;
    EXPECT_EQ(readFile(path), want);
  }
  std::unique_ptr<UserList> back = ParseUsersText(d, readFile(path));
  EXPECT_EQ(entriesOf(back.get())[5], "sj|sj||Smith, J|0|-1");
}

TEST_F(UsersFileTest, AddNewUserReportsAFileItCannotWrite) {
  ScopedDomains domains;
  localMain();
  std::filesystem::create_directories(domains.path("db/users"));  // not a file
  EXPECT_EQ(AddNewUser("bob", "bob", "", ""), -1);
}

// The disk fills up part way through an added line: the part written stayed
// at the end of the users file without its line feed, and the next added user
// was joined to it (a user "bob" with the login "bocarl", and no carl). A last
// line that someone left without its line feed was joined the same way.
TEST_F(UsersFileTest, AnAddedUserNeverJoinsAnUnfinishedLine) {
  struct Case {
    const char* name;
    std::string file;
    std::size_t room;  // bytes the file may grow by before the disk is full; 0: no limit
    int first;         // AddNewUser("bob", ...) with that room
    std::vector<std::string> users;  // after AddNewUser("carl", ...) with room to spare
  };
  const std::string padded = "alice,alice\n#" + std::string(4000, '-') + "\n";
  const Case cases[] = {
      {"the disk fills up in the line", padded, 4, -1, {"alice|alice|||0|-1", "carl|carl|||0|-1"}},
      {"the last line has no line feed",
       "alice,alice",
       0,
       0,
       {"alice|alice|||0|-1", "bob|bob|||0|-1", "carl|carl|||0|-1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    writeFile(path, c.file);
    int changed = 0;
    {
      Naps naps;  // a start waits for an unfinished last line
      ReadUsersFile(d, &changed);
    }
    {
      struct rlimit saved;
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
      void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
      if (c.room != 0) {
        struct rlimit small = saved;
        small.rlim_cur = c.file.size() + c.room;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      const int added = AddNewUser("bob", "bob", "", "");
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, oldHandler);
      EXPECT_EQ(added, c.first);
    }
    if (c.first != 0) {
      EXPECT_EQ(readFile(path), c.file);
    }
    EXPECT_EQ(AddNewUser("carl", "carl", "", ""), 0);
    std::unique_ptr<UserList> back = ParseUsersText(d, readFile(path));
    EXPECT_EQ(entriesOf(back.get()), c.users);
  }
}

// The look at the last byte goes through the system calls: one that fails
// adds nothing, and the file stays as it was.
TEST_F(UsersFileTest, AnAddedUserWhoseFileCannotBeReadIsNotAdded) {
  ScopedDomains domains;
  localMain();
  const std::string path = domains.path("db/users");
  writeFile(path, "alice,alice\n");
  SystemCalls calls;
  calls.pread = [](int, void*, size_t, off_t) -> ssize_t { return testing::failWith(EIO); };
  testing::ScopedSystemCalls scoped(calls);
  EXPECT_EQ(AddNewUser("bob", "bob", "", ""), -1);
  EXPECT_EQ(readFile(path), "alice,alice\n");
}

// The disk fills up part way through an added line and the part written
// cannot be cut off again: the add is answered failed, and the part left must
// not read as a user. It did: "bob," stayed and made a user bob, whom no one
// added and whom a second try could no longer add.
TEST_F(UsersFileTest, AnAddedLineThatCannotBeCutOffReadsAsNoUser) {
  struct Case {
    const char* name;
    std::string file;
    std::string partLeft;  // as the file reads after the failed add
  };
  const Case cases[] = {
      {"after a whole line", "alice,alice\n", "alice,alice\n#ob,"},
      {"after a line without its line feed", "alice,alice", "alice,alice\n#ob,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    dbdom* d = localMain();
    const std::string path = domains.path("db/users");
    writeFile(path, c.file);
    const std::size_t room = c.file.back() == '\n' ? 4 : 5;  // "bob," and its line feed
    {
      SystemCalls calls;
      std::size_t left = room;
      // A full disk: bytes written over ones already there take no room.
      calls.write = [&left](int fd, const void* data, size_t size) -> ssize_t {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return -1;
        const off_t at =
            (::fcntl(fd, F_GETFL) & O_APPEND) != 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
        const std::size_t inPlace =
            at < st.st_size ? std::min(size, static_cast<std::size_t>(st.st_size - at)) : 0;
        const std::size_t taken = std::min(size, inPlace + left);
        if (taken == 0) return testing::failWith(ENOSPC);
        const ssize_t n = ::write(fd, data, taken);
        if (n > 0 && static_cast<std::size_t>(n) > inPlace)
          left -= static_cast<std::size_t>(n) - inPlace;
        return n;
      };
      calls.ftruncate = [](int, off_t) { return testing::failWith(EIO); };
      testing::ScopedSystemCalls scoped(calls);
      EXPECT_EQ(AddNewUser("bob", "bob", "", ""), -1);
    }
    EXPECT_EQ(readFile(path), c.partLeft);
    std::unique_ptr<UserList> back = ParseUsersText(d, readFile(path));
    EXPECT_EQ(entriesOf(back.get()), std::vector<std::string>{"alice|alice|||0|-1"});
    EXPECT_EQ(AddNewUser("bob", "bob", "", ""), 0);
    back = ParseUsersText(d, readFile(path));
    EXPECT_EQ(entriesOf(back.get()),
              (std::vector<std::string>{"alice|alice|||0|-1", "bob|bob|||0|-1"}));
  }
}

// The first user added makes the users file: answered added, the file's name
// must outlive a crash. Its folder was not synced, and a crash took the file
// and the user with it.
TEST_F(UsersFileTest, AUsersFileMadeByAnAddOutlivesACrash) {
  ScopedDomains domains;
  dbdom* d = localMain();
  const std::string path = domains.path("db/users");
  std::filesystem::create_directories(domains.path("db"));
  ASSERT_FALSE(std::filesystem::exists(path));
  testing::UnsyncedNames names;
  {
    testing::ScopedSystemCalls scoped(names.calls());
    ASSERT_EQ(AddNewUser("bob", "bob", "", ""), 0);
  }
  names.crash();
  ASSERT_TRUE(std::filesystem::exists(path));
  std::unique_ptr<UserList> back = ParseUsersText(d, readFile(path));
  EXPECT_EQ(entriesOf(back.get()), std::vector<std::string>{"bob|bob|||0|-1"});
}

// The folder of a users file the add made cannot be synced: whether a crash
// keeps the user is not known, so the program is told, and the add is not
// answered done.
TEST_F(UsersFileTest, AUsersFileMadeByAnAddWhoseFolderCannotBeSyncedIsTold) {
  ScopedDomains domains;
  localMain();
  const std::string path = domains.path("db/users");
  std::filesystem::create_directories(domains.path("db"));
  std::vector<std::string> told;
  ProgramHooks hooks;
  hooks.onFileUnsynced = [&told](const std::string& file) { told.push_back(file); };
  ScopedHooks scopedHooks(hooks);
  testing::ScopedSystemCalls scoped(testing::failingFolderSyncs());
  EXPECT_EQ(AddNewUser("bob", "bob", "", ""), -1);
  EXPECT_EQ(told, std::vector<std::string>{path});
}

TEST_F(UsersFileTest, ServerInstallsOnlyAFileThatKeptItsSize) {
  ScopedDomains domains;
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(domains.root());
  dbdom* d = newdbdom("db/database");
  setserverdb(d, 99);
  initdbdoms(d);
  writeFile("db/users", "alice,alice\n");
  setMtime("db/users", 1000);
  LogCapture log;
  EXPECT_EQ(EffectUserChanges(d, d), -1);
  EXPECT_NE(log.text().find("Invalid size for users file\n"), std::string::npos);
  int changed = 0;
  ReadUsersFile(d, &changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(d->users, nullptr);  // the server installs from its periodic pass
  ASSERT_NE(d->newUsers, nullptr);
  writeFile("db/users", "alice,alice\nbob,bob\n");
  setMtime("db/users", 1001);
  EXPECT_EQ(EffectUserChanges(d, d), -1);
  EXPECT_NE(log.text().find("Users file in mid-change, will re-read later\n"), std::string::npos);
  ReadUsersFile(d, &changed);
  EXPECT_EQ(EffectUserChanges(d, d), 0);
  EXPECT_EQ(useridbyname("bob"), 1);
  EXPECT_FALSE(RememberedUsersFileStamp().seen());
  EXPECT_EQ(d->locks[USERS_LOCK]->writer, 0);

  // A file changed at the same size between the read and the install is
  // read again first too: the list read is not the file's.
  struct Case {
    const char* name;
    bool renamed;          // another file put in its place, else rewritten in place
    const char* newLogin;  // of the second user in the file since the read
  } cases[] = {{"rewritten in place", false, "bib"}, {"another file renamed over it", true, "bub"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("db/users", "alice,alice\nbob,bob\n");
    setMtime("db/users", 2000);
    ReadUsersFile(d, &changed);
    ASSERT_NE(d->newUsers, nullptr);
    const std::string written = c.renamed ? "db/users.new" : "db/users";
    writeFile(written, "alice,alice\nbob," + std::string(c.newLogin) + "\n");
    setMtime(written, c.renamed ? 2000 : 2001);
    if (c.renamed) {
      ASSERT_EQ(std::rename(written.c_str(), "db/users"), 0);
    }
    EXPECT_EQ(EffectUserChanges(d, d), -1) << "a stale list installed";
    ReadUsersFile(d, &changed);
    EXPECT_EQ(EffectUserChanges(d, d), 0);
    EXPECT_STREQ(userloginbyid(1), c.newLogin);
  }
  std::filesystem::current_path(cwd);
}

TEST_F(UsersFileTest, CopiesUsersBetweenRecords) {
  ScopedDomains domains;
  dbdom* from = localMain();
  writeFile(domains.path("db/users"), "alice,alice\n+bob,bob\n");
  int changed = 0;
  ReadUsersFile(from, &changed);
  setbit(&from->notifyMail, 1);
  dbdom* to = newdbdom("");
  to->users = NewUserList();
  NewUlistEntry(to, to->users.get(), "stale", "", nullptr, nullptr, 0, -1);
  copydbdomusers(from, to);
  EXPECT_EQ(entriesOf(to->users.get()),
            (std::vector<std::string>{"alice|alice|||0|-1", "+bob|bob|||0|-1"}));
  EXPECT_EQ(membersOf(&to->notifyMail), (std::vector<int>{1}));
  EXPECT_EQ(membersOf(to->administrators.get()), (std::vector<int>{1}));
  CurrentDomainScope scope(to);
  EXPECT_EQ(useridbyname("stale"), -1);
  EXPECT_EQ(useridbyname("bob"), 1);
}

TEST_F(UsersFileTest, DomainRecordsFromTheDomainsTable) {
  ScopedDomains domains;
  dbdom* served = newdbdom("db/database");
  setserverdb(served, 1);
  initdbdoms(served);
  dbdom* existing = newdbdom("");
  setdbdomhost(existing, "far:0");
  setdbdomname(existing, "far-db");
  auto table = newdomaintab();
  adddomainrow(table.get(), "home", "localhost", "hm");
  adddomainrow(table.get(), "f", "far", "eff");
  adddomainrow(table.get(), "n", "new:2", "");
  adddomainrow(table.get(), "skip", "", "");
  setdomaintab(std::move(table));
  SetupDomainContexts(served);
  EXPECT_EQ(served->name, "home");
  EXPECT_EQ(served->alias, "hm");
  EXPECT_EQ(existing->alias, "eff");
  EXPECT_EQ(existing->name, "far-db");
  EXPECT_EQ(existing->tries, 1);
  EXPECT_EQ(existing->timeout, 7);
  EXPECT_EQ(existing->querySlotCount, 8);
  dbdom* fresh = finddbdomhost("new:2");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->name, "n");
  EXPECT_EQ(dbdomlist()->prev, fresh);
  EXPECT_EQ(finddbdom("skip"), nullptr);
  EXPECT_EQ(DomainNameByHost(served, "new:2"), "n");
  EXPECT_FALSE(DomainNameByHost(served, "none"));
  EXPECT_FALSE(DomainNameByHost(served, nullptr));
}

}  // namespace
}  // namespace tallro
