// Writing the week-file cache back to disk, with write-behind.
//
// Changes mark week files dirty (markDirty); a flush (flushdb) writes every
// dirty file of a database. Each file is written to <file>TMP, fsynced and
// closed with every step checked, then installed through <file>sav:
//   <file>TMP  the new text while it is written
//   <file>sav  the previous file between the two renames of an installation
//   <file>BAD  a new text refused as an incomplete write (never overwritten)
// A text much shorter than the cache says it must be is refused (the shrink
// guard), so that a short write never replaces a good file.
//
// A flush of several week files is one commit (week_commit.h): a week whose
// TMP cannot be written holds back the weeks linked by a change
// (linkWeekFiles) when it is linked itself, and no other: the rest are
// committed without it. A failure of the record installs nothing; a failure
// at an install leaves the record and the TMPs not installed for the next
// attempt: the flush fails and those weeks stay dirty. A directory sync that
// fails after a rename is told to the program, which stops (week_commit.h).
// A record left standing is finished before a flush writes anything, so that
// an item that moved between weeks is in one of them, once, whenever the
// flush was cut.
//
// Write-behind: a database with a write delay is flushed at the first
// runWriteBehind at least write-delay seconds after its pending-since time.
// A commit record left standing is tried again at every runWriteBehind,
// whatever the delay, as a flush of no week.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "store/item_record.h"
#include "store/week_commit.h"

namespace tallro {

struct dbdom;
struct dbf;

// When a flush is due (isFlushDue), writes the database now (flushdb with
// locking) and returns its result; when none is due but a commit record
// stands and no flush runs, tries the record alone under the same locks. With
// threads in use hands the flush to the writer thread instead. 0 when nothing
// was tried.
int runWriteBehind(dbdom* d);
// 1 when no flush runs, a change is pending and at least write-delay seconds
// have passed since the pending-since time.
int isFlushDue(const dbdom* d);
// The weeks one change touched: when there are several, each is marked
// linked, so that a flush that cannot write one of the linked weeks holds
// back all of them, never one half of the change.
void linkWeekFiles(const std::vector<dbf*>& files);
// With a file: it is dirty and its (and its half-year's) changed time is now.
// With a database: a new period starts when no change was pending; the last
// change is now. Either may be null.
void markDirty(dbdom* d, dbf* file);
// The database is pending (a commit record stands) without a change of its
// own: a new period starts when none was pending, and the last change is no
// later than the change stamp, so that no client's cache check sees a change.
void markPending(dbdom* d);

// Writes every dirty week file of the database, moves its change stamp and
// ends the write-behind period. With `lock` the database lock is taken for
// reading (a flush inside a change already holds it). 0, or the code of the
// last failure; failed files stay (or become) dirty and the database stays
// pending, so that the next due write-behind tries them again.
int flushdb(dbdom* d, int lock);
// A step of the flush once every file is written; it does nothing and
// answers 0.
int afterFlushWrite(dbdom* d, const std::vector<dbf*>& files, int flag);
// Writes and installs every file of a flush list, as one commit (see above);
// 0 or the code of the failure. *attempted is 0 when nothing was written
// (list kind 0 with a write delay: the change is left pending). *placed
// (when given) receives the number of weeks put in place, those of an earlier
// record finished first among them.
int writeDirtyFiles(dbdom* d, const std::vector<dbf*>& files, int* attempted, int kind,
                    int* placed = nullptr);
// Writes the cached items of one week file to <file>TMP, fsyncs and closes it.
// 0 or a failure code: an errno, -1 (no user state), -3 (open), -4 (no size),
// -5 (refused by the shrink guard; the text is kept as <file>BAD). A failed
// open, write, flush, fsync or close (or an empty TMP) is logged, removes
// <file>TMP and leaves the file dirty.
int writedbfile(dbf* file);
// The text of a week file: head lines, every chain to be stored, count line;
// the stream is flushed. *written receives the number of chains written whole.
// 0, or -1 when any of it could not be written (the stream's error flag
// counts: glibc drops a buffer it could not write). Ids are never redrawn here.
int writeWeekFile(std::FILE* stream, dbf* file, std::int32_t* written);
// Installs <file>TMP as the file (installWeekText); 0 or its failure code.
// When the old text is still the one on disk, the week stays dirty and keeps
// its cache.
int tmprelink(dbf* file);
// A missing or empty week file is brought back from <file>sav, unless a
// standing commit record names the week.
void restoreFromSav(dbf* file);
// After a failed flush (result not 0), outside the server's own database with
// a write delay, the files are read again from disk at their next use.
void dropFailedFiles(dbdom* d, const std::vector<dbf*>& files, int result, int kind);
// Forces a flush and, only when it succeeded, invalidates the cache; 0 when
// the cache was cleared, else the flush's failure code.
int flushAndClearCache(dbdom* d, int bump);
// Logs a line of a failing flush of `d` (a week that cannot be written or
// installed, a record that cannot be written) the first time since a flush
// passed: a flush tried again at every write-behind says it once, as its
// summary line. Without a database the line is always logged.
void logFlushFailure(dbdom* d, const std::string& line);

// Expected sizes. The text size of one record as the week file writes it,
// of a week file's head lines, and the adjustment of a file's expected size
// by every record of a chain.
std::int32_t recordTextSize(const dbf* file, const Event* record);
std::int32_t weekHeaderSize(const TimeRange* week);
void accountRecordSize(dbf* file, const Event* chain, int subtract);
// The bytes a week file's text must have. A week read from disk learns it
// here, at its first use: the head and every record of every cached chain,
// as they are now (the same sum the read would have made). Until then whole
// chains come and go without being measured; a record changed in place
// without accountRecordSize around it must have its week's size learnt
// before the change.
std::int32_t weekFileExpectedSize(dbf* file);

// 1 when neither value is 0, fresh is below old and fresh * 100 / old is
// below `percent`.
int shrankBelow(std::int64_t fresh, std::int64_t old, int percent);
std::string pathWithSuffix(const std::string& path, const char* suffix);

}  // namespace tallro
