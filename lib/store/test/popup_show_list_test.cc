// The notes a page shows for an item, read in the databases that hold them,
// and the blanking of one note.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_fetch.h"
#include "store/popup_note_rights.h"
#include "store/user_sets.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/temp_dir.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::membersOf;
using testing::setOf;

const std::int32_t kStart = 1710324000;  // 13 March 2024, 10:00 UTC

// One entry of a display list as the tests look at it.
struct Shown {
  std::string title;
  std::int32_t unseen;
  std::string database;
  bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& s, std::ostream* out) {
  *out << "{" << s.title << ", " << s.unseen << ", " << s.database << "}";
}

// The database "main" of alice (0), bob (1) and carol (2), and the database
// "far" with users of the same names.
class PopupShowListTest : public testing::WeekFileTreeTest {
 protected:
  PopupShowListTest() {
    ResetSessionIdentityForTesting();
    setdbdomname(db_, "main");
    far_ = newdbdom(domains_.path("db/far"));
    setdbdomname(far_, "far");
    installUsers(far_);
  }
  ~PopupShowListTest() override { ResetSessionIdentityForTesting(); }

  std::string note(dbdom* d, const std::string& rest) { return d->root + "/popupnotes/" + rest; }

  // A meeting of alice's in "main" with a copy for "far", carrying the notes.
  std::unique_ptr<Event> meeting(const PopupList& mainNotes,
                                 const PopupList& farNotes) {
    std::unique_ptr<Event> e = item("Budget", 700, kStart);
    e->database = "main";
    e->popups = mainNotes;
    std::unique_ptr<Event> copy = item("Budget", 700, kStart);
    copy->database = "far";
    copy->owner = -1;
    copy->invitees = setOf({2});
    copy->popups = farNotes;
    testing::appendCopy(e.get(), std::move(copy));
    return e;
  }

  static PopupEntry entry(const std::string& name, std::initializer_list<int> recipients = {},
                          std::initializer_list<int> seen = {}) {
    PopupEntry e;
    e.name = name;
    e.recipients = setOf(recipients);
    e.seen = setOf(seen);
    return e;
  }

  // The stored version of the meeting.
  std::unique_ptr<Event> stored() {
    TimeRange range{{kStart, 0, 0}, {kStart + 3600, 0, 0}};
    const UserSet all = setOf({0, 1, 2});
    FetchedItems fetched = GetEventsWith(&all, range, ITEM_EVENT);
    EXPECT_TRUE(fetched.fetched());
    if (!fetched.fetched() || fetched.items->empty()) return nullptr;
    return evdup(fetched.items->first());
  }

  static std::vector<Shown> shownOf(PopupShowList* list) {
    std::vector<Shown> out;
    while (const PopupShowEntry* e = nextPopupShowEntry(list))
      out.push_back({e->title, e->unseen, e->database});
    return out;
  }

  dbdom* far_ = nullptr;
};

TEST_F(PopupShowListTest, ListsTheNotesTheUserMayReadFromEveryCopy) {
  testing::writeFile(note(db_, "1/2.a00001"), "#T\tAgenda\n#O\talice\n#R\tbob\n\ntext\n");
  testing::writeFile(note(db_, "1/2.a00002"), "#T\tPrivate\n#O\talice\n#R\tcarol\n\ntext\n");
  testing::writeFile(note(db_, "1/2.a00003"), "#T\tMinutes\n#O\tcarol\n\ntext\n");
  testing::writeFile(note(far_, "1/2.a00005"), "#T\tFar note\n#O\talice\n\ntext\n");
  struct Case {
    const char* label;
    bool farUnreadable;  // the first far note is not a regular file
    std::vector<Shown> shown;
    std::vector<int> shownFlags;  // per note: main's four, then far's two
  };
  const Case cases[] = {
      {"a far note that is not a file skips the rest of that copy",
       true,
       {{"Agenda - alice", 1, "main"}, {"Minutes - carol", 0, "main"}},
       {1, 0, 1, 0, 0, 0}},
      {"readable far notes are listed, never unseen",
       false,
       {{"Agenda - alice", 1, "main"},
        {"Minutes - carol", 0, "main"},
        {"Far note - alice", 0, "far"}},
       {1, 0, 1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(note(far_, "1/2.a00004"));
    if (c.farUnreadable) std::filesystem::create_directories(note(far_, "1/2.a00004"));
    std::unique_ptr<Event> chain =
        meeting({entry(note(db_, "1/2.a00001")), entry(note(db_, "1/2.a00002")),
                 entry(note(db_, "1/2.a00003"), {}, {1}), entry(note(db_, "9/9.a00009"), {1})},
                {entry(note(far_, "1/2.a00004")), entry(note(far_, "1/2.a00005"))});
    ASSERT_EQ(addItem(db_, chain.get()), 0);
    std::unique_ptr<Event> item = stored();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->popupCount(), 4);

    testing::LogCapture quiet;
    std::unique_ptr<PopupShowList> list = getPopupShowList(item.get(), 1);
    EXPECT_EQ(list->cursor, 0);
    EXPECT_EQ(shownOf(list.get()), c.shown);
    std::vector<int> flags;
    for (const Event* r = item.get(); r != nullptr; r = r->nextCopy.get())
      for (const PopupEntry& p : r->popups) flags.push_back(p.shown);
    EXPECT_EQ(flags, c.shownFlags);
    EXPECT_EQ(curdbdom(), db_);

    // The note whose file is gone no longer names bob, also as stored.
    EXPECT_EQ(countbits(&item->popups[3].recipients), 0);
    std::unique_ptr<Event> again = stored();
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(again->popupCount(), 4);
    EXPECT_EQ(countbits(&again->popups[3].recipients), 0);
    ASSERT_EQ(deleteItem(db_, again.get()), 0);
  }
}

TEST_F(PopupShowListTest, BlankingANoteEmptiesItWhereItIsStored) {
  std::unique_ptr<Event> chain = meeting(
      {entry(note(db_, "1/2.a00001"), {1, 2}, {1}), entry(note(db_, "1/2.a00002"), {2})}, {});
  ASSERT_EQ(addItem(db_, chain.get()), 0);
  std::unique_ptr<Event> item = stored();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(blankPopupNote(item.get(), note(db_, "9/9.a00009").c_str(), 0), 1);
  EXPECT_EQ(blankPopupNote(item.get(), nullptr, 0), 1);
  ASSERT_EQ(blankPopupNote(item.get(), note(db_, "1/2.a00001").c_str(), 0), 0);

  std::unique_ptr<Event> after = stored();
  ASSERT_NE(after, nullptr);
  // Blanked: no entry names the note; one left without a name addresses nobody.
  for (const PopupEntry& p : after->popups) {
    EXPECT_NE(p.name, note(db_, "1/2.a00001"));
    if (p.name.empty()) {
      EXPECT_EQ(countbits(&p.recipients), 0);
      EXPECT_EQ(countbits(&p.seen), 0);
    }
  }
  // The other note is untouched.
  bool other = false;
  for (const PopupEntry& p : after->popups)
    if (p.name == note(db_, "1/2.a00002")) other = membersOf(p.recipients) == std::vector<int>{2};
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace tallro
