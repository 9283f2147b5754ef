/*
 * Sets, tests and compares the marks by which the records of a copy chain tell other databases of
 * a change. The marks live in the records, so setting one alters the caller's items; a chain is
 * walked along nextCopy. Old and new versions are paired by list position in stampChanged, but by
 * id and creation time in findRemovedMatch. notePendingCopies reads marks that are already set, so
 * marking has to come before it. The lock pair at the end shares one test of which databases take
 * a lock file.
 */
#include "store/change_marks.h"

#include <cstdint>
#include <ctime>
#include <new>
#include <set>
#include <string>

#include "runtime/clock.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/logging.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_compare.h"
#include "store/item_text_records.h"
#include "store/lock_files.h"
#include "store/remote_calls.h"
#include "store/repeat_rule.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

// Records are paired by position, not by database name, so the same copies in another order can
// count as different.
int chainSetsDiffer(const Event* a, const Event* b, UserSet Event::*set) {
  for (; a != nullptr && b != nullptr; a = a->nextCopy.get(), b = b->nextCopy.get()) {
    if (diffbits(&(a->*set), &(b->*set))) return 1;
  }
  return (a != nullptr || b != nullptr) ? 1 : 0;
}

// Whether a multi-database item changed in what its other databases must hear of.
bool chainChanged(const Event* a, const Event* b) {
  // Both versions need a second record: an item that just gained its first copy, or lost its last
  // one, is not a change here.
  if (a->nextCopy == nullptr || b->nextCopy == nullptr) return false;
  if (a->id != b->id || a->created != b->created) return false;
  return evscheddiffer(a, b) || !sameRepeat(&a->repeat, &b->repeat) ||
         a->seriesStart != b->seriesStart || a->seriesEnd != b->seriesEnd ||
         chainInviteesDiffer(a, b) || chainReadersDiffer(a, b) || chainChangersDiffer(a, b);
}

// State 2 alone does not count: a forwarded record is marked only if changedElsewhere is set as
// well.
bool marked(const Event* record) {
  return record->changedElsewhere != 0 || record->xdbState == XDB_PENDING;
}

// A mark that the old version of the record did not have.
bool newlyMarked(const Event* record, const Event* old) {
  // With no earlier record to compare with, any mark counts as new.
  if (old == nullptr) return marked(record);
  return (record->changedElsewhere != 0 && old->changedElsewhere == 0) ||
         (record->xdbState == XDB_PENDING && old->xdbState != XDB_PENDING);
}

const Event* recordFor(const Event* chain, const std::string& database) {
  for (const Event* r = chain; r != nullptr; r = r->nextCopy.get())
    if (r->database == database) return r;
  return nullptr;
}

void logRecord(const Event* record) { writeEvText(nullptr, record, nullptr, logPrinter); }

// Local databases only, and never a standalone copy: the lock guards the
// files of this process's own database.
bool takesDbLock(dbdom* domain) {
  return domain != nullptr && !isRemoteDom(domain) && !threadsEnabled() && domain->standalone == 0;
}

}  // namespace

void markdbchange(dbdom* domain, Event* chain) {
  // An empty domain name must stop here, since it would equal the name of every unnamed record
  // below and clear its mark.
  if (chain == nullptr || domain == nullptr || domain->name.empty()) return;
  for (Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->database == domain->name) {
      copy->changedElsewhere = 0;
    } else if (domain->propagate) {
      copy->changedElsewhere = 1;
    }
  }
}

void markdbchanges(dbdom* domain, ItemList* list) {
  if (list == nullptr || domain == nullptr || domain->name.empty()) return;
  for (Event* item = list->first(); item != nullptr; item = list->next(item)) {
    markdbchange(domain, item);
  }
}

std::unique_ptr<ItemList> collectChanged(const dbdom* domain, ItemList* removed) {
  if (removed == nullptr) return nullptr;
  std::unique_ptr<ItemList> result(new (std::nothrow) ItemList);
  if (result == nullptr) OutOfMem("collectChanged");
  const bool standalone = domain != nullptr && domain->standalone != 0;
  for (Event* item = removed->first(); item != nullptr; item = removed->next(item)) {
    if (standalone) {
      // Only the first record is touched on a standalone copy; later records keep the state they
      // had.
      item->xdbState = XDB_PENDING;
    } else {
      if (item->database.empty() || item->nextCopy == nullptr) continue;
      item->xdbState = XDB_FORWARDED;
      for (Event* copy = item->nextCopy.get(); copy != nullptr; copy = copy->nextCopy.get()) {
        // Only state 0 is raised, so a copy already forwarded is not made pending again: states 0,
        // 0, 2 along a chain become 2, 1, 2.
        if (copy->xdbState == XDB_NONE) copy->xdbState = XDB_PENDING;
      }
    }
    result->append(evdup(item));
  }
  if (result->empty()) return nullptr;
  return result;
}

void markAllChanged(ItemList* added) {
  if (added == nullptr) return;
  for (Event* item = added->first(); item != nullptr; item = added->next(item)) {
    // Only the first record of each chain is marked and named; its later copies stay as they are.
    item->changedElsewhere = 1;
    if (item->database.empty()) item->database = LOCAL_DATABASE_NAME;
  }
}

int xdbHidden(const dbdom* domain, const Event* item) {
  if (domain == nullptr || item == nullptr) return 0;
  if (domain->standalone == 0) {
    return (item->xdbState != XDB_NONE && !item->database.empty()) ? 1 : 0;
  }
  // A forwarded item (state 2) therefore stays visible on a standalone copy, whereas the branch
  // above hides it if it has a name.
  return (item->xdbState == XDB_PENDING && domain->mergeState == 0) ? 1 : 0;
}

int allForwarded(const Event* chain) {
  if (chain == nullptr) return 0;
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    if (copy->xdbState != XDB_FORWARDED) return 0;
  }
  return 1;
}

int hasPendingCopyFor(const dbdom* domain, const Event* chain) {
  if (domain == nullptr) return 0;
  for (const Event* copy = chain; copy != nullptr; copy = copy->nextCopy.get()) {
    // Despite the function's name, a forwarded record counts too, because any state other than 0
    // passes.
    if (copy->xdbState != XDB_NONE && !copy->database.empty() && copy->database == domain->name) {
      return 1;
    }
  }
  return 0;
}

int chainInviteesDiffer(const Event* a, const Event* b) {
  return chainSetsDiffer(a, b, &Event::invitees);
}

int chainReadersDiffer(const Event* a, const Event* b) {
  return chainSetsDiffer(a, b, &Event::readers);
}

int chainChangersDiffer(const Event* a, const Event* b) {
  return chainSetsDiffer(a, b, &Event::changers);
}

Event* findRemovedMatch(const ItemList* removed, const Event* r) {
  if (removed == nullptr || r == nullptr) return nullptr;
  for (Event* item = removed->first(); item != nullptr; item = removed->next(item)) {
    // Identity first: an unrelated item must never lend its sets.
    if (item->id != r->id || item->created != r->created) continue;
    if (item->database.empty() || r->database.empty()) return item;
    // If no record of this chain carries the name, the search goes on with the next item, as a
    // later one may have the same identity.
    for (Event* copy = item; copy != nullptr; copy = copy->nextCopy.get()) {
      if (copy->database == r->database) return copy;
    }
  }
  return nullptr;
}

void checkDbChange(ItemList* added, const ItemList* removed) {
  if (added == nullptr) return;
  for (Event* item = added->first(); item != nullptr; item = added->next(item)) {
    for (Event* record = item; record != nullptr; record = record->nextCopy.get()) {
      if (countbits(&record->invitees) != 0) continue;
      const std::time_t now = static_cast<std::time_t>(clockNow());
      logprintf("LOG: invalid dbchange at %s\n", logstamp(&now).c_str());
      logRecord(record);
      const Event* old = findRemovedMatch(removed, record);
      // Without an old version the record has only been logged and keeps its empty invitees.
      if (old == nullptr) continue;
      copybits(&record->invitees, &old->invitees);
      logRecord(record);
    }
  }
}

void stampChanged(ItemList* added, const ItemList* removed) {
  if (added == nullptr || removed == nullptr) return;
  const dbdom* main = maindbdom();
  const bool standalone = main != nullptr && main->standalone != 0;
  // The clock is read once, so all records stamped in this call carry the same time.
  const std::int32_t now = static_cast<std::int32_t>(clockNow());
  Event* a = added->first();
  const Event* r = removed->first();
  // Pairing relies on both lists having the same order. Once they slip out of step, chainChanged
  // refuses pairs with different ids, but a standalone copy stamps them without looking.
  for (; a != nullptr && r != nullptr; a = added->next(a), r = removed->next(r)) {
    if (!standalone && !chainChanged(a, r)) continue;
    for (Event* record = a; record != nullptr; record = record->nextCopy.get()) {
      record->modified = now;
    }
  }
}

int sameApartFromCopyMarks(const Event* a, const Event* b, const std::string& kept) {
  if (a == nullptr || b == nullptr) return a == b ? 1 : 0;
  // The marks are cleared on duplicates, because the caller's chains still need theirs.
  std::unique_ptr<Event> left = evdup(a);
  std::unique_ptr<Event> right = evdup(b);
  for (Event* chain : {left.get(), right.get()}) {
    // Starting at the second record leaves the first one's marks in the comparison, so a
    // difference there still makes the chains differ.
    for (Event* r = chain->nextCopy.get(); r != nullptr; r = r->nextCopy.get()) {
      if (!kept.empty() && r->database == kept) continue;
      r->changedElsewhere = 0;
      r->xdbState = XDB_NONE;
    }
  }
  return sameStoredChains(left.get(), right.get()) ? 1 : 0;
}

void notePendingCopies(const dbdom* domain, int mode, const ItemList* added,
                       const ItemList* removed) {
  if (domain == nullptr || added == nullptr) return;
  std::set<std::string> told;
  const SameItems same(mode == CHANGE_LINKED ? removed : nullptr);
  for (const Event* item = added->first(); item != nullptr; item = added->next(item)) {
    if (item->nextCopy == nullptr) continue;
    const Event* old = nullptr;
    bool onlyMarks = false;
    if (mode == CHANGE_LINKED) {
      old = same.find(item);
      // The empty name clears the marks of all later records on both sides, so what remains to
      // differ is content or the first record's marks.
      onlyMarks = old != nullptr && sameApartFromCopyMarks(item, old, "") != 0;
    }
    for (const Event* r = item; r != nullptr; r = r->nextCopy.get()) {
      if (r->database.empty() || r->database == domain->name || !marked(r)) continue;
      // For a marks-only change, a copy with changedElsewhere 1 before and after tells nothing,
      // while one going from 0 to 1 does. A copy the old chain lacked counts as newly marked.
      if (onlyMarks && !newlyMarked(r, recordFor(old, r->database))) continue;
      // The insert succeeds only for a name not yet in the set, which keeps it to one call per
      // database across all items.
      if (told.insert(r->database).second) onCopiesPending(r->database);
    }
  }
}

int lockdb(dbdom* domain) {
  if (!takesDbLock(domain)) return 0;
  return lockFile(dbpath(lockPath(domain->root)));
}

int unlockdb(dbdom* domain) {
  // Asks the same test as lockdb, so both skip the same databases as long as the thread setting
  // and the standalone flag do not change between the two calls.
  if (!takesDbLock(domain)) return 0;
  return unlockFile(dbpath(lockPath(domain->root)));
}

}  // namespace tallro
