#include "store/popup_note_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/file_routines.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "store/week_layout.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/fifo_feeder.h"
#include "testsupport/pending_stop.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/unsynced_names.h"

namespace tallro {
namespace {

namespace fs = std::filesystem;
using testing::failWith;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedDomains;
using testing::ScopedSystemCalls;
using testing::writeFile;

// The server's own database with users ann (0), bob (1) and cy (2).
class PopupNotesTest : public ::testing::Test {
 protected:
  PopupNotesTest() {
    d_ = newdbdom(domains_.path("db/database"));
    setserverdb(d_, 1);
    initdbdoms(d_);
    for (const char* name : {"ann", "bob", "cy"})
      setbit(d_->allUsers.get(), adduserentry(name, name, "", ""));
    fs::create_directories(d_->root);
  }

  std::string note(const std::string& rest) { return d_->root + "/popupnotes/" + rest; }
  // Names this database "main" and adds a database "other" with users zed (0)
  // and yan (1), whose rows mean ann and bob here.
  dbdom* addOther() {
    setdbdomname(d_, "main");
    dbdom* other = newdbdom(domains_.path("other"));
    setdbdomname(other, "other");
    CurrentDomainScope scope(other);
    for (const char* name : {"zed", "yan"})
      setbit(other->allUsers.get(), adduserentry(name, name, "", ""));
    return other;
  }
  // A note file as newPopupNoteName leaves it: present and empty.
  std::string fresh(const std::string& rest) {
    writeFile(note(rest), "");
    return note(rest);
  }

  ScopedDomains domains_;
  dbdom* d_ = nullptr;
};

std::unique_ptr<Event> header(std::int32_t owner, std::initializer_list<int> readers) {
  std::unique_ptr<Event> h = evnew();
  h->owner = owner;
  for (int r : readers) setbit(&h->readers, r);
  return h;
}

TEST_F(PopupNotesTest, WrittenNoteReadsBack) {
  std::string name = fresh("3A/5F2.a12345");
  auto h = header(0, {1});
  ASSERT_EQ(putPopupNote(name, "Lunch", h.get(), "Bring food", 0), 0);
  EXPECT_EQ(readFile(name), "#T\tLunch\n#O\tann\n#R\tbob\n\nBring food\n");
  struct stat st;
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string title;
  std::string text;
  std::int64_t length = -1;
  auto back = evnew();
  ASSERT_EQ(getPopupNote(name, &title, back.get(), &text, &length, 0), 0);
  EXPECT_EQ(title, "Lunch");
  EXPECT_EQ(back->owner, 0);
  EXPECT_EQ(diffbits(&back->readers, &h->readers), 0);
  EXPECT_EQ(text, "Bring food\n");
  EXPECT_EQ(length, 11);
}

TEST_F(PopupNotesTest, HeaderRecordsOfOtherDatabasesUseTheirOwnNames) {
  setdbdomname(d_, "main");
  dbdom* other = newdbdom(domains_.path("other"));
  setdbdomname(other, "other");
  {
    CurrentDomainScope scope(other);
    adduserentry("zed", "zed", "", "");  // 0 there, ann here
  }
  auto h = header(0, {1});
  h->database = "main";
  auto second = evnew();
  second->database = "other";
  setbit(&second->readers, 0);
  auto third = evnew();
  third->database = "gone";  // unknown: ends the header
  setbit(&third->readers, 2);
  second->nextCopy = std::move(third);
  h->nextCopy = std::move(second);

  std::string name = fresh("1/2.a00001");
  ASSERT_EQ(putPopupNote(name, "T", h.get(), "x", 0), 0);
  EXPECT_EQ(readFile(name), "#T\tT\n#J\tmain\n#O\tann\n#R\tbob\n#J\tother\n#R\tzed\n\nx\n");
  EXPECT_EQ(curdbdom(), d_);

  auto back = evnew();
  ASSERT_EQ(getPopupNote(name, nullptr, back.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(curdbdom(), d_);
  EXPECT_EQ(back->database, "main");
  EXPECT_EQ(back->owner, 0);
  EXPECT_TRUE(testbit(&back->readers, 1));
  ASSERT_NE(back->nextCopy, nullptr);
  EXPECT_EQ(back->nextCopy->database, "other");
  EXPECT_EQ(back->nextCopy->id, back->id);
  EXPECT_TRUE(testbit(&back->nextCopy->readers, 0));
  EXPECT_EQ(countbits(&back->nextCopy->readers), 1);
  EXPECT_EQ(back->nextCopy->nextCopy, nullptr);
}

// Each header record's names are read in the database its J line names, as
// they were written, so a note read and written back is the same file.
TEST_F(PopupNotesTest, NoteReadAndWrittenBackIsUnchanged) {
  addOther();
  struct Case {
    const char* label;
    const char* file;
  };
  const Case cases[] = {
      {"first record in another database",
       "#T\tT\n#J\tother\n#O\tyan\n#R\tzed\n#J\tmain\n#R\tbob,cy\n\nx\n"},
      {"all users of another database", "#J\tother\n#O\tzed\n#R\t__ALL__\n#C\tyan\n\nx\n"},
      {"first record names an unknown database", "#T\tT\n#J\tgone\n#O\tann\n#R\tbob\n\nx\n"},
      {"database line alone", "#J\tother\n\nx\n"},
      {"no database lines", "#T\tT\n#O\tcy\n#R\tann,bob\n#C\tann\n\nsome\ntext\n"},
  };
  std::string name = note("1/2.a00001");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(name, c.file);
    std::string title;
    std::string text;
    auto back = evnew();
    ASSERT_EQ(getPopupNote(name, &title, back.get(), &text, nullptr, 0), 0);
    EXPECT_EQ(curdbdom(), d_);
    ASSERT_EQ(putPopupNote(name, title.c_str(), back.get(), text.c_str(), 0), 0);
    EXPECT_EQ(curdbdom(), d_);
    EXPECT_EQ(readFile(name), c.file);
  }

  // The first record's owner and readers are those of its own database.
  writeFile(name, cases[0].file);
  auto back = evnew();
  ASSERT_EQ(getPopupNote(name, nullptr, back.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(back->database, "other");
  EXPECT_EQ(back->owner, 1);
  EXPECT_TRUE(testbit(&back->readers, 0));
  EXPECT_EQ(countbits(&back->readers), 1);
  ASSERT_NE(back->nextCopy, nullptr);
  EXPECT_EQ(back->nextCopy->database, "main");
  EXPECT_EQ(countbits(&back->nextCopy->readers), 2);
}

// A user with no row in his record's database has no name the reader could
// take back: he is left out of the header (and logged), never named "(null)".
TEST_F(PopupNotesTest, UsersUnknownInTheirDatabaseAreLeftOut) {
  addOther();
  auto h = header(5, {0, 7});  // 5 and 7: no rows in "other"
  h->database = "other";
  setbit(&h->changers, 9);
  auto second = header(-1, {1, 2, 12});  // 12: no row in "main"
  second->database = "main";
  h->nextCopy = std::move(second);

  std::string name = fresh("1/2.a00001");
  const std::string want = "#T\tT\n#J\tother\n#R\tzed\n#J\tmain\n#R\tbob,cy\n\nx\n";
  {
    LogCapture log;
    ASSERT_EQ(putPopupNote(name, "T", h.get(), "x", 0), 0);
    EXPECT_NE(log.text().find(name), std::string::npos) << log.text();
  }
  EXPECT_EQ(readFile(name), want);

  auto back = evnew();
  ASSERT_EQ(getPopupNote(name, nullptr, back.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(back->owner, -1);
  UserSet known;
  setbit(&known, 0);
  EXPECT_EQ(diffbits(&back->readers, &known), 0);
  EXPECT_EQ(countbits(&back->changers), 0);
  ASSERT_NE(back->nextCopy, nullptr);
  UserSet knownHere;
  setbit(&knownHere, 1);
  setbit(&knownHere, 2);
  EXPECT_EQ(diffbits(&back->nextCopy->readers, &knownHere), 0);
  ASSERT_EQ(putPopupNote(name, "T", back.get(), "x", 0), 0);
  EXPECT_EQ(readFile(name), want);

  // An owner without a row, and nothing else: no header line and no blank line.
  auto lone = header(9, {});
  ASSERT_EQ(putPopupNote(name, "T", lone.get(), "x", 0), 0);
  EXPECT_EQ(readFile(name), "#T\tT\n\nx\n");
}

// A user the list marks '-' or lacks has no row: the owner, reader and
// changer lines that name him stay in the note when another user writes it
// (the header read back has no place for him), and he has them again once
// his line is back. The record of another database reads as it does.
TEST_F(PopupNotesTest, ANameNoUserHasStaysInTheNoteWrittenOver) {
  addOther();
  struct Case {
    const char* what;
    const char* file;
    const char* written;  // by ann, who changed the text
  };
  const Case cases[] = {
      {"his note", "#T\tT\n#O\tdave\n#R\tann\n\nx\n", "#T\tT\n#O\tdave\n#R\tann\n\ny\n"},
      {"a reader and a changer", "#T\tT\n#O\tann\n#R\tbob,dave\n#C\tdave,cy\n\nx\n",
       "#T\tT\n#O\tann\n#R\tbob\n#R\tdave\n#C\tcy\n#C\tdave\n\ny\n"},
      {"named in the first record's database",
       "#T\tT\n#J\tother\n#O\tzed\n#R\tdave\n#J\tmain\n#R\tbob,dave\n\nx\n",
       "#T\tT\n#J\tother\n#O\tzed\n#R\tdave\n#J\tmain\n#R\tbob\n\ny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = note("1/2.a00001");
    writeFile(name, c.file);
    std::string title;
    auto read = evnew();
    ASSERT_EQ(getPopupNote(name, &title, read.get(), nullptr, nullptr, 0), 0);
    ASSERT_EQ(putPopupNote(name, title.c_str(), read.get(), "y", 0), 0);
    EXPECT_EQ(readFile(name), c.written);
  }
  // His line back: the note is his again, and he reads and changes it.
  const std::string name = note("1/2.a00001");
  writeFile(name, "#T\tT\n#O\tdave\n#R\tann,dave\n#C\tdave\n\nx\n");
  auto read = evnew();
  ASSERT_EQ(getPopupNote(name, nullptr, read.get(), nullptr, nullptr, 0), 0);
  ASSERT_EQ(putPopupNote(name, "T", read.get(), "y", 0), 0);
  const int dave = adduserentry("dave", "dave", "", "");
  setbit(d_->allUsers.get(), dave);
  auto back = evnew();
  ASSERT_EQ(getPopupNote(name, nullptr, back.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(back->owner, dave);
  EXPECT_TRUE(testbit(&back->readers, dave));
  EXPECT_TRUE(testbit(&back->changers, dave));
}

// A user taken out whom a stored item names has a row past the listed users,
// as a group has: a header that makes that row a note's owner, or makes a
// group a reader or changer, where the file does not hold it there is
// refused and logged, the file left as it was. Where the file holds it, it
// stays, written once, whether the header names it there or not; a later
// record leaves a group out. A user taken out reads and changes a note as he
// does its item.
TEST_F(PopupNotesTest, NothingIsWrittenForARowThatIsNobodys) {
  const std::int32_t dave = storeduserid("dave");
  const std::int32_t group = adduserentry("All", "", "", "");
  setbit(d_->groupNames.get(), group);
  ASSERT_GE(dave, 3);
  struct Case {
    const char* what;
    const char* file;
    std::int32_t owner;
    std::vector<int> readers, changers;
    const char* written;  // null: refused, the file as it was
  };
  const Case cases[] = {
      {"a note made his", "", dave, {}, {}, nullptr},
      {"the group's note", "", group, {0}, {}, nullptr},
      {"a group as changer", "#T\tT\n#O\tann\n\nx\n", 0, {}, {group}, nullptr},
      {"a group as reader where it changes",
       "#T\tT\n#O\tann\n#C\tAll\n\nx\n",
       0,
       {group},
       {group},
       nullptr},
      {"his note where it was",
       "#T\tT\n#O\tdave\n#R\tann\n\nx\n",
       dave,
       {0},
       {},
       "#T\tT\n#O\tdave\n#R\tann\n\ny\n"},
      {"a group where it was",
       "#T\tT\n#O\tann\n#R\tann,All\n\nx\n",
       0,
       {0, group},
       {},
       "#T\tT\n#O\tann\n#R\tann\n#R\tAll\n\ny\n"},
      {"a group left out by the header",
       "#T\tT\n#O\tann\n#R\tann,All\n\nx\n",
       0,
       {0},
       {},
       "#T\tT\n#O\tann\n#R\tann\n#R\tAll\n\ny\n"},
      {"he reads and changes",
       "#T\tT\n#O\tann\n\nx\n",
       0,
       {1, dave},
       {dave},
       "#T\tT\n#O\tann\n#R\tbob,dave\n#C\tdave\n\ny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = note("1/2.a00001");
    writeFile(name, c.file);
    auto h = header(c.owner, {});
    for (int r : c.readers) setbit(&h->readers, r);
    for (int r : c.changers) setbit(&h->changers, r);
    LogCapture log;
    EXPECT_EQ(putPopupNote(name, "T", h.get(), "y", 0), c.written != nullptr ? 0 : -1);
    EXPECT_EQ(readFile(name), c.written != nullptr ? c.written : c.file);
    EXPECT_EQ(log.text().find("refused") != std::string::npos, c.written == nullptr) << log.text();
  }
  // A later record of this database leaves a group out.
  addOther();
  auto h = header(0, {0});
  h->database = "other";
  auto second = header(-1, {1, group});
  second->database = "main";
  h->nextCopy = std::move(second);
  const std::string name = fresh("1/2.a00002");
  ASSERT_EQ(putPopupNote(name, "T", h.get(), "x", 0), 0);
  EXPECT_EQ(readFile(name), "#T\tT\n#J\tother\n#O\tzed\n#R\tzed\n#J\tmain\n#R\tbob\n\nx\n");
}

// The reader gives the lines after a J line to that J line's record; a later
// record with no known database has none, so the header ends before it.
TEST_F(PopupNotesTest, LaterRecordWithoutDatabaseEndsTheHeader) {
  addOther();
  auto h = header(0, {});
  h->database = "main";
  auto second = header(-1, {2});
  h->nextCopy = std::move(second);
  std::string name = fresh("1/2.a00001");
  ASSERT_EQ(putPopupNote(name, "T", h.get(), "x", 0), 0);
  EXPECT_EQ(readFile(name), "#T\tT\n#J\tmain\n#O\tann\n\nx\n");
}

// A note that cannot be written whole keeps its old file, leaves no new file
// beside it, and the writer says so.
TEST_F(PopupNotesTest, AFailedWriteLeavesTheOldNoteWhole) {
  std::vector<testing::WriteFailure> cases = testing::newFileWriteFailures();
  cases.push_back({"rename fails", [](SystemCalls& s) {
                     s.rename = [](const char*, const char*) { return failWith(EXDEV); };
                   }});
  std::string name = note("1/2.a00001");
  auto h = header(0, {1});
  for (const testing::WriteFailure& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(name, "#T\tOld\n\nold text\n");
    SystemCalls calls;
    c.inject(calls);
    int result;
    {
      ScopedSystemCalls scoped(calls);
      result = putPopupNote(name, "New", h.get(), "a new text that must not be torn", 0);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(readFile(name), "#T\tOld\n\nold text\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(note("1")), fs::directory_iterator()), 1);
  }
}

// A note file that is there but cannot be read is never written over, with a
// header or without: what it holds is not known. The call fails and the file
// stays as it was, with nothing new beside it.
TEST_F(PopupNotesTest, ANoteThatCannotBeReadIsNotWrittenOver) {
  struct Case {
    const char* name;
    int openError;    // 0: the file opens
    bool folderLink;  // a link to a folder in the note's place (read gives EISDIR)
    bool withHeader;
    bool fifo = false;  // a FIFO in its place, which gives a note to whoever reads it
    bool huge = false;  // over the most bytes read whole
  };
  const Case cases[] = {
      {"access denied", EACCES, false, true},
      {"access denied, no header", EACCES, false, false},
      {"an input/output error", EIO, false, true},
      {"a folder's link in its place", 0, true, true},
      {"a folder's link in its place, no header", 0, true, false},
      {"a FIFO in its place", 0, false, true, true},
      {"a FIFO in its place, no header", 0, false, false, true},
      {"a huge file", 0, false, true, false, true},
      {"a huge file, no header", 0, false, false, false, true},
  };
  const std::string name = note("1/2.a00001");
  const std::string folder = domains_.path("folder");
  fs::create_directories(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(name);
    std::optional<testing::FifoFeeder> fifo;
    if (c.folderLink) {
      fs::create_directory_symlink(folder, name);
    } else if (c.fifo) {
      fifo.emplace(name, "#T\tOld\n#O\tdave\n\nold text\n");
      ASSERT_TRUE(fifo->made());
    } else {
      writeFile(name, "#T\tOld\n#O\tdave\n\nold text\n");
      if (c.huge) fs::resize_file(name, READ_FILE_TEXT_MAX + 1);
    }
    auto h = header(0, {1});
    LogCapture log;
    {
      ScopedSystemCalls unreadable(testing::unreadableFile(name, c.openError));
      EXPECT_EQ(putPopupNote(name, "New", c.withHeader ? h.get() : nullptr, "new text", 0), -1);
    }
    EXPECT_NE(log.text().find("not written over"), std::string::npos) << log.text();
    if (c.folderLink) {
      EXPECT_TRUE(fs::is_symlink(name));
    } else if (c.fifo) {
      EXPECT_TRUE(fs::is_fifo(name));
    } else if (c.huge) {
      EXPECT_EQ(fs::file_size(name), std::uintmax_t{READ_FILE_TEXT_MAX} + 1);
    } else {
      EXPECT_EQ(readFile(name), "#T\tOld\n#O\tdave\n\nold text\n");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(note("1")), fs::directory_iterator()), 1);
  }
}

// A copy that cannot be written whole is reported and leaves no new note.
TEST_F(PopupNotesTest, AFailedCopyLeavesNoNewNote) {
  struct Case {
    const char* label;
    std::function<void(SystemCalls&)> inject;
  };
  const Case cases[] = {
      {"disk full",
       [](SystemCalls& s) {
         s.write = [](int, const void*, size_t) -> ssize_t { return failWith(ENOSPC); };
       }},
      // The new name's folder is synced: only the copy's own sync fails.
      {"fsync of the copy fails", [](SystemCalls& s) { s = testing::failingFileSyncs(); }},
  };
  std::string name = note("1/2.a00001");
  auto item = evnew();
  item->end.seconds = 1700000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(name, "#T\tShared\n\nx\n");
    SystemCalls calls;
    c.inject(calls);
    std::optional<std::string> copy;
    {
      ScopedSystemCalls scoped(calls);
      copy = copyPopupNoteFile(item.get(), name);
    }
    EXPECT_FALSE(copy.has_value()) << *copy;
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(note("")))
      if (entry.is_regular_file()) ++files;
    EXPECT_EQ(files, 1);
    EXPECT_EQ(readFile(name), "#T\tShared\n\nx\n");
  }
}

TEST_F(PopupNotesTest, LongTitleIsCutOnReading) {
  std::string name = fresh("1/2.a00001");
  std::string title40(40, 'x');
  ASSERT_EQ(putPopupNote(name, title40.c_str(), nullptr, "t", 0), 0);
  std::string title;
  ASSERT_EQ(getPopupNote(name, &title, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(title, std::string(29, 'x'));
}

// A title longer than the reader's line buffer was written whole, and the
// note could then not be read at all: not its header, nor its text. The title
// line is now cut to what the reader takes.
TEST_F(PopupNotesTest, ATitleTooLongForTheReaderLeavesTheNoteReadable) {
  std::string name = fresh("1/2.a00001");
  auto h = header(0, {1});
  for (std::size_t length : {std::size_t{32763}, std::size_t{32764}, std::size_t{40000}}) {
    SCOPED_TRACE(length);
    std::string longTitle(length, 'x');
    longTitle[32762] = '\\';  // a cut there must not leave a line break behind
    ASSERT_EQ(putPopupNote(name, longTitle.c_str(), h.get(), "text", 0), 0);
    std::string title;
    std::string text;
    auto back = evnew();
    ASSERT_EQ(getPopupNote(name, &title, back.get(), &text, nullptr, 0), 0);
    EXPECT_EQ(title, std::string(29, 'x'));
    EXPECT_EQ(back->owner, 0);
    EXPECT_TRUE(testbit(&back->readers, 1));
    EXPECT_EQ(text, "text\n");
  }
}

// The readers of a large site's note made one header value (its continued
// lines joined) longer than the reader takes, and the note could not be read.
// Such a set now goes out as several lines of its letter, which the reader
// adds together; a set that fits keeps its one line.
TEST_F(PopupNotesTest, ASetTooLongForOneLineIsWrittenInLinesTheReaderTakes) {
  char user[16];
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(user, sizeof user, "user%07d", i);
    setbit(d_->allUsers.get(), adduserentry(user, user, "", ""));
  }
  struct Case {
    const char* name;
    int readers;  // the first this many users read, ann (0) does not
    int lines;    // R lines written
  };
  const Case cases[] = {{"fits one line", 2000, 1}, {"needs two lines", 3002, 2}};
  std::string name = fresh("1/2.a00001");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = header(0, {});
    for (int i = 1; i <= c.readers; ++i) setbit(&h->readers, i);
    ASSERT_EQ(putPopupNote(name, "All hands", h.get(), "text", 0), 0);
    const std::string file = readFile(name);
    int lines = 0;
    for (std::size_t at = file.find("\n#R\t"); at != std::string::npos;
         at = file.find("\n#R\t", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.lines);
    auto back = evnew();
    std::string text;
    ASSERT_EQ(getPopupNote(name, nullptr, back.get(), &text, nullptr, 0), 0);
    EXPECT_EQ(diffbits(&back->readers, &h->readers), 0);
    EXPECT_EQ(text, "text\n");
  }
}

TEST_F(PopupNotesTest, HeaderValuesCannotAddLines) {
  std::string name = fresh("1/2.a00001");
  auto h = header(2, {});
  ASSERT_EQ(putPopupNote(name, "Hi\r\n#O\tann", h.get(), "x", 0), 0);
  EXPECT_EQ(readFile(name), "#T\tHi\n#O\tcy\n\nx\n");
  auto back = evnew();
  ASSERT_EQ(getPopupNote(name, nullptr, back.get(), nullptr, nullptr, 0), 0);
  EXPECT_EQ(back->owner, 2);
  // Trailing backslashes would join the owner line to the title.
  ASSERT_EQ(putPopupNote(name, "Hi\\\\", h.get(), "x", 0), 0);
  EXPECT_EQ(readFile(name), "#T\tHi\n#O\tcy\n\nx\n");
}

TEST_F(PopupNotesTest, NoTitleNoTextRemovesTheFile) {
  std::string name = note("1/2.a00001");
  writeFile(name, "#T\tx\n");
  EXPECT_EQ(putPopupNote(name, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_FALSE(fs::exists(name));
  EXPECT_EQ(putPopupNote(name, nullptr, nullptr, nullptr, 0), 0);  // already gone
  writeFile(name, "#T\tx\n");
  EXPECT_EQ(deletePopupNote(name), 0);
  EXPECT_FALSE(fs::exists(name));
}

// A note answered written or removed is so on the disk: the folders a first
// note makes (popupnotes/ and its half-year's) are synced into their parents,
// a new note's name into its folder, and a removal into its folder, so a power
// cut that takes back every name not synced in its folder hands out no name
// answered taken again, loses no note answered written and brings back none
// answered removed.
TEST_F(PopupNotesTest, ANoteAnsweredDoneOutlivesAPowerCut) {
  enum Step { kNamed, kWritten, kRemoved };  // the last step answered done
  struct Case {
    const char* name;
    bool notesFolder;     // popupnotes/ is there before
    bool halfYearFolder;  // and the half-year's folder
    Step step;
  };
  const Case cases[] = {
      {"the first note of all", false, false, kWritten},
      {"the first note of a half-year", true, false, kWritten},
      {"a note in a folder that is there", true, true, kWritten},
      {"a new note's name, nothing written yet", true, true, kNamed},
      {"a note removed", true, true, kRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(note(""));
    auto item = evnew();
    item->end.seconds = 1700000000;
    const std::string halfYear = note(hexPathPart(halfYearOfWeek(weekOfTime(1700000000))));
    if (c.notesFolder) fs::create_directories(note(""));
    if (c.halfYearFolder) fs::create_directories(halfYear);
    std::optional<std::string> name;
    int written = 0;
    int removed = 0;
    testing::UnsyncedNames names;
    {
      ScopedSystemCalls scoped(names.calls());
      name = newPopupNoteName(d_, item.get());
      if (name && c.step != kNamed) written = putPopupNote(*name, "kept", nullptr, "the text", 0);
      if (name && c.step == kRemoved) removed = putPopupNote(*name, nullptr, nullptr, nullptr, 0);
    }
    EXPECT_EQ(names.unsyncedRemovals(), std::vector<std::string>{}) << "a crash brings these back";
    names.crash();
    ASSERT_TRUE(name.has_value());
    ASSERT_EQ(written, 0);
    ASSERT_EQ(removed, 0);
    switch (c.step) {
      case kNamed:
        EXPECT_TRUE(fs::exists(*name)) << "answered taken, free again after a power cut";
        break;
      case kWritten:
        EXPECT_EQ(readFile(*name), "#T\tkept\n\nthe text\n") << "answered written, lost";
        break;
      case kRemoved:
        EXPECT_FALSE(fs::exists(*name));
        break;
    }
  }
}

// A folder a new note needs whose parent cannot be synced: the program is
// told, and no name is answered.
TEST_F(PopupNotesTest, ANoteFolderWhoseParentCannotBeSyncedGivesNoName) {
  std::vector<std::string> told;
  ProgramHooks hooks;
  hooks.onFileUnsynced = [&told](const std::string& path) { told.push_back(path); };
  testing::ScopedHooks scopedHooks(hooks);
  auto item = evnew();
  item->end.seconds = 1700000000;
  std::optional<std::string> name;
  {
    ScopedSystemCalls scoped(testing::failingFolderSyncs());
    name = newPopupNoteName(d_, item.get());
  }
  EXPECT_EQ(name, std::nullopt);
  EXPECT_EQ(told, std::vector<std::string>{d_->root + "/popupnotes"});
}

TEST_F(PopupNotesTest, TextWithoutHeaderHasNoBlankLine) {
  std::string name = fresh("1/2.a00001");
  ASSERT_EQ(putPopupNote(name, nullptr, nullptr, "just text", 0), 0);
  EXPECT_EQ(readFile(name), "just text\n");
  auto back = evnew();
  EXPECT_EQ(getPopupNote(name, nullptr, back.get(), nullptr, nullptr, 0), -1);
  std::string text;
  ASSERT_EQ(getPopupNote(name, nullptr, nullptr, &text, nullptr, 0), 0);
  EXPECT_EQ(text, "just text\n");
}

TEST_F(PopupNotesTest, HeaderWithoutTextReadsAsEmptyText) {
  std::string name = note("1/2.a00001");
  writeFile(name, "#T\tOnly\n#O bob\n");
  std::string title;
  std::string text = "stale";
  std::int64_t length = -1;
  auto back = evnew();
  ASSERT_EQ(getPopupNote(name, &title, back.get(), &text, &length, 0), 0);
  EXPECT_EQ(title, "Only");
  EXPECT_EQ(back->owner, 1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(length, 0);
}

TEST_F(PopupNotesTest, HeaderForms) {
  struct Case {
    const char* label;
    const char* file;
    int result;
    std::int32_t owner;
    std::initializer_list<int> readers;
  };
  const Case cases[] = {
      {"all users", "#O\tann\n#R\t__ALL__\n\nx\n", 0, 0, {0, 1, 2}},
      {"names with blanks", "#O\tann\n#R\tbob, cy\n\nx\n", 0, 0, {1, 2}},
      {"continued line", "#Oann\n#R\tbob,\\\n\tcy\n\n", 0, 0, {1, 2}},
      {"CR LF lines", "#O\tbob\r\n#R\tcy\r\n\r\nx\n", 0, 1, {2}},
      {"unknown letters ignored", "#Z\tq\n#O\tcy\n\n", 0, 2, {}},
      {"unknown name left out", "#O\tann\n#R\tzed,bob\n\n", 0, 0, {1}},
      {"empty file", "", -1, -1, {}},
      {"blank line first", "\nx\n", -1, -1, {}},
      {"no hash", "O\tann\n\n", -1, -1, {}},
      {"blank after hash", "# ann\n\n", -1, -1, {}},
      {"hash alone", "#\n\n", -1, -1, {}},
      {"last line unterminated", "#O\tann", -1, -1, {}},
      {"continuation at the end", "#R\tbob,\\\n", -1, -1, {}},
  };
  std::string name = note("1/2.a00001");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(name, c.file);
    auto back = evnew();
    ASSERT_EQ(getPopupNote(name, nullptr, back.get(), nullptr, nullptr, 0), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(back->owner, c.owner);
    UserSet want;
    for (int r : c.readers) setbit(&want, r);
    EXPECT_EQ(diffbits(&back->readers, &want), 0);
  }
}

TEST_F(PopupNotesTest, OverlongHeaderLineIsRefused) {
  std::string name = note("1/2.a00001");
  writeFile(name, "#T\t" + std::string(40000, 'x') + "\n\n");
  std::string title;
  EXPECT_EQ(getPopupNote(name, &title, nullptr, nullptr, nullptr, 0), -1);
}

TEST_F(PopupNotesTest, OldDirectoryNameIsReadFromNoteDirectory) {
  writeFile(note("1/2.a00001"), "#T\tOld\n");
  std::string title;
  ASSERT_EQ(getPopupNote(d_->root + "/popups/1/2.a00001", &title, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(title, "Old");
  fresh("1/3.a00001");
  ASSERT_EQ(putPopupNote(d_->root + "\\popups\\1\\3.a00001", "New", nullptr, "x", 0), 0);
  EXPECT_EQ(readFile(note("1/3.a00001")), "#T\tNew\n\nx\n");
}

TEST_F(PopupNotesTest, FixUpForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"db\\database:popupnotes/1/2.a00001", "db/database/popupnotes/1/2.a00001"},
      {"db/popups/1/2.a00001", "db/popupnotes/1/2.a00001"},
      {"db/popupnotes/1/ABCDE.FGH", "db/popupnotes/1/AB.CDEFGH"},
      {"db/popupnotes/1/2.a00001", "db/popupnotes/1/2.a00001"},
      {"a.bcd", "a.bcd"},  // too short to move
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string path = c.in;
    fixPopupNotePath(path);
    EXPECT_EQ(path, c.out);
  }
}

TEST_F(PopupNotesTest, LinksAndDirectoriesAreNotNotes) {
  std::string outside = domains_.path("secret");
  writeFile(outside, "#T\tSecret\n\nkeep\n");
  std::string link = note("1/2.a00001");
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(outside, link);
  std::string title;
  EXPECT_EQ(getPopupNote(link, &title, nullptr, nullptr, nullptr, 0), -2);
  EXPECT_EQ(title, "");
  fs::create_directories(note("1/3.a00001"));
  EXPECT_EQ(getPopupNote(note("1/3.a00001"), &title, nullptr, nullptr, nullptr, 0), -2);

  // Writing replaces the link; its target stays as it was.
  ASSERT_EQ(putPopupNote(link, "Mine", nullptr, "x", 0), 0);
  EXPECT_EQ(readFile(outside), "#T\tSecret\n\nkeep\n");
  EXPECT_FALSE(fs::is_symlink(link));
  // Copying a link copies nothing and leaves no new note.
  fs::remove(link);
  fs::create_symlink(outside, link);
  auto item = evnew();
  item->end.seconds = 1700000000;
  EXPECT_EQ(copyPopupNoteFile(item.get(), link), std::nullopt);
  std::string week = note(hexPathPart(halfYearOfWeek(weekOfTime(1700000000))));
  EXPECT_TRUE(fs::is_empty(week));
  // Deleting a link takes no mode away from its target.
  fs::remove(link);
  fs::create_symlink(outside, link);
  deletePopupNote(link);
  struct stat st;
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0600, 0u);
}

TEST_F(PopupNotesTest, PurgeRemovesOnlyEmptyRegularFiles) {
  writeFile(note("1/2.a00001"), "");
  writeFile(note("1/2.a00002"), "x");
  writeFile(note("deep/er/3.a00001"), "");
  writeFile(note("1/.hidden"), "");
  std::string target = domains_.path("empty-target");
  writeFile(target, "");
  fs::create_symlink(target, note("1/4.a00001"));
  fs::create_directories(note("emptydir"));

  EXPECT_EQ(purgeEmptyPopupNotes(d_), 2);
  EXPECT_FALSE(fs::exists(note("1/2.a00001")));
  EXPECT_FALSE(fs::exists(note("deep/er/3.a00001")));
  EXPECT_TRUE(fs::exists(note("1/2.a00002")));
  EXPECT_TRUE(fs::exists(note("1/.hidden")));
  EXPECT_TRUE(fs::is_symlink(note("1/4.a00001")));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(note("emptydir")));
}

// The daily purge walks whatever tree lies under popupnotes; a waiting stop
// ends the walk, and the next purge does the rest.
TEST_F(PopupNotesTest, AWaitingStopEndsThePurge) {
  writeFile(note("1/2.a00001"), "");
  {
    testing::PendingStop stop;
    EXPECT_EQ(purgeEmptyPopupNotes(d_), 0);
  }
  EXPECT_TRUE(fs::exists(note("1/2.a00001")));
  EXPECT_EQ(purgeEmptyPopupNotes(d_), 1);
}

TEST_F(PopupNotesTest, PurgeDoesNotFollowALinkedNoteDirectory) {
  std::string elsewhere = domains_.path("elsewhere");
  writeFile(elsewhere + "/1/2.a00001", "");
  fs::create_directories(d_->root);
  fs::create_symlink(elsewhere, d_->root + "/popupnotes");
  EXPECT_EQ(purgeEmptyPopupNotes(d_), 0);
  EXPECT_TRUE(fs::exists(elsewhere + "/1/2.a00001"));
}

TEST_F(PopupNotesTest, NewNameIsAnEmptyPrivateFileInTheItemsWeek) {
  auto item = evnew();
  item->end.seconds = 1700000000;
  std::optional<std::string> name = newPopupNoteName(d_, item.get());
  ASSERT_TRUE(name.has_value());
  std::int32_t week = weekOfTime(1700000000);
  std::string dir = note(hexPathPart(halfYearOfWeek(week)));
  EXPECT_EQ(name->rfind(dir + "/" + hexPathPart(week) + ".a", 0), 0u) << *name;
  struct stat st;
  ASSERT_EQ(::stat(name->c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(acceptClientNoteName(d_, *name), name);

  std::optional<std::string> second = newPopupNoteName(d_, item.get());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *name);
}

TEST_F(PopupNotesTest, ClientNoteNames) {
  const std::string root = d_->root;
  struct Case {
    std::string name;
    std::optional<std::string> accepted;
  };
  const Case cases[] = {
      {root + "/popupnotes/6A/ABC.a12345", root + "/popupnotes/6A/ABC.a12345"},
      {root + "/popups/6A/ABC.a12345", root + "/popupnotes/6A/ABC.a12345"},
      {root + "\\popupnotes\\6A\\ABC.a12345", root + "/popupnotes/6A/ABC.a12345"},
      {root + "/popupnotes/../../users", std::nullopt},
      {root + "/popupnotes/6A/../../../db/users", std::nullopt},
      {root + "/popupnotes/6A/../6A/ABC.a12345", std::nullopt},
      {root + "/popupnotes/6A/ABC.a1234", std::nullopt},
      {root + "/popupnotes/6A/ABC.a123456", std::nullopt},
      {root + "/popupnotes/6A/ABC.b12345", std::nullopt},
      {root + "/popupnotes/6a/ABC.a12345", std::nullopt},
      {root + "/popupnotes/6A/x/ABC.a12345", std::nullopt},
      {root + "/popupnotes/ABC.a12345", std::nullopt},
      {root + "/server/ABC.a12345", std::nullopt},
      {"/etc/popupnotes/6A/ABC.a12345", std::nullopt},
      {"popupnotes/6A/ABC.a12345", std::nullopt},
      {"", std::nullopt},
      // Control characters could forge a log line that quotes the name.
      {root + "/popupnotes/6A/ABC.a12345\r\nLOG: forged", std::nullopt},
      {root + "/popupnotes/6A\n/ABC.a12345", std::nullopt},
      {root + "/popupnotes/6A/ABC.a12345" + std::string(1, '\0'), std::nullopt},
      {root + "/popupnotes/6A/ABC.a12345\x7f", std::nullopt},
      {root + "/popupnotes/6A/\tABC.a12345", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acceptClientNoteName(d_, c.name), c.accepted);
  }
  // Not even below a stored root that itself holds one.
  dbdom* odd = newdbdom(domains_.path("odd\nroot"));
  EXPECT_EQ(acceptClientNoteName(odd, odd->root + "/popupnotes/6A/ABC.a12345"), std::nullopt);
}

TEST_F(PopupNotesTest, CopiedNoteGetsAFileOfItsOwn) {
  std::string name = note("1/2.a00001");
  writeFile(name, "#T\tShared\n\nx\n");
  auto item = evnew();
  item->end.seconds = 1700000000;
  popupadd(item.get(), name, 1);
  auto other = evnew();
  popupadd(other.get(), name, -1);
  duplicateSharedNotes(item.get(), other.get());
  ASSERT_NE(item->popups[0].name, name);
  EXPECT_EQ(readFile(item->popups[0].name), "#T\tShared\n\nx\n");
}

TEST_F(PopupNotesTest, RemoteDatabaseGoesThroughItsServer) {
  std::string asked;
  int puts = 0;
  int creates = 0;
  RemoteCalls calls;
  calls.isRemoteDom = [](dbdom* d) { return d->host.empty() ? 0 : 1; };
  calls.RemConnect = [](dbdom*) { return -1; };
  calls.RemGetPopupNote = [&](dbdom*, const std::string& name, std::string* title, Event*,
                              std::string*) {
    asked = name;
    if (title) *title = "Remote";
    return 0;
  };
  calls.RemPutPopupNote = [&](dbdom*, const std::string&, const char*, Event*, const char*) {
    ++puts;
    return 0;
  };
  calls.RemCreatePopupNoteFile = [&](dbdom*, Event*) {
    ++creates;
    return RemoteAnswer<std::string>{RemoteStatus::kFailed, {}};
  };
  testing::FakeRemoteCalls fake(std::move(calls));
  dbdom* remote = newdbdom("");
  setdbdomhost(remote, "calhost:1");
  remote->connected = 1;
  CurrentDomainScope scope(remote);
  std::string title;
  EXPECT_EQ(getPopupNote("n", &title, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(asked, "n");
  EXPECT_EQ(title, "Remote");
  EXPECT_EQ(putPopupNote("n", "t", nullptr, "x", 0), 0);
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(newPopupNoteName(remote, nullptr), std::string());
  EXPECT_EQ(creates, 1);

  // A server that could not be reached before is not asked again.
  remote->connected = 0;
  remote->connectionAttempted = 1;
  asked.clear();
  EXPECT_EQ(getPopupNote("m", &title, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_EQ(asked, "");
  remote->connectionAttempted = 0;
  EXPECT_EQ(getPopupNote("m", &title, nullptr, nullptr, nullptr, 0), -1);  // connect fails
  EXPECT_EQ(asked, "");
}

TEST_F(PopupNotesTest, UnpackedReplyCutsTitle) {
  auto received = evnew();
  received->title = std::string(35, 't');
  received->owner = 2;
  std::string title;
  std::string text;
  auto h = evnew();
  EXPECT_EQ(unpackPopupNoteReply(std::move(received), "body", &title, h.get(), &text), 0);
  EXPECT_EQ(title, std::string(29, 't'));
  EXPECT_EQ(h->owner, 2);
  EXPECT_EQ(text, "body");
}

TEST_F(PopupNotesTest, EntryOperations) {
  auto item = evnew();
  popupadd(item.get(), "a", 1);
  popupadd(item.get(), "b", -1);
  popupadd(item.get(), "c", 2);
  EXPECT_TRUE(testbit(&item->popups[0].seen, 1));
  EXPECT_TRUE(testbit(&item->popups[0].recipients, 1));
  EXPECT_EQ(nbits(&item->popups[1].seen), 0);
  EXPECT_EQ(popupfind(item.get(), "b"), &item->popups[1]);
  EXPECT_EQ(popupfind(item.get(), "z"), nullptr);
  EXPECT_EQ(popupfind(item.get(), ""), nullptr);
  EXPECT_EQ(popupfind(nullptr, "a"), nullptr);

  item->popups[0].shown = 1;
  item->popups[2].shown = 1;
  EXPECT_EQ(popupcountshown(item.get()), 2);
  EXPECT_STREQ(popupnthshown(item->popups, 1, 3), "c");
  EXPECT_EQ(popupnthshown(item->popups, 1, 2), nullptr);
  EXPECT_EQ(popupnthshown(item->popups, 2, 3), nullptr);

  addpopuprecipient(&item->popups, 1, "cy");
  addpopupseen(&item->popups, 1, "__ALL__");
  addpopupseen(&item->popups, 7, "ann");  // no such entry
  EXPECT_TRUE(testbit(&item->popups[1].recipients, 2));
  EXPECT_EQ(countbits(&item->popups[1].seen), 3);

  auto copy = evdup(item.get());
  EXPECT_EQ(popuplistcmp(item.get(), copy.get()), 0);
  setbit(&copy->popups[2].recipients, 0);
  EXPECT_EQ(popuplistcmp(item.get(), copy.get()), -1);
  copy->popups.pop_back();
  EXPECT_EQ(popuplistcmp(item.get(), copy.get()), -1);
}

TEST_F(PopupNotesTest, EntryComparison) {
  struct Case {
    const char* label;
    const char* a;
    const char* b;
    bool recipientsDiffer;
    int result;  // sign
  };
  const Case cases[] = {
      {"same name", "x", "x", false, 0},        {"names ordered", "a", "b", false, -1},
      {"one without name", "a", "", false, 1},  {"neither named", "", "", false, 0},
      {"recipients differ", "x", "x", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PopupEntry a;
    PopupEntry b;
    a.name = c.a;
    b.name = c.b;
    if (c.recipientsDiffer) setbit(&b.recipients, 1);
    int got = popupentrycmp(a, b);
    EXPECT_EQ((got > 0) - (got < 0), c.result);
  }
}

}  // namespace
}  // namespace tallro
