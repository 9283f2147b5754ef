#include "store/change_takeback.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "runtime/file_routines.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "runtime/thread_layer.h"
#include "store/database_domains.h"
#include "store/week_commit.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"

namespace tallro {
namespace {

thread_local ChangeTakeBack* current = nullptr;

// The events directory of the week's database: the parent of its half-year.
std::string eventsDirOf(const dbf* file) {
  if (file->directory == nullptr) return {};
  const std::string& half = file->directory->path;
  const std::size_t slash = half.rfind('/');
  return slash == std::string::npos ? std::string() : half.substr(0, slash);
}

// The week as a commit record names it: "<half-year>/<week>".
std::string listedName(const dbf* file) {
  return hexPathPart(halfYearOfWeek(file->index)) + "/" + hexPathPart(file->index);
}

bool names(const std::string& recordText, const std::string& week) {
  std::istringstream lines(recordText);
  for (std::string line; std::getline(lines, line);)
    if (line == week) return true;
  return false;
}

}  // namespace

ChangeTakeBack::ChangeTakeBack(dbdom* d) : d_(d), outer_(current) { current = this; }

ChangeTakeBack::~ChangeTakeBack() { current = outer_; }

void keepWeekBeforeChange(dbf* file) {
  if (current != nullptr) current->keep(file);
}

void ChangeTakeBack::keep(dbf* file) {
  for (const Kept& k : kept_)
    if (k.file == file) return;
  Kept k{file,
         {},
         file->changed,
         file->directory != nullptr ? file->directory->changed : TIME_UNSET,
         file->expectedSize,
         file->dirty,
         file->linked,
         file->sizeUnknown,
         file->guardOff,
         {}};
  for (Event* chain = file->first(); chain != nullptr; chain = file->following(chain))
    k.chains.push_back(evdup(chain));
  kept_.push_back(std::move(k));
}

ChangeTakeBack::FileId ChangeTakeBack::idOf(const char* path) {
  struct stat st {};
  if (sys().lstat(path, &st) == 0) return {true, false, st.st_dev, st.st_ino};
  // A look that fails tells nothing: there may be a file there.
  return {errno != ENOENT, errno != ENOENT, 0, 0};
}

void ChangeTakeBack::noteDisk(const std::vector<dbf*>& touched) {
  for (Kept& k : kept_) k.onDisk = idOf(k.file->path.c_str());
  if (!touched.empty())
    recordBefore_ = idOf((eventsDirOf(touched.front()) + "/" + FLUSH_LIST_NAME).c_str());
}

bool ChangeTakeBack::pastCommit(const Kept& k, const FileId& record,
                                const std::optional<std::string>& recordText) {
  const FileId now = idOf(k.file->path.c_str());
  // Renamed into place: a file that was not there before the flush. A week
  // that cannot be told apart from what it was is taken as renamed: a change
  // kept is written by the next flush, one taken back may be installed.
  if (now.unknown || k.onDisk.unknown) return true;
  if (now.present && !(now == k.onDisk)) return true;
  // Under a record of this flush, its new text waiting to be installed.
  if (!record.present || (record == recordBefore_ && !record.unknown)) return false;
  if (!idOf(pathWithSuffix(k.file->path, "TMP").c_str()).present) return false;
  // A record that cannot be read names every week, as to the start.
  return !recordText || names(*recordText, listedName(k.file));
}

void ChangeTakeBack::giveBack(Kept& k) {
  dbf* file = k.file;
  lockIfAny(file->itemLock.get(), true);
  weekFileClear(file);
  std::vector<WeekFilePlacement> placements;
  for (std::unique_ptr<Event>& chain : k.chains) placements.emplace_back(std::move(chain), nullptr);
  weekFileInsertAll(file, std::move(placements));
  file->changed = k.changed;
  if (file->directory != nullptr) file->directory->changed = k.directoryChanged;
  file->expectedSize = k.expectedSize;
  file->dirty = k.dirty;
  file->linked = k.linked;
  file->sizeUnknown = k.sizeUnknown;
  file->guardOff = k.guardOff;
  unlockIfAny(file->itemLock.get());
}

int ChangeTakeBack::settle(const std::vector<dbf*>& touched) {
  if (touched.empty()) return 0;  // nothing of this change waits to be written
  const std::string recordPath = eventsDirOf(touched.front()) + "/" + FLUSH_LIST_NAME;
  const FileId record = idOf(recordPath.c_str());
  std::optional<std::string> recordText = std::string();
  if (record.present && (record.unknown || !(record == recordBefore_))) {
    std::string text;
    if (readUntrustedFile(recordPath, FLUSH_LIST_MOST, &text) == UntrustedRead::kRead) {
      recordText = std::move(text);
    } else {
      recordText.reset();
      logwarning("applyChanges: %s cannot be read (errno=%d); taken to name every week",
                 recordPath.c_str(), errno);
    }
  }
  std::vector<bool> committed;
  int touchedCommitted = 0;
  for (const Kept& k : kept_) {
    committed.push_back(pastCommit(k, record, recordText));
    if (committed.back() && std::find(touched.begin(), touched.end(), k.file) != touched.end())
      ++touchedCommitted;
  }
  const int touchedCount = static_cast<int>(touched.size());
  if (touchedCommitted == touchedCount) return 0;
  if (touchedCommitted != 0) {
    logwarning(
        "applyChanges: %d of the %d weeks of a change are on disk; the change is kept and "
        "written by the next flush",
        touchedCommitted, touchedCount);
    return 0;
  }
  for (std::size_t i = 0; i < kept_.size(); ++i)
    if (!committed[i]) giveBack(kept_[i]);
  logwarning("applyChanges: the change could not be written and is taken back");
  // Nothing left to write: the database is no longer pending.
  bool pending = false;
  for (dbd* directory = d_->dirsFirst; directory != nullptr && !pending;
       directory = directory->next)
    for (dbf* file = directory->filesFirst; file != nullptr && !pending; file = file->next)
      pending = file->dirty != 0;
  if (!pending) d_->lastChange = TIME_UNSET;
  return -1;
}

}  // namespace tallro
