/*
 * Checks who may read a popup note, which notes count as unseen for a user, and how the notes of
 * an item are marked, merged and carried over. The fixture sets up one database with four users,
 * and its tests build items in memory, adding note files or a remote server's reply only where the
 * answer depends on them. Whether this process serves the database changes several results, so
 * tests switch that on the same database object. The session identity outlives a single test, so
 * the fixture resets it before and after. The last tests need no database: they cover text
 * wrapping and the writing of a note to a temporary file.
 */
#include "store/popup_note_rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/popup_note_files.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"

namespace tallro {
namespace {

using testing::setOf;

namespace fs = std::filesystem;
using testing::failWith;
using testing::FakeClock;
using testing::ScopedDomains;
using testing::ScopedSystemCalls;
using testing::TempDir;
using testing::writeFile;

// Compares both ways through diffbits, so an extra member fails the check as well as a missing
// one. A plain testbit would only show that a member is there.
bool hasExactly(const UserSet& set, std::initializer_list<int> members) {
  UserSet want = setOf(members);
  return diffbits(&set, &want) == 0;
}

// A database with users ann (0), bob (1), cy (2) and dee (3), current in
// every slot; served by this process when `served`.
class PopupRightsTest : public ::testing::Test {
 protected:
  PopupRightsTest() {
    ResetSessionIdentityForTesting();
    d_ = newdbdom(domains_.path("db/database"));
    initdbdoms(d_);
    // The order of the names fixes the user numbers 0 to 3, and the tests below use bare numbers.
    // Add new users at the end.
    for (const char* name : {"ann", "bob", "cy", "dee"})
      setbit(d_->allUsers.get(), adduserentry(name, name, "", ""));
  }
  // The last row of a table can leave a proxy user set, which would otherwise reach the next test.
  ~PopupRightsTest() override { ResetSessionIdentityForTesting(); }

  // Gives a full path below the database root. It builds only the name, so a test that needs the
  // file must write it.
  std::string note(const std::string& rest) { return d_->root + "/popupnotes/" + rest; }

  ScopedDomains domains_;
  dbdom* d_ = nullptr;
};

TEST_F(PopupRightsTest, ReadingRights) {
  struct Case {
    const char* label;
    // Without an entry there are no recipients to look at. The rows "recipient despite readers"
    // and "recipients need an entry" differ only in this flag, and the answer goes from 1 to 0.
    bool withEntry;
    std::int32_t owner;
    std::initializer_list<int> readers;
    std::initializer_list<int> recipients;
    std::int32_t user;
    bool server;
    // Outside the server the acting user's right is enough: user 2 is no reader of {1}, but with
    // acting user 1 the answer is 1, and with acting user 3 it is 0. In the server the same acting
    // user 1 changes nothing.
    std::int32_t acting;  // proxy user; -1 none
    int expected;
  };
  const Case cases[] = {
      {"no owner, with entry", true, -1, {}, {1}, 1, false, -1, 0},
      {"owner, no readers: anyone", true, 0, {}, {}, 3, false, -1, 1},
      {"owner, no readers: not user -1", true, 0, {}, {}, -1, true, -1, 0},
      {"owner reads", true, 0, {1}, {}, 0, true, -1, 1},
      {"reader reads", true, 0, {1}, {}, 1, true, -1, 1},
      {"outsider in the server", true, 0, {1}, {}, 2, true, 1, 0},
      {"recipient despite readers", true, 0, {1}, {2}, 2, true, -1, 1},
      {"recipients need an entry", false, 0, {1}, {2}, 2, true, -1, 0},
      {"acting user may read", true, 0, {1}, {}, 2, false, 1, 1},
      {"acting user may not read either", true, 0, {1}, {}, 2, false, 3, 0},
      {"acting user is the asker", true, 0, {1}, {}, 2, false, 2, 0},
      {"acting user ignored in the server", true, 0, {1}, {}, 2, true, 1, 0},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the label is what tells which row failed.
    SCOPED_TRACE(c.label);
    d_->kind = c.server ? DBDOM_SERVED : DBDOM_OTHER;
    // Rows with acting -1 set no proxy user, so the one from the row before must be gone first.
    ResetSessionIdentityForTesting();
    if (c.acting >= 0) SetProxyUser(c.acting);
    PopupEntry entry;
    entry.name = "n";
    entry.recipients = setOf(c.recipients);
    UserSet readers = setOf(c.readers);
    EXPECT_EQ(mayReadPopupNote(c.withEntry ? &entry : nullptr, c.owner, &readers, c.user),
              c.expected);
  }
}

TEST_F(PopupRightsTest, UnseenMarks) {
  setserverdb(d_, 1);
  // The header names ann (0) as owner and bob (1) as reader. Rows with an empty recipient set get
  // their answer from these lines.
  writeFile(note("1/2.a00001"), "#O\tann\n#R\tbob\n\nhello\n");
  writeFile(note("1/2.a00002"), "#T\tno owner\n\nx\n");
  struct Case {
    const char* label;
    const char* name;
    std::initializer_list<int> recipients;
    // Separates a recipient set that was emptied from one that never existed. Both rows ask for
    // bob on a00001: with a bit count the answer is 0, without one the header is read and the
    // answer is 1.
    bool recipientCapacityOnly;  // a bit count but no members
    std::initializer_list<int> seen;
    std::int32_t user;
    int expected;
    int readable;  // -1: not asked
  };
  // The rows naming a00009 use a file that this test does not write. Their answers must come from
  // the recipients alone, and the entry must still keep its name.
  const Case cases[] = {
      {"recipient, not seen", "1/2.a00009", {1}, false, {}, 1, 1, 1},
      {"recipient, seen", "1/2.a00009", {1}, false, {1}, 1, 0, 1},
      {"seen, readable not asked", "1/2.a00009", {1}, false, {1}, 1, 0, -1},
      {"not a recipient", "1/2.a00009", {1}, false, {}, 2, 0, 0},
      {"emptied recipients: file not read", "1/2.a00001", {}, true, {}, 1, 0, 0},
      {"reader by header", "1/2.a00001", {}, false, {}, 1, 1, 1},
      {"owner by header, seen", "1/2.a00001", {}, false, {0}, 0, 0, 1},
      {"not a reader", "1/2.a00001", {}, false, {}, 2, 0, 0},
      {"header without owner", "1/2.a00002", {}, false, {}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto item = evnew();
    PopupEntry entry;
    entry.name = note(c.name);
    entry.recipients = setOf(c.recipients);
    // Gives the set room for 16 bits while no bit is set.
    if (c.recipientCapacityOnly) resizebits(&entry.recipients, 16);
    entry.seen = setOf(c.seen);
    item->popups.push_back(entry);
    int readable = 0;
    // A null pointer stands for a caller that does not ask about readability; the unseen answer
    // must be the same either way.
    EXPECT_EQ(popupUnseenFor(item.get(), 0, c.user, c.readable < 0 ? nullptr : &readable),
              c.expected);
    if (c.readable >= 0) {
      EXPECT_EQ(readable, c.readable);
    }
    EXPECT_EQ(item->popups[0].name, note(c.name));  // every note file is present
    readable = 0;
    // The item holds a single note, so the answer for the whole item must equal the one for index
    // 0.
    EXPECT_EQ(hasUnseenPopupNote(item.get(), c.user, &readable), c.expected);
  }
}

TEST_F(PopupRightsTest, OnlyAMissingNoteFileLosesItsEntry) {
  struct Case {
    const char* label;
    bool server;
    // A directory at the note's path exists but cannot be read as a note. It stands for a read
    // error other than a missing file, and such an error must not cost the entry its name.
    bool directoryInPlace;  // something that is not a note file
    bool cleared;
  };
  const Case cases[] = {
      {"missing on the server", true, false, true},
      {"missing outside the server", false, false, false},
      {"unreadable on the server", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    d_->kind = c.server ? DBDOM_SERVED : DBDOM_OTHER;
    std::string name = note("5/6.a00001");
    // Each row starts with nothing at the path, whatever an earlier row left there.
    fs::remove_all(name);
    if (c.directoryInPlace) fs::create_directories(name);
    auto item = evnew();
    popupadd(item.get(), name, -1);
    EXPECT_EQ(popupUnseenFor(item.get(), 0, 1, nullptr), 0);
    EXPECT_EQ(item->popups[0].name.empty(), c.cleared);
  }
}

TEST_F(PopupRightsTest, AClearedEntryMarksItsWeekFileChanged) {
  FakeClock clock(1800000000);
  d_->kind = DBDOM_SERVED;
  std::string name = note("5/6.a00001");
  fs::remove_all(name);
  // Declared before the item, so it is destroyed after it and the item's plain pointer to it stays
  // valid.
  std::unique_ptr<dbf> week = newdbf();
  auto item = evnew();
  item->weekFile = week.get();
  popupadd(item.get(), name, -1);
  EXPECT_EQ(popupUnseenFor(item.get(), 0, 1, nullptr), 0);
  EXPECT_TRUE(item->popups[0].name.empty());
  EXPECT_EQ(week->dirty, 1);
  // The change time comes from the clock, which the fake holds at this value.
  EXPECT_EQ(week->changed, 1800000000);
}

TEST_F(PopupRightsTest, AServerThatCannotBeReachedChangesNothing) {
  RemoteCalls calls;
  calls.isRemoteDom = [](dbdom* d) { return d->host.empty() ? 0 : 1; };
  calls.RemGetPopupNote = [](dbdom*, const std::string&, std::string*, Event*, std::string*) {
    // This is the same error number that a missing file gives. As the failure of the call itself
    // it says nothing about the note, so the entry must stay.
    return -ENOENT;  // transport failure
  };
  testing::FakeRemoteCalls fake(std::move(calls));
  // The fake treats a domain as remote once it has a host, so this line sends the read to
  // RemGetPopupNote.
  setdbdomhost(d_, "calhost:1");
  d_->connected = 1;
  auto item = evnew();
  popupadd(item.get(), note("5/6.a00001"), -1);
  testing::LogCapture log;
  EXPECT_EQ(popupUnseenFor(item.get(), 0, 1, nullptr), 0);
  EXPECT_EQ(item->popups[0].name, note("5/6.a00001"));
  EXPECT_NE(log.text().find("cannot read note"), std::string::npos) << log.text();
}

TEST_F(PopupRightsTest, OtherDatabaseCurrentCountsNothing) {
  auto item = evnew();
  popupadd(item.get(), "n", -1);
  // User 1 is a recipient who has not seen the note, which would normally count as unseen. The 0
  // below therefore comes from the other database being current.
  setbit(&item->popups[0].recipients, 1);
  clearbit(&item->popups[0].seen, 1);
  dbdom* other = newdbdom(domains_.path("other"));
  CurrentDomainScope scope(other);
  EXPECT_EQ(popupUnseenFor(item.get(), 0, 1, nullptr), 0);
}

TEST_F(PopupRightsTest, MarkSeen) {
  setdbdomname(d_, "main");
  auto item = evnew();
  popupadd(item.get(), "a", -1);
  struct Case {
    const char* label;
    const char* name;
    std::int32_t user;
    const char* database;
    int expected;
  };
  // The rows share one item and run in order: "again" returns 0 only because "first time" has
  // already set the mark. The result is 1 only when a mark is newly set.
  const Case cases[] = {
      {"first time", "a", 1, nullptr, 1},   {"again", "a", 1, nullptr, 0},
      {"main named", "a", 2, "main", 1},    {"other database", "a", 3, "other", 0},
      {"no such note", "b", 3, nullptr, 0}, {"no user", "a", -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(popupmarkseen(&item->popups, c.name, c.user, c.database), c.expected);
  }
  // User 3 and user -1 were refused above, so only the two successful calls left a mark.
  EXPECT_TRUE(hasExactly(item->popups[0].seen, {1, 2}));
}

TEST_F(PopupRightsTest, NoteDomain) {
  auto chain = evnew();
  EXPECT_EQ(popupNoteDomain(chain.get(), "n"), d_);  // no database names
  chain->database = "main";
  EXPECT_EQ(popupNoteDomain(chain.get(), "n"), d_);  // main is local
  EXPECT_EQ(popupNoteDomain(chain.get(), nullptr), d_);
}

TEST_F(PopupRightsTest, ReplaceKeepsOtherUsersState) {
  auto stored = evnew();
  popupadd(stored.get(), "kept", -1);
  popupadd(stored.get(), "both", -1);
  setbit(&stored->popups[1].seen, 2);  // another user saw it
  setbit(&stored->popups[1].seen, 1);
  auto fresh = evnew();
  popupadd(fresh.get(), "both", -1);  // acting user 1 did not see it in this version
  popupadd(fresh.get(), "new", 3);
  // The fresh "both" starts without marks and takes 1 and 2 from the stored one. "kept" exists
  // only in the stored item and is appended after the fresh notes, so the count goes from 2 to 3.
  carryPopupSeen(fresh.get(), stored.get(), 3);
  ASSERT_EQ(fresh->popupCount(), 3);
  EXPECT_EQ(fresh->popups[0].name, "both");
  EXPECT_TRUE(hasExactly(fresh->popups[0].seen, {1, 2}));
  EXPECT_TRUE(testbit(&fresh->popups[1].seen, 3));
  EXPECT_EQ(fresh->popups[2].name, "kept");

  // The acting user's own mark comes from the new version.
  auto again = evnew();
  // Passing 3 to popupadd marks the note as seen by that user, and this mark must survive next to
  // the stored {1, 2}.
  popupadd(again.get(), "both", 3);
  carryPopupSeen(again.get(), stored.get(), 3);
  EXPECT_TRUE(hasExactly(again->popups[0].seen, {1, 2, 3}));
}

TEST_F(PopupRightsTest, RecipientsFollowInvitees) {
  auto old = evnew();
  old->invitees = setOf({1, 2});
  auto fresh = evnew();
  fresh->invitees = setOf({1, 3});
  popupadd(fresh.get(), "to all", -1);
  fresh->popups[0].recipients = setOf({1, 2});
  popupadd(fresh.get(), "to one", -1);
  fresh->popups[1].recipients = setOf({2});
  // A note whose recipients equal the old invitees {1, 2} was meant for everybody, so it moves to
  // the new set {1, 3}. The note for {2} alone was addressed on purpose and stays, even though 2
  // is no longer invited.
  updatePopupRecipients(fresh.get(), old.get());
  EXPECT_EQ(diffbits(&fresh->popups[0].recipients, &fresh->invitees), 0);
  EXPECT_TRUE(hasExactly(fresh->popups[1].recipients, {2}));
  // There may be no old item; the call has to cope with null.
  updatePopupRecipients(fresh.get(), nullptr);

  PopupEntry entry;
  entry.name = "to one";
  entry.recipients = setOf({3});
  // Returns 0 when a note of that name was found and 1 when there was none.
  EXPECT_EQ(setPopupRecipients(fresh.get(), entry), 0);
  EXPECT_TRUE(testbit(&fresh->popups[1].recipients, 3));
  entry.name = "absent";
  EXPECT_EQ(setPopupRecipients(fresh.get(), entry), 1);
}

TEST_F(PopupRightsTest, MergeAddsOnlyNewNotes) {
  auto source = evnew();
  for (const char* n : {"a", "b", "c"}) popupadd(source.get(), n, -1);
  auto excluded = evnew();
  popupadd(excluded.get(), "b", -1);
  auto target = evnew();
  popupadd(target.get(), "c", -1);
  // Of a, b and c, b is dropped as excluded and c is already in the target, so only a is added,
  // behind the existing note.
  mergePopupsFrom(target.get(), source.get(), excluded.get());
  ASSERT_EQ(target->popupCount(), 2);
  EXPECT_EQ(target->popups[1].name, "a");
}

TEST_F(PopupRightsTest, ShowListIterators) {
  auto list = newPopupShowList();
  addPopupShowEntry(list.get(), "One - Ann", 1, 0, "n1", "main");
  addPopupShowEntry(list.get(), "Two", 0, 1, nullptr, nullptr);
  std::int32_t unseen = -1;
  EXPECT_STREQ(nextPopupShowTitle(list.get(), &unseen), "One - Ann");
  EXPECT_EQ(unseen, 1);
  // Both iterators advance the same cursor: after one title was fetched, this call yields the
  // second entry, not the first. Its null name and database were stored as empty strings.
  const PopupShowEntry* second = nextPopupShowEntry(list.get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->name, "");
  EXPECT_EQ(second->database, "");
  // Any nonzero value would do; it shows that the count is written even when the list has run out.
  unseen = 7;
  EXPECT_EQ(nextPopupShowTitle(list.get(), &unseen), nullptr);
  EXPECT_EQ(unseen, 0);
  EXPECT_EQ(nextPopupShowEntry(list.get()), nullptr);
  clearPopupShowList(list.get());
  EXPECT_TRUE(list->entries.empty());
  EXPECT_EQ(list->cursor, 0);
}

TEST(WrapTextTest, Forms) {
  const std::string w70(70, 'a');
  const std::string w20(20, 'b');
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  // Lines hold up to 80 columns, and the blank or tab at a break is replaced by the line feed. 70
  // + 1 + 20 makes 91, so that row breaks. After "x" a tab reaches column 8: 72 more letters give
  // exactly 80 and fit, 73 give 81 and break.
  const Case cases[] = {
      {"short", "one two", "one two"},
      {"breaks before a long word", w70 + " " + w20, w70 + "\n" + w20},
      {"line feed restarts the count", w70 + "\n" + w20, w70 + "\n" + w20},
      {"tab counts to column 8", "x\t" + std::string(72, 'c'), "x\t" + std::string(72, 'c')},
      {"tab pushes past 80", "x\t" + std::string(73, 'c'), "x\n" + std::string(73, 'c')},
      {"over-long first word stays", std::string(90, 'd'), std::string(90, 'd')},
      {"last word kept", "a b", "a b"},
      {"trailing blanks kept", "a  ", "a  "},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(wrapText(c.in), c.out);
  }
}

TEST(WriteNoteTempFileTest, MakesANewPrivateFile) {
  TempDir dir;
  std::optional<std::string> path =
      writeNoteTempFile("Lunch at 1/2\nrest", "some text", dir.path());
  ASSERT_TRUE(path.has_value());
  std::string base = fs::path(*path).filename().string();
  // The title's first line has 12 characters, and its blanks, digits and slash each become an
  // underscore. Six more characters follow to make the name unique.
  EXPECT_EQ(base.rfind("Lunch_at____", 0), 0u) << base;
  EXPECT_EQ(base.size(), 12u + 6u);
  EXPECT_EQ(testing::readFile(*path), "some text");
  struct stat st;
  // lstat does not follow a symbolic link, so the mode checked is that of the created path itself.
  // The mask drops the file type bits.
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The same title in the same directory must get a new name while the first file still exists.
  std::optional<std::string> second = writeNoteTempFile("Lunch at 1/2\nrest", "x", dir.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *path);
  EXPECT_FALSE(writeNoteTempFile("t", "x", dir.path() + "/missing").has_value());
}

// A file that cannot be written whole, synced and closed is reported and
// removed: nobody is handed a torn note.
TEST(WriteNoteTempFileTest, AFailedWriteLeavesNothing) {
  const std::vector<testing::WriteFailure> cases = testing::newFileWriteFailures();
  for (const testing::WriteFailure& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each failure, so anything found in it was left by this row.
    TempDir dir;
    SystemCalls calls;
    c.inject(calls);
    std::optional<std::string> path;
    {
      // The injected failures last only for this block. The checks and the removal of the
      // directory then run on the real system calls.
      ScopedSystemCalls scoped(calls);
      path = writeNoteTempFile("Lunch", "some text", dir.path());
    }
    // The message is evaluated only if the check fails, and then the path holds a value, so
    // reading it here is valid.
    EXPECT_FALSE(path.has_value()) << *path;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

}  // namespace
}  // namespace tallro
