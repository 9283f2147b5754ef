// Who may read a popup note, which notes a user has not seen yet, the list of
// notes a page shows for an item, and the note state carried from one version
// of an item to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/item_record.h"
#include "store/popup_entry.h"

namespace tallro {

struct dbdom;

// 1 when `user` may read a note owned by `owner` with reader set `readers`.
// With an entry, a note without owner is readable by nobody and the entry's
// recipients may read it too. A note with an owner and no readers is
// readable by everyone but user -1. Outside the calendar server, a user who
// may not read it still counts as reading it when the acting user may; a
// main database other than the login one (whose numbers the users are) gives
// only the notes readable by everyone.
int mayReadPopupNote(const PopupEntry* entry, std::int32_t owner, const UserSet* readers,
                     std::int32_t user);

// 1 when the item's note `index` is one the user may read and has not seen
// (only notes of the main database count). *readable (when given) becomes 1
// when he may read it. Reads the note's header when the entry names no
// recipients. On the server's own database, an entry whose note file is
// missing loses its name and its week file is marked changed; a note that
// cannot be read for any other reason changes nothing and is logged.
int popupUnseenFor(Event* item, int index, std::int32_t user, int* readable);
// 1 at the first note of the item for which popupUnseenFor holds. The caller
// sets *readable to 0 first.
int hasUnseenPopupNote(Event* item, std::int32_t user, int* readable);

// Adds the user to the seen set of the entry named `name`; 1 when the set
// changed. 0 for a user below 0, a database name (when given) other than the
// main database's, no such entry, or a user already in it.
int popupmarkseen(PopupList* entries, const char* name, std::int32_t user,
                  const char* database);

// The domain that holds the note: the main domain unless the chain names
// databases and the main domain is remote; then the first record (in order,
// up to one without a database name) that has the note and names a known
// domain; null when none does.
dbdom* popupNoteDomain(const Event* chain, const char* name);

struct PopupShowEntry {
  std::string title;        // the note's title, then " - " and the owner's display name
  std::int32_t owner = -1;  // user index in the note's database
  std::string name;         // the note file name
  std::string database;     // the database that holds the note
  std::int32_t unseen = 0;  // 1: not seen by the user, in the main database's copy
};

// The notes shown for one item, handed out from `cursor` on.
struct PopupShowList {
  std::vector<PopupShowEntry> entries;
  std::int32_t cursor = 0;
};

std::unique_ptr<PopupShowList> newPopupShowList();
// Null texts become "".
void addPopupShowEntry(PopupShowList* list, const char* title, std::int32_t unseen,
                       std::int32_t owner, const char* name, const char* database);
// The title at the cursor and its unseen flag, advancing; null and 0 at the end.
const char* nextPopupShowTitle(PopupShowList* list, std::int32_t* unseen);
// The entry at the cursor, advancing; null at the end.
const PopupShowEntry* nextPopupShowEntry(PopupShowList* list);
void clearPopupShowList(PopupShowList* list);

// The notes of every record of the chain that `user` may read, in chain and
// note order, each record's notes read in its own database (made current
// meanwhile; a named record of an unknown database ends the walk, but for
// the first). The entries' shown flags say which were listed; only notes of
// the main database count as unseen. A note another database reports missing
// (-2) skips that record's later notes; a note missing in the main database
// loses its recipients on the chain's first record, which is stored so.
std::unique_ptr<PopupShowList> getPopupShowList(Event* chain, std::int32_t user);

// Blanks the item's note `name` (no recipients, no seen marks, no name) in the
// database that holds it and stores the item so there, as a plain change (a
// replace for the user would bring the note back from the stored version).
// 0 when blanked, 1 when the item has no such note, -1 when the store failed.
int blankPopupNote(const Event* item, const char* name, std::int32_t user);

// After the invitees changed: every note of the new item addressed to exactly
// the old item's invitees is addressed to the new ones. Nothing for a null old
// item.
void updatePopupRecipients(Event* newItem, const Event* oldItem);
// When an item is replaced: the acting user's seen marks come from the new
// version, every other user's from the stored one, and notes that only the
// stored version has are kept.
void carryPopupSeen(Event* newItem, const Event* stored, std::int32_t user);
// Appends copies of the source's notes that neither the excluded item (may be
// null) nor the target has.
void mergePopupsFrom(Event* target, const Event* source, const Event* excluded);
// The item's note of the entry's name takes the entry's recipients: 0, or 1
// when the entry has no name or the item no such note.
int setPopupRecipients(Event* item, const PopupEntry& entry);

// Writes the text, wrapped at 80 columns, to a new file created exclusively
// in `directory` under a name made from the title (up to 14 characters, up to
// a line feed, non-letters as '_') and random characters. Its path, or nullopt
// (nothing left behind) on failure.
std::optional<std::string> writeNoteTempFile(const std::string& title, const std::string& text,
                                             const std::string& directory = "/usr/tmp/");
// The text wrapped at 80 columns (a tab counts to the next multiple of 8).
std::string wrapText(const std::string& text);

}  // namespace tallro
