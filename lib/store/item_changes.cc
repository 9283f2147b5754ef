#include "store/item_changes.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "directory/alarms.h"
#include "runtime/clock.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/thread_layer.h"
#include "store/change_marks.h"
#include "store/change_takeback.h"
#include "store/completions.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_checks.h"
#include "store/item_compare.h"
#include "store/item_text_records.h"
#include "store/lock_files.h"
#include "store/name_tables.h"
#include "store/popup_note_rights.h"
#include "store/remote_calls.h"
#include "store/repeat_rule.h"
#include "store/standalone_copy.h"
#include "store/todo_cache_carry.h"
#include "store/user_sets.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"

namespace tallro {

namespace {

std::int32_t now() { return static_cast<std::int32_t>(clockNow()); }

bool rangeUnset(const TimeRange& range) {
  return range.start.seconds == TIME_UNSET || range.end.seconds == TIME_UNSET;
}

// The week-file walk takes the end as exclusive; an item of no length still
// lies in the week of its start.
TimeRange walkRange(TimeRange range) {
  if (range.end.seconds <= range.start.seconds) range.end.seconds = range.start.seconds + 1;
  return range;
}

// A chain's place in the order of a week file: by start, then end.
using WeekOrderKey = std::pair<std::int32_t, std::int32_t>;
WeekOrderKey weekOrderKey(const Event* chain) { return {chain->start.seconds, chain->end.seconds}; }

// Whether insertItems places the item: not with an unset time, nor when it
// does not end after it starts. The week files never keep such an item, and
// in a cached week it would only make the written text look short to the
// shrink guard.
bool placed(const Event* item) {
  return item->start.seconds != TIME_UNSET && item->end.seconds != TIME_UNSET &&
         item->end.seconds > item->start.seconds;
}

// The range of the weeks that insertItems puts the list's items into, which
// must all be read before: a week left out would be written holding only the
// new items. Unset when it places none.
TimeRange insertionRange(const ItemList* list) {
  TimeRange range;
  range.start.seconds = TIME_UNSET;
  range.end.seconds = TIME_UNSET;
  if (list == nullptr) return range;
  for (const Event* e = list->first(); e != nullptr; e = list->next(e)) {
    if (!placed(e)) continue;
    if (range.start.seconds == TIME_UNSET) {
      range.start = e->start;
      range.end = e->start;
      range.end.seconds = e->end.seconds;
    }
    range.start.seconds = std::min(range.start.seconds, e->start.seconds);
    range.end.seconds = std::max(range.end.seconds, e->end.seconds);
  }
  return range;
}

// From the earliest start to the latest end of the list's items whose times
// are both set; unset when there is none.
TimeRange removalRange(const ItemList* list) {
  TimeRange range;
  range.start.seconds = TIME_UNSET;
  range.end.seconds = TIME_UNSET;
  for (const Event* e = list->first(); e != nullptr; e = list->next(e)) {
    if (e->start.seconds == TIME_UNSET || e->end.seconds == TIME_UNSET) continue;
    if (range.start.seconds == TIME_UNSET) {
      range.start = e->start;
      range.end = e->start;
      range.end.seconds = e->end.seconds;
    }
    range.start.seconds = std::min(range.start.seconds, e->start.seconds);
    range.end.seconds = std::max(range.end.seconds, e->end.seconds);
  }
  return range;
}

// Calls `visit` with every week file an added item goes into, under its item
// lock for writing and after its restore from a sav copy, until a call
// answers false; false then.
template <typename Visit>
bool forEachInsertionWeek(dbdom* d, const ItemList* added, Visit visit) {
  dbd* directory = nullptr;
  dbf* file = nullptr;
  for (Event* item = added->first(); item != nullptr; item = added->next(item)) {
    if (!placed(item)) continue;
    const std::int32_t last = weekOfTime(item->end.seconds - 1);  // the end is exclusive
    for (std::int32_t week = weekOfTime(item->start.seconds); week <= last; ++week) {
      directory = findHalfYear(d, halfYearOfWeek(week), directory);
      file = findWeekFile(directory, week, file);
      lockIfAny(file->itemLock.get(), true);
      restoreFromSav(file);
      const bool more = visit(item, file);
      unlockIfAny(file->itemLock.get());
      if (!more) return false;
    }
  }
  return true;
}

// 0 when every week file the added items go into holds what is on disk; else
// -1, logged: a file written from a week never read would lose its items.
int checkInsertionWeeks(dbdom* d, const ItemList* added) {
  if (added == nullptr) return 0;
  const bool read = forEachInsertionWeek(d, added, [](const Event*, dbf* file) {
    if (weekFileWasRead(file)) return true;
    logwarning("insertItems: %s was not read from disk, change refused", file->path.c_str());
    return false;
  });
  return read ? 0 : -1;
}

// 0 when the week files can keep every added item that insertItems places;
// else -1, logged. The writer leaves out a chain that evvalid refuses (no
// owner, or more than one, no invitees...): stored in the cache, it would
// vanish at the next write, and take the shrink guard's refusal of the whole
// week with it.
int checkAddedValid(const ItemList* added) {
  if (added == nullptr) return 0;
  for (const Event* item = added->first(); item != nullptr; item = added->next(item)) {
    if (!placed(item) || evvalid(item)) continue;
    logwarning("applyChanges: item '%s' cannot be stored (owner or invitees), change refused",
               item->title.c_str());
    return -1;
  }
  return 0;
}

void setPropagate(dbdom* domain) {
  RwLock* lock = domain->locks[PROPAGATE_LOCK].get();
  lockIfAny(lock, true);
  domain->propagate = 1;
  unlockIfAny(lock);
}

bool unlistedRow(const dbdom* d, std::int32_t row);
void dropUnlisted(const dbdom* d, UserSet* set);

// The invitees a removal compares: in the main database without the rows no
// client can name (unlistedRow), which a client that read the item in the
// names form could not send.
const UserSet& comparedInvitees(const dbdom* d, const Event* chain, UserSet* scratch) {
  if (d == nullptr || d != maindbdom() || d->allUsers == nullptr ||
      containsbits(d->allUsers.get(), &chain->invitees))
    return chain->invitees;
  *scratch = chain->invitees;
  dropUnlisted(d, scratch);
  return *scratch;
}

// Whether the cached chain is the one `item` asks to remove; in database `d`
// (the file's) also when the two differ only in invitees no client can name.
bool matchesRemoval(const dbdom* d, const Event* cached, const Event* item, int mode) {
  if (eviddiffer(cached, item) != 0 || evowner(cached) != evowner(item)) return false;
  if (sameRemovedItem(cached, item, mode)) return true;
  if (cached->title != item->title || cached->start.seconds != item->start.seconds ||
      cached->end.seconds != item->end.seconds)
    return false;
  UserSet cachedScratch, itemScratch;
  return !diffbits(&comparedInvitees(d, cached, &cachedScratch),
                   &comparedInvitees(d, item, &itemScratch));
}

// What matchesRemoval compares, as one hash: a chain can be the one an item
// asks to remove only when the two hash alike.
std::size_t removalHash(const dbdom* d, const Event* chain, int mode) {
  std::size_t hash = 0;
  auto mix = [&hash](std::size_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  mix(static_cast<std::uint32_t>(chain->id));
  mix(chain->type);
  mix(static_cast<std::uint32_t>(chain->created));
  mix(static_cast<std::uint32_t>(evowner(chain)));
  if (mode == CHANGE_LINKED) return hash;
  mix(std::hash<std::string>{}(chain->title));
  mix(static_cast<std::uint32_t>(chain->start.seconds));
  mix(static_cast<std::uint32_t>(chain->end.seconds));
  // The members, whatever the capacity: trailing empty words do not count.
  UserSet scratch;
  const UserSet& invitees = comparedInvitees(d, chain, &scratch);
  std::size_t used = invitees.wordCount();
  while (used > 0 && invitees.word(used - 1) == 0) --used;
  for (std::size_t i = 0; i < used; ++i) mix(invitees.word(i));
  return hash;
}

// The chains of the file that removeFromWeekFile takes for `removed`: for
// each item to remove, the first chain not taken yet that matchesRemoval
// accepts. The file's chains are grouped by what a removal compares, each
// group in file order with the place of its first chain not taken yet: an
// item to remove looks only at the chains it may take, and usually takes the
// first.
std::vector<Event*> chainsRemovedFrom(dbf* file, const ItemList* removed, int mode) {
  struct Group {
    std::vector<Event*> chains;
    std::size_t untaken = 0;
  };
  const dbdom* d = file->directory != nullptr ? file->directory->database : nullptr;
  std::unordered_map<std::size_t, Group> groups;
  for (Event* c = file->first(); c != nullptr; c = file->following(c))
    groups[removalHash(d, c, mode)].chains.push_back(c);
  std::vector<Event*> found;
  std::unordered_set<const Event*> taken;
  for (const Event* r = removed->first(); r != nullptr; r = removed->next(r)) {
    const auto group = groups.find(removalHash(d, r, mode));
    if (group == groups.end()) continue;
    Group& g = group->second;
    for (std::size_t i = g.untaken; i < g.chains.size(); ++i) {
      Event* c = g.chains[i];
      if (taken.count(c) != 0 || !matchesRemoval(d, c, r, mode)) continue;
      found.push_back(c);
      taken.insert(c);
      while (g.untaken < g.chains.size() && taken.count(g.chains[g.untaken]) != 0) ++g.untaken;
      break;
    }
  }
  return found;
}

// Whether `a` would stand in a week file beside `b` as a second chain of one
// item: of one identity (eviddiffer), which insertIntoWeekFile takes for the
// same item and may leave out, or of one item key (sameItemKey), of which the
// to-do carry keeps only the first; and not the very same item again.
bool twinChains(const Event* a, const Event* b) {
  return (eviddiffer(a, b) == 0 || sameItemKey(a, b)) && !sameStoredChains(a, b);
}

// 0 when no added item would stand in a week file beside a twin (twinChains)
// that the change leaves there or adds too; else -1, logged. Either would not
// be served as it was answered: left out at once, or dropped at the next
// start. Checked before anything is removed, against what the removal leaves.
int checkNoTwins(dbdom* d, const ItemList* added, const ItemList* removed, int mode) {
  if (added == nullptr) return 0;
  // The weeks removeItems walks: only there does the removal take chains.
  std::int32_t firstRemoved = 0, lastRemoved = -1;
  if (removed != nullptr && !removed->empty()) {
    const TimeRange range = removalRange(removed);
    if (!rangeUnset(range)) {
      const TimeRange walked = walkRange(range);
      firstRemoved = weekOfTime(walked.start.seconds);
      lastRemoved = weekOfTime(walked.end.seconds - 1);
    }
  }
  std::vector<std::pair<dbf*, std::vector<const Event*>>> weeks;
  std::unordered_map<dbf*, std::size_t> weekOf;
  forEachInsertionWeek(d, added, [&](const Event* item, dbf* file) {
    const auto [at, fresh] = weekOf.emplace(file, weeks.size());
    if (fresh) weeks.emplace_back(file, std::vector<const Event*>());
    weeks[at->second].second.push_back(item);
    return true;
  });
  for (auto& [file, items] : weeks) {
    lockIfAny(file->itemLock.get(), false);
    std::unordered_set<const Event*> leaving;
    if (file->index >= firstRemoved && file->index <= lastRemoved) {
      for (const Event* c : chainsRemovedFrom(file, removed, mode)) leaving.insert(c);
    }
    // Both kinds of twin share the id.
    std::unordered_multimap<std::int32_t, const Event*> staying;
    for (const Event* c = file->first(); c != nullptr; c = file->following(c))
      if (leaving.count(c) == 0) staying.emplace(c->id, c);
    const Event* twin = nullptr;
    const Event* item = nullptr;
    for (const Event* a : items) {
      const auto [from, to] = staying.equal_range(a->id);
      for (auto it = from; it != to && twin == nullptr; ++it)
        if (twinChains(a, it->second)) twin = it->second;
      if (twin != nullptr) {
        item = a;
        break;
      }
      // The next added items meet this one too.
      staying.emplace(a->id, a);
    }
    unlockIfAny(file->itemLock.get());
    if (twin != nullptr) {
      logwarning(
          "applyChanges: item %d '%s' would stand twice in %s (at 0x%x and 0x%x), change refused",
          static_cast<int>(item->id), item->title.c_str(), file->path.c_str(),
          static_cast<std::uint32_t>(twin->start.seconds),
          static_cast<std::uint32_t>(item->start.seconds));
      return -1;
    }
  }
  return 0;
}

// The copies of a chain share the first record's creation and change times.
void stampChain(Event* item, std::int32_t t, bool onlyUnset) {
  if (!onlyUnset || item->created == 0) item->created = t;
  if (!onlyUnset || item->modified == 0) item->modified = t;
  for (Event* record = item->nextCopy.get(); record != nullptr; record = record->nextCopy.get()) {
    record->created = item->created;
    record->modified = item->modified;
  }
}

// A row of the main database's name table that is no user and no group: a
// name its stored items hold whom the users list marks '-' or lacks. No
// client can name him: one that reads items in the names form leaves him out.
bool unlistedRow(const dbdom* d, std::int32_t row) {
  if (row < 0 || row == OWNER_ALL || d == nullptr || d != maindbdom()) return false;
  if (testbit(d->allUsers.get(), row) || testbit(d->groupNames.get(), row)) return false;
  const char* name = usernamebyid(row);
  return name != nullptr && storeduserid(name) == row;
}

void dropUnlisted(const dbdom* d, UserSet* set) {
  std::vector<int> rows;
  set->forEachMember([&](int m) {
    if (unlistedRow(d, m)) rows.push_back(m);
  });
  for (int m : rows) clearbit(set, m);
}

void keepUnlisted(const dbdom* d, UserSet* into, const UserSet& stored) {
  stored.forEachMember([&](int m) {
    if (unlistedRow(d, m)) setbit(into, m);
  });
}

// The sets of a main-database record that a client may send back without
// those members.
constexpr UserSet Event::*kNamedSets[] = {&Event::invitees, &Event::readers, &Event::changers,
                                          &Event::seen, &Event::extraSet};

// The stored chain as such a client reads it: its owner and members whom no
// client can name left out.
std::unique_ptr<Event> asClientsRead(const dbdom* d, const Event* stored) {
  std::unique_ptr<Event> read = evdup(stored);
  for (Event* e = read.get(); e != nullptr; e = e->nextCopy.get()) {
    if (!e->database.empty()) continue;
    if (unlistedRow(d, e->owner)) e->owner = -1;
    for (UserSet Event::*set : kNamedSets) dropUnlisted(d, &(e->*set));
  }
  return read;
}

// The cached chain `oldItem` stands for when it was read without some of the
// members no client can name; null when there is none.
Event* findReadWithoutUnlisted(const dbdom* d, const ItemList* cached, const Event* oldItem) {
  if (cached == nullptr) return nullptr;
  const std::unique_ptr<Event> sent = asClientsRead(d, oldItem);
  for (Event* item = cached->first(); item != nullptr; item = cached->next(item)) {
    if (item->id != oldItem->id) continue;
    if (!evdiffer(asClientsRead(d, item).get(), sent.get())) return item;
  }
  return nullptr;
}

// The new version keeps what the stored one holds of those members: no
// client's change takes them out.
void carryUnlisted(const dbdom* d, Event* newItem, const Event* stored) {
  if (newItem->owner == -1 && unlistedRow(d, stored->owner)) newItem->owner = stored->owner;
  for (UserSet Event::*set : kNamedSets) keepUnlisted(d, &(newItem->*set), stored->*set);
  for (PopupEntry& entry : newItem->popups) {
    for (const PopupEntry& old : stored->popups) {
      if (old.name != entry.name) continue;
      keepUnlisted(d, &entry.recipients, old.recipients);
      keepUnlisted(d, &entry.seen, old.seen);
    }
  }
}

// A change sent as lists of removed and added items (a series edit) by such
// a client: each added item keeps what the stored chain it replaces holds of
// those members, and their answers while its times stay. The chains the
// removal takes and the added items of one identity pair up in the order of
// their starts when there are as many of each (a series renamed or moved as
// a whole), else only at the same start.
void carryUnlistedInto(dbdom* d, ItemList* added, const ItemList* removed, int mode) {
  if (added == nullptr || removed == nullptr || removed->empty() || d != maindbdom()) return;
  const TimeRange range = removalRange(removed);
  if (rangeUnset(range)) return;
  const TimeRange walked = walkRange(range);
  struct Pairs {
    std::vector<const Event*> stored;
    std::vector<Event*> sent;
  };
  std::unordered_map<ItemIdentity, Pairs, ItemIdentityHash> byIdentity;
  walkWeekFiles(
      d, &walked,
      [&](dbf* file) {
        for (const Event* c : chainsRemovedFrom(file, removed, mode))
          byIdentity[identityOf(c)].stored.push_back(c);
        return 0;
      },
      0);
  for (Event* a = added->first(); a != nullptr; a = added->next(a)) {
    const auto found = byIdentity.find(identityOf(a));
    if (found != byIdentity.end()) found->second.sent.push_back(a);
  }
  auto byStart = [](const Event* x, const Event* y) { return x->start.seconds < y->start.seconds; };
  for (auto& [identity, pairs] : byIdentity) {
    std::stable_sort(pairs.stored.begin(), pairs.stored.end(), byStart);
    std::stable_sort(pairs.sent.begin(), pairs.sent.end(), byStart);
    const bool inOrder = pairs.stored.size() == pairs.sent.size();
    for (std::size_t i = 0; i < pairs.sent.size(); ++i) {
      Event* a = pairs.sent[i];
      const Event* stored = inOrder ? pairs.stored[i] : nullptr;
      for (std::size_t j = 0; !inOrder && j < pairs.stored.size(); ++j)
        if (pairs.stored[j]->start.seconds == a->start.seconds) stored = pairs.stored[j];
      if (stored == nullptr) continue;
      carryUnlisted(d, a, stored);
      if (a->start.seconds != stored->start.seconds || a->end.seconds != stored->end.seconds)
        continue;
      keepUnlisted(d, &a->accepted, stored->accepted);
      keepUnlisted(d, &a->declined, stored->declined);
      keepUnlisted(d, &a->uninterested, stored->uninterested);
    }
  }
}

// Where rows that are nobody (isListedUserRow: a user taken out, a group)
// stand in a chain's records whose names are `d`'s, as (place, row): place
// kInItem for every one, and the place of each record of his own besides
// (owner, answers, seen marks, alarms, completions, classes). Who is invited,
// reads, changes or is sent a note stays where others put him.
using NobodyPlaces = std::set<std::pair<int, std::int32_t>>;
constexpr int kInItem = -1;

void addNobodyPlaces(const dbdom* d, const Event* chain, NobodyPlaces* places) {
  for (const Event* e = chain; e != nullptr; e = e->nextCopy.get()) {
    // A record naming a database the site lacks (or, without db/domains,
    // its own) is read with the main database's names: its rows are `d`'s.
    if (!e->database.empty()) {
      const dbdom* named = finddbdom(e->database);
      if (named != nullptr && named != d) continue;
    }
    int place = kInItem;
    const auto row = [&](std::int32_t r) {
      if (r < 0 || r == OWNER_ALL || isListedUserRow(d, r)) return;
      places->emplace(kInItem, r);
      places->emplace(place, r);
    };
    const auto members = [&](const UserSet& set) { set.forEachMember(row); };
    for (const UserSet* set : {&e->invitees, &e->readers, &e->changers, &e->extraSet})
      members(*set);
    for (const PopupEntry& popup : e->popups)
      if (!popup.name.empty()) members(popup.recipients);
    place = 0;
    row(e->owner);
    for (const UserSet* set : {&e->accepted, &e->declined, &e->uninterested, &e->seen}) {
      ++place;
      members(*set);
    }
    ++place;
    for (const PopupEntry& popup : e->popups)
      if (!popup.name.empty()) members(popup.seen);
    ++place;
    for (const AlarmEntry& alarm : e->alarms) row(alarm.user);
    ++place;
    for (const TodoCompletion& completion : e->completions) row(completion.user);
    ++place;
    for (const ClassEntry& entry : e->classes) members(entry.users);
  }
}

// The first (place, row) of `wanted` that `held` lacks; none when every one is held.
std::optional<std::pair<int, std::int32_t>> firstUnheld(const NobodyPlaces& wanted,
                                                        const NobodyPlaces& held) {
  for (const auto& place : wanted)
    if (held.count(place) == 0) return place;
  return std::nullopt;
}

// An instance of a series.
bool repeats(const Event* chain) {
  return chain->repeat.type > REPEAT_NONE && chain->repeat.type <= REPEAT_YEARLY;
}

// Whether `added` is a further instance of the series `sibling` belongs to, as
// the series' generation makes it: its title, owner, rule and range, and a
// start within that range where it has one.
bool sameSeriesAs(const Event* added, const Event* sibling) {
  if (added->title != sibling->title || added->owner != sibling->owner ||
      sameRepeat(&added->repeat, &sibling->repeat) == 0 ||
      added->seriesStart != sibling->seriesStart || added->seriesEnd != sibling->seriesEnd)
    return false;
  return added->seriesStart == TIME_UNSET || added->seriesEnd == TIME_UNSET ||
         (added->start.seconds >= added->seriesStart && added->start.seconds <= added->seriesEnd);
}

// 0 when a client's change puts a row that is nobody only into an item the
// chains it removes hold him in, and a record of his own only where they hold
// it: a user taken out keeps his places through every change, and nothing new
// is made for him (an item he owns, an invitation, an answer, an alarm). Else
// -1, logged. An added item is matched with the removed chains of its
// identity, so that a removed item he is in makes no other item for him; a
// repeating one of an identity the change does not remove, with the removed
// instances of its series that the change puts back (a lengthened series adds
// instances of ids of their own): those of its type and creation time,
// repeating, whose added version it is one more instance of (sameSeriesAs).
// Neither the creation time alone nor another series of it makes a new item
// for him. The server's own changes (to-do carry, forced and linked removals)
// are not looked at.
int checkNothingNewForNobody(dbdom* d, const ItemList* added, const ItemList* removed, int mode) {
  if (added == nullptr || d != maindbdom() || (mode < 0 && mode != CHANGE_PLAIN)) return 0;
  std::vector<std::pair<const Event*, NobodyPlaces>> wanted;
  for (const Event* a = added->first(); a != nullptr; a = added->next(a)) {
    NobodyPlaces places;
    addNobodyPlaces(d, a, &places);
    if (!places.empty()) wanted.emplace_back(a, std::move(places));
  }
  if (wanted.empty()) return 0;
  using SeriesKey = std::pair<std::uint16_t, std::int32_t>;
  std::unordered_map<ItemIdentity, NobodyPlaces, ItemIdentityHash> heldByItem;
  std::unordered_set<ItemIdentity, ItemIdentityHash> removedInstances;
  const TimeRange range = removed != nullptr ? removalRange(removed) : TimeRange{};
  if (removed != nullptr && !removed->empty() && !rangeUnset(range)) {
    const TimeRange walked = walkRange(range);
    walkWeekFiles(
        d, &walked,
        [&](dbf* file) {
          for (const Event* c : chainsRemovedFrom(file, removed, mode)) {
            addNobodyPlaces(d, c, &heldByItem[identityOf(c)]);
            if (repeats(c)) removedInstances.insert(identityOf(c));
          }
          return 0;
        },
        0);
  }
  // The added instances that replace a removed instance of their series.
  std::multimap<SeriesKey, const Event*> putBack;
  for (const Event* a = added->first(); a != nullptr; a = added->next(a))
    if (repeats(a) && removedInstances.count(identityOf(a)) != 0)
      putBack.emplace(SeriesKey{a->type, a->created}, a);
  const NobodyPlaces none;
  NobodyPlaces ofSeries;
  for (const auto& [item, places] : wanted) {
    const NobodyPlaces* held = &none;
    if (const auto same = heldByItem.find(identityOf(item)); same != heldByItem.end()) {
      held = &same->second;
    } else if (repeats(item)) {
      ofSeries.clear();
      const auto [from, to] = putBack.equal_range(SeriesKey{item->type, item->created});
      for (auto it = from; it != to; ++it) {
        if (!sameSeriesAs(item, it->second)) continue;
        const NobodyPlaces& instance = heldByItem[identityOf(it->second)];
        ofSeries.insert(instance.begin(), instance.end());
      }
      held = &ofSeries;
    }
    if (const auto unheld = firstUnheld(places, *held)) {
      writableUserRow(d, unheld->second, "applyChanges: an item");
      return -1;
    }
  }
  return 0;
}

}  // namespace

std::int32_t nobodyPutAnew(const dbdom* d, const Event* chain, const Event* stored) {
  if (chain == nullptr || d == nullptr || d != maindbdom()) return -1;
  NobodyPlaces wanted;
  addNobodyPlaces(d, chain, &wanted);
  if (wanted.empty()) return -1;
  NobodyPlaces held;
  if (stored != nullptr) addNobodyPlaces(d, stored, &held);
  const auto unheld = firstUnheld(wanted, held);
  return unheld ? unheld->second : -1;
}

void itemListRange(TimeRange* range, const ItemList* list) {
  *range = TimeRange{};
  range->start.seconds = TIME_UNSET;
  range->end.seconds = TIME_UNSET;
  if (list == nullptr || list->empty()) return;
  const Event* first = list->first();
  std::int32_t start = first->start.seconds;
  std::int32_t end = first->end.seconds;
  for (const Event* e = first; e != nullptr; e = list->next(e)) {
    start = std::min(start, e->start.seconds);
    end = std::max(end, e->end.seconds);
  }
  range->start = first->start;
  range->start.seconds = start;
  range->end = first->start;
  range->end.seconds = end;
}

void markWeekFileChanged(TouchedFiles* touched, dbf* file) {
  keepWeekBeforeChange(file);
  markDirty(nullptr, file);
  if (touched != nullptr && std::find(touched->begin(), touched->end(), file) == touched->end())
    touched->push_back(file);
}

int sameRemovedItem(const Event* cached, const Event* item, int mode) {
  if (mode == CHANGE_LINKED) return 1;
  return cached->title == item->title && cached->start.seconds == item->start.seconds &&
         cached->end.seconds == item->end.seconds && !diffbits(&cached->invitees, &item->invitees);
}

int removeFromWeekFile(dbf* file, TouchedFiles* touched, ItemList* removed, int mode, int dryRun) {
  const std::vector<Event*> found = chainsRemovedFrom(file, removed, mode);
  if (!dryRun && !found.empty()) {
    markWeekFileChanged(touched, file);
    for (Event* c : found) accountRecordSize(file, c, 1);
    weekFileFreeAll(file, found);
  }
  return static_cast<int>(found.size());
}

int removeItems(dbdom* d, TouchedFiles* touched, ItemList* removed, int mode) {
  const int n = evlistlen(removed);
  if (n == 0) return 0;
  // An item with an unset time is in no week file: it is not found, and it
  // must not make the range unset, which would walk no week at all.
  TimeRange range = removalRange(removed);
  const bool walked = !rangeUnset(range);
  if (walked) range = walkRange(range);
  // Match first: a refused removal must leave every file as it was, or the
  // next flush would drop items the change never replaced.
  int unread = 0;  // weeks whose file could not be read
  auto remove = [&](int dryRun) {
    return walkWeekFiles(
        d, &range,
        [&](dbf* file) {
          if (file->unread) ++unread;
          return removeFromWeekFile(file, touched, removed, mode, dryRun);
        },
        0);
  };
  const int found = walked ? remove(1) : 0;
  // Such a week may hold what is to be removed: not even a forced removal
  // can tell, and the version replacing it would stand beside it.
  if (unread != 0) return -1;
  const int missing = n - found;
  if (mode != CHANGE_FORCED && missing >= 1 && missing * 100 / n >= 26) return -1;
  if (walked) remove(0);
  return 0;
}

int insertIntoWeekFile(dbf* file, std::unique_ptr<Event> chain) {
  std::vector<std::unique_ptr<Event>> one;
  one.push_back(std::move(chain));
  return insertIntoWeekFile(file, std::move(one));
}

int insertIntoWeekFile(dbf* file, std::vector<std::unique_ptr<Event>> chains) {
  // A chain goes before the first chain whose key is not below its own: the
  // first whose running greatest key is not below it, found by a binary
  // search however the file is ordered. A chain linked here goes into the gap
  // before that held chain, where it is followed by the greater chains linked
  // into the same gap: the running greatest keys of the held chains stay.
  std::vector<Event*> held;
  std::vector<WeekOrderKey> greatest;
  for (Event* c = file->first(); c != nullptr; c = file->following(c)) {
    held.push_back(c);
    greatest.push_back(greatest.empty() ? weekOrderKey(c)
                                        : std::max(greatest.back(), weekOrderKey(c)));
  }
  // The chains linked here by gap, then key; of equal keys the later one
  // first, as each goes before those already there.
  struct Place {
    std::size_t gap;
    WeekOrderKey key;
    std::int64_t lateFirst;
    auto operator<=>(const Place&) const = default;
  };
  std::map<Place, Event*> linked;
  std::vector<WeekFilePlacement> placements;
  for (std::unique_ptr<Event>& chain : chains) {
    const WeekOrderKey key = weekOrderKey(chain.get());
    const std::size_t gap = static_cast<std::size_t>(
        std::lower_bound(greatest.begin(), greatest.end(), key) - greatest.begin());
    const auto next = linked.lower_bound(Place{gap, key, INT64_MIN});
    Event* stop = nullptr;
    if (next != linked.end() && next->first.gap == gap)
      stop = next->second;
    else if (gap < held.size())
      stop = held[gap];
    // At the end, the chain is compared with the last one.
    const Event* there = stop;
    if (there == nullptr && !linked.empty() && linked.rbegin()->first.gap == held.size())
      there = linked.rbegin()->second;
    else if (there == nullptr && !held.empty())
      there = held.back();
    if (there != nullptr && eviddiffer(there, chain.get()) == 0) continue;  // freed with `chains`
    accountRecordSize(file, chain.get(), 0);
    linked.emplace(Place{gap, key, -static_cast<std::int64_t>(placements.size())}, chain.get());
    placements.emplace_back(std::move(chain), stop);
  }
  const int count = static_cast<int>(placements.size());
  weekFileInsertAll(file, std::move(placements));
  return count;
}

int insertItems(dbdom* d, TouchedFiles* touched, ItemList* added) {
  if (added == nullptr) return 0;
  if (checkInsertionWeeks(d, added) != 0) return -1;
  for (const Event* item = added->first(); item != nullptr; item = added->next(item)) {
    if (!placed(item))
      logwarning("insertItems: item '%s' has no time span, not stored", item->title.c_str());
  }
  // Each week file takes its items, in the order of the list, in one pass.
  std::vector<std::pair<dbf*, std::vector<std::unique_ptr<Event>>>> weeks;
  std::unordered_map<dbf*, std::size_t> weekOf;
  forEachInsertionWeek(d, added, [&](const Event* item, dbf* file) {
    const auto [at, fresh] = weekOf.emplace(file, weeks.size());
    if (fresh) {
      markWeekFileChanged(touched, file);
      weeks.emplace_back(file, std::vector<std::unique_ptr<Event>>());
    }
    weeks[at->second].second.push_back(evdup(item));
    return true;
  });
  for (auto& [file, chains] : weeks) {
    lockIfAny(file->itemLock.get(), true);
    insertIntoWeekFile(file, std::move(chains));
    unlockIfAny(file->itemLock.get());
  }
  return 0;
}

Event* findSameItem(const ItemList* list, const Event* chain) {
  if (list == nullptr) return nullptr;
  for (Event* e = list->first(); e != nullptr; e = list->next(e))
    if (eviddiffer(e, chain) == 0) return e;
  return nullptr;
}

SameItems::SameItems(const ItemList* list) {
  if (list == nullptr) return;
  for (Event* e = list->first(); e != nullptr; e = list->next(e)) first_.emplace(identityOf(e), e);
}

Event* SameItems::find(const Event* chain) const {
  const auto found = first_.find(identityOf(chain));
  return found != first_.end() ? found->second : nullptr;
}

std::size_t ItemIdentityHash::operator()(const ItemIdentity& key) const {
  std::uint64_t hash = static_cast<std::uint32_t>(key.id);
  hash = hash * 0x9e3779b97f4a7c15ULL ^ key.type;
  hash = hash * 0x9e3779b97f4a7c15ULL ^ static_cast<std::uint32_t>(key.created);
  return static_cast<std::size_t>(hash ^ (hash >> 29));
}

int hasChangedCopy(const Event* chain) {
  for (const Event* r = chain->nextCopy.get(); r != nullptr; r = r->nextCopy.get())
    if (r->changedElsewhere) return 1;
  return 0;
}

void markItemDomains(const Event* chain) {
  for (const Event* r = chain; r != nullptr; r = r->nextCopy.get()) {
    if (r->database.empty()) continue;
    dbdom* domain = finddbdom(r->database);
    if (domain != nullptr) setPropagate(domain);
  }
}

void markListDomains(const ItemList* list) {
  for (const Event* e = list->first(); e != nullptr; e = list->next(e)) {
    if (e->nextCopy != nullptr) {
      markItemDomains(e);
      return;
    }
  }
}

void markCrossDbChanges(int mode, const ItemList* added, const ItemList* removed) {
  if (mode == CHANGE_FORCED || mode == CHANGE_LINKED) return;
  if (added == nullptr && removed == nullptr) return;
  if (added == nullptr || removed == nullptr) {
    markListDomains(added != nullptr ? added : removed);
    return;
  }
  const SameItems same(removed);
  for (const Event* e = added->first(); e != nullptr; e = added->next(e)) {
    if (e->nextCopy == nullptr) continue;
    const Event* old = same.find(e);
    if (old != nullptr && (evchainsdiffer(e, old) || hasChangedCopy(e))) {
      markItemDomains(e);
      return;
    }
  }
}

int applyChanges(dbdom* d, ItemList* added, ItemList* removed, int mode) {
  std::unique_ptr<ItemList> built;
  if (isRemoteDom(d)) {
    if (added == nullptr) {
      built = collectChanged(d, removed);
    } else {
      evspreadlist(added);
    }
    ItemList* sent = added != nullptr ? added : built.get();
    int result = RemDbChange(d, sent, removed, built != nullptr ? 1 : 0);
    if (result == 0) d->changeStamp = now();
    return result;
  }

  if (d->standalone) {
    markStandaloneChanged(d);
    if (added != nullptr && d->mergeState == 0) markAllChanged(added);
    if (added == nullptr) {
      built = collectChanged(d, removed);
      added = built.get();
    }
  }

  if (added != nullptr && removed != nullptr) {
    if (mode != CHANGE_NO_CHECK) checkDbChange(added, removed);
    stampChanged(added, removed);
  }

  ItemList removedCopy;
  if (removed != nullptr) evcopylist(&removedCopy, removed);

  if (added != nullptr) {
    // Every week an item goes into, whatever the other items of the list: an
    // item without times or length must not narrow the range read.
    TimeRange range = insertionRange(added);
    if (!rangeUnset(range)) {
      lockForRead(d);
      loadWeekFiles(d, &range);
      unlockForRead(d);
    }
  }

  // A flush that is due runs before the write lock is taken: the week-file
  // walks below would start it under that lock, asking for it once more.
  runWriteBehind(d);
  // Written at once, the change is answered by what its write stored.
  const bool writtenAtOnce = d->writeDelay == 0 && !threadsEnabled();
  std::optional<ChangeTakeBack> takeBack;
  if (writtenAtOnce) takeBack.emplace(d);
  lockForWrite(d);
  TouchedFiles touched;
  // An addition that cannot go in is refused before anything is removed: a
  // replacement must not lose the old version without storing the new one.
  // The server's own unchecked changes (to-do carry) keep their items as given.
  int result = mode != CHANGE_NO_CHECK ? checkAddedValid(added) : 0;
  if (result == 0) result = checkInsertionWeeks(d, added);
  if (result == 0) result = checkNoTwins(d, added, &removedCopy, mode);
  if (result == 0) carryUnlistedInto(d, added, &removedCopy, mode);
  if (result == 0) result = checkNothingNewForNobody(d, added, &removedCopy, mode);
  if (result == 0) result = removeItems(d, &touched, &removedCopy, mode);
  if (result == 0) result = insertItems(d, &touched, added);
  if (result == 0) {
    linkWeekFiles(touched);
    d->lastChange = now();
    if (d->pendingSince == TIME_UNSET) d->pendingSince = d->lastChange;
  } else {
    result = -1;
    // A refused change leaves the files alone; should any have been touched
    // all the same, they are read again rather than kept half-changed.
    dropFailedFiles(d, touched, result, 0);
  }

  if (result == 0) {
    if (threadsEnabled()) markCrossDbChanges(mode, added, removed);
    // Written at once, a change its write did not store is taken back
    // (change_takeback.h).
    if (writtenAtOnce) {
      takeBack->noteDisk(touched);
      if (flushdb(d, 0) != 0 && takeBack->settle(touched) != 0) result = kChangeNotWritten;
    }
  }

  if (!iswritebehind(d)) {
    std::int32_t stamp = touchctime(activeStampPath(d->root));
    if (stamp != TIME_UNSET) {
      d->changeStamp = stamp;
      d->ownChangeStamp = stamp;
    }
  }

  unlockForWrite(d);
  // The router carries what the change marked for other databases.
  if (result == 0) notePendingCopies(d, mode, added, removed);
  runWriteBehind(d);
  return result;
}

int addItem(dbdom* d, Event* item) {
  stampChain(item, now(), d->standalone != 0);
  ItemList added;
  added.append(evdup(item));
  return applyChanges(d, &added, nullptr, CHANGE_PLAIN);
}

int addItems(dbdom* d, ItemList* list) {
  const std::int32_t t = now();
  for (Event* e = list->first(); e != nullptr; e = list->next(e))
    stampChain(e, t, d->standalone != 0);
  return applyChanges(d, list, nullptr, CHANGE_PLAIN);
}

int deleteItem(dbdom* d, const Event* item) {
  ItemList removed;
  removed.append(evdup(item));
  return applyChanges(d, nullptr, &removed, CHANGE_PLAIN);
}

int deleteItems(dbdom* d, ItemList* list) { return applyChanges(d, nullptr, list, CHANGE_PLAIN); }

int modifyItem(dbdom* d, Event* newItem, Event* oldItem, int user) {
  if (isRemoteDom(d)) {
    if (newItem != nullptr) evspreadchain(newItem);
    int result = RemDbChevent(d, newItem, oldItem, user);
    if (result == 0) d->changeStamp = now();
    return result;
  }

  std::unique_ptr<Event> readWithout;  // the stored version oldItem was read from
  if (newItem != nullptr && oldItem != nullptr && user >= 0) {
    const bool accepted = testbit(&newItem->accepted, user);
    const bool declined = testbit(&newItem->declined, user);
    const bool uninterested = testbit(&newItem->uninterested, user);
    runWriteBehind(d);  // not under the write lock, as in applyChanges
    lockForWrite(d);
    TimeRange range;
    range.start = oldItem->start;
    range.end = oldItem->end;
    range = walkRange(range);
    const UserSet* invitees = countbits(&oldItem->invitees) > 0 ? &oldItem->invitees : nullptr;
    std::unique_ptr<ItemList> cached = queryWeekFiles(d, &range, invitees, oldItem->type);
    const CurrentDomainScope scope(d);
    Event* found = evfindequal(cached.get(), oldItem);
    // A client that cannot name a user the list marks '-' or lacks sends the
    // item without him: the stored version is the one it read, and the
    // removal takes that one.
    if (found == nullptr && (found = findReadWithoutUnlisted(d, cached.get(), oldItem)) != nullptr)
      readWithout = evdup(found);
    std::unique_ptr<Event> stored = evdup(found);
    // The records below are taken from the stored version: one the client
    // puts in for nobody would be dropped, the change answered stored. It
    // is refused, as applyChanges refuses it.
    const std::int32_t nobody = stored != nullptr ? nobodyPutAnew(d, newItem, stored.get()) : -1;
    if (nobody >= 0) {
      unlockForWrite(d);
      writableUserRow(d, nobody, "modifyItem: an item");
      return -1;
    }
    if (stored != nullptr) {
      copybits(&newItem->accepted, &stored->accepted);
      copybits(&newItem->declined, &stored->declined);
      copybits(&newItem->uninterested, &stored->uninterested);
      struct Answer {
        UserSet* set;
        bool member;
      };
      for (const Answer& a :
           {Answer{&newItem->accepted, accepted}, Answer{&newItem->declined, declined},
            Answer{&newItem->uninterested, uninterested}}) {
        if (a.member)
          setbit(a.set, user);
        else
          clearbit(a.set, user);
      }
      if (copyUserAlarm(user, newItem, stored.get()) == 0) newItem->alarms = stored->alarms;
      carryCompletion(user, newItem, stored.get());
      carryPopupSeen(newItem, stored.get(), user);
      carryClass(user, newItem, stored.get());
      carryUnlisted(d, newItem, stored.get());
    }
    unlockForWrite(d);
  }

  ItemList added;
  ItemList removed;
  if (newItem != nullptr) added.append(evdup(newItem));
  if (oldItem != nullptr) removed.append(evdup(readWithout ? readWithout.get() : oldItem));
  return applyChanges(d, newItem != nullptr ? &added : nullptr,
                      oldItem != nullptr ? &removed : nullptr, user);
}

}  // namespace tallro
