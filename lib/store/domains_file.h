// The domains file "db/domains" and the domains table read from it: one row
// per linked database, with its name, its server's host[:N] and an alias.
//
// Exactly one row must name this machine's server; the table is replaced only
// by a complete, valid reading of the file (or by a table a server sent), so
// an invalid or unreadable file leaves the previous table in force.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallro {

struct dbdom;

struct DomainRow {
  std::string name;
  std::string host;   // "" when missing
  std::string alias;  // "" when missing
};

struct DomainTable {
  std::vector<DomainRow> rows;
  std::int32_t count() const { return static_cast<std::int32_t>(rows.size()); }
};

std::unique_ptr<DomainTable> newdomaintab();
void freedomaintab(std::unique_ptr<DomainTable> table);
// Appends a row; null host or alias become "", a null name adds nothing.
void adddomainrow(DomainTable* table, const char* name, const char* host, const char* alias);

// The installed table, nullptr when none.
const DomainTable* curdomaintab();
// Frees the installed table and installs `table` (null installs none).
void setdomaintab(std::unique_ptr<DomainTable> table);
// 1 when the installed table was read from this site's own domains file (not
// received from a server).
int domaintabfromfile();
void cleardomaintab();
std::int32_t domaincount();
// Name of the first installed row with that alias; none without a table or match.
std::optional<std::string> domainbyalias(std::string_view alias);
// Alias of row i when non-empty, else its name when non-empty, else none.
std::optional<std::string> domainrowlabel(int i);

// (Re)reads the domains file for the record `d`. A remote record fetches the
// table from its server instead (*changed := 1). Otherwise *changed becomes 1
// only when a newer, valid file was installed. `portOffset` is the server's own
// offset; other callers pass -1 so that only the literal host "localhost" names
// this machine.
void readdomains(dbdom* d, int* changed, int portOffset);

// The rows of the site's own domains file, read now, with the hosts as the
// file writes them (none rewritten to "localhost") and no validity check of
// the whole: none when the file is missing or cannot be read. The installed
// table is not touched.
std::optional<std::vector<DomainRow>> readDomainsFileRows();
// The rows of a domains file's text, hosts as written: comment, empty and
// nameless or hostless lines are skipped.
std::vector<DomainRow> domainRowsOfText(const std::string& text);

// Forgets the remembered modification time of the domains file, so that the
// next readdomains reads it again.
void resetDomainsFileStamp();

}  // namespace tallro
