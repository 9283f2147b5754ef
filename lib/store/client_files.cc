#include "store/client_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/file_routines.h"
#include "runtime/hooks.h"
#include "runtime/retrying_calls.h"
#include "runtime/system_calls.h"

namespace tallro {
namespace {

// Files that have their own requests and are never written as plain text.
constexpr const char* kOwnRequestFiles[] = {
    "db/users",
    "db/domains",
    "db/database/dat.perm",
    "db/database/userinfo",
};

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
          inner[outer.size()] == '/');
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
  std::string checked = join(parts);
  switch (use) {
    case ClientFileUse::kWrite:
      for (const char* own : kOwnRequestFiles)
        if (checked == own) return std::nullopt;
      break;
    case ClientFileUse::kRemove:
    case ClientFileUse::kMove:
      if (holdsProtectedDir(parts)) return std::nullopt;
      break;
    case ClientFileUse::kRead:
    case ClientFileUse::kMakeDir:
      break;
  }
  return checked;
}

std::optional<std::string> getClientFileText(const std::string& root, const std::string& name) {
  std::optional<std::string> checked = checkClientPath(name, ClientFileUse::kRead);
  if (!checked) return std::nullopt;
  const std::string path = underRoot(root, *checked);
  std::FILE* stream = RFopenRegular(path);
  if (stream == nullptr) return std::nullopt;
  std::optional<std::string> text = readStreamText(stream);
  Fclose(stream);
  return text;
}

int putClientFileText(const std::string& root, const std::string& name, std::string_view text) {
  std::optional<std::string> checked = checkClientPath(name, ClientFileUse::kWrite);
  if (!checked) return -1;
  const std::string path = underRoot(root, *checked);
  struct stat st;
  if (sys().lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
    return -1;
  }
  return replaceFileText(path, text);
}

int makeClientDirs(const std::string& root, const std::string& name) {
  std::optional<std::string> checked = checkClientPath(name, ClientFileUse::kMakeDir);
  if (!checked) return EACCES;
  const std::string path = underRoot(root, *checked);
  return mkdirs(path, 0755);
}

int removeClientTree(const std::string& root, const std::string& name) {
  std::optional<std::string> checked = checkClientPath(name, ClientFileUse::kRemove);
  if (!checked) return EACCES;
  return removeTree(underRoot(root, *checked));
}

int moveClientDir(const std::string& root, const std::string& source, const std::string& target) {
  std::optional<std::string> from = checkClientPath(source, ClientFileUse::kMove);
  std::optional<std::string> to = checkClientPath(target, ClientFileUse::kMove);
  if (!from || !to) return EACCES;
  // Replacing the target would remove the source with it (or the reverse).
  if (inside(*from, *to) || inside(*to, *from)) return EINVAL;
  const std::string fromPath = underRoot(root, *from);
  const std::string toPath = underRoot(root, *to);
  struct stat st;
  if (sys().lstat(fromPath.c_str(), &st) != 0) return ENOTDIR;
  if (sys().lstat(toPath.c_str(), &st) == 0)
    if (int err = removeTree(toPath); err != 0) return err;
  return moveDir(fromPath, toPath);
}

}  // namespace tallro
