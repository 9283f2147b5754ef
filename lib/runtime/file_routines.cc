#include "runtime/file_routines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/temp_names.h"
#include "runtime/termination_signals.h"

namespace tallro {
namespace {

constexpr int kFlushRetries = 3;
constexpr int kReadPiece = 256;  // at most 255 characters per RFgets

int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// Directories of a removal that keep their stream open while the removal
// works below them; deeper ones are opened again through ".." on the way up,
// so that a tree of any depth takes a bounded number of descriptors.
constexpr std::size_t kHeldRemovalLevels = 8;

// One directory of a removal on the way down.
struct RemovalLevel {
  DIR* dir = nullptr;  // null while closed for a deeper level
  dev_t dev = 0;
  ino_t ino = 0;
  std::string child;  // the directory entered below, while `dir` is held
};

void closeRemovalLevel(RemovalLevel& level) {
  if (level.dir == nullptr) return;
  ::closedir(level.dir);
  FileDescriptorFree();
  level.dir = nullptr;
}

// Opens a directory for reading below `at` (or `at` itself for ".."), never
// following a link unless `follow`; a level or an errno.
int openRemovalLevel(int at, const char* name, bool follow, RemovalLevel* level) {
  FileDescriptorTake();
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  struct stat st;
  DIR* dir = nullptr;
  if (fd >= 0 && ::fstat(fd, &st) == 0) dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    FileDescriptorFree();
    return err;
  }
  *level = RemovalLevel{dir, st.st_dev, st.st_ino, {}};
  return 0;
}

// Empties the directory `path` without following a link. Each directory
// below is removed once it is empty; one that is not is entered, and left
// again through ".." (checked to be the directory it came from). Gives up
// with EINTR when a stop waits. 0 or an errno.
int removeEntries(const std::string& path) {
  std::vector<RemovalLevel> levels(1);
  if (int err = openRemovalLevel(AT_FDCWD, path.c_str(), false, &levels[0]); err != 0) return err;
  int result = 0;
  while (result == 0) {
    if (stopSignalWaiting()) {
      result = EINTR;
      break;
    }
    RemovalLevel& here = levels.back();
    const int fd = ::dirfd(here.dir);
    errno = 0;
    const dirent* entry = ::readdir(here.dir);
    if (entry == nullptr) {
      result = errno;
      if (result != 0 || levels.size() == 1) break;
      // Empty: back up to the directory above and remove this one there.
      RemovalLevel& above = levels[levels.size() - 2];
      if (above.dir == nullptr) {
        // Read again from its start, it finds this one empty and removes it.
        RemovalLevel reopened;
        result = openRemovalLevel(fd, "..", true, &reopened);
        if (result == 0 && (reopened.dev != above.dev || reopened.ino != above.ino)) {
          closeRemovalLevel(reopened);
          result = ESTALE;  // moved away meanwhile: nothing above is touched
        }
        if (result != 0) break;
        above.dir = reopened.dir;
        closeRemovalLevel(here);
        levels.pop_back();
      } else {
        closeRemovalLevel(here);
        levels.pop_back();
        if (::unlinkat(::dirfd(above.dir), above.child.c_str(), AT_REMOVEDIR) != 0) result = errno;
        above.child.clear();
      }
      continue;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) result = errno;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) result = errno;
      continue;
    }
    if (::unlinkat(fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) {
      result = errno;
      continue;
    }
    RemovalLevel below;
    if ((result = openRemovalLevel(fd, name, false, &below)) != 0) continue;
    if (levels.size() < kHeldRemovalLevels) {
      here.child = name;
    } else {
      closeRemovalLevel(here);
    }
    levels.push_back(std::move(below));
  }
  for (RemovalLevel& level : levels) closeRemovalLevel(level);
  return result;
}

// The stream of a writer: its descriptor is the cookie.
ssize_t writeDescriptor(void* cookie, const char* data, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  size_t done = 0;
  while (done < size) {
    ssize_t n = sys().write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Less than asked sets the stream's error flag.
  return static_cast<ssize_t>(done);
}

// The stream of a reader: its descriptor is the cookie.
ssize_t readDescriptor(void* cookie, char* buffer, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  for (;;) {
    const ssize_t n = sys().read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return n;  // -1 sets the stream's error flag
  }
}

int closeDescriptor(void* cookie) {
  return sys().close(static_cast<int>(reinterpret_cast<intptr_t>(cookie)));
}

// A stream over `opened` whose calls go through the seam; on failure the
// descriptor is closed and its count given back, errno kept.
std::FILE* descriptorStream(int opened, const char* mode, cookie_io_functions_t calls) {
  std::FILE* stream =
      ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(opened)), mode, calls);
  if (stream == nullptr) {
    const int err = errno;
    sys().close(opened);
    FileDescriptorFree();
    errno = err;
  }
  return stream;
}

std::FILE* readStream(int opened) {
  cookie_io_functions_t calls = {};
  calls.read = readDescriptor;
  calls.close = closeDescriptor;
  return descriptorStream(opened, "r", calls);
}

// A regular file opened for reading with `linkFlag` (O_NOFOLLOW or 0).
std::FILE* regularForReading(const std::string& path, int linkFlag, struct stat* status) {
  FileDescriptorTake();
  // O_NONBLOCK: a FIFO placed in the tree must not stall the caller.
  const int fd = sys().open(path.c_str(), O_RDONLY | linkFlag | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    FileDescriptorFree();
    return nullptr;
  }
  struct stat st;
  if (sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sys().close(fd);
    FileDescriptorFree();
    return nullptr;
  }
  if (status != nullptr) *status = st;
  return readStream(fd);
}

// Opens `path` for writing as fopen's "w" does, through a link and whatever
// is there.
std::FILE* openForWriting(const std::string& path) {
  FileDescriptorTake();
  const int opened = sys().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (opened < 0) {
    FileDescriptorFree();
    return nullptr;
  }
  cookie_io_functions_t calls = {};
  calls.write = writeDescriptor;
  calls.close = closeDescriptor;
  return descriptorStream(opened, "w", calls);
}

}  // namespace

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = sys().write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::FILE* openRegularForWriting(const std::string& path, int* fd) {
  FileDescriptorTake();
  // Never through a link, never waiting on a FIFO: what others put at the
  // name is not written.
  const int opened = sys().open(
      path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (opened < 0) {
    FileDescriptorFree();
    return nullptr;
  }
  struct stat st {};
  errno = 0;
  if (sys().fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno != 0 ? errno : EEXIST;
    sys().close(opened);
    FileDescriptorFree();
    errno = err;
    return nullptr;
  }
  cookie_io_functions_t calls = {};
  calls.write = writeDescriptor;
  calls.close = closeDescriptor;
  std::FILE* stream = descriptorStream(opened, "w", calls);
  if (stream != nullptr && fd != nullptr) *fd = opened;
  return stream;
}

namespace {

// openForReading's open, with the file's status.
std::FILE* openReadable(const std::string& path, struct stat* status) {
  FileDescriptorTake();
  // O_NONBLOCK: a FIFO in a file's place must not stall the caller, and is
  // refused as what it is: no missing file, which a caller may write.
  const int opened = sys().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (opened < 0) {
    FileDescriptorFree();
    return nullptr;
  }
  struct stat st {};
  if (sys().fstat(opened, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    const int err = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? EINVAL : errno;
    sys().close(opened);
    FileDescriptorFree();
    errno = err;
    return nullptr;
  }
  if (status != nullptr) *status = st;
  return readStream(opened);
}

}  // namespace

std::FILE* openForReading(const std::string& path) { return openReadable(path, nullptr); }

char* RFgets(char* buffer, int size, std::FILE* stream) {
  char* got = std::fgets(buffer, size, stream);
  if (got == nullptr) return nullptr;
  size_t length = std::strlen(buffer);
  if (length >= 2 && buffer[length - 2] == '\r') {
    buffer[length - 2] = buffer[length - 1];
    buffer[length - 1] = '\0';
  }
  return got;
}

std::FILE* openRegularForReading(const std::string& path, struct stat* status) {
  return regularForReading(path, O_NOFOLLOW, status);
}

std::FILE* openRegularForReadingThroughLink(const std::string& path, struct stat* status) {
  return regularForReading(path, 0, status);
}

namespace {
// getline's buffer, kept between calls so a long file costs no allocation per line.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { std::free(data); }
};
}  // namespace

int RFgetline(std::FILE* stream, std::string& line) {
  static thread_local LineBuffer buffer;
  ssize_t n = ::getline(&buffer.data, &buffer.capacity, stream);
  if (n < 0) {
    line.clear();
    return std::ferror(stream) ? -1 : 0;
  }
  line.assign(buffer.data, static_cast<size_t>(n));
  size_t size = line.size();
  if (size >= 2 && line[size - 1] == '\n' && line[size - 2] == '\r') line.erase(size - 2, 1);
  return 1;
}

int Fclose(std::FILE* stream) {
  if (stream == nullptr) {
    logprintf("Fclose() passed a NULL stream\n");
    logflush();
    return -1;
  }
  int failed = 0;
  errno = 0;
  int flushed = std::fflush(stream);
  int flushErr = flushed != 0 ? errno : 0;
  for (int tries = 0; flushed != 0 && errno != 0 && errno != EBADF && tries < kFlushRetries;
       ++tries) {
    RSleep(1);
    errno = 0;
    flushed = std::fflush(stream);
    if (flushed != 0) flushErr = errno;
  }
  bool descriptorOpen = true;
  // A repeated flush can succeed after the stream dropped the data it could
  // not write; the stream's error flag still tells.
  if (flushErr != 0 && (flushed != 0 || std::ferror(stream))) {
    failed = -1;
    logprintf("Fclose() fflush failed errno = %d\n", flushErr);
    logflush();
    // The descriptor was not open, so none goes back to the budget; the
    // stream itself is still released.
    descriptorOpen = flushErr != EBADF;
  }
  // A write that failed before the close dropped its data; the flushes above
  // then had nothing left to fail on.
  if (std::ferror(stream)) failed = -1;
  errno = 0;
  if (std::fclose(stream) != 0 && errno != 0) {
    failed = -1;
    logprintf("Fclose() failed with errno = %d\n", errno);
    logflush();
  }
  if (descriptorOpen) FileDescriptorFree();
  return failed;
}

void normalizeSeparators(std::string& path) {
  for (auto& c : path)
    if (c == '\\' || c == ':') c = '/';
}

std::optional<std::string> readStreamText(std::FILE* stream) {
  std::string text;
  char piece[kReadPiece];
  while (RFgets(piece, sizeof piece, stream) != nullptr) text += piece;
  if (std::ferror(stream)) return std::nullopt;
  return text;
}

UntrustedRead readUntrustedFile(const std::string& path, std::size_t most, std::string* text) {
  const int fd = sys().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return UntrustedRead::kNotOpened;
  struct stat st {};
  UntrustedRead result = UntrustedRead::kRead;
  if (sys().fstat(fd, &st) != 0)
    result = UntrustedRead::kNotOpened;
  else if (!S_ISREG(st.st_mode))
    result = UntrustedRead::kNotRegular;
  else if (static_cast<std::uint64_t>(st.st_size) > most)
    result = UntrustedRead::kTooLong;
  while (result == UntrustedRead::kRead) {
    char chunk[8192];
    const ssize_t n = sys().read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      result = UntrustedRead::kReadFailed;
    else if (n == 0)
      break;
    else if (text->size() + static_cast<std::size_t>(n) > most)
      result = UntrustedRead::kTooLong;  // it grew while read
    else
      text->append(chunk, static_cast<std::size_t>(n));
  }
  const int err = errno;
  sys().close(fd);
  errno = err;
  return result;
}

int syncDirectory(const std::string& directory) {
  errno = 0;
  const int fd = sys().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return errno != 0 ? errno : EIO;
  const int err = sys().fsync(fd) == 0 || errno == EINVAL ? 0 : (errno != 0 ? errno : EIO);
  sys().close(fd);
  return err;
}

std::optional<std::string> readFileText(const std::string& path) {
  struct stat st {};
  std::FILE* stream = openReadable(path, &st);
  if (stream == nullptr) return std::nullopt;
  // Not read into memory: a file this size is none of the texts read whole.
  if (st.st_size > READ_FILE_TEXT_MAX) {
    Fclose(stream);
    errno = EFBIG;
    return std::nullopt;
  }
  std::optional<std::string> text = readStreamText(stream);
  Fclose(stream);
  return text;
}

int replaceFileTextReportingSync(const std::string& path, std::string_view text, ReplacedMode mode,
                                 int* folderSyncError) {
  if (folderSyncError != nullptr) *folderSyncError = 0;
  mode_t finalMode = 0600;
  struct stat old;
  if (mode == ReplacedMode::kKeepOld && sys().lstat(path.c_str(), &old) == 0 &&
      S_ISREG(old.st_mode))
    finalMode = old.st_mode & 07777;
  std::string fresh = path + ".nXXXXXX";
  int fd = RMkstemp(&fresh);
  if (fd < 0) return -1;
  struct stat st;
  bool ok = writeAll(fd, text) == 0 && sys().fsync(fd) == 0 && RFstat(fd, &st) == 0 &&
            st.st_size == static_cast<off_t>(text.size());
  int err = errno;
  if (RCloseFd(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && RRename(fresh, path) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    RUnlink(fresh);
    errno = err;
    return -1;
  }
  // Before the folder's sync, which on a journalling file system takes the
  // new mode to the disk with the name.
  RChmod(path, finalMode);
  if (folderSyncError != nullptr) *folderSyncError = syncDirectory(folderOf(path));
  return 0;
}

std::string folderOf(const std::string& path) {
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return path.empty() ? "." : "/";
  const std::size_t slash = path.rfind('/', last);
  if (slash == std::string::npos) return ".";
  const std::size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

int syncNewName(const std::string& path) {
  const int err = syncDirectory(folderOf(path));
  if (err == 0) return 0;
  // The name may or may not reach the disk; a second sync could answer
  // success over the writeback the first one lost.
  logwarning("unable to sync the folder of %s (errno=%d)!", path.c_str(), err);
  onFileUnsynced(path);
  errno = err;
  return -1;
}

namespace {

// The folders this process synced into their parents, with the identity
// (device, inode) of the folder it synced. One found there that is not among
// them may be the make of a process killed before its sync, and one of
// another identity a folder an operator made again by hand after moving the
// synced one away: each is synced once too.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

struct SyncedFolders {
  std::mutex lock;
  std::map<std::string, FolderIdentity> paths;
};

SyncedFolders& syncedFolders() {
  static SyncedFolders* folders = new SyncedFolders;
  return *folders;
}

bool knownSynced(const std::string& path, const struct stat& st) {
  SyncedFolders& folders = syncedFolders();
  const std::lock_guard<std::mutex> hold(folders.lock);
  const auto known = folders.paths.find(path);
  return known != folders.paths.end() && known->second.device == st.st_dev &&
         known->second.inode == st.st_ino;
}

void rememberSynced(const std::string& path, const std::optional<FolderIdentity>& identity) {
  if (!identity) return;  // not looked at: its next use syncs it again
  SyncedFolders& folders = syncedFolders();
  const std::lock_guard<std::mutex> hold(folders.lock);
  folders.paths[path] = *identity;
}

// The folder at `path` and those below it went (removed, or moved away): one
// made at such a name later, perhaps by a process killed before its sync,
// is synced again.
void forgetSynced(const std::string& path) {
  std::string below = path;
  while (below.size() > 1 && below.back() == '/') below.pop_back();
  const std::string exact = below;
  below += '/';
  SyncedFolders& folders = syncedFolders();
  const std::lock_guard<std::mutex> hold(folders.lock);
  folders.paths.erase(exact);
  for (auto it = folders.paths.lower_bound(below);
       it != folders.paths.end() && it->first.starts_with(below);)
    it = folders.paths.erase(it);
}

// 1 when the folder's name must be synced into its parent: this call made it,
// lost the race to another maker, or found it without knowing it synced (that
// very folder). 0 when it needs nothing (synced before, or no folder is at
// the name), -1 with errno when it could not be made. With 1, *identity is
// the folder's as looked at before the sync (none when the look failed).
int makeOneFolder(const std::string& path, mode_t mode, std::optional<FolderIdentity>* identity) {
  struct stat st {};
  if (RStat(path, &st) == 0) {
    if (!S_ISDIR(st.st_mode) || knownSynced(path, st)) return 0;
    *identity = FolderIdentity{st.st_dev, st.st_ino};
    return 1;
  }
  errno = 0;
  if (sys().mkdir(path.c_str(), mode) == 0 || errno == EEXIST) {
    if (RStat(path, &st) == 0 && S_ISDIR(st.st_mode))
      *identity = FolderIdentity{st.st_dev, st.st_ino};
    return 1;
  }
  if (errno == 0) errno = EIO;
  return -1;
}

}  // namespace

int makeFolder(const std::string& path, mode_t mode) {
  std::optional<FolderIdentity> identity;
  const int made = makeOneFolder(path, mode, &identity);
  if (made <= 0) return made;
  if (syncNewName(path) != 0) return -1;
  rememberSynced(path, identity);
  return 0;
}

int makeFolderReportingSync(const std::string& path, mode_t mode, int* folderSyncError) {
  *folderSyncError = 0;
  std::optional<FolderIdentity> identity;
  const int made = makeOneFolder(path, mode, &identity);
  if (made <= 0) return made;
  *folderSyncError = syncDirectory(folderOf(path));
  if (*folderSyncError == 0) rememberSynced(path, identity);
  return 0;
}

int makeFolders(const std::string& path, mode_t mode) {
  std::string prefix = (!path.empty() && path[0] == '/') ? "/" : "";
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix.append(path, at, slash - at);
      if (makeFolder(prefix, mode) != 0) return errno != 0 ? errno : EIO;
    }
    at = slash + 1;
  }
  return 0;
}

int replaceFileText(const std::string& path, std::string_view text, ReplacedMode mode) {
  if (replaceFileTextReportingSync(path, text, mode, nullptr) != 0) return -1;
  return syncNewName(path);
}

int copyFile(const std::string& target, const std::string& source) {
  std::FILE* in = openForReading(source);
  if (in == nullptr) return -1;
  std::FILE* out = openForWriting(target);
  if (out == nullptr) {
    Fclose(in);
    return -1;
  }
  char block[8192];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, in)) > 0)
    if (std::fwrite(block, 1, n, out) != n) break;
  bool failed = std::ferror(in) || std::ferror(out);
  if (Fclose(in) != 0) failed = true;
  if (Fclose(out) != 0) failed = true;
  return failed ? -1 : 0;
}

int removeTree(const std::string& path) {
  struct stat st;
  if (sys().lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (RUnlink(path) != 0) return errno == ENOENT ? 0 : errno;
  } else {
    // Whatever of the tree went is no longer the folders synced here.
    forgetSynced(path);
    if (int err = removeEntries(path); err != 0) return err;
    if (sys().rmdir(path.c_str()) != 0) return errno;
  }
  // Only a name gone from the disk is gone: a crash before brings it back.
  return syncNewName(path) == 0 ? 0 : errnoOr(EIO);
}

int moveDir(const std::string& source, const std::string& target) {
  struct stat st;
  if (sys().lstat(source.c_str(), &st) != 0) return ENOTDIR;
  if (sys().lstat(target.c_str(), &st) == 0) return EEXIST;
  if (sys().renameNoReplace(source.c_str(), target.c_str()) != 0) return errno;
  // The target's folders were never synced at their new names by this process.
  forgetSynced(source);
  forgetSynced(target);
  // Both names change: the new one is kept, and the old one does not come
  // back, only once each folder is synced.
  if (syncNewName(target) != 0) return errnoOr(EIO);
  if (folderOf(source) != folderOf(target) && syncNewName(source) != 0) return errnoOr(EIO);
  return 0;
}

void checkdbdir(const std::string& directory, const std::string& root) {
  std::string probe = probeFileName(directory);
  int fd = RMkstemp(&probe);
  if (fd < 0) {
    int err = -fd;
    std::string named = directory;
    if (!root.empty() && (directory.empty() || directory[0] != '/')) named = root + "/" + directory;
    if (err == ENOENT)
      logfatal(catgets(processCatalogue(), 19, 3,
                       "Database problem: directory \"%s\"\n    is missing.  Check remote mounts "
                       "and/or symbolic links.\n    (access() errno=ENOENT)"),
               named.c_str());
    if (err == EACCES)
      logfatal(catgets(processCatalogue(), 19, 2,
                       "Permission problem: directory \"%s\"\n    is not writeable.  Check "
                       "owner/group/mode of database subdirectories\n    and of tallyra "
                       "executeable binary.  (access() errno=EACCES)"),
               named.c_str());
    logfatal(catgets(processCatalogue(), 19, 4,
                     "Permission problem: directory \"%s\"\n    is not writeable.  (access() "
                     "errno=%d)"),
             named.c_str(), err);
  }
  RUnlink(probe);
  RCloseFd(fd);
}

}  // namespace tallro
