// Rescue copies of the weeks a stop could not write.
#include "store/rescue_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "directory/rolodex.h"
#include "runtime/clock.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/week_file_cache.h"
#include "store/week_layout.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/unsynced_names.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::Utc;
namespace fs = std::filesystem;

const std::int32_t kWeek = weekOfTime(Utc(2024, 3, 13, 12));

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RescueCopiesTest : public testing::WeekFileTreeTest {
 protected:
  RescueCopiesTest() {
    setwritedelay(db_, 900);  // the changes wait in the cache
    fs::create_directories(rescueDir());
  }

  std::string rescueDir() const { return domains_.path("db/database/server"); }

  void add(const std::string& title, std::int32_t id, std::int32_t start) {
    ItemList list;
    list.append(item(title, id, start));
    ASSERT_EQ(applyChanges(db_, &list, nullptr, CHANGE_FORCED), 0);
  }
};

TEST_F(RescueCopiesTest, EachUnwrittenWeekIsKeptAndItsItemsNamed) {
  add("standup", 7, weekStart(kWeek) + 86400);
  add("review", 8, weekStart(kWeek) + 2 * 86400);
  add("later", 9, weekStart(kWeek + 1) + 86400);
  // The next week was written: it needs no copy.
  getWeekFile(getHalfYear(db_, halfYearOfWeek(kWeek + 1)), kWeek + 1)->dirty = 0;

  const std::vector<std::string> lines = writeRescueCopies(db_, rescueDir());
  const std::vector<std::string> copies = findRescueCopies(rescueDir());
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(copies.size(), 1u);
  const std::string& copy = copies.front();
  EXPECT_TRUE(fs::path(copy).filename().string().starts_with(std::string(RESCUE_COPY_PREFIX) +
                                                             hexPathPart(halfYearOfWeek(kWeek)) +
                                                             "-" + hexPathPart(kWeek) + "-"))
      << copy;
  const std::string text = fileText(copy);
  EXPECT_NE(text.find("standup"), std::string::npos);
  EXPECT_NE(text.find("review"), std::string::npos);
  EXPECT_EQ(text.find("later"), std::string::npos);
  for (const std::string& part : {copy, weekPath(kWeek), std::string("7 'standup'"),
                                  std::string("8 'review'"), std::string("not applied")})
    EXPECT_NE(lines.front().find(part), std::string::npos) << part << "\n" << lines.front();

  // A second stop within the same second never takes the first copy's name.
  ASSERT_EQ(writeRescueCopies(db_, rescueDir()).size(), 1u);
  EXPECT_EQ(findRescueCopies(rescueDir()).size(), 2u);
  EXPECT_EQ(fileText(copy), text);
}

// A rolodex list changed within its write delay is kept as a week is: its
// text as its file would hold it, named by that file; a list only read needs
// no copy.
TEST_F(RescueCopiesTest, EachUnwrittenRolodexListIsKeptAndNamed) {
  // Another process changed the database just now: the lists wait.
  db_->backoff = 1800;
  db_->outsideChangeStamp = static_cast<std::int32_t>(clockNow());
  RolodexCache* bob = getrolodb(db_, 1, nullptr);
  ASSERT_NE(bob, nullptr);
  std::unique_ptr<RolodexCard> card = newrolo();
  ASSERT_NE(setrolofield(card.get(), 1, "Jo Doe"), nullptr);
  card->stamp = 0x65000000u;
  ASSERT_EQ(changerolo(db_, bob, 1, std::move(card), nullptr), 0);
  ASSERT_EQ(bob->dirty, 1) << "written already";
  ASSERT_NE(getrolodb(db_, 2, nullptr), nullptr);
  const std::vector<std::string> lines = writeRoloRescueCopies(db_, rescueDir());
  freerolodbs(db_);
  const std::vector<std::string> copies = findRescueCopies(rescueDir());
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& copy = copies.front();
  EXPECT_TRUE(fs::path(copy).filename().string().starts_with(std::string(RESCUE_COPY_PREFIX) +
                                                             ROLO_RESCUE_PART + "bob-"))
      << copy;
  EXPECT_TRUE(isRoloRescueCopy(copy));
  EXPECT_EQ(fileText(copy), "#B\t0x65000000\n#1:\tJo Doe\n\n");
  for (const std::string& part :
       {copy, std::string("rolo/bob "), std::string("(1 card)"), std::string("not applied")})
    EXPECT_NE(lines.front().find(part), std::string::npos) << part << "\n" << lines.front();
}

TEST_F(RescueCopiesTest, AWeekThatCannotBeKeptAnywhereStillHasItsItemsNamed) {
  add("standup", 7, weekStart(kWeek) + 86400);
  fs::remove_all(rescueDir());
  const std::vector<std::string> lines = writeRescueCopies(db_, rescueDir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines.front().find("7 'standup'"), std::string::npos) << lines.front();
  EXPECT_NE(lines.front().find("lost"), std::string::npos) << lines.front();
}

// A copy the stop named is there after a crash that follows it.
TEST_F(RescueCopiesTest, ACopyNamedOutlivesACrash) {
  add("standup", 7, weekStart(kWeek) + 86400);
  testing::UnsyncedNames names;
  std::vector<std::string> lines;
  {
    testing::ScopedSystemCalls scoped(names.calls());
    lines = writeRescueCopies(db_, rescueDir());
  }
  names.crash();
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string> copies = findRescueCopies(rescueDir());
  ASSERT_EQ(copies.size(), 1u) << lines.front();
  EXPECT_NE(lines.front().find(copies.front()), std::string::npos) << lines.front();
  EXPECT_NE(fileText(copies.front()).find("standup"), std::string::npos);
}

// The copies are written by the stop of a failed folder sync, whose disk may
// fail their folder's sync too: each copy is kept and said to be one a crash
// may take back, and the program is not told again (its stop would start
// over, or the library's would end the process before the items are named).
TEST_F(RescueCopiesTest, ACopyWhoseFolderSyncFailsIsSaidAndToldToNoOne) {
  add("standup", 7, weekStart(kWeek) + 86400);
  add("later", 9, weekStart(kWeek + 1) + 86400);
  int told = 0;
  ProgramHooks hooks;
  hooks.onFileUnsynced = [&told](const std::string&) { ++told; };
  testing::ScopedHooks scopedHooks(hooks);
  std::vector<std::string> lines;
  {
    testing::ScopedSystemCalls scoped(testing::failingFolderSyncs());
    lines = writeRescueCopies(db_, rescueDir());
  }
  EXPECT_EQ(told, 0);
  const std::vector<std::string> copies = findRescueCopies(rescueDir());
  ASSERT_EQ(copies.size(), 2u);
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& copy : copies) {
    SCOPED_TRACE(copy);
    const auto says = [&lines](const std::string& text) {
      return std::count_if(lines.begin(), lines.end(), [&text](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
    };
    EXPECT_EQ(says(copy + ", not applied"), 1);
    EXPECT_EQ(says(copy + " may not outlive a crash (errno=5)"), 1);
  }
}

// A start names as copies only the files a stop wrote whole: what else was
// put by such a name is not offered to the operator as a week's text.
TEST_F(RescueCopiesTest, OnlyAWholeCopyIsFound) {
  const std::string dir = rescueDir() + "/";
  const std::string copy = dir + "rescue-6C-B0C-20240313120000";
  const std::string second = copy + ".2";
  for (const std::string& kept : {copy, second}) std::ofstream(kept) << "week text\n";
  std::ofstream(copy + ".nA1b2C3") << "cut sh";
  std::ofstream(second + ".nD4e5F6") << "cut sh";
  std::ofstream(dir + "rescue-notes") << "not a copy\n";
  const std::string rolodex = dir + "rescue-rolo-Mary%20Ann-20240313120000";
  std::ofstream(rolodex) << "cards\n";
  std::ofstream(dir + "rescue-rolo--20240313120000") << "no file named\n";
  std::ofstream(dir + "rescue-rolo-a-b-20240313120000") << "not a file's name\n";
  fs::create_symlink(domains_.path("elsewhere"), dir + "rescue-6C-B0D-20240313120000");
  std::ofstream(domains_.path("a file elsewhere")) << "week text\n";
  fs::create_symlink(domains_.path("a file elsewhere"), dir + "rescue-6C-B10-20240313120000");
  ASSERT_EQ(::mkfifo((dir + "rescue-6C-B0E-20240313120000").c_str(), 0600), 0);
  fs::create_directory(dir + "rescue-6C-B0F-20240313120000");
  EXPECT_EQ(findRescueCopies(rescueDir()), (std::vector<std::string>{copy, second, rolodex}));
  EXPECT_FALSE(isRoloRescueCopy(copy));
  EXPECT_TRUE(isRoloRescueCopy(rolodex));
}

TEST_F(RescueCopiesTest, NothingWaitingMeansNoCopy) {
  setwritedelay(db_, 0);
  add("standup", 7, weekStart(kWeek) + 86400);
  EXPECT_TRUE(writeRescueCopies(db_, rescueDir()).empty());
  EXPECT_TRUE(findRescueCopies(rescueDir()).empty());
}

}  // namespace
}  // namespace tallro
