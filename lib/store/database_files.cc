/*
 * Reads and writes database files by relative path, deciding at each call between the local disk
 * and a server. The text functions ask remoteMain: a record means the request goes to that server,
 * null means localDbPath resolves the path for the local file routines. makeDirs and moveDir
 * decide by the domain they are given instead. The two loaders at the end fetch their text this
 * way and pass it to a parser.
 */
#include "store/database_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "runtime/file_routines.h"
#include "runtime/install_paths.h"
#include "runtime/option_files.h"
#include "runtime/retrying_calls.h"
#include "runtime/zone_table.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"

namespace tallro {

namespace {

// The main context's server when the file is to be reached through it.
dbdom* remoteMain(int local) {
  if (local) return nullptr;
  dbdom* main = maindbdom();
  return main != nullptr && isRemoteDom(main) ? main : nullptr;
}

std::string localDbPath(std::string_view path, int local) {
  std::string name(path);
  if (local) normalizeSeparators(name);
  return dbpath(name);
}

}  // namespace

std::optional<std::string> getDbFileText(std::string_view path, int local) {
  if (dbdom* server = remoteMain(local)) {
    RemoteAnswer<std::string> answer = RemReadArray(server, std::string(path));
    if (!answer.answered()) return std::nullopt;
    return std::move(answer.value);
  }
  return readFileText(localDbPath(path, local));
}

std::optional<std::string> getLocalDbFileText(std::string_view path) {
  return getDbFileText(path, 1);
}

std::optional<std::string> getDbFileTextOrEmpty(std::string_view path, int local) {
  if (dbdom* server = remoteMain(local)) {
    RemoteAnswer<std::string> answer = RemReadArray(server, std::string(path));
    if (answer.status == RemoteStatus::kNoFile) return std::string();
    if (!answer.answered()) return std::nullopt;
    return std::move(answer.value);
  }
  const std::string name = localDbPath(path, local);
  std::optional<std::string> text = readFileText(name);
  struct stat st {};
  // A failed read alone does not say why it failed, so the stat decides. A file that is there but
  // unreadable passes the stat and stays none. ENOTDIR covers a path that runs through a plain
  // file.
  if (!text && RStat(name, &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::string();
  return text;
}

int putDbFileText(std::string_view path, std::string_view text, int local) {
  if (path.empty()) return 0;
  if (dbdom* server = remoteMain(local)) return RemWriteArray(server, std::string(path), text);
  return replaceFileText(localDbPath(path, local), text);
}

int makeDirs(dbdom* domain, const std::string& path) {
  if (isRemoteDom(domain)) return RemMkDir(domain, path);
  return makeFolders(path, 0755);
}

int moveDir(dbdom* domain, const std::string& source, const std::string& target) {
  if (isRemoteDom(domain)) return RemMvDir(domain, source, target);
  // Two arguments select the file routines' overload, so this is no recursion.
  return moveDir(source, target);
}

int LoadClientOptions() {
  std::optional<std::string> text = getDbFileText(CLIENT_OPTIONS_PATH, 0);
  if (!text) return -1;
  return LoadClientOptionsText(*text);
}

int tzLoad() {
  std::optional<std::string> text;
  // Once the table is built no text is fetched, and tzLoadText gets null, just as it does after a
  // failed read.
  if (!tzTableBuilt()) text = getDbFileText(TZTAB_PATH, 0);
  return tzLoadText(text ? &*text : nullptr);
}

}  // namespace tallro
