// Groups: named sets of users, possibly of several linked databases, that a
// user can pick as a whole. Each domain record holds a table of its groups:
// first the implicit group "All" with every user of the domain, then the
// groups read from the group tree ("groups" in the directory of personal
// files: "./db/groups" inside the server), sorted by name. A directory of the
// tree is itself a group without members of its own, whose entries form its
// nested table.
//
// Every group name is also a row of the domain's user name table, and that
// row is a member of the record's group names set, so a group can stand in a
// user set. A table is therefore valid only with the user tables it was built
// with.
//
// Group file: one member per line, "#" lines and blank lines skipped, each
// line trimmed of blanks and tabs; a member is a user name or a full name,
// optionally followed by "@" and a linked domain's alias or name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "directory/domain_user_sets.h"
#include "store/database_domains.h"

namespace tallro {

struct GroupEntry {
  std::string name;                        // empty: a free entry
  std::unique_ptr<DomainUserSet> members;  // may be null: no members
  GroupTablePtr nested;                    // the groups inside this one (a directory), or null
};

struct GroupTable {
  // The table's count is the number of entries, free ones included.
  std::vector<GroupEntry> entries;
};

// Longest path (directory, "/", entry name) taken inside the group tree;
// a longer one is skipped and logged.
inline constexpr std::size_t GROUP_PATH_MAX = 511;
// Longest member line, its line feed included; a longer line is skipped whole.
inline constexpr std::size_t GROUP_LINE_MAX = 1023;
// Deepest nesting of group directories below the tree's root that is read.
inline constexpr int GROUP_DEPTH_MAX = 16;

// Rebuilds the record's group table: "All", then the groups of the tree (a
// record reached through a server asks it instead), then, for an ordinary
// home database outside the web agent and the server, the effective user's
// personal groups. Local loads hold the record's group lock for writing and
// resolve names with the record current. 0, or -1 when part of the tree could
// not be read (logged; the table then holds every group that was read whole,
// never one read in part) or the server did not answer (table left as it was).
int LoadUserGroups(dbdom* d);
// Loads the groups of a record that is not the served database and has no
// table yet, with the record current for the call. 0 when nothing was to do.
int EnsureUserGroups(dbdom* d);

// The members of the named group: the catalogue's name of "All" gives the
// first entry's members; otherwise each entry's nested table is searched
// before the entry itself, in table order. nullptr when there is no such
// group, the table is null or empty, or the name is null.
const DomainUserSet* FindGroupMembers(const GroupTable* table, const char* name);
const DomainUserSet* FindGroupMembersOrNull(const GroupTable* table, const char* name);

// Adds or replaces the group `name` among the first `count` entries: an entry
// of that name gets a copy of `members` and loses its nested table (0); else
// the first free entry takes the name, enters it in the record's user name
// table and group names set, and gets a copy of `members` (1). `personal` is
// -1 for a system group, else the user id; a personal group replacing one of
// the system groups lowers the record's system group count. 0 when nothing
// was free, and (logged) when the name is that of one of the record's users.
int PutGroupEntry(dbdom* d, const char* name, GroupTable* table, int count,
                  const DomainUserSet* members, int personal);
// Makes a new empty table for null, else room for two more entries when the
// count is even. Allocation failure is fatal.
void GrowGroupArray(GroupTablePtr* table);
// Frees the table with everything in it, sets it to null and the record's
// group count to 0.
void FreeGroupTable(dbdom* d, GroupTablePtr* table);

// Reads the group tree into the record's table; the number of groups added at
// the top level. A missing tree adds none; one that cannot be opened is
// logged and gives -1.
int LoadGroupDir(dbdom* d, int personal);
// Reads one directory into a table (made when null): each entry not starting
// with '.', not "README" and with its owner-read bit set becomes a group; a
// symbolic link is followed only to a target inside the same directory's
// tree. The number of groups added at this level, -1 when the directory
// cannot be opened (logged; a missing one is not).
int WalkGroupDir(dbdom* d, GroupTablePtr* table, const std::string& directory, int personal);
// Reads one group file (a directory gives a group without members) and adds
// it with PutGroupEntry over `count` entries. PutGroupEntry's result; 0 when
// the file cannot be read whole (logged).
int ReadGroupFile(dbdom* d, GroupTable* table, int count, const std::string& path, int personal);
// Sorts `n` entries from `first` by name, free entries last, and every nested
// table of them the same way.
void SortGroupTable(GroupTable* table, int first, int n);

// Walking and building tables, as the wire code does.
//
// The entry's name; nullptr for a free or null entry.
const char* GroupEntryName(const GroupEntry* entry);
// The entry after `entry` in the table; nullptr after the last.
const GroupEntry* NextGroupEntry(const GroupTable* table, const GroupEntry* entry);
// The address of entry `index`'s nested table; nullptr outside the table.
GroupTablePtr* GroupSubTableSlot(GroupTable* table, int index);
// The number of entries; 0 for null.
int GroupTableCount(const GroupTable* table);
// Adds n free entries (n below 0 drops the last entries).
void AddGroupTableCount(GroupTable* table, int n);
// The entry, nullptr when the index is not below the count.
GroupEntry* GroupEntryAt(GroupTable* table, int index);
// Index of the first entry of that name; -1 when none.
int GroupIndexByName(const GroupTable* table, const char* name);
// Name of that entry of the record's table when the index is below its group
// count; else nullptr.
const char* GroupNameAt(const dbdom* d, int index);
int GetSystemGroupCount(const dbdom* d);
// 1 when both are null, or they hold the same named entries in the same order
// with the same members (in every domain, both ways) and the same nested
// tables; else 0.
int SameGroupTable(const GroupTable* a, const GroupTable* b);
// Debugging aid: per named group, `indent` blanks, "for <name>: " and its
// members' names on standard output; nested tables two blanks further in.
void DumpGroupTable(const GroupTable* table, int indent);

}  // namespace tallro
