/*
 * Finds which instances of a repeating item fall on times when its invitees are busy. The core
 * check shifts a duplicate of the item to the wanted start, walks the instances in list order and
 * fetches, for each record of the copy chain, the items that overlap the instance. Two entry
 * points use it: a yes or no answer without a report, and a full pass that first narrows the
 * invitees and then gives a dated text. Results are 1 for no conflict, 0 for a conflict and -1 for
 * a failed fetch.
 */
#include "store/series_conflicts.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "directory/busy_users.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/hooks.h"
#include "runtime/local_clock.h"
#include "runtime/message_catalogues.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/date_texts.h"
#include "store/item_fetch.h"
#include "store/item_series.h"
#include "store/item_text_records.h"
#include "store/repeat_rule.h"
#include "store/user_sets.h"

namespace tallro {
namespace {

bool repeats(const Event* item) {
  return item->repeat.type > REPEAT_NONE && item->repeat.type <= REPEAT_YEARLY;
}

// The date of an instance as the report names it ("January 5, 1998", or
// "5 January, 1998" where the day comes first).
std::string instanceDate(std::int32_t t) {
  int year = 0;
  int month = 0;
  int day = 0;
  TimeToDate(&t, &year, &month, &day);
  return DateText(year, month, day);
}

// The invitees of `record` who are busy with the fetched item: invited to
// it, less those who declined it or dropped out without having accepted.
void addBusyUsers(UserSet* busy, const Event* record, Event* fetched) {
  // With record invitees {1,2,3}, copy invitees {2,3,4}, declined {2,3} and accepted {3}, away
  // shrinks to {2} and only 3 is added to busy.
  const Event* copy = evfinddbcopy(fetched, curdbdom());
  if (copy == nullptr) copy = fetched;
  UserSet users = record->invitees;
  andbits(&users, &copy->invitees);
  UserSet away = copy->declined;
  orbits(&away, &copy->uninterested);
  andnotbits(&away, &copy->accepted);
  andnotbits(&users, &away);
  orbits(busy, &users);
}

// The record's invitees who ask for conflict checks by `user` in domain `d`
// and have neither declined nor dropped out.
void narrowToChecked(Event* record, dbdom* d, std::int32_t user) {
  const UserSet checked = conflictCheckedInvitees(user, record, d, GetDomainAllUsers(d));
  copybits(&record->invitees, &checked);
}

}  // namespace

int checkSeriesConflicts(Event* item, std::int32_t start, std::string* report, ItemList* instances,
                         int mode) {
  // An item that is null, does not repeat or has no start counts as free, and the report is left
  // untouched.
  if (item == nullptr || !repeats(item) || item->start.seconds == TIME_UNSET) return 1;
  if (report != nullptr) *report = "\n";
  std::unique_ptr<Event> working = evdup(item);
  // The subtraction is done in 64 bits, so two distant 32-bit times cannot overflow it.
  shiftItemTimes(working.get(), static_cast<std::int64_t>(start) - item->start.seconds, 1);
  ItemList expanded;
  ItemList* list = instances;
  if (list == nullptr) {
    expandSeries(&expanded, working.get(), nullptr, 1, TodayMidnight());
    list = &expanded;
  }
  // With no series end set, the series runs to the end of its default span.
  const std::int32_t last = seriesEnd(working.get());
  const std::int32_t owner = evowner(item);
  bool busyFound = false;
  for (Event* instance = list->first(); instance != nullptr;) {
    Event* following = list->next(instance);
    // Stopping here relies on instances in ascending start order; one that starts exactly at the
    // series end is still checked.
    if (instance->start.seconds > last) break;
    // An instance that ends exactly at the new start is skipped too.
    if (instance->end.seconds <= working->start.seconds) {
      instance = following;
      continue;
    }
    TimeRange span;
    span.start = instance->start;
    span.end = instance->end;
    bool lined = false;
    for (Event* record = working.get(); record != nullptr; record = record->nextCopy.get()) {
      if (countbits(&record->invitees) == 0) continue;
      CurrentDomainScope scope(record->database.empty() ? nullptr : finddbdom(record->database));
      FetchedItems fetched = fetchSeriesItems(&record->invitees, span, instance->type);
      if (!fetched.fetched()) return -1;
      // Without a report the first fetched item settles it: neither mode nor declined invitations
      // are looked at.
      if (report == nullptr) {
        if (!fetched.items->empty()) return 0;
        continue;
      }
      UserSet busy;
      for (Event* x = fetched.items->first(); x != nullptr; x = fetched.items->next(x)) {
        // Mode 2 passes over items with this item's creation time and owner, so the series does
        // not conflict with itself.
        if (mode == 2 && x->created == item->created && evowner(x) == owner) continue;
        addBusyUsers(&busy, record, x);
      }
      if (countbits(&busy) == 0) continue;
      *report += instanceDate(instance->start.seconds) + " : (" + userSetText("", &busy, 0) + ")\n";
      lined = true;
    }
    // Freed only after the whole chain, because later records still read the instance; a caller's
    // list thus loses its busy instances.
    if (lined) {
      busyFound = true;
      evfree(instance);
    }
    instance = following;
  }
  return busyFound ? 0 : 1;
}

int seriesIsFree(Event* item, std::int32_t start) {
  // A failed fetch (-1) also counts as not free.
  return checkSeriesConflicts(item, start, nullptr, nullptr, 1) == 1 ? 1 : 0;
}

int seriesConflicts(Event* item, ItemList* instances, int mode, std::string* report) {
  if (item == nullptr || item->type != ITEM_EVENT || !repeats(item) || instances == nullptr)
    return 1;
  // Narrowing overwrites the invitees, so it is done on a duplicate.
  std::unique_ptr<Event> copy = evdup(item);
  const std::int32_t user = GetEffectiveUser();
  for (Event* record = copy.get(); record != nullptr; record = record->nextCopy.get()) {
    dbdom* d = record->database.empty() ? nullptr : finddbdom(record->database);
    narrowToChecked(record, d != nullptr ? d : maindbdom(), user);
  }
  const std::int32_t start =
      item->seriesStart != TIME_UNSET ? item->seriesStart : item->start.seconds;
  std::string text;
  const int result = checkSeriesConflicts(copy.get(), start, &text, instances, mode);
  // On 1 or -1 the caller's report keeps its old text.
  if (result == 0 && report != nullptr) *report = std::move(text);
  return result;
}

}  // namespace tallro
