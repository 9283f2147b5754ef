// The userinfo file of a database ("db/database/userinfo"): per user a stored
// password and a list of attribute names, held by each domain record as an
// array of records keyed by user id and loaded on demand.
//
// File format: an empty line, then per record "<key>:\tpasswd=<stored>\n" and,
// when the attributes are not empty, "<key>:\tattributes=<list>\n". Lines
// starting with '#' are skipped. A key is the user's login when it reads back
// as that very user, else ",<name>". A key without the ',' is read as a login
// only: one that no login of the list has (the login of a user the list lacks
// now) names no user, even where it is a user's name, so a room named like the
// login of a user whose line is gone never takes his line. A line whose key
// names no user here (the list marks him '-' or lacks him) is kept as it
// stands and written after the records, and no record is written under its
// key.
//
// A record's passwd holds an Argon2id hash (see stored_passwords.h), or the
// old scrambled form until that user's next successful login.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallro {

struct dbdom;

// Longest clear password and longest attribute list taken.
inline constexpr std::size_t USERINFO_VALUE_MAX = 255;

struct UserInfoRecord {
  std::int32_t user = -1;             // id in the domain's user name table; -1 unfilled
  std::optional<std::string> passwd;  // stored form; none: the user has no password
  std::string attributes;             // attribute names separated by ','
};

// Record operations, in the current domain context.
UserInfoRecord NewUserInfoRecord();
// A record for the key's user; none when the key names no user.
std::optional<UserInfoRecord> NewUserInfoFor(std::string_view key,
                                             std::optional<std::string> passwd,
                                             std::optional<std::string> attributes);
// Sets the id and replaces each text that is given.
void UpdateUserInfo(UserInfoRecord* record, std::int32_t user, std::optional<std::string> passwd,
                    std::optional<std::string> attributes);
// The user a key names: a ",name" key by name, any other by login only. -1
// when none: also for the login of a user the list marks '-' or lacks (his
// line, whatever user has that name), and for a row that is no listed user
// (isListedUserRow).
std::int32_t UserInfoUserId(std::string_view key);
// The key the file holds the user under (see above); none when no key reads
// back as this user (no such row, or a name that no line can carry).
std::optional<std::string> UserInfoKey(std::int32_t user);
// Appends the record's lines; a record with an id below 0 or without a key
// adds nothing.
void FormatUserInfoRecord(std::string* out, const UserInfoRecord& record);
// The whole file text for the records, in the current context.
std::string FormatUserInfo(std::span<const UserInfoRecord> records);
// Applies every line of a userinfo text to the record's array (keys resolved
// in `d`). Later lines for the same user update the same record. A line whose
// key names no user (one the list marks '-' or lacks) is kept as it stands.
void ParseUserInfo(dbdom* d, std::string_view text);
// The whole file text for the domain's records, then the lines kept for keys
// that name no user here, so that such a user has them again when his line
// is back.
std::string UserInfoFileText(dbdom* d);

// (Re)loads the records: a remote domain asks its server for the file's text;
// a local one reads the file when its modification time moved past the one
// remembered for this domain. A missing or empty file loads nothing and keeps
// the records. 0, or -1 when the text could not be had (the records are then
// as they were). *changed (may be null) becomes 1 when a local file was read.
int LoadUserInfo(dbdom* d, int* changed);
// Frees the domain's records and forgets what was loaded, so the next lookup
// reads the file again. cleardbdom calls it, and so must whatever changes user ids.
void FreeUserInfoCache(dbdom* d);
// Forgets the remembered modification times of every domain, so each local
// domain reads the file again at its next load.
void ResetUserInfoStamp();

// The domain's record of the user; nullptr when there is none (no loading).
UserInfoRecord* FindUserInfo(dbdom* d, std::int32_t user);
// As FindUserInfo, loading first when nothing was loaded yet; nullptr also for
// an id below 0 and when that load failed.
UserInfoRecord* FindUserInfoCached(dbdom* d, std::int32_t user);

// The user's stored password into *stored: 1 when there is one (possibly
// empty), 0 when there is none (id below 0, no record, no password), -1 when
// the records could not be read. Loads when asked or when nothing was loaded.
int LookupStoredPassword(dbdom* d, std::int32_t user, int reload, std::string* stored);
// LookupStoredPassword with reload.
int GetStoredPassword(dbdom* d, std::int32_t user, std::string* stored);
// The user's attributes into *attributes: 1 when the user has a record (the
// text may be empty), 0 for an id below 0 or no record, -1 when the records
// could not be read.
int GetUserAttributes(dbdom* d, std::int32_t user, int reload, std::string* attributes);

// Stores "passwd" or "attributes" for a user and rewrites the file (a remote
// domain through its server). A clear password is stored as an Argon2id hash
// (an empty one as an empty value); with `stored` set the value must already be
// such a hash, or empty. A clear password going to a server is hashed here
// first, so it never travels. Another key word sets nothing but still makes a
// record. 0, or -1 with nothing changed: a user that is nobody here
// (isListedUserRow: a user taken out, a group; logged), a refused value (CR,
// LF or NUL, longer than USERINFO_VALUE_MAX, not a hash where one is due), an
// id without a key, records that could not be read, or a failed write (the
// old file stays); kChangeUnanswered (store/item_changes.h) when the server
// was sent the value and never answered: whether it stored it is not known.
int PutPasswdEntry(dbdom* d, std::int32_t user, std::string_view key,
                   std::optional<std::string_view> value, int stored);

// Test seam: forget every domain's load state.
void ResetUserInfoStateForTesting();

}  // namespace tallro
