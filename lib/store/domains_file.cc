#include "store/domains_file.h"

#include <cstdio>

#include "runtime/comma_fields.h"
#include "runtime/file_routines.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

std::unique_ptr<DomainTable> installed;
bool installedFromFile = false;
// Modification time of the file last taken; -1 forces a read.
std::int32_t domainsStamp = -1;

constexpr std::size_t kDomainFields = 3;

}  // namespace

std::unique_ptr<DomainTable> newdomaintab() { return std::make_unique<DomainTable>(); }

void freedomaintab(std::unique_ptr<DomainTable> table) { table.reset(); }

void adddomainrow(DomainTable* table, const char* name, const char* host, const char* alias) {
  if (name == nullptr) return;
  table->rows.push_back(DomainRow{name, host ? host : "", alias ? alias : ""});
}

const DomainTable* curdomaintab() { return installed.get(); }

void setdomaintab(std::unique_ptr<DomainTable> table) {
  installed = std::move(table);
  installedFromFile = false;
}

int domaintabfromfile() { return installed && installedFromFile; }

void cleardomaintab() { setdomaintab(nullptr); }

std::int32_t domaincount() { return installed ? installed->count() : 0; }

std::optional<std::string> domainbyalias(std::string_view alias) {
  // An empty alias names no row.
  if (!installed || alias.empty()) return std::nullopt;
  for (const DomainRow& row : installed->rows) {
    if (row.alias == alias) return row.name;
  }
  return std::nullopt;
}

std::optional<std::string> domainrowlabel(int i) {
  if (!installed || i < 0 || i >= installed->count()) return std::nullopt;
  const DomainRow& row = installed->rows[i];
  if (!row.alias.empty()) return row.alias;
  if (!row.name.empty()) return row.name;
  return std::nullopt;
}

void resetDomainsFileStamp() { domainsStamp = -1; }

namespace {

// The text of the site's domains file; none when it cannot be opened or read,
// or is no regular file: every client reads it on connect, and a FIFO or a
// device placed there must neither hold it nor feed it without end.
std::optional<std::string> domainsFileText(const std::string& path) {
  std::FILE* file = openRegularForReadingThroughLink(path);
  if (file == nullptr) return std::nullopt;
  std::optional<std::string> text = readStreamText(file);
  Fclose(file);
  return text;
}

}  // namespace

std::vector<DomainRow> domainRowsOfText(const std::string& text) {
  std::vector<DomainRow> rows;
  for (const std::string& line : splitTextLines(text)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = splitCommaFields(line, kDomainFields, 0);
    if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) continue;
    rows.push_back(DomainRow{fields[0], fields[1], fields.size() > 2 ? fields[2] : ""});
  }
  return rows;
}

std::optional<std::vector<DomainRow>> readDomainsFileRows() {
  const std::optional<std::string> text = domainsFileText(dbpath(DbPaths::get().domains));
  if (!text) return std::nullopt;
  return domainRowsOfText(*text);
}

void readdomains(dbdom* d, int* changed, int portOffset) {
  if (isRemoteDom(d)) {
    *changed = 1;
    RemGetDomains(d);
    return;
  }
  *changed = 0;
  const std::string path = dbpath(DbPaths::get().domains);
  if (installed && !isOwnerReadable(path)) {
    logmsg("%s file is no longer accessable", path.c_str());
    return;
  }
  std::int32_t mtime = fileMtimeNonEmpty(path);
  // Compared as signed numbers: an emptied or removed file (TIME_UNSET) is never newer.
  if (mtime <= domainsStamp) return;
  const std::int32_t previousStamp = domainsStamp;
  domainsStamp = mtime;

  const std::optional<std::string> text = domainsFileText(path);
  if (!text) {
    // A failed open or read says nothing about the file's contents: read it
    // again next time.
    domainsStamp = previousStamp;
    return;
  }

  auto table = newdomaintab();
  int local = 0;
  for (DomainRow& row : domainRowsOfText(*text)) {
    if (isLocalServer(row.host.c_str(), portOffset)) {
      row.host = "localhost";
      ++local;
    }
    table->rows.push_back(std::move(row));
  }
  const int rows = table->count();
  if (rows >= 2 && local == 1) {
    setdomaintab(std::move(table));
    installedFromFile = true;
    *changed = 1;
    return;
  }
  table.reset();
  if (rows >= 2 && local == 0) logmsg("%s file has no entry for localhost", path.c_str());
  if (rows == 1 && local == 1) logmsg("%s file has only entry of localhost", path.c_str());
  if (local > 1) logmsg("%s file has multiple entries for localhost", path.c_str());
  if (installed) {
    logmsg("%s file is no longer valid", path.c_str());
    logmsg("%s file changes are not effected", path.c_str());
  } else if (rows >= 1) {
    logmsg("%s file is not valid", path.c_str());
    onDomainsFileInvalid();
  }
}

}  // namespace tallro
