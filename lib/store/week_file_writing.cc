#include "store/week_file_writing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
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

// The flush list of the database whose week file `file` is.
std::string flushListPath(const dbf* file) {
  if (file->directory == nullptr) return {};
  const std::string& half = file->directory->path;
  const std::size_t slash = half.rfind('/');
  if (slash == std::string::npos) return {};
  return half.substr(0, slash + 1) + FLUSH_LIST_NAME;
}

// "<half-year>/<week>" of a week file, as its path ends.
std::string listedName(const dbf* file) {
  const std::size_t week = file->path.rfind('/');
  const std::size_t half =
      week == std::string::npos || week == 0 ? std::string::npos : file->path.rfind('/', week - 1);
  return half == std::string::npos ? std::string() : file->path.substr(half + 1);
}

// Names the written weeks in the list, whole or not at all; false (logged)
// when it could not be written: the installs then go on without it, as a
// single week's does.
bool writeFlushList(const std::string& list, const std::vector<dbf*>& files) {
  std::string text;
  for (const dbf* file : files) text += listedName(file) + "\n";
  if (replaceFileText(list, text) == 0) return true;
  logwarning("writeDirtyFiles: unable to write %s (errno=%d)!", list.c_str(), errno);
  return false;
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
  const bool served = isserverdb(d);
  if (served) blockAlarm();
  int result = 0;
  // A list some earlier flush could not remove must not name this flush's
  // TMPs before they are all written.
  if (!files.empty()) {
    const std::string stale = flushListPath(files.front());
    if (!stale.empty() && RUnlink(stale) != 0 && errno != ENOENT)
      logwarning("writeDirtyFiles: unable to remove %s (errno=%d)!", stale.c_str(), errno);
  }
  std::vector<dbf*> written;
  bool taken = true;  // every week that took an item is written and installed
  for (dbf* file : files) {
    lockIfAny(file->itemLock.get(), true);
    const int code = writedbfile(file);
    if (code != 0 && !file->gave) taken = false;
    unlockIfAny(file->itemLock.get());
    if (code != 0)
      result = code;
    else
      written.push_back(file);
  }
  // The weeks that took an item before the weeks it left.
  std::stable_partition(written.begin(), written.end(), [](const dbf* f) { return !f->gave; });
  const std::string list = written.size() > 1 ? flushListPath(written.front()) : std::string();
  const bool listed = !list.empty() && writeFlushList(list, written);
  for (dbf* file : written) {
    lockIfAny(file->itemLock.get(), true);
    int code = 0;
    if (file->gave && !taken) {
      // The disk keeps the week an item left as it was until the week that
      // took it holds it: written again by a later flush.
      RUnlink(pathWithSuffix(file->path, "TMP"));
      markDirty(nullptr, file);
      code = EAGAIN;
    } else {
      code = tmprelink(file);
      if (code == 0) file->gave = 0;
      if (code != 0 && !file->gave) taken = false;
    }
    unlockIfAny(file->itemLock.get());
    if (code != 0) result = code;
  }
  // A TMP left by a failed install is no longer the database's.
  if (listed && RUnlink(list) != 0 && errno != ENOENT)
    logwarning("writeDirtyFiles: unable to remove %s (errno=%d)!", list.c_str(), errno);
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
    RUnlink(path);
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
  const std::string list = events + "/" + FLUSH_LIST_NAME;
  const std::optional<std::string> read = readFileText(list);
  if (!read) return 0;
  const std::string& text = *read;
  int installed = 0;
  bool failed = false;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!isListedWeek(line)) {
      logprintf("finishCutFlush: %s names no week: '%s'\n", list.c_str(), line.c_str());
      continue;
    }
    const std::string path = events + "/" + line;
    const std::string tmp = pathWithSuffix(path, "TMP");
    const std::string sav = pathWithSuffix(path, "sav");
    struct stat st {};
    if (sys().lstat(tmp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // installed
    // As tmprelink installs it: the old text stays as sav until the new one
    // is in place.
    if (fileMtime(sav) != TIME_UNSET) RUnlink(sav);
    errno = 0;
    const bool moved = RRename(path, sav) == 0;
    if ((!moved && errno != ENOENT) || RRename(tmp, path) != 0) {
      logwarning("finishCutFlush: unable to install %s (errno=%d)!", tmp.c_str(), errno);
      if (moved) RRename(sav, path);
      failed = true;
      continue;
    }
    if (moved) RUnlink(sav);
    logmsg("installed %s of a flush cut short", path.c_str());
    ++installed;
  }
  if (failed) return -1;
  RUnlink(list);
  return installed;
}

void dropFailedFiles(dbdom* d, const std::vector<dbf*>& files, int result, int) {
  if (result == 0 || cacheIsReference(d)) return;
  // A file that is dirty again holds changes the disk has not got; reading
  // it again would lose them.
  for (dbf* file : files)
    if (!file->dirty) file->fileTime = TIME_UNSET;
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
