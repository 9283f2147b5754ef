/*
 * Looks up database records by alias or name, comparing texts only after their blanks are
 * squeezed. All searches walk the same list and return its own records, not copies. An alias found
 * on no record is translated to a name through the domains table and searched again.
 */
#include "webagent/core/database_names.h"

#include <functional>

#include "store/database_domains.h"
#include "store/domains_file.h"

namespace tallro::webagent {
namespace {

std::string squeezed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  std::string out;
  if (first == std::string_view::npos) return out;
  for (const char c : text.substr(first)) {
    // Skips a blank that follows a kept one, so "  Main   Office " becomes "Main Office". At most
    // one blank can then be left at the end, which is why a single pop_back below is enough.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

dbdom* findDatabase(const std::function<std::string_view(const dbdom*)>& field,
                    std::string_view text) {
  dbdom* head = dbdomlist();
  // A text of blanks names nothing (it would equal every empty field).
  if (squeezed(text).empty() || head == nullptr) return nullptr;
  // The list is circular and the walk ends on returning to its head, which is itself never
  // compared.
  for (dbdom* d = head->next; d != head; d = d->next) {
    if (compareSqueezedNames(field(d), text) == 0) return d;
  }
  return nullptr;
}

}  // namespace

int compareSqueezedNames(std::string_view a, std::string_view b) {
  // Bytes are compared as they are, so "Main" and "main" differ.
  const int order = squeezed(a).compare(squeezed(b));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

dbdom* findDatabaseByName(std::string_view name) {
  return findDatabase([](const dbdom* d) -> std::string_view { return d->name; }, name);
}

std::optional<std::string> databaseNameOfAlias(std::string_view alias) {
  return domainbyalias(alias);
}

dbdom* findDatabaseByAlias(std::string_view alias) {
  if (dbdom* d = findDatabase([](const dbdom* d) -> std::string_view { return d->alias; }, alias)) {
    return d;
  }
  const std::optional<std::string> name = databaseNameOfAlias(alias);
  return name ? findDatabaseByName(*name) : nullptr;
}

dbdom* findNamedDatabase(std::string_view name) {
  // Alias goes before name: if one database has the alias "sales" and another the name "sales",
  // the first is returned.
  if (dbdom* d = findDatabaseByAlias(name)) return d;
  return findDatabaseByName(name);
}

}  // namespace tallro::webagent
