// Finding a database by the name or alias a page sent back. Names are compared
// with their blanks squeezed, since form values come back with the blanks a
// browser or a user left around and between the words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallro {
struct dbdom;
}

namespace tallro::webagent {

// Compares two names after skipping leading blanks, squeezing each run of
// blanks to one and dropping one trailing blank: 0 when equal, else the sign
// of the byte comparison.
int compareSqueezedNames(std::string_view a, std::string_view b);

// The first known database whose name equals `name` (squeezed); null for an
// empty name.
dbdom* findDatabaseByName(std::string_view name);
// The name of the domains-table row whose alias is `alias`.
std::optional<std::string> databaseNameOfAlias(std::string_view alias);
// The database whose alias equals `alias` (squeezed), else the one named by
// databaseNameOfAlias; null for an empty alias.
dbdom* findDatabaseByAlias(std::string_view alias);
// The database a form names: by alias, else by name; null when unknown.
dbdom* findNamedDatabase(std::string_view name);

}  // namespace tallro::webagent
