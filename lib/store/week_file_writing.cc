#include "store/week_file_writing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

#include "directory/permission_file.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "runtime/clock.h"
#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "store/change_marks.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_checks.h"
#include "store/item_text_records.h"
#include "store/leftover_temporaries.h"
#include "store/lock_files.h"
#include "store/remote_calls.h"
#include "store/week_file_cache.h"
#include "store/week_layout.h"

namespace tallro {
namespace {

std::int32_t now32() { return static_cast<std::int32_t>(clockNow()); }

std::string nowStamp() {
  std::time_t now = static_cast<std::time_t>(clockNow());
  return logstamp(&now);
}

bool hasNoUserState(const dbdom* d) { return UserListCount(CtxUserList(d)) <= 0; }

// Errno after a failed step, or `fallback` when the step left errno at 0.
int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// A write of <file>TMP that failed: the TMP file goes, the old file stays,
// and the week stays dirty for the next flush. Returns `code`.
int abandonWrite(dbdom* main, dbf* file, const std::string& tmp, const char* step, int code) {
  logwarning("tallyra: database write failed--errno=%d", code);
  logprintf("writedbfile: %s failed for %s\n", step, tmp.c_str());
  RUnlink(tmp);
  markDirty(main, file);
  return code;
}

// The events directory of the database whose week file `file` is.
std::string eventsDirOf(const dbf* file) {
  if (file->directory == nullptr) return {};
  const std::string& half = file->directory->path;
  const std::size_t slash = half.rfind('/');
  return slash == std::string::npos ? std::string() : half.substr(0, slash);
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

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

// Syncs each directory once; 0 or the errno of the last that failed.
int syncDirectories(const std::vector<std::string>& directories) {
  std::vector<std::string> done;
  int result = 0;
  for (const std::string& directory : directories) {
    if (std::find(done.begin(), done.end(), directory) != done.end()) continue;
    done.push_back(directory);
    if (const int err = syncDirectory(directory); err != 0) {
      logwarning("flush: unable to sync %s (errno=%d)!", directory.c_str(), err);
      result = err;
    }
  }
  return result;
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

// After openUntrusted failed: what is there is no regular file (a link, a
// socket, a device), rather than one that could not be read just now.
bool openedNoFile() { return errno == ELOOP || errno == ENXIO || errno == ENODEV; }

// A commit record names a few weeks in 18 bytes each: a longer one is none of
// ours, and is not read.
constexpr std::size_t kLongestFlushList = std::size_t{1} << 20;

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
      return openedNoFile() ? ListRead::kUntrusted : ListRead::kUnreadable;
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

enum class TmpState { kGone, kWhole, kNotWhole, kOtherWeek, kUnreadable };

// Whether the week file text at `tmp` is there and whole: a regular file that
// ends with its count line ("#n\t<count>\n\n"), which is written last.
// kOtherWeek: whole, but its head lines are not those of `week`.
TmpState tmpState(const std::string& tmp, std::int32_t week) {
  struct stat st {};
  const int fd = openUntrusted(tmp, &st);
  if (fd < 0) {
    if (errno == ENOENT) return TmpState::kGone;
    return openedNoFile() ? TmpState::kNotWhole : TmpState::kUnreadable;
  }
  char tail[24];
  const off_t want = std::min<off_t>(st.st_size, static_cast<off_t>(sizeof tail));
  const bool regular = S_ISREG(st.st_mode);
  const ssize_t got = regular ? sys().pread(fd, tail, want, st.st_size - want) : 0;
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

// The fresh names a damaged record may be set aside as, when something other
// than a file holds the usual one.
constexpr int kMostAsideNames = 16;

// A record that cannot be trusted installs nothing; it is moved aside, so
// that it neither stops the flushes that follow nor names their TMPs. 0, or
// the errno that left it in place.
int setAsideFlushList(const std::string& list, const std::string& why) {
  std::string aside = parentOf(list) + "/" + FLUSH_LIST_ASIDE_NAME;
  errno = 0;
  int moved = RRename(list, aside);
  // The name is taken by what no record can replace (a directory): a fresh
  // one beside it, never over anything.
  for (int n = 1; moved != 0 && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) &&
                  n <= kMostAsideNames;
       ++n) {
    aside = parentOf(list) + "/" + FLUSH_LIST_ASIDE_NAME + "." + std::to_string(n);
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

// Installs <path>TMP as <path>; the old text stays as <path>sav until the new
// one is in place. 0 or an errno.
int installTemporary(const std::string& path) {
  const std::string tmp = pathWithSuffix(path, "TMP");
  const std::string sav = pathWithSuffix(path, "sav");
  if (fileMtime(sav) != TIME_UNSET) RUnlink(sav);
  errno = 0;
  const bool moved = RRename(path, sav) == 0;
  if (!moved && errno != ENOENT) return errnoOr(EIO);
  errno = 0;
  if (RRename(tmp, path) != 0) {
    const int err = errnoOr(EIO);
    if (moved) RRename(sav, path);
    return err;
  }
  if (moved) RUnlink(sav);
  return 0;
}

// Finishes the commit record of an earlier flush in `events`, if there is
// one: every TMP it names is checked whole, then installed (one that is gone
// was installed already), then the record goes. One TMP not whole means the
// record is damaged (a record is written only once its TMPs are synced): it
// is set aside and nothing of it is installed. 0 when no record is left, else
// an errno, the record (and the TMPs not installed) staying for the next
// attempt; so too when the record or a TMP cannot be read just now (EIO,
// EACCES): that is no proof of damage. *installed counts the weeks installed.
int finishFlushList(const std::string& events, int* installed) {
  // A week read on one thread may finish the record while another flushes:
  // one at a time, or two would rename the same files under each other.
  static std::mutex finishing;
  const std::lock_guard<std::mutex> hold(finishing);
  const std::string list = events + "/" + FLUSH_LIST_NAME;
  std::vector<std::string> weeks;
  std::string why;
  switch (readFlushList(list, &weeks, &why)) {
    case ListRead::kNone:
      return 0;
    case ListRead::kUntrusted:
      return setAsideFlushList(list, why);
    case ListRead::kUnreadable:
      logwarning("flush: %s %s, it stays for the next attempt!", list.c_str(), why.c_str());
      return EIO;
    case ListRead::kRead:
      break;
  }
  std::vector<std::string> pending;
  for (const std::string& week : weeks) {
    const std::string path = events + "/" + week;
    const std::string index = week.substr(week.find('/') + 1);
    switch (tmpState(pathWithSuffix(path, "TMP"),
                     static_cast<std::int32_t>(std::stoul(index, nullptr, 16)))) {
      case TmpState::kGone:
        break;
      case TmpState::kWhole:
        pending.push_back(path);
        break;
      case TmpState::kNotWhole:
        return setAsideFlushList(list, "names " + path + "TMP, which is not whole");
      case TmpState::kOtherWeek:
        return setAsideFlushList(list, "names " + path + "TMP, which holds another week");
      case TmpState::kUnreadable:
        logwarning("flush: %sTMP cannot be read, %s stays for the next attempt!", path.c_str(),
                   list.c_str());
        return EIO;
    }
  }
  int result = 0;
  std::vector<std::string> directories;
  for (const std::string& path : pending) {
    if (const int err = installTemporary(path); err != 0) {
      logwarning("flush: unable to install %sTMP (errno=%d)!", path.c_str(), err);
      result = err;
      continue;
    }
    logmsg("installed %s of a flush cut short", path.c_str());
    directories.push_back(parentOf(path));
    ++*installed;
  }
  if (const int err = syncDirectories(directories); err != 0) result = err;
  errno = 0;
  if (result == 0 && RUnlink(list) != 0 && errno != ENOENT) result = errnoOr(EIO);
  if (result != 0) {
    logwarning("flush: %s stays for the next attempt (errno=%d)!", list.c_str(), result);
    return result;
  }
  syncDirectories({events});
  return 0;
}

// Names the written weeks in the commit record, whole and synced, or not at
// all; 0 or an errno (logged). The TMPs' own names (and a half-year made for
// one) are synced first: the record must never name a TMP that a crash could
// take back. *standing: a
// record that failed its sync could not be removed either; it names whole
// TMPs, which must stay for the next attempt.
int writeFlushList(const std::string& events, const std::vector<dbf*>& files, bool* standing) {
  std::string text;
  std::vector<std::string> directories;
  for (const dbf* file : files) {
    text += listedName(file) + "\n";
    directories.push_back(parentOf(file->path));
  }
  directories.push_back(events);
  if (const int err = syncDirectories(directories); err != 0) return err;
  const std::string list = events + "/" + FLUSH_LIST_NAME;
  errno = 0;
  if (replaceFileText(list, text) != 0) {
    const int err = errnoOr(EIO);
    logwarning("flush: unable to write %s (errno=%d)!", list.c_str(), err);
    return err;
  }
  const int err = syncDirectories({events});
  // Not known to be on the disk, it is no commit: the flush is taken back.
  if (err != 0 && RUnlink(list) != 0) {
    logwarning("flush: unable to remove %s (errno=%d)!", list.c_str(), errno);
    *standing = true;
  }
  return err;
}

}  // namespace

int runWriteBehind(dbdom* d) {
  if (d == nullptr || !isFlushDue(d)) return 0;
  if (threadsEnabled()) {
    d->flushing = 1;
    startWriteFlush(d);
    return 0;
  }
  return flushdb(d, 1);
}

int isFlushDue(const dbdom* d) {
  if (d->flushing || d->lastChange == TIME_UNSET || d->pendingSince == TIME_UNSET) return 0;
  return clockNow() - d->pendingSince >= d->writeDelay ? 1 : 0;
}

void linkWeekFiles(const std::vector<dbf*>& files) {
  for (dbf* file : files)
    if (file != files.front()) file->linked = files.front()->linked = 1;
}

void markDirty(dbdom* d, dbf* file) {
  std::int32_t now = now32();
  if (file != nullptr) {
    file->dirty = 1;
    file->changed = now;
    if (file->directory != nullptr) file->directory->changed = now;
  }
  if (d != nullptr) {
    if (d->lastChange == TIME_UNSET) d->pendingSince = now;
    d->lastChange = now;
  }
}

int flushdb(dbdom* d, int lock) {
  d->flushing = 1;
  d->pendingSince = now32();
  RwLock* dbLock = d->locks[DB_LOCK].get();
  RwLock* usersLock = d->locks[USERS_LOCK].get();
  if (lock) lockIfAny(dbLock, false);
  lockIfAny(usersLock, false);

  std::vector<dbf*> files;
  for (dbd* directory = d->dirsFirst; directory != nullptr; directory = directory->next) {
    for (dbf* file = directory->filesFirst; file != nullptr; file = file->next) {
      if (lock) lockIfAny(file->itemLock.get(), true);
      if (file->dirty) {
        files.push_back(file);
        file->dirty = 0;
      }
      if (lock) unlockIfAny(file->itemLock.get());
    }
  }

  int attempted = 0;
  int result = writeDirtyFiles(d, files, &attempted, 1);
  if (result == 0) afterFlushWrite(d, files, attempted);
  dropFailedFiles(d, files, d->forcedFlush ? 0 : result, 1);

  unlockIfAny(usersLock);
  if (lock) unlockIfAny(dbLock);

  {
    CurrentDomainScope scope(isserverdb(d) ? nullptr : d);
    std::int32_t stamp = touchctime(activeStampPath(dbpath(d->root)));
    d->changeStamp = stamp;
    d->ownChangeStamp = stamp;
    d->lastChange = TIME_UNSET;
  }
  // A week that could not be written is still dirty: the database stays
  // pending, so that a later write-behind tries it again.
  for (dbf* file : files) {
    if (file->dirty) {
      markDirty(d, nullptr);
      break;
    }
  }

  // A flush that outlasted the delay starts the next period at its end.
  if (clockNow() - d->pendingSince >= d->writeDelay) d->pendingSince = now32();
  d->flushing = 0;
  return result;
}

int afterFlushWrite(dbdom*, const std::vector<dbf*>&, int) { return 0; }

int writeDirtyFiles(dbdom* d, const std::vector<dbf*>& files, int* attempted, int kind) {
  // Names are written as the main database knows them; the caller's current
  // database comes back afterwards.
  CurrentDomainScope mainScope(maindbdom());
  if (kind == 0 && d->writeDelay > 0) {
    markDirty(d, nullptr);
    *attempted = 0;
    return 0;
  }
  *attempted = 1;
  if (files.empty()) return 0;
  const bool served = isserverdb(d);
  if (served) blockAlarm();
  const std::string events = eventsDirOf(files.front());
  // The record of an earlier flush is finished first: until then no TMP it
  // names may be written again.
  int installed = 0;
  int result = events.empty() ? 0 : finishFlushList(events, &installed);
  int failedWrite = 0;        // the code of the last week that could not be written
  std::vector<dbf*> written;  // the TMPs this flush wrote, to be committed
  bool heldUp = false;        // a linked week could not be written
  // Every week is tried: one that can never be written must not keep the
  // changes of all the others in memory alone.
  for (std::size_t i = 0; result == 0 && i < files.size(); ++i) {
    dbf* file = files[i];
    lockIfAny(file->itemLock.get(), true);
    const int code = writedbfile(file);  // a failed write took care of its TMP and its state
    unlockIfAny(file->itemLock.get());
    if (code == 0) {
      written.push_back(file);
      continue;
    }
    if (file->linked) heldUp = true;
    failedWrite = code;
  }
  if (result != 0) {
    // The earlier record stands: nothing is written, every week waits.
    for (dbf* file : files) {
      lockIfAny(file->itemLock.get(), true);
      markDirty(nullptr, file);
      unlockIfAny(file->itemLock.get());
    }
  }
  if (result == 0) result = failedWrite;
  // A change that touched a week not written and others waits whole: the
  // linked weeks are held back with it.
  if (heldUp) {
    std::vector<dbf*> kept;
    for (dbf* file : written) {
      if (!file->linked) {
        kept.push_back(file);
        continue;
      }
      lockIfAny(file->itemLock.get(), true);
      RUnlink(pathWithSuffix(file->path, "TMP"));
      markDirty(nullptr, file);
      unlockIfAny(file->itemLock.get());
    }
    written.swap(kept);
  }
  // More than one week is installed under a commit record, so that an item
  // that moved between them is in one, once, whatever cuts the flush; a
  // single rename needs none.
  bool standing = false;  // a record names the TMPs written
  int committed = 0;
  if (written.size() > 1) committed = writeFlushList(events, written, &standing);
  if (committed != 0) {
    result = committed;
    // Nothing is installed: every week waits for the next flush.
    for (dbf* file : written) {
      lockIfAny(file->itemLock.get(), true);
      if (!standing) RUnlink(pathWithSuffix(file->path, "TMP"));
      markDirty(nullptr, file);
      unlockIfAny(file->itemLock.get());
    }
  } else {
    int install = 0;  // the code of the last install that failed
    std::vector<std::string> directories;
    for (dbf* file : written) {
      lockIfAny(file->itemLock.get(), true);
      const int code = tmprelink(file);
      // Committed: under the record, or installed alone.
      if (written.size() > 1 || code == 0) file->linked = 0;
      unlockIfAny(file->itemLock.get());
      if (code != 0)
        install = code;  // the week stays dirty; the record keeps its TMP
      else
        directories.push_back(parentOf(file->path));
    }
    if (written.size() > 1) {
      if (const int err = syncDirectories(directories); err != 0 && install == 0) install = err;
      const std::string list = events + "/" + FLUSH_LIST_NAME;
      errno = 0;
      if (install == 0 && RUnlink(list) != 0 && errno != ENOENT) {
        install = errnoOr(EIO);
        logwarning("flush: unable to remove %s (errno=%d)!", list.c_str(), install);
      } else if (install == 0) {
        syncDirectories({events});
      } else {
        logwarning("flush: %s stays for the next attempt (errno=%d)!", list.c_str(), install);
      }
    }
    if (install != 0) result = install;
  }
  if (served) unblockAlarm();
  return result;
}

int writedbfile(dbf* file) {
  dbdom* main = maindbdom();
  if (main != nullptr && hasNoUserState(main)) {
    logprintf("No user state at %s, aborting write of %s\n", nowStamp().c_str(),
              file->path.c_str());
    ResetUserFileStamps(main);
    // The changes are kept for a later flush, once the users are back.
    markDirty(main, file);
    return -1;
  }
  if (dbTraceLevel() != 0) logprintf("writing %s at %s\n", file->path.c_str(), nowStamp().c_str());

  const std::string tmp = pathWithSuffix(file->path, "TMP");
  // Whatever comes of the write, the directory changes: the next walk looks
  // at it again (it may even be new).
  if (file->directory != nullptr) file->directory->checked = 0;
  errno = 0;
  int fd = -1;
  std::FILE* stream = openEvFile(tmp, "w", &fd);
  if (stream == nullptr) {
    int code = errnoOr(-3);
    logwarning("tallyra: database write open failed:errno=%d", code);
    markDirty(main, file);
    return code;
  }

  // Every step is checked, and the text must be on disk, every byte of it,
  // before it may replace the old file. After a failed write glibc drops the
  // buffer and later flushes succeed: the stream's error flag still tells.
  std::int32_t written = 0;
  const char* failed = nullptr;
  int code = 0;
  auto check = [&](bool ok, const char* step) {
    if (ok || failed != nullptr) return;
    failed = step;
    code = errnoOr(-1);
  };
  errno = 0;
  check(writeWeekFile(stream, file, &written) == 0, "write");
  errno = 0;
  check(std::fflush(stream) == 0 && !std::ferror(stream), "flush");
  errno = 0;
  check(sys().fsync(fd) == 0, "fsync");
  errno = 0;
  check(Fclose(stream) == 0, "close");
  if (failed != nullptr) return abandonWrite(main, file, tmp, failed, code);

  std::int64_t size = 0;
  errno = 0;
  if (fileSizeMtime(tmp, &size) == TIME_UNSET || size < 1) {
    return abandonWrite(main, file, tmp, "size check", errnoOr(-4));
  }

  file->dirty = 0;
  file->changed = TIME_UNSET;
  if (file->directory != nullptr) file->directory->changed = TIME_UNSET;

  if (!file->guardOff && shrankBelow(size, file->expectedSize, 90) &&
      shrankBelow(written, file->count, 90)) {
    logwarning("writedbfile fail: incomplete write - %d/%d (observed) != %d/%d (expected)",
               static_cast<int>(size), written, file->expectedSize, file->count);
    // An earlier refused text is kept as it is; this one then stays as TMP.
    sys().renameNoReplace(tmp.c_str(), pathWithSuffix(file->path, "BAD").c_str());
    file->checked = 0;
    file->fileTime = TIME_UNSET;
    return -5;
  }
  file->guardOff = 0;
  return 0;
}

int writeWeekFile(std::FILE* stream, dbf* file, std::int32_t* written) {
  *written = 0;
  // Learnt before the loop below changes records and leaves chains out.
  weekFileExpectedSize(file);
  const TextPrinter printer = filePrinter;
  if (writeWeekHeader(stream, &file->range, printer) < 0) return -1;
  bool lost = false;  // a record could not be written
  for (Event* chain = file->first(); chain != nullptr; chain = file->following(chain)) {
    if (chain->nextCopy != nullptr) {
      if (chain->modified == TIME_UNSET) chain->modified = now32();
      if (chain->created == TIME_UNSET) chain->created = now32();
    }
    // Forwarded to every other database: the cache keeps it until the
    // exchange finishes, the file no longer holds it.
    if (allForwarded(chain)) {
      accountRecordSize(file, chain, 1);
      continue;
    }
    if (!evvalid(chain)) continue;
    bool failed = writeEvText(stream, chain, &file->range.start, printer) < 0;
    for (Event* copy = chain->nextCopy.get(); copy != nullptr; copy = copy->nextCopy.get()) {
      copy->id = chain->id;
      copy->modified = chain->modified;
      copy->created = chain->created;
      if (copy->database.empty()) continue;
      if (writeEvText(stream, copy, &file->range.start, printer) < 0) failed = true;
    }
    if (failed) {
      lost = true;
    } else {
      ++*written;
    }
  }
  if (writeCountLine(stream, *written, printer) < 0) return -1;
  if (std::fflush(stream) != 0 || std::ferror(stream)) return -1;
  return lost ? -1 : 0;
}

int tmprelink(dbf* file) {
  const std::string& path = file->path;
  const std::string sav = pathWithSuffix(path, "sav");
  const std::string tmp = pathWithSuffix(path, "TMP");

  errno = 0;
  if (fileMtime(sav) != TIME_UNSET) RUnlink(sav);
  errno = 0;
  bool moved = RRename(path, sav) == 0;
  if (!moved && errno != ENOENT) {
    int err = errno;
    logwarning("tmprelink: unable to rename %s (errno=%d)!", path.c_str(), err);
    // The disk still holds the old text and the cache the new one: the week
    // stays dirty (and is not read again over its changes) until an install
    // succeeds.
    markDirty(nullptr, file);
    return err;
  }

  errno = 0;
  if (RRename(tmp, path) != 0) {
    int err = errno;
    logwarning("tmprelink: unable to rename %s to %s (errno=%d)!", tmp.c_str(), path.c_str(), err);
    if (moved) RRename(sav, path);
    markDirty(nullptr, file);
    return err != 0 ? err : -7;
  }

  std::int64_t size = 0;
  std::int32_t mtime = fileSizeMtime(path, &size);
  if (mtime == TIME_UNSET || size < 1) {
    // Back to its TMP name: a commit record may still name the text.
    RRename(path, tmp);
    logwarning("tmprelink: target file %s does not exist", path.c_str());
    if (moved) RRename(sav, path);
    markDirty(nullptr, file);
    return -10;
  }

  if (moved) {
    errno = 0;
    if (RUnlink(sav) != 0 && errno != 0) {
      int err = errno;
      logwarning("tmprelink: unable to unlink saved %s (errno=%d)!", sav.c_str(), err);
      return err;
    }
  }
  file->fileTime = mtime;
  file->unread = 0;  // the file holds what the cache holds
  if (file->directory != nullptr) file->directory->dirTime = fileMtime(file->directory->path);
  file->expectedSize = static_cast<std::int32_t>(size);
  file->sizeUnknown = 0;
  file->guardOff = 0;
  return 0;
}

void restoreFromSav(dbf* file) {
  if (fileSize(file->path) != 0) return;
  const std::string sav = pathWithSuffix(file->path, "sav");
  if (fileMtime(sav) == TIME_UNSET) return;
  if (file->directory != nullptr) file->directory->checked = 0;  // its time moves
  RRename(sav, file->path);
  logprintf("LOG: renaming %s to %s\n", sav.c_str(), file->path.c_str());
}

int finishCutFlush(dbdom* d) {
  if (d == nullptr || d->root.empty() || isRemoteDom(d)) return 0;
  std::string events;
  {
    CurrentDomainScope scope(d);
    events = eventsDirPath(dbpath(d->root));
  }
  int installed = 0;
  const int result = finishFlushList(events, &installed);
  d->cutFlushStands = result != 0 ? 1 : 0;
  return result == 0 ? installed : -1;
}

void dropFailedFiles(dbdom* d, const std::vector<dbf*>& files, int result, int) {
  if (result == 0 || cacheIsReference(d)) return;
  // A file that is dirty again holds changes the disk has not got; reading
  // it again would lose them.
  // (Unchecked too: the walk that set its mark would not look at it again.)
  for (dbf* file : files) {
    if (file->dirty) continue;
    file->fileTime = TIME_UNSET;
    file->checked = 0;
  }
}

int flushAndClearCache(dbdom* d, int bump) {
  std::int32_t delay = d->writeDelay;
  setwritedelay(d, 0);
  d->forcedFlush = 1;
  int result = runWriteBehind(d);
  setwritedelay(d, delay);
  d->forcedFlush = 0;
  if (result == 0) {
    ResetDatPermStamp();
    invalidateCache(d, bump);
    if (dbTraceLevel() > 1 && !d->name.empty()) {
      logcurrenttime();
      logprintf(": cleared cache for dom %s\n", d->name.c_str());
    }
  } else {
    logcurrenttime();
    logprintf(": write failed, no cache clear for %s\n", d->name.c_str());
  }
  return result;
}

std::int32_t recordTextSize(const dbf* file, const Event* record) {
  std::int64_t size = 0;
  writeEvText(nullptr, record, &file->range.start, countingPrinter(&size));
  return static_cast<std::int32_t>(size);
}

std::int32_t weekHeaderSize(const TimeRange* week) {
  std::int64_t size = 0;
  writeWeekHeader(nullptr, week, countingPrinter(&size));
  return static_cast<std::int32_t>(size);
}

void accountRecordSize(dbf* file, const Event* chain, int subtract) {
  // Learnt later, the size sums the records that are there then.
  if (file->sizeUnknown) return;
  for (const Event* record = chain; record != nullptr; record = record->nextCopy.get()) {
    std::int32_t size = recordTextSize(file, record);
    file->expectedSize += subtract ? -size : size;
  }
}

std::int32_t weekFileExpectedSize(dbf* file) {
  if (file->sizeUnknown) {
    file->sizeUnknown = 0;
    file->expectedSize = weekHeaderSize(&file->range);
    for (Event* chain = file->first(); chain != nullptr; chain = file->following(chain))
      accountRecordSize(file, chain, 0);
  }
  return file->expectedSize;
}

int shrankBelow(std::int64_t fresh, std::int64_t old, int percent) {
  if (fresh == 0 || old == 0 || fresh >= old) return 0;
  return fresh * 100 / old < percent ? 1 : 0;
}

std::string pathWithSuffix(const std::string& path, const char* suffix) { return path + suffix; }

}  // namespace tallro
