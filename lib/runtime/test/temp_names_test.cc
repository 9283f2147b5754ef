/*
 * Checks how temporary files are named, created and cleared away. A template ending in XXXXXX gets
 * that ending replaced by drawn characters, and a name already taken leads to another draw instead
 * of a reuse. uniqueFileName returns a status and leaves the final path in its argument, while
 * RMkstemp and RTmpnam return an open descriptor that the caller closes. removeStaleTemporaries
 * deletes leftovers by age and by a test on their names. Collisions are staged by replacing the
 * open or rename call for the scope of a test.
 */
#include "runtime/temp_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "runtime/retrying_calls.h"
#include "testsupport/descriptor_budget.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

using testing::DescriptorBudget;
using testing::failWith;
using testing::ScopedSystemCalls;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// Sets the modification time of a path itself (a link, not its target).
void setFileTime(const std::string& path, std::int64_t seconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A path that cannot be examined gives 07777, which the 0777 mask rules out for a real file, so it
// never equals an expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

TEST(UniqueFileName, RefusesATemplateWithoutTheEnding) {
  // Too few X's, a wrong last character, or six X's that are not at the very end are all refused.
  for (const char* templ : {"abc", "XXXXX", "/x/.XXXXXY", "XXXXXXa"}) {
    SCOPED_TRACE(templ);
    std::string name = templ;
    EXPECT_EQ(uniqueFileName(&name), -1);
    // A refusal leaves the caller's string as it was.
    EXPECT_EQ(name, templ);
  }
}

TEST(UniqueFileName, MakesAnEmptyOwnerOnlyFileNamedAAndFiveDigits) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string name = dir / "5A.XXXXXX";
    resetChmodProbe();
    ASSERT_EQ(uniqueFileName(&name), 0);
    // The letter a and five digits take the place of the six X's, so the path keeps its length.
    EXPECT_TRUE(std::regex_match(name, std::regex(".*/5A\\.a[0-9]{5}"))) << name;
    EXPECT_EQ(fs::file_size(name), 0u);
    EXPECT_EQ(modeOf(name), 0600u);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 20u);
  // Only the final names remain: no intermediate file is left behind.
  EXPECT_EQ(static_cast<size_t>(
                std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator())),
            20u);
  resetChmodProbe();
}

TEST(UniqueFileName, TheWholeTemplateMayBeTheEnding) {
  TempDir dir;
  // A template without a directory part creates its file in the current directory. That setting
  // belongs to the whole process, so it is put back afterwards.
  std::string cwd = fs::current_path();
  fs::current_path(dir.path());
  std::string name = "XXXXXX";
  EXPECT_EQ(uniqueFileName(&name), 0);
  EXPECT_TRUE(std::regex_match(name, std::regex("a[0-9]{5}"))) << name;
  fs::current_path(cwd);
  resetChmodProbe();
}

TEST(UniqueFileName, CreatesExclusivelyAndNeverReplacesAnExistingName) {
  TempDir dir;
  std::vector<std::string> createdNames;
  std::vector<int> flags;
  int renames = 0;
  SystemCalls calls;
  calls.open = [&](const char* p, int f, mode_t m) {
    createdNames.push_back(p);
    flags.push_back(f);
    // The first two candidates are taken.
    if (createdNames.size() <= 2) return failWith(EEXIST);
    return realSystemCalls().open(p, f, m);
  };
  calls.renameNoReplace = [&](const char* a, const char* b) {
    // The first final name is taken too.
    if (++renames == 1) return failWith(EEXIST);
    return realSystemCalls().renameNoReplace(a, b);
  };
  ScopedSystemCalls scoped(calls);
  std::string name = dir / ".XXXXXX";
  ASSERT_EQ(uniqueFileName(&name), 0);
  // Two refused opens and one that works. The refused rename only draws another final name for the
  // file already made, so it adds no open.
  ASSERT_EQ(createdNames.size(), 3u);
  EXPECT_NE(createdNames[0], createdNames[1]);  // drawn again after a taken name
  for (int f : flags) {
    EXPECT_TRUE(f & O_CREAT);
    EXPECT_TRUE(f & O_EXCL);
    EXPECT_TRUE(f & O_NOFOLLOW);
  }
  EXPECT_EQ(renames, 2);
  resetChmodProbe();
}

TEST(UniqueFileName, AppliesTheFixupToEveryCandidate) {
  TempDir dir;
  // Only the new directory exists, so a candidate that missed the rewrite would fail to open.
  fs::create_directories(dir / "popupnotes");
  std::vector<std::string> seen;
  auto fixup = [&](std::string& path) {
    // Stand-in rewrite of an older directory name, as note paths need.
    if (auto at = path.find("/popups/"); at != std::string::npos)
      path.replace(at, 8, "/popupnotes/");
    seen.push_back(path);
  };
  std::string name = dir / "popups/.XXXXXX";
  ASSERT_EQ(uniqueFileName(&name, fixup), 0);
  EXPECT_NE(name.find("/popupnotes/.a"), std::string::npos) << name;
  // At least two paths pass through the fixup: the one first created and the final one.
  EXPECT_GE(seen.size(), 2u);
  resetChmodProbe();
}

TEST(UniqueFileName, ReportsTheErrorWhenNoNameCanBeTaken) {
  TempDir dir;
  DescriptorBudget budget;
  std::string name = dir / "missing-dir/.XXXXXX";
  // A missing directory comes back as a negative errno value, unlike the plain -1 for a bad
  // template.
  EXPECT_EQ(uniqueFileName(&name), -ENOENT);
  EXPECT_EQ(budget.takes, budget.frees);

  int opens = 0;
  SystemCalls calls;
  calls.open = [&](const char*, int, mode_t) {
    ++opens;
    return failWith(EEXIST);
  };
  ScopedSystemCalls scoped(calls);
  name = dir / ".XXXXXX";
  EXPECT_EQ(uniqueFileName(&name), -EEXIST);
  // The tries are bounded: when every name seems taken, the call gives up after 50 and returns the
  // last error.
  EXPECT_EQ(opens, 50);
  EXPECT_EQ(budget.takes, budget.frees);
}

TEST(Mkstemp, ProbeAndMailNamesAreUnpredictableExclusiveAndPrivate) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 10; ++i) {
    std::string probe = probeFileName(dir.path());
    // RMkstemp rewrites its argument in place, so the template is copied first to compare all but
    // the last six characters.
    const std::string templ = probe;
    int fd = RMkstemp(&probe);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(probe.substr(0, probe.size() - 6), templ.substr(0, templ.size() - 6));
    EXPECT_NE(probe.substr(probe.size() - 6), "XXXXXX");
    EXPECT_EQ(modeOf(probe), 0600u);
    names.insert(probe);

    std::string mail;
    fd = RTmpnam(&mail, dir.path());
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Here the drawn characters stand before a fixed suffix and not at the end of the name.
    EXPECT_TRUE(std::regex_match(mail, std::regex(".*/T[A-Za-z0-9]{6}\\.tly"))) << mail;
    EXPECT_EQ(modeOf(mail), 0600u);
    names.insert(mail);
  }
  // Ten rounds with two files each, and no name drawn twice.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(probeFileName("/tmp").rfind("/tmp/T" + std::to_string(::getpid()), 0), 0u);
}

TEST(Mkstemp, NeverOpensAPlantedLink) {
  TempDir dir;
  TempDir outside;
  writeFile(outside / "target", "secret");
  // Plant a link under every name the first draw could produce is impossible;
  // instead force the first candidate onto a planted link.
  int opens = 0;
  SystemCalls calls;
  calls.open = [&](const char* p, int f, mode_t m) {
    // The name is known only once it has been drawn, so the link is planted inside the replaced
    // call, just before the real open meets it.
    if (++opens == 1) {
      fs::create_symlink(outside / "target", p);
    }
    return realSystemCalls().open(p, f, m);
  };
  ScopedSystemCalls scoped(calls);
  std::string name = dir / "TXXXXXX";
  int fd = RMkstemp(&name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(opens, 2);  // the link's name was refused and another drawn
  EXPECT_FALSE(fs::is_symlink(name));
  // Unchanged contents show that nothing was created or truncated through the link.
  EXPECT_EQ(testing::readFile(outside / "target"), "secret");
}

TEST(Mkstemp, ATemplateWithoutTheEndingIsRefused) {
  std::string name = "/tmp/no-ending";
  EXPECT_EQ(RMkstemp(&name), -EINVAL);
}

TEST(StaleTemporaries, ReplacementNamesAreRecognisedExactly) {
  // The form is a non-empty base, then ".n", then exactly six letters or digits. "b.n000000" just
  // meets it; five or seven characters, a dash, another letter than n or an empty base do not.
  struct Case {
    const char* name;
    int want;
  };
  const Case cases[] = {
      {"dat.perm.nAb3xY9", 1},  {"b.n000000", 1},        {"dat.perm.nAb3xY", 0},
      {"dat.perm.nAb3xY9z", 0}, {"dat.perm.nAb-xY9", 0}, {"dat.perm.mAb3xY9", 0},
      {".nAb3xY9", 0},          {"dat.perm", 0},         {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isReplacementTemporaryName(c.name), c.want);
  }
}

// A killed writer's temporary goes once it is old enough; a live writer's
// (younger) stays, and nothing but a regular file of the exact form is touched.
TEST(StaleTemporaries, OnlyOldRegularFilesOfTheFormAreRemoved) {
  testing::FakeClock clock(::time(nullptr));
  TempDir dir;
  TempDir outside;
  const std::string target = outside / "precious";
  writeFile(target, "keep");
  // The target is made as old as the link, so a check that followed the link would find an old
  // regular file and wrongly remove the entry.
  setFileTime(target, clock.now() - 3600);
  enum Kind { kFile, kLink, kDirectory };
  struct Case {
    // The limit of 600 seconds is inclusive: an age of 600 is removed and 599 stays. A negative
    // age is a time in the future and counts as young. "short.nAAAA7" is old enough but has only
    // five characters after the n.
    const char* name;
    Kind kind;
    std::int64_t age;  // seconds before now
    bool wantRemoved;
  };
  const Case cases[] = {
      {"old.nAAAAA1", kFile, 601, true},    {"limit.nAAAAA2", kFile, 600, true},
      {"fresh.nAAAAA3", kFile, 599, false}, {"future.nAAAAA4", kFile, -60, false},
      {"link.nAAAAA5", kLink, 3600, false}, {"dir.nAAAAA6", kDirectory, 3600, false},
      {"short.nAAAA7", kFile, 3600, false}, {"plain.txt", kFile, 3600, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    if (c.kind == kFile) writeFile(path, "copy");
    if (c.kind == kLink) fs::create_symlink(target, path);
    if (c.kind == kDirectory) fs::create_directory(path);
    // Set last, because creating and writing the file would put the current time on it again.
    setFileTime(path, clock.now() - c.age);
  }
  testing::LogCapture log;
  int wantRemoved = 0;
  for (const Case& c : cases) wantRemoved += c.wantRemoved ? 1 : 0;
  EXPECT_EQ(removeStaleTemporaries(dir.path(), 600, isReplacementTemporaryName), wantRemoved);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the entry itself, so the link counts as present whatever its target
    // is.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir / c.name)), c.wantRemoved);
    // The comparison works both ways: a removed file must be named in the log, and a kept one must
    // not be.
    EXPECT_EQ(log.text().find(std::string("removed the leftover temporary file ") +
                              (dir / c.name)) != std::string::npos,
              c.wantRemoved);
  }
  EXPECT_EQ(testing::readFile(target), "keep");
  // Cleared first, so that the ENOENT below can only come from this call.
  errno = 0;
  EXPECT_EQ(removeStaleTemporaries(dir / "missing", 600, isReplacementTemporaryName), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace tallro
