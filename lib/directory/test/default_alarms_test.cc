// Default alarms in "alarm.def", locally and through a database's server.
#include "directory/default_alarms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/remote_calls.h"
#include "testsupport/fifo_feeder.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::failWith;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedSystemCalls;
using testing::writeFile;

namespace fs = std::filesystem;

void expectAlarm(const std::optional<AlarmEntry>& got, const AlarmEntry& want) {
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->user, want.user);
  EXPECT_EQ(got->start, want.start);
  EXPECT_EQ(got->freq, want.freq);
  EXPECT_EQ(got->string, want.string);
}

// The database of alice (0), bob (1) and carol (2) under a temporary root.
class DefaultAlarms : public testing::WeekFileTreeTest {
 protected:
  DefaultAlarms() { resetDefaultAlarmsForTesting(); }
  ~DefaultAlarms() override { resetDefaultAlarmsForTesting(); }

  std::string alarmDef() const { return domains_.path("db/database/alarm.def"); }

  // The held record and the cached answer are forgotten: the next question
  // reads the file.
  static void forgetEverything() { resetDefaultAlarmsForTesting(); }

  // The names in the database directory that are not directories.
  std::vector<std::string> databaseFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(domains_.path("db/database")))
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(DefaultAlarms, StoredAlarmsAreWrittenAndReadBack) {
  EXPECT_EQ(alarmDefPath(), alarmDef());
  ASSERT_EQ(PutDefaultAlarm(0, 15, 5, "Coffee"), 0);
  ASSERT_EQ(PutDefaultAlarm(1, 10, 0, ""), 0);
  ASSERT_EQ(PutDefaultAlarm(0, 20, 10, "Tea"), 0);  // replaces alice's
  EXPECT_EQ(readFile(alarmDef()), "\n#A\t20,10\n#E\tTea\n#V\talice\n\n#A\t10,0\n#V\tbob\n");
  struct stat st {};
  ASSERT_EQ(::stat(alarmDef().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(databaseFiles(), std::vector<std::string>{"alarm.def"});

  forgetEverything();
  struct Case {
    std::int32_t user;
    std::optional<AlarmEntry> alarm;
  };
  const Case cases[] = {
      {0, AlarmEntry{0, 20, 10, "Tea"}},
      {1, AlarmEntry{1, 10, 0, ""}},
      {2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    DefaultAlarmAnswer answer = GetDefaultAlarm(db_, c.user);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.alarm.has_value(), c.alarm.has_value());
    if (c.alarm) expectAlarm(answer.alarm, *c.alarm);
  }
  EXPECT_FALSE(lastDefaultAlarmEntry().has_value());  // carol, asked last, has none
  (void)GetDefaultAlarm(db_, 1);
  expectAlarm(lastDefaultAlarmEntry(), {1, 10, 0, ""});
}

TEST_F(DefaultAlarms, TheFirstRecordOfAUserWins) {
  writeFile(alarmDef(),
            "\n#A\t5,5\n#V\tbob\n"
            "\n#A\t9,9\n#E\tlater\n#V\tbob\n"
            "\n#T\tno alarm here\n"
            "\n#A\t7,7\n#V\tnobody\n"
            "\n#A\t1,2\n#E\tmine\n#V\tcarol\n");
  const Event* record = readAlarmDefaults(db_, alarmDef());
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->alarms.size(), 2u);
  expectAlarm(record->alarms[0], {1, 5, 5, ""});
  expectAlarm(record->alarms[1], {2, 1, 2, "mine"});
  EXPECT_EQ(findDefaultAlarmEntry(record, 0), nullptr);
  EXPECT_FALSE(lastDefaultAlarmEntry().has_value());
}

TEST_F(DefaultAlarms, TheFileIsReadAgainWhenItChangesOrWhenAsked) {
  writeFile(alarmDef(), "\n#A\t5,5\n#V\tbob\n");
  const Event* record = readAlarmDefaults(db_, alarmDef());
  ASSERT_EQ(record->alarms.size(), 1u);
  EXPECT_EQ(readAlarmDefaults(db_, alarmDef()), record);  // unchanged: the same record

  // A new users list: the ids of the held record may no longer be right.
  writeFile(alarmDef(), "\n#A\t6,6\n#V\tcarol\n");
  resetAlarmDefaultsStamp();
  record = readAlarmDefaults(db_, alarmDef());
  ASSERT_EQ(record->alarms.size(), 1u);
  EXPECT_EQ(record->alarms[0].user, 2);

  // A file that went away gives no default alarms.
  fs::remove(alarmDef());
  record = readAlarmDefaults(db_, alarmDef());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->alarms.empty());
}

// A store reads the file first, so that an entry another writer added since
// the last read (within the same second, too) is kept.
TEST_F(DefaultAlarms, AStoreKeepsAnotherWritersEntry) {
  writeFile(alarmDef(), "\n#A\t5,5\n#V\tbob\n");
  ASSERT_EQ(readAlarmDefaults(db_, alarmDef())->alarms.size(), 1u);
  writeFile(alarmDef(), "\n#A\t5,5\n#V\tbob\n\n#A\t6,6\n#V\tcarol\n");
  ASSERT_EQ(PutDefaultAlarm(0, 1, 1, "x"), 0);
  EXPECT_EQ(readFile(alarmDef()),
            "\n#A\t5,5\n#V\tbob\n\n#A\t6,6\n#V\tcarol\n\n#A\t1,1\n#E\tx\n#V\talice\n");
}

// A text cannot forge another user's default alarm: it is cut at its first line end.
TEST_F(DefaultAlarms, LineEndsInTheTextCannotForgeEntries) {
  ASSERT_EQ(PutDefaultAlarm(0, 5, 5, "hi\r\n\n#A\t1,1\n#V\tbob"), 0);
  ASSERT_EQ(PutDefaultAlarm(2, 5, 5, "\n#A\t1,1\n#V\tbob"), 0);
  EXPECT_EQ(readFile(alarmDef()), "\n#A\t5,5\n#E\thi\n#V\talice\n\n#A\t5,5\n#V\tcarol\n");
  forgetEverything();
  DefaultAlarmAnswer bob = GetDefaultAlarm(db_, 1);
  EXPECT_EQ(bob.status, 0);
  EXPECT_FALSE(bob.alarm.has_value());
  expectAlarm(GetDefaultAlarm(db_, 0).alarm, {0, 5, 5, "hi"});
}

// A text is kept up to its first NUL, where the file's reader stops: the
// answer before and after a fresh read is the same.
TEST_F(DefaultAlarms, ATextEndsAtItsFirstNul) {
  struct Case {
    const char* name;
    std::string text;
    const char* file;
    const char* kept;
  };
  const Case cases[] = {
      {"inside", std::string("hi\0there", 8), "\n#A\t5,5\n#E\thi\n#V\talice\n", "hi"},
      {"first", std::string("\0hi", 3), "\n#A\t5,5\n#V\talice\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetEverything();
    fs::remove(alarmDef());
    ASSERT_EQ(PutDefaultAlarm(0, 5, 5, c.text), 0);
    EXPECT_EQ(readFile(alarmDef()), c.file);
    expectAlarm(GetDefaultAlarm(db_, 0).alarm, {0, 5, 5, c.kept});
    forgetEverything();
    expectAlarm(GetDefaultAlarm(db_, 0).alarm, {0, 5, 5, c.kept});
  }
}

// A full disk is a reported failure: the old file stays, and so does what the
// process answers.
TEST_F(DefaultAlarms, AFailedWriteKeepsTheOldFileAndAnswer) {
  ASSERT_EQ(PutDefaultAlarm(0, 15, 5, "Coffee"), 0);
  const std::string before = readFile(alarmDef());
  struct Case {
    const char* name;
    SystemCalls calls;
  };
  std::vector<Case> cases(3);
  cases[0].name = "write";
  cases[0].calls.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
  cases[1].name = "fsync";
  cases[1].calls.fsync = [](int) { return failWith(ENOSPC); };
  cases[2].name = "rename";
  cases[2].calls.rename = [](const char*, const char*) { return failWith(EIO); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    int result = 0;
    {
      ScopedSystemCalls failing(c.calls);
      result = PutDefaultAlarm(0, 30, 10, "Lunch");
    }
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.text().find("PutDefaultAlarm: cannot write out tmp file"), std::string::npos);
    EXPECT_EQ(readFile(alarmDef()), before);
    EXPECT_EQ(databaseFiles(), std::vector<std::string>{"alarm.def"});
    expectAlarm(GetDefaultAlarm(db_, 0).alarm, {0, 15, 5, "Coffee"});
  }
}

// A file that is there but cannot be read is never written over with the one
// entry being stored: the other users' alarms would be lost. A FIFO in its
// place (which gives an entry to whoever reads it) is not read either.
TEST_F(DefaultAlarms, AnUnreadableFileIsNotReplaced) {
  struct Case {
    const char* name;
    bool fifo;
    const char* logged;
  };
  const Case cases[] = {
      {"a folder (read fails: EISDIR)", false, "readAlarmDefaults: cannot read"},
      {"a FIFO", true, "readAlarmDefaults: cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetEverything();
    fs::remove_all(alarmDef());
    std::optional<testing::FifoFeeder> fifo;
    if (c.fifo) {
      fifo.emplace(alarmDef(), "#O\tbob\n#A\t30 10 Tea\n\n");
      ASSERT_TRUE(fifo->made());
    } else {
      fs::create_directories(alarmDef());
    }
    LogCapture log;
    EXPECT_EQ(GetDefaultAlarm(db_, 0).status, -1);
    EXPECT_EQ(PutDefaultAlarm(0, 15, 5, "Coffee"), -1);
    EXPECT_EQ(fs::status(alarmDef()).type(),
              c.fifo ? fs::file_type::fifo : fs::file_type::directory);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_FALSE(lastDefaultAlarmEntry().has_value());
  }
}

TEST_F(DefaultAlarms, NoDefaultAlarmForNobody) {
  EXPECT_EQ(PutDefaultAlarm(-1, 15, 5, "x"), -1);
  EXPECT_FALSE(fs::exists(alarmDef()));
}

// A database on another host is asked through its server; an answer is kept
// for the next question about the same user of the same database, a failure
// is reported and never kept.
TEST_F(DefaultAlarms, ARemoteDatabaseAsksItsServer) {
  struct Server {
    int gets = 0;
    RemoteAnswer<std::optional<AlarmEntry>> answer;
    int putResult = 0;
    AlarmList puts;
  } server;
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  calls.RemGetDefaultAlarm = [&](dbdom*, int) {
    ++server.gets;
    return server.answer;
  };
  calls.RemPutDefaultAlarm = [&](dbdom*, const AlarmEntry& entry) {
    server.puts.push_back(entry);
    return server.putResult;
  };
  installRemoteCalls(calls);
  dbdom* far = newdbdom("");
  setdbdomhost(far, "farhost");
  dbdom* other = newdbdom("");
  setdbdomhost(other, "otherhost");
  const auto answered = [](std::optional<AlarmEntry> entry) {
    return RemoteAnswer<std::optional<AlarmEntry>>{RemoteStatus::kAnswered, std::move(entry)};
  };

  struct Case {
    const char* name;
    dbdom* domain;
    std::int32_t user;
    RemoteAnswer<std::optional<AlarmEntry>> server;
    int gets;  // server calls by the question
    int status;
    std::optional<AlarmEntry> alarm;
  };
  const Case cases[] = {
      {"an entry", far, 1, answered(AlarmEntry{1, 20, 10, "x"}), 1, 0, AlarmEntry{1, 20, 10, "x"}},
      {"kept for the same user", far, 1, {}, 0, 0, AlarmEntry{1, 20, 10, "x"}},
      {"not for the user of another database", other, 1, answered(std::nullopt), 1, 0,
       std::nullopt},
      {"an entry without an alarm is the asked user's", far, 2, answered(AlarmEntry{0, 0, 0, ""}),
       1, 0, AlarmEntry{2, 0, 0, ""}},
      {"no answer is a failure", far, 0, {}, 1, -1, std::nullopt},
      {"an entry of another user is no answer to the question", far, 0,
       answered(AlarmEntry{1, 5, 5, ""}), 1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.gets = 0;
    server.answer = c.server;
    DefaultAlarmAnswer got = GetDefaultAlarm(c.domain, c.user);
    EXPECT_EQ(server.gets, c.gets);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.alarm.has_value(), c.alarm.has_value());
    if (c.alarm) expectAlarm(got.alarm, *c.alarm);
  }

  // Storing goes to the server; what it took is the answer from then on, what
  // it refused is not.
  CurrentDomainScope scope(far);
  ASSERT_EQ(PutDefaultAlarm(2, 45, 15, "Walk"), 0);
  ASSERT_EQ(server.puts.size(), 1u);
  expectAlarm(server.puts[0], {2, 45, 15, "Walk"});
  server.gets = 0;
  expectAlarm(GetDefaultAlarm(far, 2).alarm, {2, 45, 15, "Walk"});
  EXPECT_EQ(server.gets, 0);

  // Refused, or sent and never answered (whether it was stored is not known).
  for (const int result : {-1, kChangeUnanswered}) {
    SCOPED_TRACE(result);
    server.putResult = result;
    server.gets = 0;
    EXPECT_EQ(PutDefaultAlarm(2, 50, 5, "Run"), result);
    server.answer = answered(AlarmEntry{2, 45, 15, "Walk"});
    expectAlarm(GetDefaultAlarm(far, 2).alarm, {2, 45, 15, "Walk"});
    EXPECT_EQ(server.gets, 1);
  }
  EXPECT_FALSE(fs::exists(alarmDef()));  // nothing local was written
}

}  // namespace
}  // namespace tallro
