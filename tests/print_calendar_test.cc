// The print path of the text listing run for real: the date file goes through
// the installed adapter (linux/bin/pcal) to the system's pcal, whose
// PostScript comes out on standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "testsupport/temp_dir.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/pages/text_listing.h"

namespace tallro::webagent {
namespace {

using tallro::testing::readFile;
using tallro::testing::TempDir;

int printDirectories(const std::filesystem::path& tmp) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp))
    if (entry.path().filename().string().rfind("tallroprint", 0) == 0) ++n;
  return n;
}

// Each test makes its print directories in a TMPDIR of its own, so tests
// running side by side never see each other's.
class PrintCalendarTest : public tallro::testing::ViewItemsTest {
 protected:
  void SetUp() override {
    ViewItemsTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) savedTmpdir_ = old;
    hadTmpdir_ = old != nullptr;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadTmpdir_)
      setenv("TMPDIR", savedTmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    ViewItemsTest::TearDown();
  }
  int printDirectories() const { return tallro::webagent::printDirectories(tmp_.path()); }

  // Runs `print` with standard output into a file; the file's text.
  std::string printed(const std::function<int()>& print, int* result) {
    const std::string out = output_ / "out.ps";
    std::fflush(stdout);
    const int saved = dup(1);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    *result = print();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return readFile(out);
  }
  // The adapter as the installation holds it, below the root.
  void installAdapter() {
    std::filesystem::create_directories(domains_.path("linux/bin"));
    std::filesystem::copy_file(PCAL_ADAPTER_PATH, domains_.path("linux/bin/pcal"));
  }

  TempDir output_;
  TempDir tmp_;
  std::string savedTmpdir_;
  bool hadTmpdir_ = false;
};

TEST_F(PrintCalendarTest, WeekThroughTheAdapter) {
  if (access("/usr/bin/pcal", X_OK) != 0) GTEST_SKIP() << "pcal is not installed";
  installAdapter();
  serve(meeting("Budget review", at(12, 9), at(12, 10, 30)));
  serve(record(ITEM_TODO, "File taxes", at(12, 6), at(12, 12), ANN, {ANN}));
  const int before = printDirectories();
  int result = -1;
  const std::string ps = printed(
      [] { return printCalendar(ANN, kYear, kMarch, 10, LIST_WEEK, LIST_MEETINGS, 1); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ps.rfind("%!PS", 0), 0u);
  // The title of the month and the user's name at its foot.
  EXPECT_NE(ps.find("/Lfootstring (ann) def"), std::string::npos);
  EXPECT_NE(ps.find("(March)"), std::string::npos);
  // The meeting with its time; the week's to-do was written into the date
  // file, but only meetings were asked for.
  EXPECT_NE(ps.find("(09\\07200am\\05510\\07230am) (Budget) (review)"), std::string::npos) << ps;
  EXPECT_EQ(ps.find("(taxes)"), std::string::npos);
  // The private directory and the date file are gone.
  EXPECT_EQ(printDirectories(), before);
}

// Without the program, or with a period it does not know, nothing is printed
// and the print says so.
TEST_F(PrintCalendarTest, Refusals) {
  serve(meeting("Budget review", at(12, 9), at(12, 10, 30)));
  const int before = printDirectories();
  int result = 0;
  EXPECT_EQ(printed([] { return printCalendar(ANN, kYear, kMarch, 10, LIST_WEEK, 1, 1); }, &result),
            "");
  EXPECT_EQ(result, -1);
  installAdapter();
  EXPECT_EQ(printed([] { return printCalendar(ANN, kYear, kMarch, 10, 0x800, 1, 1); }, &result),
            "");
  EXPECT_EQ(result, -1);
  EXPECT_EQ(printDirectories(), before);
}

}  // namespace
}  // namespace tallro::webagent
