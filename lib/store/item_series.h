// Series of repeating items. A series is not one record that readers expand:
// each occurrence is stored as an item of its own (an instance) in the week
// file of its week. All instances carry the series' repeat rule, series range
// (series start 00:00:00 of the first day, series end 23:59:59 of the last),
// title, owner and creation time, and ids counted up from the series' first id.
//
// A from flag with a from time restricts an operation to the occurrences that
// start at or after that time (this and the following occurrences). Lists are
// the caller's; every temporary copy is freed before a call returns.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/time_value.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro {

// A copy of the item with its whole chain, moved to the occurrence that the
// rule gives from the item's start (nextOccurrence with the step and search
// flag), keeping its local clock time and its length; a to-do's set deadline
// moves with the start. Null when the item has no start or no occurrence is
// left.
std::unique_ptr<Event> nextOccurrenceCopy(const Event* item, int step, int search);

// Moves a repeating item with the P or N flag off a non-working day (every
// record of its chain), keeping its local clock time and its length. The new
// start seconds, or 0 when it was not moved; an item with no working day
// within a year of its day stays where it is (logged).
std::int32_t moveOffNonWorkday(Event* item);

// The series end seconds; when it is unset, the start plus the default span
// of the rule's type (7 days for D and K, 56 for W and B, 182 for M and X,
// 364 for Q, 728 for S, 1820 for A). The start for an item that does not
// repeat.
std::int32_t seriesEnd(const Event* item);

// Appends the instances of the item's series to the list: copies with their
// reply sets emptied, moved off non-working days, with ids from the item's
// id on (one per occurrence, merged ones included); an instance equal to the
// one after it is dropped. The occurrences stop before *end (when given and
// not 0), after `count` (when above 0; with neither, 25), or when none is
// left. The item's series start is lowered to the first instance's day when
// that lies before it; *end receives the last instance's start when there is
// one. Returns the number of occurrences that a move off a non-working day
// merged with the one before.
int generateSeries(ItemList* list, Event* item, std::int32_t* end, int count, int fromFlag,
                   std::int32_t fromTime);
// generateSeries up to seriesEnd of the item, without a count. *end (when
// given) receives the last instance's start, or that end when there is none.
int expandSeries(ItemList* list, Event* item, std::int32_t* end, int fromFlag,
                 std::int32_t fromTime);

// Moves the stored instances of the item's series into the list: each
// occurrence is looked up among the items of its invitees at its time (same
// title, start, owner, and creation time when both have one); of the invitees
// who are users of the database, when there are any. The walk ends
// after 6 misses in a row, or, for a series with a set range, once it has left
// the range. The number of instances found, or -1 (the list unchanged) when a
// fetch failed.
int collectSeriesInstances(ItemList* list, const Event* stored, int fromFlag,
                           std::int32_t fromTime);

// The cap of the client option limitRecurring on a series of type D or K (730
// days from its start, "two years") or W or B (3650 days, "ten years"): a
// later series end is set to the cap and the label returned. *reached (when
// given) becomes 1 when the end is the cap itself, else 0. Null when nothing
// was capped: the option is not true, a bound is unset, or the type has no cap.
const char* applyRecurringLimit(int type, std::int32_t seriesStart, std::int32_t* seriesEnd,
                                int* reached);

// Frees every item of the list of which a later entry is the same item (same
// id, type and creation time).
void dropRepeatedItems(ItemList* list);

// Helpers the series operations share.

// Moves start and end (and, with `moveDeadline`, a to-do's set deadline) of
// every record of the chain by `delta` seconds; unset times stay unset.
void shiftItemTimes(Event* chain, std::int64_t delta, int moveDeadline);
// Sets the series range of every record of the chain.
void setSeriesRange(Event* chain, std::int32_t start, std::int32_t end);
// Local 00:00:00 and 23:59:59 of the date of `t`.
std::int32_t localDayStart(std::int32_t t);
std::int32_t localDayEnd(std::int32_t t);

// GetEventsWith on the current database, asked again (up to 5 tries) while
// its server asks for the fetch again. A fetch that does not come to an
// answer is logged.
FetchedItems fetchSeriesItems(const UserSet* users, const TimeRange& span, int kind);

}  // namespace tallro
