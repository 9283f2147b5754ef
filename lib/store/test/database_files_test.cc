// Database files by their database-relative path: read and replaced here or
// through the main database's server, and the waiting touch.
#include "store/database_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/option_files.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/zone_table.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;
using testing::failWith;
using testing::FakeClock;
using testing::FakeRemoteCalls;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedSystemCalls;
using testing::TempDir;
using testing::writeFile;

// The three positions a process can be in towards its main database: kClient opens files below the
// root, kRemote has a host and goes through the remote calls, and kServed is the server process
// itself, which opens a path as given.
enum class MainContext { kClient, kRemote, kServed };

// Needs a live ScopedDomains, since the record joins its list. The host or server stamp is set
// before initdbdoms makes the record the main one. For kServed the stamp is this process's own id;
// for kRemote the host keeps its ":2", as only ":0" is dropped.
dbdom* selectMain(MainContext kind) {
  dbdom* d = newdbdom("");
  if (kind == MainContext::kRemote) setdbdomhost(d, "calserver:2");
  if (kind == MainContext::kServed) setserverdb(d, static_cast<std::int32_t>(getpid()));
  initdbdoms(d);
  return d;
}

// What the fake server was asked and answers.
struct FakeServer {
  std::vector<std::string> asked;  // names given to RemReadArray / RemWriteArray
  std::vector<std::string> written;
  // Left at its default this means that the server did not answer, which is different from an
  // answer with an empty text.
  RemoteAnswer<std::string> readAnswer;
  int writeResult = 0;

  // The lambdas hold a pointer to this object, so a FakeServer must outlive the ScopedDomains that
  // receives its calls; the tests declare it first for that reason. Answers are looked up when a
  // call arrives, not when this table is made.
  RemoteCalls calls() {
    RemoteCalls c;
    c.RemReadArray = [this](dbdom*, const std::string& name) {
      asked.push_back(name);
      return readAnswer;
    };
    c.RemWriteArray = [this](dbdom*, const std::string& name, std::string_view text) {
      asked.push_back(name);
      written.emplace_back(text);
      return writeResult;
    };
    return c;
  }
};

// Sets the status as well as the text, so answered("") is a real, empty answer and not the default
// one.
RemoteAnswer<std::string> answered(std::string text) {
  return {RemoteStatus::kAnswered, std::move(text)};
}

// Where a case has both a disk file and a server answer, their texts differ, so the result shows
// which one was read. The asked list confirms it: it stays empty when the file is read here and
// holds the unchanged path when the server is used.
TEST(GetDbFileText, ReadsBelowTheRootOrFromTheServerAndTellsFailureFromEmpty) {
  struct Case {
    const char* name;
    MainContext main;
    const char* path;
    int local;
    const char* onDisk;  // db/database/opts below the root; null: no file
    RemoteAnswer<std::string> server;
    std::optional<std::string> want;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"client: below the root",
       MainContext::kClient,
       "db/database/opts",
       0,
       "a: 1\n",
       {},
       "a: 1\n",
       {}},
      {"client: CR LF reads as LF",
       MainContext::kClient,
       "db/database/opts",
       0,
       "a: 1\r\nb\r\n",
       {},
       "a: 1\nb\n",
       {}},
      {"client: an empty file is an empty text",
       MainContext::kClient,
       "db/database/opts",
       0,
       "",
       {},
       "",
       {}},
      {"client: a missing file is none",
       MainContext::kClient,
       "db/database/opts",
       0,
       nullptr,
       {},
       std::nullopt,
       {}},
      {"local flag: separators become slashes",
       MainContext::kClient,
       "db\\database:opts",
       1,
       "x\n",
       {},
       "x\n",
       {}},
      {"no local flag: separators stay",
       MainContext::kClient,
       "db\\database:opts",
       0,
       "x\n",
       {},
       std::nullopt,
       {}},
      {"remote: the server's text, the name as given",
       MainContext::kRemote,
       "db/database/opts",
       0,
       "local copy\n",
       answered("from the server\n"),
       "from the server\n",
       {"db/database/opts"}},
      {"remote: an empty answer is an empty text",
       MainContext::kRemote,
       "db/database/opts",
       0,
       nullptr,
       answered(""),
       "",
       {"db/database/opts"}},
      {"remote: no answer is none, not empty",
       MainContext::kRemote,
       "db/database/opts",
       0,
       "local copy\n",
       {},
       std::nullopt,
       {"db/database/opts"}},
      {"remote with the local flag: read here",
       MainContext::kRemote,
       "db/database/opts",
       1,
       "local copy\n",
       answered("from the server\n"),
       "local copy\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.readAnswer = c.server;
    ScopedDomains domains(server.calls());
    // Null leaves the file absent while "" creates an empty one; the first must read as nullopt
    // and the second as an empty text.
    if (c.onDisk) writeFile(domains.path("db/database/opts"), c.onDisk);
    selectMain(c.main);
    EXPECT_EQ(getDbFileText(c.path, c.local), c.want);
    EXPECT_EQ(server.asked, c.asked);
  }
}

TEST(GetDbFileText, TheLocalFormAlwaysReadsHere) {
  FakeServer server;
  server.readAnswer = answered("from the server\n");
  ScopedDomains domains(server.calls());
  writeFile(domains.path("db/database/opts"), "here\n");
  selectMain(MainContext::kRemote);
  // Both ':' and '\' turn into '/', so this names db/database/opts. The main database is remote
  // here, yet the server must not be asked.
  EXPECT_EQ(getLocalDbFileText("db:database\\opts"), "here\n");
  EXPECT_TRUE(server.asked.empty());
}

TEST(GetDbFileText, TheServersOwnProcessReadsFromItsWorkingDirectory) {
  ScopedDomains domains;
  selectMain(MainContext::kServed);
  // The server runs in its root; a path is opened as given.
  writeFile(domains.path("db/database/opts"), "below the root\n");
  EXPECT_EQ(getDbFileText(domains.path("db/database/opts"), 0), "below the root\n");
  // The file name exists nowhere, so the result does not depend on the directory the test was
  // started from.
  EXPECT_EQ(getDbFileText("db/database/opts-that-is-nowhere", 0), std::nullopt);
}

// The file holds "old\n" before each case, so finding that text afterwards shows that nothing was
// written here. The server's result is passed on unchanged, be it 0, -1 or kChangeUnanswered. In
// the last case the server would refuse with -1, so a result of 0 shows it was not consulted.
TEST(PutDbFileText, ReplacesBelowTheRootOrThroughTheServer) {
  struct Case {
    const char* name;
    MainContext main;
    const char* path;
    int local;
    const char* text;
    int serverResult;
    int want;
    const char* onDisk;  // db/database/opts afterwards; null: no file
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"client: written below the root",
       MainContext::kClient,
       "db/database/opts",
       0,
       "new\n",
       0,
       0,
       "new\n",
       {}},
      {"client: an empty text makes an empty file",
       MainContext::kClient,
       "db/database/opts",
       0,
       "",
       0,
       0,
       "",
       {}},
      {"local flag: separators become slashes",
       MainContext::kClient,
       "db:database\\opts",
       1,
       "new\n",
       0,
       0,
       "new\n",
       {}},
      {"empty path: nothing written", MainContext::kClient, "", 0, "new\n", 0, 0, "old\n", {}},
      {"remote: the server writes it",
       MainContext::kRemote,
       "db/database/opts",
       0,
       "new\n",
       0,
       0,
       "old\n",
       {"db/database/opts"}},
      {"remote: the server's refusal is a failure",
       MainContext::kRemote,
       "db/database/opts",
       0,
       "new\n",
       -1,
       -1,
       "old\n",
       {"db/database/opts"}},
      {"remote: sent and never answered is not known",
       MainContext::kRemote,
       "db/database/opts",
       0,
       "new\n",
       kChangeUnanswered,
       kChangeUnanswered,
       "old\n",
       {"db/database/opts"}},
      {"remote with the local flag: written here",
       MainContext::kRemote,
       "db/database/opts",
       1,
       "new\n",
       -1,
       0,
       "new\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.writeResult = c.serverResult;
    ScopedDomains domains(server.calls());
    writeFile(domains.path("db/database/opts"), "old\n");
    selectMain(c.main);
    // Clears what the chmod probe keeps between calls, so that one case cannot influence the next;
    // the reset after the loop does the same for later tests.
    resetChmodProbe();
    EXPECT_EQ(putDbFileText(c.path, c.text, c.local), c.want);
    EXPECT_EQ(readFile(domains.path("db/database/opts")), c.onDisk);
    EXPECT_EQ(server.asked, c.asked);
    // Only a request that reached the server leaves a text in written, and it must be the whole
    // text, sent once.
    if (!c.asked.empty()) {
      EXPECT_EQ(server.written, std::vector<std::string>{c.text});
    }
    // No companion file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(domains.path("db/database")))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"opts"});
    struct stat st;
    ASSERT_EQ(::stat(domains.path("db/database/opts").c_str(), &st), 0);
    // The mode is checked only where the file was replaced here; otherwise it is still the one
    // writeFile made. A new file must be 0600, readable and writable by its owner alone. The
    // std::string on the right makes this compare texts rather than pointers.
    if (c.onDisk != std::string("old\n")) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
  resetChmodProbe();
}

TEST(PutDbFileText, AFailedWriteIsReportedAndLeavesTheOldFileWhole) {
  struct Case {
    const char* name;
    // Replaces one call in an otherwise default table, so each case breaks a single step of the
    // replacement: writing, syncing or renaming. A write that returns 0 sets no error, yet has to
    // end as a failure and not as an endless retry.
    std::function<void(SystemCalls&)> inject;
  };
  const Case cases[] = {
      {"disk full",
       [](SystemCalls& s) {
         s.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
       }},
      {"nothing written",
       [](SystemCalls& s) { s.write = [](int, const void*, size_t) -> ssize_t { return 0; }; }},
      {"fsync fails", [](SystemCalls& s) { s.fsync = [](int) { return failWith(EIO); }; }},
      {"rename fails",
       [](SystemCalls& s) { s.rename = [](const char*, const char*) { return failWith(EXDEV); }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    writeFile(domains.path("db/database/opts"), "the old text\n");
    selectMain(MainContext::kClient);
    SystemCalls calls;
    c.inject(calls);
    int result;
    {
      // The faults hold only inside this block; the checks below run after the normal calls are
      // back.
      ScopedSystemCalls scoped(calls);
      result = putDbFileText("db/database/opts", "a new text that must not be torn\n", 0);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(readFile(domains.path("db/database/opts")), "the old text\n");
    // One entry means that only opts is left: the companion file has to be removed on the failure
    // paths as well.
    EXPECT_EQ(std::distance(fs::directory_iterator(domains.path("db/database")),
                            fs::directory_iterator()),
              1);
  }
}

TEST(PutDbFileText, AMissingDirectoryIsAFailure) {
  ScopedDomains domains;
  selectMain(MainContext::kClient);
  // The write must not create the missing directory on its way to failing.
  EXPECT_EQ(putDbFileText("db/nowhere/opts", "text\n", 0), -1);
  EXPECT_FALSE(fs::exists(domains.path("db/nowhere")));
}

// touchfile keeps chmodding until the change time, as stat reports it, moves.
TEST(Touchfile, RepeatsUntilTheChangeTimeMovesSleepingOnlyOutsideTheServer) {
  struct Case {
    const char* name;
    MainContext main;
    int chmodsBeforeMove;  // the change time moves with this chmod
    std::int64_t wantSlept;
  };
  const Case cases[] = {
      {"moves at once", MainContext::kClient, 1, 0},
      {"moves with the third chmod", MainContext::kClient, 3, 2},
      {"the server's own process never sleeps", MainContext::kServed, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedDomains domains;
    selectMain(c.main);
    const std::string path = domains.path("stamp");
    writeFile(path, "");
    // Counts the seconds slept in place of really waiting, which lets the cases state an exact
    // number.
    FakeClock clock(5000);
    // Both lambdas share this one counter: the chmod replacement advances it and the stat
    // replacement reads it.
    auto chmods = std::make_shared<int>(0);
    SystemCalls calls;
    calls.chmod = [chmods](const char* p, mode_t mode) {
      ++*chmods;
      return ::chmod(p, mode);
    };
    // The real status is kept except for the change time, which stays at 1000 until enough chmods
    // were made. With chmodsBeforeMove 3, the first two chmods still show 1000 and the third shows
    // 1001. A client sleeps one second after each of the two vain tries, hence wantSlept 2.
    calls.stat = [chmods, c](const char* p, struct stat* st) {
      int result = ::stat(p, st);
      st->st_ctim = {*chmods >= c.chmodsBeforeMove ? 1001 : 1000, 0};
      return result;
    };
    resetChmodProbe();
    std::int32_t moved;
    {
      ScopedSystemCalls scoped(calls);
      moved = touchfile(path);
    }
    // The result is the change time after the move, not the one before it.
    EXPECT_EQ(moved, 1001);
    EXPECT_EQ(*chmods, c.chmodsBeforeMove);
    EXPECT_EQ(clock.slept(), c.wantSlept);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The replaced chmod passes its mode on to the real one, so the file itself shows the mode
    // touchfile asked for.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
  resetChmodProbe();
}

TEST(Touchfile, AFailedChmodWarnsInTheServerAndIsFatalElsewhere) {
  {
    ScopedDomains domains;
    selectMain(MainContext::kServed);
    const std::string missing = domains.path("no-such-stamp");
    LogCapture log;
    // In the server a missing file must not end the process: the caller gets TIME_UNSET and the
    // log one line. errno 2 is ENOENT.
    EXPECT_EQ(touchfile(missing), TIME_UNSET);
    EXPECT_EQ(log.text(), "touchfile: cannot chmod " + missing + " (errno=2)\n");
  }
  ScopedDomains domains;
  selectMain(MainContext::kClient);
  // EXPECT_EXIT runs the call in a child process, so the fatal exit does not end the test program.
  EXPECT_EXIT(touchfile(domains.path("no-such-stamp")), ::testing::ExitedWithCode(1),
              "touchfile: cannot chmod .*no-such-stamp \\(errno=2\\)");
}

// Puts the client table back as it was when the scope ends.
class SavedClientOptions {
 public:
  SavedClientOptions() {
    // Keeps the changed mark next to the value, since loading options can alter both.
    for (const OptionEntry& row : clientOptions()) saved_.push_back({row.value, row.changed});
  }
  ~SavedClientOptions() {
    auto rows = clientOptions();
    // Rows are matched by index, so the table must keep its order while this object lives. The
    // double bound keeps the loop inside both lists should their sizes differ.
    for (size_t i = 0; i < rows.size() && i < saved_.size(); ++i) {
      rows[i].value = saved_[i].first;
      rows[i].changed = saved_[i].second;
    }
  }

 private:
  std::vector<std::pair<std::optional<std::string>, std::int32_t>> saved_;
};

// The domain pointer stays null throughout: which road is taken depends on the installed remote
// calls, not on the record.
TEST(DomainDirectories, GoThroughTheServerForARemoteDomainAndFailWithoutOne) {
  TempDir dir;
  dbdom* domain = nullptr;
  {
    // No protocol layer: the remote road is taken and fails; nothing is made.
    EXPECT_EQ(makeDirs(domain, dir / "x"), -1);
    EXPECT_EQ(moveDir(domain, dir / "x", dir / "y"), -1);
    EXPECT_FALSE(fs::exists(dir / "x"));
  }
  std::string madeRemotely;
  RemoteCalls calls;
  bool remote = true;
  // Captures the flag by reference, so the test can turn the same domain from remote to local
  // halfway through.
  calls.isRemoteDom = [&](dbdom*) { return remote ? 1 : 0; };
  calls.RemMkDir = [&](dbdom*, const std::string& path) {
    madeRemotely = path;
    return 0;
  };
  FakeRemoteCalls fake(calls);
  EXPECT_EQ(makeDirs(domain, "db/x"), 0);
  EXPECT_EQ(madeRemotely, "db/x");
  remote = false;
  // Neither a nor b exists yet, so the missing parent has to be made too.
  EXPECT_EQ(makeDirs(domain, dir / "a/b"), 0);
  EXPECT_TRUE(fs::is_directory(dir / "a/b"));
  // Moving a takes its contents along, which is why c/b must exist afterwards.
  EXPECT_EQ(moveDir(domain, dir / "a", dir / "c"), 0);
  EXPECT_TRUE(fs::is_directory(dir / "c/b"));
}

TEST(LoadClientOptions, ReadsTheMainDatabasesFileHereOrThroughItsServer) {
  // Declared outside the blocks because option values carry over between them on purpose: the
  // third block expects the 45 loaded in the second, and the fourth still expects its
  // requirePassword.
  SavedClientOptions saved;
  {
    ScopedDomains domains;
    writeFile(domains.path("db/database/client.opts"), "checkTime: 30\r\nlimitRecurring: True\n");
    selectMain(MainContext::kClient);
    // The result counts the options taken from the file, two here; the CR at the end of the first
    // line must not spoil the number 30.
    EXPECT_EQ(LoadClientOptions(), 2);
    EXPECT_EQ(getClientOptionInt("checkTime"), 30);
    EXPECT_EQ(getClientOptionBool("limitRecurring"), 1);
  }
  {
    FakeServer server;
    server.readAnswer = answered("checkTime: 45\nrequirePassword: true\n");
    ScopedDomains domains(server.calls());
    // A local file with another value: reading 45 below shows that the server's text was used and
    // this one ignored.
    writeFile(domains.path("db/database/client.opts"), "checkTime: 99\n");
    selectMain(MainContext::kRemote);
    EXPECT_EQ(LoadClientOptions(), 2);
    EXPECT_EQ(server.asked, std::vector<std::string>{CLIENT_OPTIONS_PATH});
    EXPECT_EQ(getClientOptionInt("checkTime"), 45);
    EXPECT_EQ(getClientOptionBool("requirePassword"), 1);
  }
  {
    // A server that does not answer is a failure; the table keeps what it had.
    FakeServer server;
    ScopedDomains domains(server.calls());
    selectMain(MainContext::kRemote);
    // -1 marks a failed load, as opposed to a count of options.
    EXPECT_EQ(LoadClientOptions(), -1);
    EXPECT_EQ(getClientOptionInt("checkTime"), 45);
  }
  {
    ScopedDomains domains;
    selectMain(MainContext::kClient);
    EXPECT_EQ(LoadClientOptions(), -1);  // no file
    EXPECT_EQ(getClientOptionBool("requirePassword"), 1);
  }
}

// The process's zone table is built once per process; each test starts and
// ends with it unbuilt.
struct FreshZoneTable {
  FreshZoneTable() { resetZoneTableForTesting(); }
  ~FreshZoneTable() { resetZoneTableForTesting(); }
};

// After the zone name, each rule gives minute, hour, days, month, year, weekday and the zone that
// then begins. Weekday 0 is Sunday, so 8-14 March 2024 picks the 10th and 1-7 November the 3rd:
// PDT7 holds between those two dates, PST8 outside them.
const char kPacificRules[] =
    "PST8PDT\n"
    "0 2 8-14 3 2024 0 PDT7\n"
    "0 2 1-7 11 2024 0 PST8\n";

TEST(TzLoad, ReadsTztabBelowTheRoot) {
  FreshZoneTable fresh;
  testing::ScopedTz tz("PST8PDT");
  // The clock stands in 2024, the year the rules cover, so the result does not depend on the day
  // the test is run.
  FakeClock clock(testing::Utc(2024, 6, 1));
  ScopedDomains domains;
  writeFile(domains.path(TZTAB_PATH), kPacificRules);
  selectMain(MainContext::kClient);
  EXPECT_EQ(tzLoad(), 1);
  // 4 July lies in the PDT7 period, one hour from standard time, which gives -3600 seconds; 4
  // December is back in PST8 and gives 0.
  EXPECT_EQ(tzShiftAt(testing::Utc(2024, 7, 4, 19)), -3600);
  EXPECT_EQ(tzShiftAt(testing::Utc(2024, 12, 4, 19)), 0);
}

TEST(TzLoad, ReadsTztabThroughTheServerOnTheFirstCallOnly) {
  FreshZoneTable fresh;
  testing::ScopedTz tz("PST8PDT");
  FakeClock clock(testing::Utc(2024, 6, 1));
  FakeServer server;
  server.readAnswer = answered(kPacificRules);
  ScopedDomains domains(server.calls());
  selectMain(MainContext::kRemote);
  EXPECT_EQ(tzLoad(), 1);
  // The second call reports success from the table already built, so the server sees a single
  // request.
  EXPECT_EQ(tzLoad(), 1);
  EXPECT_EQ(server.asked, std::vector<std::string>{TZTAB_PATH});
  EXPECT_EQ(tzShiftAt(testing::Utc(2024, 7, 4, 19)), -3600);
}

TEST(TzLoad, WithoutTztabTheTableStaysEmpty) {
  FreshZoneTable fresh;
  testing::ScopedTz tz("PST8PDT");
  FakeClock clock(testing::Utc(2024, 6, 1));
  ScopedDomains domains;
  selectMain(MainContext::kClient);
  // Without rules the load reports 0, and even a summer date gets no shift.
  EXPECT_EQ(tzLoad(), 0);
  EXPECT_EQ(tzShiftAt(testing::Utc(2024, 7, 4, 19)), 0);
}

}  // namespace
}  // namespace tallro
