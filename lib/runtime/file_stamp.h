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
  kFailed,     // a read or a look at the open file failed, or it is no plain file (errno tells)
};

// Reads the whole file at `path` once, and says whether it stayed one version
// meanwhile: the descriptor's stamp before and after the read, and the path's
// stamp after the close (a file renamed over the name), must all be equal.
// *stamp is the stamp before the read.
StampedRead readStampedFile(const std::string& path, std::string* text, FileStamp* stamp);

// readStampedFile again while the file keeps changing, after a short pause
// each time (the clock seam's clockNap), at most `tries` reads in all.
StampedRead readSettledFile(const std::string& path, int tries, std::string* text,
                            FileStamp* stamp);

}  // namespace tallro
