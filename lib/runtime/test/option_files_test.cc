#include "runtime/option_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/file_stamp.h"
#include "runtime/system_calls.h"
#include "runtime/time_value.h"
#include "testsupport/file_times.h"
#include "testsupport/no_free_descriptor.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_counts.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::setMtime;
using testing::TempDir;
using testing::writeFile;

std::vector<OptionEntry> serverLikeTable() {
  return {
      {"writedelay", "900", nullptr, OPTION_INT, nullptr, 0},
      {"mailer", "/usr/lib/sendmail", nullptr, OPTION_STRING, nullptr, 0},
      {"notify", "False", nullptr, OPTION_BOOL, nullptr, 0},
      {"title", std::nullopt, nullptr, OPTION_STRING, nullptr, 0},
  };
}

TEST(OptionGrammarTest, OneLineAtATime) {
  struct Case {
    const char* line;
    const char* row;       // the row the line should reach, nullptr for none
    const char* expected;  // its value afterwards
  } cases[] = {
      {"  writedelay:\t600   # every ten minutes\n", "writedelay", "600   "},
      {"writedelay:600\n", "writedelay", "600"},
      {"writedelay:  \t 600", "writedelay", "600"},  // no line feed at the end
      {"WriteDelay: 42\n", "writedelay", "42"},
      {"writedelay : 42\n", nullptr, nullptr},  // a blank before the colon is part of the name
      {"\t\twritedelay:7\n", "writedelay", "7"},
      {"mailer: a\\#b\n", "mailer", "a\\#b"},
      {"mailer: a#b\n", "mailer", "a"},
      {"mailer:# all comment\n", "mailer", ""},
      {"mailer: x:y:z\n", "mailer", "x:y:z"},
      {"mailer: with\r\n", "mailer", "with"},  // carriage return before the line feed
      {"notify:\tTrue\n", "notify", "True"},
      {"  # writedelay: 1\n", nullptr, nullptr},
      {"  ! writedelay: 1\n", nullptr, nullptr},
      {"   \t \n", nullptr, nullptr},
      {"writedelay 5\n", nullptr, nullptr},  // no colon
      {"unknown: 5\n", nullptr, nullptr},
      {":5\n", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<OptionEntry> table = serverLikeTable();
    std::vector<OptionEntry> before = table;
    std::string_view text = c.line;
    int matched = ReadOptionsText(&text, table, 1);
    EXPECT_EQ(matched, c.row ? 1 : 0);
    for (size_t i = 0; i < table.size(); ++i) {
      if (c.row && std::string(table[i].name) == c.row) {
        EXPECT_EQ(table[i].value, std::optional<std::string>(c.expected));
      } else {
        EXPECT_EQ(table[i].value, before[i].value) << table[i].name;
        EXPECT_EQ(table[i].changed, 0) << table[i].name;
      }
    }
  }
}

TEST(OptionGrammarTest, ChangedFlagFollowsNewOrDifferentValues) {
  struct Case {
    const char* line;
    int changed;
  } cases[] = {
      {"writedelay: 900\n", 0},  // same as the default
      {"writedelay: 901\n", 1},
      {"title: \n", 1},        // a row without a value gets one, even empty
      {"notify: false\n", 1},  // differs in case only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<OptionEntry> table = serverLikeTable();
    std::string_view text = c.line;
    ReadOptionsText(&text, table, 1);
    int sum = 0;
    for (const OptionEntry& row : table) sum += row.changed;
    EXPECT_EQ(sum, c.changed);
  }
}

TEST(OptionGrammarTest, ChangedFlagIsNotClearedByAnEqualValue) {
  std::vector<OptionEntry> table = serverLikeTable();
  std::string_view text = "writedelay: 5\nwritedelay: 5\n";
  EXPECT_EQ(ReadOptionsText(&text, table, 1), 2);
  EXPECT_EQ(table[0].changed, 1);
  DupOptionValues(table);
  EXPECT_EQ(table[0].changed, 0);
  EXPECT_EQ(table[0].value, "5");
}

TEST(OptionGrammarTest, LongLinesAreReadWhole) {
  std::vector<OptionEntry> table = serverLikeTable();
  std::string big(5000, 'v');
  std::string text = "mailer: " + big + "\nwritedelay: 3\n";
  std::string_view view = text;
  EXPECT_EQ(ReadOptionsText(&view, table, 1), 2);
  EXPECT_EQ(table[1].value, big);
  EXPECT_EQ(table[0].value, "3");
}

TEST(OptionRecordsTest, RecordsAreReadOneAfterTheOther) {
  std::string text =
      "\n\n"  // blank lines before the first match are skipped
      "title:\tfirst\nwritedelay: 1\n"
      "\n"
      "title:\tsecond\n"
      "# a comment line does not end the record\n"
      "writedelay: 2\n";
  std::string_view view = text;
  std::vector<OptionEntry> table = serverLikeTable();
  EXPECT_EQ(ReadOptionsText(&view, table, 0), 2);
  EXPECT_EQ(table[3].value, "first");
  EXPECT_EQ(table[0].value, "1");
  EXPECT_EQ(ReadOptionsText(&view, table, 0), 2);
  EXPECT_EQ(table[3].value, "second");
  EXPECT_EQ(table[0].value, "2");
  EXPECT_EQ(ReadOptionsText(&view, table, 0), 0);
}

TEST(OptionRecordsTest, FileStreamStopsAtTheRecordEnd) {
  TempDir dir;
  std::string path = dir / "layouts";
  writeFile(path, "title:\tone\n\ntitle:\ttwo\n");
  std::FILE* stream = std::fopen(path.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  std::vector<OptionEntry> table = serverLikeTable();
  EXPECT_EQ(ReadOptions(stream, table, 0), 1);
  EXPECT_EQ(table[3].value, "one");
  EXPECT_EQ(ReadOptions(stream, table, 0), 1);
  EXPECT_EQ(table[3].value, "two");
  std::fclose(stream);
}

TEST(OptionTableTest, FindIgnoresCase) {
  std::vector<OptionEntry> table = serverLikeTable();
  table[2].secondName = "mailnotify";
  EXPECT_EQ(FindOption(table, "MAILER"), &table[1]);
  EXPECT_EQ(FindOption(table, "mail"), nullptr);
  EXPECT_EQ(FindOption(table, "mailer "), nullptr);
  EXPECT_EQ(FindOptionBySecondName(table, "MailNotify"), &table[2]);
  EXPECT_EQ(FindOptionBySecondName(table, "notify"), nullptr);
}

TEST(OptionTableTest, InitCopyAndFree) {
  OptionEntry row{"x", "1", "y", OPTION_INT, nullptr, 1};
  OptionEntry copy;
  CopyOptionEntry(&copy, row);
  row.value = "changed";  // the copy owns its own text
  EXPECT_EQ(copy.value, "1");
  EXPECT_STREQ(copy.secondName, "y");
  EXPECT_EQ(copy.changed, 1);
  InitOptionEntry(&copy);
  EXPECT_EQ(copy.name, nullptr);
  EXPECT_FALSE(copy.value);
  EXPECT_EQ(copy.type, -1);
  std::vector<OptionEntry> table = serverLikeTable();
  FreeOptionValues(std::span(table).first(2));
  EXPECT_FALSE(table[0].value);
  EXPECT_FALSE(table[1].value);
  EXPECT_EQ(table[2].value, "False");
}

class ReloadTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "server.opts";
  std::vector<OptionEntry> table_ = serverLikeTable();
  FileStamp last_;
  int changed_ = -1;
};

TEST_F(ReloadTest, ReadsOnlyWhenTheFileChanges) {
  writeFile(path_, "writedelay: 10\n");
  setMtime(path_, 1700000000);
  EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 1);
  EXPECT_EQ(changed_, 1);
  EXPECT_TRUE(last_ == fileStamp(path_)) << "the stamp of the file read is kept";
  EXPECT_EQ(table_[0].value, "10");

  // Unchanged: not read again.
  EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 0);
  EXPECT_EQ(changed_, 0);

  // Read, and rows the file no longer names keep their values.
  writeFile(path_, "mailer: /bin/true\n");
  setMtime(path_, 1700000100);
  EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 1);
  EXPECT_EQ(changed_, 1);
  EXPECT_EQ(table_[0].value, "10");
  EXPECT_EQ(table_[1].value, "/bin/true");

  // A forgotten stamp reads it again.
  last_ = FileStamp{};
  EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 1);
  EXPECT_EQ(changed_, 1);
}

// server.opts changed from a write delay of 900 to 0 within one second: with
// whole seconds compared, and only a later time taken, the server kept 900
// and held the changes it answered stored in memory. A save in place at the
// same size within the second differs from the file read only below the
// second: its status-change time may not differ at all (within one tick of
// the kernel's clock it is the same), so its modification time is set here
// to the nanosecond.
TEST_F(ReloadTest, EveryChangeWithinOneSecondIsRead) {
  struct Case {
    const char* name;
    const char* second;  // the file's text after the first read
    std::int64_t time;   // its modification time then: seconds
    long nanoseconds;    // and nanoseconds
    bool renamed;        // written beside it and renamed over it
    const char* want;
  } cases[] = {
      {"same second, another size", "writedelay: 0\n", 1700000000, 0, false, "0"},
      {"same second, same size", "writedelay: 901\n", 1700000000, 250000000, false, "901"},
      {"an earlier time (a file put back)", "writedelay: 30\n", 1600000000, 0, false, "30"},
      {"same second and size, renamed over it", "writedelay: 902\n", 1700000000, 0, true, "902"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_ = serverLikeTable();
    last_ = FileStamp{};
    writeFile(path_, "writedelay: 900\n");
    setMtime(path_, 1700000000);
    ASSERT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 1);
    ASSERT_EQ(table_[0].value, "900");

    const std::string written = c.renamed ? path_ + ".new" : path_;
    writeFile(written, c.second);
    setMtime(written, c.time, c.nanoseconds);
    if (c.renamed) {
      ASSERT_EQ(std::rename(written.c_str(), path_.c_str()), 0);
    }
    EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 1);
    EXPECT_EQ(changed_, 1);
    EXPECT_EQ(table_[0].value, c.want);
  }
}

// A file that could not be opened (no descriptor left) was reported changed
// and its time remembered, so later calls never read it until it changed
// again; the caller then applied its rows as they were.
TEST_F(ReloadTest, AFileThatCouldNotBeOpenedIsReadAtTheNextCall) {
  writeFile(path_, "writedelay: 10\n");
  setMtime(path_, 1700000000);
  {
    testing::NoFreeDescriptor noDescriptor;
    EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), -1);
  }
  EXPECT_EQ(changed_, 0);
  EXPECT_FALSE(last_.seen());
  EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 1);
  EXPECT_EQ(changed_, 1);
  EXPECT_EQ(table_[0].value, "10");
}

// A read that fails, at once or after some lines, is no reading of the file:
// no row takes a value from it, and the next call reads it again.
TEST_F(ReloadTest, AFileWhoseReadFailsIsReadAgainAtTheNextCall) {
  const std::string text = "writedelay: 10\nmailer: /bin/true\n";
  struct Case {
    const char* name;
    size_t before;  // bytes read before the read fails
  } cases[] = {{"the first read fails", 0}, {"a read after the first line fails", 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_ = serverLikeTable();
    last_ = FileStamp{};
    writeFile(path_, text);
    setMtime(path_, 1700000000);
    {
      auto given = std::make_shared<size_t>(0);
      SystemCalls calls;
      calls.read = [given, before = c.before](int fd, void* buffer, size_t size) -> ssize_t {
        if (*given >= before) return testing::failWith(EIO);
        const ssize_t n = ::read(fd, buffer, std::min(size, before - *given));
        if (n > 0) *given += static_cast<size_t>(n);
        return n;
      };
      testing::ScopedSystemCalls scoped(calls);
      EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), -1);
    }
    EXPECT_EQ(changed_, 0);
    EXPECT_FALSE(last_.seen());
    EXPECT_EQ(table_[0].value, "900");
    EXPECT_EQ(table_[0].changed, 0);
    EXPECT_EQ(table_[1].value, "/usr/lib/sendmail");
    EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 2);
    EXPECT_EQ(changed_, 1);
    EXPECT_EQ(table_[0].value, "10");
    EXPECT_EQ(table_[1].value, "/bin/true");
  }
}

// A pipe or a device at server.opts was skipped without a word, though a
// refusal is logged; a file of hundreds of megabytes was read whole, the
// server answering nobody meanwhile. Each is refused, logged once, and
// nothing of it is read; a file at the bound is still read.
TEST_F(ReloadTest, APipeADeviceOrAFilePastTheBoundIsRefusedAndToldOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;
    const char* told;  // in the log; null: read
  } cases[] = {
      {"a pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "could not be read: it is not a plain file"},
      {"a link to an endless device",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "could not be read: it is not a plain file"},
      {"a file one byte past the bound",
       [](const std::string& path) {
         writeFile(path, "writedelay: 10\n");
         ASSERT_EQ(::truncate(path.c_str(), OPTIONS_FILE_MAX + 1), 0);
       },
       "could not be read: it is larger than 1048576 bytes"},
      {"200 MB of nothing",
       [](const std::string& path) {
         writeFile(path, "");
         ASSERT_EQ(::truncate(path.c_str(), 200 << 20), 0);
       },
       "could not be read: it is larger than 1048576 bytes"},
      {"a file at the bound",
       [](const std::string& path) {
         writeFile(path, "writedelay: 10\n" + std::string(OPTIONS_FILE_MAX - 15 - 1, '#') + "\n");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "server.opts";
    c.plant(path);
    table_ = serverLikeTable();
    last_ = FileStamp{};
    auto bytes = std::make_shared<std::int64_t>(0);
    SystemCalls calls;
    calls.read = [bytes](int fd, void* buffer, size_t size) -> ssize_t {
      const ssize_t n = ::read(fd, buffer, size);
      if (n > 0) *bytes += n;
      return n;
    };
    testing::ScopedSystemCalls scoped(calls);
    testing::LogCapture log;
    if (c.told == nullptr) {
      EXPECT_EQ(ReloadOptionsFile(path, table_, &last_, &changed_), 1);
      EXPECT_EQ(table_[0].value, "10");
      continue;
    }
    EXPECT_EQ(ReloadOptionsFile(path, table_, &last_, &changed_), -1);
    EXPECT_EQ(changed_, 0);
    EXPECT_EQ(table_[0].value, "900");
    EXPECT_EQ(*bytes, 0) << "the file was read";
    EXPECT_EQ(ReloadOptionsFile(path, table_, &last_, &changed_), 0);
    const std::string text = log.text();
    EXPECT_EQ(testing::countOf(text, c.told), 1u) << text;
    EXPECT_NE(text.find(path), std::string::npos) << text;
  }
}

TEST_F(ReloadTest, MissingAndEmptyFilesAreNeverRead) {
  EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 0);
  EXPECT_EQ(changed_, 0);
  EXPECT_FALSE(last_.seen());
  writeFile(path_, "");
  setMtime(path_, 1700000000);
  EXPECT_EQ(ReloadOptionsFile(path_, table_, &last_, &changed_), 0);
  EXPECT_EQ(changed_, 0);
  EXPECT_FALSE(last_.seen());
}

TEST(OptionWriteTest, RoundTripThroughAFile) {
  TempDir dir;
  std::string path = dir / "router.opts";
  std::vector<OptionEntry> table = serverLikeTable();
  table[1].value = "mail: with colon \\# and hash";
  ASSERT_EQ(WriteOptionsFile(path, table, 0), 0);
  EXPECT_EQ(readFile(path),
            "writedelay:\t900\nmailer:\tmail: with colon \\# and hash\nnotify:\tFalse\ntitle:\t\n");

  std::vector<OptionEntry> back = serverLikeTable();
  FileStamp last;
  int changed = 0;
  EXPECT_EQ(ReloadOptionsFile(path, back, &last, &changed), 4);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(back[i].value, table[i].value) << back[i].name;
  EXPECT_EQ(back[3].value, "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"router.opts"});
}

TEST(OptionWriteTest, ChangedOnlyWritesTheChangedRows) {
  TempDir dir;
  std::string path = dir / "opts";
  std::vector<OptionEntry> table = serverLikeTable();
  std::string_view text = "notify: True\n";
  ReadOptionsText(&text, table, 1);
  ASSERT_EQ(WriteOptionsFile(path, table, 1), 0);
  EXPECT_EQ(readFile(path), "notify:\tTrue\n");
}

TEST(OptionWriteTest, ReplacingKeepsTheModeOfTheOldFile) {
  TempDir dir;
  std::string path = dir / "opts";
  std::vector<OptionEntry> table = serverLikeTable();
  ASSERT_EQ(WriteOptionsFile(path, table, 0), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a new file is private
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(WriteOptionsFile(path, table, 0), 0);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(OptionWriteTest, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  std::string path = dir / "server.opts";
  const std::string old = "writedelay:\t900\n";
  writeFile(path, old);
  std::vector<OptionEntry> table = serverLikeTable();
  table[1].value = std::string(64 * 1024, 'm');

  // The disk fills up part way through the new file.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int result = WriteOptionsFile(path, table, 0);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(result, -1);
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"server.opts"});  // no new file left behind
}

TEST(OptionWriteTest, FailuresAreReportedAndTouchNothing) {
  TempDir dir;
  std::vector<OptionEntry> table = serverLikeTable();
  // The target is a directory: the rename fails and the new file goes away.
  fs::create_directory(dir / "taken");
  EXPECT_EQ(WriteOptionsFile(dir / "taken", table, 0), -1);
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
  // No directory to write in.
  EXPECT_EQ(WriteOptionsFile(dir / "missing/opts", table, 0), -1);
}

TEST(OptionWriteTest, WriteOptionsEndsTheRecord) {
  std::vector<OptionEntry> table = serverLikeTable();
  std::string text;
  AppendOptions(&text, std::span(table).first(2));
  EXPECT_EQ(text, "writedelay:\t900\nmailer:\t/usr/lib/sendmail\n\n");
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(WriteOptions(stream, std::span(table).first(1)), 0);
  std::rewind(stream);
  char buf[64] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, stream), 17u);
  EXPECT_STREQ(buf, "writedelay:\t900\n\n");
  std::fclose(stream);
}

TEST(OptionWriteTest, WriteOptionsReportsAStreamThatLostAnEarlierWrite) {
  std::vector<OptionEntry> table = serverLikeTable();
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Fails at once; glibc drops the buffer, so the next text fits into it.
  const std::string lost(3 * BUFSIZ, 'x');
  EXPECT_NE(std::fwrite(lost.data(), 1, lost.size(), full), lost.size());
  EXPECT_EQ(WriteOptions(full, std::span(table).first(1)), -1);
  std::fclose(full);
}

// A value holding a line break was written as it was: what followed the break
// read back as a line of its own, setting another row, and an empty line in it
// ended the record early, so the rest read as the next record (a layout's
// header text could forge a layout). A value is now written up to its first
// CR or LF, and every other row reads back as it was.
TEST(OptionWriteTest, AValueNeverWritesALineOfItsOwn) {
  struct Case {
    const char* name;
    const char* value;  // of the title row, the last one
    const char* readBack;
  };
  const Case cases[] = {
      {"a line feed", "evil\nnotify: True", "evil"},
      {"a carriage return and line feed", "evil\r\nnotify: True", "evil"},
      {"a carriage return", "evil\rnotify: True", "evil"},
      {"an empty line", "evil\n\nnotify: True\nwritedelay: 1", "evil"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<OptionEntry> table = serverLikeTable();
    table[3].value = c.value;

    std::string records;
    AppendOptions(&records, table);
    AppendOptions(&records, table);
    std::string_view text = records;
    for (int record = 0; record < 2; ++record) {
      std::vector<OptionEntry> back = serverLikeTable();
      back[0].value = back[2].value = std::nullopt;
      EXPECT_EQ(ReadOptionsText(&text, back, 0), 4) << "record " << record;
      EXPECT_EQ(back[0].value, "900");
      EXPECT_EQ(back[2].value, "False");
      EXPECT_EQ(back[3].value, c.readBack);
    }
    EXPECT_TRUE(text.empty());

    const std::string path = dir / "opts";
    ASSERT_EQ(WriteOptionsFile(path, table, 0), 0);
    std::vector<OptionEntry> back = serverLikeTable();
    FileStamp last;
    int changed = 0;
    EXPECT_EQ(ReloadOptionsFile(path, back, &last, &changed), 4);
    EXPECT_EQ(back[2].value, "False");
    EXPECT_EQ(back[3].value, c.readBack);
  }
}

TEST(ClientOptionsTest, DefaultsThenTextFromTheDatabase) {
  // The defaults, as every program sees them until the text is loaded.
  EXPECT_EQ(getClientOptionInt("checkTime"), 0);
  EXPECT_EQ(getClientOptionBool("limitRecurring"), 0);
  EXPECT_EQ(getClientOptionInt("noSuchOption"), -9999);
  EXPECT_EQ(getClientOptionBool("noSuchOption"), 0);

  EXPECT_EQ(LoadClientOptionsText("checkTime: 30\nrequirePassword: TRUE\nlimitRecurring: yes\n"),
            3);
  EXPECT_EQ(getClientOptionInt("CHECKTIME"), 30);
  EXPECT_EQ(getClientOptionBool("requirePassword"), 1);
  EXPECT_EQ(getClientOptionBool("limitRecurring"), 0);
  EXPECT_EQ(LoadClientOptionsText("checkTime:\nrequirePassword: False\n"), 2);
  EXPECT_EQ(getClientOptionInt("checkTime"), 0);
  EXPECT_EQ(getClientOptionBool("requirePassword"), 0);
}

TEST(ValueParserTest, IsTrue) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"true", 1}, {"TRUE", 1},  {"True", 1},  {"yes", 0},  {"1", 0},
               {"", 0},     {nullptr, 0}, {"true ", 0}, {" true", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(IsTrue(c.text), c.expected);
  }
}

TEST(ValueParserTest, StrToLongAndStrToFloat) {
  struct Case {
    const char* text;
    long asLong;
    float asFloat;
  } cases[] = {
      {"600", 600, 600.0f}, {"  42   ", 42, 42.0f},
      {"-7x", -7, -7.0f},   {"+3", 3, 3.0f},
      {"7.4", 7, 7.4f},     {"abc", 0, 0.0f},
      {"", 0, 0.0f},        {nullptr, 0, 0.0f},
      {"\t12", 12, 12.0f},  {"99999999999999999999999", LONG_MAX, 1e23f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(StrToLong(c.text), c.asLong);
    EXPECT_FLOAT_EQ(StrToFloat(c.text), c.asFloat);
  }
}

TEST(TextRoutineTest, SplitTokens) {
  struct Case {
    const char* text;
    const char* delimiters;
    std::vector<std::string> expected;
  } cases[] = {
      {"a, b,,c", ",", {"a", "b", "c"}},
      {"a, ,b", ",", {"a"}},
      {",,a,", ",", {"a"}},
      {"a ,b\t", ",", {"a ", "b\t"}},  // trailing blanks stay
      {"8,10,12", ",", {"8", "10", "12"}},
      {"x;y z", "; ", {"x", "y", "z"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {nullptr, ",", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(SplitTokens(c.text, c.delimiters), c.expected);
  }
}

TEST(TextRoutineTest, TrimCaseAndFind) {
  struct TrimCase {
    const char* text;
    const char* expected;
  } trims[] = {{"  a b \t", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}};
  for (const TrimCase& c : trims) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strtrim(c.text), c.expected);
  }
  EXPECT_EQ(lowerdup("MiXeD 1"), "mixed 1");
  EXPECT_EQ(upperdup("MiXeD 1"), "MIXED 1");
  const char* text = "hello world";
  EXPECT_EQ(strfind(text, "world"), text + 6);
  EXPECT_EQ(strfind(text, "moon"), nullptr);
  EXPECT_EQ(strfind(text, nullptr), text);
  EXPECT_EQ(strfind(nullptr, "x"), nullptr);
}

}  // namespace
}  // namespace tallro
