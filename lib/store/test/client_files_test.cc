#include "store/client_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "testsupport/pending_stop.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/unsynced_names.h"

namespace tallro {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using namespace std::string_literals;

namespace fs = std::filesystem;

constexpr ClientFileUse kAllUses[] = {ClientFileUse::kRead, ClientFileUse::kWrite,
                                      ClientFileUse::kMakeDir, ClientFileUse::kRemove,
                                      ClientFileUse::kMove};

TEST(CheckClientPath, NormalisesThenKeepsClientsInsideDbAndAwayFromProtectedFiles) {
  using U = ClientFileUse;
  struct Case {
    const char* name;
    U use;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"db/database/holidays", U::kRead, "db/database/holidays"},
      {"db\\database:holidays", U::kRead, "db/database/holidays"},
      {"db//database/./rolo/x", U::kWrite, "db/database/rolo/x"},
      {"./db/database/x", U::kWrite, "db/database/x"},
      // absolute paths, whatever the separator
      {"/etc/passwd", U::kRead, nullptr},
      {"\\etc\\passwd", U::kRead, nullptr},
      {":etc:passwd", U::kRead, nullptr},
      // ".." anywhere, also when it would stay inside
      {"db/../etc/passwd", U::kRead, nullptr},
      {"db/database/../database/holidays", U::kRead, nullptr},
      {"db\\..\\..\\x", U::kWrite, nullptr},
      {"db:..:x", U::kWrite, nullptr},
      {"db/..", U::kRead, nullptr},
      // outside db/ or db/ itself
      {"resources/x", U::kRead, nullptr},
      {"db", U::kMakeDir, nullptr},
      {"db/", U::kRemove, nullptr},
      {"", U::kRead, nullptr},
      {"dbx/y", U::kRead, nullptr},
      // server and locks directories: options, logs, the site key, lock files
      {"db/database/server/server.opts", U::kRead, nullptr},
      {"db/database/server/site.key", U::kRead, nullptr},
      {"db//database/./server/site.key", U::kRead, nullptr},
      {"db\\database\\server\\site.key", U::kRead, nullptr},
      {"db/database/server", U::kRemove, nullptr},
      {"db/database/locks/server1", U::kWrite, nullptr},
      {"db/database/locks", U::kMove, nullptr},
      {"db/database/locks/x", U::kMakeDir, nullptr},
      // trees that hold the protected directories
      {"db/database", U::kRemove, nullptr},
      {"db/database/", U::kMove, nullptr},
      {"db/database", U::kMakeDir, "db/database"},
      {"db/database", U::kRead, "db/database"},
      // files with their own requests are never written this way
      {"db/users", U::kWrite, nullptr},
      {"db/./users", U::kWrite, nullptr},
      {"db/domains", U::kWrite, nullptr},
      {"db/database/dat.perm", U::kWrite, nullptr},
      {"db/database/userinfo", U::kWrite, nullptr},
      {"db:database:userinfo", U::kWrite, nullptr},
      {"db/users", U::kRemove, nullptr},
      {"db/domains", U::kMove, nullptr},
      {"db/users", U::kMakeDir, nullptr},
      {"db/other/dat.perm", U::kWrite, nullptr},
      {"db/other/userinfo", U::kRemove, nullptr},
      {"db/other/userinfo/x", U::kMakeDir, nullptr},  // would make it a directory
      {"db/other/userinfo/x", U::kRemove, "db/other/userinfo/x"},
      {"db/users", U::kRead, "db/users"},
      {"db/database/userinfo", U::kRead, "db/database/userinfo"},
      {"db/database/userinfo.bak", U::kWrite, "db/database/userinfo.bak"},
      {"db/remoteUsers/x", U::kWrite, "db/remoteUsers/x"},
      // the directories a server keeps, in every database, and its own tree
      {"db/database/events", U::kMove, nullptr},
      {"db/database/events/", U::kRemove, nullptr},
      {"db/database/popupnotes", U::kWrite, nullptr},
      {"db:other:events", U::kMove, nullptr},
      {"db/other/popupnotes", U::kRemove, nullptr},
      {"db/other/server", U::kMove, nullptr},
      {"db/other/locks", U::kWrite, nullptr},
      {"db/database/events", U::kMakeDir, "db/database/events"},
      {"db/database/events", U::kRead, "db/database/events"},
      {"db/other/events/5", U::kRemove, "db/other/events/5"},
      {"db/other/server/x", U::kWrite, "db/other/server/x"},
      {"db/other/eventsx", U::kMove, "db/other/eventsx"},
      {"db/events", U::kMove, "db/events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " use " + std::to_string(static_cast<int>(c.use)));
    std::optional<std::string> got = checkClientPath(c.name, c.use);
    if (c.want == nullptr) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.want));
    }
  }
}

TEST(CheckClientPath, RefusesAControlCharacterAnywhereInTheName) {
  struct Case {
    std::string name;
    bool refused;
  };
  const Case cases[] = {
      // the system calls stop at a NUL, the checks would not
      {"db/database/server\0"s, true},
      {"db/database\0/server/site.key"s, true},
      {"db/data\0base/x"s, true},
      {"\0db/x"s, true},
      {"db/x\x01"s, true},
      {"db/x\ty"s, true},
      {"db/x\ny"s, true},
      {"db/x\ry"s, true},
      {"db/x\x1b[2J"s, true},
      {"db/x\x1f"s, true},
      {"db/x\x7f"s, true},
      // the neighbours of the refused ranges are ordinary characters
      {"db/x y"s, false},
      {"db/x~"s, false},
      {"db/x\x80"s, false},
      {"db/caf\xc3\xa9"s, false},
      {"db/x\xff"s, false},
  };
  for (const Case& c : cases) {
    for (ClientFileUse use : kAllUses) {
      std::string shown;
      for (unsigned char ch : c.name) shown += (ch < 0x20 || ch >= 0x7f) ? '?' : char(ch);
      SCOPED_TRACE(shown + " use " + std::to_string(static_cast<int>(use)));
      std::optional<std::string> got = checkClientPath(c.name, use);
      if (c.refused) {
        EXPECT_EQ(got, std::nullopt);
      } else {
        EXPECT_EQ(got, std::optional<std::string>(c.name));
      }
    }
  }
}

// "db" followed by `count` - 1 parts.
std::string pathOfParts(size_t count) {
  std::string path = "db";
  for (size_t i = 1; i < count; ++i) path += "/p";
  return path;
}

// Making directories resolved every prefix of the path again, so a path a
// few thousand parts deep held the server for minutes. A path is now at most
// CLIENT_PATH_DEPTH_MAX parts and shorter than PATH_MAX bytes, for every use.
TEST(CheckClientPath, ThePathDepthAndLengthAreBounded) {
  struct Case {
    const char* name;
    std::string path;
    bool refused;
  };
  const Case cases[] = {
      {"the most parts", pathOfParts(CLIENT_PATH_DEPTH_MAX), false},
      {"one part more", pathOfParts(CLIENT_PATH_DEPTH_MAX + 1), true},
      {"a thousand parts", pathOfParts(1000), true},
      {"empty and \".\" parts do not count",
       "db/./" + pathOfParts(CLIENT_PATH_DEPTH_MAX).substr(3) + "//", false},
      {"the longest name", "db/" + std::string(PATH_MAX - 4, 'x'), false},
      {"one byte longer", "db/" + std::string(PATH_MAX - 3, 'x'), true},
  };
  for (const Case& c : cases) {
    for (ClientFileUse use : kAllUses) {
      SCOPED_TRACE(std::string(c.name) + " use " + std::to_string(static_cast<int>(use)));
      EXPECT_EQ(checkClientPath(c.path, use) == std::nullopt, c.refused);
    }
  }
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ClientFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root_ / "db/database/holidays", "new year\r\n");
    writeFile(root_ / "db/database/server/site.key", "key");
    writeFile(outside_ / "secret", "outside");
    resetChmodProbe();
  }
  void TearDown() override { resetChmodProbe(); }
  // Every request that changes the tree refused with its own answer; the name
  // is used as the source and then as the target of a move.
  void expectChangesRefused(const std::string& name) {
    const std::string r = root_.path();
    EXPECT_EQ(putClientFileText(r, name, "forged"), -1);
    EXPECT_EQ(makeClientDirs(r, name), EACCES);
    EXPECT_EQ(removeClientTree(r, name), EACCES);
    EXPECT_EQ(moveClientDir(r, name, "db/stolen"), EACCES);
    EXPECT_EQ(moveClientDir(r, "db/src", name), EACCES);
  }
  TempDir root_;
  TempDir outside_;
};

TEST_F(ClientFilesTest, ReadsAFileInsideTheTree) {
  EXPECT_EQ(getClientFileText(root_.path(), "db/database/holidays"), "new year\n");
  EXPECT_EQ(getClientFileText(root_.path() + "/", "db\\database\\holidays"), "new year\n");
  EXPECT_EQ(getClientFileText(root_.path(), "db/database/missing"), std::nullopt);
  EXPECT_EQ(getClientFileText(root_.path(), "db/database"), std::nullopt);  // not a file
}

TEST_F(ClientFilesTest, RefusedNamesTouchNothing) {
  const std::string r = root_.path();
  EXPECT_EQ(getClientFileText(r, "db/database/server/site.key"), std::nullopt);
  EXPECT_EQ(getClientFileText(r, "db/../../" + outside_.path() + "/secret"), std::nullopt);
  EXPECT_EQ(getClientFileText(r, outside_ / "secret"), std::nullopt);

  EXPECT_EQ(putClientFileText(r, "db/database/server/site.key", "forged"), -1);
  EXPECT_EQ(readFile(root_ / "db/database/server/site.key"), "key");
  EXPECT_EQ(putClientFileText(r, outside_ / "secret", "x"), -1);
  EXPECT_EQ(readFile(outside_ / "secret"), "outside");
  EXPECT_EQ(putClientFileText(r, "db/users", "intruder\n"), -1);
  EXPECT_FALSE(fs::exists(root_ / "db/users"));

  EXPECT_EQ(makeClientDirs(r, "db/../made"), EACCES);
  EXPECT_FALSE(fs::exists(root_ / "made"));
  EXPECT_EQ(removeClientTree(r, "db/database"), EACCES);
  EXPECT_EQ(removeClientTree(r, "/" + outside_.path()), EACCES);
  EXPECT_EQ(moveClientDir(r, "db/database/server", "db/stolen"), EACCES);
  EXPECT_EQ(moveClientDir(r, "db/x", "db/database/locks"), EACCES);
  EXPECT_TRUE(fs::exists(root_ / "db/database/server/site.key"));
  EXPECT_TRUE(fs::exists(outside_ / "secret"));
}

TEST_F(ClientFilesTest, ASymlinkOutOfTheRootIsNeitherReadNorWrittenThrough) {
  fs::create_symlink(outside_ / "secret", root_ / "db/database/link");
  EXPECT_EQ(getClientFileText(root_.path(), "db/database/link"), std::nullopt);
  EXPECT_EQ(putClientFileText(root_.path(), "db/database/link", "overwritten"), -1);
  EXPECT_EQ(readFile(outside_ / "secret"), "outside");
  EXPECT_TRUE(fs::is_symlink(root_ / "db/database/link"));
  // Removing it removes the link, not what it points at.
  fs::create_directories(outside_ / "dir");
  writeFile(outside_ / "dir/f", "kept");
  fs::create_symlink(outside_ / "dir", root_ / "db/dirlink");
  EXPECT_EQ(removeClientTree(root_.path(), "db/dirlink"), 0);
  EXPECT_EQ(readFile(outside_ / "dir/f"), "kept");
}

TEST_F(ClientFilesTest, WritesReplaceTheFileWhole) {
  EXPECT_EQ(putClientFileText(root_.path(), "db/database/holidays", "changed\n"), 0);
  EXPECT_EQ(readFile(root_ / "db/database/holidays"), "changed\n");
  EXPECT_EQ(putClientFileText(root_.path(), "db/database/rolo/new", "x"), -1);  // no directory
  EXPECT_EQ(putClientFileText(root_.path(), "db/database", "x"), -1);           // a directory
  EXPECT_TRUE(fs::is_directory(root_ / "db/database"));
}

TEST_F(ClientFilesTest, MakesAndRemovesTreesInsideDb) {
  // A link to nowhere was "made" (mkdir's EEXIST taken for the directory).
  fs::create_symlink(outside_ / "made", root_ / "db/dangling");
  EXPECT_EQ(makeClientDirs(root_.path(), "db/dangling"), EEXIST);
  EXPECT_FALSE(fs::exists(outside_ / "made"));
  EXPECT_EQ(makeClientDirs(root_.path(), "db/database/holidays"), EEXIST);
  EXPECT_EQ(makeClientDirs(root_.path(), "db/database"), 0);
  EXPECT_EQ(makeClientDirs(root_.path(), "db/copy/a/b"), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "db/copy/a/b"));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "db/copy/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  EXPECT_EQ(removeClientTree(root_.path(), "db/copy"), 0);
  EXPECT_FALSE(fs::exists(root_ / "db/copy"));
}

TEST_F(ClientFilesTest, AMoveNeverRemovesItsTargetBeforeItKnowsTheSourceExists) {
  struct Case {
    const char* name;
    const char* source;
    const char* target;
    bool sourceExists;
    bool targetExists;
    int want;
    bool targetKept;  // the old target's file is still there
  };
  const Case cases[] = {
      {"missing source keeps the target", "db/src", "db/dst", false, true, ENOTDIR, true},
      {"replaces an existing target", "db/src", "db/dst", true, true, 0, false},
      {"moves to a new name", "db/src", "db/dst", true, false, 0, false},
      {"onto itself", "db/src", "db/./src", true, false, EINVAL, false},
      {"onto its own parent", "db/dst/inner", "db/dst", true, true, EINVAL, true},
      {"into itself", "db/src", "db/src/inner", true, false, EINVAL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    if (c.targetExists) writeFile(root / "db/dst/old", "old target");
    if (c.sourceExists) writeFile(root / (std::string(c.source) + "/f"), "source");
    EXPECT_EQ(moveClientDir(root.path(), c.source, c.target), c.want);
    if (c.targetExists) {
      EXPECT_EQ(fs::exists(root / "db/dst/old"), c.targetKept);
    }
    if (c.want == 0) {
      EXPECT_EQ(readFile(root / "db/dst/f"), "source");
    }
    if (c.want == EINVAL && c.sourceExists) {
      EXPECT_EQ(readFile(root / (std::string(c.source) + "/f")), "source");
    }
  }
}

// A move onto an existing target removed the target first: when the rename
// then failed (another file system, a full directory) the target was lost and
// the source stayed where it was. The target is now set aside, put back when
// the move fails, and removed once the source took its place; a stop that
// cuts that removal short leaves the move done.
TEST_F(ClientFilesTest, AMoveThatFailsPutsTheTargetBack) {
  struct Case {
    const char* name;
    int renameError;  // of the source's rename; 0 = it succeeds
    bool stopWaits;
    int want;
    const char* targetFile;  // what db/dst/ holds afterwards
    size_t leftAside;        // trees left beside the target
  };
  const Case cases[] = {
      {"the rename fails", EXDEV, false, EXDEV, "old", 0},
      {"the rename succeeds", 0, false, 0, "new", 0},
      {"a stop cuts the old tree's removal short", 0, true, 0, "new", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    writeFile(root / "db/src/new", "source");
    writeFile(root / "db/dst/old", "target");
    const std::string source = root / "db/src";
    SystemCalls calls;
    calls.renameNoReplace = [&](const char* from, const char* to) {
      if (c.renameError != 0 && from == source) return testing::failWith(c.renameError);
      return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    };
    int moved;
    {
      testing::ScopedSystemCalls injected(calls);
      std::optional<testing::PendingStop> stop;
      if (c.stopWaits) stop.emplace();
      moved = moveClientDir(root.path(), "db/src", "db/dst");
    }
    EXPECT_EQ(moved, c.want);
    EXPECT_EQ(namesIn(root / "db/dst"), std::vector<std::string>{c.targetFile});
    EXPECT_EQ(fs::exists(root / "db/src"), c.renameError != 0);
    EXPECT_EQ(namesIn(root / "db").size(), 1 + (c.renameError != 0 ? 1 : 0) + c.leftAside);
  }
}

// What a client's request was answered done is on the disk: a folder made
// with its parents (request 133) and the file then written in it, a tree
// removed, a tree moved (request 132) and the target it replaced. A power
// cut that takes back every name not synced in its folder loses none and
// brings none back.
TEST_F(ClientFilesTest, AChangeAnsweredDoneOutlivesAPowerCut) {
  struct Case {
    const char* name;
    std::function<int(const std::string& root)> change;
    int want;
    const char* kept;  // a file there after the crash
    const char* gone;  // a name not there after it, or ""
  };
  const Case cases[] = {
      {"a file in folders a request made",
       [](const std::string& r) {
         const int made = makeClientDirs(r, "db/copy/a/b");
         return made != 0 ? made : putClientFileText(r, "db/copy/a/b/f", "new\n");
       },
       0, "db/copy/a/b/f", ""},
      {"a tree removed", [](const std::string& r) { return removeClientTree(r, "db/src"); }, 0,
       "db/dst/old", "db/src"},
      {"a tree moved to a new name",
       [](const std::string& r) { return moveClientDir(r, "db/src", "db/database/moved"); }, 0,
       "db/database/moved/f", "db/src"},
      {"a tree moved over another",
       [](const std::string& r) { return moveClientDir(r, "db/src", "db/dst"); }, 0, "db/dst/f",
       "db/src"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    writeFile(root / "db/src/f", "new\n");
    writeFile(root / "db/dst/old", "new\n");
    fs::create_directories(root / "db/database");
    testing::UnsyncedNames names;
    int result;
    {
      testing::ScopedSystemCalls scoped(names.calls());
      result = c.change(root.path());
    }
    EXPECT_EQ(names.unsyncedRemovals(), std::vector<std::string>{}) << "a crash brings these back";
    names.crash();
    EXPECT_EQ(result, c.want);
    EXPECT_EQ(readFile(root / c.kept), "new\n") << "answered done, lost at a power cut";
    if (*c.gone != '\0') {
      EXPECT_FALSE(fs::exists(root / c.gone));
    }
  }
}

// A move whose source rename fails puts the target back under its name, and
// that name is synced: answered failed, it left nothing changed behind.
TEST_F(ClientFilesTest, AFailedMovesTargetIsBackAfterAPowerCut) {
  TempDir root;
  writeFile(root / "db/src/new", "source");
  writeFile(root / "db/dst/old", "target");
  const std::string source = root / "db/src";
  testing::UnsyncedNames names;
  SystemCalls calls = names.calls();
  calls.renameNoReplace = [&source, renamed = calls.renameNoReplace](const char* from,
                                                                     const char* to) {
    if (from == source) return testing::failWith(EXDEV);
    return renamed(from, to);
  };
  int moved;
  {
    testing::ScopedSystemCalls injected(calls);
    moved = moveClientDir(root.path(), "db/src", "db/dst");
  }
  EXPECT_EQ(moved, EXDEV);
  EXPECT_EQ(names.unsyncedRemovals(), std::vector<std::string>{}) << "a crash brings these back";
  names.crash();
  EXPECT_EQ(readFile(root / "db/dst/old"), "target");
}

TEST_F(ClientFilesTest, ANulCannotCutANameShortOntoAProtectedPath) {
  writeFile(root_ / "db/database/locks/server1", "lock");
  writeFile(root_ / "db/users", "users");
  writeFile(root_ / "db/src/f", "source");
  const std::string names[] = {
      "db/database/server\0"s,
      "db/database/server/site.key\0"s,
      "db/database\0"s,
      "db/database\0/x"s,
      "db/database/locks\0/x"s,
      "db/users\0"s,
      "db/database/holidays\0.bak"s,
      "db/src\n"s,
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, name.find_first_of("\0\n"s)) + " + control character");
    EXPECT_EQ(getClientFileText(root_.path(), name), std::nullopt);
    expectChangesRefused(name);
    EXPECT_EQ(readFile(root_ / "db/database/server/site.key"), "key");
    EXPECT_EQ(readFile(root_ / "db/database/locks/server1"), "lock");
    EXPECT_EQ(readFile(root_ / "db/users"), "users");
    EXPECT_EQ(readFile(root_ / "db/database/holidays"), "new year\r\n");
    EXPECT_EQ(readFile(root_ / "db/src/f"), "source");
    EXPECT_FALSE(fs::exists(root_ / "db/stolen"));
  }
}

TEST_F(ClientFilesTest, FilesWithTheirOwnRequestsAreNeverWrittenMovedOrRemoved) {
  writeFile(root_ / "db/src/f", "source");
  struct Case {
    const char* name;  // as the client spells it
    const char* file;  // the file it reaches
  };
  const Case cases[] = {
      {"db/users", "db/users"},
      {"db/domains", "db/domains"},
      {"db/database/dat.perm", "db/database/dat.perm"},
      {"db/database/userinfo", "db/database/userinfo"},
      {"db\\database:userinfo", "db/database/userinfo"},
      // another database under db/ has its own permission and password files
      {"db/other/dat.perm", "db/other/dat.perm"},
      {"db/other/userinfo", "db/other/userinfo"},
      // through a link back to db/
      {"db/up/users", "db/users"},
      {"db/up/domains", "db/domains"},
      {"db/up/database/dat.perm", "db/database/dat.perm"},
  };
  for (const Case& c : cases) writeFile(root_ / c.file, c.file);
  fs::create_symlink(".", root_ / "db/up");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getClientFileText(root_.path(), c.name), c.file);  // reading stays allowed
    expectChangesRefused(c.name);
    EXPECT_TRUE(fs::is_regular_file(root_ / c.file));
    EXPECT_EQ(readFile(root_ / c.file), c.file);
    EXPECT_EQ(readFile(root_ / "db/src/f"), "source");
    EXPECT_FALSE(fs::exists(root_ / "db/stolen"));
  }
  // Making directories never makes one in place of such a file.
  TempDir fresh;
  fs::create_directories(fresh / "db");
  fs::create_symlink(".", fresh / "db/up");
  for (const char* name : {"db/users", "db/users/x", "db/up/users/x", "db/up/domains",
                           "db/newdb/userinfo/x", "db/newdb/dat.perm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(makeClientDirs(fresh.path(), name), EACCES);
  }
  EXPECT_EQ(namesIn(fresh / "db"), std::vector<std::string>{"up"});
  // Names beside them are ordinary files.
  for (const char* name : {"db/database/userinfo.bak", "db/domains.old", "db/remoteUsers/other"}) {
    SCOPED_TRACE(name);
    writeFile(root_ / name, "x");
    EXPECT_EQ(putClientFileText(root_.path(), name, "changed"), 0);
    EXPECT_EQ(readFile(root_ / name), "changed");
    EXPECT_EQ(removeClientTree(root_.path(), name), 0);
    EXPECT_FALSE(fs::exists(root_ / name));
  }
}

TEST_F(ClientFilesTest, ADeepPathIsRefusedWithNothingMade) {
  const std::string r = root_.path();
  const std::string deepest = pathOfParts(CLIENT_PATH_DEPTH_MAX);
  EXPECT_EQ(makeClientDirs(r, deepest + "/q"), EACCES);
  EXPECT_FALSE(fs::exists(root_ / "db/p"));
  EXPECT_EQ(makeClientDirs(r, deepest), 0);
  EXPECT_TRUE(fs::is_directory(root_ / deepest));
  EXPECT_EQ(putClientFileText(r, deepest + "/q", "x"), -1);
  EXPECT_EQ(moveClientDir(r, "db/p", deepest + "/q"), EACCES);
  EXPECT_EQ(removeClientTree(r, "db/p"), 0);
}

// Requests that reach db/database/server or db/database/locks through links
// placed inside db/.
enum class Op { kRead, kWrite, kMakeDir, kRemove, kMoveFrom, kMoveTo };

// Runs one request and tells whether it was refused.
bool refused(const std::string& root, Op op, const std::string& name) {
  switch (op) {
    case Op::kRead:
      return getClientFileText(root, name) == std::nullopt;
    case Op::kWrite:
      return putClientFileText(root, name, "forged") == -1;
    case Op::kMakeDir:
      return makeClientDirs(root, name) == EACCES;
    case Op::kRemove:
      return removeClientTree(root, name) == EACCES;
    case Op::kMoveFrom:
      return moveClientDir(root, name, "db/stolen") == EACCES;
    case Op::kMoveTo:
      return moveClientDir(root, "db/src", name) == EACCES;
  }
  return false;
}

TEST_F(ClientFilesTest, NoLinkInsideDbLeadsARequestIntoTheServerOrLocksDirectory) {
  writeFile(root_ / "db/database/locks/server1", "lock");
  writeFile(root_ / "db/src/f", "source");
  fs::create_symlink(root_ / "db/database/server", root_ / "db/srv");  // the directory itself
  fs::create_symlink("database/locks", root_ / "db/lk");
  fs::create_symlink("database", root_ / "db/dbl");  // a link higher up
  fs::create_symlink("..", root_ / "db/top");
  struct Case {
    Op op;
    const char* name;
  };
  const Case cases[] = {
      {Op::kRead, "db/srv/site.key"},
      {Op::kRead, "db/dbl/server/site.key"},
      {Op::kRead, "db/top/db/database/server/site.key"},
      {Op::kRead, "db/lk/server1"},
      {Op::kWrite, "db/srv/site.key"},
      {Op::kWrite, "db/lk/server1"},
      {Op::kWrite, "db/dbl/locks/new"},
      {Op::kWrite, "db/dbl/server/new"},
      {Op::kMakeDir, "db/srv/x"},
      {Op::kMakeDir, "db/dbl/locks/x/y"},
      {Op::kRemove, "db/srv/site.key"},
      {Op::kRemove, "db/lk/server1"},
      {Op::kRemove, "db/dbl/server"},
      {Op::kRemove, "db/dbl/locks"},
      {Op::kRemove, "db/top/db/database"},  // a tree that holds both
      {Op::kRemove, "db/top/db"},
      {Op::kMoveFrom, "db/dbl/server"},
      {Op::kMoveFrom, "db/top/db/database"},
      {Op::kMoveFrom, "db/srv/site.key"},
      {Op::kMoveTo, "db/dbl/locks"},
      {Op::kMoveTo, "db/srv/x"},
      {Op::kMoveTo, "db/top/db/database"},
  };
  const std::string r = root_.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(static_cast<int>(c.op)));
    EXPECT_TRUE(refused(r, c.op, c.name));
    EXPECT_EQ(readFile(root_ / "db/database/server/site.key"), "key");
    EXPECT_EQ(readFile(root_ / "db/database/locks/server1"), "lock");
    EXPECT_EQ(namesIn(root_ / "db/database/server"), std::vector<std::string>{"site.key"});
    EXPECT_EQ(namesIn(root_ / "db/database/locks"), std::vector<std::string>{"server1"});
    EXPECT_EQ(readFile(root_ / "db/src/f"), "source");
    EXPECT_FALSE(fs::exists(root_ / "db/stolen"));
  }
  // What the links lead to outside the protected directories stays usable.
  EXPECT_EQ(getClientFileText(r, "db/dbl/holidays"), "new year\n");
  EXPECT_EQ(putClientFileText(r, "db/dbl/notes", "n"), 0);
  EXPECT_EQ(readFile(root_ / "db/database/notes"), "n");
  EXPECT_EQ(makeClientDirs(r, "db/top/db/made"), 0);
  EXPECT_TRUE(fs::is_directory(root_ / "db/made"));
  // A link is itself removed, never what it leads to.
  EXPECT_EQ(removeClientTree(r, "db/srv"), 0);
  EXPECT_FALSE(fs::is_symlink(root_ / "db/srv"));
  EXPECT_EQ(readFile(root_ / "db/database/server/site.key"), "key");
}

// A client made db/empty and moved it onto db/database/events: every week file
// was gone and the next start failed. The directories a server keeps, of
// every database under db/, are never written, moved or removed, nor is a
// database's own directory, however the path is spelt or linked.
TEST_F(ClientFilesTest, TheDirectoriesAServerKeepsAreNeverReplacedMovedOrRemoved) {
  const char* const kept[] = {"events", "popupnotes", "server", "locks"};
  for (const char* database : {"database", "other"})
    for (const char* dir : kept)
      writeFile(root_ / ("db/" + std::string(database) + "/" + dir + "/5/kept"), dir);
  writeFile(root_ / "db/src/f", "source");
  fs::create_directories(root_ / "db/empty");
  fs::create_symlink(".", root_ / "db/up");
  fs::create_symlink("other", root_ / "db/ol");
  fs::create_symlink(root_ / "db/database/events", root_ / "db/evlink");
  std::vector<std::string> names;
  for (const char* dir : kept) {
    for (const char* spelt : {"db/database/", "db/other/", "db/up/other/", "db/ol/",
                              "db/up/up/database/", "db\\other\\"})
      names.push_back(spelt + std::string(dir));
  }
  for (const char* tree : {"db/other", "db/up/other", "db/up/database", "db/ol/."})
    names.push_back(tree);
  const std::string r = root_.path();
  for (const std::string& name : names) {
    for (Op op : {Op::kWrite, Op::kRemove, Op::kMoveFrom, Op::kMoveTo}) {
      SCOPED_TRACE(name + " op " + std::to_string(static_cast<int>(op)));
      EXPECT_TRUE(refused(r, op, name));
      EXPECT_FALSE(fs::exists(root_ / "db/stolen"));
    }
  }
  // What a client made itself is its own; the kept directories are not made
  // anew, nor replaced by a tree a client made.
  EXPECT_EQ(makeClientDirs(r, "db/empty"), 0);
  EXPECT_EQ(moveClientDir(r, "db/empty", "db/database/events"), EACCES);
  EXPECT_EQ(moveClientDir(r, "db/empty", "db/evlink/5"), 0);  // what they hold is not kept
  EXPECT_FALSE(fs::exists(root_ / "db/database/events/5/kept"));
  EXPECT_EQ(namesIn(root_ / "db/database/events"), std::vector<std::string>{"5"});
  EXPECT_EQ(makeClientDirs(r, "db/database/events/5"), 0);
  EXPECT_EQ(putClientFileText(r, "db/database/events/5/kept", "events"), 0);
  EXPECT_EQ(removeClientTree(r, "db/evlink"), 0);  // the link, not the directory
  for (const char* database : {"database", "other"}) {
    for (const char* dir : kept) {
      const std::string file = "db/" + std::string(database) + "/" + dir + "/5/kept";
      SCOPED_TRACE(file);
      EXPECT_EQ(readFile(root_ / file), dir);
    }
  }
  EXPECT_EQ(readFile(root_ / "db/src/f"), "source");
}

TEST(ClientFiles, TheSitesOwnLinksAreFollowedAndTheProtectedDirectoriesStayGuarded) {
  TempDir root;
  TempDir site;  // where the site keeps its database tree
  writeFile(site / "db/database/holidays", "holidays");
  writeFile(site / "db/vault/keys/site.key", "key");
  writeFile(site / "db/vault/locks/server1", "lock");
  writeFile(site / "db/src/f", "source");
  // The site's own links: db/ itself, and both protected directories.
  fs::create_symlink(site / "db", root / "db");
  fs::create_symlink("../vault/keys", site / "db/database/server");
  fs::create_symlink("../vault/locks", site / "db/database/locks");
  // Links inside db/ that lead to them.
  fs::create_symlink(site / "db/database/server", site / "db/srv");
  fs::create_symlink(".", site / "db/up");
  struct Case {
    Op op;
    const char* name;
  };
  const Case cases[] = {
      {Op::kRead, "db/vault/keys/site.key"},  // where the server directory really is
      {Op::kRead, "db/srv/site.key"},
      {Op::kWrite, "db/srv/site.key"},
      {Op::kWrite, "db/vault/locks/new"},
      {Op::kMakeDir, "db/vault/keys/x"},
      {Op::kRemove, "db/srv/site.key"},
      {Op::kRemove, "db/vault"},               // holds both
      {Op::kRemove, "db/up/database/server"},  // the site's link itself
      {Op::kRemove, "db/up/database"},         // holds both links
      {Op::kMoveFrom, "db/vault"},
      {Op::kMoveFrom, "db/up/database/locks"},
      {Op::kMoveTo, "db/vault/keys"},
      {Op::kMoveTo, "db/up/database"},
  };
  const std::string r = root.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " op " + std::to_string(static_cast<int>(c.op)));
    EXPECT_TRUE(refused(r, c.op, c.name));
    EXPECT_EQ(namesIn(site / "db/vault/keys"), std::vector<std::string>{"site.key"});
    EXPECT_EQ(namesIn(site / "db/vault/locks"), std::vector<std::string>{"server1"});
    EXPECT_EQ(readFile(site / "db/vault/keys/site.key"), "key");
    EXPECT_TRUE(fs::is_symlink(site / "db/database/server"));
    EXPECT_TRUE(fs::is_symlink(site / "db/database/locks"));
    EXPECT_EQ(readFile(site / "db/database/holidays"), "holidays");
    EXPECT_EQ(readFile(site / "db/src/f"), "source");
  }
  // Everything else goes through the site's links as usual.
  EXPECT_EQ(getClientFileText(r, "db/database/holidays"), "holidays");
  EXPECT_EQ(getClientFileText(r, "db/up/database/holidays"), "holidays");
  EXPECT_EQ(putClientFileText(r, "db/database/notes", "n"), 0);
  EXPECT_EQ(readFile(site / "db/database/notes"), "n");
  EXPECT_EQ(makeClientDirs(r, "db/copy/a"), 0);
  EXPECT_TRUE(fs::is_directory(site / "db/copy/a"));
  EXPECT_EQ(moveClientDir(r, "db/src", "db/up/copy"), 0);
  EXPECT_EQ(readFile(site / "db/copy/f"), "source");
}

TEST(ClientFiles, AMoveThroughALinkNeverTakesATreeIntoItself) {
  struct Case {
    const char* name;
    const char* source;
    const char* target;
    int want;
    const char* otherAt;  // where db/other's file is afterwards
  };
  const Case cases[] = {
      {"source inside the target", "db/lnk/inner", "db/src", EINVAL, "db/other/f"},
      {"target inside the source", "db/src", "db/lnk/inner", EINVAL, "db/other/f"},
      {"new name inside the source", "db/src", "db/lnk/new", EINVAL, "db/other/f"},
      {"missing source", "db/lnk/none", "db/other", ENOTDIR, "db/other/f"},
      {"another tree moves in", "db/other", "db/lnk/other", 0, "db/src/other/f"},
      {"the link itself moves", "db/lnk", "db/moved", 0, "db/other/f"},
      {"the link is replaced, not its tree", "db/other", "db/lnk", 0, "db/lnk/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    writeFile(root / "db/src/f", "src");
    writeFile(root / "db/src/inner/f", "inner");
    writeFile(root / "db/other/f", "other");
    fs::create_symlink("src", root / "db/lnk");
    EXPECT_EQ(moveClientDir(root.path(), c.source, c.target), c.want);
    EXPECT_EQ(readFile(root / "db/src/f"), "src");
    EXPECT_EQ(readFile(root / "db/src/inner/f"), "inner");
    EXPECT_EQ(readFile(root / c.otherAt), "other");
  }
}

}  // namespace
}  // namespace tallro
