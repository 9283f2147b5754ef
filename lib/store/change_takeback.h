// Taking back a change that its immediate write did not store.
//
// A database without a write delay writes each change at once, and the answer
// to the change is what that write left on disk: a change answered failed
// leaves nothing behind, one answered stored is kept. The rule follows the
// flush's commit point:
//   - a change of one week is stored once its new text is renamed into place;
//   - a change of several weeks is stored once the commit record naming them
//     stands (week_file_writing.h): the weeks not installed yet are installed
//     by the next flush or the next start, never left half done.
// Before that point nothing of the change is on disk, whatever step failed:
// the weeks it touched get back the chains they held before it (a copy taken
// before their first change), so that no later flush writes it. After that
// point the change is answered stored, even when a later step (an install
// under the record, the removal of a saved copy) failed: the weeks still to
// be installed stay dirty and the record keeps their text. The commit point
// is on the disk only once its directory is synced: a sync that fails after
// the rename answers nothing, the program stops (week_commit.h).
// Should the weeks of one change ever come out apart (one installed, another
// neither installed nor under the record), the change is kept whole in the
// cache, logged, and written by the next flush.
//
// Whether a week is past the commit point is seen on disk, not taken from
// the flush's result: its file is another one than before the flush, or a
// commit record that was not there before names it and its new text stands.
// A record that cannot be read names every week, as to the start; a file
// that cannot be looked at is taken as past the point (the change is kept).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/item_record.h"

namespace tallro {

struct dbdom;
struct dbf;

class ChangeTakeBack {
 public:
  // While it lives it is this thread's take-back: every week marked changed
  // (markWeekFileChanged) is copied before its first change.
  explicit ChangeTakeBack(dbdom* d);
  ~ChangeTakeBack();
  ChangeTakeBack(const ChangeTakeBack&) = delete;
  ChangeTakeBack& operator=(const ChangeTakeBack&) = delete;

  // Copies the week's chains and write state, once.
  void keep(dbf* file);
  // Before the flush: which file each week and the commit record are.
  void noteDisk(const std::vector<dbf*>& touched);
  // After a failed flush: 0 when every week of `touched` is past the commit
  // point (the change is kept; so too when it touched none), else -1 with
  // each kept week that is not past it given back what it held before.
  int settle(const std::vector<dbf*>& touched);

 private:
  struct FileId {
    bool present = false;
    bool unknown = false;  // the look failed: something may be there
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Kept {
    dbf* file;
    std::vector<std::unique_ptr<Event>> chains;
    std::int32_t changed;
    std::int32_t directoryChanged;
    std::int32_t expectedSize;
    std::uint8_t dirty;
    std::uint8_t linked;
    std::uint8_t sizeUnknown;
    std::uint8_t guardOff;
    FileId onDisk;  // before the flush
  };
  static FileId idOf(const char* path);
  // `recordText`: nullopt when the record could not be read.
  bool pastCommit(const Kept& kept, const FileId& record,
                  const std::optional<std::string>& recordText);
  void giveBack(Kept& kept);

  dbdom* d_;
  ChangeTakeBack* outer_;
  std::vector<Kept> kept_;
  FileId recordBefore_;
};

// Called before a week's first change: copies it for the thread's take-back,
// when one lives.
void keepWeekBeforeChange(dbf* file);

}  // namespace tallro
