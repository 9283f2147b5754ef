// Files of a database by their database-relative path, reached here or, for a
// database on another host, through its server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallro {

struct dbdom;

// Database files by their database-relative path. With `local` 0 and a
// remote main context (isRemoteDom) the file is the main database's server's;
// otherwise the path, with '\\' and ':' first turned into '/' when `local` is
// set, is resolved with dbpath and used here. The caller's text is not changed.

// The whole text (a carriage return before a line feed dropped), or none when
// the file cannot be read or the server gave no text.
std::optional<std::string> getDbFileText(std::string_view path, int local);
std::optional<std::string> getLocalDbFileText(std::string_view path);
// As getDbFileText, but a file that does not exist, here or on the server,
// reads as an empty text: none only when it is there and cannot be read, or
// the server gave no answer.
std::optional<std::string> getDbFileTextOrEmpty(std::string_view path, int local);
// Replaces the file by `text`, here as replaceFileText does (mode 0600).
// 0, or -1 with the old file whole; an empty path writes nothing and gives 0.
// Through a server: its result, or kChangeUnanswered (item_changes.h) when it
// was sent the text and never answered.
int putDbFileText(std::string_view path, std::string_view text, int local);

// For a remote domain through its server, else locally: makeDirs makes the
// directory and its parents with mode 0755 (0 or an errno); moveDir as the
// local moveDir of the file routines. Through a server, kChangeUnanswered
// when it was sent the request and never answered. No program calls either.
int makeDirs(dbdom* domain, const std::string& path);
int moveDir(dbdom* domain, const std::string& source, const std::string& target);

// Reads client.opts of the main database (through its server when the main
// context is remote) into the client table: the number of lines that matched a
// row, or -1 when the file could not be had (the table is then left as it was).
int LoadClientOptions();

// tzLoadText with the text of tztab of the main database (through its server
// when the main context is remote), read on the first call only.
int tzLoad();

}  // namespace tallro
