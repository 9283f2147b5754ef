// The week-file cache: the in-memory image of a local database's week files.
// A database record (dbdom) owns a list of half-year directory records (dbd),
// sorted by index; each owns its week-file records (dbf), sorted by week; each
// week file owns the item chains of its week, linked through their weekLinks.
// The cache is checked against the files by their modification times and by
// the database's change stamp (the status-change time of locks/active1), so
// that several processes can share one database directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/file_stamp.h"
#include "runtime/thread_layer.h"
#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

struct dbdom;
struct dbf;

// A half-year directory of week files.
struct dbd {
  dbd() = default;
  ~dbd();  // frees its week-file records
  dbd(const dbd&) = delete;
  dbd& operator=(const dbd&) = delete;

  dbd* next = nullptr;  // links in the database's dirs list
  dbd* prev = nullptr;
  dbdom* database = nullptr;
  dbf* filesFirst = nullptr;  // week files, ascending week
  dbf* filesLast = nullptr;
  std::string path;
  std::unique_ptr<RwLock> lock;       // guards insertion into the files list
  std::int32_t dirTime = TIME_UNSET;  // mtime of the directory at its last check
  std::int32_t index = 0;             // half-year index
  TimeRange range;                    // this half-year; zone 480, DST 0
  std::int32_t changed = TIME_UNSET;  // latest unwritten change of one of its files
  std::uint8_t exists = 0;            // the directory existed at its last check
  std::uint8_t checked = 0;           // checked since the change stamp last moved and
                                      // since this process last wrote into it
};

// A week file.
struct dbf {
  dbf() = default;
  ~dbf();  // frees the cached chains
  dbf(const dbf&) = delete;
  dbf& operator=(const dbf&) = delete;

  // The first cached chain, or null; the chain after `item`, or null.
  Event* first() const { return at(items.next); }
  Event* following(const Event* item) const { return at(item->weekLinks.next); }
  // The chain whose week link is `link`, or null for the head.
  Event* at(ItemLink* link) const { return link == &items ? nullptr : Event::onWeek(link); }

  dbf* next = nullptr;  // links in the half-year's files list
  dbf* prev = nullptr;
  dbd* directory = nullptr;
  ItemLink items;  // head of the cached chains (owned), through weekLinks
  // The same chains by user: byUser[u] holds, in file order, the chains whose
  // first record invites u. Kept by the functions below that link and unlink
  // chains.
  std::vector<std::vector<Event*>> byUser;
  std::string path;
  std::int32_t fileTime = TIME_UNSET;  // mtime when last read or installed; unset: (re)read
  std::int32_t index = 0;              // week index
  TimeRange range;                     // this week; zone 480, DST 0 until the head is read
  std::int32_t changed = TIME_UNSET;   // latest unwritten in-memory change
  std::int32_t expectedSize = 0;       // bytes the file's text must have; see sizeUnknown
  std::int32_t count = 0;              // chains in the file
  std::unique_ptr<RwLock> loadLock;    // held for writing while restored, loaded and visited
  std::unique_ptr<RwLock> itemLock;    // guards the item list
  std::uint8_t checked = 0;            // its time was examined in the current pass
  std::uint8_t dirty = 0;              // the cached items differ from the file
  std::uint8_t guardOff = 0;           // no shrink guard on the next write
  std::uint8_t linked = 0;             // since its last commit a change touched it and
                                       // another week: committed with such weeks only
  std::uint8_t unread = 0;             // the last read was refused or given up: the
                                       // cache does not show the file
  std::uint8_t sizeUnknown = 0;        // read, size not learnt yet: expectedSize holds
                                       // the head only (weekFileExpectedSize)
  // The refusal last logged, the file as it stood then and why: the same
  // refusal of the same file is not logged again. Cleared by a read taken.
  FileStamp refusedStamp;
  std::string refusedWhy;
};

// 1 for the server's own database with a write delay: its cache is the
// reference and is never replaced from disk.
int cacheIsReference(const dbdom* d);

// The database trace level: 0 unless the server sets it from its debug level.
// At 1 or more week-file reads and writes are logged, at 2 or more also cache
// clears and dropped invalid records.
int dbTraceLevel();
void setDbTraceLevel(int level);

// Records with their initial values; allocation failure is fatal.
std::unique_ptr<dbd> newdbd();
std::unique_ptr<dbf> newdbf();
// Free a record that is on no list (a half-year with its files, a week file
// with its chains).
void freedbd(dbd* directory);
void freedbf(dbf* file);

// The record of a half-year, created in order under the directory list lock
// when missing. findHalfYear first tries the hint and its successor.
dbd* getHalfYear(dbdom* d, std::int32_t index);
dbd* findHalfYear(dbdom* d, std::int32_t index, dbd* hint);
// The record of a week of the half-year, created in order under the half-year
// record's lock when missing. findWeekFile first tries the hint and its
// successor when the hint belongs to this half-year.
dbf* getWeekFile(dbd* directory, std::int32_t week);
dbf* findWeekFile(dbd* directory, std::int32_t week, dbf* hint);

// Forces every file to be read again at its next use (the cached items stay
// until then); with `bump` a non-negative session stamp is incremented. The
// rolodex lists are written and dropped (closerolodbs).
void invalidateCache(dbdom* d, int bump);
// Unlinks and frees every half-year and week-file record of the database.
void freeCache(dbdom* d);

// Lock sequences around cache work: database lock (read, or write), users
// lock for reading, cache lock for writing; unlocked in reverse order.
void lockForRead(dbdom* d);
void unlockForRead(dbdom* d);
void lockForWrite(dbdom* d);
void unlockForWrite(dbdom* d);

// Change stamps. dbfStamp: the later of the last change and the change stamp.
// The *ChangedSince tests answer 1 when t is earlier than the stamp; a
// database without a write delay also answers 1 when locks/active1's status
// change time differs from dbfStamp.
std::int32_t dbfStamp(const dbdom* d);
int dbChangedSince(const dbdom* d, std::int32_t t);
std::int32_t dbdStamp(const dbd* directory);
int dbdChangedSince(const dbd* directory, std::int32_t t);
std::int32_t weekFileStamp(const dbf* file);
int weekFileChangedSince(const dbf* file, std::int32_t t);
// 1 when the database, a half-year of the range or one of the range's week
// files changed after t. Missing records are created on the way (not loaded);
// the files of a half-year whose directory was missing at its last check are
// not looked at. A range with an unset end is never walked: 0 unless the
// database itself changed.
int rangeChangedSince(dbdom* d, const TimeRange* range, std::int32_t t);

// Reads the change stamp (ctime of locks/active1, creating it when missing);
// when it moved since the last reading, every half-year is marked unchecked
// and the new stamp is remembered as the outside change stamp.
void checkChangeStamp(dbdom* d);
// Examines a half-year's directory once per walk; 1 when it exists, 0 when
// nothing is at its name, -1 (errno set) when it cannot be looked at just now:
// it may hold week files, and its weeks are refused rather than taken for
// empty.
int checkHalfYearDir(dbdom* d, dbd* directory);
// 1 when the week file must be read from disk now (see the .cc).
int weekFileNeedsRead(dbdom* d, dbf* file);
// 1 when the cached items are those on disk: the file was read (or installed)
// at its present modification time, or there is no file and none was read.
// 0 for a record never read, one whose read was given up or refused, and one
// whose file changed or appeared since; written out, such a record would lose
// the items stored in the file.
int weekFileWasRead(const dbf* file);

// Cached chains of a week file; every change of the list goes through these,
// which keep its index. weekFileAppend links a chain at the end, points its
// records at the file and counts it; weekFileInsertBefore does so before
// `before` (a chain of the file; null: at the end); weekFileInsertAll links
// many chains so, in the order given (a `before` may be a chain linked
// earlier in the same call), and brings the index up to date once, so that n
// chains cost n + m, not n x m; weekFileTake unlinks one and hands it back,
// lowering the count; weekFileFreeAll frees the given chains of the file
// (each named once) with one update of the index; weekFileClear frees them
// all. None touches the expected size. A cached chain's first record keeps
// its invitees while it is linked.
using WeekFilePlacement = std::pair<std::unique_ptr<Event>, Event*>;  // chain, before
void weekFileAppend(dbf* file, std::unique_ptr<Event> chain);
void weekFileInsertBefore(dbf* file, std::unique_ptr<Event> chain, Event* before);
void weekFileInsertAll(dbf* file, std::vector<WeekFilePlacement> placements);
std::unique_ptr<Event> weekFileTake(dbf* file, Event* chain);
void weekFileFreeAll(dbf* file, const std::vector<Event*>& chains);
void weekFileClear(dbf* file);

// On a list sorted by start, removes every later item equal (evdiffer 0) to
// an earlier one, looking ahead only while later items start no later than
// its end. Removed items are freed when `freeRemoved` is set; otherwise they
// are only unlinked (records owned elsewhere, as in a shared query result).
void dropDuplicateItems(ItemList* list, int freeRemoved);

// Checks every chain against the main database; invalid ones are unlinked and
// freed (from a week file with its count and expected size lowered), valid
// ones sorted (sortevchain). Nothing happens in a local standalone copy.
// The list form returns the number of chains it removed.
void filterValidItems(dbf* file);
int filterValidItems(ItemList* list);
// Drops the copies of a chain that name no database or repeat a name (see
// the .cc); returns the number kept.
int dropBadCopies(Event* chain);
// Whether a read of a week file would keep the chain (filterValidItems): not
// one whose first record names another database than the main one, nor a
// single record without an owner or invitees. Nothing is changed.
bool chainKeptByRead(const Event* chain);

// Traces a record dropped as invalid (dbTraceLevel above 1 only).
void logInvalidItem(const Event* first, const Event* record);

// Reads a week file into the cache, replacing its cached chains (see the .cc).
// A missing or empty file is an empty week. A file that is there but cannot be
// opened or read, or whose head is not its week's, is logged and refused: the
// week is left empty, clean and unread (weekFileWasRead 0), so that nothing is
// written over the file, and the next walk reads it again.
void readWeekFile(dbdom* d, dbf* file);
// The room this thread keeps for the text of the week file it reads next;
// for tests.
std::size_t weekTextRoom();

// Visits the week files of a range, bringing each into the cache first (the
// write-behind check runs before). A reference cache (cacheIsReference) looks
// at a half-year's directory, and restores a week file examined in the pass
// from its sav copy, only while the directory is not checked. Each file's item lock (for reading when
// `forReading`, else for writing) and load lock are held around its visit.
// Returns the sum of the visits' results. A range with an unset start or end
// is not walked; one of no length, or ending before it starts, walks the week
// of its start.
using WeekFileVisitor = std::function<int(dbf* file)>;
int walkWeekFiles(dbdom* d, const TimeRange* range, const WeekFileVisitor& visit, int forReading);

// The cached items of the range that overlap it, are of the type (99: any)
// and, when `users` is given, have one of them among their invitees; in week
// order and, within a week, in file order. A week whose file could not be
// read (see readWeekFile) gives nothing; *unread (when given) receives the
// number of such weeks, and a result with any is no answer.
// queryWeekFiles: deep copies that the caller owns.
// loadWeekFiles: collects nothing, only brings the range into the cache.
// A range whose start and end are both unset gives an empty result.
std::unique_ptr<ItemList> queryWeekFiles(dbdom* d, const TimeRange* range, const UserSet* users,
                                         int type, int* unread = nullptr);
void loadWeekFiles(dbdom* d, const TimeRange* range);
// Hands each item the queries above collect, in their order, to `take` while
// its week file is held for reading; returns the number of weeks whose file
// could not be read.
int visitRangeItems(dbdom* d, const TimeRange* range, const UserSet* users, int type,
                    const std::function<void(Event*)>& take);

}  // namespace tallro
