#include "protocol/proof_target.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "protocol/site_key.h"
#include "runtime/install_paths.h"
#include "store/database_domains.h"
#include "store/remote_calls.h"

namespace tallro::wire {
namespace {

std::string_view withoutZeroPort(std::string_view host) {
  if (host.size() > 2 && host.ends_with(":0")) host.remove_suffix(2);
  return host;
}

// The N of "host:N" as the transport reads it (a colon followed by a digit);
// 0 without one.
int portOf(std::string_view host) {
  const std::size_t colon = host.find(':');
  if (colon == std::string_view::npos || colon + 1 >= host.size() ||
      !std::isdigit(static_cast<unsigned char>(host[colon + 1])))
    return 0;
  return std::atoi(std::string(host.substr(colon + 1)).c_str());
}

// What the client last read of the domains file, and the names it found for
// the hosts it asked about; a change of the file drops both.
struct FileView {
  bool read = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  std::optional<std::vector<DomainRow>> rows;
  std::map<std::string, std::optional<std::string>, std::less<>> names;
};

struct ClientNames {
  std::mutex mutex;
  FileView file;
  std::optional<std::string> testName;
};

ClientNames& clientNames() {
  static ClientNames names;
  return names;
}

bool sameFile(const FileView& view, const struct stat& st) {
  return view.read && view.device == st.st_dev && view.inode == st.st_ino &&
         view.size == st.st_size && view.modified.tv_sec == st.st_mtim.tv_sec &&
         view.modified.tv_nsec == st.st_mtim.tv_nsec;
}

// The rows as they stand now; one stat when the file did not change.
void refresh(FileView& view) {
  struct stat st {};
  if (::stat(dbpath(DbPaths::get().domains).c_str(), &st) != 0) {
    if (view.read && !view.rows) return;
    view = FileView{};
    view.read = true;
    return;
  }
  if (sameFile(view, st)) return;
  view = FileView{};
  view.read = true;
  view.device = st.st_dev;
  view.inode = st.st_ino;
  view.size = st.st_size;
  view.modified = st.st_mtim;
  view.rows = readDomainsFileRows();
}

}  // namespace

std::optional<std::string> serverNameAmong(const std::vector<DomainRow>& rows,
                                           std::string_view host, bool own) {
  if (rows.size() < 2) return std::string(UNLISTED_SERVER_NAME);
  host = withoutZeroPort(host);
  for (const DomainRow& row : rows) {
    if (withoutZeroPort(row.host) == host) return row.name;
  }
  // This machine's server by another of its names or addresses: the row the
  // server takes for its own. The host is not looked up, the site's own rows
  // may be.
  const int port = portOf(host);
  if (!own && !isOwnServerName(std::string(host).c_str(), port)) return std::nullopt;
  for (const DomainRow& row : rows) {
    if (isLocalServer(row.host.c_str(), port)) return row.name;
  }
  return std::nullopt;
}

std::string provedServerName(const dbdom* d) {
  ClientNames& names = clientNames();
  std::lock_guard<std::mutex> hold(names.mutex);
  const bool own = !d->root.empty();
  std::optional<std::string> found;
  if (names.testName) {
    found = names.testName;
  } else {
    FileView& view = names.file;
    refresh(view);
    if (!view.rows) {
      found = std::string(UNLISTED_SERVER_NAME);
    } else {
      // Looked up by the host as the record names it, marked when it is the
      // installation's own.
      const std::string key = (own ? "own:" : "at:") + d->host;
      if (const auto at = view.names.find(key); at != view.names.end()) {
        found = at->second;
      } else {
        found = serverNameAmong(*view.rows, d->host, own);
        view.names.emplace(key, found);
      }
    }
  }
  if (found) return *found;
  return d->name.empty() ? std::string(UNLISTED_SERVER_NAME) : d->name;
}

std::string ownServerName() {
  if (const DomainTable* table = curdomaintab(); table != nullptr && domaintabfromfile()) {
    for (const DomainRow& row : table->rows) {
      if (row.host == "localhost") return row.name;
    }
  }
  return std::string(UNLISTED_SERVER_NAME);
}

std::vector<std::string> ownServerNames(int offset) {
  std::vector<std::string> names{ownServerName()};
  std::string inFile(UNLISTED_SERVER_NAME);
  {
    ClientNames& client = clientNames();
    std::lock_guard<std::mutex> hold(client.mutex);
    FileView& view = client.file;
    refresh(view);
    // As a client reaches this server: "localhost[:N]", its own.
    std::string host = "localhost";
    if (offset != 0) host += ":" + std::to_string(offset);
    if (view.rows) {
      const std::string key = "own:" + host;
      if (const auto at = view.names.find(key); at != view.names.end()) {
        if (at->second) inFile = *at->second;
      } else {
        const std::optional<std::string> found = serverNameAmong(*view.rows, host, true);
        view.names.emplace(key, found);
        if (found) inFile = *found;
      }
    }
  }
  if (inFile != names.front()) names.push_back(std::move(inFile));
  return names;
}

void setClientProofServerName(std::optional<std::string> name) {
  ClientNames& names = clientNames();
  std::lock_guard<std::mutex> hold(names.mutex);
  names.testName = std::move(name);
}

}  // namespace tallro::wire
