// Side files: only plain names under tmp/, a link planted at the target
// replaced rather than written through, and clearing that takes only old
// side files.
#include "gateway/side_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro::gateway {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Every path under the directory, sorted: what a refused write must leave alone.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    all.push_back(entry.path().string());
  // Directory iteration has no fixed order, so the list is sorted to make two snapshots of the
  // same tree compare equal.
  std::sort(all.begin(), all.end());
  return all;
}

// Moves both the access and the modification time back by the given seconds. AT_SYMLINK_NOFOLLOW
// makes it date a link itself, so ageing link.gif does not touch the file it points to. A failed
// ASSERT in here returns from this helper only, and the calling test goes on.
void setAge(const std::string& path, int seconds) {
  timespec times[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Gives each test its own htdocs/tmp, with cgi-bin as a sibling outside the document root. dir_
// has to stay declared before htdocs_, which is built from it.
class SideFilesTest : public ::testing::Test {
 protected:
  SideFilesTest() {
    std::filesystem::create_directories(htdocs_ + "/tmp");
    std::filesystem::create_directories(dir_ / "cgi-bin");
  }
  TempDir dir_;
  const std::string htdocs_ = dir_ / "htdocs";
};

TEST_F(SideFilesTest, PlainNamesUnderTmpAreWritten) {
  // Dots are allowed after the first character, even two in a row or one at the end, so a check
  // that merely searched for ".." would fail here.
  for (const char* name : {"tmp/x.gif", "tmp/A-b_c.9.html", "tmp/x..y", "tmp/x."}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(writeSideFile(htdocs_, name, std::string("v:") + name), 0);
    EXPECT_EQ(readFile(htdocs_ + "/" + name), std::string("v:") + name);
  }
  // Written again: replaced, not appended to.
  ASSERT_EQ(writeSideFile(htdocs_, "tmp/x.gif", "2"), 0);
  EXPECT_EQ(readFile(htdocs_ + "/tmp/x.gif"), "2");
}

TEST_F(SideFilesTest, OtherNamesAreRefused) {
  writeFile(dir_ / "x.gif", "outside");
  writeFile(htdocs_ + "/index.html", "index");
  // Taken after both files are written, so that a later difference can only come from the refused
  // writes.
  const std::vector<std::string> before = tree(dir_.path());
  // The "tmp/" prefix makes this name four characters longer than SIDE_FILE_PATH_MAX, whatever
  // that limit is set to.
  const std::string longName = "tmp/" + std::string(SIDE_FILE_PATH_MAX, 'n');
  for (const std::string& name :
       {std::string("../x.gif"), std::string("tmp/../x.gif"), std::string("tmp/../../x.gif"),
        std::string("/tmp/x.gif"), std::string("tmp//x.gif"), std::string("tmp/.hidden"),
        std::string("tmp/.."), std::string("tmp/."), std::string("tmp/"), std::string("x.gif"),
        std::string("index.html"), std::string("tmp/sub/x.gif"), std::string("tmp/a b"),
        std::string("tmp/x\n.gif"), std::string("tmp\\x.gif"), std::string("TMP/x.gif"),
        std::string("tmp/\xC3\xA9.gif"), longName}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(writeSideFile(htdocs_, name, "planted"), -1);
  }
  // The snapshot holds paths and no contents, so the two reads below are needed to show that
  // existing files were not overwritten.
  EXPECT_EQ(tree(dir_.path()), before);
  EXPECT_EQ(readFile(dir_ / "x.gif"), "outside");
  EXPECT_EQ(readFile(htdocs_ + "/index.html"), "index");
}

TEST_F(SideFilesTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  writeFile(dir_ / "outside.txt", "keep");
  ASSERT_EQ(::symlink((dir_ / "outside.txt").c_str(), (htdocs_ + "/tmp/x.gif").c_str()), 0);
  // A dangling link: a write that followed it would create "nowhere", which is why its absence is
  // checked below.
  ASSERT_EQ(::symlink((dir_ / "nowhere").c_str(), (htdocs_ + "/tmp/y.gif").c_str()), 0);
  ASSERT_EQ(writeSideFile(htdocs_, "tmp/x.gif", "GIF89a"), 0);
  ASSERT_EQ(writeSideFile(htdocs_, "tmp/y.gif", "GIF87a"), 0);
  EXPECT_EQ(readFile(dir_ / "outside.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
  for (const char* name : {"/tmp/x.gif", "/tmp/y.gif"}) {
    // lstat looks at the name itself. With stat, a link still in place at x.gif would pass as the
    // regular file behind it.
    struct stat st {};
    ASSERT_EQ(::lstat((htdocs_ + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_EQ(readFile(htdocs_ + "/tmp/x.gif"), "GIF89a");
}

TEST_F(SideFilesTest, AWriteThatFailsLeavesTheOldFile) {
  writeFile(htdocs_ + "/tmp/x.gif", "old");
  for (const testing::WriteFailure& failure : testing::newFileWriteFailures()) {
    SCOPED_TRACE(failure.label);
    SystemCalls calls;
    failure.inject(calls);
    {
      // The injected calls are in force for the write alone; the block ends before the checks read
      // the directory.
      testing::ScopedSystemCalls scoped(calls);
      EXPECT_EQ(writeSideFile(htdocs_, "tmp/x.gif", "new"), -1);
    }
    EXPECT_EQ(readFile(htdocs_ + "/tmp/x.gif"), "old");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(htdocs_ + "/tmp"))
      left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"x.gif"});  // no new file left beside it
  }
  // A missing tmp/ is not made.
  std::filesystem::remove_all(htdocs_ + "/tmp");
  EXPECT_EQ(writeSideFile(htdocs_, "tmp/x.gif", "new"), -1);
  EXPECT_FALSE(std::filesystem::exists(htdocs_ + "/tmp"));
}

TEST_F(SideFilesTest, ClearingTakesOnlyOldSideFiles) {
  const std::string tmp = htdocs_ + "/tmp";
  writeFile(dir_ / "outside.gif", "outside");
  writeFile(tmp + "/old.gif", "1");
  writeFile(tmp + "/fresh.gif", "2");
  writeFile(tmp + "/.old", "3");
  writeFile(tmp + "/old name", "4");
  writeFile(tmp + "/sub/old.gif", "5");
  ASSERT_EQ(::symlink((dir_ / "outside.gif").c_str(), (tmp + "/link.gif").c_str()), 0);
  // Ages are set once all the entries exist, because creating a file in a directory renews that
  // directory's modification time and would make /sub young again.
  for (const char* name : {"/old.gif", "/.old", "/old name", "/sub/old.gif", "/sub", "/link.gif"})
    setAge(tmp + name, static_cast<int>(SIDE_FILE_KEEP_SECONDS) + 10);
  // Thirty seconds short of the limit leaves room for a slow run; the old entries are ten seconds
  // past it.
  setAge(tmp + "/fresh.gif", static_cast<int>(SIDE_FILE_KEEP_SECONDS) - 30);
  testing::LogCapture log;
  // Six entries are old enough, but only old.gif counts: the dot name, the name with a space, the
  // link, the directory and the file inside it all stay.
  EXPECT_EQ(clearTmpDirectory(htdocs_), 1);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".old", "fresh.gif", "link.gif", "old name", "sub"}));
  EXPECT_EQ(readFile(tmp + "/sub/old.gif"), "5");
  EXPECT_EQ(readFile(dir_ / "outside.gif"), "outside");
  EXPECT_NE(log.text().find("old.gif"), std::string::npos) << log.text();
  std::filesystem::remove_all(tmp);
  // A missing tmp/ gives -1, which keeps it apart from 0 files cleared.
  EXPECT_EQ(clearTmpDirectory(htdocs_), -1);
}

}  // namespace
}  // namespace tallro::gateway
