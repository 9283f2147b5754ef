#include "store/client_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"
#include "runtime/temp_names.h"

namespace tallro {
namespace {

// Files that have their own requests and are never written, made, moved or
// removed as plain files: the users and domains files of db/, and the
// permission and password files of every database under db/.
constexpr const char* kOwnRequestFilesOfDb[] = {"users", "domains"};
constexpr const char* kOwnRequestFilesOfDatabase[] = {"dat.perm", "userinfo"};

// Directories of db/database that no request reaches: options, logs, the
// site key, lock files.
constexpr const char* kClosedDirs[] = {"server", "locks"};

// The directories a server keeps in each database: week files, popup notes,
// its own files, locks. Losing one loses a database or stops its server.
constexpr const char* kKeptDirs[] = {"events", "popupnotes", "server", "locks"};

// The served database: its kept directories are also judged where the site's
// own links put them.
constexpr const char* kServedDatabase = "database";

// The system calls would stop at a NUL that the checks read past; the other
// control characters have no place in a file name.
bool holdsControlCharacter(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::vector<std::string> splitParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = slash + 1;
  }
  return parts;
}

bool isOneOf(const std::string& name, const auto& names) {
  for (const char* one : names)
    if (name == one) return true;
  return false;
}

bool isClosedDir(const std::vector<std::string>& parts) {
  return parts.size() >= 3 && parts[1] == kServedDatabase && isOneOf(parts[2], kClosedDirs);
}

// db/<database>/<kept directory>, as spelt.
bool isKeptDir(const std::vector<std::string>& parts) {
  return parts.size() == 3 && isOneOf(parts[2], kKeptDirs);
}

// Uses that replace or take away what is at the path.
bool replaces(ClientFileUse use) {
  return use == ClientFileUse::kWrite || use == ClientFileUse::kRemove ||
         use == ClientFileUse::kMove;
}

// Uses that take the whole tree at the path away.
bool takesTree(ClientFileUse use) {
  return use == ClientFileUse::kRemove || use == ClientFileUse::kMove;
}

// Whether the first `count` parts name a file that has its own requests.
bool isOwnRequestFile(const std::vector<std::string>& parts, size_t count) {
  const std::string& last = parts[count - 1];
  return (count == 2 && isOneOf(last, kOwnRequestFilesOfDb)) ||
         isOneOf(last, kOwnRequestFilesOfDatabase);
}

// The parts whose names are checked against the files with their own
// requests: only the last, but every one when making directories, which makes
// each missing part.
size_t firstNamedPart(const std::vector<std::string>& parts, ClientFileUse use) {
  return use == ClientFileUse::kMakeDir ? 2 : parts.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

std::string underRoot(const std::string& root, const std::string& name) {
  if (root.empty()) return name;
  return root.back() == '/' ? root + name : root + "/" + name;
}

std::string withPart(std::string dir, const std::string& part) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + part;
}

bool inside(const std::string& inner, const std::string& outer) {
  return inner == outer ||
         (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
          (outer.back() == '/' || inner[outer.size()] == '/'));
}

// The parts of `path` below `dir`; nullopt when it does not lie at or under it.
std::optional<std::vector<std::string>> partsBelow(const std::string& path,
                                                   const std::string& dir) {
  if (!inside(path, dir)) return std::nullopt;
  return splitParts(path.substr(dir.size()));
}

std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where the directories of a path lead.
struct ResolvedDirs {
  // Where the last part's directory lands: the longest existing prefix
  // resolved, the rest as spelt (nothing that is missing can be a link).
  std::string parent;
  // atDb[i]: the first i parts lead to db/ itself (by its file identity).
  std::vector<bool> atDb;
};

// Resolves the directories of `parts` under `base` once, walking down one part
// at a time; `db` identifies db/ (null when it is missing). nullopt when an
// existing part cannot be resolved, such as a dangling link, since nobody can
// tell where a request through it would land.
std::optional<ResolvedDirs> resolveDirs(const std::string& base,
                                        const std::vector<std::string>& parts,
                                        const struct stat* db) {
  const size_t count = parts.size() - 1;
  ResolvedDirs dirs;
  dirs.atDb.assign(count + 1, false);
  std::string path = base;
  size_t existing = 0;
  while (existing < count) {
    path = withPart(path, parts[existing]);
    struct stat st;
    if (sys().stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      if (sys().lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return std::nullopt;
      break;
    }
    ++existing;
    dirs.atDb[existing] = db != nullptr && sameFile(st, *db);
    if (!S_ISDIR(st.st_mode)) break;  // nothing lies below a file
  }
  const std::string known =
      existing == 0 ? base : underRoot(base, join({parts.begin(), parts.begin() + existing}));
  std::optional<std::string> real = realPath(known);
  if (!real) return std::nullopt;
  for (size_t i = existing; i < count; ++i) *real = withPart(std::move(*real), parts[i]);
  dirs.parent = std::move(*real);
  return dirs;
}

// Where a path lands, its directories resolved.
struct Landing {
  std::string entry;  // the last part taken as it is, the way the requests use it
  std::string tree;   // the last part followed too when it resolves, else the entry
};

std::optional<Landing> landingOf(const std::string& base, const std::vector<std::string>& parts) {
  std::optional<ResolvedDirs> dirs = resolveDirs(base, parts, nullptr);
  if (!dirs) return std::nullopt;
  Landing landing{withPart(dirs->parent, parts.back()), {}};
  std::optional<std::string> tree = realPath(underRoot(base, join(parts)));
  landing.tree = tree ? std::move(*tree) : landing.entry;
  return landing;
}

// What a request is judged against, resolved once per request.
struct KeptPlaces {
  std::string db;  // where db/ lands
  std::optional<struct stat> dbFile;
  // db/database/server and db/database/locks, each as entered and resolved.
  std::vector<std::string> closed;
  // The kept directories of db/database, each as entered and resolved.
  std::vector<std::string> kept;
  // db/database as entered and resolved.
  std::vector<std::string> database;
};

std::optional<KeptPlaces> keptPlaces(const std::string& base) {
  KeptPlaces places;
  std::optional<Landing> db = landingOf(base, {"db"});
  std::optional<Landing> database = landingOf(base, {"db", kServedDatabase});
  if (!db || !database) return std::nullopt;
  places.db = db->tree;
  struct stat st;
  if (sys().stat(underRoot(base, "db").c_str(), &st) == 0) places.dbFile = st;
  places.database = {database->entry, database->tree};
  for (const char* name : kKeptDirs) {
    std::optional<Landing> dir = landingOf(base, {"db", kServedDatabase, name});
    if (!dir) return std::nullopt;
    std::vector<std::string>& list = isOneOf(name, kClosedDirs) ? places.closed : places.kept;
    list.push_back(dir->entry);
    list.push_back(dir->tree);
  }
  return places;
}

// Whether a tree on disk holds a kept directory: it is a database.
bool holdsKeptDirOnDisk(const std::string& dir) {
  struct stat st;
  for (const char* name : kKeptDirs)
    if (sys().lstat(withPart(dir, name).c_str(), &st) == 0) return true;
  return false;
}

// A kept directory of any database under db/, where the entry lands.
bool isKeptPlace(const std::string& entry, const KeptPlaces& places) {
  for (const std::string& place : places.kept)
    if (entry == place) return true;
  std::optional<std::vector<std::string>> below = partsBelow(entry, places.db);
  return below && below->size() == 2 && isOneOf((*below)[1], kKeptDirs);
}

// A tree whose removal would take a kept directory with it.
bool holdsKeptPlace(const std::string& entry, const KeptPlaces& places) {
  for (const auto* list : {&places.closed, &places.kept, &places.database})
    for (const std::string& place : *list)
      if (inside(place, entry)) return true;
  if (inside(places.db, entry)) return true;
  std::optional<std::vector<std::string>> below = partsBelow(entry, places.db);
  return below && below->size() == 1 && holdsKeptDirOnDisk(entry);
}

// The checks that the spelling of a checked name cannot settle, made on the
// resolved directories: no request lands at or under a closed directory, none
// that replaces anything lands on a kept directory or takes a tree holding
// one, and none that changes anything lands on a users or domains file
// through a link back to db/. Where the name lands, or nullopt when refused.
std::optional<std::string> landingOnDisk(const std::string& root, const std::string& checked,
                                         ClientFileUse use) {
  const std::string base = root.empty() ? "." : root;
  const std::vector<std::string> parts = splitParts(checked);
  std::optional<KeptPlaces> places = keptPlaces(base);
  if (!places) return std::nullopt;
  std::optional<ResolvedDirs> dirs =
      resolveDirs(base, parts, places->dbFile ? &*places->dbFile : nullptr);
  if (!dirs) return std::nullopt;
  std::string entry = withPart(dirs->parent, parts.back());
  for (const std::string& place : places->closed)
    if (inside(entry, place)) return std::nullopt;
  // A link back to db/ may also lead to a database that the site placed
  // elsewhere with a link of its own.
  const size_t n = parts.size();
  if (replaces(use) &&
      (isKeptPlace(entry, *places) || (dirs->atDb[n - 2] && isOneOf(parts[n - 1], kKeptDirs))))
    return std::nullopt;
  if (takesTree(use) &&
      (holdsKeptPlace(entry, *places) || (dirs->atDb[n - 1] && holdsKeptDirOnDisk(entry))))
    return std::nullopt;
  if (use != ClientFileUse::kRead)
    for (size_t count = firstNamedPart(parts, use); count <= parts.size(); ++count)
      if (dirs->atDb[count - 1] && isOneOf(parts[count - 1], kOwnRequestFilesOfDb))
        return std::nullopt;
  return entry;
}

struct AllowedPath {
  std::string path;     // the checked name under the root, as the calls take it
  std::string landing;  // where it lands, directories resolved
};

// A name that both its spelling and the resolved directories allow for this
// use; nullopt otherwise.
std::optional<AllowedPath> allowedPath(const std::string& root, const std::string& name,
                                       ClientFileUse use) {
  std::optional<std::string> checked = checkClientPath(name, use);
  if (!checked) return std::nullopt;
  std::optional<std::string> landing = landingOnDisk(root, *checked, use);
  if (!landing) return std::nullopt;
  return AllowedPath{underRoot(root, *checked), std::move(*landing)};
}

// Moves an existing target out of the way, under a new name in its
// directory: the name, or nullopt (errno set) when it could not be moved.
std::optional<std::string> setAside(const std::string& target) {
  const std::string dir = target.substr(0, target.rfind('/') + 1);
  for (int tries = 0; tries < 8; ++tries) {
    std::string aside = dir + ".replaced." + unpredictableText(6);
    if (sys().renameNoReplace(target.c_str(), aside.c_str()) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkClientPath(const std::string& name, ClientFileUse use) {
  if (holdsControlCharacter(name)) return std::nullopt;
  std::string path = name;
  normalizeSeparators(path);
  if (path.empty() || path[0] == '/' || path.size() >= PATH_MAX) return std::nullopt;
  std::vector<std::string> parts = splitParts(path);
  for (const auto& part : parts)
    if (part == "..") return std::nullopt;
  if (parts.size() < 2 || parts.size() > CLIENT_PATH_DEPTH_MAX || parts[0] != "db")
    return std::nullopt;
  if (isClosedDir(parts)) return std::nullopt;
  if (use != ClientFileUse::kRead)
    for (size_t count = firstNamedPart(parts, use); count <= parts.size(); ++count)
      if (isOwnRequestFile(parts, count)) return std::nullopt;
  if (replaces(use) && isKeptDir(parts)) return std::nullopt;
  if (takesTree(use) && parts.size() == 2 && parts[1] == kServedDatabase) return std::nullopt;
  return join(parts);
}

std::optional<std::string> getClientFileText(const std::string& root, const std::string& name) {
  std::optional<AllowedPath> allowed = allowedPath(root, name, ClientFileUse::kRead);
  if (!allowed) return std::nullopt;
  std::FILE* stream = openRegularForReading(allowed->path);
  if (stream == nullptr) return std::nullopt;
  std::optional<std::string> text = readStreamText(stream);
  Fclose(stream);
  return text;
}

int putClientFileText(const std::string& root, const std::string& name, std::string_view text) {
  std::optional<AllowedPath> allowed = allowedPath(root, name, ClientFileUse::kWrite);
  if (!allowed) {
    errno = EACCES;
    return -1;
  }
  const std::string& path = allowed->path;
  struct stat st;
  if (sys().lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
    return -1;
  }
  return replaceFileText(path, text);
}

int makeClientDirs(const std::string& root, const std::string& name) {
  std::optional<AllowedPath> allowed = allowedPath(root, name, ClientFileUse::kMakeDir);
  if (!allowed) return EACCES;
  // Whatever is there already, a link to nowhere included, is not made anew.
  struct stat st;
  if (sys().lstat(allowed->path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  return makeFolders(allowed->path, 0755);
}

int removeClientTree(const std::string& root, const std::string& name) {
  std::optional<AllowedPath> allowed = allowedPath(root, name, ClientFileUse::kRemove);
  if (!allowed) return EACCES;
  return removeTree(allowed->path);
}

int moveClientDir(const std::string& root, const std::string& source, const std::string& target) {
  std::optional<AllowedPath> from = allowedPath(root, source, ClientFileUse::kMove);
  std::optional<AllowedPath> to = allowedPath(root, target, ClientFileUse::kMove);
  if (!from || !to) return EACCES;
  // Replacing the target would remove the source with it (or the reverse),
  // however the two are spelt.
  if (inside(from->path, to->path) || inside(to->path, from->path) ||
      inside(from->landing, to->landing) || inside(to->landing, from->landing))
    return EINVAL;
  struct stat st;
  if (sys().lstat(from->path.c_str(), &st) != 0) return ENOTDIR;
  if (sys().lstat(to->path.c_str(), &st) != 0) return moveDir(from->path, to->path);
  std::optional<std::string> aside = setAside(to->path);
  if (!aside) return errno;
  if (int err = moveDir(from->path, to->path); err != 0) {
    // Answered failed: the target is back at its name, also after a crash.
    if (sys().renameNoReplace(aside->c_str(), to->path.c_str()) != 0)
      logmsg("move onto %s failed; the old tree stays at %s", to->path.c_str(), aside->c_str());
    else
      syncNewName(to->path);
    return err;
  }
  // The move is done whatever comes of the old tree's removal.
  if (int err = removeTree(*aside); err != 0)
    logmsg("the tree replaced at %s could not all be removed from %s (errno=%d)", to->path.c_str(),
           aside->c_str(), err);
  return 0;
}

}  // namespace tallro
