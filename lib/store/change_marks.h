// The marks that carry an item's changes to its copies in other databases:
// `changedElsewhere` (that copy's database has not heard the latest change)
// and `xdbState` (0 nothing pending, 1 pending, 2 forwarded), with the small
// operations of the change path that set and test them, the consistency check
// of changed records, and the database lock pair.
//
// None of these operations fails; missing arguments make them do nothing or
// answer 0 or nullptr.
#pragma once

#include <memory>
#include <string>

#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

struct dbdom;

// The database name under which a standalone copy files changes that carry
// no database name.
inline constexpr const char* LOCAL_DATABASE_NAME = "__LOCAL__";

// Before a chain is sent to `domain`'s server: the domain's own copy gets
// changedElsewhere 0; every other record (another database's copy, or one
// without a name) gets 1 when the domain's propagate flag is set and keeps
// its mark otherwise. Nothing for a missing chain, domain or domain name.
void markdbchange(dbdom* domain, Event* chain);
// markdbchange for every chain of the list.
void markdbchanges(dbdom* domain, ItemList* list);

// The deletions in `removed` that other databases must still hear of, as deep
// copies; nullptr when there are none. On a standalone copy every item takes
// part and its first record gets state 1. Elsewhere only an item whose first
// record names a database and which has a second record takes part: its first
// record gets state 2 and each later record in state 0 gets 1. The states are
// set on the caller's items before they are copied.
std::unique_ptr<ItemList> collectChanged(const dbdom* domain, ItemList* removed);

// Every item of the list gets changedElsewhere 1; one without a database name
// is named LOCAL_DATABASE_NAME.
void markAllChanged(ItemList* added);

// 1 when a fetch must not return the item: on a database that is not a
// standalone copy, when its first record has a state and names a database; on
// a standalone copy, when its state is 1 and no refresh or merge is running.
int xdbHidden(const dbdom* domain, const Event* item);

// 1 when every record of the chain is in state 2 (forwarded).
int allForwarded(const Event* chain);
// 1 when some record of the chain has a state and carries the domain's name.
int hasPendingCopyFor(const dbdom* domain, const Event* chain);

// Walk both chains record by record: 1 as soon as a pair differs in the
// invitees (W), readers (R) or changers (C), or when one chain is longer.
int chainInviteesDiffer(const Event* a, const Event* b);
int chainReadersDiffer(const Event* a, const Event* b);
int chainChangersDiffer(const Event* a, const Event* b);

// The old version, in `removed`, of the changed record r: only items with r's
// id and creation time are considered. Of such an item, the item itself when
// it or r carries no database name; else the record of its chain that carries
// r's database name. nullptr when nothing matches.
Event* findRemovedMatch(const ItemList* removed, const Event* r);

// Logs every record of the added chains that has no invitees ("LOG: invalid
// dbchange at <stamp>" and the record's text) and, when findRemovedMatch finds
// its old version, gives it that version's invitees and logs it again.
void checkDbChange(ItemList* added, const ItemList* removed);

// Walks both lists pair by pair until either ends and gives a changed
// multi-database item a new modification time: the added item's `modified`
// becomes the current time, copied to every later record of its chain. When
// the main domain is a standalone copy every added item is stamped; elsewhere
// a pair is stamped only when both have a second record, share id and
// creation time, and differ in their schedule (evscheddiffer), repeat rule,
// series range, or the W, R or C of any record.
void stampChanged(ItemList* added, const ItemList* removed);

// 1 when the two chains are the same as the week files keep them, apart from
// the changed-elsewhere marks and states of the records after the first that
// are not the copy for database `kept` (an empty name keeps none of them).
int sameApartFromCopyMarks(const Event* a, const Event* b, const std::string& kept);

// After a stored change of the local database `domain`: tells onCopiesPending,
// once per database, of every other database that a record of an added chain
// is marked for (changed elsewhere, or state 1), so that the router carries it
// there without looking through the database. In mode CHANGE_LINKED (a
// delivery from a linked database, or the router clearing its marks) an item
// whose removed version differs from it only in such marks tells only of the
// marks it sets: the others were told of when they were set.
void notePendingCopies(const dbdom* domain, int mode, const ItemList* added,
                       const ItemList* removed);

// Take and release the database lock file "<root>/locks/lock" of a local
// database that is not a standalone copy, when threads are off; elsewhere
// nothing. The lock-file result, 0 when nothing was done.
int lockdb(dbdom* domain);
int unlockdb(dbdom* domain);

}  // namespace tallro
