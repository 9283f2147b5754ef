#include "store/item_fetch.h"

#include <new>
#include <utility>

#include "directory/item_rights.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/option_files.h"
#include "store/change_marks.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/item_changes.h"
#include "store/item_checks.h"
#include "store/item_compare.h"
#include "store/peer_features.h"
#include "store/popup_note_rights.h"
#include "store/remote_calls.h"
#include "store/todo_states.h"
#include "store/week_file_cache.h"

namespace tallro {

namespace {

constexpr std::int32_t kEventArrayStep = 512;
// A server that keeps asking for a repeat is given up after this many tries.
constexpr int kRepeatTries = 5;

// Stands for a failed remote fetch on a domain whose query cache holds the
// lists (the caller frees none); never holds an item.
ItemList& cachedEmptyList() {
  static ItemList* empty = new ItemList;
  return *empty;
}

// The caller frees a remote list only when no query cache holds it.
bool callerOwnsRemote(const dbdom* d) { return !querycacheon(d); }

// The list a fetch hands on for a remote answer: the answer's list, null to
// ask for a repeat, and an empty list for a failure.
ItemList* remoteList(dbdom* d, const RemoteAnswer<ItemList*>& answer) {
  if (answer.status == RemoteStatus::kRetry) return nullptr;
  if (answer.value != nullptr) return answer.value;
  if (callerOwnsRemote(d)) return new ItemList;
  return &cachedEmptyList();
}

// Takes an item off a collected list: freed when the list holds copies,
// unlinked when it holds the cache's records.
void dropCollected(Event* item, bool copies) {
  if (copies)
    evfree(item);
  else
    item->links.unlink();
}

// Collects the range into the shared result, or into a new list of copies.
ItemList* collect(dbdom* d, const TimeRange& span, const UserSet* users, int kind, bool copies) {
  if (copies) return queryWeekFiles(d, &span, users, kind).release();
  return queryWeekFilesShared(d, &span, users, kind);
}

// Hidden from a fetch: a pending cross-database state, or a to-do the asker
// completed before the span.
bool hiddenFromFetch(const dbdom* d, Event* item, std::int32_t asker, std::int32_t spanStart) {
  if (xdbHidden(d, item)) return true;
  return item->type == ITEM_TODO && !todoShownInRange(item, asker, spanStart);
}

// The fetch by the road the domain needs; *owned tells whether the caller
// frees the list.
ItemList* fetchFrom(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                    std::int32_t asker, bool* owned) {
  if (isRemoteDom(d)) {
    UserSet set = users != nullptr ? *users : UserSet{};
    *owned = callerOwnsRemote(d);
    return remoteList(d, RemGetEventsWithStamp(d, &set, span, kind, asker));
  }
  *owned = threadsEnabled() != 0;
  return GetLocalEvents(d, users, span, kind, asker);
}

void releaseFetched(ItemList* list, bool owned) {
  if (owned) delete list;
}

}  // namespace

ItemList* GetLocalEvents(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                         std::int32_t asker) {
  const UserSet none;
  const bool copies = threadsEnabled() != 0;
  lockForRead(d);
  ItemList* list = collect(d, span, users != nullptr ? users : &none, kind, copies);
  for (Event* item = list->first(); item != nullptr;) {
    Event* following = list->next(item);
    if (hiddenFromFetch(d, item, asker, span.start.seconds)) {
      dropCollected(item, copies);
    } else if (asker < 0) {
      item->noteReadable = NOTE_NOT_COMPUTED;
      item->noteUnseen = NOTE_NOT_COMPUTED;
    } else {
      int readable = 0;
      item->noteUnseen = hasUnseenPopupNote(item, asker, &readable) ? 1 : 0;
      item->noteReadable = readable ? 1 : 0;
    }
    item = following;
  }
  dropDuplicateItems(list, copies);
  unlockForRead(d);
  return list;
}

ItemList* GetEventsForUser(const UserSet* users, const TimeRange& span, int kind,
                           std::int32_t asker) {
  dbdom* d = curdbdom();
  if (isRemoteDom(d)) {
    UserSet set = users != nullptr ? *users : UserSet{};
    return remoteList(d, RemGetEventsWithStamp(d, &set, span, kind, asker));
  }
  return GetLocalEvents(d, users, span, kind, asker);
}

ItemList* GetEventsWith(const UserSet* users, const TimeRange& span, int kind) {
  return GetEventsForUser(users, span, kind, -1);
}

ItemList* GetEventsCached(const UserSet* users, const TimeRange& span, int kind) {
  dbdom* d = curdbdom();
  if (!isRemoteDom(d)) return GetEventsWith(users, span, kind);
  UserSet set = users != nullptr ? *users : UserSet{};
  return remoteList(d, RemGetEventsCached(d, &set, span, kind));
}

ItemList* GetUnfinishedEvents(dbdom* d, const std::string& dbname, const TimeRange& span,
                              int mode) {
  if (isRemoteDom(d)) return remoteList(d, RemGetUnfinishedEvents(d, dbname, span, mode));
  const bool copies = threadsEnabled() != 0;
  lockForRead(d);
  ItemList* list = collect(d, span, nullptr, ITEM_ANY, copies);
  for (Event* item = list->first(); item != nullptr;) {
    Event* following = list->next(item);
    bool keep = false;
    if (item->nextCopy != nullptr && !d->name.empty() && !dbname.empty()) {
      const Event* copy = item;
      while (copy != nullptr && copy->database != dbname) copy = copy->nextCopy.get();
      keep = copy != nullptr &&
             (((mode & 1) && copy->changedElsewhere == 0) ||
              ((mode & 2) && copy->changedElsewhere == 1) || copy->xdbState == XDB_PENDING) &&
             evvalid(item);
    }
    if (!keep) dropCollected(item, copies);
    item = following;
  }
  dropDuplicateItems(list, copies);
  unlockForRead(d);
  return list;
}

int PutUnfinishedEvents(dbdom* d, const std::string& dbname, ItemList* items,
                        const TimeRange& span) {
  if (isRemoteDom(d)) return RemPutUnfinishedEvents(d, dbname, items, span);
  dbdom* sender = finddbdom(dbname);
  if (sender == nullptr) return -1;
  ItemList added;
  ItemList removed;
  lockForRead(d);
  ItemList* stored = queryWeekFilesShared(d, &span, nullptr, ITEM_ANY);
  for (Event* incoming = items != nullptr ? items->first() : nullptr; incoming != nullptr;
       incoming = items->next(incoming)) {
    incoming->workMark = 0;
    for (Event* old = stored->first(); old != nullptr; old = stored->next(old)) {
      if (eviddiffer(incoming, old) != 0) continue;
      std::unique_ptr<Event> merged = evmerge(sender, d, incoming, old);
      if (merged == nullptr || !evvalid(merged.get())) continue;
      if (merged->xdbState == XDB_PENDING) {
        for (Event* record = merged.get(); record != nullptr; record = record->nextCopy.get())
          record->xdbState = XDB_FORWARDED;
      }
      added.append(std::move(merged));
      removed.append(evdup(old));
      incoming->workMark = 1;
    }
    if (incoming->workMark != 0) continue;
    // The week-file writer skips an invalid chain, and the shrink guard may then
    // refuse the whole week's text, losing the other changes of that week.
    if (!evvalid(incoming)) {
      logmsg("PutUnfinishedEvents: invalid item %d from %s not stored\n", incoming->id,
             dbname.c_str());
      continue;
    }
    added.append(evdup(incoming));
  }
  unlockForRead(d);
  return applyChanges(d, &added, &removed, CHANGE_LINKED);
}

std::unique_ptr<Event> GetEventById(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                                    std::int32_t id, std::int32_t created) {
  UserSet all;
  if (users == nullptr) {
    CurrentDomainScope scope(d);
    if (const UserSet* domainUsers = GetAllUsers()) all = *domainUsers;
    users = &all;
  }
  bool owned = false;
  ItemList* list = fetchFrom(d, users, span, kind, -1, &owned);
  if (list == nullptr) return nullptr;
  std::unique_ptr<Event> found;
  for (Event* item = list->first(); item != nullptr; item = list->next(item)) {
    if (item->id == id && item->created == created) {
      found = evdup(item);
      break;
    }
  }
  releaseFetched(list, owned);
  return found;
}

void freeevarray(EventArray* array) {
  if (array == nullptr) return;
  for (std::int32_t i = 0; i < array->count; ++i) evfree(array->items[i]);
  delete array;
}

EventArrayPtr newEventArray() { return EventArrayPtr(new EventArray); }

void appendEventArray(EventArray* array, Event* item) {
  if (array->count == array->capacity) {
    try {
      const std::size_t grown = static_cast<std::size_t>(array->capacity) + kEventArrayStep;
      array->items.resize(grown, nullptr);
      array->flags.resize(grown, EVARRAY_NO_RIGHTS);
    } catch (const std::bad_alloc&) {
      OutOfMem("appendEventArray");
    }
    array->capacity += kEventArrayStep;
  }
  array->items[array->count] = item;
  array->flags[array->count] = EVARRAY_NO_RIGHTS;
  ++array->count;
}

EventArrayPtr GetEventArray(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                            std::int32_t asker) {
  EventArrayPtr array = newEventArray();
  const UserSet none;
  lockForRead(d);
  visitRangeItems(d, &span, users != nullptr ? users : &none, kind,
                  [&](Event* chain) { appendEventArray(array.get(), chain); });
  std::vector<Event*>& items = array->items;
  for (std::int32_t i = 0; i < array->count; ++i) {
    Event* item = items[i];
    if (hiddenFromFetch(d, item, asker, span.start.seconds)) {
      items[i] = nullptr;
      continue;
    }
    std::uint8_t flag = EVARRAY_NO_RIGHTS;
    if (asker >= 0) {
      flag = 0;
      int readable = 0;
      if (hasUnseenPopupNote(item, asker, &readable)) flag |= EVARRAY_NOTE_UNSEEN;
      if (readable) flag |= EVARRAY_NOTE_READABLE;
    }
    array->flags[i] = flag;
  }
  // An item over several weeks was appended once per week file.
  for (std::int32_t i = 0; i < array->count; ++i) {
    if (items[i] == nullptr) continue;
    for (std::int32_t j = i + 1; j < array->count; ++j) {
      if (items[j] != nullptr && items[j]->start.seconds > items[i]->end.seconds) break;
      if (items[j] != nullptr && evdiffer(items[i], items[j]) == 0) items[j] = nullptr;
    }
  }
  for (std::int32_t i = 0; i < array->count; ++i)
    if (items[i] != nullptr) items[i] = evdup(items[i]).release();
  unlockForRead(d);
  return array;
}

int itemMatchesSearch(const char* text, std::int32_t user, std::uint8_t titleMode, Event* item,
                      std::int32_t spanStart, std::int32_t viewer) {
  if (item == nullptr) return 0;
  const std::string wanted = lowerdup(text != nullptr ? text : "");
  if (titleMode && item->type == ITEM_TODO) {
    std::int32_t done = userCompletionTime(item, user);
    if (done != TIME_UNSET && done < spanStart) return 0;
  }
  if (!wanted.empty()) {
    // No program loads display classes, so a class search finds no class entry.
    if (!titleMode) return 0;
    if (strfind(lowerdup(item->title).c_str(), wanted.c_str()) == nullptr) return 0;
  }
  const UserSet agentFor = GetAgentCalendars(maindbdom(), viewer);
  const std::int32_t who = testbit(&agentFor, user) ? user : viewer;
  return mayViewEventFor(item, who) ? 1 : 0;
}

std::unique_ptr<ItemList> findEvents(dbdom* d, const UserSet* users, const TimeRange& span,
                                     int kind, std::int32_t user, const char* text,
                                     std::uint8_t titleMode, std::int32_t viewer) {
  const std::string search = text != nullptr ? text : "";
  if (isRemoteDom(d) && hasProtocol16(d) && titleMode != 0) {
    UserSet set = users != nullptr ? *users : UserSet{};
    for (int attempt = 0; attempt < kRepeatTries; ++attempt) {
      RemoteAnswer<ItemList*> answer =
          RemGetFoundEvents(d, &set, span, kind, user, search, titleMode, viewer);
      if (answer.status == RemoteStatus::kRetry) continue;
      auto result = std::make_unique<ItemList>();
      if (answer.value == nullptr) return result;
      if (callerOwnsRemote(d)) return std::unique_ptr<ItemList>(answer.value);
      evcopylist(result.get(), answer.value);
      return result;
    }
    logmsg("findEvents: server asked for %d repeats, giving up\n", kRepeatTries);
    return std::make_unique<ItemList>();
  }

  auto result = std::make_unique<ItemList>();
  CurrentDomainScope scope(d);
  UserSet self;
  setbit(&self, user);
  ItemList* fetched = nullptr;
  for (int attempt = 0; attempt < kRepeatTries && fetched == nullptr; ++attempt)
    fetched = GetEventsForUser(&self, span, kind, user);
  if (fetched == nullptr) {
    logmsg("findEvents: server asked for %d repeats, giving up\n", kRepeatTries);
    return result;
  }
  if (viewer < 0) viewer = mainisserverdb() ? user : GetProxyUser();
  for (Event* item = fetched->first(); item != nullptr; item = fetched->next(item))
    if (itemMatchesSearch(search.c_str(), user, titleMode, item, span.start.seconds, viewer))
      result->append(evdup(item));
  // A list the fetch handed over to us is ours to free.
  const bool owned = isRemoteDom(d) ? callerOwnsRemote(d) : threadsEnabled() != 0;
  releaseFetched(fetched, owned);
  return result;
}

}  // namespace tallro
