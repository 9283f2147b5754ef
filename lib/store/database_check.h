// The check pass over the week files of a local database around today, which
// the calendar server runs once when started with -filterDups or
// -filterInvalids. It removes duplicated items within a week file, files an
// item stored in a week it does not touch into every week it does touch (and
// takes it out of the wrong one), and writes the repaired files through the
// checked week-file writer. Records that reading drops as invalid leave the
// cache on the way. A week file whose text the cache could not read is never
// changed, and an item is taken out of a wrong week only once it is filed.
#pragma once

#include <memory>
#include <vector>

#include "store/item_record.h"

namespace tallro {

struct dbdom;
struct dbf;

// An item found in a week file it does not touch: a copy of its chain and
// the file holding it.
struct MisfiledItem {
  dbf* file = nullptr;
  std::unique_ptr<Event> item;
};
using MisfiledItems = std::vector<MisfiledItem>;

// Runs the pass over the week files from three months before today to 24
// months after (local 00:00 of today's day of the month), under the
// database's write lock, then flushes. The flush's result: 0 when every
// repaired file was written and installed, else its failure code. The
// database's user state must be installed (reads and writes need it).
int checkdbConsistency(dbdom* d);

// One week file of the pass: unless its text could not be read, removes every
// chain that a later chain of the file repeats (same id, creation time and
// title; the last stays), and appends the chains lying outside the file's
// week to `misfiled`. Logs "For <path>: Out of bound events: <n>, dups: <n>"
// when it found either. Returns 0.
int checkWeekFile(MisfiledItems* misfiled, dbf* file);

// Logs "empty evlist: <path>" for every week file of the main database whose
// cached item list is empty while its expected size is above 100 bytes.
void emptyEvlistReport();

}  // namespace tallro
