// The calendar server's daily carry of undone to-dos inside its own
// week-file cache. Walking back from today's week, each week file's undone,
// non-repeating to-dos that ended before today get their end moved to 12:00
// today, and a copy of each goes into every later week file up to today's
// week where the item does not stand yet, so that every week the to-do now
// overlaps holds its own copy. Empty week files get the to-dos of the last 42
// days that overlap them; records that do not overlap their week, and
// duplicates, are dropped. What changed is marked dirty for the write-behind.
//
// The carry mark is the records' workMark: set on a chain whose end was moved
// (or that was copied forward) in this pass, and cleared again by the pass.
// A week file that was not read from disk is never changed: written out, it
// would lose the items stored in it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/time_value.h"
#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro {

struct dbdom;
struct dbf;
class TodoKeys;

// The pass over database d (the server's own) at `now`, under lockForWrite.
// The walk starts at today's week and stops at the first week of the fetched
// to-dos' span or after ten weeks in a row without a carried to-do or an
// empty week. 1 when anything changed, 0 when nothing did (also without
// to-dos in the window), -1 when the to-dos of the window could not be
// fetched (logged; nothing changed) or when a stop signal waiting
// (stopSignalWaiting) cut the walk short (logged; the weeks walked before it
// are carried whole; one waiting at the start reads no week).
int carryTodosInCache(dbdom* d, std::int32_t now);

// Drops the file's chains that do not overlap its week (logged as "got %d
// dups for %s") and carries its to-dos (see above) to `today`'s 12:00;
// `repeating` holds the keys of the repeating to-dos, which are carried
// elsewhere. The
// number carried plus the number dropped.
int carryTodosInFile(dbdom* d, dbf* file, const TodoKeys* repeating, const TimeRange& today);

// Copies each marked chain of `earlier` into `later` unless a chain of the
// same kind and item key (sameItemKey) stands there already; one that stands
// there with an earlier end takes the carried end. The mark moves to the copy
// (or the chain brought up to date), so that the next later week takes it
// too. The number copied or brought up to date.
//
// A week that holds an item of another kind with a to-do's item key takes no
// copy of it (logged): the drop of duplicates keeps the first of the two,
// whatever its kind, and the other is lost. With `passed`, such a to-do goes
// in it (a copy), and those it held on the call are carried into `later` as
// the marked chains are, or stay in it: the to-do reaches the weeks after one
// it cannot stand in.
int copyCarriedTodos(dbf* later, dbf* earlier);
using PassedTodos = std::vector<std::unique_ptr<Event>>;
int copyCarriedTodos(dbf* later, dbf* earlier, PassedTodos* passed);

// Copies into an empty week file every to-do of the list that overlaps its
// week; the number copied.
int fillEmptyWeekFile(dbdom* d, dbf* file, const ItemList* todos);

// Removes every chain that has the same item key as an earlier chain of the
// file; clears the carry marks. The number removed.
int dropDupTodosInFile(dbf* file);

// 1 when both have the same id, creation time, owner and title.
int sameItemKey(const Event* a, const Event* b);

}  // namespace tallro
