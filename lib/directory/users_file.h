// The users file ("db/users" for the database a process serves or reads
// locally, one cache file per other domain under "db/remoteUsers"), the
// installing of a newly read user list into a domain record, and the name
// tables and user-kind sets built from it. A user's id is its row in the
// record's user name table, so ids follow the order of the file.
//
// Line format: up to four comma-separated fields (name, login, mail, full
// name), a ',' between double quotes belonging to the field; '#' lines and
// empty lines are skipped. A leading '+' on the name marks an administrator,
// a leading '-' a removed user; an empty login makes the user a resource.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "runtime/file_stamp.h"

namespace tallro {

struct dbdom;
struct UserList;

// Longest field kept; longer ones are cut.
inline constexpr std::size_t USERS_FIELD_MAX = 127;

// Parses the text of a users file into a list. A row whose name holds a ',',
// a '`' or a control character is refused with a log line: such a name could
// not be written into the user sets of stored items.
std::unique_ptr<UserList> ParseUsersText(dbdom* d, const std::string& text);

// A users file past this is no site's (a line a user, each field cut at 127
// bytes): it is refused without being read into memory.
inline constexpr std::int64_t USERS_FILE_MAX = std::int64_t{16} << 20;  // bytes

// Re-reads the record's users when their file's stamp differs from the
// record's users stamp (a remote record asks its server instead). A file that
// changes while it is read is read again a few times, and before the record
// has a list a missing or empty file too (a save in progress); a list read
// from a changing file is never taken. Refused and logged, and for the main
// database not read again until it changes: a pipe, a device or a folder at
// the file's name, a file over USERS_FILE_MAX, and, once the main database has
// a list, a file naming fewer users than that list, or lacking a name it has
// (with or without '+' or '-'), or whose last line has no line feed and which
// changes the list (a file saved in place and read half way, a line taken out,
// a name changed: ids are rows, and users would lose their items or take
// another's), and a file the process may not open (EACCES, EPERM); the next
// start takes such a file as it is. Any other failed open is tried again at
// the next check. A start that finds a
// last line without its line feed that reads as a user reads the file again
// for some 5 s, then leaves that line out (logged): a cut name is never taken.
// *changed becomes 1 when a different list was taken; outside the server it
// is installed at once.
// Returns the id of the process's own user in the record's table (-1 when
// there is none), the effective user for a remote record, and -1 when the file
// cannot be opened.
int ReadUsersFile(dbdom* d, int* changed);

// Asks the server of `server` for the users of the domain `name` (nullptr: of
// its own database) and installs them when they changed. -1 for a record that
// is not remote, else RemGetUsers's result.
int RefreshRemoteUsers(dbdom* server, int* changed, const char* name);

// Installs the record's newly read list and rebuilds its tables; a user
// marked '-' gets no row from it, in the record's table or another's. In the
// server, for its own database, the users file must not have changed since it
// was read; and a record that has a list keeps it until every dirty week of
// the served database is written (no commit record standing) and its cache
// emptied, and every rolodex list written, since cached items and lists hold
// users by id. -1, nothing installed, when either fails (a wait for the week
// files or the rolodex lists is logged once, and its end).
int EffectUserChanges(dbdom* main, dbdom* d);

// Enters each '-' entry (without the '-', with its login, mail and full name)
// in d's own user name table, whichever record is current; the rows last
// until d's tables are rebuilt. No program calls it: an install gives removed
// users no row (EffectUserChanges).
void ApplyRemovedUsers(dbdom* d, const UserList* list);

// Rebuilds the record's name tables and its all-users, login-users, resources
// and administrators sets from a non-empty list.
void BuildUserTables(dbdom* d, const UserList* list, int mainFlag);

// Appends the source's installed entries to the destination's installed list
// and (outside the server) builds the destination's tables from them.
void CopyUserList(dbdom* from, dbdom* to);

// Copies the five user sets and the two notification sets, and gives `to` a
// copy of `from`'s user list with tables rebuilt.
void copydbdomusers(dbdom* from, dbdom* to);

// Writes the record's installed list as a users file, to `stream` or (nullptr)
// to its cache file in "db/remoteUsers". Every entry must read back as the
// same four fields: one that would not (a '"' that pairs with another field's
// quote, a field with a ',' and a '"', a line break, blanks at a field's ends,
// a field over USERS_FIELD_MAX, a name the reader refuses) is logged and
// nothing is written. The cache file is named only after a domain listed in
// the local domains file, is replaced as replaceFileText does (a failure is
// logged and leaves the old file whole), and is never replaced by an empty
// file or by one under 20% of the old size. 0 when written, else -1.
int WriteRemoteUsers(dbdom* d, std::FILE* stream);

// The cache file of a domain, or none when the name is not one the local
// domains file lists.
std::optional<std::string> RemoteUsersPath(const std::string& name);

// Adds a user to the current domain (through its server when it is remote).
// No program calls it today: the server has no request that adds a user (an
// operator appends the line to the users file), and no page offers it.
// 0, or -1 when the name is taken, not acceptable, or the line cannot be written
// (a line written only in part is cut off again). A last line of the file
// without its line feed is ended first.
int AddNewUser(const char* name, const char* login, const char* mail, const char* fullname);

// Forgets the stamps of the record's users file: the one taken and, for the
// main database, one refused as it stands and the one last told as not taken;
// its next read reads the file, and tells again why it is not taken.
void ForgetUsersFileStamps(dbdom* d);

// Forgets the users stamp of the record (and, for the main database, the
// stamp of a users file refused as it stands) and the domains file's stamp,
// so the next refresh reads them again.
void ResetUserFileStamps(dbdom* d);

// Creates or updates one record per row of the installed domains table
// (only for a remote record or the served database).
void SetupDomainContexts(dbdom* d);
// Name of the first domains-table row whose host is `host`; none when absent.
std::optional<std::string> DomainNameByHost(dbdom* d, const char* host);

// Process-wide values the reader keeps: the name of the first entry whose
// login is the process's Unix login (found once; "Nobody" when the first read
// found none), the same name as met by BuildUserTables on the main record, and
// the users-file stamp remembered for the served database (unseen when none).
std::optional<std::string> UsersFileOwnEntryName();
std::optional<std::string> UserTablesOwnName();
FileStamp RememberedUsersFileStamp();
// True while a new list of the served database waits for its week files or
// rolodex lists to be written (EffectUserChanges refused it for that, and has
// not installed one since).
bool UsersInstallWaits();
// Test seam: back to the start state of the process.
void ResetUsersFileStateForTesting();

}  // namespace tallro
