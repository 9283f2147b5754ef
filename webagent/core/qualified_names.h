// Qualified user names: "`database`user" names a user of another database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallro {
struct dbdom;
}

namespace tallro::webagent {

// The user part of a name. For a qualified name *domain receives the database
// of that name (found by name; null when unknown), and a name with no closing
// backquote has no user part (""); for any other name the copy is the name and
// *domain is null. The current database is not changed.
std::string copyQualifiedUserName(std::string_view name, dbdom** domain);
// The user part as copyQualifiedUserName; *database receives the database
// part, "" for a name that is not qualified.
std::string splitQualifiedName(std::string_view name, std::string* database);

// The name a form sends back for a user of the current database shown by its
// display name: the name itself, except that a name starting with a back
// quote, which would read as a qualified one, goes qualified with no database
// ("``" and the name), which reads back as that name in the current database.
std::string unqualifiedFormName(std::string_view displayName);

// The user index of a name: for a qualified name in the database it names
// (reported through *domain, which may be null; -1 when that database is
// unknown or the name has no user part), for any other name in the current
// database (*domain null). -1 for an empty name. The current database is the
// same afterwards.
std::int32_t userIndexOfQualifiedName(std::string_view name, dbdom** domain);
// A name a user list sent back: as userIndexOfQualifiedName, else the first
// user of that database whose display name it is (a list of one database
// sends the label of the option chosen, which is the display name).
std::int32_t userIndexOfChosenName(std::string_view name, dbdom** domain);

}  // namespace tallro::webagent
