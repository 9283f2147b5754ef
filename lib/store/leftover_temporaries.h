// Temporaries that killed writers leave in a local database's own
// directories, each a full copy of its file that nothing else removes:
//   <file>.n<6 characters>  the new text of a whole-file replacement
//                           (replaceFileText: permission, option, popup-note,
//                           users-cache and client files)
//   <week>TMP               a week file's new text (week_file_writing.h)
#pragma once

#include <cstdint>
#include <string_view>

namespace tallro {

struct dbdom;

// Seconds a temporary must have stood unchanged (by its modification time
// against the settable clock) before it counts as left over: a younger one
// may belong to a writer still at work.
inline constexpr std::int64_t LEFTOVER_TEMPORARY_AGE = 600;

// 1 when `name` is a week file's temporary: a week's path part (upper-case
// hexadecimal without leading zeros, as hexPathPart writes it) and "TMP".
int isWeekTemporaryName(std::string_view name);

// Removes the leftovers (removeStaleTemporaries with LEFTOVER_TEMPORARY_AGE)
// of the local database `d` from its root, <root>/server,
// <root>/events/<half-year> and <root>/popupnotes/<half-year>, and from the
// users file's directory and the users caches' directory. Half-year
// directories are entered only when they are real directories, never through
// a link. A week file's temporary too young to be removed is named in the
// log; none is removed while a flush's commit record stands (flush.list,
// week_commit.h) or a look at it fails: its TMPs are the database's until it
// is finished.
// Nothing for a database reached through a server. Returns the number of
// files removed.
int removeLeftoverTemporaries(dbdom* d);

}  // namespace tallro
