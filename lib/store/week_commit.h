// The commit of a flush of several week files, as a database journal's.
//
// Every TMP of the flush is written whole and synced, and so is the
// directory it is in (and the events directory, for a half-year made new):
// only then does ONE commit record, <events>/flush.list, name them (written by
// exclusive temp, fsync and rename, its directory synced). Then they are
// installed in any order (installWeekText), the directories synced, and the
// record goes. A flush of one week needs no record: its single rename is
// atomic, and its directories are synced after it, as the installs'.
//
// A directory sync that fails after a rename (a week's, the record's) is
// never tried again into a success: the failed writeback may be dropped, so
// what a crash leaves is not known. The weeks at stake stay dirty, the record
// stays, and the program is told (onCommitUnsynced), which answers nothing
// more and stops; the next start decides from what is on the disk.
//
// Everything the record touches is done under one lock (WeekCommit), held
// from the finishing of an earlier record through the writing of the flush's
// own to its removal: a mutex among the threads of the process and a file
// lock on the events directory among processes. A record left standing (a
// flush or a start cut short) is finished by the start (finishCutFlush),
// under the database's write lock, before anything reads, and by every later
// flush before it writes anything, among them a flush of no week that the
// write-behind runs at every request while a record stands, whatever the
// delay (runWriteBehind), never while another flush runs. No reader
// finishes a record.
//
// The record is read as untrusted input (a regular file of at most 1 MiB, never
// through a link, every line a week of this database), and each TMP it names is
// checked whole (its count line) and of its week (its head lines) before
// anything is installed; a TMP that is gone was installed, into a folder synced
// before the record was written. A week gone with its folder since went with
// it: nothing of it is left to redo or sync (a sync could only fail), and the
// other weeks are installed as the commit's all the same. A record that fails
// either check or names what is not a regular file is logged, set aside as
// flush.list.bad (or flush.list.bad.<n> when a directory holds that name) and
// installs nothing. Only an error that may pass (EIO, EACCES on a regular file)
// or an install that fails keeps a record: it stands, and until it is finished
// every week it names whose text is not installed yet is refused for reading
// and writing (weekHeldByCommit), with a file or without, unless this process's
// cache holds that text and more (a week left dirty by the flush that wrote
// it). A week it does not name is written and installed alone, as a flush of
// one week is; a change over several such weeks waits for the record. An
// unreadable record (or one that cannot be looked at under the lock) names
// every week. The write-behind tries the record again at every request (see
// above); what keeps it standing is logged when it changes, and its end once.
// While a record stands no week TMP is swept as a leftover
// (leftover_temporaries.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tallro {

struct dbdom;
struct dbf;

// The commit record, in the database's events directory, and the name a
// record that cannot be trusted is set aside as.
inline constexpr const char* FLUSH_LIST_NAME = "flush.list";
inline constexpr const char* FLUSH_LIST_ASIDE_NAME = "flush.list.bad";
// A record names a few weeks in 18 bytes each: a longer one is none of ours,
// and is not read.
inline constexpr std::size_t FLUSH_LIST_MOST = std::size_t{1} << 20;

// One commit of the database at `events`, locked for its whole life.
class WeekCommit {
 public:
  WeekCommit(dbdom* d, std::string events);
  ~WeekCommit();
  WeekCommit(const WeekCommit&) = delete;
  WeekCommit& operator=(const WeekCommit&) = delete;

  // Finishes a record left standing, each installation logged. 0 when no
  // record is left (*installed counts the weeks installed), else an errno:
  // the record stands (see above) and nothing else may be committed.
  int finishStanding(int* installed);
  // Names the written weeks in the record, whole and synced, or not at all;
  // 0 or an errno (logged). A record whose directory's sync failed after its
  // rename stands (standing() and unsynced() then answer true): its TMPs must
  // stay.
  int name(const std::vector<dbf*>& files);
  bool standing() const { return standing_; }
  // After the installs of the weeks named: `pending` are those whose TMP is
  // still there. With none, the directories of the installed ones are synced
  // and the record goes; 0, or an errno and the record stands.
  int close(const std::vector<dbf*>& installed, const std::vector<dbf*>& pending);
  // A directory sync failed after a rename of this commit (or of the record
  // it finished): see above.
  bool unsynced() const { return unsynced_; }

 private:
  dbdom* d_;
  std::string events_;
  int lockFd_ = -1;
  int lockError_ = 0;  // the file lock could not be taken
  bool standing_ = false;
  bool unsynced_ = false;
  std::vector<std::int32_t> named_;
};

// The events directory of a local database, as its own paths resolve it.
std::string commitDirectory(dbdom* d);

// What an install did.
struct Installed {
  bool done = false;  // the new text is in place (its TMP is gone)
  std::int32_t mtime = 0;
  std::int64_t size = 0;
};
// The one install of a week text: <path>TMP becomes <path>, the old text
// kept as <path>sav between the two renames and put back when the second
// fails. 0, or an errno, -7 (rename) or -10 (installed file missing or
// empty: its text goes back to <path>TMP); a sav that cannot be removed
// afterwards is an errno with the text installed. Logged with `who`, once
// while the flushes of `d` (when given) fail (logFlushFailure); with none,
// the caller logs.
int installWeekText(const std::string& path, const char* who, Installed* result,
                    dbdom* d = nullptr);

// At the start of the process that owns the local database `d`, under its
// write lock: finishes a record left standing. The number of weeks
// installed, or -1 when the record stands (onCommitUnsynced first when a
// sync failed after an install).
int finishCutFlush(dbdom* d);

// Forgets what was kept and logged of the records of `d`, which goes away:
// a database made later in its place starts with nothing of it.
void forgetCutFlush(dbdom* d);

// 1 when a record left standing names the week of `file`, its text is not
// installed yet and the cache does not hold it (the week is not dirty): the
// disk holds the text the record replaces, or none for a week without a
// file, and the week may be neither read nor written.
bool weekHeldByCommit(const dbf* file);

// Whether a record left standing names the week of `file` (or cannot be read,
// and so holds every week): until it is finished the week is written only
// under it, never alone.
bool weekNamedByCommit(const dbf* file);

// Syncs each directory once; 0 or the errno of the last that failed (each
// logged; for a flush of `d` that is tried again, once: logFlushFailure).
int syncDirectories(const std::vector<std::string>& directories, dbdom* d = nullptr);

}  // namespace tallro
