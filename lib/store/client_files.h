// Files named by a client through the protocol (read, write, make and move
// requests). A name is relative to the installation root; before anything is
// touched it is normalised (separators '\\' and ':' become '/', empty and "."
// parts drop out) and checked:
//   - no control character (0x00-0x1f, 0x7f): the system calls would stop at
//     a NUL that the checks read past;
//   - relative, no ".." part, strictly inside "db/", at most
//     CLIENT_PATH_DEPTH_MAX parts and shorter than PATH_MAX bytes;
//   - nothing at or under db/database/server/ or db/database/locks/, judged
//     both on the spelling and on the resolved directories, so that no link
//     leads there (links the site placed elsewhere are followed as usual);
//   - the users and domains files of db/ and the "dat.perm" and "userinfo"
//     files of any database under db/ are never written, made, moved or
//     removed (they have their own requests);
//   - the directories a server keeps in a database ("events", "popupnotes",
//     "server", "locks") are never written, moved or removed, for every
//     database under db/, nor is a tree that holds one; judged on the spelling
//     and on where the name lands once its directories are resolved;
//   - the last component is never followed when it is a symbolic link.
// A name's directories are resolved once, walking down from the root, so a
// request costs about the length of its name, whatever lies on the disk.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallro {

// The most parts a client's path may have.
inline constexpr std::size_t CLIENT_PATH_DEPTH_MAX = 64;

enum class ClientFileUse { kRead, kWrite, kMakeDir, kRemove, kMove };

// The normalised name when its spelling lets the client use it so, else
// nullopt. The requests below also make the checks on resolved directories.
std::optional<std::string> checkClientPath(const std::string& name, ClientFileUse use);

// `root` is the installation root ("" for the working directory).

// The whole text of a regular file; nullopt when refused or unreadable.
std::optional<std::string> getClientFileText(const std::string& root, const std::string& name);
// Replaces a file safely (see replaceFileText); -1 when refused (errno
// EACCES) or failed.
int putClientFileText(const std::string& root, const std::string& name, std::string_view text);
// Makes a directory and its parents (mode 0755), each one made synced into
// its parent (makeFolders): 0 (also when the directory is there) or an errno
// (EACCES when refused, EEXIST when something else, a link included, is at
// the path).
int makeClientDirs(const std::string& root, const std::string& name);
// Removes a tree, its folder synced after (removeTree): 0 or an errno
// (EACCES when refused, EINTR when a stop signal cut it short).
int removeClientTree(const std::string& root, const std::string& name);
// Moves a directory onto a target, replacing the target tree when it exists.
// The source is looked up first: when it is missing the result is ENOTDIR and
// the target is left alone. An existing target is set aside under a new name
// beside it and removed only once the source took its place; a move that
// fails puts it back, its folder synced. The folders of both names are synced
// before 0 is answered (moveDir). EACCES when refused, EINVAL when one path
// lies inside the other (also through links); else 0 or the failing step's
// errno.
int moveClientDir(const std::string& root, const std::string& source, const std::string& target);

}  // namespace tallro
