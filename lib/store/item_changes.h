// Applying item changes to a database: every addition, deletion and
// replacement of items goes through applyChanges. A database behind a server
// gets the change sent to it; a local one has the old versions taken out of
// the week files they span, the new ones put into every week file they
// overlap (in order of start, then end), the touched files marked dirty and
// left to the write-behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

struct dbdom;
struct dbf;

// Modes of applyChanges. A non-negative mode is the acting user's index and
// counts as a plain change.
inline constexpr int CHANGE_PLAIN = -1;
inline constexpr int CHANGE_NO_CHECK = -2;  // no invitee check of the added records
inline constexpr int CHANGE_FORCED = -3;    // a removal is never refused; no propagate flags
inline constexpr int CHANGE_LINKED = -4;    // removals match by identity and owner alone;
                                            // no propagate flags

// The week files a change touched.
using TouchedFiles = std::vector<dbf*>;

// Removes the items of `removed` from the database and inserts those of
// `added` (either may be null). The caller keeps both lists: copies are
// stored. 0 on success; -1 when the removal was refused (too many items not
// found, or a week file of its range could not be read), when an added item
// with a time span is not one the week files can keep (evvalid; not checked
// in mode CHANGE_NO_CHECK), when a week file an added item goes into holds
// other items than the file on disk (see insertItems), or when an added item
// would stand in a week file beside another chain of its identity
// (eviddiffer) or item key (sameItemKey) that the change leaves there and
// that is not the very same item (a second add of a stored item without its
// removal, or two in the list: one would be left out, or dropped by the
// to-do carry), or, in the main database, when a plain change or an acting
// user's puts a row that is nobody (isListedUserRow: a user taken out, a
// group) into an added item the chains the change removes of its identity
// (when none is of its identity, those instances of its series, repeating,
// of its type and creation time, that the change puts back as added items it
// is one more instance of: of their title, owner, rule and series range) do
// not hold him in, or a record of his own (owner, answer, seen mark, alarm,
// completion, class) where they do not hold it (logged; a record naming a
// database the site lacks counts as the main database's, whose names it is
// read with); nothing is removed and nothing inserted then. With a write delay of 0 the change is
// written at once: kChangeNotWritten when that write did not store it, the change then taken back
// from the cache; 0 once it is stored, even when a later step of the write failed
// (change_takeback.h). For a database behind a server the client call's result. The caller holds no
// database lock.
int applyChanges(dbdom* d, ItemList* added, ItemList* removed, int mode);
// A row of the main database `d` that is nobody (isListedUserRow) and that
// the chain puts into the item, or gives a record of his own, where the
// stored chain (null: none) does not hold him, as applyChanges judges a
// client's change; -1 when there is none. Nothing is logged.
std::int32_t nobodyPutAnew(const dbdom* d, const Event* chain, const Event* stored);
// What applyChanges answers a change written at once that its write did not
// store: told apart from a refusal, since the same change may be stored once
// the disk recovers. Below 0, as every failure.
inline constexpr int kChangeNotWritten = -2;
// What applyChanges and modifyItem answer a change sent to a database's
// server that may have taken it without an answer (the connection lost with
// the request sent, or the request sent again): whether it was stored is not
// known. Below 0, as every failure.
inline constexpr int kChangeUnanswered = -3;

// Sets the item's created and modified times to now (in a standalone copy only
// where they are 0) on every record of its chain and applies a copy of it as
// an addition. addItems does the same for every item of the list in one call.
int addItem(dbdom* d, Event* item);
int addItems(dbdom* d, ItemList* list);
// Applies a copy of the item, or the list, as a removal.
int deleteItem(dbdom* d, const Event* item);
int deleteItems(dbdom* d, ItemList* list);

// Replaces the stored version `oldItem` by `newItem`. With both given and a
// user index of 0 or more, the new item takes the replies of the stored
// version, with the user's own answer as the new item has it, and the other
// users' completions, note seen marks and classes; a new item that puts a row
// that is nobody where the stored version does not hold him (nobodyPutAnew),
// such as another's answer for a user taken out, is refused (-1, logged)
// rather than stored without it. Else the result of applyChanges (for a
// database behind a server, of the client call).
int modifyItem(dbdom* d, Event* newItem, Event* oldItem, int user);

// The two halves of a local change; the caller holds lockForWrite. Files
// changed are appended to `touched` (once each).
// removeItems matches first and removes only when the removal is accepted:
// with n items to remove and f chains found over all files (an item over
// several weeks counts once per file), it is refused (-1, nothing removed)
// when n - f >= 1 and (n - f) * 100 / n >= 26, unless the mode is
// CHANGE_FORCED. An item with an unset time is never stored, so it counts as
// not found (the other items are still looked for). A week of the range whose
// file could not be read refuses the removal in every mode. An empty list
// succeeds.
int removeItems(dbdom* d, TouchedFiles* touched, ItemList* removed, int mode);
// Inserts a copy of each added item into every week file of its span; an item
// with an unset time, or that does not end after it starts, goes nowhere (the
// week files never keep it) and is logged. 0; -1, inserting nothing, when one
// of those week files was not read from disk, or its file changed or appeared
// since (weekFileWasRead; logged): written out, it would lose the items stored
// in the file.
int insertItems(dbdom* d, TouchedFiles* touched, ItemList* added);

// Per-file steps. removeFromWeekFile removes, for each item to remove, the
// first cached chain (in file order, not taken by an earlier item) of the
// same identity and owner that sameRemovedItem accepts, at a cost of about
// n + m for n items and m chains; returns the number of chains removed. With
// `dryRun` it only counts.
int removeFromWeekFile(dbf* file, TouchedFiles* touched, ItemList* removed, int mode, int dryRun);
// Links `chain` in its place (before the first chain of the file that does
// not start earlier, or at the same second end earlier; at the end when there
// is none) unless the same item (eviddiffer) stands there already, or is the
// last chain when it goes at the end; the chain is then freed. 1 when linked,
// else 0. The list form does the same for each chain in turn, in one pass
// over the file: about n log(n + m) for n chains into a week of m, whatever
// the order of the file. It returns the number linked.
int insertIntoWeekFile(dbf* file, std::unique_ptr<Event> chain);
int insertIntoWeekFile(dbf* file, std::vector<std::unique_ptr<Event>> chains);
// 1 when the cached chain is the one to remove: same title, start and end
// seconds and invitees; with CHANGE_LINKED any.
int sameRemovedItem(const Event* cached, const Event* item, int mode);

// The file is dirty and its (and its half-year's) changed time is now; it is
// added to `touched` (may be null) when not in it yet.
void markWeekFileChanged(TouchedFiles* touched, dbf* file);

// From the earliest start to the latest end (seconds) of the list's items,
// with the zone and DST words of the first item; both unset for an empty or
// missing list.
void itemListRange(TimeRange* range, const ItemList* list);

// Sets the propagate flag of the databases that must hear of a change (not in
// modes CHANGE_FORCED and CHANGE_LINKED). With one list, the first chain that
// has copies marks the databases its records name; with both, the first added
// chain with copies whose removed version (same identity) differs from it, or
// which has a copy changed elsewhere, does.
void markCrossDbChanges(int mode, const ItemList* added, const ItemList* removed);
void markListDomains(const ItemList* list);
void markItemDomains(const Event* chain);
// The first item of the list with the chain's identity; null when none.
Event* findSameItem(const ItemList* list, const Event* chain);

// What findSameItem (and eviddiffer) compares: an item's id, kind and
// creation time; a key for a hash map of items.
struct ItemIdentity {
  std::int32_t id;
  std::uint16_t type;
  std::int32_t created;
  bool operator==(const ItemIdentity&) const = default;
};
struct ItemIdentityHash {
  std::size_t operator()(const ItemIdentity& key) const;
};
inline ItemIdentity identityOf(const Event* item) { return {item->id, item->type, item->created}; }

// What findSameItem finds, for many chains against one list: the list's
// first item of each identity, looked up at once instead of by a walk of the
// list for each (a delivery of many thousand items). The list must outlive
// it unchanged.
class SameItems {
 public:
  explicit SameItems(const ItemList* list);
  Event* find(const Event* chain) const;

 private:
  std::unordered_map<ItemIdentity, Event*, ItemIdentityHash> first_;
};
// 1 when a record after the first is marked changed elsewhere.
int hasChangedCopy(const Event* chain);

}  // namespace tallro
