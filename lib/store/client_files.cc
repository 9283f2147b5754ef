#include "store/client_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"

namespace tallro {
namespace {

// Files that have their own requests and are never written, made, moved or
// removed as plain files: the users and domains files of db/, and the
// permission and password files of every database under db/.
constexpr const char* kOwnRequestFilesOfDb[] = {"users", "domains"};
constexpr const char* kOwnRequestFilesOfDatabase[] = {"dat.perm", "userinfo"};

// Directories of db/database that no request reaches: options, logs, the
// site key, lock files.
constexpr const char* kProtectedDirs[] = {"server", "locks"};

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

bool isProtectedDir(const std::vector<std::string>& parts) {
  return parts.size() >= 3 && parts[1] == "database" &&
         (parts[2] == "server" || parts[2] == "locks");
}

// True when removing or replacing this path would take a protected
// directory with it.
bool holdsProtectedDir(const std::vector<std::string>& parts) {
  return parts.size() == 2 && parts[1] == "database";
}

bool isOneOf(const std::string& name, const auto& names) {
  for (const char* one : names)
    if (name == one) return true;
  return false;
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

bool inside(const std::string& inner, const std::string& outer) {
  return inner == outer ||
         (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
          (outer.back() == '/' || inner[outer.size()] == '/'));
}

std::optional<std::string> realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// Where the first `count` parts under the root lead: the real path of the
// longest of them that exists, then the rest as spelt (nothing that is missing
// can be a link). nullopt when an existing part cannot be resolved, such as a
// dangling link, since nobody can tell where a request through it would land.
std::optional<std::string> resolveParts(const std::string& root,
                                        const std::vector<std::string>& parts, size_t count) {
  const std::string base = root.empty() ? "." : root;
  for (size_t known = count;; --known) {
    std::vector<std::string> head(parts.begin(), parts.begin() + known);
    const std::string path = known == 0 ? base : underRoot(base, join(head));
    if (std::optional<std::string> real = realPath(path)) {
      for (size_t i = known; i < count; ++i) {
        if (real->back() != '/') *real += '/';
        *real += parts[i];
      }
      return real;
    }
    if (known == 0 || (errno != ENOENT && errno != ENOTDIR)) return std::nullopt;
    struct stat st;
    if (sys().lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
      return std::nullopt;
  }
}

// Where a path lands with its last component taken as it is, the way the
// requests handle it (never following a link there).
std::optional<std::string> resolveEntry(const std::string& root,
                                        const std::vector<std::string>& parts) {
  std::optional<std::string> dir = resolveParts(root, parts, parts.size() - 1);
  if (!dir) return std::nullopt;
  if (dir->back() != '/') *dir += '/';
  return *dir + parts.back();
}

// Where the tree at a path really lives: its last component followed too when
// that resolves, else as taken.
std::optional<std::string> resolveTree(const std::string& root,
                                       const std::vector<std::string>& parts) {
  if (std::optional<std::string> real = realPath(underRoot(root, join(parts)))) return real;
  return resolveEntry(root, parts);
}

// The checks that the spelling of a checked name cannot settle, made on the
// resolved directories: no request lands at or under a protected directory,
// none that changes anything lands on a users or domains file through a link
// back to db/, and no remove or move takes a tree holding a protected
// directory. Where the name lands, or nullopt when refused.
std::optional<std::string> landingOnDisk(const std::string& root, const std::string& checked,
                                         ClientFileUse use) {
  const std::vector<std::string> parts = splitParts(checked);
  std::optional<std::string> entry = resolveEntry(root, parts);
  if (!entry) return std::nullopt;
  for (const char* name : kProtectedDirs) {
    const std::vector<std::string> dir = {"db", "database", name};
    std::optional<std::string> dirEntry = resolveEntry(root, dir);
    std::optional<std::string> dirTree = resolveTree(root, dir);
    if (!dirEntry || !dirTree) return std::nullopt;
    if (inside(*entry, *dirEntry) || inside(*entry, *dirTree)) return std::nullopt;
    if ((use == ClientFileUse::kRemove || use == ClientFileUse::kMove) &&
        (inside(*dirEntry, *entry) || inside(*dirTree, *entry)))
      return std::nullopt;
  }
  if (use != ClientFileUse::kRead) {
    std::optional<std::string> db = resolveTree(root, {"db"});
    if (!db) return std::nullopt;
    for (size_t count = firstNamedPart(parts, use); count <= parts.size(); ++count) {
      std::optional<std::string> parent = resolveParts(root, parts, count - 1);
      if (!parent) return std::nullopt;
      if (*parent == *db && isOneOf(parts[count - 1], kOwnRequestFilesOfDb)) return std::nullopt;
    }
  }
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

}  // namespace

std::optional<std::string> checkClientPath(const std::string& name, ClientFileUse use) {
  if (holdsControlCharacter(name)) return std::nullopt;
  std::string path = name;
  normalizeSeparators(path);
  if (path.empty() || path[0] == '/') return std::nullopt;
  std::vector<std::string> parts = splitParts(path);
  for (const auto& part : parts)
    if (part == "..") return std::nullopt;
  if (parts.size() < 2 || parts[0] != "db") return std::nullopt;
  if (isProtectedDir(parts)) return std::nullopt;
  if (use != ClientFileUse::kRead)
    for (size_t count = firstNamedPart(parts, use); count <= parts.size(); ++count)
      if (isOwnRequestFile(parts, count)) return std::nullopt;
  if ((use == ClientFileUse::kRemove || use == ClientFileUse::kMove) && holdsProtectedDir(parts))
    return std::nullopt;
  return join(parts);
}

std::optional<std::string> getClientFileText(const std::string& root, const std::string& name) {
  std::optional<AllowedPath> allowed = allowedPath(root, name, ClientFileUse::kRead);
  if (!allowed) return std::nullopt;
  std::FILE* stream = RFopenRegular(allowed->path);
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
  return mkdirs(allowed->path, 0755);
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
  if (sys().lstat(to->path.c_str(), &st) == 0)
    if (int err = removeTree(to->path); err != 0) return err;
  return moveDir(from->path, to->path);
}

}  // namespace tallro
