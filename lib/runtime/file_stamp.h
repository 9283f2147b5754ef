// What tells one version of a file from another. Whole seconds do not: two
// saves within a second look alike, and a later read would keep the first.
// The stamp takes the nanosecond modification and status-change times, the
// size and the file's identity (device, inode), so a rewrite in place, an
// append or a file renamed over the name each give another stamp.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tallro {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = -1;  // bytes; -1 = no file seen
  std::int64_t mtimeSeconds = 0;
  std::int64_t mtimeNanoseconds = 0;
  std::int64_t ctimeSeconds = 0;
  std::int64_t ctimeNanoseconds = 0;

  // False for the stamp of no file (the initial value, or a failed look-up).
  bool seen() const { return size >= 0; }
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOf(const struct stat& st);
// The stamp of `path` (through the system-call seam); an unseen stamp when the
// path cannot be looked up.
FileStamp fileStamp(const std::string& path);

enum class StampedRead {
  kRead,       // *text is the whole file, as it stood throughout the read
  kChanging,   // the file changed while it was read: *text is not to be trusted
  kNotOpened,  // errno tells why
  kFailed,     // a read or a look at the open file failed (errno tells)
  kNotPlain,   // a pipe, a device or a folder: nothing read
  kTooLarge,   // more than the caller's bound: not read whole, *text empty
};

// Reads the whole file at `path` once, and says whether it stayed one version
// meanwhile: the descriptor's stamp before and after the read, and the path's
// stamp after the close (a file renamed over the name), must all be equal.
// A file of more than `limit` bytes (by its size before the read, or by what
// the read finds) is not read on: no more than `limit` + 1 bytes are read.
// *stamp is the stamp before the read.
StampedRead readStampedFile(const std::string& path, std::int64_t limit, std::string* text,
                            FileStamp* stamp);

// What readSettledFile reads again, after a short pause each time (the clock
// seam's clockNap, 20 ms and twice the one before), up to `tries` reads in all.
enum class SettleUntil {
  kSteady,  // a file changing under the read
  kThere,   // that, and a missing or empty file (a save under way at a start)
};

StampedRead readSettledFile(const std::string& path, int tries, std::int64_t limit,
                            SettleUntil until, std::string* text, FileStamp* stamp);

}  // namespace tallro
