// The user, group and database choosers of the Participants tab, the Browse
// and Proxy pages and the Security page: a list of the known databases, a
// list of the groups of the chosen database and a list of the users of the
// chosen group.
//
// A list that can hold users of more than one database gives each option the
// user's database-qualified name ("`database`display name") as its value, so
// that the next request knows where the user belongs. Lists hold every user
// and group the site has; labels and values are escaped where they are
// written. The choosers switch the current database only inside a scope and
// leave the one that was current before.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webagent/core/markup.h"

namespace tallro {
struct dbdom;
struct DomainUserSet;
struct GroupEntry;
struct GroupTable;
struct TimeRange;
class UserSet;
struct Event;
}  // namespace tallro

namespace tallro::webagent {

// May remove users from `users` (of `database`) before they are listed.
using UserFilter = void (*)(dbdom* database, UserSet* users);

// The database a form names: by alias, else by name; the current database
// for "All", an empty name or one that names no database.
dbdom* resolveDatabase(const char* name);

// The qualified name "`database`display name" of a user.
std::string qualifiedUserName(std::string_view database, std::string_view displayName);

// The value of a user's option: with `withValues` and a database name, the
// qualified name; otherwise none ("", the browser sends the label) unless the
// display name would not read back as the user (unqualifiedFormName).
std::string userOptionValue(bool withValues, std::string_view database,
                            std::string_view displayName);

// The label a chooser shows for a database: its alias, else its name. A
// database with neither (the installation's own one when no domains table
// names it) shows its host, else "All"; both resolve back to the current one.
std::string databaseLabel(const dbdom* database);

// A select list of the labels of all known databases (databaseLabel), the
// first equal to `selectedLabel` preselected; the first database when no
// label is given. `database` is not read.
void genDatabaseFilter(dbdom* database, const char* selectedLabel, const char* field);

// The groups of the database (resolved by name; connected and its groups
// loaded when needed) as a select list of `size` rows, nesting shown.
void genGroupSelect(const char* databaseName, const char* selectedGroup, const char* field,
                    int size);
// The options of a group table and its nested tables, depth first; a group
// `depth` levels in shows `depth` minus signs and "&gt;" before its name, and
// each option's value is the group's name (chosenGroupName reads it back).
void genGroupOptions(const GroupTable* table, int depth, const char* selectedGroup);

// The users of one group of a database; "All" when the group is not found, in
// which case a given *groupName becomes "All" so that the page names the group
// actually listed. Users whose label equals `selectedLabel` are preselected.
void genGroupUserSelect(const char* databaseName, std::string* groupName, const char* field,
                        UserFilter filter, int multiple, int size, const char* selectedLabel);

// The users of a per-database list; with `selected`, the members of its node
// of the same database are selected. `naming` (aria attributes) names a list
// that no visible label names.
void genDomainUserSetSelect(const DomainUserSet* list, const DomainUserSet* selected, int multiple,
                            const char* field, int size, const Markup& naming = {});

// The users of one group (as genGroupUserSelect) that the effective user may
// schedule, each label starting with "U--" when the user is busy in the range
// (the edited item left out), "A--" when free, or "?--" when the items of the
// user's database could not be fetched. `modeName` is one of
// AvailabilityFilterNames: every user, the free ones only, or the busy ones
// only. A database other than the main one is connected anew; one that cannot
// be reached lists nobody.
void genAvailabilityUserSelect(const Event* item, const TimeRange& range, const char* databaseName,
                               std::string* groupName, const char* modeName, const char* field,
                               int multiple, int size, const char* selectedLabel);

// The Participants tab's filter, keepSchedulableUsers, lives with the editor
// form decoding (webagent/editor/editor_form_decoding.h), which applies it too.

// With `withDatabase` and a database named `databaseName`, the user's
// qualified name in that database; otherwise the user's display name in the
// current database.
std::string userLabelWithDatabase(std::int32_t user, const char* databaseName, bool withDatabase);

// The name a form sends back for the user (hidden fields): the qualified name
// as userLabelWithDatabase gives it, else the display name in the current
// database made safe by unqualifiedFormName.
std::string userFormName(std::int32_t user, const char* databaseName, bool withDatabase);

// The user index of a name (user name, else alias) in `database`, the current
// one when null; -1 when not found. userIndexOfName (the current database) is
// in webagent/core/user_lookup.h.
std::int32_t userIndexInDatabase(const char* name, dbdom* database);

// The entry of that name, each entry compared before its nested table is
// searched; null when none.
const GroupEntry* findGroupEntry(const char* name, const GroupTable* table);
// Assigns the members of the named group of the database to `destination`:
// 0, or 1 when there is no such group.
int assignGroupMembers(DomainUserSet* destination, const char* groupName, dbdom* database);
// The entry whose nested table holds the named group; null for a top-level
// group, "All" or an absent name.
const GroupEntry* parentGroupOf(const char* name, const GroupTable* table);

}  // namespace tallro::webagent
