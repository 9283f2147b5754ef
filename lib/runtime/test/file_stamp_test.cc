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
#include <vector>

#include "runtime/clock.h"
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
       StampedRead::kNotPlain},
      {"a link to an endless device",
       [](const std::string& path, const TempDir&) {
         ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
       },
       StampedRead::kNotPlain},
      {"a folder",
       [](const std::string& path, const TempDir&) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       StampedRead::kNotPlain},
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
    auto read = std::async(std::launch::async,
                           [&] { return readStampedFile(path, 1 << 20, &text, &stamp); });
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

// Each part of a file's status that the stamp takes tells two versions apart
// with every other part put: a file saved twice within a second (the
// modification nanoseconds, also where the change time shows nothing), rewritten
// in place (the change time, the size) or another file renamed over the name
// (the inode, the device).
TEST(FileStampTest, TwoStatusesDifferingInAnyOnePartGiveTwoStamps) {
  struct stat base {};
  base.st_dev = 8;
  base.st_ino = 1200;
  base.st_size = 40;
  base.st_mtim = {1700000000, 500};
  base.st_ctim = {1700000000, 700};
  struct Case {
    const char* name;
    std::function<void(struct stat*)> change;
  } cases[] = {
      {"the device", [](struct stat* st) { st->st_dev = 9; }},
      {"the inode", [](struct stat* st) { st->st_ino = 1201; }},
      {"the size", [](struct stat* st) { st->st_size = 41; }},
      {"the modification seconds", [](struct stat* st) { st->st_mtim.tv_sec += 1; }},
      {"the modification nanoseconds, the change time put",
       [](struct stat* st) { st->st_mtim.tv_nsec += 1; }},
      {"the change seconds", [](struct stat* st) { st->st_ctim.tv_sec += 1; }},
      {"the change nanoseconds", [](struct stat* st) { st->st_ctim.tv_nsec += 1; }},
  };
  EXPECT_TRUE(stampOf(base) == stampOf(base));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat other = base;
    c.change(&other);
    EXPECT_FALSE(stampOf(other) == stampOf(base));
  }
}

// A file that never stops changing is read `tries` times, with a pause before
// each read but the first, each pause twice the one before; a steady file once.
TEST(StampedReadTest, ASettledReadTriesAsOftenAsAskedAndPausesBetween) {
  TempDir dir;
  const std::string path = dir / "server.opts";
  writeFile(path, "writedelay: 10\n");
  struct Case {
    const char* name;
    int tries;
    bool changing;
    int reads;
  } cases[] = {
      {"a steady file", 3, false, 1},
      {"a changing file, 1 try", 1, true, 1},
      {"a changing file, 3 tries", 3, true, 3},
      {"a changing file, 5 tries", 5, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opens = std::make_shared<int>(0);
    auto looks = std::make_shared<long>(0);
    SystemCalls calls;
    calls.open = [opens](const char* name, int flags, mode_t mode) {
      ++*opens;
      return ::open(name, flags, mode);
    };
    // Every look at the open file finds another change time.
    calls.fstat = [looks, changing = c.changing](int fd, struct stat* st) {
      const int result = ::fstat(fd, st);
      if (changing) st->st_ctim.tv_nsec = ++*looks % 1000000;
      return result;
    };
    testing::ScopedSystemCalls scoped(std::move(calls));
    std::vector<unsigned> naps;
    setClockNap([&naps](unsigned milliseconds) { naps.push_back(milliseconds); });
    std::string text;
    FileStamp stamp;
    const StampedRead read =
        readSettledFile(path, c.tries, 1 << 20, SettleUntil::kSteady, &text, &stamp);
    setClockNap(nullptr);
    EXPECT_EQ(read, c.changing ? StampedRead::kChanging : StampedRead::kRead);
    EXPECT_EQ(*opens, c.reads);
    ASSERT_EQ(naps.size(), static_cast<std::size_t>(c.reads - 1));
    for (std::size_t i = 0; i < naps.size(); ++i) EXPECT_EQ(naps[i], 20u << i);
  }
}

// A file past the caller's bound is not read into memory: by its size before
// the read, or by what the read finds when it grew since; one at the bound is.
// A file growing while read (200 MB written in place over db/users) was read
// a chunk past the bound; no more than a byte past it is read.
TEST(StampedReadTest, AFilePastTheBoundIsNotReadWhole) {
  TempDir dir;
  const std::string path = dir / "users";
  struct Case {
    const char* name;
    std::int64_t size;   // of the file
    std::int64_t grown;  // bytes the file takes between its look and the read; 0: none
    StampedRead expected;
  } cases[] = {
      {"at the bound", 100, 0, StampedRead::kRead},
      {"a byte past it", 101, 0, StampedRead::kTooLarge},
      {"200 MB of nothing", 200 << 20, 0, StampedRead::kTooLarge},
      {"grown past it after its size was seen", 100, 1 << 20, StampedRead::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), c.size), 0);
    auto bytes = std::make_shared<std::int64_t>(0);
    SystemCalls calls;
    calls.fstat = [&path, grown = c.grown](int fd, struct stat* st) {
      const int result = ::fstat(fd, st);
      if (grown > 0 && st->st_size < grown) {
        EXPECT_EQ(::truncate(path.c_str(), grown), 0);
      }
      return result;
    };
    calls.read = [bytes](int fd, void* buffer, size_t size) -> ssize_t {
      const ssize_t n = ::read(fd, buffer, size);
      if (n > 0) *bytes += n;
      return n;
    };
    testing::ScopedSystemCalls scoped(std::move(calls));
    std::string text;
    FileStamp stamp;
    EXPECT_EQ(readStampedFile(path, 100, &text, &stamp), c.expected);
    EXPECT_LE(*bytes, 100 + 1) << "read on past the bound";
    if (c.expected == StampedRead::kRead) {
      EXPECT_EQ(text.size(), 100u);
    } else {
      EXPECT_TRUE(text.empty());
    }
  }
}

}  // namespace
}  // namespace tallro
