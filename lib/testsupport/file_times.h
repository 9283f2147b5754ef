// Test helper: a file's times set by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace tallro::testing {

// Sets a file's modification (and access) time to `seconds` and `nanoseconds`;
// a time that cannot be set fails the test.
inline void setMtime(const std::string& path, std::int64_t seconds, long nanoseconds = 0) {
  const struct timespec time = {static_cast<time_t>(seconds), nanoseconds};
  const struct timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path << ": " << std::strerror(errno);
}

}  // namespace tallro::testing
