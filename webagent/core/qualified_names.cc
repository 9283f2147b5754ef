/*
 * Splits names that carry a database between backquotes and finds the user's index in that
 * database. The index lookups work on the current domain, so a CurrentDomainScope is set up before
 * each search. A chosen name is tried as a user name first and then against the displayed names.
 */
#include "webagent/core/qualified_names.h"

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/user_sets.h"
#include "webagent/core/database_names.h"
#include "webagent/core/user_lookup.h"

namespace tallro::webagent {

std::string splitQualifiedName(std::string_view name, std::string* database) {
  database->clear();
  if (!name.starts_with('`')) return std::string(name);
  const std::size_t close = name.find('`', 1);
  // An opening backquote without a closing one leaves both the name and the database empty, which
  // the index lookups answer with -1.
  if (close == std::string_view::npos) return {};
  database->assign(name.substr(1, close - 1));
  return std::string(name.substr(close + 1));
}

std::string unqualifiedFormName(std::string_view displayName) {
  if (!displayName.starts_with('`')) return std::string(displayName);
  // The empty pair in front reads as no database: "`ann" becomes "```ann", which
  // splitQualifiedName takes apart into "" and "`ann".
  std::string name = "``";
  name += displayName;
  return name;
}

// A null domain means either that no database was named or that the named one was not found; the
// result does not tell which.
std::string copyQualifiedUserName(std::string_view name, dbdom** domain) {
  std::string database;
  std::string user = splitQualifiedName(name, &database);
  *domain = database.empty() ? nullptr : findDatabaseByName(database);
  return user;
}

std::int32_t userIndexOfQualifiedName(std::string_view name, dbdom** domain) {
  dbdom* named = nullptr;
  std::string database;
  const std::string user = splitQualifiedName(name, &database);
  if (!database.empty()) named = findDatabaseByName(database);
  if (domain != nullptr) *domain = named;
  // A database that is named but not known holds none of our users.
  if (user.empty() || (!database.empty() && named == nullptr)) return -1;
  const CurrentDomainScope scope(named);
  return userIndexOfName(user.c_str());
}

std::int32_t userIndexOfChosenName(std::string_view name, dbdom** domain) {
  const std::int32_t user = userIndexOfQualifiedName(name, domain);
  if (user >= 0) return user;
  std::string database;
  const std::string shown = splitQualifiedName(name, &database);
  dbdom* named = database.empty() ? nullptr : findDatabaseByName(database);
  if (shown.empty() || (!database.empty() && named == nullptr)) return -1;
  const CurrentDomainScope scope(named);
  const dbdom* current = curdbdom();
  if (current == nullptr || !current->allUsers) return -1;
  // Displayed names may repeat; the user with the lowest index wins.
  for (std::int32_t i = 0; i < nbits(current->allUsers.get()); ++i) {
    if (!testbit(current->allUsers.get(), i)) continue;
    const char* display = userdisplayname(i);
    if (display != nullptr && shown == display) return i;
  }
  return -1;
}

}  // namespace tallro::webagent
