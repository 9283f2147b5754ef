// The daily propagation of a local database: undone to-dos of past days are
// carried forward to today (their end moves to 12:00 today, their start
// stays), so that they show up until they are done; and the removal of
// redundant to-do copies.
//
// The passes fetch and change the database only through the item fetch and
// applyChanges. A fetch that does not answer is tried a few times; when it
// still does not, the pass gives up (logged) and reports a failure, never "no
// to-dos".
#pragma once

#include <cstdint>

namespace tallro {

struct dbdom;

// Removes, under the database lock, every to-do of the two months before the
// local date of `time` that another to-do of the same type, title, owner and
// invitee, reader and changer sets spans wholly (starting no later and ending
// no earlier), looking only at the to-dos after it in list order; one whose
// completions the other lacks is kept, so no completion is lost. Logs
// "removed %d todo(s)" when verbose or on the server's own database, and "no
// redundant todos" when verbose. The number removed, or -1 when the fetch or
// the removal failed.
int removeRedundantTodos(dbdom* d, std::int32_t time, int verbose);

// Carries the undone to-dos of the 60 days before the local date of `now`
// to today: with repeatingOnly only repeating ones, and then only those for
// which no equal to-do (same priority, owner, deadline and title) is on today
// or was carried already. A to-do that is done for all, overlaps today or has
// no owner on any copy stays. Each day's carried to-dos replace their old
// versions in one change. The look-back stops after a day (29 or more days
// back) that holds a to-do longer than a day. The number carried, or -1 when
// a fetch or a change failed or a stop signal waits (stopSignalWaiting; the
// days before were carried).
int carryForwardTodos(dbdom* d, std::int32_t now, int repeatingOnly);

// The daily run on database d (nothing for a database behind a server). A
// client process runs it once a day, and only when the database has not
// changed since midnight; the calendar server on its own database runs it at
// the first call after midnight and then every 4 hours until a run falls
// between 08:15 and 18:00. The server carries first in its week-file cache
// (carryTodosInCache; when that changed anything, the empty popup-note files
// are removed) and then the repeating to-dos; a client carries all. 1 when it
// ran, 0 when it had nothing to do, -1 when the run failed: the next call
// then tries again.
int Propagate(dbdom* d);

// Test seam: forget the last check and the last run.
void resetPropagateForTesting();

}  // namespace tallro
