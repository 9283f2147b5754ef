#include "webagent/editor/saved_forms_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/temp_names.h"
#include "webagent/editor/saved_forms.h"

namespace tallro::webagent {
namespace {

// Far above what kSavedFormsPerUser lines take: a bigger file is no memory's.
constexpr std::size_t kFileBytesMax = 64 * 1024;
constexpr std::string_view kLockName = "lock";
constexpr std::string_view kWrittenName = "written";
constexpr std::string_view kFileSuffix = ".forms";
constexpr std::string_view kDamagedSuffix = ".damaged";
constexpr std::string_view kTemporaryMark = ".nXXXXXX";
// Under the lock no writer is at work: a new text of any age is a leftover.
constexpr std::int64_t kAnyAge = std::numeric_limits<std::int64_t>::min();

std::string inDirectory(std::string_view name) {
  return savedFormsDirectory() + "/" + std::string(name);
}

std::string writtenMark(std::string_view name) {
  return inDirectory(kWrittenName) + "/" + std::string(name);
}

bool isNamePart(std::string_view part) {
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '%';
  });
}

// A name savedFormsFileName gives: two encoded parts and ".forms".
bool isMemoryFileName(std::string_view name) {
  if (!name.ends_with(kFileSuffix)) return false;
  name.remove_suffix(kFileSuffix.size());
  const std::size_t dot = name.find('.');
  return dot != std::string_view::npos && isNamePart(name.substr(0, dot)) &&
         isNamePart(name.substr(dot + 1));
}

// 1 read, 0 no file, -1 not a file of this memory, -2 not readable just now
// (no descriptor left, an I/O error): that proves no damage.
int readText(const std::string& path, std::string* text) {
  switch (readUntrustedFile(path, kFileBytesMax, text)) {
    case UntrustedRead::kRead:
      return 1;
    case UntrustedRead::kNotRegular:
    case UntrustedRead::kTooLong:
      return -1;
    case UntrustedRead::kReadFailed:
      return -2;
    case UntrustedRead::kNotOpened:
      break;
  }
  switch (errno) {
    case ENOENT:
      return 0;
    case ELOOP:  // a symbolic link
    case ENXIO:  // a socket or a device
    case ENODEV:
    case EACCES:  // none the agent made: it writes its own, private
    case EPERM:
      return -1;
    default:
      return -2;
  }
}

// 0 when the directory exists, or was made and its name reached the disk.
int makeDirectory(const std::string& directory) {
  int err = 0;
  if (makeFolderReportingSync(directory, 0700, &err) != 0) err = errno;
  if (err != 0) {
    logmsg("saved forms: cannot make %s: %s", directory.c_str(), errnotext(err).c_str());
  }
  return err == 0 ? 0 : -1;
}

// 0 when the marks' directory is a directory of its own (made when `make`),
// else an errno (ENOENT: missing). A link there is not followed: the marks
// would be looked for and made wherever it points.
int checkMarksDirectory(bool make) {
  const std::string marks = inDirectory(kWrittenName);
  struct stat st {};
  if (sys().lstat(marks.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT || !make) return err;
    return makeDirectory(marks) == 0 ? 0 : EIO;
  }
  if (S_ISDIR(st.st_mode)) return 0;
  logmsg("saved forms: %s is no directory of the agent's; no memory is marked written",
         marks.c_str());
  return ENOTDIR;
}

// Takes back the mark just made for a memory whose first text failed, its
// removal synced: a crash that brought it back would have the memory taken for
// one lost, and the forms saved again refused.
void unmarkWritten(std::string_view name) {
  const std::string mark = writtenMark(name);
  int err = RUnlink(mark) != 0 && errno != ENOENT ? errno : 0;
  if (err == 0) err = syncDirectory(inDirectory(kWrittenName));
  if (err != 0) logmsg("saved forms: cannot remove %s: %s", mark.c_str(), errnotext(err).c_str());
}

// Records that the memory `name` is written, before it is: once it is, the
// file missing means it was lost. 1 when the mark is made now, 0 when it was
// there, -1 when it cannot be made (none is left).
int markWritten(std::string_view name) {
  const std::string mark = writtenMark(name);
  const std::string marks = inDirectory(kWrittenName);
  if (checkMarksDirectory(true) != 0) return -1;
  struct stat st {};
  if (sys().lstat(mark.c_str(), &st) == 0) return 0;
  FileDescriptorTake();
  const int fd =
      sys().open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    FileDescriptorFree();
    if (err == EEXIST) return 0;
    logmsg("saved forms: cannot make %s: %s", mark.c_str(), errnotext(err).c_str());
    return -1;
  }
  int err = RCloseFd(fd) != 0 ? errno : 0;
  if (err == 0) err = syncDirectory(marks);
  if (err != 0) {
    logmsg("saved forms: cannot make %s: %s", mark.c_str(), errnotext(err).c_str());
    RUnlink(mark);
    return -1;
  }
  return 1;
}

// Writes `text` to a new file of the template `*path`; 0, or -1 with no file
// left.
int writeNewFile(std::string* path, std::string_view text) {
  const int fd = RMkstemp(path);
  if (fd < 0) {
    errno = -fd;
    return -1;
  }
  struct stat st {};
  bool ok = writeAll(fd, text) == 0 && sys().fsync(fd) == 0 && sys().fstat(fd, &st) == 0 &&
            st.st_size == static_cast<off_t>(text.size());
  int err = errno;
  if (RCloseFd(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) return 0;
  RUnlink(*path);
  errno = err;
  return -1;
}

int syncMemoryDirectory() {
  const std::string directory = savedFormsDirectory();
  if (const int err = syncDirectory(directory); err != 0) {
    logmsg("saved forms: cannot sync %s: %s", directory.c_str(), errnotext(err).c_str());
    return -1;
  }
  return 0;
}

}  // namespace

SavedFormsLock::SavedFormsLock(bool make) {
  const std::string directory = savedFormsDirectory();
  if (make && makeDirectory(directory) != 0) return;
  const std::string path = inDirectory(kLockName);
  FileDescriptorTake();
  fd_ = sys().open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    const int err = errno;
    FileDescriptorFree();
    struct stat st {};
    noDirectory_ =
        err == ENOENT && !make && sys().lstat(directory.c_str(), &st) != 0 && errno == ENOENT;
    if (!noDirectory_)
      logmsg("saved forms: cannot open %s: %s", path.c_str(), errnotext(err).c_str());
    errno = err;
    return;
  }
  struct stat st {};
  int err = 0;
  if (sys().fstat(fd_, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else {
    int locked;
    while ((locked = sys().flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) err = errno;
  }
  if (err != 0) {
    logmsg("saved forms: cannot lock %s: %s", path.c_str(), errnotext(err).c_str());
    RCloseFd(fd_);
    fd_ = -1;
    errno = err;
  }
}

SavedFormsLock::~SavedFormsLock() {
  if (fd_ >= 0) RCloseFd(fd_);  // the lock goes with the descriptor
}

MemoryFile readMemoryFile(const std::string& name, const std::string& formerName,
                          std::string* text) {
  const std::string path = inDirectory(name);
  int read = readText(path, text);
  if (read == 0 && !formerName.empty() && formerName != name) {
    // An older agent named the memory otherwise: it is taken under its name.
    const std::string former = inDirectory(formerName);
    struct stat st {};
    if (sys().lstat(former.c_str(), &st) == 0) {
      if (RRename(former, path) != 0) {
        logmsg("saved forms: cannot rename %s to %s: %s", former.c_str(), path.c_str(),
               errnotext(errno).c_str());
        return MemoryFile::kUnreadable;
      }
      logmsg("saved forms: %s renamed to %s", former.c_str(), path.c_str());
      if (syncMemoryDirectory() != 0) return MemoryFile::kUnreadable;
      text->clear();
      read = readText(path, text);
    } else if (errno != ENOENT) {
      return MemoryFile::kUnreadable;
    }
  }
  switch (read) {
    case 1:
      // Written by an agent that did not mark it: marked now, so that its
      // loss is seen. A read goes on without the mark.
      markWritten(name);
      return MemoryFile::kRead;
    case -1:
      return MemoryFile::kDamaged;
    case -2:
      logmsg("saved forms: %s cannot be read just now: %s", path.c_str(), errnotext(errno).c_str());
      return MemoryFile::kUnreadable;
    default:
      break;
  }
  const std::string mark = writtenMark(name);
  struct stat st {};
  if (const int err = checkMarksDirectory(false); err != 0) {
    if (err == ENOENT) return MemoryFile::kNeverSaved;
    errno = err;
  } else if (sys().lstat(mark.c_str(), &st) == 0) {
    return MemoryFile::kLost;
  } else if (errno == ENOENT) {
    return MemoryFile::kNeverSaved;
  }
  logmsg("saved forms: %s cannot be read just now: %s", mark.c_str(), errnotext(errno).c_str());
  return MemoryFile::kUnreadable;
}

int writeMemoryFile(const std::string& name, std::string_view text) {
  const std::string path = inDirectory(name);
  const int marked = markWritten(name);
  if (marked < 0) return -1;
  // The new name reaches the disk before the store that it announces; a
  // folder sync that fails fails the store, the agent goes on.
  int unsynced = 0;
  if (replaceFileTextReportingSync(path, text, ReplacedMode::kPrivate, &unsynced) != 0) {
    logmsg("saved forms: cannot write %s: %s", path.c_str(), errnotext(errno).c_str());
    // The first text of the memory failed: it was never written.
    if (marked > 0) unmarkWritten(name);
    return -1;
  }
  if (unsynced != 0) {
    logmsg("saved forms: cannot sync %s: %s", savedFormsDirectory().c_str(),
           errnotext(unsynced).c_str());
    return -1;
  }
  return 0;
}

int replaceDamagedMemoryFile(const std::string& name, std::string_view fresh) {
  const std::string path = inDirectory(name);
  std::string temporary = path + std::string(kTemporaryMark);
  if (markWritten(name) < 0) return -1;
  if (writeNewFile(&temporary, fresh) != 0) {
    logmsg("saved forms: cannot write a fresh %s: %s; the damaged one stays", path.c_str(),
           errnotext(errno).c_str());
    return -1;
  }
  struct stat st {};
  if (sys().lstat(path.c_str(), &st) == 0) {
    const std::string aside = path + std::string(kDamagedSuffix);
    if (RRename(path, aside) != 0) {
      logmsg("saved forms: cannot set aside %s: %s; it stays", path.c_str(),
             errnotext(errno).c_str());
      RUnlink(temporary);
      return -1;
    }
  }
  if (RRename(temporary, path) != 0) {
    logmsg("saved forms: cannot write %s: %s", path.c_str(), errnotext(errno).c_str());
    RUnlink(temporary);
    return -1;
  }
  return syncMemoryDirectory();
}

int isSavedFormsTemporaryName(std::string_view name) {
  if (isReplacementTemporaryName(name) == 0) return 0;
  name.remove_suffix(kTemporaryMark.size());
  return isMemoryFileName(name) ? 1 : 0;
}

int removeLeftoverSavedFormsTemporaries() {
  const SavedFormsLock lock(false);
  if (!lock.held()) return lock.noDirectory() ? 0 : -1;
  const std::string directory = savedFormsDirectory();
  const int removed = removeStaleTemporaries(directory, kAnyAge, [](std::string_view name) {
    return isSavedFormsTemporaryName(name) != 0;
  });
  if (removed < 0) {
    logmsg("saved forms: cannot read %s: %s", directory.c_str(), errnotext(errno).c_str());
  }
  return removed;
}

}  // namespace tallro::webagent
