// The sync of a folder after a name in it changed, as the commits use it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "runtime/file_routines.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/temp_dir.h"

namespace tallro {
namespace {

using testing::failWith;
using testing::ScopedSystemCalls;
using testing::TempDir;

// A file system that cannot sync a folder answers EINVAL: its names are as
// much on the disk as they will ever be, and a commit that stopped there would
// never finish. Any other answer is a sync that failed, and is told as such.
TEST(SyncDirectory, EinvalCountsAsSyncedAndEveryOtherFailureIsTold) {
  struct Case {
    const char* name;
    int fsyncErr;  // 0: the sync works
    int result;
  };
  const Case cases[] = {
      {"the sync works", 0, 0},
      {"the folder cannot be synced (EINVAL)", EINVAL, 0},
      {"an I/O error", EIO, EIO},
      {"the disk is full", ENOSPC, ENOSPC},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<int>(0);
    SystemCalls calls;
    calls.fsync = [c, asked](int fd) {
      ++*asked;
      return c.fsyncErr != 0 ? failWith(c.fsyncErr) : ::fsync(fd);
    };
    ScopedSystemCalls scoped(calls);
    EXPECT_EQ(syncDirectory(dir.path()), c.result);
    EXPECT_EQ(*asked, 1);
  }
  EXPECT_EQ(syncDirectory(dir.path() + "/missing"), ENOENT);
}

}  // namespace
}  // namespace tallro
