/*
 * Checks how the installation root is found and how database paths are built from it. The root is
 * process-wide state: setdbroot searches for it, usedbroot sets it directly, and getdbroot,
 * dbrootprefix, dbpathIn and prefixdbroot then read it. RootTest therefore replaces the install
 * directories and clears the root around each test. The PathServicesTest cases need no root and
 * cover the environment lookups, errno texts and the shared path table.
 */
#include "runtime/install_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;

// Install directories on a temporary directory, so the search never looks at
// the real /usr.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = base_ + "/local/lib/tallyra/";
    second_ = base_ + "/usr/tallyra/";
    setInstallDirectoriesForTesting({first_, second_, base_ + "/tallyra/"});
    // A root left by an earlier test would otherwise answer before this test has chosen one.
    resetdbroot();
  }
  void TearDown() override {
    setInstallDirectoriesForTesting({});
    // The mode source is process-wide too, so a test that installs one must not leave it to the
    // next.
    setDbPathModeSource(nullptr);
    resetdbroot();
  }

  // Must stay declared before base_, whose initializer calls dir_.path(); members are initialized
  // in declaration order.
  TempDir dir_;
  const std::string base_ = dir_.path();
  std::string first_;
  std::string second_;
};

TEST_F(RootTest, TallropathNamesTheRoot) {
  struct Case {
    std::string value;
    std::string prefix;
  } cases[] = {
      {base_ + "/opt/cal", base_ + "/opt/cal/"},
      {base_ + "/opt/cal/", base_ + "/opt/cal/"},
  };
  fs::create_directories(base_ + "/opt/cal");
  fs::create_directories(second_);  // an install directory exists but is not taken
  // getdbroot gives back the value as written, while the prefix ends in exactly one slash: both
  // "/opt/cal" and "/opt/cal/" below base_ lead to "/opt/cal/db/users".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("TALLROPATH", c.value.c_str());
    setdbroot();
    EXPECT_EQ(getdbroot(), c.value);
    EXPECT_EQ(dbrootprefix(), c.prefix);
    EXPECT_EQ(dbpathIn(DbPathMode::kClient, "db/users"), c.prefix + "db/users");
  }
}

TEST_F(RootTest, WithoutTallropathTheFirstExistingInstallDirectoryIsTaken) {
  ScopedEnv env("TALLROPATH", nullptr);
  fs::create_directories(second_);
  fs::create_directories(base_ + "/tallyra/");
  setdbroot();
  EXPECT_EQ(getdbroot(), second_);
  // Creating the earlier candidate changes the answer of the next setdbroot, so each call searches
  // again instead of keeping the root already found.
  fs::create_directories(first_);
  setdbroot();
  EXPECT_EQ(getdbroot(), first_);
}

TEST_F(RootTest, SetdbrootReturnsTheWorkingDirectory) {
  ScopedEnv env("TALLROPATH", base_.c_str());
  EXPECT_EQ(setdbroot(), fs::current_path().string());
}

TEST_F(RootTest, ALongRootIsKeptWhole) {
  // Grows the path in steps of 101 characters until it has at least 1500. The length is spread
  // over components of 100 characters because file systems commonly limit a single name to 255.
  std::string deep = base_;
  while (deep.size() < 1500) deep += "/" + std::string(100, 'd');
  fs::create_directories(deep);
  ScopedEnv env("TALLROPATH", deep.c_str());
  setdbroot();
  EXPECT_EQ(dbpathIn(DbPathMode::kClient, "db/domains"), deep + "/db/domains");
}

// EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run and the
// parent's root stays as it was. The pattern is matched against the child's stderr. Errno 2 is
// ENOENT, from the failed stat.
TEST_F(RootTest, NoRootIsFatal) {
  fs::create_directories(second_);
  {
    // A set but missing TALLROPATH is fatal even though an install directory exists.
    std::string missing = base_ + "/nowhere";
    ScopedEnv env("TALLROPATH", missing.c_str());
    EXPECT_EXIT(setdbroot(), ::testing::ExitedWithCode(1),
                "Cannot access tallyra database at\n    \"" + missing +
                    "\". \\(stat\\(\\) errno=2\\)\n    Check remote mounts");
  }
  fs::remove_all(second_);
  {
    // With no variable and no install directory left, the report names the first candidate, not
    // the last one tried.
    ScopedEnv env("TALLROPATH", nullptr);
    EXPECT_EXIT(
        setdbroot(), ::testing::ExitedWithCode(1),
        "Cannot access tallyra database at\n    \"" + first_ + "\". \\(stat\\(\\) errno=2\\)");
  }
}

// "./" need not be an install directory or come from TALLROPATH; it already ends in a slash, so
// the prefix is the same text.
TEST_F(RootTest, UsedbrootTakesARootWithoutASearch) {
  usedbroot("./");
  EXPECT_EQ(getdbroot(), "./");
  EXPECT_EQ(dbrootprefix(), "./");
  EXPECT_EQ(dbpathIn(DbPathMode::kClient, "db/users"), "./db/users");
}

TEST_F(RootTest, DbpathByContext) {
  usedbroot("/opt/cal");
  ScopedEnv home("HOME", "/home/ann");
  struct Case {
    DbPathMode mode;
    const char* path;
    const char* expected;
  } cases[] = {
      {DbPathMode::kAsGiven, "db/users", "db/users"},
      {DbPathMode::kServed, "db/users", "db/users"},
      {DbPathMode::kServed, "/etc/x", "/etc/x"},
      {DbPathMode::kClient, "db/users", "/opt/cal/db/users"},
      {DbPathMode::kClient, "/var/x", "/var/x"},
      {DbPathMode::kStandalone, "db/users", "/home/ann/.tallyra/db/users"},
      {DbPathMode::kStandalone, "/var/x", "/home/ann/.tallyra//var/x"},
      {DbPathMode::kStandalone, "/home/ann/.tallyra/events", "/home/ann/.tallyra/events"},
  };
  // kClient puts the root before relative paths and leaves absolute ones alone. kStandalone puts
  // the personal directory before absolute paths as well, hence the double slash in
  // "/home/ann/.tallyra//var/x", unless the path already starts with that directory. The root set
  // above plays no part in the standalone results.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dbpathIn(c.mode, c.path), c.expected);
  }
  // dbpath asks the installed source; before one is installed paths stay as given.
  EXPECT_EQ(dbpath("db/users"), "db/users");
  setDbPathModeSource([] { return DbPathMode::kClient; });
  EXPECT_EQ(dbpath("db/users"), "/opt/cal/db/users");
}

TEST_F(RootTest, StandaloneWithoutHomeKeepsThePath) {
  // An empty HOME counts as none: personal files never land under "/".
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    ScopedEnv home("HOME", value);
    EXPECT_EQ(homedbdir(), std::nullopt);
    EXPECT_EQ(dbpathIn(DbPathMode::kStandalone, "db/users"), "db/users");
  }
}

TEST_F(RootTest, PrefixdbrootOnlyWithARoot) {
  std::string path = "helpinput";
  // SetUp cleared the root, so there is nothing to put in front and the string stays untouched.
  prefixdbroot(&path);
  EXPECT_EQ(path, "helpinput");
  usedbroot("/opt/cal");
  prefixdbroot(&path);
  EXPECT_EQ(path, "/opt/cal/helpinput");
}

TEST(PathServicesTest, HomeServerAndErrnoTexts) {
  {
    ScopedEnv home("HOME", "/home/bob");
    EXPECT_EQ(homedbdir(), "/home/bob/.tallyra/");
  }
  {
    ScopedEnv server("TALLROSERVER", "calhost:2");
    EXPECT_EQ(getserverenv(), "calhost:2");
  }
  {
    ScopedEnv server("TALLROSERVER", nullptr);
    EXPECT_EQ(getserverenv(), std::nullopt);
  }
  struct Case {
    int err;
    const char* expected;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {-1, ""},
      {100000, ""},
  };
  // Numbers outside the system's range, negative or too large, give an empty text and not a
  // generic "unknown error" message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(errnotext(c.err), c.expected);
  }
}

TEST(PathServicesTest, SharedPathTable) {
  DbPaths& paths = DbPaths::get();
  EXPECT_EQ(paths.users, "db/users");
  EXPECT_EQ(paths.serverOpts, "db/database/server/server.opts");
  EXPECT_EQ(paths.refClassDef, paths.refClassDefWrite);
  // The two parts are joined without adding a separator, so the slash has to come from one of
  // them.
  EXPECT_EQ(paths.groupDirDot + paths.groupDirTop, "./db");
}

}  // namespace
}  // namespace tallro
