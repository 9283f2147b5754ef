// The client calls that concern calendar items (opening the session, fetching,
// changing, the busy-day map, the unfinished items of the router, the search)
// and the server's reply builders for them.
//
// A client call returns a failure as a failure, never as an empty answer:
// item lists and maps come as a RemoteAnswer (kAnswered with the answer, which
// may be an empty list; kRetry after a new session stamp (218) or a busy reply
// inside a process serving its main database; kFailed for no answer or an
// unexpected one), int calls as -1 (or the value stated). Lists handed out are
// the caller's: what the query cache keeps is its own copy.
//
// Reply builders take the served record, the connection's buffer and socket,
// build the reply with startMsg and end with SendReply, whose result they
// return. They never change the data they are given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/net_buf.h"
#include "runtime/time_value.h"
#include "store/busy_day_map.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/remote_calls.h"
#include "store/user_sets.h"

namespace tallro {
struct dbdom;
}

namespace tallro::wire {

struct QuerySlot;

using ListAnswer = RemoteAnswer<std::unique_ptr<ItemList>>;

// Value of the third field of reply 200 when the server refuses the session,
// and GetConnection's result then.
inline constexpr int CONNECT_REFUSED = -10;
// Seconds GetConnection waits after a busy reply before it asks again.
inline constexpr unsigned CONNECT_BUSY_SECONDS = 10;

// Opens the session with the record's server (request 100): 0 connected,
// CONNECT_REFUSED when the server refused the session, -1 for another reply,
// or the transport's negative result. `text`, when given, receives the
// server's greeting ("failed connection\n" when no connection was made). When
// the process holds the site key, the connect proof goes as a third
// sub-message.
int GetConnection(dbdom* d, std::string* text);
// GetConnection without the greeting.
int RemConnect(dbdom* d);

// Items of `users` of that kind (ITEM_ANY: all) in the span (request 101).
// `cacheStamp` is the stamp of the cached answer `slot` holds
// (NO_CACHE_STAMP: none); a "not modified" reply is then answered from the
// cache. A reply "not modified" that the cache cannot answer is asked again
// once without a stamp; a second one is a failure. When the record keeps a
// query cache, a fresh answer replaces the cached answers of overlapping spans.
// kRefused when the server answered with the error reply (a user it does not
// name, say).
ListAnswer RemGetEventsWith(dbdom* d, const UserSet& users, const TimeRange& span, int kind,
                            QuerySlot* slot, std::uint32_t cacheStamp, std::int32_t asker);
// The item fetch through the query cache: sends the stamp of a cached answer
// that equals or covers the query, so the server may answer "not modified".
ListAnswer RemGetEventsWithStamp(dbdom* d, UserSet* users, const TimeRange& span, int kind,
                                 int asker);
// As RemGetEventsWithStamp, but a query the cache equals or covers is answered
// from it without a request; the server is asked when the cache cannot answer.
ListAnswer RemGetEventsCached(dbdom* d, UserSet* users, const TimeRange& span, int kind);

// Adds and removes items (request 102): 0; -ENOENT for an unexpected reply;
// -1 for a failure, a busy reply inside a process serving main, or a new
// session stamp; kChangeUnanswered (store/item_changes.h) instead of either
// when the request went out and no reply came, or one came only to a resend:
// the server may have stored the change. `flag` set: the query cache is
// emptied after the reply, else it follows the change.
int RemDbChange(dbdom* d, ItemList* added, ItemList* removed, int flag);
// Replaces one item (request 103); `user` is the one whose per-user states
// the server keeps. Results as RemDbChange.
int RemDbChevent(dbdom* d, Event* newItem, Event* oldItem, int user);

// The router's items of `dbname` still to be carried over (request 122);
// kRefused when the server answered with the error reply (as it does when the
// list would not fit in one message).
ListAnswer RemGetUnfinishedEvents(dbdom* d, const std::string& dbname, const TimeRange& span,
                                  int mode);
// Hands the router's items for `dbname` to the server (request 129): the
// server's result, or -1.
int RemPutUnfinishedEvents(dbdom* d, const std::string& dbname, ItemList* items,
                           const TimeRange& span);
// The busy-day map (request 125) as the reply carried it, start word in
// network order, for busyDayMapFromWire. The record's change stamp becomes now.
RemoteAnswer<std::string> RemGetHotDays(dbdom* d, int user, const TimeRange& span, int kind,
                                        int mode);
// Title or class search (request 135). A "not modified" reply asks the caller
// to repeat the call (kRetry).
ListAnswer RemGetFoundEvents(dbdom* d, UserSet* users, const TimeRange& span, int kind, int user,
                             const std::string& text, int titleMode, int viewer);

// Reply builders.
//
// 200: the greeting (a lone NUL for none) and 0 when accepted, -1 when refused.
int ReplyGetConnection(dbdom* d, NetBuf* buf, int socket, const char* text, int accepted);
// 201: the list under `type` (SUB_ITEM_LIST; SUB_NO_ITEM_LIST and
// SUB_NOT_MODIFIED carry no items) and the change stamp.
int ReplyGetEventsWith(dbdom* d, NetBuf* buf, int socket, const ItemList* list, int type,
                       std::uint32_t stamp);
// 201 written from the cache in two steps: the code and the items, while the
// caller holds them (withLocalEvents); then the stamp, and the reply is sent.
// The bytes are those ReplyGetEventsWith sends for copies of the items
// (SUB_NO_ITEM_LIST when there are none).
int StartGetEventsReply(dbdom* d, NetBuf* buf, const std::vector<CachedItem>& items);
int FinishGetEventsReply(dbdom* d, NetBuf* buf, int socket, std::uint32_t stamp);
// 201 from a fetched array: each item goes with its slot's note flags.
int ReplyGetEventsWithArray(dbdom* d, NetBuf* buf, int socket, const EventArray* array, int type,
                            std::uint32_t stamp);
// 202 (400 when failed) with the change stamps before and after.
int ReplyDbChange(dbdom* d, NetBuf* buf, int socket, std::int32_t stampBefore,
                  std::int32_t stampAfter, int failed);
// 203 (400 when failed) with the change stamps before and after.
int ReplyDbChevent(dbdom* d, NetBuf* buf, int socket, std::int32_t stampBefore,
                   std::int32_t stampAfter, int failed);
// 222 with the list.
int ReplyGetUnfinishedEvents(dbdom* d, NetBuf* buf, int socket, const ItemList* list);
// 229 with the result.
int ReplyPutUnfinishedEvents(dbdom* d, NetBuf* buf, int socket, std::int32_t result);
// 225 with the map as it travels (start word in network order); the caller's
// map is left as it is.
int ReplyGetHotDays(dbdom* d, NetBuf* buf, int socket, const BusyDayMap& map);
// 235 with the list.
int ReplyGetFoundEvents(dbdom* d, NetBuf* buf, int socket, const ItemList* list);

}  // namespace tallro::wire
