#include "server/periodic_work.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/default_alarms.h"
#include "directory/groups.h"
#include "directory/rolodex.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/directory_calls.h"
#include "protocol/item_calls.h"
#include "protocol/net_buf.h"
#include "protocol/request_codes.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/option_files.h"
#include "runtime/system_calls.h"
#include "server/connections.h"
#include "server/request_stats.h"
#include "server/server_hooks.h"
#include "server/server_main.h"
#include "server/server_options.h"
#include "server/signals.h"
#include "server/test/server_site.h"
#include "server/watchdog.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "store/todo_propagation.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "testsupport/client_call_fixture.h"
#include "testsupport/file_times.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/scripted_server.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_counts.h"

namespace tallro::server {
namespace {

namespace fs = std::filesystem;
using tallro::testing::Bytes;
using tallro::testing::countOf;
using tallro::testing::FakeClock;
using tallro::testing::LogCapture;
using tallro::testing::readFile;
using tallro::testing::ScopedHooks;
using tallro::testing::ScopedSystemCalls;
using tallro::testing::ScopedTz;
using tallro::testing::setMtime;
using tallro::testing::writeFile;
using testing::ServerSite;
using wire::GETCONN_REQ;
using wire::GETMAIL_REQ;
using wire::GETUSERS_REQ;

constexpr const char* kUsers = "alice,alice\nbob,bob\ncarol,carol\n";

// The four fields of each entry of a list.
std::vector<std::string> entriesOf(const UserList* list) {
  std::vector<std::string> rows;
  if (list == nullptr) return rows;
  for (const UserListEntry& e : list->entries)
    rows.push_back(e.name + "|" + e.login + "|" + e.mail + "|" + e.fullname);
  return rows;
}

// The request time-out and attempts a domain record had when its session was opened.
struct SeenBounds {
  std::uint16_t timeout = 0;
  std::uint8_t tries = 0;
};

// The store reaches other servers through the protocol layer's calls, and
// makes and frees the records' buffers through it.
RemoteCalls wireCalls(SeenBounds* seen) {
  RemoteCalls calls;
  calls.isRemoteDom = [](dbdom* d) { return wire::isRemoteDom(d); };
  calls.RemConnect = [seen](dbdom* d) {
    seen->timeout = d->timeout;
    seen->tries = d->tries;
    return wire::RemConnect(d);
  };
  calls.RemGetUsers = [](dbdom* d, const char* name) { return wire::RemGetUsers(d, name); };
  calls.RemCheckNotifyByMail = [](dbdom* d) { return wire::RemCheckNotifyByMail(d); };
  calls.NewBuf = NewNetBuf;
  calls.FreeBuf = FreeNetBuf;
  return calls;
}

// The served database "db/database" of a site taken as the working directory,
// with the users alice, bob and carol in "db/users"; the clock stands still
// at the real time (which file times come from) until a test moves it.
class PeriodicTest : public ::testing::Test {
 protected:
  PeriodicTest() : clock_(::time(nullptr)) {
    std::signal(SIGPIPE, SIG_IGN);
    resetPeriodicWorkForTesting();
    ResetUsersFileStateForTesting();
    resetAlarmDefaultsStamp();
    resetPropagateForTesting();
    clearServerStop();
    db_ = site_.database();
    setdbdomname(db_, "main");
    setserverdb(db_, static_cast<std::int32_t>(::getpid()));
    writeUsers(kUsers, start() - 100);
  }
  ~PeriodicTest() override {
    // A pass that read the option file made the lock file of a write delay.
    removeServerLock(db_);
    closeAllConnections();
    closeListener();
    setListenPortForTests(-1);
    for (int fd : clients_) ::close(fd);
    resetPeriodicWorkForTesting();
    ResetUsersFileStateForTesting();
    resetPropagateForTesting();
    clearServerStop();
  }

  std::int64_t start() const { return start_; }
  // A new start of the server on the site: no list, nothing cached.
  void restart() {
    invalidateCache(db_, 1);
    db_->users.reset();
    db_->usersStamp = FileStamp{};
    ResetUsersFileStateForTesting();
    resetPeriodicWorkForTesting();
  }
  void writeUsers(const std::string& text, std::int64_t mtime) {
    writeFile(site_.path("db/users"), text);
    setMtime(site_.path("db/users"), mtime);
  }
  void writeOptions(const std::string& text, std::int64_t mtime) {
    site_.writeOptions(text, mtime);
  }
  void advance(std::int64_t seconds) { clock_.advance(seconds); }
  // The first pass of a start through `calls`, its naps not waited: what it
  // logged.
  std::string startPass(SystemCalls calls) {
    ScopedSystemCalls scoped(std::move(calls));
    setClockNap([](unsigned) {});
    setServerRunningForTesting(1);
    LogCapture log;
    periodicPass(db_);
    setClockNap(nullptr);
    return log.text();
  }
  // kill -HUP as the server takes it: its handler notes the signal, the loop
  // does the work. The test program's handlers come back after.
  void hangUp() {
    constexpr int kSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGCHLD, SIGALRM};
    struct sigaction saved[std::size(kSignals)] = {};
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], nullptr, &saved[i]);
    installSignals(1);
    std::raise(SIGHUP);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &saved[i], nullptr);
    handleCaughtSignals(db_);
  }

  // A loopback client accepted into the connection table, all its list flags set.
  ConnSlot* acceptedSlot() {
    initConnectionTable();
    setListenPortForTests(0);
    openListener("127.0.0.1");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    clients_.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(listenerPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (int turn = 0; turn < 3 && openConnectionCount() == 0; ++turn) getInput(db_);
    for (int i = 0; i < slotsInUse(); ++i) {
      if (connectionSlot(i)->fd >= 0) return connectionSlot(i);
    }
    ADD_FAILURE() << "the client was not accepted";
    return nullptr;
  }
  static void setAllFlags(ConnSlot* slot) {
    for (int bit : {CACHE_USERS, CACHE_GROUPS, CACHE_DAT, CACHE_DELETE, CACHE_MAIL, CACHE_DOMAINS})
      setCacheFlag(slot, bit);
  }
  static std::string flagsOf(const ConnSlot* slot) {
    std::string out;
    for (int bit : {CACHE_USERS, CACHE_GROUPS, CACHE_DAT, CACHE_DELETE, CACHE_MAIL, CACHE_DOMAINS})
      out += cacheFlagValid(slot, bit) ? '1' : '0';
    return out;
  }

  // True when a week file on disk holds an item of that title.
  bool onDisk(const std::string& title) const {
    const fs::path events = site_.path("db/database/events");
    if (!fs::exists(events)) return false;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(events)) {
      if (!entry.is_regular_file()) continue;
      if (readFile(entry.path().string()).find("#T\t" + title + "\n") != std::string::npos)
        return true;
    }
    return false;
  }
  // A meeting of alice's tomorrow.
  int addMeeting(const std::string& title, std::int32_t id) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->id = id;
    e->owner = 0;
    setbit(&e->invitees, 0);
    const auto at = static_cast<std::int32_t>(clockNow() / 86400 * 86400 + 86400 + 36000);
    e->start = {at, 0, 0};
    e->end = {at + 3600, 0, 0};
    return addItem(db_, e.get());
  }

  ServerSite site_;
  std::int64_t start_ = ::time(nullptr);
  FakeClock clock_;
  dbdom* db_ = nullptr;
  std::vector<int> clients_;
};

TEST_F(PeriodicTest, WeekFilesAreWrittenOnceTheWriteDelayHasPassed) {
  writeOptions("writedelay: 900\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(db_->writeDelay, 900);
  ASSERT_EQ(addMeeting("standup", 1), 0);
  struct Case {
    std::int64_t advance;
    bool written;
  } cases[] = {{0, false}, {899, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advance);
    advance(c.advance);
    periodicPass(db_);
    EXPECT_EQ(onDisk("standup"), c.written);
  }
}

TEST_F(PeriodicTest, APendingWriteDelayFlushesAtTheNextPassAndIsThenRestored) {
  writeOptions("writedelay: 900\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(addMeeting("review", 1), 0);
  // A forced flush: the delay is 0 until the next pass, which writes and
  // gives the database its delay back.
  setPendingWriteDelay(db_->writeDelay);
  setwritedelay(db_, 0);
  advance(1);
  periodicPass(db_);
  EXPECT_TRUE(onDisk("review"));
  EXPECT_EQ(db_->writeDelay, 900);
  EXPECT_EQ(pendingWriteDelay(), -1);

  // Later changes wait for the delay again.
  ASSERT_EQ(addMeeting("retro", 2), 0);
  advance(10);
  periodicPass(db_);
  EXPECT_FALSE(onDisk("retro"));
}

TEST_F(PeriodicTest, AChangedUsersFileIsInstalledAtTheNextCheckAndClearsTheListFlags) {
  writeOptions("checkinterval: 900\n", start() - 50);
  ConnSlot* slot = acceptedSlot();
  ASSERT_NE(slot, nullptr);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);
  setAllFlags(slot);

  writeUsers(std::string(kUsers) + "dave,dave\n", start() + 10);
  struct Case {
    std::int64_t advance;
    int users;
    const char* flags;  // users, groups, dat, delete, mail, domains
  } cases[] = {
      {10, 3, "111111"},
      {890, 3, "111111"},  // 900 seconds after the last check: not yet
      {1, 4, "000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advance);
    LogCapture log;
    advance(c.advance);
    periodicPass(db_);
    EXPECT_EQ(UserListCount(db_->users.get()), c.users);
    EXPECT_EQ(flagsOf(slot), c.flags);
    EXPECT_EQ(countOf(log.text(), "Effecting user state changes"), c.users == 4 ? 1u : 0u);
  }
  CurrentDomainScope scope(db_);
  EXPECT_GE(useridbyname("dave"), 0);
}

TEST_F(PeriodicTest, AClockSetBackDoesNotHoldTheChecksBack) {
  writeOptions("checkinterval: 900\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);
  writeUsers(std::string(kUsers) + "dave,dave\n", start() + 10);
  advance(-3600);
  periodicPass(db_);
  EXPECT_EQ(UserListCount(db_->users.get()), 4);
}

TEST_F(PeriodicTest, AUserListThatCouldNotBeInstalledIsReadAgainAtTheNextCheck) {
  writeOptions("checkinterval: 10\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);

  writeUsers(std::string(kUsers) + "dave,dave\n", start() + 10);
  {
    // The file grows between its reading and the install (the third look at
    // it in the pass): the install is refused as a file in mid-change.
    int looks = 0;
    SystemCalls calls;
    calls.stat = [&looks](const char* path, struct stat* st) {
      const int result = ::stat(path, st);
      if (result == 0 && std::string(path).ends_with("db/users") && ++looks == 3) ++st->st_size;
      return result;
    };
    ScopedSystemCalls growing(std::move(calls));
    LogCapture log;
    advance(11);
    periodicPass(db_);
    ASSERT_NE(log.text().find("Users file in mid-change"), std::string::npos);
    ASSERT_EQ(UserListCount(db_->users.get()), 3);
  }
  // The file did not change again; the next check installs it all the same.
  advance(11);
  periodicPass(db_);
  EXPECT_EQ(UserListCount(db_->users.get()), 4);
}

// At the start there is no list to go on serving: a file saved between its
// read and the install (the third look at it) is read again at once; one that
// changes at every look ends the start.
TEST_F(PeriodicTest, AUsersFileSavedUnderTheFirstReadIsReadAgainAtOnce) {
  struct Case {
    const char* name;
    bool everyLook;  // else the third one alone
    bool stops;
  } cases[] = {{"saved once", false, false}, {"saved at every look", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    clearServerStop();
    int looks = 0;
    SystemCalls calls;
    calls.stat = [&looks, &c](const char* path, struct stat* st) {
      const int result = ::stat(path, st);
      if (result == 0 && std::string(path).ends_with("db/users") &&
          (++looks == 3 || (c.everyLook && looks > 3)))
        st->st_size += looks;
      return result;
    };
    const std::string text = startPass(std::move(calls));
    EXPECT_NE(text.find("Users file in mid-change"), std::string::npos) << text;
    EXPECT_EQ(stopRequested(), c.stops) << text;
    EXPECT_EQ(UserListCount(db_->users.get()), c.stops ? 0 : 3);
  }
}

// The first pass reads the users file again only for a list whose install
// found the file changed: a file that gave no list (empty, comments only, one
// unfinished line, missing) is read as often as one read does, its waits
// taken once and told once.
TEST_F(PeriodicTest, AStartReadsAUsersFileThatGaveNoListOnce) {
  struct Case {
    const char* name;
    const char* users;  // null: no users file
    const char* told;   // told once
  } cases[] = {
      {"empty", "", "read no entries in users file"},
      {"comments only", "# nobody\n", "read no entries in users file"},
      {"one unfinished line", "alice,alice", "that line is left out until the file changes"},
      {"missing", nullptr, "no users file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(site_.path("db/users"));
    if (c.users != nullptr) writeUsers(c.users, start() - 100);
    int opens = 0;
    SystemCalls calls;
    calls.open = [&opens](const char* path, int flags, mode_t mode) {
      if (std::string(path).ends_with("db/users")) ++opens;
      return ::open(path, flags, mode);
    };
    ScopedSystemCalls counted(std::move(calls));
    std::vector<unsigned> naps;
    setClockNap([&naps](unsigned milliseconds) { naps.push_back(milliseconds); });
    // What one read of the file opens and waits, at a start.
    restart();
    {
      LogCapture quiet;
      int changed = 0;
      ReadUsersFile(db_, &changed);
    }
    const int oneReadOpens = opens;
    const std::size_t oneReadNaps = naps.size();
    restart();
    clearServerStop();
    opens = 0;
    naps.clear();
    setServerRunningForTesting(1);
    LogCapture log;
    periodicPass(db_);
    setClockNap(nullptr);
    EXPECT_TRUE(stopRequested());
    EXPECT_EQ(opens, oneReadOpens);
    EXPECT_EQ(naps.size(), oneReadNaps);
    EXPECT_EQ(countOf(log.text(), c.told), 1u) << log.text();
  }
}

// A file saved at every install: the start ends after a few reads, not
// forever, and says the file kept changing, not that the list is empty. A
// stop asked for under the first read ends the reads there.
TEST_F(PeriodicTest, AStartEndsItsReadsOfAUsersFileThatKeepsChanging) {
  struct Case {
    const char* name;
    bool stopAsked;
    int reads;
  } cases[] = {{"saved at every install", false, 5},
               {"a stop asked under the first read", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    clearServerStop();
    writeUsers(kUsers, start() - 100);
    // Each read sees one version throughout; the look of the install right
    // after it (a look with no open since the last) sees another, a dozen
    // times, so that reads with no bound end all the same.
    int opens = 0;
    bool openSinceLook = false;
    int installLooks = 0;
    SystemCalls calls;
    calls.open = [&](const char* path, int flags, mode_t mode) {
      if (std::string(path).ends_with("db/users")) {
        ++opens;
        openSinceLook = true;
        if (c.stopAsked) requestServerStop();
      }
      return ::open(path, flags, mode);
    };
    calls.stat = [&](const char* path, struct stat* st) {
      const int result = ::stat(path, st);
      if (result != 0 || !std::string(path).ends_with("db/users")) return result;
      if (!openSinceLook && opens > 0 && ++installLooks <= 12) st->st_size += installLooks;
      openSinceLook = false;
      return result;
    };
    const std::string text = startPass(std::move(calls));
    EXPECT_TRUE(stopRequested()) << text;
    EXPECT_EQ(opens, c.reads) << text;
    EXPECT_EQ(UserListCount(db_->users.get()), 0);
    EXPECT_EQ(countOf(text, "user list empty"), 0u) << text;
  }
}

// A file saved between the start's read and its install is read again as it
// then stands: what cannot be taken ends the start, told; what can is taken.
TEST_F(PeriodicTest, AUsersFileReplacedUnderTheFirstInstallIsReadAsItThenStands) {
  const std::string path = site_.path("db/users");
  struct Case {
    const char* name;
    std::function<void()> replace;
    int failStat;  // errno of the looks after the install's; 0: none
    int failRead;  // errno of the reads after the install's look; 0: none
    int users;     // installed; 0: the start ends
    const char* told;
  } cases[] = {
      {"a pipe",
       [&] {
         fs::remove(path);
         ::mkfifo(path.c_str(), 0600);
       },
       0, 0, 0, "is not a plain file"},
      {"a folder",
       [&] {
         fs::remove(path);
         fs::create_directory(path);
       },
       0, 0, 0, "is not a plain file"},
      {"a huge file", [&] { writeFile(path, std::string(USERS_FILE_MAX + 1, 'a')); }, 0, 0, 0,
       "bytes, refused"},
      {"removed", [&] { fs::remove(path); }, 0, 0, 0, "no users file"},
      {"half saved", [&] { writeFile(path, std::string(kUsers) + "dave,da"); }, 0, 0, 3,
       "that line is left out"},
      {"saved whole", [&] { writeFile(path, std::string(kUsers) + "dave,dave\n"); }, 0, 0, 4,
       "Users file in mid-change"},
      {"no look", [] {}, EIO, 0, 0, "Input/output error"},
      {"no read", [] {}, 0, EIO, 0, "could not be read: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    clearServerStop();
    std::error_code ignored;
    fs::remove_all(path, ignored);
    writeUsers(kUsers, start() - 100);
    int looks = 0;
    bool replaced = false;
    SystemCalls calls;
    calls.stat = [&](const char* p, struct stat* st) {
      if (std::string(p).ends_with("db/users") && ++looks == 3) {
        c.replace();
        replaced = true;
        const int result = ::stat(p, st);
        if (result == 0) st->st_size += 1000;
        return result;
      }
      if (replaced && c.failStat != 0 && std::string(p).ends_with("db/users")) {
        errno = c.failStat;
        return -1;
      }
      return ::stat(p, st);
    };
    int usersFd = -1;
    calls.open = [&](const char* p, int flags, mode_t mode) {
      const int fd = ::open(p, flags, mode);
      if (std::string(p).ends_with("db/users")) usersFd = fd;
      return fd;
    };
    calls.read = [&](int fd, void* buffer, size_t size) -> ssize_t {
      if (replaced && c.failRead != 0 && fd == usersFd) {
        errno = c.failRead;
        return -1;
      }
      return ::read(fd, buffer, size);
    };
    const std::string text = startPass(std::move(calls));
    EXPECT_EQ(UserListCount(db_->users.get()), c.users) << text;
    EXPECT_EQ(stopRequested(), c.users == 0) << text;
    EXPECT_NE(text.find(c.told), std::string::npos) << text;
    fs::remove_all(path, ignored);
  }
}

// While running, a list of as many lines with one line out and one in, or a
// name changed in place, was taken: the newcomer got the other's row, and a
// write a client sent for the old row was stored under him. Such a list is
// not taken (told once); the next start takes the file.
TEST_F(PeriodicTest, ARunningServerTakesNoListThatDropsANameInUse) {
  struct Case {
    const char* name;
    const char* users;
  } cases[] = {
      {"one line out and one in", "alice,alice\nbob,bob\ndave,dave\n"},
      {"a name changed in place", "alice,alice\nbob,bob\ncaroline,carol\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start on the three users.
    restart();
    writeUsers(kUsers, clockNow() - 100);
    writeOptions("checkinterval: 10\n", clockNow() - 50);
    periodicPass(db_);
    ASSERT_EQ(UserListCount(db_->users.get()), 3);

    writeUsers(c.users, clockNow() + 5);
    LogCapture log;
    for (int check = 0; check < 2; ++check) {
      advance(11);
      periodicPass(db_);
    }
    EXPECT_EQ(countOf(log.text(), "no longer names carol, a user in use"), 1u) << log.text();
    CurrentDomainScope scope(db_);
    EXPECT_EQ(UserListCount(db_->users.get()), 3);
    EXPECT_STREQ(usernamebyid(2), "carol");

    // Saved again with every name kept: taken, and its install told.
    writeUsers(std::string(kUsers) + "dave,dave\n", clockNow() + 6);
    advance(11);
    periodicPass(db_);
    EXPECT_EQ(UserListCount(db_->users.get()), 4);
    EXPECT_EQ(countOf(log.text(), "users change installed: users file"), 1u) << log.text();

    // The next start takes the file.
    writeUsers(c.users, clockNow() + 7);
    restart();
    periodicPass(db_);
    EXPECT_EQ(entriesOf(db_->users.get()), entriesOf(ParseUsersText(db_, c.users).get()));
  }
}

// A start while db/users was saved in place took a last line cut short ("roo"
// for room1) as a user: a write for that row was stored under "roo". The
// start waits a while for the rest, then leaves the line out; the whole file
// is taken at the check after it is saved.
TEST_F(PeriodicTest, AStartNeverTakesAnUnfinishedLastLineAsAUser) {
  std::vector<unsigned> naps;
  setClockNap([&naps](unsigned milliseconds) { naps.push_back(milliseconds); });
  resetPeriodicWorkForTesting();
  writeUsers(std::string(kUsers) + "roo", start() - 100);
  writeOptions("checkinterval: 10\n", start() - 50);
  LogCapture log;
  periodicPass(db_);
  setClockNap(nullptr);
  EXPECT_FALSE(naps.empty());
  EXPECT_EQ(countOf(log.text(), "that line is left out until the file changes"), 1u) << log.text();
  {
    CurrentDomainScope scope(db_);
    EXPECT_EQ(UserListCount(db_->users.get()), 3);
    EXPECT_EQ(useridbyname("roo"), -1);
  }
  writeUsers(std::string(kUsers) + "room1,,,Meeting Room 1\n", start() + 5);
  advance(11);
  periodicPass(db_);
  CurrentDomainScope scope(db_);
  EXPECT_EQ(useridbyname("room1"), 3);
}

// Users added as the README says (a line appended, kill -HUP) twice within one
// second, and server.opts changed from a write delay of 900 to 0 within one
// second: the server kept the first list and the 900.
TEST_F(PeriodicTest, ChangesWithinOneSecondAreTakenAtTheHangUp) {
  writeOptions("writedelay: 900\ncheckinterval: 900\n", start() + 10);
  writeUsers(kUsers, start() + 10);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);
  ASSERT_EQ(db_->writeDelay, 900);

  struct Case {
    const char* added;  // the users file gets this line
    const char* options;
    int users;
    std::int32_t writeDelay;
  } cases[] = {
      {"dave,dave\n", "writedelay: 0\ncheckinterval: 900\n", 4, 0},
      {"erin,erin\n", "writedelay: 60\ncheckinterval: 900\n", 5, 60},
  };
  std::string users = kUsers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.added);
    users += c.added;
    writeUsers(users, start() + 10);
    writeOptions(c.options, start() + 10);
    advance(1);
    hangUp();
    periodicPass(db_);
    EXPECT_EQ(UserListCount(db_->users.get()), c.users);
    EXPECT_EQ(db_->writeDelay, c.writeDelay);
  }
}

// A hang-up reads the users file and server.opts whatever their stamps say;
// between hang-ups an unchanged file is not opened.
TEST_F(PeriodicTest, AHangUpReadsTheFilesAgain) {
  writeOptions("checkinterval: 10\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);
  std::vector<std::string> opened;
  SystemCalls calls;
  calls.open = [&opened](const char* path, int flags, mode_t mode) {
    const std::string name = path;
    if (name.ends_with("db/users") || name.ends_with("server.opts")) opened.push_back(name);
    return ::open(path, flags, mode);
  };
  ScopedSystemCalls counted(std::move(calls));
  advance(11);
  periodicPass(db_);
  EXPECT_TRUE(opened.empty());
  hangUp();
  periodicPass(db_);
  EXPECT_EQ(opened.size(), 2u);
}

// A users file refused as it stands was not read again at a hang-up, though
// a hang-up reads the file whatever its stamps say (a fix saved at the same
// size within one clock tick looks like the file refused). It is read, and
// its refusal told again.
TEST_F(PeriodicTest, AHangUpReadsARefusedUsersFileAgain) {
  writeOptions("checkinterval: 10\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);
  writeUsers("alice,alice\nbob,bob\ndave,dave\n", start() + 5);
  advance(11);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);
  std::vector<std::string> opened;
  SystemCalls calls;
  calls.open = [&opened](const char* path, int flags, mode_t mode) {
    if (std::string_view(path).ends_with("db/users")) opened.push_back(path);
    return ::open(path, flags, mode);
  };
  ScopedSystemCalls counted(std::move(calls));
  LogCapture log;
  advance(11);
  periodicPass(db_);
  EXPECT_TRUE(opened.empty());
  hangUp();
  periodicPass(db_);
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(countOf(log.text(), "no longer names carol"), 1u) << log.text();
}

TEST_F(PeriodicTest, AChangedOptionFileIsAppliedAtTheNextCheck) {
  writeOptions("writedelay: 60\ncheckinterval: 10\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(db_->writeDelay, 60);
  ASSERT_EQ(checkinterval(), 10);

  writeOptions("writedelay: 120\ncheckinterval: 10\n", start() + 5);
  struct Case {
    std::int64_t advance;
    std::int32_t writeDelay;
  } cases[] = {{10, 60}, {1, 120}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advance);
    advance(c.advance);
    periodicPass(db_);
    EXPECT_EQ(db_->writeDelay, c.writeDelay);
  }
}

// A folder or an oversized file at server.opts was logged as "could not be
// read" with no reason beside it. The line says why, once, and the server
// goes on with the options it has.
TEST_F(PeriodicTest, ARefusedOptionFileIsLoggedWithWhy) {
  const std::string path = site_.path("db/database/server/server.opts");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(path); }, "it is not a plain file"},
      {"a file past the bound",
       [&] {
         writeFile(path, "writedelay: 10\n");
         ASSERT_EQ(::truncate(path.c_str(), OPTIONS_FILE_MAX + 1), 0);
       },
       "it is larger than " + std::to_string(OPTIONS_FILE_MAX) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeOptions("writedelay: 60\ncheckinterval: 10\n", clockNow() - 50);
    resetPeriodicTimes(0);
    periodicPass(db_);
    ASSERT_EQ(db_->writeDelay, 60);
    fs::remove_all(path);
    c.plant();
    LogCapture log;
    for (int check = 0; check < 2; ++check) {
      advance(11);
      periodicPass(db_);
    }
    EXPECT_EQ(db_->writeDelay, 60);
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "server.opts could not be read: " + c.why), 1u) << text;
    EXPECT_EQ(countOf(text, "server.opts"), 1u) << text;
    fs::remove_all(path);
  }
}

// The lock file says whether the server writes behind: it follows a write
// delay the option file changes while the server runs.
TEST_F(PeriodicTest, TheLockFileFollowsAWriteDelayTheOptionFileChanges) {
  const std::string lock = site_.path("db/database/locks/server1");
  struct Case {
    const char* options;
    bool lockFile;
  } cases[] = {
      {"writedelay: 60\ncheckinterval: 10\n", true},
      {"writedelay: 0\ncheckinterval: 10\n", false},
      {"writedelay: 30\ncheckinterval: 10\n", true},
  };
  std::int64_t mtime = start() - 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    writeOptions(c.options, mtime);
    mtime += 20;
    advance(11);
    periodicPass(db_);
    EXPECT_EQ(fs::exists(lock), c.lockFile);
  }
}

TEST_F(PeriodicTest, TheGroupTreeIsRebuiltAtMostEveryThirtySeconds) {
  writeOptions("checkinterval: 10\n", start() - 50);
  writeFile(site_.path("db/groups/team"), "alice\nbob\n");
  periodicPass(db_);
  ASSERT_NE(FindGroupMembers(db_->groups.get(), "team"), nullptr);

  writeFile(site_.path("db/groups/crew"), "carol\n");
  struct Case {
    std::int64_t advance;
    bool crew;
  } cases[] = {{11, false}, {19, false}, {1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advance);
    advance(c.advance);
    periodicPass(db_);
    EXPECT_EQ(FindGroupMembers(db_->groups.get(), "crew") != nullptr, c.crew);
  }
}

TEST_F(PeriodicTest, ResetTimesMakeTheTimedStepsDueAtTheNextPass) {
  struct Case {
    int flag;
    bool usersRead;
    bool groupsRebuilt;
  } cases[] = {{0, true, true}, {1, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    resetPeriodicWorkForTesting();
    ResetUsersFileStateForTesting();
    // A start: no list yet, so the file is taken as it is.
    db_->usersStamp = FileStamp{};
    db_->users = NewUserList();
    fs::remove_all(site_.path("db/groups"));
    writeOptions("checkinterval: 900\n", start() - 50);
    writeUsers(kUsers, start() - 100);
    writeFile(site_.path("db/groups/team"), "alice\n");
    periodicPass(db_);
    ASSERT_EQ(UserListCount(db_->users.get()), 3);
    dbdom* other = newdbdom("");
    setdbdomhost(other, "elsewhere");
    other->refreshed = static_cast<std::int32_t>(clockNow());

    writeUsers(std::string(kUsers) + "dave,dave\n", start() + 10);
    writeFile(site_.path("db/groups/crew"), "carol\n");
    advance(1);
    resetPeriodicTimes(c.flag);
    EXPECT_EQ(other->refreshed, c.flag == 0 ? 0 : static_cast<std::int32_t>(clockNow() - 1));
    periodicPass(db_);
    EXPECT_EQ(UserListCount(db_->users.get()), c.usersRead ? 4 : 3);
    EXPECT_EQ(FindGroupMembers(db_->groups.get(), "crew") != nullptr, c.groupsRebuilt);
    freedbdom(other);
  }
}

TEST_F(PeriodicTest, PropagationIsTriedEveryFiveMinutesAtMostAndRunsOnceADay) {
  ScopedTz tz("UTC");
  ProgramHooks hooks;
  hooks.debugTrace = [] { return 1; };
  ScopedHooks trace(std::move(hooks));
  writeOptions("checkinterval: 10\n", start() - 50);
  clock_.set(start() / 86400 * 86400 + 10 * 3600);
  struct Case {
    std::int64_t advance;
    std::size_t tried;
    std::size_t ran;
  } cases[] = {
      {0, 1, 1},      // the first pass
      {200, 0, 0},    // 300 seconds have not passed
      {101, 1, 0},    // tried; it already ran today
      {3600, 1, 0},   //
      {86400, 1, 1},  // the next day
      {301, 1, 0},    //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advance);
    LogCapture log;
    advance(c.advance);
    periodicPass(db_);
    const std::string text = log.text();
    EXPECT_EQ(countOf(text, "Propagate: have not checked since midnight"), c.tried);
    EXPECT_EQ(countOf(text, "Propagate: active not touched since midnite, propagating"), c.ran);
  }
}

TEST_F(PeriodicTest, AnEmptyUserListStopsTheServer) {
  struct Case {
    const char* name;
    const char* users;  // null: no users file
  } cases[] = {{"no users file", nullptr}, {"no entries", "# nobody\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeriodicWorkForTesting();
    clearServerStop();
    fs::remove(site_.path("db/users"));
    if (c.users != nullptr) writeUsers(c.users, start() - 100);
    setServerRunningForTesting(1);
    LogCapture log;
    periodicPass(db_);
    EXPECT_TRUE(stopRequested());
    EXPECT_NE(log.text().find("user list empty, shutting down"), std::string::npos);
    // The pass ends there: nothing after the users check ran.
    EXPECT_EQ(db_->groups, nullptr);
  }
}

TEST_F(PeriodicTest, AnEmptyUserListDuringTheStartUpEndsIt) {
  fs::remove(site_.path("db/users"));
  EXPECT_EXIT(periodicPass(db_), ::testing::ExitedWithCode(EXIT_INIT_ABORTED),
              "Server initialization aborted");
}

// A linked domain "west" whose server a ScriptedServer plays, with a cached
// user list under db/remoteUsers.
class RemoteContactTest : public PeriodicTest {
 protected:
  RemoteContactTest() {
    // Installed until the site frees its records, whose buffers it frees.
    installRemoteCalls(wireCalls(&seen_));
    writeOptions("debuglevel: 1\n", start() - 50);
    writeFile(site_.path("db/domains"), "main,localhost\nwest," + server_.hostText() + "\n");
    writeFile(site_.path("db/remoteUsers/west"), "dave,dave\nerin,erin\n");
    setMtime(site_.path("db/remoteUsers/west"), start() - 100);
    // As at the start-up, the options are in force before the first pass.
    readServerOptions(db_);
  }

  static std::vector<std::string> namesOf(const dbdom* d) {
    std::vector<std::string> names;
    if (d->users != nullptr) {
      for (const UserListEntry& entry : d->users->entries) names.push_back(entry.name);
    }
    return names;
  }
  std::vector<int> requestCodes() {
    std::vector<int> codes;
    for (const Bytes& request : server_.requests()) {
      const std::vector<MsgField> fields = tallro::testing::parsedMessage(db_, request);
      codes.push_back(fields.empty() ? -1 : fields[0].type);
    }
    return codes;
  }

  SeenBounds seen_;
  ScriptedServer server_;
};

TEST_F(RemoteContactTest, AFailedContactLeavesTheCachedUsersAndNoConnection) {
  ProgramHooks hooks;
  hooks.getRemoteTimeout = [] { return 1; };
  ScopedHooks timeout(std::move(hooks));
  using tallro::testing::builtReply;
  struct Case {
    const char* name;
    std::function<void()> script;
  } cases[] = {
      // Bounded by the contact's time-out: the pass goes on.
      {"a server that stays quiet", [&] { server_.stayQuiet(); }},
      {"the error reply",
       [&] {
         server_.reply(builtReply([&](NetBuf* b, int s) { return wire::ReplyError(db_, b, s); }));
       }},
      {"a server that hangs up", [&] { server_.closeAfterRequest(); }},
  };
  std::size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    LogCapture log;
    advance(remotedbupdateinterval() + 1);
    periodicPass(db_);

    dbdom* west = finddbdom("west");
    ASSERT_NE(west, nullptr);
    EXPECT_EQ(namesOf(west), (std::vector<std::string>{"dave", "erin"}));
    ++requests;
    ASSERT_EQ(requestCodes().size(), requests);
    EXPECT_EQ(requestCodes().back(), GETCONN_REQ);
    const std::string text = log.text();
    EXPECT_NE(text.find("connecting to server " + server_.hostText()), std::string::npos);
    EXPECT_NE(text.find("connection to server " + server_.hostText() + " failed with"),
              std::string::npos);
    EXPECT_EQ(west->socket, -1);
    EXPECT_EQ(readFile(site_.path("db/remoteUsers/west")), "dave,dave\nerin,erin\n");
  }
}

TEST_F(RemoteContactTest, ANewDomainLineIsContactedAtTheNextCheck) {
  ScriptedServer south;
  const std::string southLine = "south," + south.hostText() + "\n";
  writeFile(site_.path("db/domains"), "main,localhost\n" + southLine);
  setMtime(site_.path("db/domains"), start() - 100);
  south.closeAfterRequest();
  periodicPass(db_);
  EXPECT_EQ(finddbdom("west"), nullptr);
  EXPECT_EQ(south.requests().size(), 1u);

  writeFile(site_.path("db/domains"),
            "main,localhost\n" + southLine + "west," + server_.hostText() + "\n");
  setMtime(site_.path("db/domains"), start() + 10);
  south.closeAfterRequest();
  server_.closeAfterRequest();
  LogCapture log;
  advance(checkinterval() + 1);
  periodicPass(db_);
  ASSERT_NE(finddbdom("west"), nullptr);
  EXPECT_EQ(requestCodes(), std::vector<int>{GETCONN_REQ});
  // A changed file makes every domain due for its contact.
  EXPECT_EQ(south.requests().size(), 2u);
  EXPECT_NE(log.text().find("Effecting domain state changes"), std::string::npos);
  EXPECT_EQ(namesOf(finddbdom("west")), (std::vector<std::string>{"dave", "erin"}));
}

TEST_F(RemoteContactTest, AnAnsweringServerGivesItsUsersWhichAreCached) {
  std::unique_ptr<UserList> list = NewUserList();
  for (const char* name : {"frank", "gina", "hal"})
    NewUlistEntry(nullptr, list.get(), name, name, "", "", 0, -1);
  using tallro::testing::builtReply;
  server_.reply(builtReply(
      [&](NetBuf* b, int s) { return wire::ReplyGetConnection(db_, b, s, "2.0.7.2", 1); }));
  server_.reply(builtReply(
      [&](NetBuf* b, int s) { return wire::ReplyGetUsers(db_, b, s, list.get(), 5, nullptr); }));
  server_.reply(builtReply(
      [&](NetBuf* b, int s) { return wire::ReplyCheckNotifyByMail(db_, b, s, nullptr); }));
  LogCapture log;
  periodicPass(db_);

  dbdom* west = finddbdom("west");
  ASSERT_NE(west, nullptr);
  EXPECT_EQ(namesOf(west), (std::vector<std::string>{"frank", "gina", "hal"}));
  EXPECT_EQ(requestCodes(), (std::vector<int>{GETCONN_REQ, GETUSERS_REQ, GETMAIL_REQ}));
  EXPECT_NE(log.text().find("connection to server " + server_.hostText() + " complete"),
            std::string::npos);
  EXPECT_EQ(west->socket, -1);
  // The contact's bounds were the record's only while it lasted.
  EXPECT_EQ(seen_.timeout, REMOTE_CONTACT_TIMEOUT);
  EXPECT_EQ(seen_.tries, REMOTE_CONTACT_TRIES);
  EXPECT_EQ(west->timeout, static_cast<std::uint16_t>(getRemoteTimeout()));
  EXPECT_GT(west->timeout, REMOTE_CONTACT_TIMEOUT);
  const std::string cache = readFile(site_.path("db/remoteUsers/west"));
  EXPECT_NE(cache.find("frank"), std::string::npos);
  EXPECT_EQ(cache.find("dave"), std::string::npos);
}

// West's users are read again early, again and again (as after deliveries
// it refused part of): each early contact counts for west alone. South's
// contact, due every remotedbupdateinterval, was put off by each of them.
TEST_F(RemoteContactTest, EarlyContactsOfOneDomainPutNoOtherDomainsContactOff) {
  ScriptedServer south;
  writeFile(site_.path("db/domains"),
            "main,localhost\nwest," + server_.hostText() + "\nsouth," + south.hostText() + "\n");
  setMtime(site_.path("db/domains"), start() - 100);
  writeFile(site_.path("db/remoteUsers/south"), "sam,sam\n");
  setMtime(site_.path("db/remoteUsers/south"), start() - 100);
  writeOptions("debuglevel: 1\ncheckinterval: 10\nremotedbupdateinterval: 300\n", start() - 40);
  readServerOptions(db_);
  std::unique_ptr<UserList> list = NewUserList();
  NewUlistEntry(nullptr, list.get(), "frank", "frank", "", "", 0, -1);
  using tallro::testing::builtReply;
  // Each contact that an answering server takes: connect, users, notices.
  const auto answers = [&](ScriptedServer& server, int contacts) {
    for (int i = 0; i < contacts; ++i) {
      server.reply(builtReply(
          [&](NetBuf* b, int s) { return wire::ReplyGetConnection(db_, b, s, "2.0.7.2", 1); }));
      server.reply(builtReply([&](NetBuf* b, int s) {
        return wire::ReplyGetUsers(db_, b, s, list.get(), 5, nullptr);
      }));
      server.reply(builtReply(
          [&](NetBuf* b, int s) { return wire::ReplyCheckNotifyByMail(db_, b, s, nullptr); }));
    }
  };
  answers(server_, 10);
  answers(south, 3);
  const auto contacts = [&](const ScriptedServer& server) {
    int n = 0;
    for (const Bytes& request : server.requests()) {
      const std::vector<MsgField> fields = tallro::testing::parsedMessage(db_, request);
      if (!fields.empty() && fields[0].type == GETCONN_REQ) ++n;
    }
    return n;
  };
  LogCapture quiet;
  periodicPass(db_);
  ASSERT_EQ(contacts(server_), 1);
  ASSERT_EQ(contacts(south), 1);
  for (int i = 0; i < 7; ++i) {
    contactDomainSoon("west", true);
    advance(61);
    periodicPass(db_);
  }
  EXPECT_EQ(contacts(server_), 8);
  // Due at the fifth pass (305 s), not again by the last (427 s).
  EXPECT_EQ(contacts(south), 2);
}

// West did not answer, and waits for an early contact within seconds. The
// wall clock is then set back an hour. West is contacted again within its
// remotedbupdateinterval of the clock as it now reads, as every step that
// counts from a time now ahead of the clock is due.
TEST_F(RemoteContactTest, ADomainWaitingForAnEarlyContactIsContactedAfterTheClockIsSetBack) {
  writeOptions("debuglevel: 1\ncheckinterval: 10\nremotedbupdateinterval: 300\n", start() - 40);
  readServerOptions(db_);
  const auto contacts = [&] {
    int n = 0;
    for (int code : requestCodes()) n += code == GETCONN_REQ ? 1 : 0;
    return n;
  };
  LogCapture quiet;
  periodicPass(db_);  // the script is empty: west hangs up at once
  ASSERT_EQ(contacts(), 1);
  clock_.shiftWall(-3600);
  for (int i = 0; i < 12; ++i) {
    advance(61);
    periodicPass(db_);
  }
  // 732 s later: past the 300 s of its rhythm, let alone the retry's seconds.
  EXPECT_GE(contacts(), 2);
}

// In the worker-thread mode requests no longer hold the loop up once the
// first contact with the other domains is done: the watchdog waits 30 times
// longer from then on. A single-threaded server keeps its interval.
TEST_F(RemoteContactTest, TheWorkerThreadModeLengthensTheWatchdogAfterTheFirstContact) {
  struct Case {
    const char* name;
    int threads;
    int factor;
  };
  const Case cases[] = {
      {"single-threaded", 0, 1},
      {"worker threads", 1, WORKER_WATCHDOG_FACTOR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeriodicWorkForTesting();
    ResetUserFileStamps(db_);  // the domains file is read as new: every domain is due
    setWatchdogFactor(1);
    ProgramHooks hooks = serverHooks();
    const int threads = c.threads;
    hooks.threadsEnabled = [threads] { return threads; };
    hooks.getRemoteTimeout = [] { return 1; };
    ScopedHooks scoped(std::move(hooks));
    server_.closeAfterRequest();
    LogCapture quiet;
    periodicPass(db_);
    EXPECT_EQ(watchdogInterval(), std::chrono::seconds(alarminterval()) * c.factor);
  }
  setWatchdogFactor(1);
}

TEST_F(PeriodicTest, TwoForcedWritesBeforeAPassStillGiveTheConfiguredDelayBack) {
  writeOptions("writedelay: 900\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(addMeeting("planning", 1), 0);
  // Two SIGQUIT before the pass: the second finds the delay already 0.
  forceWriteCache(db_);
  forceWriteCache(db_);
  advance(1);
  periodicPass(db_);
  EXPECT_TRUE(onDisk("planning"));
  EXPECT_EQ(db_->writeDelay, 900);
}

// A write-behind flush of a change over two weeks whose second install
// fails leaves its commit record standing. Once the installs work again the
// next pass finishes it, with no time passed, whatever the delay.
TEST_F(PeriodicTest, AStandingRecordIsFinishedAtTheNextPassOnceTheDiskRecovers) {
  const std::string list = site_.path("db/database/events/flush.list");
  for (const std::int32_t delay : {20, 900}) {
    SCOPED_TRACE(delay);
    writeOptions("writedelay: " + std::to_string(delay) + "\n", clockNow() - 50);
    resetPeriodicTimes(0);
    periodicPass(db_);
    ASSERT_EQ(db_->writeDelay, delay);
    const std::string first = "first " + std::to_string(delay);
    const std::string second = "second " + std::to_string(delay);
    ItemList change;
    for (const auto& [title, days] : {std::pair{first, 1}, std::pair{second, 8}}) {
      std::unique_ptr<Event> e = evnew();
      e->title = title;
      e->id = delay + days;
      e->owner = 0;
      setbit(&e->invitees, 0);
      const auto at = static_cast<std::int32_t>(clockNow() / 86400 * 86400 + days * 86400 + 36000);
      e->start = {at, 0, 0};
      e->end = {at + 3600, 0, 0};
      change.append(std::move(e));
    }
    ASSERT_EQ(addItems(db_, &change), 0);
    {
      // Every install after the first fails.
      auto installs = std::make_shared<int>(0);
      SystemCalls calls;
      calls.rename = [installs](const char* from, const char* to) {
        if (std::string_view(from).ends_with("TMP") && (*installs)++ > 0) {
          errno = EIO;
          return -1;
        }
        return ::rename(from, to);
      };
      ScopedSystemCalls scoped(calls);
      advance(delay);
      periodicPass(db_);
      ASSERT_TRUE(fs::exists(list)) << "the record was not left standing";
    }
    periodicPass(db_);
    EXPECT_FALSE(fs::exists(list));
    EXPECT_EQ(db_->cutFlushStands.load(), 0);
    EXPECT_TRUE(onDisk(first));
    EXPECT_TRUE(onDisk(second));
  }
}

// dave's line put before carol's while every write failed (a full disk): the
// install ignored the failed flush and put the new rows over a cache keyed by
// the old ones, and carol's meeting was served, and later written, as alice's
// and dave's. The list in use stays until the cache and the rolodex lists are
// written and no commit record stands; the change is tried again at each
// check, told once (as is the failed flush's line that the cache stays), and
// its end told.
TEST_F(PeriodicTest, AUsersChangeWaitsForTheCacheToBeWritten) {
  struct Case {
    const char* name;
    std::function<void(SystemCalls&)> fault;
    bool recordStands;  // the flush's commit record stands during the fault
    bool card;          // carol has a rolodex card waiting to be written
    const char* waitsFor;
  } cases[] = {
      {"every write fails",
       [](SystemCalls& s) {
         s.write = [](int, const void*, size_t) -> ssize_t {
           return tallro::testing::failWith(ENOSPC);
         };
       },
       false, false, "week files"},
      {"every install after the first fails: a commit record stands",
       [](SystemCalls& s) {
         auto installs = std::make_shared<int>(0);
         s.rename = [installs](const char* from, const char* to) {
           if (std::string_view(from).ends_with("TMP") && (*installs)++ > 0)
             return tallro::testing::failWith(EIO);
           return ::rename(from, to);
         };
       },
       true, false, "week files"},
      // Rolodex lists are held by user id too.
      {"every rolodex write fails",
       [](SystemCalls& s) {
         s.rename = [](const char* from, const char* to) {
           if (std::string_view(to).find("/rolo/") != std::string_view::npos)
             return tallro::testing::failWith(ENOSPC);
           return ::rename(from, to);
         };
       },
       false, true, "rolodex lists"},
  };
  const std::string record = site_.path("db/database/events/flush.list");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = std::string("not installed until the ") + c.waitsFor + " are written";
    // A start on the three users.
    restart();
    writeUsers(kUsers, clockNow() - 100);
    writeOptions("writedelay: 900\ncheckinterval: 10\n", clockNow() - 50);
    resetPeriodicTimes(0);
    periodicPass(db_);
    ASSERT_EQ(UserListCount(db_->users.get()), 3);
    // carol's review, with alice, in two weeks of the case's own.
    const auto at = static_cast<std::int32_t>(clockNow() / 86400 * 86400 + 86400 + 36000 +
                                              (&c - cases) * 3 * 7 * 86400);
    ItemList change;
    for (int week = 0; week < 2; ++week) {
      std::unique_ptr<Event> e = evnew();
      e->title = "review " + std::to_string(week);
      e->id = static_cast<std::int32_t>((&c - cases) * 2 + week + 1);
      e->owner = 2;
      setbit(&e->invitees, 0);
      setbit(&e->invitees, 2);
      e->start = {at + week * 7 * 86400, 0, 0};
      e->end = {at + week * 7 * 86400 + 3600, 0, 0};
      change.append(std::move(e));
    }
    ASSERT_EQ(addItems(db_, &change), 0);
    // Owner and invitees of each item as the cache serves them.
    auto served = [&] {
      CurrentDomainScope scope(db_);
      UserSet all;
      for (int u = 0; u < 4; ++u) setbit(&all, u);
      const TimeRange span = {{at - 86400, 0, 0}, {at + 8 * 86400, 0, 0}};
      std::string seen;
      withLocalEvents(db_, &all, span, ITEM_ANY, -1, [&](const std::vector<CachedItem>& items) {
        for (const CachedItem& item : items) {
          seen += std::string(usernamebyid(item.chain->owner)) + ":";
          for (int u = 0; u < nbits(&item.chain->invitees); ++u)
            if (testbit(&item.chain->invitees, u)) seen += std::string(" ") + usernamebyid(u);
          seen += ";";
        }
      });
      return seen;
    };
    const std::string carols = "carol: alice carol;carol: alice carol;";
    ASSERT_EQ(served(), carols);
    const std::string carolsCards = site_.path("db/database/rolo/carol");

    writeUsers("alice,alice\nbob,bob\ndave,dave\ncarol,carol\n", clockNow() + 10);
    {
      SystemCalls calls;
      c.fault(calls);
      ScopedSystemCalls failing(calls);
      LogCapture log;
      if (c.card) {
        CurrentDomainScope scope(db_);
        RolodexCache* own = getrolodb(db_, 2, nullptr);
        ASSERT_NE(own, nullptr);
        std::unique_ptr<RolodexCard> card = newrolo();
        setrolofield(card.get(), 1, "Jo Doe");
        ASSERT_EQ(changerolo(db_, own, 2, std::move(card), nullptr), 0);
        ASSERT_NE(own->dirty, 0);
      }
      for (int check = 0; check < 3; ++check) {
        advance(11);
        periodicPass(db_);
        EXPECT_EQ(UserListCount(db_->users.get()), 3);
        EXPECT_EQ(served(), carols);
        EXPECT_EQ(fs::exists(record), c.recordStands);
      }
      EXPECT_EQ(countOf(log.text(), held), 1u) << log.text();
      EXPECT_EQ(countOf(log.text(), "write failed, no cache clear"), c.card ? 0u : 1u)
          << log.text();
      EXPECT_EQ(countOf(log.text(), "writerololist: unable to write"), c.card ? 1u : 0u)
          << log.text();
      EXPECT_EQ(countOf(log.text(), "Effecting user state changes"), 1u) << log.text();
    }
    LogCapture log;
    advance(11);
    periodicPass(db_);
    EXPECT_EQ(UserListCount(db_->users.get()), 4);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(served(), carols);
    EXPECT_EQ(countOf(log.text(), std::string("users change installed: the ") + c.waitsFor +
                                      " are written"),
              1u)
        << log.text();
    EXPECT_EQ(countOf(log.text(), held), 0u) << log.text();
    EXPECT_EQ(countOf(log.text(), "the rolodex lists are written again"), c.card ? 1u : 0u)
        << log.text();
    if (c.card) {
      EXPECT_NE(readFile(carolsCards).find("Jo Doe"), std::string::npos);
    }
  }
}

// A commit record left by a server that stopped before finishing it, with
// its installs still failing: the new process holds none of its weeks, so a
// retry of the record writes nothing and the flush answers as if nothing
// were pending. A users change still waits until the record is finished.
TEST_F(PeriodicTest, AUsersChangeWaitsForARecordLeftStandingByTheLastRun) {
  const std::string record = site_.path("db/database/events/flush.list");
  writeOptions("writedelay: 900\ncheckinterval: 10\n", clockNow() - 50);
  resetPeriodicTimes(0);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);
  ItemList change;
  for (int week = 0; week < 2; ++week) {
    std::unique_ptr<Event> e = evnew();
    e->title = "review " + std::to_string(week);
    e->id = week + 1;
    e->owner = 2;
    setbit(&e->invitees, 2);
    const auto at =
        static_cast<std::int32_t>(clockNow() / 86400 * 86400 + 86400 + 36000 + week * 7 * 86400);
    e->start = {at, 0, 0};
    e->end = {at + 3600, 0, 0};
    change.append(std::move(e));
  }
  ASSERT_EQ(addItems(db_, &change), 0);
  // Every install after the first fails, until the disk recovers.
  auto installs = std::make_shared<int>(0);
  SystemCalls calls;
  calls.rename = [installs](const char* from, const char* to) {
    if (std::string_view(from).ends_with("TMP") && (*installs)++ > 0)
      return tallro::testing::failWith(EIO);
    return ::rename(from, to);
  };
  std::optional<ScopedSystemCalls> failing(std::in_place, calls);
  advance(900);
  periodicPass(db_);
  ASSERT_TRUE(fs::exists(record)) << "the record was not left standing";

  // The server stops; the next one takes the database over with the record
  // standing and no week in its cache.
  freeCache(db_);
  setserverdb(db_, static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(fs::exists(record));
  ASSERT_NE(db_->cutFlushStands.load(), 0);
  restart();
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);

  writeUsers("alice,alice\nbob,bob\ndave,dave\ncarol,carol\n", clockNow() + 10);
  {
    LogCapture log;
    for (int check = 0; check < 3; ++check) {
      advance(11);
      periodicPass(db_);
      EXPECT_EQ(UserListCount(db_->users.get()), 3);
      EXPECT_TRUE(fs::exists(record));
    }
    EXPECT_EQ(countOf(log.text(), "not installed until the week files are written"), 1u)
        << log.text();
  }
  failing.reset();
  LogCapture log;
  advance(11);
  periodicPass(db_);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(UserListCount(db_->users.get()), 4);
  EXPECT_EQ(countOf(log.text(), "users change installed: the week files are written"), 1u)
      << log.text();
  EXPECT_TRUE(onDisk("review 1"));
}

TEST_F(PeriodicTest, SighupMakesTheNextPassReadTheUsersFileBeforeTheCheckIntervalPassed) {
  struct sigaction saved {};
  sigaction(SIGHUP, nullptr, &saved);
  installSignals(1);
  writeOptions("checkinterval: 900\n", start() - 50);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);
  writeUsers(std::string(kUsers) + "dave,dave\n", start() + 10);
  advance(10);
  periodicPass(db_);
  ASSERT_EQ(UserListCount(db_->users.get()), 3);  // not yet due
  {
    LogCapture log;
    std::raise(SIGHUP);
    handleCaughtSignals(db_);
    EXPECT_NE(log.text().find("dumping state info at "), std::string::npos);
  }
  advance(1);
  periodicPass(db_);
  EXPECT_EQ(UserListCount(db_->users.get()), 4);
  sigaction(SIGHUP, &saved, nullptr);
  resetSignalsForTesting();
}

}  // namespace
}  // namespace tallro::server
