// The files of the memory of saved forms, in the directory savedFormsDirectory
// names:
//   <database>.<user>.forms           a user's memory
//   <database>.<user>.forms.damaged   one found damaged, set aside
//   <database>.<user>.forms.n<6>      a memory's new text, until renamed
//   lock                              locked around each change of a memory
//   written/<database>.<user>.forms   made before a memory is first written:
//                                     without its memory, that memory was lost
// Every file call goes through the system-call table.
#pragma once

#include <string>
#include <string_view>

namespace tallro::webagent {

// The directory's lock, taken for one read-change-replace of a memory: two
// threads or two agents on one db/ change memories one after the other. Never
// taken twice by one thread (the second would wait for the first).
class SavedFormsLock {
 public:
  // Waits for the lock. `make`: the directory is made when missing; else a
  // missing directory leaves the lock not held (see noDirectory).
  explicit SavedFormsLock(bool make);
  ~SavedFormsLock();
  SavedFormsLock(const SavedFormsLock&) = delete;
  SavedFormsLock& operator=(const SavedFormsLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // Not held because the directory does not exist: no memory was ever written.
  bool noDirectory() const { return noDirectory_; }

 private:
  int fd_ = -1;
  bool noDirectory_ = false;
};

// What readMemoryFile found.
enum class MemoryFile {
  kRead,        // the text is the file's
  kNeverSaved,  // no file, and none was ever written
  kLost,        // no file, though one was written: it was removed or lost
  kDamaged,     // not a file of this memory (a link, a FIFO, too big)
  kUnreadable,  // cannot be read just now (no descriptor left, an I/O error)
};

// Reads the memory file `name`, the lock held. `formerName`, when not empty, is
// the name an older agent gave the same memory: such a file is renamed to
// `name` when `name` is missing.
MemoryFile readMemoryFile(const std::string& name, const std::string& formerName,
                          std::string* text);

// Replaces the memory file `name` by `text`, the lock held: marked as written,
// then renamed into place and synced. 0, or -1 with the old file as it was.
int writeMemoryFile(const std::string& name, std::string_view text);

// Puts `fresh` in place of a damaged or lost memory file `name`, the lock held.
// The fresh text is written in full before a damaged file is set aside (as
// "<name>.damaged"): 0, or -1 with the damaged file left where it was.
int replaceDamagedMemoryFile(const std::string& name, std::string_view fresh);

// 1 when `name` has the form of a memory's new text: a memory file name and
// ".n" with six characters.
int isSavedFormsTemporaryName(std::string_view name);

// Removes the new texts that killed agents left in the directory, under the
// lock (no writer is then at work, so each is a leftover). Only regular files
// of those names go; a link is not followed. The number removed, or -1.
int removeLeftoverSavedFormsTemporaries();

}  // namespace tallro::webagent
