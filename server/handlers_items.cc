// Handlers of the requests about calendar items: fetches, changes, the
// router's unfinished items, the busy-day map and the search.
#include <memory>
#include <string>

#include "directory/user_lists.h"
#include "protocol/item_calls.h"
#include "protocol/request_codes.h"
#include "protocol/sub_messages.h"
#include "runtime/logging.h"
#include "runtime/time_value.h"
#include "server/change_log.h"
#include "server/periodic_work.h"
#include "server/request_handlers.h"
#include "server/router.h"
#include "store/busy_day_map.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/item_changes.h"
#include "store/item_checks.h"
#include "store/item_compare.h"
#include "store/item_fetch.h"
#include "store/item_text_records.h"
#include "store/name_tables.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"

namespace tallro::server {
namespace {

using namespace tallro::wire;

WithReq* queryOf(Request& r) {
  MsgField* f = r.field(0);
  std::unique_ptr<WithReq>* query = f != nullptr ? f->get<std::unique_ptr<WithReq>>() : nullptr;
  return query != nullptr ? query->get() : nullptr;
}

// The acting user of a change: a user index, or a plain change. The store's
// other negative modes (no invitee check, forced or linked removals) belong
// to the server's own work and are never taken from a client.
int changeMode(const std::int32_t* user) {
  return user != nullptr && *user >= 0 ? *user : CHANGE_PLAIN;
}

// The store answers a change by what it kept: without a write delay a change
// its write did not store is taken back and answered failed, and one past the
// write's commit point is kept even when a week of it waits for the next flush
// (change_takeback.h), so no pending week may turn its answer into a failure.
bool changeStored(int result) { return result == 0; }

// The item chains of field i that the reader left out as invalid (an owner or
// invitees this database cannot name, a first record of another database).
// Applied without them, the change would be answered as stored while part of
// it, or all of it, is lost.
int refusedItems(Request& r, int i) {
  const MsgField* f = r.field(i);
  return f != nullptr ? f->refused : 0;
}

// True when the week file keeps the item as it came: a known type, a span of
// at most a year, every text and every user of every record read back whole
// (unkeptField), and what the writer needs (a title, an invitee, one owner,
// times with the end after the start, the first record this database's).
// Anything else would be dropped or changed at the next write, or cost a write
// of every week of a century, so it is refused instead.
bool storable(const Event* chain) {
  for (const Event* e = chain; e != nullptr; e = e->nextCopy.get()) {
    const char* unkept = nullptr;
    if (e->type != ITEM_EVENT && e->type != ITEM_TODO && e->type != ITEM_REMINDER)
      unkept = "type";
    else if (!evspanfits(e))
      unkept = "span of more than a year";
    else
      unkept = unkeptField(e);
    if (unkept != nullptr) {
      logwarning("item '%s': its %s cannot be kept by the week files", e->title.c_str(), unkept);
      return false;
    }
  }
  if (evvalid(chain) == 0) return false;
  // A chain that starts with another database's record is dropped by the
  // next read of its week: stored, it would be answered as kept and lost.
  if (!chainKeptByRead(chain)) {
    logwarning(
        "item '%s': its first record is another database's, which the week files "
        "do not keep",
        chain->title.c_str());
    return false;
  }
  return true;
}

// Frees the items storable() refuses; their number.
int dropUnstorable(ItemList* list) {
  int dropped = 0;
  for (Event* e = list != nullptr ? list->first() : nullptr; e != nullptr;) {
    Event* following = list->next(e);
    if (!storable(e)) {
      evfree(e);
      ++dropped;
    }
    e = following;
  }
  return dropped;
}

bool allStorable(const ItemList* list) {
  for (const Event* e = list != nullptr ? list->first() : nullptr; e != nullptr; e = list->next(e))
    if (!storable(e)) return false;
  return true;
}

// The router clears the marks of the items it delivered (acting user
// CHANGE_LINKED) by replacing the versions it read with marked copies. That
// holds only while each is still stored as it read it: a reply or alarm given
// since would be replaced by the older version and lost, its marks cleared.
bool storedAsRead(dbdom* db, const ItemList* removed) {
  for (const Event* item = removed != nullptr ? removed->first() : nullptr; item != nullptr;
       item = removed->next(item)) {
    const TimeRange span{item->start, item->end};
    bool same = false;
    lockForRead(db);
    const int unread = visitRangeItems(db, &span, nullptr, ITEM_ANY, [&](Event* chain) {
      same = same || (eviddiffer(chain, item) == 0 && evowner(chain) == evowner(item) &&
                      sameStoredChains(chain, item));
    });
    unlockForRead(db);
    if (unread != 0 || !same) return false;
  }
  return true;
}

// Whether every user a fetch asks for is named by the served list. A user the
// list does not name (a list read from a half-written file, a mistyped name)
// has no calendar here: answered as empty weeks, the client would show them
// as the truth. A removed user ('-') is still named. A group's row is no
// user's: the rows past the users hold the groups, so a client whose list
// still had a user there would be shown an empty calendar for him.
bool asksListedUsers(dbdom* db, const WithReq& query) {
  const UserList* list = CtxUserList(db);
  for (const std::string& name : query.unfoundNames)
    if (!UserListNames(list, name)) return false;
  CurrentDomainScope scope(db);
  for (std::int32_t id = 0; id < nbits(&query.users); ++id) {
    if (!testbit(&query.users, id) || testbit(db->allUsers.get(), id)) continue;
    if ((db->groupNames != nullptr && testbit(db->groupNames.get(), id)) ||
        !UserListNames(list, usernamebyid(id)))
      return false;
  }
  return true;
}

}  // namespace

// 101: [1] the client's cache stamp, [2] the session stamp, [3] the asking user.
int handleGetEvents(Request& r) {
  WithReq* query = queryOf(r);
  const std::int32_t* cacheStamp = r.int32At(1);
  const std::int32_t* asker = r.count() == 4 ? r.int32At(3) : nullptr;
  if (query == nullptr || cacheStamp == nullptr || r.int32At(2) == nullptr ||
      (r.count() == 4 && asker == nullptr))
    return refuse(r);
  int result = 0;
  if (staleStamp(r, 2, &result)) return result;
  if (!isRemoteDom(r.db) && !asksListedUsers(r.db, *query)) {
    logwarning("GetEvents: a user the users file does not name, refused");
    return refuse(r);
  }
  if (*cacheStamp != TIME_UNSET && rangeChangedSince(r.db, &query->span, *cacheStamp) == 0) {
    return replied(ReplyGetEventsWith(r.db, r.buf, r.fd, nullptr, SUB_NOT_MODIFIED,
                                      static_cast<std::uint32_t>(dbfStamp(r.db))));
  }
  const std::int32_t who = asker != nullptr && *asker >= 0 ? *asker : -1;
  if (isRemoteDom(r.db)) {
    FetchedItems fetched = GetEventsForUser(&query->users, query->span, query->kind, who);
    if (!fetched.fetched()) return refuse(r);
    const int type = fetched.items->empty() ? SUB_NO_ITEM_LIST : SUB_ITEM_LIST;
    return replied(ReplyGetEventsWith(r.db, r.buf, r.fd, fetched.items.get(), type,
                                      static_cast<std::uint32_t>(dbfStamp(r.db))));
  }
  // The reply is written from the cache while it is held: no copies.
  int written = -1;
  const FetchStatus status =
      withLocalEvents(r.db, &query->users, query->span, query->kind, who,
                      [&](const std::vector<CachedItem>& items) {
                        written = StartGetEventsReply(r.db, r.buf, items);
                      });
  if (status != FetchStatus::kFetched) return refuse(r);
  if (written < 0) return replied(-1);
  return replied(
      FinishGetEventsReply(r.db, r.buf, r.fd, static_cast<std::uint32_t>(dbfStamp(r.db))));
}

// 102: [1] items added, [2] items removed, [3] the session stamp, [4] the acting user.
int handleDbChange(Request& r) {
  ItemList* added = nullptr;
  ItemList* removed = nullptr;
  const std::int32_t* user = r.count() == 5 ? r.int32At(4) : nullptr;
  if (!r.listAt(1, &added) || !r.listAt(2, &removed) || r.int32At(3) == nullptr ||
      (r.count() == 5 && user == nullptr))
    return refuse(r);
  if (!allStorable(added)) {
    logwarning("DbChange: an item the week files cannot keep, change refused");
    return refuse(r);
  }
  int result = 0;
  if (staleStamp(r, 3, &result)) return result;
  const std::int32_t before = dbfStamp(r.db);
  const int refused = refusedItems(r, 1) + refusedItems(r, 2);
  int changed = -1;
  if (refused != 0) {
    logwarning("DbChange: %d invalid item(s), change refused", refused);
  } else {
    HeldLock events(r.db, EVENTS_LOCK, false);
    if (user != nullptr && *user == CHANGE_LINKED && !storedAsRead(r.db, removed)) {
      logwarning("DbChange: an item changed since the router read it, marks kept");
    } else {
      changed = applyChanges(r.db, added, removed, changeMode(user));
    }
  }
  const bool stored = changeStored(changed);
  result = replied(ReplyDbChange(r.db, r.buf, r.fd, before, dbfStamp(r.db), stored ? 0 : 1));
  if (stored) logListChange(r.db, added, removed, user != nullptr ? *user : -1);
  if (stored || result != 0) return result;
  return -r.code;
}

// 103: [1] the changed version, [2] the stored version it replaces, [3] the
// acting user, [4] the session stamp.
int handleDbChevent(Request& r) {
  Event* changedItem = nullptr;
  Event* storedItem = nullptr;
  const std::int32_t* user = r.int32At(3);
  if (!r.itemAt(1, &changedItem) || !r.itemAt(2, &storedItem) || user == nullptr ||
      r.int32At(4) == nullptr || (changedItem != nullptr && !storable(changedItem)))
    return refuse(r);
  int result = 0;
  if (staleStamp(r, 4, &result)) return result;
  const std::int32_t before = dbfStamp(r.db);
  int changed = -1;
  if (refusedItems(r, 1) + refusedItems(r, 2) != 0) {
    logwarning("DbChevent: an item naming nobody the server can store for, change refused");
  } else {
    HeldLock events(r.db, EVENTS_LOCK, false);
    changed = modifyItem(r.db, changedItem, storedItem, *user >= 0 ? *user : -1);
  }
  const bool stored = changeStored(changed);
  result = replied(ReplyDbChevent(r.db, r.buf, r.fd, before, dbfStamp(r.db), stored ? 0 : 1));
  if (stored) logItemPairChange(r.db, changedItem, storedItem, *user);
  if (stored || result != 0) return result;
  return -r.code;
}

// 122: [1] the domain name, [2] the session stamp.
int handleGetUnfinished(Request& r) {
  WithReq* query = queryOf(r);
  std::string name;
  if (query == nullptr || !r.stringAt(1, &name) || r.int32At(2) == nullptr) return refuse(r);
  int result = 0;
  if (staleStamp(r, 2, &result)) return result;
  // The router asks for what changed here for that domain: a change from now
  // on is told to it again.
  if (query->kind & 2) routerAskedFor(name);
  // The items taken from that domain (kind 1) are what its router clears its
  // marks on, so they are shown as the disk holds them: changes not yet
  // written are written first, and while they cannot be the look is refused.
  // An older router takes the answer of a delivery not written for a refusal
  // and looks here next.
  if ((query->kind & 1) && r.db->lastChange != TIME_UNSET) {
    HeldLock events(r.db, EVENTS_LOCK, true);
    if (r.db->lastChange != TIME_UNSET) flushdb(r.db, 1);
    if (r.db->lastChange != TIME_UNSET) {
      logwarning("GetUnfinishedEvents: changes not written, the look of %s refused", name.c_str());
      return refuse(r);
    }
  }
  FetchedItems fetched = GetUnfinishedEvents(r.db, name, query->span, query->kind);
  if (!fetched.fetched()) return refuse(r);
  return replied(ReplyGetUnfinishedEvents(r.db, r.buf, r.fd, fetched.items.get()));
}

// 125: [1] the user, [2] the pass mode, [3] the session stamp.
int handleGetHotDays(Request& r) {
  WithReq* query = queryOf(r);
  const std::int32_t* user = r.int32At(1);
  const std::int32_t* mode = r.int32At(2);
  if (query == nullptr || user == nullptr || mode == nullptr || r.int32At(3) == nullptr)
    return refuse(r);
  int result = 0;
  if (staleStamp(r, 3, &result)) return result;
  FetchedBusyDays fetched = GetHotDays(*user, query->span, query->kind, *mode);
  if (!fetched.fetched()) return refuse(r);
  return replied(ReplyGetHotDays(r.db, r.buf, r.fd, *fetched.map));
}

// 129: [1] the domain name, [2] the items, [3] the session stamp.
int handlePutUnfinished(Request& r) {
  WithReq* query = queryOf(r);
  std::string name;
  ItemList* items = nullptr;
  if (query == nullptr || !r.stringAt(1, &name) || !r.listAt(2, &items) || r.int32At(3) == nullptr)
    return refuse(r);
  int result = 0;
  if (staleStamp(r, 3, &result)) return result;
  // Another domain's router hands over many items at once: one that cannot be
  // kept must not hold the others back. It is left out, the log says so, and
  // the answer says that not all were kept: the sender keeps the marks of
  // those it does not find here and offers them again, alone.
  const int dropped = refusedItems(r, 2) + dropUnstorable(items);
  // The sender answers: its users, when not known here, not read for a while,
  // or named in an item left out (a user added there), are read from its
  // server at the next pass, so that what it offers again is read with them.
  contactDomainSoon(name, dropped != 0);
  if (dropped != 0)
    logwarning("PutUnfinishedEvents: %d item(s) from %s the week files cannot keep, left out",
               dropped, name.c_str());
  ItemList none;
  int stored;
  bool unwritten = false;
  {
    HeldLock events(r.db, EVENTS_LOCK, true);
    stored = PutUnfinishedEvents(r.db, name, items != nullptr ? items : &none, query->span);
    // Written at once, a write that failed took the delivery back.
    unwritten = stored == kPutUnwritten;
    // The sender clears its marks on this answer: it goes out only once the
    // weeks are on disk, whatever the write delay, or a crash would lose them.
    // A refused delivery too: the rest of it was stored, and the sender clears
    // the marks of what it then finds here. With worker threads the writer
    // waits for the database turn this reader holds, so the flush is done here
    // too rather than left to it.
    // A week the shrink guard kept off the disk is read again without the
    // delivery, and leaves nothing pending: the flush's result tells.
    if (r.db->lastChange != TIME_UNSET) {
      const int written = flushdb(r.db, 1);
      if (written != 0 || r.db->lastChange != TIME_UNSET) {
        logwarning("PutUnfinishedEvents: the items from %s could not be written", name.c_str());
        unwritten = true;
      }
    }
  }
  // Said apart from a refusal: what the sender then finds here is in memory
  // only (or not here at all, taken back), none of its marks may be cleared on
  // it, and no item is to wait as refused.
  if (unwritten) return replied(ReplyPutUnfinishedEvents(r.db, r.buf, r.fd, kPutUnwritten));
  if (stored != 0) return refuse(r);
  return replied(ReplyPutUnfinishedEvents(r.db, r.buf, r.fd, dropped != 0 ? -1 : 0));
}

// 135: [1] the session stamp, [2] the user, [3] the text, [4] title mode, [5] the viewer.
int handleFind(Request& r) {
  WithReq* query = queryOf(r);
  const std::int32_t* user = r.int32At(2);
  const std::int32_t* titleMode = r.int32At(4);
  const std::int32_t* viewer = r.count() > 5 ? r.int32At(5) : nullptr;
  std::string text;
  if (query == nullptr || r.int32At(1) == nullptr || user == nullptr || !r.stringAt(3, &text) ||
      titleMode == nullptr || (r.count() > 5 && viewer == nullptr))
    return refuse(r);
  int result = 0;
  if (staleStamp(r, 1, &result)) return result;
  FetchedItems found =
      findEvents(r.db, &query->users, query->span, query->kind, *user, text.c_str(),
                 *titleMode != 0 ? 1 : 0, viewer != nullptr ? *viewer : -1);
  if (!found.fetched()) return refuse(r);
  return replied(ReplyGetFoundEvents(r.db, r.buf, r.fd, found.items.get()));
}

}  // namespace tallro::server
