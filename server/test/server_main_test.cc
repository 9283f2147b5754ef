#include "server/server_main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "directory/rolodex.h"
#include "net/daemon_setup.h"
#include "protocol/site_key.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "server/connections.h"
#include "server/server_hooks.h"
#include "server/server_options.h"
#include "server/test/server_site.h"
#include "store/database_domains.h"
#include "store/rescue_copies.h"
#include "testsupport/scoped_env.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro::server {
namespace {

using tallro::testing::ScopedEnv;
using tallro::testing::ScopedSystemCalls;
using tallro::testing::TempDir;
using testing::ServerSite;

// An argv built from texts; argv[0] is the program name.
class Args {
 public:
  Args(std::initializer_list<const char*> words) {
    for (const char* w : words) texts_.emplace_back(w);
    for (std::string& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Another process's hold on a file or directory (flock locks belong to the
// open file).
int holdFlock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ServerArgsTest, OptionsSetTheirFlagsAndNumbers) {
  struct Case {
    std::vector<const char*> args;
    int testMode, noFork, filter;
    std::int32_t offset, maxSockets;
    std::optional<std::string> unknown;
    std::string listen = "";  // every address
    int finishFlush = 0;
  } cases[] = {
      {{"tallrod"}, 0, 0, 0, 0, -1, std::nullopt},
      {{"tallrod", "-test"}, 1, 0, 0, 0, -1, std::nullopt},
      {{"/opt/dtest/tallrod"}, 1, 0, 0, 0, -1, std::nullopt},
      {{"tallrod", "-noFork"}, 0, 1, 0, 0, -1, std::nullopt},
      {{"tallrod", "-filterDups"}, 0, 1, 1, 0, -1, std::nullopt},
      {{"tallrod", "-filterInvalids"}, 0, 1, 1, 0, -1, std::nullopt},
      {{"tallrod", "-socketOffset", "7", "-maxSockets", "40"}, 0, 0, 0, 7, 40, std::nullopt},
      {{"tallrod", "-maxSockets", "x12"}, 0, 0, 0, 0, 0, std::nullopt},
      {{"tallrod", "-foo", "-noFork", "-bar"}, 0, 1, 0, 0, -1, "-foo, -bar, "},
      {{"tallrod", "-Test"}, 0, 0, 0, 0, -1, "-Test, "},
      {{"tallrod", "-listenAddress", "127.0.0.1"}, 0, 0, 0, 0, -1, std::nullopt, "127.0.0.1"},
      {{"tallrod", "-listenAddress", "10.1.2.3", "-noFork"},
       0,
       1,
       0,
       0,
       -1,
       std::nullopt,
       "10.1.2.3"},
      // A name is no address: it could resolve to another one later.
      {{"tallrod", "-listenAddress", "localhost"}, 0, 0, 0, 0, -1, "-listenAddress localhost, "},
      {{"tallrod", "-listenAddress", "127.0.0"}, 0, 0, 0, 0, -1, "-listenAddress 127.0.0, "},
      // The start's recovery alone, in the foreground.
      {{"tallrod", "-finishFlush"}, 0, 1, 0, 0, -1, std::nullopt, "", 1},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const char* a : c.args) label += std::string(a) + " ";
    SCOPED_TRACE(label);
    resetServerMainForTesting();
    std::vector<std::string> texts(c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    EXPECT_EQ(parseServerArgs(static_cast<int>(argv.size()), argv.data()), c.unknown);
    EXPECT_EQ(isTestMode(), c.testMode);
    EXPECT_EQ(isNoFork(), c.noFork);
    EXPECT_EQ(isFilterMode(), c.filter);
    EXPECT_EQ(serverSocketOffset(), c.offset);
    EXPECT_EQ(serverMaxSockets(), c.maxSockets);
    EXPECT_EQ(listenAddress(), c.listen);
    EXPECT_EQ(isFinishFlushOnly(), c.finishFlush);
  }
  resetServerMainForTesting();
}

TEST(ServerArgsDeathTest, InformationOptionsWriteTheirTextAndExitZero) {
  struct Case {
    const char* option;
    const char* pattern;  // the whole of standard error
  } cases[] = {
      {"-version", "^2\\.0\\.7\\.2$"},
      {"-arch", "^linux$"},
      {"-verDate", "^Feb 11 1998$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Args args{"tallrod", c.option, "-unknown"};
    EXPECT_EXIT(parseServerArgs(args.argc(), args.argv()), ::testing::ExitedWithCode(0), c.pattern);
  }
}

TEST(ServerArgsDeathTest, AnOptionWithoutItsValueIsFatal) {
  for (const char* option : {"-maxSockets", "-socketOffset", "-listenAddress"}) {
    SCOPED_TRACE(option);
    Args args{"tallrod", "-noFork", option};
    EXPECT_EXIT(parseServerArgs(args.argc(), args.argv()), ::testing::ExitedWithCode(1),
                "Bad argument");
  }
}

TEST(ServerMainDeathTest, EarlyExitsHaveTheirOwnStatuses) {
  ServerSite site;
  Args unknown{"tallrod", "-foo", "-bar"};
  EXPECT_EXIT(serverMain(unknown.argc(), unknown.argv()), ::testing::ExitedWithCode(107),
              "Exiting due to invalid arguments: -foo, -bar,  at ");
  char* noName[] = {nullptr};
  EXPECT_EXIT(serverMain(0, noName), ::testing::ExitedWithCode(255), "^argv\\[0\\] is NULL\n$");
  Args version{"tallrod", "-version"};
  EXPECT_EXIT(serverMain(version.argc(), version.argv()), ::testing::ExitedWithCode(0),
              "^2\\.0\\.7\\.2$");
  // -version never touches the database.
  EXPECT_FALSE(exists(site.path("db/database/locks/server1")));
}

TEST(ServerMainDeathTest, TheRouterNameRunsTheRouterNotASecondServer) {
  ServerSite site;
  ScopedEnv root("TALLROPATH", site.root().c_str());
  ScopedEnv noServer("TALLROSERVER", nullptr);
  // Without a server to work for, the router says so in its own log.
  Args args{"/opt/tallyra/taly.forward", "-noFork"};
  EXPECT_EXIT(serverMain(args.argc(), args.argv()), ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(exists(site.path("db/database/locks/server1")));
  EXPECT_NE(tallro::testing::readFile(site.path("db/database/server/router.log"))
                .find("no server specified at "),
            std::string::npos);
}

pid_t failingFork() {
  errno = EAGAIN;
  return -1;
}
pid_t parentFork() { return 4242; }
pid_t childFork() { return 0; }

TEST(ServerMainDeathTest, TheDaemonForkLeavesTheChildToServe) {
  ServerSite site;
  ScopedEnv root("TALLROPATH", site.root().c_str());
  Args args{"tallrod", "-socketOffset", "3"};

  setDaemonForkForTesting(failingFork);
  EXPECT_EXIT(serverMain(args.argc(), args.argv()), ::testing::ExitedWithCode(103), "fork: ");

  setDaemonForkForTesting(parentFork);
  EXPECT_EXIT(serverMain(args.argc(), args.argv()), ::testing::ExitedWithCode(0), "^$");
  EXPECT_FALSE(exists(site.path("db/database/locks/server1")));

  // The child goes on into the start-up: without an events directory the
  // database check stops it.
  std::filesystem::remove(site.path("db/database/events"));
  setDaemonForkForTesting(childFork);
  EXPECT_EXIT(serverMain(args.argc(), args.argv()), ::testing::ExitedWithCode(1),
              "db/database/events");
  setDaemonForkForTesting(nullptr);
}

TEST(ServerMainTest, TheProgramPathIsOneALaterExecCanUse) {
  TempDir dir;
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "work/sub");
  tallro::testing::writeFile(dir / "bin/tallrod", "#!/bin/sh\n");
  ::chmod((dir / "bin/tallrod").c_str(), 0755);
  const std::string real = std::filesystem::canonical(dir.path()).string();
  std::filesystem::current_path(dir / "work");
  ScopedEnv path("PATH", (dir / "nothing:" + dir.path() + "/bin").c_str());
  struct Case {
    const char* argv0;
    std::string expected;
  } cases[] = {
      {"/usr/local/lib/tallyra/tallrod", "/usr/local/lib/tallyra/tallrod"},
      {"./tallrod", real + "/work/tallrod"},
      {"./sub/tallrod", real + "/work/sub/tallrod"},
      {"../bin/tallrod", real + "/bin/tallrod"},
      {"sub/tallrod", "sub/tallrod"},
      // A bare name was found through PATH, where the exec finds it again.
      {"tallrod", real + "/bin/tallrod"},
      {"elsewhere", real + "/work/elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(makeProgramPath(c.argv0), c.expected);
  }
  std::filesystem::current_path(cwd);
}

TEST(ServerMainTest, AProgramNameHoldingTheRoutersNameIsTheRouter) {
  struct Case {
    const char* argv0;
    int router;
  } cases[] = {{"taly.forward", 1}, {"/opt/tallyra/taly.forward", 1}, {"xtaly.forward.old", 1},
               {"tallrod", 0},      {"/opt/taly.forwar/d", 0},        {"taly_forward", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    EXPECT_EQ(isRouterProgram(c.argv0), c.router);
  }
}

TEST(ServerMainTest, TheServerNameCarriesAnOffsetFromOne) {
  struct Case {
    const char* offset;
    const char* name;
  } cases[] = {{"0", "calhost"}, {"-2", "calhost"}, {"1", "calhost:1"}, {"12", "calhost:12"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ServerSite site;
    Args args{"tallrod", "-socketOffset", c.offset};
    ASSERT_EQ(parseServerArgs(args.argc(), args.argv()), std::nullopt);
    dbdom* d = site.database();
    setServerName(d, "calhost");
    EXPECT_EQ(serverName(), c.name);
    EXPECT_EQ(d->host, c.name);
  }
}

TEST(ServerLockTest, TheLocksDirectoryIsHeldAndNoFileIsMadeForIt) {
  ServerSite site;
  dbdom* d = site.database();
  const std::string locks = site.path("db/database/locks");
  ASSERT_EQ(createServerLock(d), 0);
  EXPECT_EQ(holdFlock(locks), -1);  // held for the server
  EXPECT_FALSE(exists(site.path("db/database/locks/server1")));

  removeServerLock(d);
  const int fd = holdFlock(locks);  // released
  EXPECT_GE(fd, 0);
  ::close(fd);
}

// The server's hold admits no other of either kind: a shared one would let a
// second server that took its lock shared in beside the first.
TEST(ServerLockTest, TheHoldIsExclusive) {
  ServerSite site;
  dbdom* d = site.database();
  const std::string locks = site.path("db/database/locks");
  ASSERT_EQ(createServerLock(d), 0);
  struct Case {
    const char* name;
    int operation;
  };
  const Case cases[] = {{"shared", LOCK_SH}, {"exclusive", LOCK_EX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(locks.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(::flock(fd, c.operation | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
  }
  removeServerLock(d);
}

// The lock file says that the server writes behind, and nothing else.
TEST(ServerLockTest, TheLockFileIsThereOnlyWhileTheServerWritesBehind) {
  struct Case {
    const char* name;
    std::int32_t delay;
    bool leftOver;  // a file a server that wrote behind left
    bool made;
  };
  const Case cases[] = {
      {"no delay", 0, false, false},
      {"no delay, a file left over", 0, true, false},
      {"a delay", 900, false, true},
      {"a delay, a file left over", 900, true, true},
      {"a delay of one second", 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSite site;
    dbdom* d = site.database();
    const std::string path = site.path("db/database/locks/server1");
    if (c.leftOver) tallro::testing::writeFile(path, "");
    ASSERT_EQ(createServerLock(d), 0);
    d->writeDelay = c.delay;
    EXPECT_EQ(markWriteBehind(d), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st) == 0, c.made);
    if (c.made) {
      if (!c.leftOver) {
        EXPECT_EQ(st.st_mode & 07777, 0400u);
      }
      EXPECT_EQ(st.st_size, 0);
    }
    removeServerLock(d);
    EXPECT_FALSE(exists(path));
  }
}

TEST(ServerLockTest, ASecondServerIsRefusedAndAStaleFileBlocksNothing) {
  ServerSite site;
  dbdom* d = site.database();
  const std::string path = site.path("db/database/locks/server1");
  tallro::testing::writeFile(path, "");
  const int other = holdFlock(site.path("db/database/locks"));
  ASSERT_GE(other, 0);
  EXPECT_EQ(createServerLock(d), -EWOULDBLOCK);
  EXPECT_TRUE(exists(path));  // the running server's file stays
  ::close(other);

  // What a crashed server left: the file, no holder.
  ASSERT_TRUE(exists(path));
  EXPECT_EQ(createServerLock(d), 0);
  removeServerLock(d);
}

// A lock file that cannot be made or removed is logged; the server, which
// holds its flock, goes on.
TEST(ServerLockTest, ALockFileThatCannotBeMadeOrRemovedIsLogged) {
  struct Case {
    const char* name;
    std::int32_t delay;
    int error;
  };
  const Case cases[] = {
      {"made, disk full", 900, ENOSPC}, {"made, not allowed", 900, EACCES},
      {"made, read-only", 900, EROFS},  {"removed, not allowed", 0, EACCES},
      {"removed, read-only", 0, EROFS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSite site;
    dbdom* d = site.database();
    const std::string path = site.path("db/database/locks/server1");
    if (c.delay == 0) tallro::testing::writeFile(path, "");
    ASSERT_EQ(createServerLock(d), 0);
    d->writeDelay = c.delay;
    SystemCalls calls;
    calls.open = [&](const char* p, int flags, mode_t mode) {
      if (std::string(p).ends_with("locks/server1")) return tallro::testing::failWith(c.error);
      return ::open(p, flags, mode);
    };
    calls.unlink = [&](const char* p) {
      if (std::string(p).ends_with("locks/server1")) return tallro::testing::failWith(c.error);
      return ::unlink(p);
    };
    tallro::testing::LogCapture capture;
    {
      ScopedSystemCalls scoped(calls);
      EXPECT_EQ(markWriteBehind(d), -1);
    }
    const std::string log = capture.text();
    EXPECT_NE(log.find("locks/server1 could not be"), std::string::npos) << log;
    EXPECT_NE(log.find(std::strerror(c.error)), std::string::npos) << log;
    EXPECT_EQ(holdFlock(site.path("db/database/locks")), -1);  // still held
    removeServerLock(d);
  }
}

TEST(ServerLockTest, ALockThatCannotBeOpenedReportsTheError) {
  ServerSite site;
  SystemCalls calls;
  calls.open = [](const char*, int, mode_t) { return tallro::testing::failWith(EACCES); };
  ScopedSystemCalls scoped(calls);
  EXPECT_EQ(createServerLock(site.database()), -EACCES);
}

bool isDevNull(int fd) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev &&
         S_ISCHR(a.st_mode);
}

TEST(ServerMainDeathTest, StandardInputAndOutputAreReopenedOnDevNull) {
  auto check = [] {
    const int keep = ::open("/dev/null", O_RDONLY);
    const int other = ::open("/dev/null", O_RDONLY);
    ::close(STDIN_FILENO);
    closeStdDescriptors(keep);
    int failures = 0;
    if (!isDevNull(STDIN_FILENO)) failures |= 1;
    if (!isDevNull(STDOUT_FILENO)) failures |= 2;
    if (::fcntl(keep, F_GETFD) < 0) failures |= 4;
    if (::fcntl(other, F_GETFD) >= 0) failures |= 8;
    // A file opened now never takes descriptor 0 or 1.
    if (::open("/dev/null", O_RDONLY) <= STDOUT_FILENO) failures |= 16;
    std::_Exit(failures);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(ServerMainDeathTest, TheLogIsTruncatedOrAppendedAsTheOptionSays) {
  ServerSite site;
  const std::string log = site.path("db/database/server/server.log");
  struct Case {
    bool truncate;
    const char* expected;
  } cases[] = {{true, "new\n"}, {false, "old\nnew\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.truncate);
    tallro::testing::writeFile(log, "old\n");
    auto write = [&] {
      if (redirectServerLog(c.truncate) != 0) std::_Exit(1);
      std::fputs("new\n", stderr);
      std::fflush(stderr);
      std::_Exit(0);
    };
    EXPECT_EXIT(write(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(tallro::testing::readFile(log), c.expected);
  }
}

TEST(ServerMainDeathTest, AStopBeforeTheLoopRunsAbortsTheStartUp) {
  ServerSite site;
  auto stopEarly = [&] {
    if (createServerLock(site.database()) != 0) std::_Exit(2);
    // The lock file of a server that writes behind goes too.
    site.database()->writeDelay = 900;
    if (markWriteBehind(site.database()) != 0) std::_Exit(4);
    stopServer();
    std::_Exit(3);
  };
  EXPECT_EXIT(stopEarly(), ::testing::ExitedWithCode(109), "Server initialization aborted");
  EXPECT_FALSE(exists(site.path("db/database/locks/server1")));

  // The domains-file reader stops the server through its hook.
  tallro::testing::ScopedHooks hooks(serverHooks());
  EXPECT_EXIT(onDomainsFileInvalid(), ::testing::ExitedWithCode(109),
              "Server initialization aborted");
}

// The stop of a failed folder sync keeps each rolodex list its cache still
// holds unwritten as it keeps the weeks: in a rescue copy its lines name, and
// nothing more is written to the list's own file.
TEST(ServerMainDeathTest, TheStopOfAFailedSyncKeepsTheUnwrittenRolodexLists) {
  ServerSite site;
  auto stop = [&] {
    dbdom* d = site.database();
    setwritedelay(d, 900);
    // Another process changed the database just now: the lists wait.
    d->backoff = 1800;
    d->outsideChangeStamp = static_cast<std::int32_t>(clockNow());
    RolodexCache* shared = getrolodb(d, ROLO_SHARED_OWNER, nullptr);
    if (shared == nullptr) std::_Exit(2);
    std::unique_ptr<RolodexCard> card = newrolo();
    setrolofield(card.get(), 1, "Jo Doe");
    if (changerolo(d, shared, ROLO_SHARED_OWNER, std::move(card), nullptr) != 0) std::_Exit(3);
    if (shared->dirty == 0) std::_Exit(4);
    stopOnUnsyncedCommit(d);
  };
  EXPECT_EXIT(stop(), ::testing::ExitedWithCode(EXIT_COMMIT_UNSYNCED),
              "rolodex list .*rolo/__SHARED__ could not be written; its text \\(1 card\\) is "
              "kept in the rescue copy .*/rescue-rolo-__SHARED__-");
  const std::vector<std::string> copies = findRescueCopies(site.path("db/database/server"));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(isRoloRescueCopy(copies.front()));
  EXPECT_NE(tallro::testing::readFile(copies.front()).find("#1:\tJo Doe\n"), std::string::npos);
  EXPECT_FALSE(exists(site.path("db/database/rolo/__SHARED__")));
}

// Run inside a forked test process: checks made while the server runs.
int runChecks = 0;
void checkWhileServing(dbdom*) {
  static int passes = 0;
  if (++passes > 1) return;
  int failures = 0;
  const mode_t mask = ::umask(077);
  if (mask != 077) failures |= 1;
  if (!isDevNull(STDIN_FILENO) || !isDevNull(STDOUT_FILENO)) failures |= 2;
  struct stat st {};
  // Without server.opts the write delay is the option's default, 900: the
  // lock file says the server writes behind.
  if (::lstat("db/database/locks/server1", &st) != 0 || servedDatabase() == nullptr ||
      servedDatabase()->writeDelay != 900)
    failures |= 4;
  if (holdFlock("db/database/locks") >= 0) failures |= 8;
  if (servedDatabase() == nullptr || !isserverdb(servedDatabase())) failures |= 16;
  if (serverMaxSockets() < 20) failures |= 32;
  if (!serverOptionsLoaded()) failures |= 64;
  // The first start made the site key, for the server's account only.
  if (::stat("db/database/server/site.key", &st) != 0 || (st.st_mode & 07777) != 0600 ||
      st.st_size != 32 || serverSiteKey() == nullptr)
    failures |= 128;
  runChecks = failures;
  if (runChecks == 0) {
    // The way a signal stops a running server: the flag, then the loop ends.
    std::raise(SIGTERM);
  } else {
    stopServer();
  }
}

TEST(ServerRunDeathTest, ARunningServerStopsCleanlyOnSigterm) {
  ServerSite site;
  ScopedEnv root("TALLROPATH", site.root().c_str());
  // A server without users stops at its first pass.
  tallro::testing::writeFile(site.path("db/users"), "alice,alice\n");
  auto run = [] {
    setListenPortForTests(0);
    setLoopPeriodicWorkForTesting(checkWhileServing);
    Args args{"tallrod", "-test", "-maxSockets", "5"};
    if (parseServerArgs(args.argc(), args.argv())) std::_Exit(90);
    const int result = runServer(1);
    if (runChecks != 0) std::_Exit(runChecks);
    if (exists("db/database/locks/server1")) std::_Exit(80);
    std::_Exit(result == 0 ? 0 : 81);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "Server stopping: flushing write cache at .*\nFreeing everything at .*\n"
              "Server stopped at ");
  EXPECT_FALSE(exists(site.path("db/database/locks/server1")));
}

// Runs a test server on a port of the system's choosing and exits with 0
// when it stopped cleanly, 1 when not (an aborted start exits on its own).
[[noreturn]] void runTestServer() {
  setListenPortForTests(0);
  Args args{"tallrod", "-test"};
  if (parseServerArgs(args.argc(), args.argv())) std::_Exit(90);
  std::_Exit(runServer(1) == 0 ? 0 : 1);
}

TEST(ServerRunDeathTest, ASigtermDuringTheStartUpAbortsItWithoutAFlush) {
  ServerSite site;
  ScopedEnv root("TALLROPATH", site.root().c_str());
  SystemCalls calls;
  calls.open = [](const char* path, int flags, mode_t mode) {
    if (std::string(path).ends_with("/locks")) std::raise(SIGTERM);
    return ::open(path, flags, mode);
  };
  ScopedSystemCalls scoped(calls);
  EXPECT_EXIT(runTestServer(), ::testing::ExitedWithCode(EXIT_INIT_ABORTED),
              "^caught SIGTERM; stopping server at [0-9/: ]*\n"
              "Server initialization aborted at [0-9/: ]*\n$");
  EXPECT_FALSE(exists(site.path("db/database/locks/server1")));
}

// Once the port is open a client may be waiting: a SIGTERM then (here at the
// first file the start opens after its listening socket) is an ordinary stop,
// not an aborted start.
TEST(ServerRunDeathTest, ASigtermOnceThePortIsOpenIsAnOrdinaryStop) {
  ServerSite site;
  tallro::testing::writeFile(site.path("db/users"), "alice,alice,,Alice Adams\n");
  ScopedEnv root("TALLROPATH", site.root().c_str());
  static bool listening = false;
  static bool raised = false;
  SystemCalls calls;
  calls.socket = [](int domain, int type, int protocol) {
    listening = true;
    return ::socket(domain, type, protocol);
  };
  calls.open = [](const char* path, int flags, mode_t mode) {
    if (listening && !raised) {
      raised = true;
      std::raise(SIGTERM);
    }
    return ::open(path, flags, mode);
  };
  ScopedSystemCalls scoped(calls);
  EXPECT_EXIT(runTestServer(), ::testing::ExitedWithCode(0),
              "Server stopping: flushing write cache");
  EXPECT_FALSE(exists(site.path("db/database/locks/server1")));
}

TEST(ServerRunDeathTest, ASiteKeyOthersCanReadStopsTheStartUp) {
  ServerSite site;
  ScopedEnv root("TALLROPATH", site.root().c_str());
  const std::string key = site.path("db/database/server/site.key");
  tallro::testing::writeFile(key, std::string(32, 'k'));
  ::chmod(key.c_str(), 0644);
  auto run = [] {
    setListenPortForTests(0);
    Args args{"tallrod", "-test"};
    if (parseServerArgs(args.argc(), args.argv())) std::_Exit(90);
    runServer(1);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "site key .* could not be read or created");
  // The key that proves nothing is not replaced behind the site's back.
  EXPECT_EQ(tallro::testing::readFile(key), std::string(32, 'k'));
}

// tallrod -finishFlush: the start's recovery of a commit record, then an exit
// whose status says whether the record still stands; it never listens.
TEST(ServerRunDeathTest, FinishFlushExitsWithWhatTheRecordLeftAndNeverListens) {
  struct Case {
    const char* name;
    const char* record;  // the text of flush.list; null: none
    bool openFails;      // the record cannot be opened just now (EIO)
    bool syncFails;      // a folder's sync fails
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"no record", nullptr, false, false, 0, "No commit record stands"},
      {"a record whose weeks were installed", "48/A00\n", false, false, 0, "flush.list finished"},
      {"a record that cannot be read just now", "48/A00\n", true, false, EXIT_COMMIT_STANDS,
       "finish blocked: .*still stands"},
      {"a folder sync that fails as it finishes", "48/A00\n", false, true, EXIT_COMMIT_UNSYNCED,
       "Server stopped \\(110\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSite site;
    ScopedEnv root("TALLROPATH", site.root().c_str());
    std::filesystem::create_directories(site.path("db/database/events/48"));
    const std::string list = site.path("db/database/events/flush.list");
    if (c.record != nullptr) tallro::testing::writeFile(list, c.record);
    SystemCalls calls;
    calls.socket = [](int, int, int) -> int { std::_Exit(70); };
    if (c.openFails)
      calls.open = [](const char* path, int flags, mode_t mode) {
        if (std::string(path).ends_with("/flush.list")) {
          errno = EIO;
          return -1;
        }
        return ::open(path, flags, mode);
      };
    if (c.syncFails)
      calls.fsync = [](int fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
          errno = EIO;
          return -1;
        }
        return ::fsync(fd);
      };
    ScopedSystemCalls scoped(calls);
    auto run = [] {
      Args args{"tallrod", "-test", "-finishFlush"};
      if (parseServerArgs(args.argc(), args.argv())) std::_Exit(90);
      runServer(1);
      std::_Exit(91);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(c.status), c.said);
    EXPECT_EQ(exists(list), c.status != 0);
  }
}

TEST(ServerMainDeathTest, SignalsStopTheServerAndNoteABrokenPipe) {
  auto check = [] {
    installServerSignals();
    int failures = 0;
    std::raise(SIGPIPE);
    if (!wire::TakePipeBroken()) failures |= 1;
    std::raise(SIGHUP);  // noted for the loop's state dump: the process lives on
    if (stopRequested()) failures |= 2;
    std::raise(SIGINT);
    if (!stopRequested()) failures |= 4;
    clearServerStop();
    std::raise(SIGTERM);
    if (!stopRequested()) failures |= 8;
    std::_Exit(failures);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(ServerRunDeathTest, ASecondServerOnTheDatabaseLeavesItAlone) {
  ServerSite site;
  ScopedEnv root("TALLROPATH", site.root().c_str());
  // A running server that writes behind: its flock and its lock file.
  const std::string lock = site.path("db/database/locks/server1");
  tallro::testing::writeFile(lock, "");
  const int running = holdFlock(site.path("db/database/locks"));
  ASSERT_GE(running, 0);
  auto run = [] {
    Args args{"tallrod", "-noFork"};
    if (parseServerArgs(args.argc(), args.argv())) std::_Exit(90);
    runServer(0);
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(EXIT_ALREADY_SERVED), "already served");
  // Nothing of the running server was touched: its lock file, its log.
  EXPECT_TRUE(exists(lock));
  EXPECT_FALSE(exists(site.path("db/database/server/server.log")));
  ::close(running);
}

}  // namespace
}  // namespace tallro::server
