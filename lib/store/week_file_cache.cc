#include "store/week_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "directory/rolodex.h"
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
#include "runtime/time_ranges.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_compare.h"
#include "store/item_text_records.h"
#include "store/lock_files.h"
#include "store/repeated_items.h"
#include "store/week_commit.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"

namespace tallro {
namespace {

int traceLevel = 0;

std::int32_t now32() { return static_cast<std::int32_t>(clockNow()); }

std::string nowStamp() {
  std::time_t now = static_cast<std::time_t>(clockNow());
  return logstamp(&now);
}

// Links `node` after `after` (first when null) on a list kept by its two ends.
template <typename Node>
void linkAfter(Node* node, Node* after, Node*& first, Node*& last) {
  node->prev = after;
  node->next = after != nullptr ? after->next : first;
  if (node->next != nullptr)
    node->next->prev = node;
  else
    last = node;
  if (after != nullptr)
    after->next = node;
  else
    first = node;
}

// The database root as its own paths resolve it.
std::string rootPath(dbdom* d) {
  CurrentDomainScope scope(d);
  return dbpath(d->root);
}

RwLock* domainLock(dbdom* d, DbdomLock which) { return d->locks[which].get(); }

bool rangeUnset(const TimeRange* range) {
  return range->start.seconds == TIME_UNSET || range->end.seconds == TIME_UNSET;
}

// First week of the range and the week after its last (the range's end is
// exclusive). A range of no length, or one ending before it starts, overlaps
// the items that hold its start: it lies in the week of its start.
void weekSpan(const TimeRange* range, std::int32_t* first, std::int32_t* end) {
  *first = weekOfTime(range->start.seconds);
  const std::int64_t start = range->start.seconds;
  const std::int64_t last = std::max<std::int64_t>(range->end.seconds, start + 1) - 1;
  *end = weekOfTime(static_cast<std::int32_t>(last)) + 1;
}

// The chains of user u in the file, made on first use.
std::vector<Event*>& userChains(dbf* file, int u) {
  if (file->byUser.size() <= static_cast<std::size_t>(u))
    file->byUser.resize(static_cast<std::size_t>(u) + 1);
  return file->byUser[static_cast<std::size_t>(u)];
}

// The index by user again from the list, in one pass.
void rebuildIndex(dbf* file) {
  for (std::vector<Event*>& chains : file->byUser) chains.clear();
  for (Event* chain = file->first(); chain != nullptr; chain = file->following(chain)) {
    chain->invitees.forEachMember([&](int u) { userChains(file, u).push_back(chain); });
  }
}

// Takes the chains out of the lists of their users.
void unindexByUser(dbf* file, const Event* chain) {
  chain->invitees.forEachMember([&](int u) {
    if (static_cast<std::size_t>(u) < file->byUser.size())
      std::erase(file->byUser[static_cast<std::size_t>(u)], chain);
  });
}

// Takes a chain off the file's list (not its index) and hands it back.
std::unique_ptr<Event> unlinkChain(dbf* file, Event* chain) {
  chain->weekLinks.unlink();
  for (Event* record = chain; record != nullptr; record = record->nextCopy.get())
    record->weekFile = nullptr;
  --file->count;
  return std::unique_ptr<Event>(chain);
}

bool hasOwner(const Event* record) { return record->owner >= 0; }

bool joinsChain(const Event* first, const Event* record) {
  return first->id >= 0 && record->id >= 0 && first->id == record->id &&
         first->created == record->created && first->title == record->title &&
         !(hasOwner(first) && hasOwner(record));
}

bool chainHasDatabase(const Event* chain, const std::string& name) {
  if (name.empty()) return false;
  for (const Event* record = chain; record != nullptr; record = record->nextCopy.get())
    if (record->database == name) return true;
  return false;
}

void appendCopy(Event* chain, std::unique_ptr<Event> record) {
  Event* last = chain;
  while (last->nextCopy != nullptr) last = last->nextCopy.get();
  record->head = chain;
  last->nextCopy = std::move(record);
}

// dropBadCopies; with a file, the text size of every dropped record is added
// to *droppedSize.
int dropBadCopiesOf(Event* chain, const dbf* file, std::int32_t* droppedSize) {
  dbdom* main = maindbdom();
  const bool mainNamed = main != nullptr && !main->name.empty();
  std::vector<std::string> seen;
  int kept = 0;
  Event* previous = nullptr;
  for (Event* record = chain; record != nullptr;) {
    if (!record->database.empty() && kept == 0 && mainNamed && record->database != main->name)
      break;
    bool repeated = false;
    for (const std::string& name : seen) repeated = repeated || name == record->database;
    if (record->database.empty() || repeated) {
      if (kept > 0) {
        // A kept record precedes it, so it is a later record owned by `previous`.
        std::unique_ptr<Event> dropped = std::move(previous->nextCopy);
        previous->nextCopy = std::move(dropped->nextCopy);
        // A size not learnt yet is learnt from the records that stay.
        if (file != nullptr && !file->sizeUnknown)
          *droppedSize += recordTextSize(file, dropped.get());
        record = previous->nextCopy.get();
        continue;
      }
    } else {
      ++kept;
      seen.push_back(record->database);
    }
    previous = record;
    record = record->nextCopy.get();
  }
  if (kept == 0) logInvalidItem(chain, chain);
  return kept;
}

// An invalid chain has lost no record. With a file, the text size of the
// records dropped from a valid one is added to *droppedSize.
bool chainValid(Event* chain, const dbf* file = nullptr, std::int32_t* droppedSize = nullptr) {
  if (chain->nextCopy == nullptr) {
    if (chain->owner < 0 || countbits(&chain->invitees) == 0) return false;
    dbdom* main = maindbdom();
    return chain->database.empty() || main == nullptr || main->name.empty() ||
           chain->database == main->name;
  }
  return dropBadCopiesOf(chain, file, droppedSize) > 0;
}

bool inStandaloneCopy() {
  dbdom* current = curdbdom();
  return current != nullptr && current->standalone;
}

// A thread keeps this much room for the text of its next week file; a
// larger text's room goes back once its week is read, or, inside a walk,
// once the walk ends: the weeks of one walk then share one room instead of
// each taking fresh pages from the system.
constexpr std::size_t kKeptWeekTextRoom = std::size_t{1} << 20;

thread_local std::string weekText;
thread_local int walksUnderWay = 0;

void releaseLargeWeekText() {
  if (walksUnderWay == 0 && weekText.capacity() > kKeptWeekTextRoom) std::string().swap(weekText);
}

struct WalkUnderWay {
  WalkUnderWay() { ++walksUnderWay; }
  ~WalkUnderWay() {
    --walksUnderWay;
    releaseLargeWeekText();
  }
  WalkUnderWay(const WalkUnderWay&) = delete;
  WalkUnderWay& operator=(const WalkUnderWay&) = delete;
};

// The whole week file at `path` into *text, in large blocks, through the
// system calls: 0, ENOENT when there is none, or an errno that says why it
// cannot be read (in *why). A read that ends short of the size the file had
// when opened (cut while read, or given short) is no whole text: EIO. A text
// too large for the memory is ENOMEM. *text is empty unless the read is whole.
int readWeekText(const std::string& path, std::string* text, std::string* why) {
  text->clear();
  FileDescriptorTake();
  errno = 0;
  // Never waiting on a FIFO planted at a week's name: it is refused below.
  const int fd = sys().open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno != 0 ? errno : EIO;
    FileDescriptorFree();
    *why = formatText("cannot be opened (errno=%d)", err);
    return err;
  }
  int err = 0;
  struct stat status {};
  std::size_t block = 65536;
  errno = 0;
  if (sys().fstat(fd, &status) != 0) {
    err = errno != 0 ? errno : EIO;
    *why = formatText("cannot be opened (errno=%d)", err);
  } else if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    // A FIFO, socket or device holds no week text, whatever it gives (a
    // directory fails at its read).
    err = EINVAL;
    *why = "is not a regular file";
  } else if (status.st_size > 0) {
    block = static_cast<std::size_t>(status.st_size) + 1;  // one more byte sees the end
  }
  std::size_t used = 0;
  while (err == 0) {
    if (used == text->size()) {
      try {
        text->resize(used + block);
      } catch (const std::exception&) {  // bad_alloc, or length_error past max_size
        err = ENOMEM;
        *why = formatText("could not be read (errno=%d)", err);
        break;
      }
      block = 65536;
    }
    errno = 0;
    const ssize_t got = sys().read(fd, text->data() + used, text->size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = errno != 0 ? errno : EIO;
      *why = formatText("could not be read (errno=%d)", err);
    } else if (got == 0) {
      if (S_ISREG(status.st_mode) && used < static_cast<std::size_t>(status.st_size)) {
        err = EIO;
        *why = formatText("ended after %zu of its %lld bytes", used,
                          static_cast<long long>(status.st_size));
      }
      break;
    } else {
      used += static_cast<std::size_t>(got);
    }
  }
  RCloseFd(fd);
  if (err != 0) {
    text->clear();
    return err;
  }
  text->resize(used);
  return 0;
}

// A week file that is there but cannot be read holds items that the cache
// cannot show: the week is left unread, neither cached nor dirty, so that no
// change goes into it (weekFileWasRead) and no flush writes over the file. The
// next walk tries the file again. `eachVersion` false: the refusal is not
// the file's, and is logged once until the week is read.
void refuseWeek(dbf* file, const std::string& why, bool eachVersion = true) {
  // Each walk tries the week again: one line for each version of the file.
  const FileStamp stamp = eachVersion ? fileStamp(file->path) : FileStamp{};
  if (stamp != file->refusedStamp || why != file->refusedWhy) {
    logwarning("readWeekFile: %s %s, week refused", file->path.c_str(), why.c_str());
    file->refusedStamp = stamp;
    file->refusedWhy = why;
  }
  weekFileClear(file);
  file->expectedSize = weekHeaderSize(&file->range);
  file->sizeUnknown = 0;
  file->fileTime = TIME_UNSET;
  file->checked = 0;
  file->dirty = 0;
  file->changed = TIME_UNSET;
  file->unread = 1;
}

}  // namespace

dbd::~dbd() {
  while (filesFirst != nullptr) {
    dbf* file = filesFirst;
    filesFirst = file->next;
    delete file;
  }
  filesLast = nullptr;
}

dbf::~dbf() {
  // Each chain is named by a local before it goes: the destructor moves the
  // list head on, so the operand must not be read again after it.
  while (Event* chain = first()) delete chain;
}

int cacheIsReference(const dbdom* d) { return isserverdb(d) && d->writeDelay > 0 ? 1 : 0; }

int dbTraceLevel() { return traceLevel; }
void setDbTraceLevel(int level) { traceLevel = level; }

std::unique_ptr<dbd> newdbd() {
  dbd* directory = new (std::nothrow) dbd;
  if (directory == nullptr) OutOfMem("newdbd");
  directory->lock = sthread_rwlock_new();
  return std::unique_ptr<dbd>(directory);
}

std::unique_ptr<dbf> newdbf() {
  dbf* file = new (std::nothrow) dbf;
  if (file == nullptr) OutOfMem("newdbf");
  file->loadLock = sthread_rwlock_new();
  file->itemLock = sthread_rwlock_new();
  return std::unique_ptr<dbf>(file);
}

void freedbd(dbd* directory) { delete directory; }
void freedbf(dbf* file) { delete file; }

dbd* getHalfYear(dbdom* d, std::int32_t index) {
  dbd* after = nullptr;  // the last record with a lower index
  for (dbd* at = d->dirsFirst; at != nullptr; at = at->next) {
    if (at->index == index) return at;
    if (at->index > index) break;
    after = at;
  }
  std::unique_ptr<dbd> fresh = newdbd();
  fresh->database = d;
  fresh->index = index;
  fresh->path = eventsDirPath(rootPath(d)) + "/" + hexPathPart(index);
  fresh->range = halfYearRange(index);
  dbd* directory = fresh.release();

  RwLock* listLock = domainLock(d, DIRLIST_LOCK);
  lockIfAny(listLock, true);
  linkAfter(directory, after, d->dirsFirst, d->dirsLast);
  unlockIfAny(listLock);
  return directory;
}

dbd* findHalfYear(dbdom* d, std::int32_t index, dbd* hint) {
  if (hint != nullptr) {
    if (hint->index == index) return hint;
    if (hint->next != nullptr && hint->next->index == index) return hint->next;
  }
  return getHalfYear(d, index);
}

dbf* getWeekFile(dbd* directory, std::int32_t week) {
  dbf* after = nullptr;
  for (dbf* at = directory->filesFirst; at != nullptr; at = at->next) {
    if (at->index == week) return at;
    if (at->index > week) break;
    after = at;
  }
  std::unique_ptr<dbf> fresh = newdbf();
  fresh->directory = directory;
  fresh->index = week;
  fresh->path = directory->path + "/" + hexPathPart(week);
  fresh->range = weekRange(week);
  fresh->expectedSize = weekHeaderSize(&fresh->range);
  dbf* file = fresh.release();

  lockIfAny(directory->lock.get(), true);
  linkAfter(file, after, directory->filesFirst, directory->filesLast);
  unlockIfAny(directory->lock.get());
  return file;
}

dbf* findWeekFile(dbd* directory, std::int32_t week, dbf* hint) {
  if (hint != nullptr && hint->directory == directory) {
    if (hint->index == week) return hint;
    if (hint->next != nullptr && hint->next->index == week) return hint->next;
  }
  return getWeekFile(directory, week);
}

void invalidateCache(dbdom* d, int bump) {
  for (dbd* directory = d->dirsFirst; directory != nullptr; directory = directory->next) {
    directory->dirTime = TIME_UNSET;
    directory->checked = 0;
    for (dbf* file = directory->filesFirst; file != nullptr; file = file->next) {
      file->fileTime = TIME_UNSET;
      file->checked = 0;
    }
  }
  if (bump && d->sessionStamp >= 0) ++d->sessionStamp;
  closerolodbs(d);
}

void freeCache(dbdom* d) {
  while (d->dirsFirst != nullptr) {
    dbd* directory = d->dirsFirst;
    d->dirsFirst = directory->next;
    freedbd(directory);
  }
  d->dirsLast = nullptr;
}

void lockForRead(dbdom* d) {
  lockIfAny(domainLock(d, DB_LOCK), false);
  lockIfAny(domainLock(d, USERS_LOCK), false);
  lockIfAny(domainLock(d, CACHE_LOCK), true);
}

void unlockForRead(dbdom* d) {
  unlockIfAny(domainLock(d, CACHE_LOCK));
  unlockIfAny(domainLock(d, USERS_LOCK));
  unlockIfAny(domainLock(d, DB_LOCK));
}

void lockForWrite(dbdom* d) {
  lockIfAny(domainLock(d, DB_LOCK), true);
  lockIfAny(domainLock(d, USERS_LOCK), false);
  lockIfAny(domainLock(d, CACHE_LOCK), true);
}

void unlockForWrite(dbdom* d) { unlockForRead(d); }

std::int32_t dbfStamp(const dbdom* d) {
  return d->lastChange > d->changeStamp ? d->lastChange : d->changeStamp;
}

int dbChangedSince(const dbdom* d, std::int32_t t) {
  std::int32_t stamp = dbfStamp(d);
  if (t < stamp) return 1;
  if (d->writeDelay == 0) {
    dbdom* self = const_cast<dbdom*>(d);
    if (fileCtime(activeStampPath(rootPath(self))) != stamp) return 1;
  }
  return 0;
}

std::int32_t dbdStamp(const dbd* directory) {
  return directory->changed > directory->dirTime ? directory->changed : directory->dirTime;
}

int dbdChangedSince(const dbd* directory, std::int32_t t) { return t < dbdStamp(directory); }

std::int32_t weekFileStamp(const dbf* file) {
  return file->changed > file->fileTime ? file->changed : file->fileTime;
}

int weekFileChangedSince(const dbf* file, std::int32_t t) { return t < weekFileStamp(file); }

int rangeChangedSince(dbdom* d, const TimeRange* range, std::int32_t t) {
  if (dbChangedSince(d, t)) return 1;
  if (rangeUnset(range)) return 0;
  std::int32_t week = 0;
  std::int32_t end = 0;
  weekSpan(range, &week, &end);
  dbd* directory = nullptr;
  dbf* file = nullptr;
  while (week < end) {
    std::int32_t half = halfYearOfWeek(week);
    directory = findHalfYear(d, half, directory);
    if (dbdChangedSince(directory, t)) return 1;
    for (; week < end && halfYearOfWeek(week) == half; ++week) {
      if (!directory->exists) continue;
      file = findWeekFile(directory, week, file);
      if (weekFileChangedSince(file, t)) return 1;
    }
  }
  return 0;
}

void checkChangeStamp(dbdom* d) {
  const std::string path = activeStampPath(rootPath(d));
  std::int32_t stamp = fileCtime(path);
  if (stamp == TIME_UNSET) {
    int fd = RCreat(path, 0600);
    if (fd >= 0) RCloseFd(fd);
    stamp = now32();
  }
  if (d->changeStamp != TIME_UNSET && stamp != d->changeStamp) {
    for (dbd* directory = d->dirsFirst; directory != nullptr; directory = directory->next)
      directory->checked = 0;
    d->outsideChangeStamp = stamp;
  }
  d->changeStamp = stamp;
}

int checkHalfYearDir(dbdom* d, dbd* directory) {
  struct stat st {};
  errno = 0;
  if (RStat(directory->path, &st) != 0) {
    const int err = errno != 0 ? errno : EIO;
    if (err != ENOENT && err != ENOTDIR) {
      // Looked at again by the next walk.
      directory->checked = 0;
      errno = err;
      return -1;
    }
    directory->checked = 1;
    directory->exists = 0;
    return 0;
  }
  directory->checked = 1;
  const std::int32_t mtime = static_cast<std::int32_t>(st.st_mtime);
  if (mtime != directory->dirTime && !cacheIsReference(d)) {
    for (dbf* file = directory->filesFirst; file != nullptr; file = file->next) file->checked = 0;
  }
  directory->dirTime = mtime;
  directory->exists = 1;
  return 1;
}

// 0 when the file was checked in this pass. Otherwise: a missing file needs
// reading only when it had been loaded (its items are then dropped); a file
// never loaded does; a loaded one does when its time moved, except where the
// cache is the reference.
int weekFileNeedsRead(dbdom* d, dbf* file) {
  // Until a standing commit record is finished, a week it names holds its old
  // text, or none: read (or taken for empty) and changed, that would be
  // written over the committed one.
  // Each retry of the record moves the week away and back, a new version
  // by its times: one line while it holds the week.
  if (weekHeldByCommit(file)) {
    refuseWeek(file, "waits for a flush cut short to be finished", false);
    return 0;
  }
  if (file->checked) return 0;
  file->checked = 1;
  std::int32_t mtime = fileMtime(file->path);
  if (mtime == TIME_UNSET) {
    // A file that could not be read and is gone now leaves an empty week.
    if (file->fileTime == TIME_UNSET) file->unread = 0;
    return file->fileTime != TIME_UNSET ? 1 : 0;
  }
  int needed = 0;
  if (file->fileTime == TIME_UNSET) {
    needed = 1;
  } else if (mtime != file->fileTime) {
    if (dbTraceLevel() != 0) logprintf("no cached file:%s\n", file->path.c_str());
    needed = cacheIsReference(d) ? 0 : 1;
  }
  file->fileTime = mtime;
  return needed;
}

int weekFileWasRead(const dbf* file) {
  if (weekHeldByCommit(file)) return 0;
  return fileMtime(file->path) == file->fileTime ? 1 : 0;
}

void weekFileAppend(dbf* file, std::unique_ptr<Event> chain) {
  weekFileInsertBefore(file, std::move(chain), nullptr);
}

void weekFileInsertBefore(dbf* file, std::unique_ptr<Event> chain, Event* before) {
  for (Event* record = chain.get(); record != nullptr; record = record->nextCopy.get())
    record->weekFile = file;
  Event* linked = chain.release();
  linked->weekLinks.insertBefore(before != nullptr ? &before->weekLinks : &file->items);
  ++file->count;
  if (before != nullptr) {
    // Inside the list the users' lists need the new chain's place among
    // theirs: one pass over the week, as the vector insertion takes anyway.
    rebuildIndex(file);
    return;
  }
  linked->invitees.forEachMember([&](int u) { userChains(file, u).push_back(linked); });
}

void weekFileInsertAll(dbf* file, std::vector<WeekFilePlacement> placements) {
  for (WeekFilePlacement& placement : placements) {
    Event* chain = placement.first.release();
    for (Event* record = chain; record != nullptr; record = record->nextCopy.get())
      record->weekFile = file;
    chain->weekLinks.insertBefore(placement.second != nullptr ? &placement.second->weekLinks
                                                              : &file->items);
    ++file->count;
  }
  // The index again from the list: one pass instead of one search per chain.
  rebuildIndex(file);
}

std::unique_ptr<Event> weekFileTake(dbf* file, Event* chain) {
  unindexByUser(file, chain);
  return unlinkChain(file, chain);
}

void weekFileFreeAll(dbf* file, const std::vector<Event*>& chains) {
  const std::unordered_set<const Event*> gone(chains.begin(), chains.end());
  for (std::vector<Event*>& users : file->byUser)
    std::erase_if(users, [&gone](const Event* chain) { return gone.count(chain) != 0; });
  for (Event* chain : chains) unlinkChain(file, chain);  // freed here
}

void weekFileClear(dbf* file) {
  file->byUser.clear();
  while (Event* chain = file->first()) delete chain;
  file->count = 0;
}

void dropDuplicateItems(ItemList* list, int freeRemoved) {
  std::vector<Event*> items;
  for (Event* item = list->first(); item != nullptr; item = list->next(item)) items.push_back(item);
  const std::vector<bool> repeated =
      repeatedItems(std::vector<const Event*>(items.begin(), items.end()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!repeated[i]) continue;
    if (freeRemoved)
      evfree(items[i]);
    else
      items[i]->links.unlink();
  }
}

int dropBadCopies(Event* chain) { return dropBadCopiesOf(chain, nullptr, nullptr); }

bool chainKeptByRead(const Event* chain) {
  if (chain == nullptr) return false;
  if (inStandaloneCopy()) return true;
  std::unique_ptr<Event> probe = evdup(chain);
  return chainValid(probe.get());
}

void filterValidItems(dbf* file) {
  if (inStandaloneCopy()) return;
  for (Event* chain = file->first(); chain != nullptr;) {
    Event* following = file->following(chain);
    // Only what leaves the file changes its size, so a chain that stays whole
    // is not measured.
    std::int32_t dropped = 0;
    if (chainValid(chain, file, &dropped)) {
      file->expectedSize -= dropped;
      sortevchain(chain);
    } else {
      accountRecordSize(file, chain, 1);
      weekFileTake(file, chain);  // freed here
    }
    chain = following;
  }
}

int filterValidItems(ItemList* list) {
  if (inStandaloneCopy()) return 0;
  int removed = 0;
  for (Event* chain = list->first(); chain != nullptr;) {
    Event* following = list->next(chain);
    if (chainValid(chain)) {
      sortevchain(chain);
    } else {
      evfree(chain);
      ++removed;
    }
    chain = following;
  }
  return removed;
}

void logInvalidItem(const Event* first, const Event* record) {
  if (dbTraceLevel() <= 1) return;
  const bool single = record == first || first->nextCopy == nullptr;
  logprintf("LOG: invalid %s event '%s' at %s\n", single ? "single db" : "cross db",
            record->title.c_str(), nowStamp().c_str());
  writeEvText(nullptr, first, nullptr, logPrinter);
  if (!single) writeEvText(nullptr, record, nullptr, logPrinter);
}

void readWeekFile(dbdom* d, dbf* file) {
  if (d == maindbdom() && UserListCount(CtxUserList(d)) <= 0) {
    logprintf("No user state at %s, aborting read of %s\n", nowStamp().c_str(), file->path.c_str());
    ResetUserFileStamps(d);
    // Not read: the next walk tries again, and until then no change may be
    // written into it, nor its cached items taken for the file's.
    file->fileTime = TIME_UNSET;
    file->checked = 0;
    file->unread = 1;
    return;
  }
  file->unread = 0;
  // A week taken as read logs its next refusal again.
  struct TakenForgetsRefusal {
    dbf* file;
    ~TakenForgetsRefusal() {
      if (file->unread) return;
      file->refusedStamp = FileStamp{};
      file->refusedWhy.clear();
    }
  } taken{file};
  if (d->pendingSince == TIME_UNSET) d->pendingSince = now32();

  weekFileClear(file);
  // A missing (or empty) file is an empty week: nothing may be expected of it.
  file->expectedSize = weekHeaderSize(&file->range);
  file->sizeUnknown = 0;
  if (dbTraceLevel() != 0) logprintf("opening %s at %s\n", file->path.c_str(), nowStamp().c_str());

  // The whole file at once: its records are cut from the text in memory, and
  // its room is given back however the read ends (a record may fail to
  // allocate).
  struct Done {
    ~Done() { releaseLargeWeekText(); }
  } done;
  std::string& text = weekText;
  std::string why;
  if (const int err = readWeekText(file->path, &text, &why); err != 0) {
    // A week that was there and could not be read whole is refused, never
    // taken for an empty one.
    if (err != ENOENT) refuseWeek(file, why);
    return;
  }
  if (text.empty()) return;
  file->range = weekRange(file->index);
  WeekText week(text.data(), text.data() + text.size());
  if (week.readHeader(&file->range) != 0) {
    refuseWeek(file, "has no head of its week");
  } else {
    // The records' share of the expected size is learnt when the week is
    // written or its size asked for, not at every load.
    file->expectedSize = weekHeaderSize(&file->range);
    file->sizeUnknown = 1;
    takeUnkeptUserName();
    Event* chain = nullptr;  // the chain records are being joined to
    while (std::unique_ptr<Event> record = week.readRecord(nullptr)) {
      if (chain != nullptr && joinsChain(chain, record.get())) {
        if (countbits(&record->invitees) == 0) {
          logInvalidItem(chain, record.get());
          continue;
        }
        if (chainHasDatabase(chain, record->database)) continue;  // a duplicate copy
        record->weekFile = file;
        appendCopy(chain, std::move(record));
        continue;
      }
      // Ids are made valid once, here; writing never draws them again.
      revalidateItemId(&record->id);
      if (countbits(&record->invitees) == 0) {
        logInvalidItem(record.get(), record.get());
        chain = nullptr;
        continue;
      }
      chain = record.get();
      weekFileAppend(file, std::move(record));
    }
    // A name the table had no room for would be left out of the items naming
    // him, and dropped from the file at its next write.
    if (const std::optional<std::string> name = takeUnkeptUserName()) {
      refuseWeek(file, "names " + *name + ", for whom the user name table has no room");
      return;
    }
    filterValidItems(file);
  }
}

std::size_t weekTextRoom() { return weekText.capacity(); }

int walkWeekFiles(dbdom* d, const TimeRange* range, const WeekFileVisitor& visit, int forReading) {
  runWriteBehind(d);
  // The unset time is no week: such a range has no files to visit.
  if (rangeUnset(range)) return 0;
  std::int32_t week = 0;
  std::int32_t end = 0;
  weekSpan(range, &week, &end);
  checkChangeStamp(d);

  const WalkUnderWay walk;
  int sum = 0;
  dbd* directory = nullptr;
  dbf* file = nullptr;
  while (week < end) {
    std::int32_t half = halfYearOfWeek(week);
    directory = findHalfYear(d, half, directory);
    // A reference cache never takes a file from disk again: once examined, its
    // directory (and a file examined in the pass) is looked at again only after
    // the change stamp moved or this process wrote into it, which clear its
    // mark. Every other cache looks at every walk.
    const bool settled = cacheIsReference(d) && directory->checked;
    int looked = 0;
    if (!d->flushing) looked = settled ? directory->exists != 0 : checkHalfYearDir(d, directory);
    // A folder that cannot be looked at may hold any of its weeks: each is
    // refused, unless the cache holds its unwritten changes.
    const std::string unlookable =
        looked < 0 ? formatText("is in a folder that cannot be looked at (errno=%d)", errno)
                   : std::string();
    const bool rechecked = looked > 0;
    if (looked >= 0 && !directory->exists && directory->changed == TIME_UNSET) {
      while (week < end && halfYearOfWeek(week) == half) ++week;
      continue;
    }
    for (; week < end && halfYearOfWeek(week) == half; ++week) {
      file = findWeekFile(directory, week, file);
      lockIfAny(file->itemLock.get(), !forReading);
      lockIfAny(file->loadLock.get(), true);
      if (looked < 0) {
        if (!file->dirty) refuseWeek(file, unlookable);
      } else if (!settled || !file->checked) {
        restoreFromSav(file);
      }
      if (looked >= 0 && (rechecked || file->fileTime == TIME_UNSET) &&
          weekFileNeedsRead(d, file)) {
        const bool served = isserverdb(d);
        if (served) blockAlarm();
        readWeekFile(d, file);
        if (served) unblockAlarm();
      }
      sum += visit(file);
      unlockIfAny(file->loadLock.get());
      unlockIfAny(file->itemLock.get());
    }
  }
  return sum;
}

namespace {

bool wanted(const Event* chain, const TimeRange* range, const UserSet* users, int type) {
  if (type != ITEM_ANY && chain->type != type) return false;
  // Few of a week's items are a given user's: test that before the times.
  if (users != nullptr && !overlapbits(&chain->invitees, users)) return false;
  TimeRange span{chain->start, chain->end};
  return ItemOverlapsRange(chain->type, &span, range);
}

// The one member of the set, or -1 when it has none or several.
int soleMember(const UserSet* set) {
  if (set->memberCount() != 1) return -1;
  int sole = -1;
  set->forEachMember([&sole](int m) { sole = m; });
  return sole;
}

// Hands the file's wanted chains to `take`, in list order. A fetch for one
// user walks that user's chains alone.
void visitWanted(const dbf* file, const TimeRange* range, const UserSet* users, int type,
                 const std::function<void(Event*)>& take) {
  if (users != nullptr && countbits(users) == 0) return;
  if (users != nullptr) {
    const int sole = soleMember(users);
    if (sole >= 0) {
      if (static_cast<std::size_t>(sole) >= file->byUser.size()) return;
      for (Event* chain : file->byUser[static_cast<std::size_t>(sole)])
        if (wanted(chain, range, nullptr, type)) take(chain);
      return;
    }
  }
  for (Event* chain = file->first(); chain != nullptr; chain = file->following(chain))
    if (wanted(chain, range, users, type)) take(chain);
}

}  // namespace

int visitRangeItems(dbdom* d, const TimeRange* range, const UserSet* users, int type,
                    const std::function<void(Event*)>& take) {
  if (range->start.seconds == TIME_UNSET && range->end.seconds == TIME_UNSET) return 0;
  // Reached through one pointer, the visitor fits in the std::function itself:
  // a fetch allocates nothing for it.
  struct Query {
    const TimeRange* range;
    const UserSet* users;
    int type;
    const std::function<void(Event*)>* take;
  } query{range, users, type, &take};
  return walkWeekFiles(
      d, range,
      [q = &query](dbf* file) {
        if (file->unread) return 1;
        visitWanted(file, q->range, q->users, q->type, *q->take);
        return 0;
      },
      1);
}

std::unique_ptr<ItemList> queryWeekFiles(dbdom* d, const TimeRange* range, const UserSet* users,
                                         int type, int* unread) {
  auto result = std::make_unique<ItemList>();
  const int missed =
      visitRangeItems(d, range, users, type, [&](Event* chain) { result->append(evdup(chain)); });
  if (unread != nullptr) *unread = missed;
  return result;
}

void loadWeekFiles(dbdom* d, const TimeRange* range) {
  if (range->start.seconds == TIME_UNSET && range->end.seconds == TIME_UNSET) return;
  walkWeekFiles(
      d, range, [](dbf*) { return 0; }, 1);
}

}  // namespace tallro
