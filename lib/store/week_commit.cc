#include "store/week_commit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/thread_layer.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_text_records.h"
#include "store/leftover_temporaries.h"
#include "store/lock_files.h"
#include "store/remote_calls.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"

namespace tallro {
namespace {

// Errno after a failed step, or `fallback` when the step left errno at 0.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// "<half-year>/<week>" of a week file, as its path ends.
std::string listedName(const dbf* file) {
  const std::size_t week = file->path.rfind('/');
  const std::size_t half =
      week == std::string::npos || week == 0 ? std::string::npos : file->path.rfind('/', week - 1);
  return half == std::string::npos ? std::string() : file->path.substr(half + 1);
}

// A listed "<half-year>/<week>": both hex path parts, the week in the half-year.
bool isListedWeek(std::string_view line) {
  const std::size_t slash = line.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view half = line.substr(0, slash);
  const std::string_view week = line.substr(slash + 1);
  return isWeekTemporaryName(std::string(half) + "TMP") &&
         isWeekTemporaryName(std::string(week) + "TMP");
}

std::int32_t weekOfListed(const std::string& line) {
  return static_cast<std::int32_t>(std::stoul(line.substr(line.find('/') + 1), nullptr, 16));
}

// What the weeks of a record left standing are to readers. The state is the
// process's: `d->cutFlushStands` says that there is one, for a look without
// the lock.
struct Standing {
  bool all = false;  // the record could not be read: every week waits
  std::set<std::int32_t> weeks;
  // Every week the record names, installed or not: none is written alone, or
  // a TMP left by a write that failed would be installed by the record.
  std::set<std::int32_t> named;
};
std::mutex standingLock;  // a leaf: nothing else is taken under it
std::map<const dbdom*, Standing>* standingOf = new std::map<const dbdom*, Standing>;

void recordStands(dbdom* d, Standing standing) {
  {
    const std::lock_guard<std::mutex> hold(standingLock);
    (*standingOf)[d] = std::move(standing);
  }
  d->cutFlushStands = 1;
  // Pending, so that the write-behind tries it again; a retry that fails
  // changes nothing a client holds, so the change stamp stays.
  markPending(d);
}

void recordFinished(dbdom* d) {
  if (!d->cutFlushStands) return;
  const std::lock_guard<std::mutex> hold(standingLock);
  standingOf->erase(d);
  d->cutFlushStands = 0;
}

// What keeps a record standing, as last logged: it is tried again at every
// request, and only a change of its state is logged, not each attempt.
std::map<const dbdom*, std::string>* blockedOf = new std::map<const dbdom*, std::string>;

// Logs why the record at `list` stands, or (`why` empty) that it is
// finished, when that is news: a record removed just now (`removed`) is,
// though nothing of it was left to install.
void logStanding(const dbdom* d, const std::string& list, const std::string& why,
                 bool removed = false) {
  {
    const std::lock_guard<std::mutex> hold(standingLock);
    const auto found = blockedOf->find(d);
    const std::string last = found != blockedOf->end() ? found->second : std::string();
    if (last == why && !removed) return;
    if (found != blockedOf->end()) blockedOf->erase(found);
    if (!why.empty()) (*blockedOf)[d] = why;
  }
  if (why.empty())
    logwarning("flush: %s finished", list.c_str());
  else
    logwarning("flush: finish blocked: %s; %s stays for the next attempt!", why.c_str(),
               list.c_str());
}

// Opens a file that others may have put there as untrusted: never through a
// link, never waiting on a FIFO; -1 with errno when it cannot be opened, and
// ENOENT when it is not there.
int openUntrusted(const std::string& path, struct stat* st) {
  const int fd = sys().open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (sys().fstat(fd, st) != 0) {
    const int err = errnoOr(EIO);
    sys().close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// After an open that failed with errno: whether what stands at `path` is a
// regular file that may be read later (EIO, EACCES ...), rather than no
// regular file at all (a link, a socket, a device, a FIFO, a directory),
// which no later attempt reads either.
bool mayBeReadLater(const std::string& path) {
  if (errno == ELOOP || errno == ENXIO || errno == ENODEV) return false;
  const int err = errno;
  struct stat st {};
  const bool regular = sys().lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
  errno = err;
  return regular;
}

constexpr std::size_t kLongestFlushList = FLUSH_LIST_MOST;

enum class ListRead { kNone, kRead, kUntrusted, kUnreadable };

// Reads the commit record at `list` as untrusted input: a regular file of at
// most kLongestFlushList bytes, whole lines, each a week of this database.
ListRead readFlushList(const std::string& list, std::vector<std::string>* weeks, std::string* why) {
  std::string text;
  switch (readUntrustedFile(list, kLongestFlushList, &text)) {
    case UntrustedRead::kRead:
      break;
    case UntrustedRead::kNotOpened:
      if (errno == ENOENT) return ListRead::kNone;
      *why = formatText("cannot be opened (errno=%d)", errno);
      return mayBeReadLater(list) ? ListRead::kUnreadable : ListRead::kUntrusted;
    case UntrustedRead::kNotRegular:
      *why = "is not a regular file";
      return ListRead::kUntrusted;
    case UntrustedRead::kTooLong:
      *why = "is too long";
      return ListRead::kUntrusted;
    case UntrustedRead::kReadFailed:
      *why = formatText("cannot be read (errno=%d)", errno);
      return ListRead::kUnreadable;
  }
  if (text.empty() || text.back() != '\n') {
    *why = "is cut short";
    return ListRead::kUntrusted;
  }
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!isListedWeek(line)) {
      *why = "names no week: '" + line + "'";
      return ListRead::kUntrusted;
    }
    weeks->push_back(line);
  }
  return ListRead::kRead;
}

enum class TmpState { kGone, kWhole, kNotWhole, kNotAFile, kOtherWeek, kUnreadable };

// Whether the week file text at `tmp` is there and whole: a regular file that
// ends with its count line ("#n\t<count>\n\n"), which is written last.
// kOtherWeek: whole, but its head lines are not those of `week`. kUnreadable
// only for a regular file (or one that cannot be told) that could not be
// read just now.
TmpState tmpState(const std::string& tmp, std::int32_t week) {
  struct stat st {};
  const int fd = openUntrusted(tmp, &st);
  if (fd < 0) {
    // Nothing at its name, or no folder for it: its folder tells which.
    if (errno == ENOENT || errno == ENOTDIR) return TmpState::kGone;
    if (errno == ELOOP) return TmpState::kNotWhole;
    return mayBeReadLater(tmp) ? TmpState::kUnreadable : TmpState::kNotAFile;
  }
  if (!S_ISREG(st.st_mode)) {
    sys().close(fd);
    return TmpState::kNotAFile;
  }
  char tail[24];
  const off_t want = std::min<off_t>(st.st_size, static_cast<off_t>(sizeof tail));
  const ssize_t got = sys().pread(fd, tail, want, st.st_size - want);
  // The head lines come first and are a few dozen bytes.
  char head[256];
  const ssize_t headGot = got == want ? sys().pread(fd, head, sizeof head, 0) : 0;
  sys().close(fd);
  if (got < 0 || headGot < 0) return TmpState::kUnreadable;
  if (got != want || got < 6) return TmpState::kNotWhole;
  TimeRange range = weekRange(week);
  if (WeekText(head, head + headGot).readHeader(&range) != 0) return TmpState::kOtherWeek;
  std::string_view end(tail, static_cast<std::size_t>(got));
  if (!end.ends_with("\n\n")) return TmpState::kNotWhole;
  end.remove_suffix(2);
  const std::size_t line = end.rfind('\n');
  if (line == std::string_view::npos) return TmpState::kNotWhole;
  const std::string_view count = end.substr(line + 1);
  if (!count.starts_with("#n\t") || count.size() == 3) return TmpState::kNotWhole;
  const bool digits =
      std::all_of(count.begin() + 3, count.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits ? TmpState::kWhole : TmpState::kNotWhole;
}

enum class Folder { kThere, kMissing, kUnknown };

// Whether the folder at `path` is there: kMissing when nothing, or no folder,
// stands at its name; kUnknown when that cannot be told just now.
Folder folderState(const std::string& path) {
  struct stat st {};
  errno = 0;
  if (sys().stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? Folder::kThere : Folder::kMissing;
  return errno == ENOENT || errno == ENOTDIR ? Folder::kMissing : Folder::kUnknown;
}

// The fresh names a damaged record may be set aside as, when something other
// than a file holds the usual one.
constexpr int kMostAsideNames = 16;

// A record that cannot be trusted installs nothing; it is moved aside, so
// that it neither stops the flushes that follow nor names their TMPs. 0, or
// the errno that left it in place.
int setAsideFlushList(const std::string& list, const std::string& why) {
  std::string aside = folderOf(list) + "/" + FLUSH_LIST_ASIDE_NAME;
  errno = 0;
  int moved = RRename(list, aside);
  // The name is taken by what no record can replace (a directory): a fresh
  // one beside it, never over anything.
  for (int n = 1; moved != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
                  n <= kMostAsideNames;
       ++n) {
    aside = folderOf(list) + "/" + FLUSH_LIST_ASIDE_NAME + "." + std::to_string(n);
    errno = 0;
    moved = sys().renameNoReplace(list.c_str(), aside.c_str());
  }
  if (moved != 0) {
    const int err = errnoOr(EIO);
    logwarning("flush: %s %s, nothing of it installed; unable to set it aside (errno=%d)!",
               list.c_str(), why.c_str(), err);
    return err;
  }
  logwarning("flush: %s %s, nothing of it installed; set aside as %s", list.c_str(), why.c_str(),
             aside.c_str());
  return 0;
}

// Finishes the record in `events`, if there is one: every TMP it names is
// checked, then installed, then the folders of all its weeks are synced and
// the record goes. 0 when no record is left, else an errno, *held says which
// weeks still wait for it and *blocked why; *unsynced when a folder's sync failed,
// *removed when a record was read and removed.
int finishRecord(const std::string& events, int* installed, Standing* held, std::string* blocked,
                 bool* unsynced, bool* removed) {
  const std::string list = events + "/" + FLUSH_LIST_NAME;
  std::vector<std::string> weeks;
  std::string why;
  switch (readFlushList(list, &weeks, &why)) {
    case ListRead::kNone:
      return 0;
    case ListRead::kUntrusted:
      // Nothing of it is ever installed: the weeks hold what was committed.
      return setAsideFlushList(list, why);
    case ListRead::kUnreadable:
      *blocked = list + " " + why;
      held->all = true;
      return EIO;
    case ListRead::kRead:
      break;
  }
  for (const std::string& week : weeks) held->named.insert(weekOfListed(week));
  std::vector<std::string> pending;
  // Every week's folder, also of one an earlier attempt installed: its rename
  // may not be on the disk yet, and once the record goes nothing redoes it.
  std::vector<std::string> directories;
  std::vector<std::string> lost;  // installed, into a folder gone since
  for (const std::string& week : weeks) {
    const std::string path = events + "/" + week;
    switch (tmpState(pathWithSuffix(path, "TMP"), weekOfListed(week))) {
      case TmpState::kGone:
        // Installed, into a folder synced before the record was written. A
        // folder gone since took that week with it: nothing of it is left to
        // redo or sync, and the other weeks are still the commit's.
        switch (folderState(folderOf(path))) {
          case Folder::kThere:
            directories.push_back(folderOf(path));
            break;
          case Folder::kMissing:
            lost.push_back(path);
            break;
          case Folder::kUnknown:
            *blocked = formatText("the folder of %s cannot be looked at (errno=%d)", path.c_str(),
                                  errnoOr(EIO));
            for (const std::string& named : weeks) held->weeks.insert(weekOfListed(named));
            return EIO;
        }
        break;
      case TmpState::kWhole:
        pending.push_back(path);
        directories.push_back(folderOf(path));
        break;
      case TmpState::kNotWhole:
        return setAsideFlushList(list, "names " + path + "TMP, which is not whole");
      case TmpState::kNotAFile:
        return setAsideFlushList(list, "names " + path + "TMP, which is not a regular file");
      case TmpState::kOtherWeek:
        return setAsideFlushList(list, "names " + path + "TMP, which holds another week");
      case TmpState::kUnreadable:
        *blocked = path + "TMP cannot be read";
        for (const std::string& named : weeks) held->weeks.insert(weekOfListed(named));
        return EIO;
    }
  }
  int result = 0;
  for (const std::string& path : pending) {
    Installed done;
    const int err = installWeekText(path, nullptr, &done);
    if (!done.done) {
      *blocked = formatText("unable to install %sTMP (errno=%d)", path.c_str(), err);
      held->weeks.insert(weekOfListed(path.substr(events.size() + 1)));
      result = err;
      continue;
    }
    if (err != 0) result = err;
    logmsg("installed %s of a flush cut short", path.c_str());
    ++*installed;
  }
  if (const int err = syncDirectories(directories); err != 0) {
    result = err;
    *unsynced = true;
  }
  errno = 0;
  if (result == 0 && RUnlink(list) != 0 && errno != ENOENT) result = errnoOr(EIO);
  if (result != 0) {
    if (blocked->empty()) *blocked = formatText("unable to finish it (errno=%d)", result);
    return result;
  }
  *removed = true;
  syncDirectories({events});
  // Once, when the record goes: it is tried again at every request until then.
  for (const std::string& path : lost)
    logwarning("flush: %s named %s, whose folder is not there; its other weeks are installed",
               list.c_str(), path.c_str());
  return 0;
}

// One commit at a time among the threads of the process.
std::mutex& commitMutex() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

int syncDirectories(const std::vector<std::string>& directories, dbdom* d) {
  std::vector<std::string> done;
  int result = 0;
  for (const std::string& directory : directories) {
    if (std::find(done.begin(), done.end(), directory) != done.end()) continue;
    done.push_back(directory);
    if (const int err = syncDirectory(directory); err != 0) {
      logFlushFailure(d,
                      formatText("flush: unable to sync %s (errno=%d)!", directory.c_str(), err));
      result = err;
    }
  }
  return result;
}

std::string commitDirectory(dbdom* d) {
  CurrentDomainScope scope(d);
  return eventsDirPath(dbpath(d->root));
}

WeekCommit::WeekCommit(dbdom* d, std::string events) : d_(d), events_(std::move(events)) {
  commitMutex().lock();
  if (events_.empty()) return;
  errno = 0;
  lockFd_ = sys().open(events_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (lockFd_ < 0) {
    // No events directory holds no record; the flush makes it for its TMPs.
    if (errno != ENOENT) lockError_ = errnoOr(EIO);
    return;
  }
  int locked = -1;
  do {
    errno = 0;
    locked = sys().flock(lockFd_, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  // Logged where it stops something: a record that stands, a flush to name.
  if (locked != 0) lockError_ = errnoOr(EIO);
}

WeekCommit::~WeekCommit() {
  if (lockFd_ >= 0) {
    if (lockError_ == 0) sys().flock(lockFd_, LOCK_UN);
    sys().close(lockFd_);
  }
  commitMutex().unlock();
}

int WeekCommit::finishStanding(int* installed) {
  Standing held;
  int result = 0;
  std::string blocked;
  bool removed = false;  // a record was there and went
  const std::string list = events_ + "/" + FLUSH_LIST_NAME;
  if (lockError_ != 0) {
    // Unlocked, a record may only be looked at: it holds the weeks it names.
    std::vector<std::string> weeks;
    std::string why;
    switch (readFlushList(list, &weeks, &why)) {
      case ListRead::kNone:
        break;
      case ListRead::kRead:
        for (const std::string& week : weeks) held.weeks.insert(weekOfListed(week));
        held.named = held.weeks;
        result = lockError_;
        break;
      default:
        held.all = true;
        result = lockError_;
        break;
    }
    blocked = formatText("unable to lock %s (errno=%d)", events_.c_str(), lockError_);
  } else {
    result = finishRecord(events_, installed, &held, &blocked, &unsynced_, &removed);
  }
  if (result == 0) {
    logStanding(d_, list, "", removed);
    recordFinished(d_);
    return 0;
  }
  logStanding(d_, list, blocked);
  recordStands(d_, std::move(held));
  return result;
}

int WeekCommit::name(const std::vector<dbf*>& files) {
  if (lockError_ != 0) {
    logFlushFailure(
        d_, formatText("flush: unable to lock %s (errno=%d)!", events_.c_str(), lockError_));
    return lockError_;
  }
  std::string text;
  std::vector<std::string> directories;
  for (const dbf* file : files) {
    text += listedName(file) + "\n";
    directories.push_back(folderOf(file->path));
    named_.push_back(file->index);
  }
  // The TMPs' own names (and a half-year made for one) first: the record must
  // never name a TMP that a crash could take back.
  directories.push_back(events_);
  if (const int err = syncDirectories(directories, d_); err != 0) return err;
  const std::string list = events_ + "/" + FLUSH_LIST_NAME;
  errno = 0;
  int err = 0;
  if (replaceFileTextReportingSync(list, text, ReplacedMode::kPrivate, &err) != 0) {
    err = errnoOr(EIO);
    logFlushFailure(d_, formatText("flush: unable to write %s (errno=%d)!", list.c_str(), err));
    return err;
  }
  if (err != 0) {
    logwarning("flush: unable to sync %s (errno=%d)!", events_.c_str(), err);
    // The record is at its name, but a crash may take it back or not, and no
    // later sync tells which: it stays with its TMPs, for the next start.
    unsynced_ = true;
    standing_ = true;
    Standing held;
    held.weeks.insert(named_.begin(), named_.end());
    held.named = held.weeks;
    recordStands(d_, std::move(held));
  }
  return err;
}

int WeekCommit::close(const std::vector<dbf*>& installed, const std::vector<dbf*>& pending) {
  const std::string list = events_ + "/" + FLUSH_LIST_NAME;
  Standing held;
  for (const dbf* file : pending) held.weeks.insert(file->index);
  held.named.insert(named_.begin(), named_.end());
  int result = 0;
  if (pending.empty()) {
    std::vector<std::string> directories;
    for (const dbf* file : installed) directories.push_back(folderOf(file->path));
    result = syncDirectories(directories);
    if (result != 0) unsynced_ = true;
    errno = 0;
    if (result == 0 && RUnlink(list) != 0 && errno != ENOENT) {
      result = errnoOr(EIO);
      logwarning("flush: unable to remove %s (errno=%d)!", list.c_str(), result);
    }
    if (result == 0) {
      syncDirectories({events_});
      recordFinished(d_);
      return 0;
    }
  } else {
    logwarning("flush: %s stays for the next attempt!", list.c_str());
  }
  standing_ = true;
  recordStands(d_, std::move(held));
  return result;
}

int installWeekText(const std::string& path, const char* who, Installed* result, dbdom* d) {
  *result = Installed{};
  const std::string sav = pathWithSuffix(path, "sav");
  const std::string tmp = pathWithSuffix(path, "TMP");

  errno = 0;
  if (fileMtime(sav) != TIME_UNSET) RUnlink(sav);
  errno = 0;
  const bool moved = RRename(path, sav) == 0;
  if (!moved && errno != ENOENT) {
    const int err = errnoOr(EIO);
    if (who != nullptr)
      logFlushFailure(d, formatText("%s: unable to rename %s (errno=%d)!", who, path.c_str(), err));
    return err;
  }

  errno = 0;
  if (RRename(tmp, path) != 0) {
    const int err = errno;
    if (who != nullptr)
      logFlushFailure(d, formatText("%s: unable to rename %s to %s (errno=%d)!", who, tmp.c_str(),
                                    path.c_str(), err));
    if (moved) RRename(sav, path);
    return err != 0 ? err : -7;
  }

  std::int64_t size = 0;
  const std::int32_t mtime = fileSizeMtime(path, &size);
  if (mtime == TIME_UNSET || size < 1) {
    // Back to its TMP name: a commit record may still name the text.
    RRename(path, tmp);
    if (who != nullptr)
      logFlushFailure(d, formatText("%s: target file %s does not exist", who, path.c_str()));
    if (moved) RRename(sav, path);
    return -10;
  }
  result->done = true;
  result->mtime = mtime;
  result->size = size;

  if (moved) {
    errno = 0;
    if (RUnlink(sav) != 0 && errno != 0) {
      const int err = errno;
      if (who != nullptr)
        logFlushFailure(
            d, formatText("%s: unable to unlink saved %s (errno=%d)!", who, sav.c_str(), err));
      return err;
    }
  }
  return 0;
}

int finishCutFlush(dbdom* d) {
  if (d == nullptr || d->root.empty() || isRemoteDom(d)) return 0;
  // Before anything reads: no reader may see a week the record names.
  RwLock* dbLock = d->locks[DB_LOCK].get();
  lockIfAny(dbLock, true);
  int installed = 0;
  int result = 0;
  bool unsynced = false;
  {
    WeekCommit commit(d, commitDirectory(d));
    result = commit.finishStanding(&installed);
    unsynced = commit.unsynced();
  }
  unlockIfAny(dbLock);
  if (unsynced) onCommitUnsynced(d);
  return result == 0 ? installed : -1;
}

void forgetCutFlush(dbdom* d) {
  const std::lock_guard<std::mutex> hold(standingLock);
  standingOf->erase(d);
  blockedOf->erase(d);
  d->cutFlushStands = 0;
}

namespace {

// Whether the record standing for the database of `file` holds its week:
// among the weeks not installed yet, or among all it names.
bool standingHolds(const dbf* file, std::set<std::int32_t> Standing::*weeks) {
  if (file->directory == nullptr) return false;
  const dbdom* d = file->directory->database;
  if (d == nullptr || !d->cutFlushStands) return false;
  const std::lock_guard<std::mutex> hold(standingLock);
  const auto found = standingOf->find(d);
  if (found == standingOf->end()) return false;
  return found->second.all || (found->second.*weeks).count(file->index) != 0;
}

}  // namespace

bool weekHeldByCommit(const dbf* file) {
  return !file->dirty && standingHolds(file, &Standing::weeks);
}

bool weekNamedByCommit(const dbf* file) { return standingHolds(file, &Standing::named); }

}  // namespace tallro
