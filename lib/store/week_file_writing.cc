#include "store/week_file_writing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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
#include "store/week_commit.h"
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

// The database whose week file `file` is; null for a file of none.
dbdom* databaseOf(const dbf* file) {
  return file->directory != nullptr ? file->directory->database : nullptr;
}

// A week whose write failed keeps its changes for the next flush, as old as
// they were: a failed retry is no change, and moves no time a client checks.
void keepUnwritten(dbdom* main, dbf* file) {
  if (file->changed == TIME_UNSET) {
    markDirty(main, file);
    return;
  }
  file->dirty = 1;
  if (main != nullptr) markPending(main);
}

// A write of <file>TMP that failed: the TMP file goes, the old file stays,
// and the week stays dirty for the next flush. Returns `code`.
int abandonWrite(dbdom* main, dbf* file, const std::string& tmp, const char* step, int code) {
  logFlushFailure(databaseOf(file), formatText("tallyra: database write failed--errno=%d", code));
  logFlushFailure(databaseOf(file), formatText("writedbfile: %s failed for %s", step, tmp.c_str()));
  RUnlink(tmp);
  keepUnwritten(main, file);
  return code;
}

// A week whose new text is not put in place keeps it in the cache, dirty;
// its TMP goes, unless (`dropTmp` false) a record may name it.
void keepInCache(dbf* file, bool dropTmp) {
  lockIfAny(file->itemLock.get(), true);
  if (dropTmp) RUnlink(pathWithSuffix(file->path, "TMP"));
  markDirty(nullptr, file);
  unlockIfAny(file->itemLock.get());
}

// Writes the TMP of each week; those written are added to *written. Every
// week is tried: one that can never be written must not keep the changes of
// all the others in memory alone. The code of the last week that could not
// be written, or 0; *linkedFailed when a linked week was among them.
int writeWeekTexts(const std::vector<dbf*>& files, std::vector<dbf*>* written, bool* linkedFailed) {
  int failed = 0;
  for (dbf* file : files) {
    lockIfAny(file->itemLock.get(), true);
    const int code = writedbfile(file);  // a failed write took care of its TMP and its state
    unlockIfAny(file->itemLock.get());
    if (code == 0) {
      written->push_back(file);
      continue;
    }
    if (file->linked) *linkedFailed = true;
    failed = code;
  }
  return failed;
}

// A change that touched a week not written and others waits whole: the
// linked weeks are held back with it, and only the others stay in *written.
void withdrawLinked(std::vector<dbf*>* written) {
  std::vector<dbf*> kept;
  for (dbf* file : *written) {
    if (file->linked)
      keepInCache(file, true);
    else
      kept.push_back(file);
  }
  written->swap(kept);
}

// Puts the written weeks in place: under the commit's record, or each one
// `alone`. The code of the last install that failed, or 0; *placed counts
// the weeks put in place, and *unsynced tells a folder sync that failed
// after a week was renamed alone.
int installWeeks(WeekCommit* commit, const std::vector<dbf*>& written, bool alone,
                 const std::string& events, int* placed, bool* unsynced) {
  int install = 0;  // the code of the last install that failed
  std::vector<dbf*> done;
  std::vector<dbf*> pending;  // TMPs the record still names
  for (dbf* file : written) {
    if (*unsynced) {
      // A week installed alone before failed its folder's sync: no other
      // is put in place after it, each keeps its text in the cache.
      keepInCache(file, true);
      continue;
    }
    lockIfAny(file->itemLock.get(), true);
    int code = tmprelink(file);
    // Committed: under the record, or installed alone.
    if (!alone || code == 0) file->linked = 0;
    // Alone, the rename is the commit: it is on the disk once its directory
    // (and the events directory, for a half-year made for it) is synced, or
    // a crash takes back a change already answered stored. A sync that
    // failed is not known to have failed the rename or not (week_commit.h):
    // the week stays dirty for the program to keep its text.
    if (alone && code == 0) {
      std::vector<std::string> directories = {folderOf(file->path)};
      if (!events.empty()) directories.push_back(events);
      code = syncDirectories(directories);
      if (code != 0) {
        markDirty(nullptr, file);
        *unsynced = true;
      }
    }
    unlockIfAny(file->itemLock.get());
    if (code != 0) install = code;  // the week stays dirty; the record keeps its TMP
    if (fileMtime(pathWithSuffix(file->path, "TMP")) != TIME_UNSET)
      pending.push_back(file);
    else
      done.push_back(file);
  }
  *placed += static_cast<int>(done.size());
  if (!alone) {
    if (const int err = commit->close(done, pending); err != 0 && install == 0) install = err;
  }
  return install;
}

// The events directory of the database whose week file `file` is.
std::string eventsDirOf(const dbf* file) {
  if (file->directory == nullptr) return {};
  const std::string& half = file->directory->path;
  const std::size_t slash = half.rfind('/');
  return slash == std::string::npos ? std::string() : half.substr(0, slash);
}

// A record left standing, tried before the delay has passed: a flush of no
// week, under a flush's locks, finishes it first (writeDirtyFiles); the dirty
// weeks wait for their delay.
int flushStandingRecord(dbdom* d) {
  d->flushing = 1;
  RwLock* dbLock = d->locks[DB_LOCK].get();
  RwLock* usersLock = d->locks[USERS_LOCK].get();
  lockIfAny(dbLock, false);
  lockIfAny(usersLock, false);
  int attempted = 0;
  int placed = 0;
  const int result = writeDirtyFiles(d, {}, &attempted, 1, &placed);
  unlockIfAny(usersLock);
  unlockIfAny(dbLock);
  if (placed > 0 || !d->cutFlushStands) {
    // Weeks of it are in place, if not all: other processes look at them
    // again, as after a flush.
    CurrentDomainScope scope(isserverdb(d) ? nullptr : d);
    if (const std::int32_t stamp = touchctime(activeStampPath(dbpath(d->root)));
        stamp != TIME_UNSET) {
      d->changeStamp = stamp;
      d->ownChangeStamp = stamp;
    }
  }
  d->flushing = 0;
  return result;
}

// Weeks the line of a failing flush names; the others are counted.
constexpr int kFlushWeeksNamed = 10;

// A flush that starts failing is told once, with the weeks it leaves in
// memory, and so is the first that passes again: on a full disk nothing else
// says so before a stop finds the weeks it cannot write.
void tellFlushState(dbdom* d, int result) {
  if (result == 0) {
    d->flushFailureLines.pass();
    if (!d->flushFailing) return;
    d->flushFailing = 0;
    tellOperator("flush: the write cache is written again");
    return;
  }
  if (d->flushFailing) return;
  int weeks = 0;
  int items = 0;
  std::string names;
  for (const dbd* directory = d->dirsFirst; directory != nullptr; directory = directory->next) {
    for (const dbf* file = directory->filesFirst; file != nullptr; file = file->next) {
      if (!file->dirty) continue;
      // A line, however many weeks wait: the first few are named.
      if (weeks < kFlushWeeksNamed) names += (names.empty() ? "" : ", ") + file->path;
      ++weeks;
      items += file->count;
    }
  }
  // Only a record that stands, which says so itself: nothing waits in memory.
  if (weeks == 0) return;
  if (weeks > kFlushWeeksNamed) names += formatText(" and %d more", weeks - kFlushWeeksNamed);
  d->flushFailing = 1;
  tellOperator(
      formatText("flush: the write cache could not be written (%d); %d week(s) with %d "
                 "item(s) wait in memory: %s",
                 result, weeks, items, names.c_str()));
}

}  // namespace

int runWriteBehind(dbdom* d) {
  if (d == nullptr) return 0;
  const bool due = isFlushDue(d) != 0;
  // A record left standing is tried again at every request, whatever the
  // delay and whatever is pending: until it is finished its weeks are
  // refused. None standing costs one load.
  if (!due && (!d->cutFlushStands || d->flushing)) return 0;
  if (threadsEnabled()) {
    // The writer's flush tries the record first, and writes what is dirty.
    d->flushing = 1;
    startWriteFlush(d);
    return 0;
  }
  return due ? flushdb(d, 1) : flushStandingRecord(d);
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

void markPending(dbdom* d) {
  if (d->lastChange != TIME_UNSET) return;
  d->pendingSince = now32();
  // A stamp not read yet: any time before every client's.
  d->lastChange = d->changeStamp != TIME_UNSET ? d->changeStamp : 0;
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

  const bool stoodBefore = d->cutFlushStands != 0;
  int attempted = 0;
  int placed = 0;
  int result = writeDirtyFiles(d, files, &attempted, 1, &placed);
  if (result == 0) afterFlushWrite(d, files, attempted);
  dropFailedFiles(d, files, d->forcedFlush ? 0 : result, 1);
  tellFlushState(d, result);

  unlockIfAny(usersLock);
  if (lock) unlockIfAny(dbLock);

  // A flush that failed and put nothing in place (a retry of a record that
  // stands, a week that cannot be written) changed nothing a client or another
  // process holds: the stamp stays, and so does what was pending. A record
  // made or finished is a change on the disk.
  const bool standsNow = d->cutFlushStands != 0;
  const bool unchanged = placed == 0 && (stoodBefore ? standsNow : !standsNow && result != 0);
  if (!unchanged) {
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
  }
  // So does a record left standing.
  if (d->cutFlushStands) markPending(d);

  // A flush that outlasted the delay starts the next period at its end.
  if (clockNow() - d->pendingSince >= d->writeDelay) d->pendingSince = now32();
  d->flushing = 0;
  return result;
}

int afterFlushWrite(dbdom*, const std::vector<dbf*>&, int) { return 0; }

int writeDirtyFiles(dbdom* d, const std::vector<dbf*>& files, int* attempted, int kind,
                    int* placed) {
  int placedHere = 0;
  if (placed == nullptr) placed = &placedHere;
  *placed = 0;
  // Names are written as the main database knows them; the caller's current
  // database comes back afterwards.
  CurrentDomainScope mainScope(maindbdom());
  if (kind == 0 && d->writeDelay > 0) {
    markDirty(d, nullptr);
    *attempted = 0;
    return 0;
  }
  *attempted = 1;
  // A record left standing is tried again even when nothing else waits.
  if (files.empty() && !d->cutFlushStands) return 0;
  const bool served = isserverdb(d);
  if (served) blockAlarm();
  const std::string events = files.empty() ? commitDirectory(d) : eventsDirOf(files.front());
  // Held from the finishing of an earlier record to the removal of this
  // flush's own: nothing else installs a week of the database meanwhile.
  WeekCommit commit(d, events);
  // The record of an earlier flush is finished first: until then no TMP it
  // names may be written again.
  int installed = 0;
  const int standing = events.empty() ? 0 : commit.finishStanding(&installed);
  *placed = installed;
  // A record that stands holds back the weeks it names, and those of a
  // change over several weeks (no second record can commit them beside it);
  // every other week is written and installed alone.
  std::vector<dbf*> held;
  std::vector<dbf*> toWrite;
  // After a folder sync that failed in finishing it, nothing more is put in
  // place: the program is told and stops (week_commit.h).
  for (dbf* file : files) {
    if (commit.unsynced() || (standing != 0 && (file->linked || weekNamedByCommit(file))))
      held.push_back(file);
    else
      toWrite.push_back(file);
  }
  int result = held.empty() ? 0 : standing;
  std::vector<dbf*> written;  // the TMPs this flush wrote, to be committed
  bool heldUp = false;        // a linked week could not be written
  const int failedWrite = writeWeekTexts(toWrite, &written, &heldUp);
  // They wait for the earlier record, their changes as old as they were.
  for (dbf* file : held) {
    lockIfAny(file->itemLock.get(), true);
    keepUnwritten(nullptr, file);
    unlockIfAny(file->itemLock.get());
  }
  if (result == 0) result = failedWrite;
  if (heldUp) withdrawLinked(&written);
  // More than one week is installed under a commit record, so that an item
  // that moved between them is in one, once, whatever cuts the flush; a
  // single rename needs none.
  const bool alone = standing != 0 || written.size() <= 1;
  bool unsynced = false;  // a week renamed alone whose directory's sync failed
  const int committed = alone ? 0 : commit.name(written);
  if (committed != 0) {
    result = committed;
    // Nothing is installed: every week waits for the next flush.
    for (dbf* file : written) keepInCache(file, !commit.standing());
  } else if (const int install = installWeeks(&commit, written, alone, events, placed, &unsynced);
             install != 0) {
    result = install;
  }
  if (commit.unsynced()) {
    // Whatever its renames left, the text of each week stays in the cache.
    for (dbf* file : written) keepInCache(file, false);
    unsynced = true;
  }
  if (served) unblockAlarm();
  // Nothing more is written or answered: no later sync makes this one true.
  if (unsynced) onCommitUnsynced(d);
  return result;
}

int writedbfile(dbf* file) {
  dbdom* main = maindbdom();
  if (main != nullptr && hasNoUserState(main)) {
    logprintf("No user state at %s, aborting write of %s\n", nowStamp().c_str(),
              file->path.c_str());
    ResetUserFileStamps(main);
    // The changes are kept for a later flush, once the users are back.
    keepUnwritten(main, file);
    return -1;
  }
  if (dbTraceLevel() != 0) logprintf("writing %s at %s\n", file->path.c_str(), nowStamp().c_str());

  const std::string tmp = pathWithSuffix(file->path, "TMP");
  // Whatever comes of the write, the directory changes: the next walk looks
  // at it again (it may even be new).
  if (file->directory != nullptr) file->directory->checked = 0;
  // No record names the TMP (an earlier one is finished before anything is
  // written): one left over, or whatever else was put at its name, goes.
  RUnlink(tmp);
  errno = 0;
  int fd = -1;
  std::FILE* stream = openEvFile(tmp, "w", &fd);
  if (stream == nullptr) {
    int code = errnoOr(-3);
    logFlushFailure(databaseOf(file),
                    formatText("tallyra: database write open failed:errno=%d", code));
    keepUnwritten(main, file);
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
  Installed done;
  const int code = installWeekText(file->path, "tmprelink", &done, databaseOf(file));
  if (!done.done) {
    // The disk still holds the old text and the cache the new one: the week
    // stays dirty (and is not read again over its changes) until an install
    // succeeds.
    markDirty(nullptr, file);
    return code;
  }
  if (code != 0) return code;
  file->fileTime = done.mtime;
  file->unread = 0;  // the file holds what the cache holds
  if (file->directory != nullptr) file->directory->dirTime = fileMtime(file->directory->path);
  file->expectedSize = static_cast<std::int32_t>(done.size);
  file->sizeUnknown = 0;
  file->guardOff = 0;
  return 0;
}

void restoreFromSav(dbf* file) {
  // A week a standing record names is the commit's to install.
  if (weekHeldByCommit(file) || fileSize(file->path) != 0) return;
  const std::string sav = pathWithSuffix(file->path, "sav");
  if (fileMtime(sav) == TIME_UNSET) return;
  if (file->directory != nullptr) file->directory->checked = 0;  // its time moves
  RRename(sav, file->path);
  logprintf("LOG: renaming %s to %s\n", sav.c_str(), file->path.c_str());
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
    // Told once until a flush passes: a users change tries again at each check.
    logFlushFailure(d, "flushAndClearCache: write failed, no cache clear for " + d->name);
  }
  return result;
}

void logFlushFailure(dbdom* d, const std::string& line) {
  if (d != nullptr) {
    d->flushFailureLines.tell(line);
  } else {
    logwarning("%s", line.c_str());
  }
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
