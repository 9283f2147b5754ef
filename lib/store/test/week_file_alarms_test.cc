// A week file whose items carry alarms goes through the week-file cache and
// comes out as it went in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/name_tables.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/temp_dir.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::readFile;
using testing::writeFile;

const std::filesystem::path kGolden = std::filesystem::path(STORE_GOLDEN_DIR);
const std::int32_t kWeek = weekOfTime(1710331200);  // 2024-03-13 12:00 UTC

std::string goldenText(const std::string& name) {
  // Binary mode keeps line ends as they are, which the byte-for-byte comparison needs. A file that
  // cannot be opened yields an empty string here, not a failure.
  std::ifstream in(kGolden / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WeekFileAlarms : public testing::WeekFileTreeTest {};

TEST_F(WeekFileAlarms, AWeekFileWithAlarmsIsWrittenBackByteForByte) {
  const std::string golden = goldenText("week_file_alarms.txt");
  writeFile(weekPath(kWeek), golden);
  TimeRange range = weekRange(kWeek);
  std::unique_ptr<ItemList> items = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
  // Fatal, because the checks below use the first item through its pointer.
  ASSERT_EQ(evlistlen(items.get()), 3);
  const Event* standup = items->first();
  ASSERT_EQ(standup->alarms.size(), 3u);
  EXPECT_EQ(standup->alarms[2].user, useridbyname("carol"));
  EXPECT_EQ(standup->alarms[2].string, "Room 4, second floor");

  dbf* file = getWeekFile(getHalfYear(db_, halfYearOfWeek(kWeek)), kWeek);
  ASSERT_NE(file, nullptr);
  // Nothing in the items was changed, so the file is marked by hand to have the flush write it.
  // Without a write, the last comparison would only see the text put there at the start and would
  // prove nothing.
  markDirty(db_, file);
  ASSERT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(file->dirty, 0);
  EXPECT_EQ(readFile(weekPath(kWeek)), golden);
}

}  // namespace
}  // namespace tallro
