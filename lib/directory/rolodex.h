// The rolodex store: each owner's card list, kept in one text file per owner
// under "db/database/rolo" (the shared list under "__SHARED__"), cached per
// owner in the domain record and written back with the domain's write-behind.
// A database served by another process is reached through its server.
//
// Files are replaced whole: the new text goes to a new file beside the old
// one and is renamed over it only once it is on disk, its folder synced after
// (replaceFileText). A flush that fails leaves the old file and keeps the
// owner's list dirty, so that the next flush tries again; a dirty list is
// never re-read from disk. A change answered failed is taken back: nothing of
// it is written later or kept by a stop.
//
// Owner ids are rows of the domain's user name table: the caller keeps the
// table in place while entries of that domain are cached (see closerolodbs).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "directory/rolodex_cards.h"
#include "runtime/time_value.h"

namespace tallro {

struct dbdom;

// One owner's cached card list in a domain record.
struct RolodexCache {
  RolodexCache* next = nullptr;  // the domain's cache list
  RolodexCache* prev = nullptr;
  std::uint16_t dirty = 0;  // 1: changes not yet written
  std::int16_t owner = -1;
  // Local: status-change time of the file at the last read or write, or the
  // time of the last unsaved change. Remote: the server's stamp of the list.
  std::int32_t stamp = TIME_UNSET;
  RoloList list;  // sorted by cmprolo with folding; null before the first read
};

// Path of the owner's file, relative as the database paths are (dbpath), made
// from the owner's name in the current domain so that no two owners share a
// file: a name of up to 14 letters and digits is used as it is, any other has
// each byte that is not a letter or digit written as "%XX"; the shared owner
// has "__SHARED__". Makes the directory (0700) when missing, synced into its
// parent (makeFolder). Empty for an owner the current domain does not know.
std::string rolofilename(int owner);
// The name an owner's file had when names were cut to 14 characters with
// every other byte turned into '_'; read once when the owner has no file of
// the present name. Empty when it is the present name, the shared file, or
// the present file of another user.
std::string rolooldfilename(int owner);

// One card in the file form (nothing for a card of state 1); the owner line
// names, in the current domain, an owner other than `fileOwner`. 0, or -1
// when the stream failed.
int writerolo(std::FILE* stream, const RolodexCard* card, int fileOwner);
// Appends the cards read from the stream to the owner list of `head`, names
// resolved in the current domain. A card not ended by an empty line is
// dropped. 0, or -1 on a read error (the cards read so far stay).
int parserolofile(std::FILE* stream, RolodexCard* head, int fileOwner);

// The owner's list: `current` itself when it is still up to date (a dirty
// entry's list always is), else a new list that the caller takes, with *stamp
// (and the entry's) set. Remote: the server's answer. Null on failure (a file
// that exists but cannot be read, an unknown owner, no answer); a missing file
// gives a new empty list.
RolodexCard* readrololist(dbdom* d, RolodexCache* entry, int owner, RolodexCard* current,
                          std::int32_t* stamp);
// Writes the entry's list to the owner's file, or to `stream` when given.
// Without `force` in a domain with write-behind it only marks the entry dirty.
// 0, or -1 when the write failed (logged; the entry is then dirty).
int writerololist(dbdom* d, RolodexCache* entry, int owner, int force, std::FILE* stream);
int printrololist(dbdom* d, RolodexCache* entry, int owner);

// A new entry: owner -1, not dirty, stamp unset, no list. Running out of
// memory is fatal ("newrolodb").
std::unique_ptr<RolodexCache> newrolodb();
RolodexCache* findrolodb(dbdom* d, int owner);
// The owner's entry with a current list; *unchanged (when given) is 1 when
// the entry's list was kept as it was. Null when the list cannot be read (the
// entry, if any, keeps its list).
RolodexCache* getrolodb(dbdom* d, int owner, int* unchanged);
// Replaces the card matching `oldCard` (which stays the caller's) by
// `newCard`, adds `newCard`, or removes `oldCard`; the new card is kept in
// order unless a matching card is there, or freed. A list whose owner is
// nobody (isListedUserRow: a user taken out, a group) is not changed, nor is
// a card given such an owner its stored version (the list's card matching
// `oldCard`) does not have (logged). A local list is re-read
// first and then written (or marked for the write-behind); a remote change
// goes to the server. 0, or -1 when the change could not be applied (a card
// without fields, a failed read, a server that refused it or was not reached)
// or, with no write delay, written; a change answered -1 is taken back, the
// list and its pending state as they were. With a write delay a change is
// taken into memory (answered 0) also when the write of the pending lists
// that falls due in the call fails: they stay pending. A remote change sent
// and never answered is taken back here too and answered kChangeUnanswered
// (store/item_changes.h): the server may have stored it. The programs call it
// only in the server, for the database it serves; nothing calls it for a
// database behind a server.
int changerolo(dbdom* d, RolodexCache* entry, int owner, std::unique_ptr<RolodexCard> newCard,
               const RolodexCard* oldCard);

// Write-behind. markrolodirty notes an unsaved change. checkroloflush flushes
// once the write delay has passed since the first unsaved change, or once the
// back-off time has passed since another process last changed the database.
// flushrolodbs writes every dirty entry; one that fails stays dirty and a new
// write-behind period starts. Both return 0, or -1 when a write failed.
void markrolodirty(dbdom* d, RolodexCache* entry);
int checkroloflush(dbdom* d);
int flushrolodbs(dbdom* d);
void setrolostamp(dbdom* d, int owner, std::int32_t stamp);

// A list with changes not yet written, as a stop that may write nothing more
// to the database keeps it elsewhere.
struct UnwrittenRoloList {
  std::string file;   // the owner's file (rolofilename), or "" for an owner no longer known
  std::string base;   // its name in the folder; "%23<owner row>" for an unknown owner
  std::string text;   // the text writerololist would write there
  std::size_t cards;  // the cards in the text
};
// Every dirty list of the domain, in the order of its cache; no folder is made.
std::vector<UnwrittenRoloList> unwrittenrololists(dbdom* d);

// Takes the entry off the domain's list and frees it with its cards.
void freerolodb(dbdom* d, RolodexCache* entry);
// Frees every entry without writing.
void freerolodbs(dbdom* d);
// Flushes, then frees every entry that is not dirty. 0, or -1 when a write
// failed: the entries it kept hold owner ids of the present user table, so a
// caller about to renumber the users must not go on.
int closerolodbs(dbdom* d);
// checkroloflush, then frees the owner's entry once it is written; -1 when it
// could not be written (it is kept).
int droprolodb(dbdom* d, int owner);
// A user's view (view links): the user's own cards, then the public cards of
// the shared list with `publicFlag`, else the user's cards kept in the shared
// list. The view's previous cards are taken off it. Null when a list cannot
// be read.
RolodexCard* mergedrololist(dbdom* d, RolodexCard* view, int user, int publicFlag);

// The rolodex lock "<root>/locks/rololock" of a local domain (nothing for a
// remote one). The first lock remembers the path for removerololock, which the
// exit clean-up runs.
int lockrolo(dbdom* d);
void unlockrolo(dbdom* d);
void removerololock();
// Test seam: forget the remembered lock path.
void resetRoloLockForTesting();

}  // namespace tallro
