// Temporaries of killed writers removed when the server takes its database.
#include "store/leftover_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "runtime/system_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_text_records.h"
#include "store/week_layout.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;

using testing::FakeClock;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::TempDir;
using testing::writeFile;

// Sets the modification time of a path itself (a link, not its target).
void setFileTime(const std::string& path, std::int64_t seconds) {
  // Both the access time and the modification time get the same whole second, with no nanoseconds.
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The served process works from the installation root.
class InRoot {
 public:
  // The old directory is stored by the member initialiser, before the body changes it. The working
  // directory belongs to the whole process, so an InRoot affects every relative path until it is
  // destroyed.
  explicit InRoot(const std::string& root) : previous_(fs::current_path()) {
    fs::current_path(root);
  }
  // In the tests an InRoot is declared after the ScopedDomains it enters, so it is destroyed first
  // and the process is out of that root before the domains go.
  ~InRoot() { fs::current_path(previous_); }
  InRoot(const InRoot&) = delete;
  InRoot& operator=(const InRoot&) = delete;

 private:
  fs::path previous_;
};

// An accepted name is one to eight upper-case hex digits followed by exactly "TMP". A leading zero
// is refused unless zero is the whole number: "0TMP" passes and "0A2FTMP" does not. "FFFFFFF0TMP"
// has eight digits and passes, while "1FFFFFFF0TMP" has nine and fails.
TEST(LeftoverTemporaries, WeekTemporaryNamesAreRecognisedExactly) {
  struct Case {
    const char* name;
    int want;
  };
  const Case cases[] = {
      {"A2FTMP", 1},  {"0TMP", 1},         {"FFFFFFF0TMP", 1}, {"TMP", 0},
      {"0A2FTMP", 0}, {"a2fTMP", 0},       {"A2FTMPx", 0},     {"A2Ftmp", 0},
      {"A2FGTMP", 0}, {"1FFFFFFF0TMP", 0}, {"A2Fsav", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isWeekTemporaryName(c.name), c.want);
  }
}

// A file goes only if its name matches, it is old enough, it is no link and it lies in a swept
// directory. Most rows that must stay break just one of these conditions, so a failing row points
// at the condition that was lost.
TEST(LeftoverTemporaries, TakingTheDatabaseRemovesOnlyOldLeftovers) {
  FakeClock clock(::time(nullptr));
  ScopedDomains domains;
  InRoot inRoot(domains.root());
  TempDir outside;
  const std::string target = outside / "precious.nAAAAA1";
  writeFile(target, "keep");
  // Ageing the target means that a sweep which followed the link could not spare it for being
  // young.
  setFileTime(target, clock.now() - 3600);
  // This name is a valid week temporary and the file is old, so it would be removed if the sweep
  // walked through the linked directory.
  writeFile(outside / "linked/1TMP", "keep");
  setFileTime(outside / "linked/1TMP", clock.now() - 3600);

  enum Kind { kFile, kLinkToFile, kLinkToDirectory };
  struct Case {
    const char* name;
    const char* path;  // below the installation root
    Kind kind;
    std::int64_t age;  // seconds before now
    bool wantRemoved;
  };
  // The ages 60 and 601 lie on either side of the age limit. A replacement name ends in ".n" and
  // six characters: "dat.perm.nAb3xY9" has six after the ".n", "dat.perm.nAb3xY" only five.
  const Case cases[] = {
      {"replacement in the root", "db/database/dat.perm.nAb3xY9", kFile, 601, true},
      {"a live writer's replacement", "db/database/dat.perm.nAb3xY8", kFile, 60, false},
      {"option file replacement", "db/database/server/server.opts.nQQQQQ1", kFile, 3600, true},
      {"week temporary", "db/database/events/6C/A2FTMP", kFile, 3600, true},
      {"a live writer's week temporary", "db/database/events/6C/A30TMP", kFile, 60, false},
      {"the week file itself", "db/database/events/6C/A2F", kFile, 3600, false},
      {"a week's saved copy", "db/database/events/6C/A2Fsav", kFile, 3600, false},
      {"lower-case week temporary", "db/database/events/6C/a2fTMP", kFile, 3600, false},
      {"week temporary with a leading zero", "db/database/events/6C/0A2FTMP", kFile, 3600, false},
      {"replacement among the weeks", "db/database/events/6C/A31.nabcdef", kFile, 3600, true},
      {"popup note replacement", "db/database/popupnotes/6C/A2F.a12345.nZZZZZ9", kFile, 3600, true},
      {"the popup note itself", "db/database/popupnotes/6C/A2F.a12345", kFile, 3600, false},
      {"users cache replacement", "db/remoteUsers/b.nCCCCC1", kFile, 3600, true},
      {"replacement beside the users file", "db/users.nDDDDD1", kFile, 3600, true},
      {"a name one character short", "db/database/dat.perm.nAb3xY", kFile, 3600, false},
      {"a link with a matching name", "db/database/link.nEEEEE1", kLinkToFile, 3600, false},
      {"a linked half-year is not entered", "db/database/events/6D", kLinkToDirectory, 3600, false},
      {"locks are not swept", "db/database/locks/lock.nFFFFF1", kFile, 3600, false},
  };
  for (const Case& c : cases) {
    const std::string path = domains.path(c.path);
    fs::create_directories(fs::path(path).parent_path());
    if (c.kind == kFile) writeFile(path, "copy");
    if (c.kind == kLinkToFile) fs::create_symlink(target, path);
    if (c.kind == kLinkToDirectory) fs::create_directory_symlink(outside / "linked", path);
    // The time is set last because writing the file would make it new again.
    setFileTime(path, clock.now() - c.age);
  }
  dbdom* d = newdbdom("db/database");
  initdbdoms(d);
  // The capture has to stand before setserverdb, which runs the sweep and logs each removal.
  LogCapture log;
  setserverdb(d, 77);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the link itself. A plain exists would follow it and report a link as
    // gone when only its target was missing.
    EXPECT_EQ(!fs::exists(fs::symlink_status(domains.path(c.path))), c.wantRemoved);
    // The " at " closes the path in the searched text. Without it the kept "events/6C/A2F" would
    // be found inside the line logged for the removed "events/6C/A2FTMP".
    EXPECT_EQ(log.text().find("removed the leftover temporary file " + std::string(c.path) +
                              " at ") != std::string::npos,
              c.wantRemoved)
        << log.text();
  }
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_EQ(readFile(outside / "linked/1TMP"), "keep");
}

// A start whose commit record cannot be finished (an install fails) keeps
// the TMPs it names, however old: the next start installs them.
// A whole week file without items: its head lines and its count line.
std::string emptyWeekText(std::int32_t week) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&buffer, &size);
  // The week number is the file name read as hex, so 0xA2F is week 2607.
  const TimeRange range = weekRange(week);
  writeWeekHeader(stream, &range, filePrinter);
  // The buffer and size are only settled once the stream is flushed or closed, so the close must
  // come before the text is copied. The buffer then belongs to the caller, who frees it.
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text + "#n\t0\n\n";
}

TEST(LeftoverTemporaries, TheTemporariesOfACommitRecordStayUntilItIsFinished) {
  FakeClock clock(::time(nullptr));
  ScopedDomains domains;
  InRoot inRoot(domains.root());
  const std::string week = domains.path("db/database/events/6C/A2F");
  const std::string text = emptyWeekText(0xA2F);
  writeFile(week, "old");
  writeFile(week + "TMP", text);
  // An hour is well past the age limit, so only the commit record can keep this file from the
  // sweep.
  setFileTime(week + "TMP", clock.now() - 3600);
  // The record names weeks relative to the events directory. A30 has no temporary here, and the
  // second start must still finish the record and remove it.
  writeFile(domains.path("db/database/events/flush.list"), "6C/A2F\n6C/A30\n");
  dbdom* d = newdbdom("db/database");
  initdbdoms(d);
  {
    SystemCalls calls;
    // Only the install of A2F fails; other renames reach the real call. Matching the end of the
    // path works for relative and absolute names alike.
    calls.rename = [](const char* from, const char* to) {
      if (std::string(from).ends_with("/6C/A2FTMP")) return testing::failWith(EIO);
      return ::rename(from, to);
    };
    testing::ScopedSystemCalls scoped(calls);
    setserverdb(d, 77);
  }
  EXPECT_EQ(readFile(week + "TMP"), text);
  EXPECT_EQ(readFile(week), "old");

  // The hook went with the inner block, so this start installs with the real rename, which also
  // makes the temporary vanish.
  setserverdb(d, 78);
  EXPECT_EQ(readFile(week), text);
  EXPECT_FALSE(fs::exists(week + "TMP"));
  EXPECT_FALSE(fs::exists(domains.path("db/database/events/flush.list")));
}

// A look at the commit record that fails (not "no such file") may hide a
// standing record: the TMPs stay, and the next start installs them. The
// record is put out of reach while the disk fails on it: every call that
// reaches it answers EIO, and nothing sees it from outside the system calls.
TEST(LeftoverTemporaries, ARecordThatCannotBeLookedAtKeepsItsTemporaries) {
  FakeClock clock(::time(nullptr));
  ScopedDomains domains;
  InRoot inRoot(domains.root());
  const std::string week = domains.path("db/database/events/6C/A30");
  const std::string list = domains.path("db/database/events/flush.list");
  const std::string text = emptyWeekText(0xA30);
  writeFile(week + "TMP", text);
  setFileTime(week + "TMP", clock.now() - 3600);
  writeFile(list, "6C/A2F\n6C/A30\n");
  dbdom* d = newdbdom("db/database");
  initdbdoms(d);
  LogCapture log;
  {
    // The finish cannot open the record, and every look at it fails.
    SystemCalls calls;
    // EIO, unlike ENOENT, does not say that the record is absent. Were it taken for absence, the
    // hour-old temporary would count as an ordinary leftover and be swept.
    calls.open = [](const char* path, int flags, mode_t mode) {
      if (std::string(path).ends_with("/flush.list")) return testing::failWith(EIO);
      return ::open(path, flags, mode);
    };
    calls.lstat = [](const char* path, struct stat* st) {
      if (std::string(path).ends_with("/flush.list")) return testing::failWith(EIO);
      return ::lstat(path, st);
    };
    fs::rename(list, list + ".out-of-reach");
    testing::ScopedSystemCalls scoped(calls);
    setserverdb(d, 77);
  }
  // The record returns only after the failing calls are gone, so the next start finds it and can
  // finish the install.
  fs::rename(list + ".out-of-reach", list);
  EXPECT_EQ(readFile(week + "TMP"), text);
  EXPECT_NE(log.text().find("left the week temporary files in place"), std::string::npos)
      << log.text();

  setserverdb(d, 78);
  EXPECT_EQ(readFile(week), text);
  EXPECT_FALSE(fs::exists(week + "TMP"));
  EXPECT_FALSE(fs::exists(list));
}

// Both domains name the same directory and differ only in the host set on one. The return value is
// the number of files removed: 0 for the hosted domain, then 1 for the local one, which shows that
// the file did qualify.
TEST(LeftoverTemporaries, ADatabaseReachedThroughAServerIsNotSwept) {
  FakeClock clock(::time(nullptr));
  ScopedDomains domains;
  InRoot inRoot(domains.root());
  const std::string leftover = domains.path("db/users.nDDDDD1");
  writeFile(leftover, "copy");
  setFileTime(leftover, clock.now() - 3600);
  dbdom* far = newdbdom("db/database");
  setdbdomhost(far, "far");
  EXPECT_EQ(removeLeftoverTemporaries(far), 0);
  EXPECT_TRUE(fs::exists(leftover));
  dbdom* local = newdbdom("db/database");
  EXPECT_EQ(removeLeftoverTemporaries(local), 1);
  EXPECT_FALSE(fs::exists(leftover));
}

}  // namespace
}  // namespace tallro
