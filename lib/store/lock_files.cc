/*
 * Builds the marker paths below a database root and keeps one process-wide record of a held lock
 * file, which a cleaner unlinks at exit. The calls that take, release and query a lock touch no
 * file. setLock fills the record, clearLock empties it, and removeHeldLock deletes the file but
 * keeps the record. checkLockOwner goes by the file's content and does not consult the record.
 */
#include "store/lock_files.h"

#include <cstdio>
#include <optional>

#include "runtime/file_routines.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/retrying_calls.h"

namespace tallro {
namespace {

constexpr std::size_t kOwnerContentMax = 100;

// The path of the lock file this process holds; none at start.
std::optional<std::string>& heldLock() {
  static std::optional<std::string> held;
  return held;
}

// The owner content written into this process's lock files: none, since no
// program creates a lock file.
const std::string& ownerContent() {
  static const std::string content;
  return content;
}

std::string underRoot(std::string_view root, std::string_view suffix) {
  std::string path(root);
  path += suffix;
  return path;
}

}  // namespace

std::string locksDirPath(std::string_view root) { return underRoot(root, "/locks"); }
std::string lockPath(std::string_view root) { return underRoot(root, "/locks/lock"); }
std::string activeStampPath(std::string_view root) { return underRoot(root, "/locks/active1"); }
std::string serverLockPath(std::string_view root) { return underRoot(root, "/locks/server1"); }
std::string usrnamePath(std::string_view root) { return underRoot(root, "/locks/usrname"); }
std::string remhostPath(std::string_view root) { return underRoot(root, "/locks/remhost"); }
std::string eventsDirPath(std::string_view root) { return underRoot(root, "/events"); }

int lockFile(const std::string&) { return 0; }
int unlockFile(const std::string&) { return 0; }
int isLocked(const std::string&, int flag) { return flag != 0 ? 1 : 0; }

void setLock(const std::string& path) {
  // The static's initialiser runs once, on the first call, so the cleaner is registered a single
  // time however many locks are recorded.
  static const bool cleanerAdded = (addExitCleaner(removeHeldLock), true);
  (void)cleanerAdded;
  std::optional<std::string>& held = heldLock();
  // clearLock must come between two calls with the same path, even after removeHeldLock, since
  // unlinking leaves the record standing.
  if (held && *held == path) {
    logfatal("setLock(\"%s\"): \"%s\" already locked", path.c_str(), held->c_str());
  }
  held = path;
}

void clearLock() { heldLock().reset(); }

void removeHeldLock() {
  const std::optional<std::string>& held = heldLock();
  if (held) RUnlink(*held);
}

int checkLockOwner(const std::string& path) {
  std::FILE* stream = openForReading(path);
  if (stream == nullptr) return 0;
  std::string content(kOwnerContentMax, '\0');
  // Cut to the bytes read, so that no padding zeros take part in the comparison below: a 7-byte
  // file gives a 7-byte string.
  content.resize(std::fread(content.data(), 1, content.size(), stream));
  Fclose(stream);
  if (content.empty() || content == ownerContent()) return 0;
  logprintf(catgets(processCatalogue(), 19, 5, "Not MY lockfile! %s\n"), path.c_str());
  return -1;
}

}  // namespace tallro
