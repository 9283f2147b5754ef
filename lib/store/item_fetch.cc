#include "store/item_fetch.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "directory/item_rights.h"
#include "directory/permissions.h"
#include "directory/rolodex.h"
#include "directory/session_identity.h"
#include "runtime/case_folding.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/option_files.h"
#include "store/change_marks.h"
#include "store/completions.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/item_changes.h"
#include "store/item_checks.h"
#include "store/item_compare.h"
#include "store/name_tables.h"
#include "store/peer_features.h"
#include "store/popup_note_rights.h"
#include "store/refusal_log.h"
#include "store/remote_calls.h"
#include "store/repeated_items.h"
#include "store/todo_states.h"
#include "store/week_file_cache.h"

namespace tallro {

namespace {

constexpr std::int32_t kEventArrayStep = 512;
// A server that keeps asking for a repeat is given up after this many tries.
constexpr int kRepeatTries = 5;

FetchedItems fetchedList(std::unique_ptr<ItemList> items) {
  return FetchedItems{FetchStatus::kFetched, std::move(items)};
}

FetchedItems notFetched(FetchStatus status) { return FetchedItems{status, nullptr}; }

// The fetch result of a remote answer; an answer without a list is no answer.
FetchedItems remoteList(RemoteAnswer<std::unique_ptr<ItemList>> answer) {
  if (answer.status == RemoteStatus::kRetry) return notFetched(FetchStatus::kRetry);
  if (answer.status == RemoteStatus::kRefused) return notFetched(FetchStatus::kRefused);
  if (!answer.answered() || answer.value == nullptr) return notFetched(FetchStatus::kFailed);
  return fetchedList(std::move(answer.value));
}

// Hidden from a fetch: a pending cross-database state, or a to-do the asker
// completed before the span.
bool hiddenFromFetch(const dbdom* d, Event* item, std::int32_t asker, std::int32_t spanStart) {
  if (xdbHidden(d, item)) return true;
  return item->type == ITEM_TODO && !todoShownInRange(item, asker, spanStart);
}

// The fetch by the road the domain needs.
FetchedItems fetchFrom(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                       std::int32_t asker) {
  if (isRemoteDom(d)) {
    UserSet set = users != nullptr ? *users : UserSet{};
    return remoteList(RemGetEventsWithStamp(d, &set, span, kind, asker));
  }
  return GetLocalEvents(d, users, span, kind, asker);
}

// A note without recipients is asked of its file, and a file found missing
// clears the note's name in the item asked.
bool askingMayChangeNotes(const Event* chain) {
  for (const PopupEntry& entry : chain->popups)
    if (nbits(&entry.recipients) == 0 && !entry.name.empty()) return true;
  return false;
}

// The list of a local fetch: the thread's own, kept with its room from one
// fetch to the next, or a list of its own for a fetch made while another runs.
class ScratchItems {
 public:
  ScratchItems() : held_(!kept_.busy) {
    if (held_) {
      kept_.busy = true;
      kept_.items.clear();
    }
  }
  ~ScratchItems() {
    if (held_) kept_.busy = false;
  }
  ScratchItems(const ScratchItems&) = delete;
  ScratchItems& operator=(const ScratchItems&) = delete;
  std::vector<CachedItem>& items() { return held_ ? kept_.items : own_; }

 private:
  struct Kept {
    std::vector<CachedItem> items;
    bool busy = false;
  };
  static thread_local Kept kept_;
  bool held_;
  std::vector<CachedItem> own_;
};

thread_local ScratchItems::Kept ScratchItems::kept_;

// Whether the stored chain is this database's version of an item that came
// from `sender`: a record of it is the sender's copy, as on every item ever
// shared with the sender. A local item that only has the identity (id, kind,
// creation time) is another item: merged, its record would be overwritten by
// the sender's and lost.
bool sharedWithSender(const Event* stored, const std::string& sender) {
  for (const Event* copy = stored; copy != nullptr; copy = copy->nextCopy.get())
    if (copy->database == sender) return true;
  return false;
}

}  // namespace

const char* fetchFailureText(FetchStatus status, const char* retried) {
  if (status == FetchStatus::kRefused) return "refused";
  return status == FetchStatus::kRetry ? retried : "no answer";
}

FetchStatus withLocalEvents(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                            std::int32_t asker,
                            const std::function<void(const std::vector<CachedItem>&)>& use) {
  const UserSet none;
  lockForRead(d);
  ScratchItems scratch;
  std::vector<CachedItem>& items = scratch.items();
  // Looking at a note file may clear a note's name in the item it asks for:
  // such items are asked, and handed out, as copies of this fetch's own.
  std::vector<std::unique_ptr<Event>> copies;
  struct Fetch {
    dbdom* d;
    std::int32_t asker;
    std::int32_t spanStart;
    std::vector<CachedItem>* items;
    std::vector<std::unique_ptr<Event>>* copies;
  } fetch{d, asker, span.start.seconds, &items, &copies};
  // Reached through one pointer, the visitor fits in the std::function itself.
  auto take = [f = &fetch](Event* chain) {
    if (hiddenFromFetch(f->d, chain, f->asker, f->spanStart)) return;
    CachedItem item{chain, NOTE_NOT_COMPUTED, NOTE_NOT_COMPUTED};
    if (f->asker >= 0) {
      if (askingMayChangeNotes(chain)) {
        f->copies->push_back(evdup(chain));
        chain = f->copies->back().get();
        item.chain = chain;
      }
      int readable = 0;
      item.noteUnseen = hasUnseenPopupNote(chain, f->asker, &readable) ? 1 : 0;
      item.noteReadable = readable ? 1 : 0;
    }
    f->items->push_back(item);
  };
  const int unread = visitRangeItems(d, &span, users != nullptr ? users : &none, kind, take);
  if (unread != 0) {
    unlockForRead(d);
    return FetchStatus::kFailed;
  }
  // An item over several weeks is held by each of their files: it comes once.
  std::vector<const Event*> chains;
  chains.reserve(items.size());
  for (const CachedItem& item : items) chains.push_back(item.chain);
  const std::vector<bool> repeated = repeatedItems(chains);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!repeated[i]) items[kept++] = items[i];
  items.resize(kept);
  use(items);
  unlockForRead(d);
  checkroloflush(d);
  return FetchStatus::kFetched;
}

FetchedItems GetLocalEvents(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                            std::int32_t asker) {
  auto list = std::make_unique<ItemList>();
  const FetchStatus status =
      withLocalEvents(d, users, span, kind, asker, [&](const std::vector<CachedItem>& items) {
        for (const CachedItem& item : items) {
          std::unique_ptr<Event> copy = evdup(item.chain);
          copy->noteReadable = item.noteReadable;
          copy->noteUnseen = item.noteUnseen;
          list->append(std::move(copy));
        }
      });
  if (status != FetchStatus::kFetched) return notFetched(status);
  return fetchedList(std::move(list));
}

FetchedItems GetEventsForUser(const UserSet* users, const TimeRange& span, int kind,
                              std::int32_t asker) {
  return fetchFrom(curdbdom(), users, span, kind, asker);
}

FetchedItems GetEventsWith(const UserSet* users, const TimeRange& span, int kind) {
  return GetEventsForUser(users, span, kind, -1);
}

FetchedItems GetEventsCached(const UserSet* users, const TimeRange& span, int kind) {
  dbdom* d = curdbdom();
  if (!isRemoteDom(d)) return GetEventsWith(users, span, kind);
  UserSet set = users != nullptr ? *users : UserSet{};
  return remoteList(RemGetEventsCached(d, &set, span, kind));
}

FetchedItems GetUnfinishedEvents(dbdom* d, const std::string& dbname, const TimeRange& span,
                                 int mode) {
  if (isRemoteDom(d)) return remoteList(RemGetUnfinishedEvents(d, dbname, span, mode));
  lockForRead(d);
  int unread = 0;
  std::unique_ptr<ItemList> list = queryWeekFiles(d, &span, nullptr, ITEM_ANY, &unread);
  if (unread != 0) {
    unlockForRead(d);
    return notFetched(FetchStatus::kFailed);
  }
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
    if (!keep) evfree(item);
    item = following;
  }
  dropDuplicateItems(list.get(), 1);
  unlockForRead(d);
  return fetchedList(std::move(list));
}

void forgetLoggedRefusalsForTesting() { refusalLog().forget(); }

int PutUnfinishedEvents(dbdom* d, const std::string& dbname, ItemList* items,
                        const TimeRange& span) {
  if (isRemoteDom(d)) return RemPutUnfinishedEvents(d, dbname, items, span);
  dbdom* sender = finddbdom(dbname);
  if (sender == nullptr) return -1;
  ItemList added;
  ItemList removed;
  lockForRead(d);
  // The cache's own records, looked at only while the lock is held.
  std::vector<Event*> stored;
  // A week that could not be read hides the stored versions it holds: an
  // incoming version would go in beside them.
  if (visitRangeItems(d, &span, nullptr, ITEM_ANY,
                      [&](Event* chain) { stored.push_back(chain); }) != 0) {
    unlockForRead(d);
    return -1;
  }
  // The stored chains of each identity, in the walk's order: one look-up per
  // incoming item, where a walk over every stored one for each took minutes
  // for a large delivery.
  std::unordered_map<ItemIdentity, std::vector<Event*>, ItemIdentityHash> byIdentity;
  for (Event* old : stored) byIdentity[identityOf(old)].push_back(old);
  const std::vector<Event*> none;
  int collided = 0;
  std::vector<ItemIdentity> taken;
  // Nothing new is made here for a user taken out, nor for a group, whoever
  // sends it: an item that would put one where the stored version does not
  // hold him is left out, logged once, like one of another item's identity.
  const auto putsNobody = [&](const Event* incoming, const Event* chain, const Event* stored) {
    const std::int32_t row = nobodyPutAnew(d, chain, stored);
    if (row < 0) return false;
    if (refusalLog().news(d->name, dbname, identityOf(incoming), incoming->modified)) {
      const char* name = usernamebyid(row);
      logwarning(
          "PutUnfinishedEvents: item %d '%s' from %s for %s (row %d), whom the users file "
          "does not name, refused",
          static_cast<int>(incoming->id), incoming->title.c_str(), dbname.c_str(),
          name != nullptr ? name : "no name", static_cast<int>(row));
    }
    return true;
  };
  for (Event* incoming = items != nullptr ? items->first() : nullptr; incoming != nullptr;
       incoming = items->next(incoming)) {
    incoming->workMark = 0;
    const auto found = byIdentity.find(identityOf(incoming));
    const std::vector<Event*>& same = found != byIdentity.end() ? found->second : none;
    bool collides = false;
    for (const Event* old : same) collides = collides || !sharedWithSender(old, dbname);
    if (collides) {
      // Neither replaces the other: the local item stays as stored.
      if (refusalLog().news(d->name, dbname, identityOf(incoming), incoming->modified))
        logwarning(
            "PutUnfinishedEvents: item %d '%s' from %s has the identity of another item "
            "here, refused",
            static_cast<int>(incoming->id), incoming->title.c_str(), dbname.c_str());
      ++collided;
      continue;
    }
    // Every merge is looked at before any goes in: the item is kept whole or
    // left out whole.
    std::vector<std::pair<std::unique_ptr<Event>, Event*>> merges;
    bool forNobody = false;
    for (Event* old : same) {
      std::unique_ptr<Event> merged = evmerge(sender, d, incoming, old);
      if (merged == nullptr || !evvalid(merged.get())) continue;
      if (putsNobody(incoming, merged.get(), old)) {
        forNobody = true;
        break;
      }
      merges.emplace_back(std::move(merged), old);
    }
    if (forNobody) {
      ++collided;
      continue;
    }
    for (auto& [merged, old] : merges) {
      if (merged->xdbState == XDB_PENDING) {
        for (Event* record = merged.get(); record != nullptr; record = record->nextCopy.get())
          record->xdbState = XDB_FORWARDED;
      }
      added.append(std::move(merged));
      removed.append(evdup(old));
      incoming->workMark = 1;
    }
    if (incoming->workMark != 0) {
      taken.push_back(identityOf(incoming));
      continue;
    }
    // The week-file writer skips an invalid chain, and the shrink guard may then
    // refuse the whole week's text, losing the other changes of that week.
    if (!evvalid(incoming)) {
      logmsg("PutUnfinishedEvents: invalid item %d from %s not stored\n", incoming->id,
             dbname.c_str());
      continue;
    }
    if (putsNobody(incoming, incoming, nullptr)) {
      ++collided;
      continue;
    }
    added.append(evdup(incoming));
    taken.push_back(identityOf(incoming));
  }
  unlockForRead(d);
  const int changed = applyChanges(d, &added, &removed, CHANGE_LINKED);
  // Taken back unwritten: nothing of the delivery is kept, whatever collided.
  if (changed == kChangeNotWritten) return kPutUnwritten;
  if (changed == 0) refusalLog().taken(d->name, dbname, taken);
  return collided != 0 ? -1 : changed;
}

FetchedItem GetEventById(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                         std::int32_t id, std::int32_t created) {
  UserSet all;
  if (users == nullptr) {
    CurrentDomainScope scope(d);
    all = GetAllUsers();
    users = &all;
  }
  FetchedItems fetched = fetchFrom(d, users, span, kind, -1);
  FetchedItem result{fetched.status, nullptr};
  if (!fetched.fetched()) return result;
  const ItemList& list = *fetched.items;
  for (Event* item = list.first(); item != nullptr; item = list.next(item)) {
    if (item->id == id && item->created == created) {
      result.item = evdup(item);
      break;
    }
  }
  return result;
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
  const int unread = visitRangeItems(d, &span, users != nullptr ? users : &none, kind,
                                     [&](Event* chain) { appendEventArray(array.get(), chain); });
  if (unread != 0) {
    // The slots still point at the cache's own records: not the array's to free.
    array->count = 0;
    unlockForRead(d);
    return nullptr;
  }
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
  const std::vector<bool> repeated =
      repeatedItems(std::vector<const Event*>(items.begin(), items.begin() + array->count));
  for (std::int32_t i = 0; i < array->count; ++i)
    if (repeated[i]) items[i] = nullptr;
  for (std::int32_t i = 0; i < array->count; ++i)
    if (items[i] != nullptr) items[i] = evdup(items[i]).release();
  unlockForRead(d);
  checkroloflush(d);
  return array;
}

int itemMatchesSearch(const char* text, std::int32_t user, std::uint8_t titleMode, Event* item,
                      std::int32_t spanStart, std::int32_t viewer) {
  if (item == nullptr) return 0;
  const std::string wanted = foldCase(text != nullptr ? text : "");
  if (titleMode && item->type == ITEM_TODO) {
    std::int32_t done = userCompletionTime(item, user);
    if (done != TIME_UNSET && done < spanStart) return 0;
  }
  if (!wanted.empty()) {
    if (titleMode) {
      if (foldCase(item->title).find(wanted) == std::string::npos) return 0;
    } else {
      const std::optional<ClassEntry> entry =
          classOfUser(item, user, classFallbackFlag(), defaultClassName());
      if (!entry || foldCase(entry->name).find(wanted) == std::string::npos) return 0;
    }
  }
  const UserSet agentFor = GetAgentCalendars(maindbdom(), viewer);
  const std::int32_t who = testbit(&agentFor, user) ? user : viewer;
  return mayViewEventFor(item, who) ? 1 : 0;
}

FetchedItems findEvents(dbdom* d, const UserSet* users, const TimeRange& span, int kind,
                        std::int32_t user, const char* text, std::uint8_t titleMode,
                        std::int32_t viewer) {
  const std::string search = text != nullptr ? text : "";
  // Not asked yet counts as asked to ask again: each road below asks at least once.
  FetchedItems fetched = notFetched(FetchStatus::kRetry);
  // The viewer is numbered as the login database numbers its users: the
  // server of another database would judge for whoever has his number there.
  const bool serverJudges = viewer < 0 || d == logindbdom();
  if (isRemoteDom(d) && hasProtocol16(d) && titleMode != 0 && serverJudges) {
    UserSet set = users != nullptr ? *users : UserSet{};
    for (int attempt = 0; attempt < kRepeatTries && fetched.status == FetchStatus::kRetry;
         ++attempt) {
      fetched = remoteList(RemGetFoundEvents(d, &set, span, kind, user, search, titleMode, viewer));
    }
  } else {
    CurrentDomainScope scope(d);
    UserSet self;
    setbit(&self, user);
    for (int attempt = 0; attempt < kRepeatTries && fetched.status == FetchStatus::kRetry;
         ++attempt) {
      fetched = GetEventsForUser(&self, span, kind, user);
    }
    if (fetched.fetched()) {
      if (viewer < 0) viewer = mainisserverdb() ? user : GetProxyUser();
      auto result = std::make_unique<ItemList>();
      const ItemList& items = *fetched.items;
      for (Event* item = items.first(); item != nullptr; item = items.next(item))
        if (itemMatchesSearch(search.c_str(), user, titleMode, item, span.start.seconds, viewer))
          result->append(evdup(item));
      fetched.items = std::move(result);
    }
  }
  if (fetched.status == FetchStatus::kRetry) {
    logmsg("findEvents: server asked for %d repeats, giving up\n", kRepeatTries);
    return notFetched(FetchStatus::kFailed);
  }
  return fetched;
}

}  // namespace tallro
