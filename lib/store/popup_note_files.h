// Popup note files, named by the entries an item carries (popup_entries.h).
// A note file lives at
//   <root>/popupnotes/<half-year>/<week>.a<5 digits>
// (indices in upper-case hexadecimal) and holds header lines "#<letter>\t<value>"
// (T title; then per header record J database, O owner, R readers, C changers),
// a blank line, and the note's text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/item_record.h"
#include "store/popup_entries.h"

namespace tallro {

struct dbdom;

// Longest title handed back by the readers.
inline constexpr std::size_t POPUP_TITLE_MAX = 29;

// Rewrites a note path in place: '\\' and ':' become '/', an old "popups"
// directory becomes "popupnotes", and an 8.3 name "ABCDE.FGH" becomes
// "AB.CDEFGH".
void fixPopupNotePath(std::string& path);

// Makes a new, empty note file (mode 0600) for the item in the week of its end
// (of now when unset) and returns its path, the folders made for it and its
// name synced (a sync that fails is told, as replaceFileText tells it). For a
// domain reached through a server, the name the server made, or "" when it
// made none. nullopt when a directory cannot be made or no name could be
// taken.
std::optional<std::string> newPopupNoteName(dbdom* domain, const Event* item);

// A note name that a client sent: refused when it holds a control character,
// else fixed up as above and accepted only as
// "<root>/popupnotes/<hex>/<hex>.a<5 digits>" under `domain`'s root as stored.
// The fixed name, or nullopt when refused.
std::optional<std::string> acceptClientNoteName(const dbdom* domain, const std::string& name);

// Reads a note. Null outputs are not wanted; the header item receives the
// header records (title, owner, database names, readers, changers), each
// record's names looked up in the database its J line names when that one is
// known, else in the current one (as putPopupNote writes them). The title
// comes back cut to POPUP_TITLE_MAX characters; a note without text gives ""
// and length 0. Goes to the current database's server unless `localOnly`.
// 0; -2 when the path names something that is not a regular file (a symbolic
// link included) or, through a server, after a transport failure; -1 for
// anything else (missing file, malformed header, read error).
int getPopupNote(const std::string& name, std::string* title, Event* header, std::string* text,
                 std::int64_t* length, int localOnly);

// Writes a note, replacing its file as a whole (new file beside it, then a
// rename; mode 0600). Null or empty title and text remove the file, its
// folder synced after (a missing file is no error). Header values are written up to their first CR or LF,
// and no further than the reader's line takes (32763 bytes); a reader or
// changer set too long for that goes out on several lines of its letter.
// Each header record's names are written in its own database (the current
// one when the first record's is unknown); a later record without a known
// database ends the header; a user without a row in the record's database is
// left out and logged. What the file's first record names that no user of its
// database has (one the list marks '-' or lacks: the owner, readers and
// changers) is kept in the first record written, so that he has his place on
// the note again when his line is back; a file there that cannot be read is
// not written over (-1). The blank line before the text follows any header line.
// 0, or -1 with the old file left whole and no new file left beside it.
int putPopupNote(const std::string& name, const char* title, const Event* header, const char* text,
                 int localOnly);

// Empties a note (removing its file) and, in a local database, takes every
// permission off a regular file left at its path.
int deletePopupNote(const std::string& name);

// Hands back a note received from a server: the received record's title cut
// to POPUP_TITLE_MAX, the record copied into `header` (when given), the text.
int unpackPopupNoteReply(std::unique_ptr<Event> received, std::string text, std::string* title,
                         Event* header, std::string* outText);

// A new note file for the item in the current database holding a copy of the
// named note (a regular file; a link is not followed); its name, or nullopt
// with no new file left when the copy could not be written whole.
std::optional<std::string> copyPopupNoteFile(const Event* item, const std::string& name);
// Every note of `item` that also names a note of `other` gets a file of its own.
void duplicateSharedNotes(Event* item, Event* other);

// Removes the empty regular files below <root>/popupnotes; symbolic links are
// neither followed nor removed, names starting with "." are skipped, and
// directories stay. Returns the number of files removed.
int purgeEmptyPopupNotes(const dbdom* domain);

}  // namespace tallro
