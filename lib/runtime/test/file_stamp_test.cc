#include "runtime/file_stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "runtime/system_calls.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

using testing::TempDir;
using testing::writeFile;

// A pipe or a device planted at a file's name (db/users, server.opts) held
// the reader: a pipe with no writer kept the open waiting for good, and a
// link to /dev/zero was read until memory ran out. Only a plain file is
// read; a link to one still is.
TEST(StampedReadTest, OnlyAPlainFileIsRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const TempDir& dir)> plant;
    StampedRead expected;
  } cases[] = {
      {"a plain file", [](const std::string& path, const TempDir&) { writeFile(path, "a,a\n"); },
       StampedRead::kRead},
      {"a link to a plain file",
       [](const std::string& path, const TempDir& dir) {
         writeFile(dir / "kept", "a,a\n");
         ASSERT_EQ(::symlink((dir / "kept").c_str(), path.c_str()), 0);
       },
       StampedRead::kRead},
      {"a pipe",
       [](const std::string& path, const TempDir&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       StampedRead::kFailed},
      {"a link to an endless device",
       [](const std::string& path, const TempDir&) {
         ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
       },
       StampedRead::kFailed},
      {"a folder",
       [](const std::string& path, const TempDir&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       StampedRead::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "users";
    c.plant(path, dir);

    // An endless read is cut short so that the test ends either way.
    auto reads = std::make_shared<int>(0);
    SystemCalls calls;
    calls.read = [reads](int fd, void* buffer, size_t size) -> ssize_t {
      if (++*reads > 64) return 0;
      return ::read(fd, buffer, size);
    };
    testing::ScopedSystemCalls scoped(std::move(calls));

    std::string text;
    FileStamp stamp;
    auto read =
        std::async(std::launch::async, [&] { return readStampedFile(path, &text, &stamp); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits for a writer";
      // A writer lets the waiting open go.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(read.get(), c.expected);
    if (c.expected == StampedRead::kRead) {
      EXPECT_EQ(text, "a,a\n");
    }
  }
}

}  // namespace
}  // namespace tallro
