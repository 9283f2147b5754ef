#include "runtime/file_stamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/system_calls.h"

namespace tallro {
namespace {

// The first pause between two reads of a changing file (milliseconds); each
// later one is twice the one before.
constexpr unsigned kFirstNap = 20;

}  // namespace

FileStamp stampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.mtimeSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  stamp.mtimeNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  stamp.ctimeSeconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  stamp.ctimeNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return stamp;
}

FileStamp fileStamp(const std::string& path) {
  struct stat st {};
  int result;
  do {
    result = sys().stat(path.c_str(), &st);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? stampOf(st) : FileStamp{};
}

StampedRead readStampedFile(const std::string& path, std::int64_t limit, std::string* text,
                            FileStamp* stamp) {
  text->clear();
  *stamp = FileStamp{};
  FileDescriptorTake();
  // Not held by a pipe with no writer; a plain file reads the same either way.
  const int fd = sys().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    FileDescriptorFree();
    errno = err;
    return StampedRead::kNotOpened;
  }
  StampedRead result = StampedRead::kRead;
  struct stat st {};
  if (sys().fstat(fd, &st) != 0) result = StampedRead::kFailed;
  // A pipe or a device has no one version to take, and may never end.
  if (result == StampedRead::kRead && !S_ISREG(st.st_mode)) result = StampedRead::kNotPlain;
  // Nor is a file past the bound taken into memory, whatever it holds.
  if (result == StampedRead::kRead && st.st_size > limit) result = StampedRead::kTooLarge;
  if (result == StampedRead::kRead) *stamp = stampOf(st);
  while (result == StampedRead::kRead) {
    char chunk[8192];
    // A file growing while it is read is read one byte past the bound, no more.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(sizeof chunk, limit + 1 - static_cast<std::int64_t>(text->size())));
    const ssize_t n = sys().read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = StampedRead::kFailed;
    if (n <= 0) break;
    text->append(chunk, static_cast<std::size_t>(n));
    // Grown past the bound since its size was looked at.
    if (static_cast<std::int64_t>(text->size()) > limit) result = StampedRead::kTooLarge;
  }
  if (result == StampedRead::kRead && (sys().fstat(fd, &st) != 0 || !(stampOf(st) == *stamp)))
    result = StampedRead::kChanging;
  const int err = errno;
  sys().close(fd);
  FileDescriptorFree();
  // A new file renamed over the name leaves the open one unchanged.
  if (result == StampedRead::kRead && !(fileStamp(path) == *stamp)) result = StampedRead::kChanging;
  if (result == StampedRead::kTooLarge) std::string().swap(*text);
  errno = err;
  return result;
}

StampedRead readSettledFile(const std::string& path, int tries, std::int64_t limit,
                            SettleUntil until, std::string* text, FileStamp* stamp) {
  unsigned nap = kFirstNap;
  StampedRead result = StampedRead::kFailed;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) {
      clockNap(nap);
      nap *= 2;
    }
    result = readStampedFile(path, limit, text, stamp);
    if (result == StampedRead::kChanging) continue;
    if (until == SettleUntil::kThere && ((result == StampedRead::kNotOpened && errno == ENOENT) ||
                                         (result == StampedRead::kRead && text->empty())))
      continue;
    break;
  }
  return result;
}

}  // namespace tallro
