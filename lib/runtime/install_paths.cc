/*
 * Keeps the installation root and the personal directory in process-wide variables and turns
 * relative paths into the paths to open. setdbroot chooses a root and hands it to usedbroot, which
 * stores it together with its slash-ended form. dbpath asks the installed mode source which case
 * holds and dbpathIn puts the matching prefix in front. Until a root is stored the prefix is
 * empty, so client-mode paths come back unchanged. No lock guards the variables.
 */
#include "runtime/install_paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/file_status.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_value.h"

namespace tallro {
namespace {

std::optional<std::string> root;
std::string rootPrefix;  // the root with one trailing "/"
std::optional<std::string> homePrefix;
std::function<DbPathMode()> modeSource;
std::vector<std::string> testInstallDirectories;

constexpr const char* kNoRoot =
    "Cannot access tallyra database at\n    \"%s\". (stat() errno=%d)\n    Check remote mounts "
    "and/or symbolic links\n    or ensure that the TALLROPATH environment\n    variable is set to "
    "the full pathname of the\n    directory containing the tallyra database,\n    binaries, "
    "resources, etc..";

std::string workingDirectory() {
  // With a null buffer glibc allocates one of the needed size, which is why it is freed below; a
  // failure gives an empty string.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::string();
  std::string text(cwd);
  std::free(cwd);
  return text;
}

std::vector<std::string> installDirectories() {
  if (!testInstallDirectories.empty()) return testInstallDirectories;
  return std::vector<std::string>(std::begin(INSTALL_DIRECTORIES), std::end(INSTALL_DIRECTORIES));
}

}  // namespace

std::string setdbroot() {
  std::string cwd = workingDirectory();
  std::vector<std::string> candidates = installDirectories();
  const char* fromEnv = std::getenv("TALLROPATH");
  std::string named = fromEnv ? fromEnv : candidates.front();
  // fileMtime is the library's existence test; the report names the errno of
  // the first failed look-up.
  int err = fileMtime(named) != TIME_UNSET ? 0 : errno;
  // The search runs only without TALLROPATH: a wrong setting is reported rather than quietly
  // replaced by another installation.
  if (fromEnv == nullptr && err != 0) {
    for (const std::string& dir : candidates) {
      if (fileMtime(dir) != TIME_UNSET) {
        usedbroot(dir);
        return cwd;
      }
    }
  }
  // logfatal does not return, so the root is stored below only when the look-up succeeded.
  if (err != 0) logfatal(catgets(processCatalogue(), 12, 11, kNoRoot), named.c_str(), err);
  usedbroot(named);
  return cwd;
}

void usedbroot(std::string_view path) {
  root = std::string(path);
  rootPrefix = *root;
  // "/opt/t" gives "/opt/t/", while "./" stays as it is.
  if (rootPrefix.empty() || rootPrefix.back() != '/') rootPrefix.push_back('/');
}

std::optional<std::string> getdbroot() { return root; }

std::string dbrootprefix() { return rootPrefix; }

void setDbPathModeSource(std::function<DbPathMode()> source) { modeSource = std::move(source); }

std::string dbpath(std::string_view path) {
  return dbpathIn(modeSource ? modeSource() : DbPathMode::kAsGiven, path);
}

std::string dbpathIn(DbPathMode mode, std::string_view path) {
  switch (mode) {
    case DbPathMode::kAsGiven:
      return std::string(path);
    case DbPathMode::kStandalone:
      // HOME is read once and remembered until resetdbroot; while it is unset, each call looks
      // again. The prefix test keeps an already resolved path from being prefixed twice.
      if (!homePrefix) homePrefix = homedbdir();
      // Without HOME there is no personal directory to put in front.
      if (!homePrefix || path.starts_with(*homePrefix)) return std::string(path);
      return *homePrefix + std::string(path);
    case DbPathMode::kServed:
      return std::string(path);
    case DbPathMode::kClient:
      if (path.starts_with('/')) return std::string(path);
      return rootPrefix + std::string(path);
  }
  return std::string(path);
}

std::optional<std::string> homedbdir() {
  // An empty HOME is no home: it would put personal files under "/".
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home) + "/.tallyra/";
}

void prefixdbroot(std::string* path) {
  if (root) *path = rootPrefix + *path;
}

std::string errnotext(int err) {
  if (err < 0) return std::string();
  // strerrordesc_np returns null for an unknown number, where strerror would make up a text.
  const char* text = ::strerrordesc_np(err);
  return text ? text : std::string();
}

std::optional<std::string> getserverenv() {
  const char* server = std::getenv("TALLROSERVER");
  if (server == nullptr) return std::nullopt;
  return std::string(server);
}

DbPaths& DbPaths::get() {
  static DbPaths paths;
  return paths;
}

void setInstallDirectoriesForTesting(std::vector<std::string> directories) {
  testInstallDirectories = std::move(directories);
}

// The mode source and the test directories stay installed.
void resetdbroot() {
  root.reset();
  rootPrefix.clear();
  homePrefix.reset();
}

}  // namespace tallro
