#include "store/leftover_temporaries.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "runtime/temp_names.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/lock_files.h"
#include "store/remote_calls.h"
#include "store/week_commit.h"

namespace tallro {
namespace {

constexpr std::string_view kWeekTemporarySuffix = "TMP";
constexpr std::size_t kMostHexDigits = 8;  // a 32-bit index

bool isUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A half-year or week index as hexPathPart writes it.
bool isHexPathPart(std::string_view part) {
  if (part.empty() || part.size() > kMostHexDigits) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  return std::all_of(part.begin(), part.end(), isUpperHexDigit);
}

bool isReplacementTemporary(std::string_view name) { return isReplacementTemporaryName(name) != 0; }

bool isAnyTemporary(std::string_view name) {
  return isReplacementTemporaryName(name) != 0 || isWeekTemporaryName(name) != 0;
}

int sweep(const std::string& directory, bool (*isTemporary)(std::string_view)) {
  return std::max(removeStaleTemporaries(directory, LEFTOVER_TEMPORARY_AGE, isTemporary), 0);
}

// The half-year directories below `parent` that are real directories (a link
// is not entered).
std::vector<std::string> halfYearDirectories(const std::string& parent) {
  std::vector<std::string> found;
  std::error_code error;
  std::filesystem::directory_iterator it(parent, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (isHexPathPart(name) && sys().lstat((parent + "/" + name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      found.push_back(parent + "/" + name);
  }
  return found;
}

// Logs each week temporary still in `directory` after its sweep: too young to
// be taken for a leftover, it is left for the writer that may own it.
void reportWeekTemporaries(const std::string& directory) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    struct stat st {};
    if (isWeekTemporaryName(it->path().filename().string()) &&
        sys().lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      logmsg("left the temporary file %s in place: younger than %d seconds, a writer may be at it",
             it->path().string().c_str(), static_cast<int>(LEFTOVER_TEMPORARY_AGE));
  }
}

}  // namespace

int isWeekTemporaryName(std::string_view name) {
  if (!name.ends_with(kWeekTemporarySuffix)) return 0;
  name.remove_suffix(kWeekTemporarySuffix.size());
  return isHexPathPart(name) ? 1 : 0;
}

int removeLeftoverTemporaries(dbdom* d) {
  if (d == nullptr || d->root.empty() || isRemoteDom(d)) return 0;
  std::string root;
  std::string usersDirectory;
  std::string cachesDirectory;
  {
    // The paths as the database's own writers resolve them.
    CurrentDomainScope scope(d);
    root = dbpath(d->root);
    std::filesystem::path users = dbpath(DbPaths::get().users);
    usersDirectory = users.has_parent_path() ? users.parent_path().string() : ".";
    cachesDirectory = dbpath(DbPaths::get().remoteUsers);
  }
  int removed = sweep(root, isReplacementTemporary);
  removed += sweep(root + "/server", isReplacementTemporary);
  // The TMPs that a flush's commit record still names are the database's
  // until that record is finished.
  const std::string events = eventsDirPath(root);
  const std::string list = events + "/" + FLUSH_LIST_NAME;
  struct stat st {};
  const int looked = sys().lstat(list.c_str(), &st) == 0 ? 0 : errno;
  // A look that fails may hide a record as well as show none.
  const bool committed = looked != ENOENT;
  if (looked == 0)
    logmsg("left the week temporary files in place: %s names some", list.c_str());
  else if (committed)
    logmsg("left the week temporary files in place: %s cannot be looked at (errno=%d)",
           list.c_str(), looked);
  for (const std::string& directory : halfYearDirectories(events)) {
    removed += sweep(directory, committed ? isReplacementTemporary : isAnyTemporary);
    if (!committed) reportWeekTemporaries(directory);
  }
  const std::string notes = root + "/popupnotes";
  removed += sweep(notes, isReplacementTemporary);
  for (const std::string& directory : halfYearDirectories(notes))
    removed += sweep(directory, isReplacementTemporary);
  removed += sweep(usersDirectory, isReplacementTemporary);
  removed += sweep(cachesDirectory, isReplacementTemporary);
  return removed;
}

}  // namespace tallro
