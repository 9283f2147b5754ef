#include "store/client_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/retrying_calls.h"
#include "testsupport/temp_dir.h"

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
      {"db/users", U::kRead, "db/users"},
      {"db/database/userinfo.bak", U::kWrite, "db/database/userinfo.bak"},
      {"db/remoteUsers/x", U::kWrite, "db/remoteUsers/x"},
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

}  // namespace
}  // namespace tallro
