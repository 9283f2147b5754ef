/*
 * Checks how lock paths are built, what the lock calls return, how a held lock is removed at exit
 * and how a lock file's content is judged. The held lock is a single record shared by the whole
 * process: setLock fills it, clearLock forgets it, and removeHeldLock or an exit deletes the file
 * it names. Tests that use the record in the test process itself must therefore empty it before
 * and after. The catalogue test also changes process-wide settings and puts them back at its end.
 */
#include "store/lock_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// The suffix is appended to the root as it stands, so an empty root gives the absolute path
// "/locks/lock".
TEST(LockPathsTest, RootFollowedBySuffix) {
  struct Case {
    const char* name;
    std::string (*build)(std::string_view);
    const char* root;
    const char* expected;
  } cases[] = {
      {"locks dir", locksDirPath, "db/database", "db/database/locks"},
      {"database lock", lockPath, "db/database", "db/database/locks/lock"},
      {"change stamp", activeStampPath, "db/database", "db/database/locks/active1"},
      {"server running", serverLockPath, "/opt/t/db/database", "/opt/t/db/database/locks/server1"},
      {"standalone user", usrnamePath, "db/database", "db/database/locks/usrname"},
      {"standalone host", remhostPath, "db/database", "db/database/locks/remhost"},
      {"week files", eventsDirPath, "db/database", "db/database/events"},
      {"empty root", lockPath, "", "/locks/lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.build(c.root), c.expected);
  }
}

// No file appears and both calls report 0. isLocked answers from its second argument alone, turned
// into 0 or 1, so -7 gives 1.
TEST(LockEntryPointsTest, LockingDoesNothing) {
  TempDir dir;
  std::string path = lockPath(dir.path());
  EXPECT_EQ(lockFile(path), 0);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(unlockFile(path), 0);
  EXPECT_EQ(isLocked(path, 0), 0);
  EXPECT_EQ(isLocked(path, 1), 1);
  EXPECT_EQ(isLocked(path, -7), 1);
}

// Each case runs in a child process, so the held-lock record of the test
// process stays untouched.
TEST(HeldLockDeathTest, SameLockTwiceIsFatal) {
  TempDir dir;
  std::string path = dir / "lock";
  // The parent creates the file so that it can see afterwards whether the child removed it.
  writeFile(path, "");
  EXPECT_EXIT(
      {
        setLock(path);
        setLock(path);
      },
      ::testing::ExitedWithCode(FATAL_EXIT_STATUS),
      "setLock\\(\"" + path + "\"\\): \"" + path + "\" already locked");
  // The fatal exit removes the lock it refused to take again.
  EXPECT_FALSE(fs::exists(path));
}

// The record has room for one path, so the second setLock replaces the first and the first file
// outlives both kinds of exit.
TEST(HeldLockDeathTest, OnlyTheLastRecordedLockIsRemovedAtExit) {
  struct Case {
    const char* name;
    bool fatal;
  } cases[] = {{"clean exit", false}, {"fatal exit", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string first = dir / "first";
    std::string second = dir / "second";
    writeFile(first, "");
    writeFile(second, "");
    EXPECT_EXIT(
        {
          setLock(first);
          setLock(second);
          if (c.fatal) logfatal("stopping");
          cleanexit();
        },
        ::testing::ExitedWithCode(c.fatal ? 1 : 0), "");
    EXPECT_TRUE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
  }
}

// clearLock empties the record without touching the file, so the exit finds nothing to remove.
TEST(HeldLockDeathTest, ClearedLockStaysAtExit) {
  TempDir dir;
  std::string path = dir / "lock";
  writeFile(path, "");
  EXPECT_EXIT(
      {
        setLock(path);
        clearLock();
        setLock(path);  // no longer recorded, so not a second take
        clearLock();
        cleanexit();
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(path));
}

TEST(HeldLockTest, RemoveWithNothingRecorded) {
  TempDir dir;
  std::string path = dir / "lock";
  writeFile(path, "");
  // An earlier test in this process may have left a path recorded, so the record is emptied before
  // the case with nothing recorded is tried.
  clearLock();
  removeHeldLock();
  EXPECT_TRUE(fs::exists(path));

  setLock(path);
  removeHeldLock();
  EXPECT_FALSE(fs::exists(path));
  removeHeldLock();  // the file is already gone
  // Leaves no path recorded for later tests in this process.
  clearLock();
}

TEST(CheckLockOwnerTest, OnlyForeignContentIsReported) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    int expected;
  } cases[] = {
      {"missing file", std::nullopt, 0},
      {"empty file", "", 0},
      {"foreign owner", "otherhost:1234", -1},
      {"a single byte", "x", -1},
      {"longer than 100 bytes", std::string(300, 'o'), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    // With nullopt no file is made, while "" makes an empty one; both must give 0.
    if (c.content) writeFile(path, *c.content);
    LogCapture log;
    EXPECT_EQ(checkLockOwner(path), c.expected);
    // The built-in message ends in a newline, and nothing is logged when the result is 0.
    EXPECT_EQ(log.text(), c.expected == 0 ? "" : "Not MY lockfile! " + path + "\n");
  }
}

// The text comes from message 5 of set 19, with the path in place of %s. It has no newline of its
// own, so the expected log ends at the "!".
TEST(CheckLockOwnerTest, MessageComesFromTheCatalogue) {
  TempDir root;
  writeFile(root / "resources/En_US/tallro.msg",
            "$set 19\n1 a\n2 b\n3 c\n4 d\n5 Foreign lock %s!\n");
  usedbroot(root.path());
  setDbPathModeSource([] { return DbPathMode::kClient; });
  resetCatalogues();
  catopen("tallro");
  std::string path = root / "lock";
  writeFile(path, "someone");
  {
    LogCapture log;
    EXPECT_EQ(checkLockOwner(path), -1);
    EXPECT_EQ(log.text(), "Foreign lock " + path + "!");
  }
  // These settings outlive the test, so they are undone here, while the temporary root still
  // exists.
  resetCatalogues();
  setDbPathModeSource(nullptr);
  resetdbroot();
}

}  // namespace
}  // namespace tallro
