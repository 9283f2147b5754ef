#include "runtime/file_routines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/message_catalogues.h"
#include "runtime/retrying_calls.h"
#include "testsupport/catalogue_root.h"
#include "testsupport/descriptor_budget.h"
#include "testsupport/fifo_feeder.h"
#include "testsupport/nested_dirs.h"
#include "testsupport/pending_stop.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/unsynced_names.h"

namespace tallro {
namespace {

using testing::CatalogueRoot;
using testing::DescriptorBudget;
using testing::failWith;
using testing::FakeClock;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedSystemCalls;
using testing::TempDir;
using testing::UnsyncedNames;
using testing::writeFile;

namespace fs = std::filesystem;

TEST(RFgets, DropsTheCarriageReturnBeforeTheLineFeedOnly) {
  struct Case {
    const char* name;
    std::string input;
    int size;
    std::vector<std::string> wantPieces;
  };
  const Case cases[] = {
      {"CR LF becomes LF", "abc\r\n", 256, {"abc\n"}},
      {"lone LF stays", "abc\n", 256, {"abc\n"}},
      {"one-character piece left alone", "\n", 256, {"\n"}},
      {"CR LF alone", "\r\n", 256, {"\n"}},
      {"CR inside a line stays", "a\rbc\n", 256, {"a\rbc\n"}},
      {"CR before the last character without LF goes", "x\ry", 256, {"xy"}},
      {"pieces of a long line", "abcdef\r\n", 4, {"abc", "def", "\n"}},
      {"two lines", "a\r\nb\r\n", 256, {"a\n", "b\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = std::tmpfile();
    std::fwrite(c.input.data(), 1, c.input.size(), f);
    std::rewind(f);
    std::vector<std::string> pieces;
    char buf[256];
    while (RFgets(buf, c.size, f)) pieces.push_back(buf);
    std::fclose(f);
    EXPECT_EQ(pieces, c.wantPieces);
  }
}

TEST(RFgetline, ReadsWholeLinesOfAnyLengthDroppingOnlyTheCarriageReturnBeforeTheLineFeed) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> wantLines;
  };
  const std::string longLine(100000, 'x');
  const Case cases[] = {
      {"CR LF becomes LF", "abc\r\n", {"abc\n"}},
      {"lone LF stays", "abc\n", {"abc\n"}},
      {"empty line", "\n", {"\n"}},
      {"CR LF alone", "\r\n", {"\n"}},
      {"CR inside a line stays", "a\rbc\n", {"a\rbc\n"}},
      {"CR without LF at the end stays", "x\ry\r", {"x\ry\r"}},
      {"last line without LF", "a\nlast", {"a\n", "last"}},
      {"no length limit", longLine + "\r\n" + longLine, {longLine + "\n", longLine}},
      {"NUL bytes are kept", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
      {"empty input", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* f = std::tmpfile();
    std::fwrite(c.input.data(), 1, c.input.size(), f);
    std::rewind(f);
    std::vector<std::string> lines;
    std::string line;
    int result;
    while ((result = RFgetline(f, line)) == 1) lines.push_back(line);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(RFgetline(f, line), 0);  // the end stays the end
    EXPECT_EQ(line, "");
    std::fclose(f);
    EXPECT_EQ(lines, c.wantLines);
  }
}

TEST(RFgetline, AReadErrorIsNotTheEndOfTheStream) {
  std::FILE* f = std::fopen("/dev/null", "w");  // reading a write-only stream fails
  ASSERT_NE(f, nullptr);
  std::string line = "stale";
  EXPECT_EQ(RFgetline(f, line), -1);
  EXPECT_EQ(line, "");
  std::fclose(f);
}

TEST(Fclose, ReportsAFlushThatFailsAndStillReleasesTheStream) {
  FakeClock clock(1000);
  LogCapture log;
  DescriptorBudget budget;
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::fputs("data that cannot be written", full);
  EXPECT_EQ(Fclose(full), -1);
  EXPECT_NE(log.text().find("Fclose() fflush failed errno = 28\n"), std::string::npos);
  // A repeated flush may "succeed" after the buffer was dropped; the data is
  // lost all the same and the close must say so.
  EXPECT_GE(clock.slept(), 1u);
  EXPECT_EQ(budget.frees, 1);
}

TEST(Fclose, ReportsAWriteThatFailedBeforeTheClose) {
  LogCapture log;
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // More than the buffer holds: the write fails at once and glibc drops what
  // it could not write, so the flush at the close has nothing left to fail on.
  const std::string text(3 * BUFSIZ, 'x');
  EXPECT_NE(std::fwrite(text.data(), 1, text.size(), full), text.size());
  EXPECT_EQ(Fclose(full), -1);
}

TEST(Fclose, NullStreamIsLoggedAndFails) {
  LogCapture log;
  EXPECT_EQ(Fclose(nullptr), -1);
  EXPECT_EQ(log.text(), "Fclose() passed a NULL stream\n");
}

TEST(Fclose, OpenAndCloseKeepTheDescriptorBudgetBalanced) {
  TempDir dir;
  writeFile(dir / "f", "x");
  DescriptorBudget budget;
  std::FILE* f = openForReading(dir / "f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Fclose(f), 0);
  EXPECT_EQ(openForReading(dir / "missing"), nullptr);
  EXPECT_EQ(budget.takes, 2);
  EXPECT_EQ(budget.frees, 2);
}

// Every opener's open and reads go through the system calls, so that a test
// (or a failing disk) reaches them: a failed open gives no stream, a failed
// read a stream that reports it.
TEST(FileOpeners, OpensAndReadsGoThroughTheSystemCalls) {
  struct Case {
    const char* name;
    std::function<std::FILE*(const std::string&)> open;
  };
  const Case cases[] = {
      {"any file", [](const std::string& path) { return openForReading(path); }},
      {"a regular file, no link",
       [](const std::string& path) { return openRegularForReading(path); }},
      {"a regular file, a link followed",
       [](const std::string& path) { return openRegularForReadingThroughLink(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f";
    writeFile(path, "text\n");
    {
      SystemCalls calls;
      calls.open = [](const char*, int, mode_t) { return failWith(EIO); };
      ScopedSystemCalls scoped(calls);
      errno = 0;
      EXPECT_EQ(c.open(path), nullptr);
      EXPECT_EQ(errno, EIO);
    }
    SystemCalls calls;
    calls.read = [](int, void*, size_t) -> ssize_t { return failWith(EIO); };
    ScopedSystemCalls scoped(calls);
    std::FILE* stream = c.open(path);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(readStreamText(stream), std::nullopt);
    EXPECT_EQ(Fclose(stream), -1);
  }
}

TEST(openRegularForWriting, WritesAndEmptiesAsFopenDoes) {
  TempDir dir;
  writeFile(dir / "f", std::string(50000, 'o'));
  DescriptorBudget budget;
  int fd = -1;
  std::FILE* stream = openRegularForWriting(dir / "f", &fd);
  ASSERT_NE(stream, nullptr);
  EXPECT_GE(fd, 0);
  const std::string text = std::string(3 * BUFSIZ, 'n') + "end\n";
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), stream), text.size());
  EXPECT_EQ(std::fflush(stream), 0);
  EXPECT_EQ(::fsync(fd), 0) << "the descriptor is the file's";
  EXPECT_EQ(Fclose(stream), 0);
  EXPECT_EQ(readFile(dir / "f"), text) << "the old, longer text is gone";
  stream = openRegularForWriting(dir / "new");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Fclose(stream), 0);
  EXPECT_EQ(readFile(dir / "new"), "");
  EXPECT_EQ(budget.takes, 2);
  EXPECT_EQ(budget.frees, 2);
}

TEST(openRegularForWriting, EveryFailingCallIsReported) {
  struct Case {
    const char* name;
    std::function<void(SystemCalls&)> inject;
    bool opens;
    int writeErrno;  // errno of the first write the stream reports failed; 0: none fails
  };
  auto failingWrite = [](int okWrites) {
    return [okWrites](SystemCalls& s) {
      auto n = std::make_shared<int>(0);
      s.write = [n, okWrites](int fd, const void* d, size_t size) -> ssize_t {
        if ((*n)++ < okWrites) return ::write(fd, d, size);
        return failWith(ENOSPC);
      };
    };
  };
  const Case cases[] = {
      {"no room for the file",
       [](SystemCalls& s) { s.open = [](const char*, int, mode_t) { return failWith(ENOSPC); }; },
       false, 0},
      {"no room for the first write", failingWrite(0), true, ENOSPC},
      {"the disk fills up after the first block", failingWrite(1), true, ENOSPC},
      {"a write that takes nothing",
       [](SystemCalls& s) { s.write = [](int, const void*, size_t) -> ssize_t { return 0; }; },
       true, ENOSPC},
      {"the close fails",
       [](SystemCalls& s) {
         s.close = [](int fd) {
           ::close(fd);
           return failWith(EIO);
         };
       },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock(1000);
    LogCapture log;
    DescriptorBudget budget;
    SystemCalls calls;
    c.inject(calls);
    ScopedSystemCalls scoped(calls);
    errno = 0;
    std::FILE* stream = openRegularForWriting(dir / "f");
    ASSERT_EQ(stream != nullptr, c.opens);
    if (!c.opens) {
      EXPECT_EQ(errno, ENOSPC);
      EXPECT_EQ(budget.frees, budget.takes);
      continue;
    }
    // Record-sized pieces, as the week files are written: the buffer is
    // written out several times.
    const std::string piece(100, 'x');
    int writeErrno = 0;
    for (int i = 0; i < 300; ++i) {
      errno = 0;
      if (std::fwrite(piece.data(), 1, piece.size(), stream) != piece.size() && writeErrno == 0)
        writeErrno = errno;
    }
    errno = 0;
    if (std::fflush(stream) != 0 && writeErrno == 0) writeErrno = errno;
    EXPECT_EQ(writeErrno, c.writeErrno);
    EXPECT_EQ(std::ferror(stream) != 0, c.writeErrno != 0);
    EXPECT_EQ(Fclose(stream), -1) << "a lost write or a failed close is never a success";
    EXPECT_EQ(budget.takes, 1);
    EXPECT_EQ(budget.frees, 1);
  }
}

TEST(ReadFileText, ReadsTheWholeFileWithLineEndsMadePlain) {
  TempDir dir;
  std::string longLine(1000, 'x');
  writeFile(dir / "f", "one\r\ntwo\n" + longLine + "\r\nlast");
  EXPECT_EQ(readFileText(dir / "f"), "one\ntwo\n" + longLine + "\nlast");
  writeFile(dir / "empty", "");
  EXPECT_EQ(readFileText(dir / "empty"), "");
  EXPECT_EQ(readFileText(dir / "missing"), std::nullopt);
  EXPECT_EQ(readFileText(dir.path()), std::nullopt);  // a directory cannot be read
}

// A FIFO in a file's place is not read: it would hold the caller until
// someone wrote to it, and what it gives is no file's text. It is told apart
// from nothing there, so that a caller never writes over it.
TEST(ReadFileText, AFifoIsNotReadAndIsNoMissingFile) {
  TempDir dir;
  testing::FifoFeeder fifo(dir / "fifo", "#R\tsmith\n\n");
  ASSERT_TRUE(fifo.made());
  errno = 0;
  EXPECT_EQ(readFileText(dir / "fifo"), std::nullopt);
  EXPECT_EQ(errno, EINVAL);
  // Nor is it opened for a reader of its own.
  errno = 0;
  std::FILE* stream = openForReading(dir / "fifo");
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(errno, EINVAL);
  if (stream != nullptr) Fclose(stream);
}

// A file of the most bytes read whole is read; one byte more is not read
// into memory. (Sparse files: the rest of each reads as zero bytes.)
TEST(ReadFileText, AFileOfTheMostBytesIsReadAndOneByteMoreIsNot) {
  struct Case {
    const char* name;
    off_t size;
    bool read;
  };
  const Case cases[] = {
      {"the most bytes", READ_FILE_TEXT_MAX, true},
      {"one byte more", READ_FILE_TEXT_MAX + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "huge", "#R\tsmith\n\n");
    std::filesystem::resize_file(dir / "huge", static_cast<std::uintmax_t>(c.size));
    errno = 0;
    const std::optional<std::string> text = readFileText(dir / "huge");
    ASSERT_EQ(text.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(text->substr(0, 10), "#R\tsmith\n\n");
    } else {
      EXPECT_EQ(errno, EFBIG);
    }
  }
}

TEST(NormalizeSeparators, TurnsBackslashAndColonIntoSlash) {
  std::string path = "db\\database:rolo/x";
  normalizeSeparators(path);
  EXPECT_EQ(path, "db/database/rolo/x");
}

TEST(ReplaceFileText, WritesTheNewTextAndLeavesNothingBeside) {
  struct Case {
    const char* name;
    std::string old;  // "" with hadOld false: no old file
    bool hadOld;
    std::string text;
  };
  const Case cases[] = {
      {"replace", "old text\n", true, "new text\n"},
      {"create", "", false, "fresh\n"},
      {"empty text writes an empty file", "old\n", true, ""},
      {"large text", "x", true, std::string(100000, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.hadOld) writeFile(dir / "dat", c.old);
    resetChmodProbe();
    EXPECT_EQ(replaceFileText(dir / "dat", c.text), 0);
    EXPECT_EQ(readFile(dir / "dat"), c.text);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"dat"});
    struct stat st;
    ASSERT_EQ(::stat((dir / "dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  resetChmodProbe();
}

TEST(ReplaceFileText, TheModeRuleAndWhatStoodAtThePath) {
  enum Old { kNone, kFile0640, kLinkToFile0644 };
  struct Case {
    const char* name;
    Old old;
    ReplacedMode mode;
    unsigned wantMode;
  };
  const Case cases[] = {
      {"private: new file", kNone, ReplacedMode::kPrivate, 0600},
      {"private: replaced file", kFile0640, ReplacedMode::kPrivate, 0600},
      {"private: link replaced", kLinkToFile0644, ReplacedMode::kPrivate, 0600},
      {"keep: new file is private", kNone, ReplacedMode::kKeepOld, 0600},
      {"keep: replaced file keeps its mode", kFile0640, ReplacedMode::kKeepOld, 0640},
      {"keep: a link has no mode to keep", kLinkToFile0644, ReplacedMode::kKeepOld, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir outside;
    writeFile(outside / "target", "the link's target\n");
    ASSERT_EQ(::chmod((outside / "target").c_str(), 0644), 0);
    if (c.old == kFile0640) {
      writeFile(dir / "dat", "old\n");
      ASSERT_EQ(::chmod((dir / "dat").c_str(), 0640), 0);
    }
    if (c.old == kLinkToFile0644) fs::create_symlink(outside / "target", dir / "dat");
    resetChmodProbe();
    EXPECT_EQ(replaceFileText(dir / "dat", "new\n", c.mode), 0);
    struct stat st;
    ASSERT_EQ(::lstat((dir / "dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // a link is replaced, not written through
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    EXPECT_EQ(readFile(dir / "dat"), "new\n");
    EXPECT_EQ(readFile(outside / "target"), "the link's target\n");
    ASSERT_EQ(::stat((outside / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"dat"});
  }
  resetChmodProbe();
}

TEST(ReplaceFileText, AFailureAnywhereKeepsTheOldFileWholeAndIsReported) {
  struct Case {
    const char* name;
    std::function<void(SystemCalls&)> inject;
  };
  const Case cases[] = {
      {"disk full on the first write",
       [](SystemCalls& s) {
         s.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
       }},
      {"I/O error on write",
       [](SystemCalls& s) {
         s.write = [](int, const void*, size_t) -> ssize_t { return failWith(EIO); };
       }},
      {"short write then disk full",
       [](SystemCalls& s) {
         auto n = std::make_shared<int>(0);
         s.write = [n](int fd, const void* d, size_t size) -> ssize_t {
           if ((*n)++ == 0) return ::write(fd, d, size / 2);
           return failWith(ENOSPC);
         };
       }},
      {"write that writes nothing",
       [](SystemCalls& s) { s.write = [](int, const void*, size_t) -> ssize_t { return 0; }; }},
      {"write that claims success but writes nothing",
       [](SystemCalls& s) {
         s.write = [](int, const void*, size_t size) -> ssize_t {
           return static_cast<ssize_t>(size);
         };
       }},
      {"fsync fails", [](SystemCalls& s) { s.fsync = [](int) { return failWith(EIO); }; }},
      {"close fails",
       [](SystemCalls& s) {
         s.close = [](int fd) {
           ::close(fd);
           return failWith(EIO);
         };
       }},
      {"rename fails",
       [](SystemCalls& s) { s.rename = [](const char*, const char*) { return failWith(EXDEV); }; }},
      {"no room for the new file",
       [](SystemCalls& s) { s.open = [](const char*, int, mode_t) { return failWith(ENOSPC); }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "dat", "the old text\n");
    FakeClock clock(1000);
    SystemCalls calls;
    c.inject(calls);
    int result;
    {
      ScopedSystemCalls scoped(calls);
      result = replaceFileText(dir / "dat", "a new, longer text that must not be torn\n");
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(readFile(dir / "dat"), "the old text\n");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"dat"});
  }
}

// A file answered stored is on the disk at its name: a power cut that takes
// back every name whose folder was not synced leaves its new text there.
TEST(ReplaceFileText, ATextAnsweredStoredOutlivesAPowerCut) {
  struct Case {
    const char* name;
    bool hadOld;
    ReplacedMode mode;
  };
  const Case cases[] = {
      {"over an old file", true, ReplacedMode::kKeepOld},
      {"a new file", false, ReplacedMode::kKeepOld},
      {"a private file over an old one", true, ReplacedMode::kPrivate},
      {"a new private file", false, ReplacedMode::kPrivate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.hadOld) writeFile(dir / "dat", "the old text\n");
    UnsyncedNames names;
    int result;
    {
      ScopedSystemCalls scoped(names.calls());
      result = replaceFileText(dir / "dat", "the new text\n", c.mode);
    }
    names.crash();
    ASSERT_EQ(result, 0);
    EXPECT_EQ(readFile(dir / "dat"), "the new text\n") << "answered stored, lost at a power cut";
  }
}

// A folder sync that fails after the rename: a power cut may take the new
// text back or not, and a second sync could answer success over the lost
// writeback. replaceFileText tells the program and never answers 0; the
// variant that reports it leaves it to its caller and tells no one. A file
// system that cannot sync a folder (EINVAL) has nothing to lose.
TEST(ReplaceFileText, AFolderSyncThatFailsAfterTheRenameIsToldNeverAnsweredStored) {
  struct Case {
    const char* name;
    int folderSync;  // what the folder's fsync answers: 0 or an errno
    bool reporting;  // through replaceFileTextReportingSync
    int wantResult;
    int wantTold;
    int wantReported;
  };
  const Case cases[] = {
      {"an I/O error", EIO, false, -1, 1, 0},
      {"no room", ENOSPC, false, -1, 1, 0},
      {"a folder that cannot be synced", EINVAL, false, 0, 0, 0},
      {"synced", 0, false, 0, 0, 0},
      {"reported: an I/O error", EIO, true, 0, 0, EIO},
      {"reported: a folder that cannot be synced", EINVAL, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "dat", "the old text\n");
    std::vector<std::string> told;
    ProgramHooks hooks;
    hooks.onFileUnsynced = [&](const std::string& path) {
      told.push_back(path);
      EXPECT_EQ(readFile(path), "the new text\n") << "told before the rename";
    };
    testing::ScopedHooks scopedHooks(hooks);
    UnsyncedNames names;
    const SystemCalls calls = c.folderSync != 0
                                  ? testing::failingFolderSyncs(c.folderSync, names.calls())
                                  : names.calls();
    int result;
    int err = 0;
    int reported = -2;
    {
      ScopedSystemCalls scoped(calls);
      errno = 0;
      result = c.reporting ? replaceFileTextReportingSync(dir / "dat", "the new text\n",
                                                          ReplacedMode::kPrivate, &reported)
                           : replaceFileText(dir / "dat", "the new text\n");
      err = errno;
    }
    EXPECT_EQ(result, c.wantResult);
    if (result != 0) {
      EXPECT_EQ(err, c.folderSync);
    }
    EXPECT_EQ(told.size(), static_cast<std::size_t>(c.wantTold));
    if (!told.empty()) {
      EXPECT_EQ(told.front(), dir / "dat");
    }
    if (c.reporting) {
      EXPECT_EQ(reported, c.wantReported);
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"dat"});
  }
}

// The library's own answer to a folder sync that failed is a stop that names
// the file: no program goes on as if it were stored.
TEST(ReplaceFileTextDeathTest, AFolderSyncThatFailsStopsAProgramWithoutAHookOfItsOwn) {
  TempDir dir;
  ScopedSystemCalls scoped(testing::failingFolderSyncs());
  EXPECT_EXIT(replaceFileText(dir / "dat", "text\n"), ::testing::ExitedWithCode(1),
              "a folder sync failed after .*/dat was put in place");
}

TEST(MakeFolders, MakesEachPrefixInTurn) {
  struct Case {
    const char* path;  // relative to the test directory, or absolute below it
    bool absolute;
    std::vector<std::string> wantMade;
  };
  const Case cases[] = {
      {"a/b/c", true, {"/a", "/a/b", "/a/b/c"}},
      {"a//b", false, {"a", "a/b"}},
      {"a/./b/", false, {"a", "a/./b"}},  // "a/." exists once "a" does
      {"", false, {}},
      {"///", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir;
    std::vector<std::string> made;
    SystemCalls calls;
    calls.mkdir = [&](const char* p, mode_t m) {
      made.push_back(p);
      return realSystemCalls().mkdir(p, m);
    };
    std::string path = c.absolute ? dir.path() + "/" + c.path : c.path;
    std::string cwd = std::filesystem::current_path();
    if (!c.absolute) std::filesystem::current_path(dir.path());
    {
      ScopedSystemCalls scoped(calls);
      EXPECT_EQ(makeFolders(path, 0755), 0);
    }
    if (!c.absolute) std::filesystem::current_path(cwd);
    std::vector<std::string> want;
    for (const auto& m : c.wantMade) want.push_back(c.absolute ? dir.path() + m : m);
    // Prefixes of the test directory itself exist already and are not made.
    EXPECT_EQ(made, want);
  }
}

TEST(MakeFolders, ReturnsTheErrnoOfTheFirstFailure) {
  TempDir dir;
  writeFile(dir / "file", "x");
  EXPECT_EQ(makeFolders(dir / "file/sub", 0755), ENOTDIR);
}

// A folder made for a name answered done is synced into its parent: a power
// cut that takes back every name whose folder was not synced keeps the file
// written into it, and the folders above it that the make made too. So is a
// folder a process killed before its sync left behind, or one an operator
// made again by hand once he moved the synced one away, at its first use.
TEST(MakeFolder, AFolderMadeForANameAnsweredDoneOutlivesAPowerCut) {
  // How a folder this process made and synced went before the test's make.
  enum Gone { kNotMade, kRemoved, kMoved, kMovedByHand };
  struct Case {
    const char* name;
    const char* folder;  // below the test directory
    bool nested;         // made with makeFolders
    bool there;          // already there
    bool leftUnsynced;   // made by a process killed before its sync
    Gone gone;
  };
  const Case cases[] = {
      {"one new folder", "new", false, false, false, kNotMade},
      {"new folders above it too", "a/b/c", true, false, false, kNotMade},
      {"a folder already there", "old", false, true, false, kNotMade},
      {"a path ending in a slash", "slashed/", false, false, false, kNotMade},
      {"a folder a killed maker left unsynced", "left", false, false, true, kNotMade},
      {"made again by a killed maker once removed", "again", false, false, true, kRemoved},
      {"made again by a killed maker once moved", "again", false, false, true, kMoved},
      {"one below it made again once it was removed", "up/again", true, false, true, kRemoved},
      {"made again by hand once moved away by hand", "again", false, false, true, kMovedByHand},
      {"one below it made again by hand once moved by hand", "up/again", true, false, true,
       kMovedByHand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / c.folder;
    if (c.there) fs::create_directories(folder);
    if (c.gone != kNotMade) {
      const std::string top =
          dir / std::string(c.folder).substr(0, std::string(c.folder).find('/'));
      ASSERT_EQ(makeFolders(folder, 0700), 0);
      if (c.gone == kMovedByHand) {
        ASSERT_EQ(::rename(top.c_str(), (top + ".moved").c_str()), 0);
      } else {
        ASSERT_EQ(c.gone == kRemoved ? removeTree(top) : moveDir(top, top + ".moved"), 0);
      }
      if (c.nested && c.gone == kMovedByHand) {
        ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
      } else if (c.nested) {
        ASSERT_EQ(makeFolder(top, 0700), 0);
      }
    }
    UnsyncedNames names;
    int made;
    int written;
    {
      ScopedSystemCalls scoped(names.calls());
      if (c.leftUnsynced) {
        ASSERT_EQ(names.calls().mkdir(folder.c_str(), 0700), 0);
      }
      made = c.nested ? makeFolders(folder, 0700) : makeFolder(folder, 0700);
      written = replaceFileText(folder + "/note", "kept\n");
    }
    names.crash();
    ASSERT_EQ(made, 0);
    ASSERT_EQ(written, 0);
    EXPECT_EQ(readFile(folder + "/note"), "kept\n") << "answered done, lost at a power cut";
  }
}

// The folder's name may or may not reach the disk when its parent's sync
// fails, and no later sync can tell: makeFolder tells the program and answers
// failed; the variant that reports it tells no one. A folder this process
// synced before needs no sync.
TEST(MakeFolder, AParentSyncThatFailsIsToldOrReported) {
  struct Case {
    const char* name;
    bool reporting;
    bool there;   // there before, unknown to the process
    bool synced;  // made and synced by the process before
    int wantResult;
    int wantTold;
    int wantReported;
  };
  const Case cases[] = {
      {"told", false, false, false, -1, 1, 0},
      {"reported", true, false, false, 0, 0, EIO},
      {"there, never synced here: told", false, true, false, -1, 1, 0},
      {"synced before: nothing to sync", false, false, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "made";
    if (c.there) fs::create_directories(folder);
    if (c.synced) {
      ASSERT_EQ(makeFolder(folder, 0700), 0);
    }
    std::vector<std::string> told;
    ProgramHooks hooks;
    hooks.onFileUnsynced = [&told](const std::string& path) { told.push_back(path); };
    testing::ScopedHooks scopedHooks(hooks);
    int result;
    int reported = -2;
    {
      ScopedSystemCalls scoped(testing::failingFolderSyncs());
      result =
          c.reporting ? makeFolderReportingSync(folder, 0700, &reported) : makeFolder(folder, 0700);
    }
    EXPECT_EQ(result, c.wantResult);
    EXPECT_EQ(told.size(), static_cast<std::size_t>(c.wantTold));
    if (!told.empty()) {
      EXPECT_EQ(told.front(), folder);
    }
    if (c.reporting) {
      EXPECT_EQ(reported, c.wantReported);
    }
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

TEST(FolderOf, TheFolderAPathIsIn) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"name", "."}, {"a/name", "a"}, {"a/b/name", "a/b"}, {"/name", "/"}, {"/a/name", "/a"},
      {"a/b/", "a"}, {"a//b", "a"},   {"/", "/"},          {"", "."},      {"//name", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(folderOf(c.path), c.want);
  }
}

TEST(CopyFile, CopiesBytesAndReportsFailures) {
  TempDir dir;
  std::string bytes("a\0b\r\nc", 6);
  writeFile(dir / "src", bytes + std::string(20000, 'z'));
  EXPECT_EQ(copyFile(dir / "dst", dir / "src"), 0);
  EXPECT_EQ(readFile(dir / "dst"), readFile(dir / "src"));
  EXPECT_EQ(copyFile(dir / "dst2", dir / "missing"), -1);
  EXPECT_EQ(copyFile(dir / "no/such/dir/dst", dir / "src"), -1);
  FakeClock clock(1000);
  LogCapture log;
  // Every write of the copy is lost: the copy must not report success.
  EXPECT_EQ(copyFile("/dev/full", dir / "src"), -1);
  writeFile(dir / "small", "tiny");
  EXPECT_EQ(copyFile("/dev/full", dir / "small"), -1);  // fails only at the final flush
}

TEST(RemoveTree, RemovesEverythingBelowButNeverFollowsALink) {
  TempDir dir;
  TempDir outside;
  writeFile(outside / "keep/precious", "do not touch");
  writeFile(dir / "tree/a/b/file", "x");
  writeFile(dir / "tree/top", "y");
  fs::create_symlink(outside / "keep", dir / "tree/a/link-to-dir");
  fs::create_symlink(outside / "keep/precious", dir / "tree/link-to-file");
  EXPECT_EQ(removeTree(dir / "tree"), 0);
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(readFile(outside / "keep/precious"), "do not touch");

  fs::create_symlink(outside / "keep", dir / "top-link");
  EXPECT_EQ(removeTree(dir / "top-link"), 0);
  EXPECT_FALSE(fs::is_symlink(dir / "top-link"));
  EXPECT_EQ(readFile(outside / "keep/precious"), "do not touch");

  EXPECT_EQ(removeTree(dir / "missing"), 0);
  writeFile(dir / "plain", "z");
  EXPECT_EQ(removeTree(dir / "plain"), 0);
  EXPECT_FALSE(fs::exists(dir / "plain"));
}

// The removal held a descriptor per level: a tree made deep enough took every
// descriptor there was (in the server, the budget's answer is to close its
// clients' connections). It now holds a few, whatever the depth.
TEST(RemoveTree, ATreeOfAnyDepthGoesWithAFewDescriptors) {
  TempDir dir;
  TempDir outside;
  writeFile(outside / "keep", "do not touch");
  fs::create_directories(dir / "tree");
  ASSERT_TRUE(testing::makeNestedDirs(dir / "tree", 300, true));
  fs::create_symlink(outside.path(), dir / "tree/d/d/d/d/d/d/d/d/d/d/d/d/out");
  int held = 0;
  int most = 0;
  ProgramHooks hooks;
  hooks.FileDescriptorTake = [&] { most = std::max(most, ++held); };
  hooks.FileDescriptorFree = [&] { --held; };
  {
    testing::ScopedHooks counting(hooks);
    EXPECT_EQ(removeTree(dir / "tree"), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_EQ(held, 0);
  EXPECT_LE(most, 16);
  EXPECT_EQ(readFile(outside / "keep"), "do not touch");
}

// A stop that waits cuts a removal short; what is left is still a tree.
TEST(RemoveTree, AWaitingStopCutsTheRemovalShort) {
  TempDir dir;
  fs::create_directories(dir / "tree");
  ASSERT_TRUE(testing::makeNestedDirs(dir / "tree", 20, true));
  {
    testing::PendingStop stop;
    EXPECT_EQ(removeTree(dir / "tree"), EINTR);
  }
  EXPECT_TRUE(fs::is_directory(dir / "tree"));
  EXPECT_EQ(removeTree(dir / "tree"), 0);
  EXPECT_FALSE(fs::exists(dir / "tree"));
}

// A removal or a move answered done is on the disk: the folders of the names
// it took away are synced, so a power cut brings none of them back, and the
// name a move made is kept.
TEST(RemoveTree, ARemovalOrAMoveAnsweredDoneOutlivesAPowerCut) {
  struct Case {
    const char* name;
    std::function<int(const TempDir&)> change;
    const char* kept;  // a file the change made at a new name, or ""
  };
  const Case cases[] = {
      {"a tree removed", [](const TempDir& d) { return removeTree(d / "a/tree"); }, ""},
      {"a file removed", [](const TempDir& d) { return removeTree(d / "a/tree/top"); }, ""},
      {"a tree moved to another folder",
       [](const TempDir& d) { return moveDir(d / "a/tree", d / "b/moved"); }, "b/moved/top"},
      {"a tree moved in its folder",
       [](const TempDir& d) { return moveDir(d / "a/tree", d / "a/moved"); }, "a/moved/top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "a/tree/top", "x");
    fs::create_directories(dir / "b");
    UnsyncedNames names;
    int result;
    {
      ScopedSystemCalls scoped(names.calls());
      result = c.change(dir);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(names.unsyncedRemovals(), std::vector<std::string>{}) << "a crash brings these back";
    names.crash();
    if (*c.kept != '\0') {
      EXPECT_EQ(readFile(dir / c.kept), "x");
    }
  }
}

// The folder sync after a removal or a move that fails is told, never
// answered done.
TEST(RemoveTree, AFolderSyncThatFailsAfterARemovalOrAMoveIsTold) {
  struct Case {
    const char* name;
    std::function<int(const TempDir&)> change;
  };
  const Case cases[] = {
      {"removed", [](const TempDir& d) { return removeTree(d / "tree"); }},
      {"moved", [](const TempDir& d) { return moveDir(d / "tree", d / "moved"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "tree/top", "x");
    int told = 0;
    ProgramHooks hooks;
    hooks.onFileUnsynced = [&told](const std::string&) { ++told; };
    testing::ScopedHooks scopedHooks(hooks);
    int result;
    {
      ScopedSystemCalls scoped(testing::failingFolderSyncs());
      result = c.change(dir);
    }
    EXPECT_EQ(result, EIO);
    EXPECT_EQ(told, 1);
  }
}

TEST(MoveDir, RefusesAMissingSourceAndAnExistingTarget) {
  struct Case {
    const char* name;
    bool source;
    bool target;
    int want;
  };
  const Case cases[] = {
      {"moves", true, false, 0},
      {"missing source", false, false, ENOTDIR},
      {"missing source, target kept", false, true, ENOTDIR},
      {"existing target", true, true, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.source) writeFile(dir / "src/f", "source");
    if (c.target) writeFile(dir / "dst/f", "target");
    EXPECT_EQ(moveDir(dir / "src", dir / "dst"), c.want);
    if (c.target) {
      EXPECT_EQ(readFile(dir / "dst/f"), "target");
    }
    if (c.want == 0) {
      EXPECT_EQ(readFile(dir / "dst/f"), "source");
    }
  }
}

TEST(CheckDbDir, AWritableDirectoryPassesAndLeavesNoProbe) {
  TempDir dir;
  checkdbdir(dir.path(), "");
  EXPECT_TRUE(dir.names().empty());
}

// checkdbdir of "locks" below "/root" when every creation fails with `err`:
// the process ends with status 1 and a report matching `pattern`.
void expectCheckDbDirFatal(int err, const char* pattern) {
  SystemCalls calls;
  calls.open = [err](const char*, int, mode_t) { return failWith(err); };
  ScopedSystemCalls scoped(calls);
  EXPECT_EXIT(checkdbdir("locks", "/root"), ::testing::ExitedWithCode(1), pattern);
}

TEST(CheckDbDirDeathTest, AnUnwritableDirectoryIsFatalWithItsReason) {
  struct Case {
    const char* name;
    int err;
    const char* wantPattern;
  };
  const Case cases[] = {
      {"missing", ENOENT, "Database problem: directory \"/root/locks\"\n    is missing"},
      {"not writable", EACCES,
       "Permission problem: directory \"/root/locks\"\n    is not writeable.  Check owner"},
      {"other", EROFS,
       "Permission problem: directory \"/root/locks\"\n    is not writeable.  \\(access\\(\\) "
       "errno=30\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectCheckDbDirFatal(c.err, c.wantPattern);
  }
}

TEST(CheckDbDirDeathTest, TheReasonsComeFromTheCatalogue) {
  struct Case {
    const char* name;
    int err;
    const char* wantPattern;
  };
  const Case cases[] = {
      {"missing", ENOENT, "fehlt: /root/locks"},
      {"not writable", EACCES, "gesperrt: /root/locks"},
      {"other", EROFS, "Fehler bei /root/locks: 30"},
  };
  CatalogueRoot catalogues;
  catalogues.write("En_US", "$set 19\n1 eins\n2 gesperrt: %s\n3 fehlt: %s\n4 Fehler bei %s: %d\n");
  catopen("tallro");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectCheckDbDirFatal(c.err, c.wantPattern);
  }
}

// What someone else put at a path is read only when it is a regular file of
// at most the bytes allowed; a link, a FIFO (which must not stall the read) or a
// directory is refused.
TEST(ReadUntrustedFileTest, ReadsOnlyARegularFileWithinItsSize) {
  TempDir dir;
  const std::string text = "week 1\nweek 2\n";
  testing::writeFile(dir / "file", text);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
    std::size_t most;
    UntrustedRead want;
    int error;  // errno when not opened
  } const cases[] = {
      {"whole", dir / "file", text.size(), UntrustedRead::kRead, 0},
      {"one byte too long", dir / "file", text.size() - 1, UntrustedRead::kTooLong, 0},
      {"nothing there", dir / "none", 100, UntrustedRead::kNotOpened, ENOENT},
      {"a symbolic link", dir / "link", 100, UntrustedRead::kNotOpened, ELOOP},
      {"a FIFO", dir / "fifo", 100, UntrustedRead::kNotRegular, 0},
      {"a directory", dir / "directory", 100, UntrustedRead::kNotRegular, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string read;
    errno = 0;
    EXPECT_EQ(readUntrustedFile(c.path, c.most, &read), c.want);
    if (c.want == UntrustedRead::kNotOpened) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(read, c.want == UntrustedRead::kRead ? text : std::string());
  }
}

}  // namespace
}  // namespace tallro
