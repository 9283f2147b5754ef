/*
 * Answers each question about a path with a fresh RStat into a local buffer and picks out one
 * field, so nothing is kept between calls and two calls may see two versions of a file. The touch
 * functions set the mode with RChmod, then read the status-change time back through fileCtime.
 */
#include "runtime/file_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/time_value.h"

namespace tallro {
namespace {

// Times on disk are 64-bit; the formats carry 32-bit seconds.
std::int32_t seconds32(std::time_t t) { return static_cast<std::int32_t>(t); }

// Callers leave st uninitialised, so they test this result before they read a field.
bool lookUp(const std::string& path, struct stat* st) { return RStat(path, st) == 0; }

}  // namespace

std::int32_t fileMtime(const std::string& path) {
  struct stat st;
  return lookUp(path, &st) ? seconds32(st.st_mtime) : TIME_UNSET;
}

std::int32_t fileSizeMtime(const std::string& path, std::int64_t* size) {
  struct stat st;
  if (!lookUp(path, &st)) {
    if (size) *size = 0;
    return TIME_UNSET;
  }
  if (size) *size = static_cast<std::int64_t>(st.st_size);
  return seconds32(st.st_mtime);
}

std::int32_t fileCtime(const std::string& path) {
  struct stat st;
  return lookUp(path, &st) ? seconds32(st.st_ctime) : TIME_UNSET;
}

std::int32_t fileMtimeNonEmpty(const std::string& path) {
  struct stat st;
  return lookUp(path, &st) && st.st_size > 0 ? seconds32(st.st_mtime) : TIME_UNSET;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st;
  return lookUp(path, &st) && st.st_size > 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

int isDirectory(const std::string& path) {
  struct stat st;
  return lookUp(path, &st) && S_ISDIR(st.st_mode) ? 1 : 0;
}

// Tests the owner's bit in the mode, whoever runs this process, so 1 does not promise that an open
// succeeds.
int isOwnerReadable(const std::string& path) {
  struct stat st;
  return lookUp(path, &st) && (st.st_mode & S_IRUSR) ? 1 : 0;
}

int isOwnerWritable(const std::string& path) {
  struct stat st;
  return lookUp(path, &st) && (st.st_mode & S_IWUSR) ? 1 : 0;
}

std::int32_t touchctime(const std::string& path) {
  if (RChmod(path, 0660) != 0) return TIME_UNSET;
  return fileCtime(path);
}

std::int32_t touchfile(const std::string& path) {
  const std::int32_t before = fileCtime(path);
  while (true) {
    if (RChmod(path, 0660) != 0) {
      logservedwarning("touchfile: cannot chmod %s (errno=%d)", path.c_str(), errno);
      return TIME_UNSET;
    }
    const std::int32_t now = fileCtime(path);
    // Compared in whole seconds: with 1000 before, a chmod still within that second gives 1000
    // again, so the loop sleeps and repeats until the time reads, say, 1001.
    if (now != before) return now;
    RSleep(1);
  }
}

}  // namespace tallro
