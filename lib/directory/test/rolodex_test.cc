#include "directory/rolodex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/logging.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/name_tables.h"
#include "store/week_file_writing.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text_counts.h"
#include "testsupport/unsynced_names.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;

using testing::failWith;
using testing::FakeClock;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedSystemCalls;
using testing::writeFile;

using Fields = std::vector<std::pair<std::uint32_t, std::string>>;

enum User : int {
  ANN,
  BOB,
  MARY,
  SHORT14,
  LONG16A,
  LONG16B,
  SHARED_LOOKALIKE,
  DOTTED,
  UNDERSCORED
};
const char* const kUsers[] = {"ann",
                              "bob",
                              "Mary Ann O'Neill-Jones",
                              "abcdefghijklmn",
                              "abcdefghijklmnop",
                              "abcdefghijklmnoq",
                              "__SHARED__",
                              "a.b",
                              "a_b"};

std::string roloPath(const std::string& base) { return "db/database/rolo/" + base; }

std::unique_ptr<RolodexCard> card(const Fields& fields, std::uint8_t state = 0,
                                  std::int16_t owner = -1, std::uint32_t stamp = 0x65000000u) {
  std::unique_ptr<RolodexCard> c = newrolo();
  for (const auto& [id, value] : fields) EXPECT_NE(setrolofield(c.get(), id, value), nullptr);
  c->state = state;
  c->owner = owner;
  c->stamp = stamp;
  return c;
}

// A list as text: per card its state, owner, stamp and fields.
std::string describe(const RolodexCard* head) {
  std::string text;
  for (const RolodexCard* c = head->next(); c != head; c = c->next()) {
    text += formatText("P%d O%d B0x%" PRIx32 " [", c->state, c->owner, c->stamp);
    for (const RoloField& field : c->fields)
      text += formatText("%u:", field.id) + field.value + ";";
    text += "]\n";
  }
  return text;
}

// Names of the files in the rolodex directory, sorted.
std::vector<std::string> roloFiles() {
  std::vector<std::string> names;
  if (!fs::exists("db/database/rolo")) return names;
  for (const auto& entry : fs::directory_iterator("db/database/rolo"))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The served database "db/database" in a temporary root that is also the
// working directory, with the users of kUsers and no write delay.
class RolodexTest : public ::testing::Test {
 protected:
  RolodexTest() : cwd_(fs::current_path()) {
    fs::current_path(domains_.root());
    fs::create_directories("db/database/locks");
    d_ = newdbdom("db/database");
    setserverdb(d_, 99);
    initdbdoms(d_);
    for (const char* name : kUsers) setbit(d_->allUsers.get(), adduserentry(name, "", "", ""));
  }
  ~RolodexTest() override {
    freerolodbs(d_);
    fs::current_path(cwd_);
  }

  RolodexCache* entry(int owner) {
    RolodexCache* e = getrolodb(d_, owner, nullptr);
    EXPECT_NE(e, nullptr) << "owner " << owner;
    return e;
  }
  int add(int owner, std::unique_ptr<RolodexCard> c) {
    return changerolo(d_, entry(owner), owner, std::move(c), nullptr);
  }
  // No list cached and no rolodex folder.
  void startEmpty() {
    freerolodbs(d_);
    fs::remove_all("db/database/rolo");
  }
  // The owner's list as a new process reads it from the disk.
  std::string onDisk(int owner) {
    freerolodbs(d_);
    RolodexCache* e = entry(owner);
    return e == nullptr ? "(unreadable)" : describe(e->list.get());
  }

  ScopedDomains domains_;
  std::string cwd_;
  dbdom* d_ = nullptr;
};

TEST_F(RolodexTest, WritesTheFileFormat) {
  ASSERT_EQ(add(ANN, card({{1, "Ann Lee"}, {3, "1 Main St\nSpringfield"}})), 0);
  EXPECT_EQ(readFile(roloPath("ann")),
            "#B\t0x65000000\n"
            "#1:\tAnn Lee\n"
            "#3:\t1 Main St\n"
            "\tSpringfield\n"
            "\n");
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Bob"}}, ROLO_STATE_PUBLIC, BOB, 0x2)), 0);
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Club"}}, 0, ROLO_SHARED_OWNER, 0x3)), 0);
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Never stored"}}, ROLO_STATE_NOT_STORED)), 0);
  EXPECT_EQ(readFile(roloPath("__SHARED__")),
            "#P:\t2\n#O\tbob\n#B\t0x2\n#1:\tBob\n\n"
            "#B\t0x3\n#1:\tClub\n\n");
  struct stat st;
  ASSERT_EQ(::stat(roloPath("ann").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat("db/database/rolo", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RolodexTest, CardsWithEveryPartReadBackAsTheyWereStored) {
  const std::string tricky = "\"quoted\" 'single' #1: not a key\tafter a tab; 100%";
  const std::string lines =
      "line one\n\n#line three starts with a hash\n\tline four led by a tab\n";
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Ann Lee"},
                                         {3, "1 Main St\nSpringfield\n"},
                                         {12, tricky},
                                         {0x80000001u, "high id"},
                                         {2, lines},
                                         {4, "a\rb"}},
                                        ROLO_STATE_PUBLIC, ROLO_SHARED_OWNER, 0x12345678)),
            0);
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Bob"}}, 0, BOB, 0x2)), 0);
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Mary"}}, ROLO_STATE_PUBLIC, MARY, 0x3)), 0);
  const std::string want =
      "P2 O16383 B0x12345678 [1:Ann Lee;3:1 Main St\nSpringfield\n;12:" + tricky +
      ";2147483649:high id;2:" + lines + ";4:a\rb;]\n" +
      "P0 O1 B0x2 [1:Bob;]\n"
      "P2 O2 B0x3 [1:Mary;]\n";
  EXPECT_EQ(describe(entry(ROLO_SHARED_OWNER)->list.get()), want);
  EXPECT_EQ(onDisk(ROLO_SHARED_OWNER), want);
  // Read and written again, the file stays the same.
  const std::string text = readFile(roloPath("__SHARED__"));
  RolodexCache* e = entry(ROLO_SHARED_OWNER);
  ASSERT_EQ(writerololist(d_, e, ROLO_SHARED_OWNER, 1, nullptr), 0);
  EXPECT_EQ(readFile(roloPath("__SHARED__")), text);
}

TEST_F(RolodexTest, ReadsTheFileForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"field of two digits", "#B\t0x1\n#12:\tdozen\n\n", "P0 O0 B0x1 [12:dozen;]\n"},
      {"value of two lines", "#B\t0x1\n#1:\tone\n\ttwo\n\n", "P0 O0 B0x1 [1:one\ntwo\n;]\n"},
      {"state 1 is not loaded", "#P:\t1\n#B\t0x1\n#1:\tgone\n\n#B\t0x2\n#1:\tkept\n\n",
       "P0 O0 B0x2 [1:kept;]\n"},
      {"a card not ended is lost", "#B\t0x1\n#1:\tkept\n\n#B\t0x2\n#1:\tlost\n",
       "P0 O0 B0x1 [1:kept;]\n"},
      {"a value of two lines not ended is lost", "#B\t0x1\n#1:\tlost\n\tmore\n", ""},
      {"head lines carry over empty lines", "\n#P:\t2\n\n#B\t0x5\n\n#1:\tx\n\n",
       "P2 O0 B0x5 [1:x;]\n"},
      {"owner by name", "#O\tbob\n#B\t0x1\n#1:\tx\n\n", "P0 O1 B0x1 [1:x;]\n"},
      {"unknown owner is the file's", "#O\tnobody\n#B\t0x1\n#1:\tx\n\n", "P0 O0 B0x1 [1:x;]\n"},
      {"unknown key ignored", "#Z\tzz\n#B\t0x1\n#1:\tx\n\n", "P0 O0 B0x1 [1:x;]\n"},
      {"carriage returns before line feeds", "#B\t0x1\r\n#1:\ta\r\n\tb\r\n\r\n",
       "P0 O0 B0x1 [1:a\nb\n;]\n"},
      {"a line of any length", "#B\t0x1\n#1:\t" + std::string(10000, 'x') + "\n\n",
       "P0 O0 B0x1 [1:" + std::string(10000, 'x') + ";]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(roloPath("ann"), c.text);
    EXPECT_EQ(onDisk(ANN), c.want);
  }
}

// A card whose owner no user is (the users list marks him '-' or lacks him)
// counts as the file's while it is read, and keeps his name in the file
// through another user's change: his line back, the card is his again.
TEST_F(RolodexTest, ACardOfANameNoUserHasStaysHisThroughAnotherChange) {
  writeFile(roloPath("__SHARED__"), "#P:\t2\n#O\tdave\n#B\t0x1\n#1:\tDave's club\n\n");
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Bob"}}, ROLO_STATE_PUBLIC, BOB, 0x2)), 0);
  EXPECT_EQ(readFile(roloPath("__SHARED__")),
            "#P:\t2\n#O\tbob\n#B\t0x2\n#1:\tBob\n\n"
            "#P:\t2\n#O\tdave\n#B\t0x1\n#1:\tDave's club\n\n");
  const int dave = adduserentry("dave", "", "", "");
  EXPECT_EQ(onDisk(ROLO_SHARED_OWNER),
            "P2 O1 B0x2 [1:Bob;]\nP2 O" + std::to_string(dave) + " B0x1 [1:Dave's club;]\n");
}

// A user taken out whose name a stored item holds has a row that is nobody.
// A shared card its stored version gives him stays his through a change of
// its text, and may be given to another or removed; no card becomes his, not
// even when the caller says the old card was his.
TEST_F(RolodexTest, ACardStoredAsHisStaysChangeableButNoCardBecomesHis) {
  const std::string bobs = "#P:\t2\n#O\tbob\n#B\t0x2\n#1:\tBob's band\n\n";
  const std::string daves = "#P:\t2\n#O\tdave\n#B\t0x1\n#1:\tDave's club\n\n";
  struct Case {
    const char* name;
    Fields old;  // none: a new card
    int oldOwner;
    Fields fields;  // none: the old card removed
    int owner;
    int result;
    std::string file;
  };
  const int dave = -2;  // his row, once entered
  const Case cases[] = {
      {"his card's text changed",
       {{1, "Dave's club"}},
       dave,
       {{1, "Dave's club"}, {2, "Tuesdays"}},
       dave,
       0,
       bobs + "#P:\t2\n#O\tdave\n#B\t0x3\n#1:\tDave's club\n#2:\tTuesdays\n\n"},
      {"his card given to bob",
       {{1, "Dave's club"}},
       dave,
       {{1, "Dave's club"}, {2, "Tuesdays"}},
       BOB,
       0,
       bobs + "#P:\t2\n#O\tbob\n#B\t0x3\n#1:\tDave's club\n#2:\tTuesdays\n\n"},
      {"his card removed", {{1, "Dave's club"}}, dave, {}, -1, 0, bobs},
      {"a new card made his", {}, -1, {{1, "Dave's party"}}, dave, -1, bobs + daves},
      {"bob's card made his",
       {{1, "Bob's band"}},
       BOB,
       {{1, "Bob's band"}, {2, "Fridays"}},
       dave,
       -1,
       bobs + daves},
      {"bob's card said to be his",
       {{1, "Bob's band"}},
       dave,
       {{1, "Bob's band"}, {2, "Fridays"}},
       dave,
       -1,
       bobs + daves},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startEmpty();
    writeFile(roloPath("__SHARED__"), bobs + daves);
    const int row = adduserentry("dave", "", "", "");  // as a week naming him enters him
    ASSERT_FALSE(isListedUserRow(d_, row));
    const auto ownerOf = [row](int owner) { return owner == dave ? row : owner; };
    std::unique_ptr<RolodexCard> old =
        c.old.empty() ? nullptr : card(c.old, ROLO_STATE_PUBLIC, ownerOf(c.oldOwner), 0x1);
    std::unique_ptr<RolodexCard> changed =
        c.fields.empty() ? nullptr : card(c.fields, ROLO_STATE_PUBLIC, ownerOf(c.owner), 0x3);
    EXPECT_EQ(
        changerolo(d_, entry(ROLO_SHARED_OWNER), ROLO_SHARED_OWNER, std::move(changed), old.get()),
        c.result);
    EXPECT_EQ(readFile(roloPath("__SHARED__")), c.file);
  }
}

// A change sent again (its reply lost, or the form sent twice) finds the
// card it made already there: the change is stored, and sending it again
// answers so, also for a card that stays his; nothing is written for him.
TEST_F(RolodexTest, AChangeOfHisCardSentAgainIsAnsweredStored) {
  const std::string bobs = "#P:\t2\n#O\tbob\n#B\t0x2\n#1:\tBob's band\n\n";
  const std::string changed = "#P:\t2\n#O\tdave\n#B\t0x3\n#1:\tDave's club\n#2:\tTuesdays\n\n";
  startEmpty();
  writeFile(roloPath("__SHARED__"), bobs + "#P:\t2\n#O\tdave\n#B\t0x1\n#1:\tDave's club\n\n");
  const int row = adduserentry("dave", "", "", "");  // as a week naming him enters him
  ASSERT_FALSE(isListedUserRow(d_, row));
  LogCapture log;
  for (const char* send : {"sent", "sent again"}) {
    SCOPED_TRACE(send);
    std::unique_ptr<RolodexCard> old = card({{1, "Dave's club"}}, ROLO_STATE_PUBLIC, row, 0x1);
    EXPECT_EQ(changerolo(d_, entry(ROLO_SHARED_OWNER), ROLO_SHARED_OWNER,
                         card({{1, "Dave's club"}, {2, "Tuesdays"}}, ROLO_STATE_PUBLIC, row, 0x3),
                         old.get()),
              0);
    EXPECT_EQ(readFile(roloPath("__SHARED__")), bobs + changed);
  }
  EXPECT_EQ(log.text().find("refused"), std::string::npos) << log.text();
}

TEST_F(RolodexTest, AnUnsortedFileIsWrittenBackSorted) {
  writeFile(roloPath("ann"), "#B\t0x1\n#1:\tcarl\n\n#B\t0x2\n#1:\tAnn\n\n");
  EXPECT_EQ(describe(entry(ANN)->list.get()), "P0 O0 B0x2 [1:Ann;]\nP0 O0 B0x1 [1:carl;]\n");
  EXPECT_EQ(readFile(roloPath("ann")), "#B\t0x2\n#1:\tAnn\n\n#B\t0x1\n#1:\tcarl\n\n");
  EXPECT_EQ(entry(ANN)->dirty, 0);
}

TEST_F(RolodexTest, ChangesReplaceAddAndRemoveCards) {
  ASSERT_EQ(add(ANN, card({{1, "ann"}})), 0);
  ASSERT_EQ(add(ANN, card({{1, "carl"}})), 0);
  ASSERT_EQ(add(ANN, card({{1, "ANN"}})), 0) << "equal under folding, kept after the first";
  ASSERT_EQ(add(ANN, card({{1, "ann"}})), 0) << "a matching card is there: nothing added";
  EXPECT_EQ(onDisk(ANN),
            "P0 O0 B0x65000000 [1:ann;]\nP0 O0 B0x65000000 [1:ANN;]\n"
            "P0 O0 B0x65000000 [1:carl;]\n");

  std::unique_ptr<RolodexCard> old = card({{1, "carl"}});
  ASSERT_EQ(changerolo(d_, entry(ANN), ANN, card({{1, "bob"}}), old.get()), 0);
  EXPECT_EQ(old->fields[0].value, "carl") << "the old card stays the caller's";
  ASSERT_EQ(changerolo(d_, entry(ANN), ANN, nullptr, card({{1, "ANN"}}).get()), 0);
  EXPECT_EQ(onDisk(ANN), "P0 O0 B0x65000000 [1:ann;]\nP0 O0 B0x65000000 [1:bob;]\n");

  EXPECT_EQ(changerolo(d_, entry(ANN), ANN, newrolo(), nullptr), -1) << "a card without fields";
  ASSERT_EQ(changerolo(d_, entry(ANN), ANN, nullptr, card({{1, "ann"}}).get()), 0);
  ASSERT_EQ(changerolo(d_, entry(ANN), ANN, nullptr, card({{1, "bob"}}).get()), 0);
  EXPECT_TRUE(fs::exists(roloPath("ann")));
  EXPECT_EQ(readFile(roloPath("ann")), "") << "an empty list writes an empty file";
}

TEST_F(RolodexTest, ARereadFollowsAnotherWriterButNotADirtyList) {
  ASSERT_EQ(add(ANN, card({{1, "first"}})), 0);
  int unchanged = -1;
  RolodexCache* e = getrolodb(d_, ANN, &unchanged);
  EXPECT_EQ(unchanged, 1);
  // Another writer: the file's change time moves past the entry's stamp.
  e->stamp -= 10;
  writeFile(roloPath("ann"), "#B\t0x1\n#1:\tfrom outside\n\n");
  e = getrolodb(d_, ANN, &unchanged);
  EXPECT_EQ(unchanged, 0);
  EXPECT_EQ(describe(e->list.get()), "P0 O0 B0x1 [1:from outside;]\n");

  // A list with unsaved changes is kept whatever the disk says.
  setwritedelay(d_, 900);
  setdbdombackoff(d_, 1800);
  d_->outsideChangeStamp = static_cast<std::int32_t>(std::time(nullptr)) + 100000;
  ASSERT_EQ(add(ANN, card({{1, "unsaved"}})), 0);
  ASSERT_EQ(e->dirty, 1);
  e->stamp -= 100000;
  writeFile(roloPath("ann"), "#B\t0x1\n#1:\tlater outside\n\n");
  e = getrolodb(d_, ANN, &unchanged);
  EXPECT_EQ(unchanged, 1);
  EXPECT_EQ(describe(e->list.get()),
            "P0 O0 B0x1 [1:from outside;]\nP0 O-1 B0x65000000 [1:unsaved;]\n");
}

// The write-behind: a change is written once the write delay has passed since
// the first unsaved change, or at once when no other process changed the
// database within the back-off time.
TEST_F(RolodexTest, WriteBehindWritesWhenDue) {
  struct Case {
    const char* name;
    std::int32_t delay;
    std::int32_t backoff;
    std::int32_t outsideAgo;  // seconds since another process changed the database
    std::int64_t due;         // seconds after the change at which the file is written
  } cases[] = {
      {"no write delay", 0, 1800, 10, 0},
      {"quiet database", 900, 1800, 1800, 0},
      {"back-off -1", 900, -1, 10, 0},
      {"busy database waits for the delay", 900, 1800, 10, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startEmpty();
    FakeClock clock(std::time(nullptr));
    setwritedelay(d_, c.delay);
    setdbdombackoff(d_, c.backoff);
    d_->outsideChangeStamp = static_cast<std::int32_t>(clock.now() - c.outsideAgo);
    ASSERT_EQ(add(BOB, card({{1, "first"}})), 0);
    clock.advance(c.due / 2);
    ASSERT_EQ(add(BOB, card({{1, "second"}})), 0);
    if (c.due > 0) {
      EXPECT_FALSE(fs::exists(roloPath("bob")));
      clock.set(clock.now() - c.due / 2 + c.due - 1);
      EXPECT_EQ(checkroloflush(d_), 0);
      EXPECT_FALSE(fs::exists(roloPath("bob"))) << "one second early";
      EXPECT_EQ(entry(BOB)->dirty, 1);
      clock.advance(1);
      EXPECT_EQ(checkroloflush(d_), 0);
    }
    EXPECT_EQ(readFile(roloPath("bob")),
              "#B\t0x65000000\n#1:\tfirst\n\n#B\t0x65000000\n#1:\tsecond\n\n");
    EXPECT_EQ(entry(BOB)->dirty, 0);
    EXPECT_EQ(d_->roloFirstDirty, TIME_UNSET);
    EXPECT_EQ(d_->roloLastDirty, TIME_UNSET);
  }
}

// A flush that fails keeps the pending change in the cache, marked dirty, and
// leaves the old file whole; the next flush writes it.
TEST_F(RolodexTest, AFailedFlushKeepsTheListDirtyAndTheOldFile) {
  SystemCalls diskFull;
  diskFull.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
  SystemCalls fsyncFails;
  fsyncFails.fsync = [](int) { return failWith(EIO); };
  SystemCalls noNewFile;
  noNewFile.open = [](const char*, int, mode_t) { return failWith(EACCES); };
  SystemCalls renameFails;
  renameFails.rename = [](const char*, const char*) { return failWith(EROFS); };
  struct Case {
    const char* name;
    const SystemCalls& calls;
  } cases[] = {
      {"disk full", diskFull},
      {"fsync", fsyncFails},
      {"no new file", noNewFile},
      {"rename", renameFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startEmpty();
    setwritedelay(d_, 0);
    ASSERT_EQ(add(ANN, card({{1, "old"}})), 0);
    const std::string before = readFile(roloPath("ann"));
    // Taken into memory, its write waits for the delay.
    setwritedelay(d_, 900);
    setdbdombackoff(d_, 1800);
    d_->outsideChangeStamp = static_cast<std::int32_t>(std::time(nullptr)) + 100000;
    ASSERT_EQ(add(ANN, card({{1, "new"}})), 0);
    LogCapture log;
    {
      ScopedSystemCalls failing(c.calls);
      EXPECT_EQ(flushrolodbs(d_), -1);
      EXPECT_EQ(flushrolodbs(d_), -1) << "the next flush tries again";
    }
    EXPECT_NE(log.text().find("writerololist: unable to write db/database/rolo/ann"),
              std::string::npos);
    EXPECT_EQ(readFile(roloPath("ann")), before);
    EXPECT_EQ(roloFiles(), std::vector<std::string>{"ann"}) << "no new file left beside it";
    RolodexCache* e = findrolodb(d_, ANN);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dirty, 1);
    EXPECT_NE(d_->roloLastDirty, TIME_UNSET);
    EXPECT_EQ(describe(e->list.get()),
              "P0 O-1 B0x65000000 [1:new;]\nP0 O-1 B0x65000000 [1:old;]\n");

    setwritedelay(d_, 0);
    EXPECT_EQ(checkroloflush(d_), 0);
    EXPECT_EQ(e->dirty, 0);
    EXPECT_EQ(d_->roloLastDirty, TIME_UNSET);
    EXPECT_EQ(onDisk(ANN), "P0 O0 B0x65000000 [1:new;]\nP0 O0 B0x65000000 [1:old;]\n");
  }
}

// While every rolodex write fails, each flush tries again: each list's line
// is logged once for the episode, and once every list is written that is
// told once; a new failure starts a new episode, logged again.
TEST_F(RolodexTest, AFailingWriteIsLoggedOncePerEpisodeAndItsEndOnce) {
  SystemCalls diskFull;
  diskFull.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
  const std::string annFails = "writerololist: unable to write db/database/rolo/ann (errno=28)!";
  const std::string bobFails = "writerololist: unable to write db/database/rolo/bob (errno=28)!";
  const char* written = "writerololist: the rolodex lists are written again";
  struct Step {
    const char* name;
    std::vector<int> owners;  // each given a card first
    bool fails;
    int flushes;
    std::size_t annLines, bobLines, writtenLines;
  } const steps[] = {
      {"ann's list fails at every flush", {ANN}, true, 3, 1, 0, 0},
      {"bob's fails too, ann's still", {BOB}, true, 2, 0, 1, 0},
      {"both written", {}, false, 2, 0, 0, 1},
      {"a new episode", {ANN}, true, 3, 1, 0, 0},
      {"written again", {}, false, 1, 0, 0, 1},
  };
  startEmpty();
  setwritedelay(d_, 900);
  setdbdombackoff(d_, 1800);
  d_->outsideChangeStamp = static_cast<std::int32_t>(std::time(nullptr)) + 100000;
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (int owner : s.owners) ASSERT_EQ(add(owner, card({{1, "card " + std::to_string(++n)}})), 0);
    LogCapture log;
    {
      std::optional<ScopedSystemCalls> failing;
      if (s.fails) failing.emplace(diskFull);
      for (int i = 0; i < s.flushes; ++i) EXPECT_EQ(flushrolodbs(d_), s.fails ? -1 : 0);
    }
    EXPECT_EQ(testing::countOf(log.text(), annFails), s.annLines) << log.text();
    EXPECT_EQ(testing::countOf(log.text(), bobFails), s.bobLines) << log.text();
    EXPECT_EQ(testing::countOf(log.text(), written), s.writtenLines) << log.text();
  }
  EXPECT_NE(onDisk(ANN).find("card 3"), std::string::npos);
}

// Every write fails (a full disk). With no write delay a change is answered
// failed and leaves nothing behind: not in the cache, not among the lists a
// stop keeps, not on the disk once writes pass again. With a write delay it
// is taken into memory and answered stored, also when the write that falls
// due within its call fails: it stays pending, is kept by a stop, and is
// written once the disk lets it.
TEST_F(RolodexTest, AChangeAnsweredFailedLeavesNothingAndOneAnsweredStoredIsKept) {
  SystemCalls diskFull;
  diskFull.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
  struct Case {
    const char* name;
    int writeDelay;           // seconds
    std::int32_t outsideAgo;  // seconds since another process changed the database
    bool replace;             // the new card replaces the old one, else is added
    int answer;
  } cases[] = {
      {"no write delay, a card added", 0, 10, false, -1},
      {"no write delay, a card replaced", 0, 10, true, -1},
      {"write delay, its write due at once", 60, 1800, false, 0},
      {"write delay, its write due later", 60, 10, false, 0},
      {"write delay, a card replaced, its write due at once", 60, 1800, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startEmpty();
    setwritedelay(d_, 0);
    ASSERT_EQ(add(ANN, card({{1, "old"}})), 0);
    ASSERT_EQ(add(ANN, card({{1, "other"}})), 0);
    const std::string before = describe(entry(ANN)->list.get());
    FakeClock clock(std::time(nullptr));
    setwritedelay(d_, c.writeDelay);
    setdbdombackoff(d_, 1800);
    d_->outsideChangeStamp = static_cast<std::int32_t>(clock.now() - c.outsideAgo);
    RolodexCache* e = entry(ANN);
    int answer;
    std::vector<UnwrittenRoloList> kept;
    {
      LogCapture log;
      ScopedSystemCalls failing(diskFull);
      std::unique_ptr<RolodexCard> old = card({{1, "old"}});
      answer = changerolo(d_, e, ANN, card({{1, "new"}}), c.replace ? old.get() : nullptr);
      kept = unwrittenrololists(d_);  // what a stop now would keep
    }
    EXPECT_EQ(answer, c.answer);
    const std::string cached = describe(e->list.get());
    const std::string wanted = std::string("P0 O-1 B0x65000000 [1:new;]\n") +
                               (c.replace ? "" : "P0 O-1 B0x65000000 [1:old;]\n") +
                               "P0 O-1 B0x65000000 [1:other;]\n";
    if (answer != 0) {
      EXPECT_EQ(cached, before) << "answered failed, kept in the cache";
      EXPECT_EQ(e->dirty, 0);
      EXPECT_TRUE(kept.empty()) << "answered failed, kept by a stop";
    } else {
      EXPECT_EQ(cached, wanted);
      EXPECT_EQ(e->dirty, 1);
      ASSERT_EQ(kept.size(), 1u) << "answered stored, not kept by a stop";
      EXPECT_NE(kept.front().text.find("#1:\tnew\n"), std::string::npos) << kept.front().text;
    }
    EXPECT_EQ(flushrolodbs(d_), 0);
    const std::string stored = onDisk(ANN);
    EXPECT_EQ(stored.find("[1:new;]") != std::string::npos, answer == 0) << stored;
    EXPECT_EQ(stored.find("[1:old;]") != std::string::npos, answer != 0 || !c.replace) << stored;
  }
  setwritedelay(d_, 0);
}

// The first card makes the rolodex folder: it is synced into its parent
// before the card is answered stored, so a power cut that takes back every
// name not synced in its folder keeps the card.
TEST_F(RolodexTest, TheFirstCardOutlivesAPowerCut) {
  ASSERT_FALSE(fs::exists("db/database/rolo"));
  testing::UnsyncedNames names;
  int added;
  {
    ScopedSystemCalls scoped(names.calls());
    added = add(ANN, card({{1, "first"}}));
  }
  names.crash();
  ASSERT_EQ(added, 0);
  EXPECT_EQ(readFile(roloPath("ann")), "#B\t0x65000000\n#1:\tfirst\n\n")
      << "answered stored, lost at a power cut";
}

// A folder sync that fails after a list's rename leaves unknown whether a
// power cut keeps the list: the program is told, and its stop keeps the text
// of every list still unwritten. The list of that write is one of them, with
// or without a write delay.
TEST_F(RolodexTest, AListWhoseFolderSyncFailedIsUnwrittenWhenTheProgramIsTold) {
  struct Case {
    const char* name;
    int writeDelay;  // seconds
  } cases[] = {{"no write delay", 0}, {"write-behind", 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startEmpty();
    setwritedelay(d_, c.writeDelay);
    ASSERT_EQ(add(ANN, card({{1, "old"}})), 0);
    ASSERT_EQ(flushrolodbs(d_), 0);
    // The unwritten lists when the program was first told: a real program
    // stops there, this hook returns and the write is tried again.
    std::optional<std::vector<std::string>> told;
    ProgramHooks hooks = libraryDefaultHooks();
    hooks.onFileUnsynced = [&](const std::string&) {
      if (told) return;
      told.emplace();
      for (const UnwrittenRoloList& list : unwrittenrololists(d_)) told->push_back(list.text);
    };
    testing::ScopedHooks scopedHooks(hooks);
    LogCapture log;
    {
      ScopedSystemCalls failing(testing::failingFolderSyncs());
      add(ANN, card({{1, "new"}}));
      flushrolodbs(d_);
    }
    ASSERT_TRUE(told.has_value()) << "the program was told";
    ASSERT_EQ(told->size(), 1u) << "the list is unwritten";
    EXPECT_NE(told->front().find("#1:\tnew\n"), std::string::npos) << told->front();
  }
  setwritedelay(d_, 0);
}

TEST_F(RolodexTest, EveryOwnerHasAFileOfItsOwn) {
  struct Case {
    int owner;
    const char* file;
    const char* oldFile;  // "" when there is no old name to read
  } cases[] = {
      {ANN, "ann", ""},
      {MARY, "Mary%20Ann%20O%27Neill%2DJones", "Mary_Ann_O_Nei"},
      {SHORT14, "abcdefghijklmn", ""},
      // Their cut name is the file of the user "abcdefghijklmn".
      {LONG16A, "abcdefghijklmnop", ""},
      {LONG16B, "abcdefghijklmnoq", ""},
      {SHARED_LOOKALIKE, "%5F%5FSHARED%5F%5F", ""},
      {DOTTED, "a%2Eb", "a_b"},
      {UNDERSCORED, "a%5Fb", "a_b"},
      {ROLO_SHARED_OWNER, "__SHARED__", ""},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(rolofilename(c.owner), roloPath(c.file));
    EXPECT_EQ(rolooldfilename(c.owner), *c.oldFile ? roloPath(c.oldFile) : "");
    ASSERT_EQ(add(c.owner, card({{1, c.file}})), 0);
    files.push_back(c.file);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(roloFiles(), files);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(readFile(roloPath(c.file)), std::string("#B\t0x65000000\n#1:\t") + c.file + "\n\n");
  }
  EXPECT_EQ(rolofilename(4000), "") << "an owner the database does not know";
  EXPECT_EQ(getrolodb(d_, 4000, nullptr), nullptr);
  EXPECT_EQ(getrolodb(d_, -1, nullptr), nullptr);
}

TEST_F(RolodexTest, TheOldCutNameIsReadOnceAndTheCardsMoveToTheNewName) {
  const std::string old = roloPath("Mary_Ann_O_Nei");
  writeFile(old, "#B\t0x1\n#1:\tkept from before\n\n");
  writeFile(roloPath("__SHARED__"), "#P:\t2\n#B\t0x1\n#1:\tshared card\n\n");
  EXPECT_EQ(describe(entry(MARY)->list.get()), "P0 O2 B0x1 [1:kept from before;]\n");
  EXPECT_EQ(readFile(roloPath("Mary%20Ann%20O%27Neill%2DJones")),
            "#B\t0x1\n#1:\tkept from before\n\n");
  EXPECT_EQ(readFile(old), "#B\t0x1\n#1:\tkept from before\n\n") << "the old file stays";

  writeFile(old, "#B\t0x1\n#1:\tchanged under the old name\n\n");
  EXPECT_EQ(onDisk(MARY), "P0 O2 B0x1 [1:kept from before;]\n");
  EXPECT_EQ(onDisk(SHARED_LOOKALIKE), "") << "the shared file is nobody's old file";
  ASSERT_EQ(add(SHORT14, card({{1, "short"}})), 0);
  EXPECT_EQ(onDisk(LONG16A), "") << "another user's file is nobody's old file";
}

TEST_F(RolodexTest, CloseWritesAndDropsWhatItCouldWrite) {
  setwritedelay(d_, 900);
  setdbdombackoff(d_, 1800);
  d_->outsideChangeStamp = static_cast<std::int32_t>(std::time(nullptr)) + 100000;
  ASSERT_EQ(add(ANN, card({{1, "ann's"}})), 0);
  ASSERT_EQ(add(BOB, card({{1, "bob's"}})), 0);
  EXPECT_EQ(roloFiles(), std::vector<std::string>{});
  {
    // Bob's file cannot be replaced: it is a directory.
    fs::create_directories(roloPath("bob") + "/x");
    LogCapture log;
    EXPECT_EQ(closerolodbs(d_), -1);
  }
  EXPECT_EQ(findrolodb(d_, ANN), nullptr);
  ASSERT_NE(findrolodb(d_, BOB), nullptr) << "kept with its unsaved change";
  EXPECT_EQ(findrolodb(d_, BOB)->dirty, 1);
  EXPECT_EQ(readFile(roloPath("ann")), "#B\t0x65000000\n#1:\tann's\n\n");
  fs::remove_all(roloPath("bob"));
  EXPECT_EQ(droprolodb(d_, BOB), 0) << "written before it is dropped";
  EXPECT_EQ(findrolodb(d_, BOB), nullptr);
  EXPECT_EQ(readFile(roloPath("bob")), "#B\t0x65000000\n#1:\tbob's\n\n");

  ASSERT_EQ(add(ANN, card({{1, "more"}})), 0);
  ASSERT_EQ(flushAndClearCache(d_, 0), 0);
  EXPECT_EQ(d_->roloFirst, nullptr) << "a cache clear writes and drops the rolodex lists";
  EXPECT_EQ(onDisk(ANN), "P0 O0 B0x65000000 [1:ann's;]\nP0 O0 B0x65000000 [1:more;]\n");
}

TEST_F(RolodexTest, MergedViewOfAUser) {
  ASSERT_EQ(add(ANN, card({{1, "Dan"}}, 0, ANN)), 0);
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Cid"}}, ROLO_STATE_PUBLIC, ROLO_SHARED_OWNER)), 0);
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Bob"}}, 0, ANN)), 0);
  ASSERT_EQ(add(ROLO_SHARED_OWNER, card({{1, "Eve"}}, 0, BOB)), 0);
  RoloList view = newrololist();
  auto names = [&view] {
    std::string text;
    for (RolodexCard* c = view->next(ROLO_VIEW_LINK); c != view.get(); c = c->next(ROLO_VIEW_LINK))
      text += c->fields[0].value + " ";
    return text;
  };
  ASSERT_EQ(mergedrololist(d_, view.get(), ANN, 1), view.get());
  EXPECT_EQ(names(), "Cid Dan ");
  ASSERT_EQ(mergedrololist(d_, view.get(), ANN, 0), view.get());
  EXPECT_EQ(names(), "Bob Dan ");
}

TEST_F(RolodexTest, TheLockPathIsRemovedAtExit) {
  resetRoloLockForTesting();
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    lockrolo(d_);
    unlockrolo(d_);
    // The lock primitives make no file; stand one in for a real lock.
    std::FILE* lock = std::fopen("db/database/locks/rololock", "w");
    if (lock == nullptr) _exit(2);
    std::fclose(lock);
    cleanexit();
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists("db/database/locks/rololock"));
}

// A database served by another process: the list comes from its server, and
// a failed request is a failure, never an empty list.
TEST(RolodexRemote, ReadsAndChangesThroughTheServer) {
  struct Server {
    int reads = 0;
    bool answer = true;
    int failure = -1;  // a change's result while there is no answer
    std::int32_t stampSeen = 0;
    std::int32_t stamp = 100;
    std::string cardsSent;
  } server;
  RemoteCalls calls;
  calls.RemReadRoloFile = [&server](dbdom*, int, RolodexCard* current,
                                    std::int32_t* stamp) -> RolodexCard* {
    ++server.reads;
    server.stampSeen = *stamp;
    if (!server.answer) return nullptr;
    if (current != nullptr && *stamp == server.stamp) return current;
    RoloList list = newrololist();
    roloappend(list.get(), card({{1, "from the server"}}));
    *stamp = server.stamp;
    return list.release();
  };
  calls.RemChangeRoloList = [&server](dbdom* d, int owner, RolodexCard* newCard,
                                      RolodexCard* oldCard) {
    if (!server.answer) return server.failure;
    server.cardsSent = (newCard ? newCard->fields[0].value : "-") + "/" +
                       (oldCard ? oldCard->fields[0].value : "-");
    setrolostamp(d, owner, ++server.stamp);
    return 0;
  };
  ScopedDomains domains(calls);
  dbdom* d = newdbdom("");
  setdbdomhost(d, "far");

  RolodexCache* e = getrolodb(d, 0, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(describe(e->list.get()), "P0 O-1 B0x65000000 [1:from the server;]\n");
  EXPECT_EQ(e->stamp, 100);

  server.answer = false;
  EXPECT_EQ(getrolodb(d, 0, nullptr), nullptr);
  EXPECT_EQ(describe(e->list.get()), "P0 O-1 B0x65000000 [1:from the server;]\n")
      << "the cached list is not replaced by an empty one";
  // Refused, or sent and never answered: whether the server stored it is
  // not known, and the caller is told so.
  for (const int failure : {-1, kChangeUnanswered}) {
    SCOPED_TRACE(failure);
    server.answer = false;
    server.failure = failure;
    EXPECT_EQ(changerolo(d, e, 0, card({{1, "lost"}}), nullptr), failure);
    server.answer = true;
    ASSERT_NE(getrolodb(d, 0, nullptr), nullptr);
    EXPECT_EQ(server.stampSeen, TIME_UNSET) << "after a failed change the list is asked for again";
    EXPECT_EQ(describe(e->list.get()), "P0 O-1 B0x65000000 [1:from the server;]\n");
  }

  std::unique_ptr<RolodexCard> old = card({{1, "from the server"}});
  EXPECT_EQ(changerolo(d, e, 0, card({{1, "new"}}), old.get()), 0);
  EXPECT_EQ(server.cardsSent, "new/from the server");
  EXPECT_EQ(e->stamp, 101);
  EXPECT_EQ(describe(e->list.get()), "P0 O-1 B0x65000000 [1:new;]\n");
  freerolodbs(d);
}

}  // namespace
}  // namespace tallro
