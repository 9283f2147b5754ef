/*
 * Exchanges calendar items with a database server: client calls write a request and read its
 * reply, and builders on the serving side write the matching replies. Except for opening the
 * session, which runs its own loop on the record's buffer, a client call hands exchange() a lambda
 * that fills the request, then rules out a missing reply, a new session stamp and a wrong code
 * before it reads any value. Field 0 of a reply is its code, so the positions read here must match
 * the order in which the builders put their sub-messages. Fetches and changes share the record's
 * query cache, kept in step through change stamps.
 */
#include "protocol/item_calls.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "directory/session_identity.h"
#include "directory/user_lists.h"
#include "directory/users_file.h"
#include "protocol/client_exchange.h"
#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/proof_target.h"
#include "protocol/query_cache.h"
#include "protocol/request_codes.h"
#include "protocol/site_key.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "store/change_marks.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/item_changes.h"
#include "store/user_sets.h"

namespace tallro::wire {
namespace {

ListAnswer answered(std::unique_ptr<ItemList> list) {
  ListAnswer answer;
  answer.status = RemoteStatus::kAnswered;
  answer.value = std::move(list);
  return answer;
}

// For the outcomes without an answer: the value stays as constructed, so a caller must look at the
// status before it touches the value.
template <class T>
RemoteAnswer<T> withStatus(RemoteStatus status) {
  RemoteAnswer<T> answer;
  answer.status = status;
  return answer;
}

// What a call that got no usable reply reports: kRetry when the server was
// busy inside a process serving its main database, kFailed otherwise.
RemoteStatus noReplyStatus(const CallReply& reply) {
  return reply.outcome == Exchange::kBusy ? RemoteStatus::kRetry : RemoteStatus::kFailed;
}

// A reply 218: the stamp is taken (and the hook run where the call says so).
// Asking again makes sense only when a stamp came with it.
RemoteStatus newStampStatus(dbdom* d, const CallReply& reply, bool runHook) {
  return takeNewStamp(d, reply, runHook) ? RemoteStatus::kRetry : RemoteStatus::kFailed;
}

// Moves the list out of the reply field, so a second call on the same field gives an empty list. A
// missing field or one without a list also gives an empty list, never null; callers that must tell
// these from a real answer check isListType first.
std::unique_ptr<ItemList> takeList(MsgField* field) {
  if (field != nullptr) {
    if (auto* list = field->get<std::unique_ptr<ItemList>>(); list != nullptr && *list)
      return std::move(*list);
  }
  return std::make_unique<ItemList>();
}

// Lists held by the query cache go out through this copy, so the caller can change or free what it
// gets without touching the cache. Null gives an empty list.
std::unique_ptr<ItemList> copyOf(const ItemList* list) {
  auto copy = std::make_unique<ItemList>();
  if (list != nullptr) evcopylist(copy.get(), list);
  return copy;
}

// Both types are a proper answer: a reply without items is an empty list, not a failure.
bool isListType(const MsgField* field) {
  return field != nullptr && (field->type == SUB_ITEM_LIST || field->type == SUB_NO_ITEM_LIST);
}

// Texts travel with their NUL.
int putText(NetBuf* buf, const std::string& text) {
  // The size counts the NUL, so "work" goes out as 5 bytes.
  return PutStringSub(buf, text.c_str(), text.size() + 1);
}

// A null list still takes up its sub-message, under the type that says there are no items. Leaving
// it out would shift the fields after it and break the announced count.
int putList(dbdom* d, NetBuf* buf, const ItemList* list) {
  return PutItemListSub(d, buf, list, list != nullptr ? SUB_ITEM_LIST : SUB_NO_ITEM_LIST);
}

// The record owns the buffer; it is made on first use and used again by later connection attempts.
NetBuf* connectionBuffer(dbdom* d) {
  if (!d->buf) d->buf.reset(NewNetBuf());
  return d->buf.get();
}

// The greeting of reply 200, up to its NUL.
std::string greetingOf(const std::string& data) {
  // strnlen keeps the scan inside the received bytes even when the server sent no NUL; "hi"
  // followed by a NUL arrives as 3 bytes and gives a text of 2.
  return std::string(data.c_str(), strnlen(data.c_str(), data.size()));
}

// Request 100 in the record's buffer; the connect proof goes along when this
// process holds the site key (a fresh nonce for every send, so that a resend
// is never taken for a replay), made for the server the record names.
int buildConnect(dbdom* d, NetBuf* buf, std::int32_t stamp) {
  const SiteKey* key = clientSiteKey();
  // The count given to startMsg must equal the sub-messages put below: code and stamp make 2, the
  // proof makes 3.
  if (startMsg(d, buf, key != nullptr ? 3 : 2) == nullptr) return -1;
  if (PutEmptySub(buf, GETCONN_REQ) < 0 || PutInt32Sub(buf, stamp) < 0) return -1;
  if (key != nullptr && putText(buf, makeConnectProof(*key, provedServerName(d), clockNow())) < 0)
    return -1;
  return 0;
}

// A fresh answer replaces what the cache holds of its span; the cache keeps
// the list and the caller gets a copy. Empty answers are not kept.
std::unique_ptr<ItemList> keepInCache(dbdom* d, std::unique_ptr<ItemList> list,
                                      const UserSet& users, const TimeRange& span, int kind,
                                      std::uint32_t stamp) {
  // Dropped before the test for an empty list: an empty answer is not stored, but it still proves
  // the older slots of this span out of date.
  DropSlotsOverlappingSpan(d, span);
  if (list->empty()) return list;
  // Must come before the move below, which leaves `list` null.
  std::unique_ptr<ItemList> copy = copyOf(list.get());
  StoreInCache(d, std::move(list), users, span, kind, stamp);
  return copy;
}

// After a change whose reply never came the server may or may not have made
// it; what the cache holds can no longer be trusted.
void forgetCacheAfterLostChange(dbdom* d, const CallReply& reply) {
  // Only a failed exchange empties the cache; a busy outcome leaves it as it is.
  if (reply.outcome == Exchange::kFailed && querycacheon(d)) wire::ClearWithCache(d);
}

// 0 when the server answered the change `request` with its own reply;
// kChangeUnanswered when it may have taken it unanswered (sent, and no reply
// or one only to a resend); else -1 when no reply came or the session changed
// under it, -ENOENT for any other reply.
int changeReplyStatus(dbdom* d, const CallReply& reply, int request) {
  // The reply code is derived from the request, so request 102 is done only by reply 202. An error
  // reply 400 falls through with -ENOENT, a new session stamp with -1.
  if (reply.replied() && reply.code() == ReplyCode(request)) return 0;
  int status = -ENOENT;
  if (!reply.replied()) {
    forgetCacheAfterLostChange(d, reply);
    status = -1;
  } else if (reply.code() == REPLY_NEW_STAMP) {
    takeNewStamp(d, reply, true);
    status = -1;
  }
  // Both failure values pass through here, since changeStatus may have to report kChangeUnanswered
  // in their place.
  return changeStatus(reply, status);
}

}  // namespace

// Works in three stages: prepare the record (users, session stamp, buffer), send until there is a
// usable reply or the retries are spent, then read the reply and set the connection flags. It can
// block for CONNECT_BUSY_SECONDS at a time while the server is busy.
int GetConnection(dbdom* d, std::string* text) {
  if (text != nullptr) text->clear();
  dbdom* main = maindbdom();
  const bool servesMain = mainisserverdb() != 0;
  // One budget for lost connections and busy replies together: outside a process serving main, 2
  // retries allow 3 sends in all, for instance one reset, one busy reply and a last try. A process
  // serving main sends once and does not wait.
  int retries = servesMain ? 0 : 2;

  // Only the first attempt on a record other than main, with no users known yet, asks the main
  // server for that record's user list. The test reads connectionAttempted, so the flag is set
  // after it.
  if (!d->connectionAttempted && !servesMain && main != nullptr && d != main &&
      UserListCount(d->users.get()) <= 0) {
    int changed = 0;
    RefreshRemoteUsers(main, &changed, d->name.c_str());
  }
  d->connectionAttempted = 1;
  // A record other than main starts from stamp 0 instead of a negative one. This has to happen
  // before requestStamp reads the record.
  if (d != main && d->sessionStamp < 0 && !servesMain) d->sessionStamp = 0;
  // Taken once before the loop: resends repeat this stamp, while buildConnect makes a new proof
  // each time.
  const std::int32_t stamp = requestStamp(d);

  NetBuf* buf = connectionBuffer(d);
  if (buf->owner == nullptr) buf->owner = d;
  std::vector<MsgField> fields;
  int r = 0;
  for (;;) {
    // An older main server cannot take the extended format.
    if (main == nullptr || main->peerMajor == 0 || main->peerMinor < 4) buf->extended = 0;
    if (buildConnect(d, buf, stamp) < 0) {
      logwarning("GetConnection: the request could not be built");
      return -1;
    }
    // The vector is used again for a resend; clearing it makes sure that what is read after the
    // loop comes from the last attempt.
    fields.clear();
    r = transact(d, buf, &fields, "GetConnection");
    // A connection that is down or was reset is tried again at once, without the wait that follows
    // a busy reply.
    if (!servesMain && (r == -ENETDOWN || r == -ECONNRESET) && retries > 0) {
      --retries;
      continue;
    }
    // With a budget of 2, the first and second busy replies lead to a wait and a resend. A third
    // takes the budget to -1 and leaves the loop, and the code test below turns it into -1.
    if (r >= 0 && IsBusyReply(fields)) {
      --retries;
      if (retries >= 0) {
        if (servesMain) return -1;
        RSleep(CONNECT_BUSY_SECONDS);
        continue;
      }
    }
    break;
  }

  if (r < 0) {
    wire::reportConnError(d, r);
    // Saved before `connected` is cleared, so the record still shows whether the session was up
    // until this failure.
    d->wasConnected = d->connected;
    d->connected = 0;
    if (text != nullptr) *text = "failed connection\n";
    return r;
  }
  // A reply without fields counts as code 0, which matches neither accepted code and so ends in
  // -1.
  const int code = fields.empty() ? 0 : fields[0].type;
  if (code != ReplyCode(GETCONN_REQ) && code != REPLY_NEW_STAMP) return -1;
  if (code == REPLY_NEW_STAMP) {
    // A new session stamp does not end the call: the out-of-band information and the stamp are
    // taken from the reply, and its other fields are then read like those of reply 200.
    InstallOobInfo(d, fields);
    CallReply reply;
    reply.outcome = Exchange::kReplied;
    reply.fields = std::move(fields);
    takeNewStamp(d, reply, true);
    // takeNewStamp wants a CallReply, so the fields were moved into one; they must come back here
    // because the greeting and the refusal are still to be read.
    fields = std::move(reply.fields);
  }
  // Without a string in this place the caller's text stays empty, as it was cleared on entry.
  if (fields.size() >= 2 && fields[1].type == SUB_STRING) {
    if (auto* greeting = fields[1].get<std::string>(); greeting != nullptr && text != nullptr)
      *text = greetingOf(*greeting);
  }
  if (fields.size() >= 3 && fields[2].type == SUB_INT32) {
    // Any nonzero value is a refusal, not just CONNECT_REFUSED: ReplyGetConnection sends -1. A
    // reply without this third field counts as accepted.
    if (auto* refused = fields[2].get<std::int32_t>(); refused != nullptr && *refused != 0) {
      d->wasConnected = d->connected;
      d->connected = 0;
      return CONNECT_REFUSED;
    }
  }
  d->wasConnected = 0;
  d->connected = 1;
  return 0;
}

int RemConnect(dbdom* d) { return GetConnection(d, nullptr); }

ListAnswer RemGetEventsWith(dbdom* d, const UserSet& users, const TimeRange& span, int kind,
                            QuerySlot* slot, std::uint32_t cacheStamp, std::int32_t asker) {
  // The second round asks without a stamp, after a "not modified" that the
  // cache could not answer.
  for (int round = 0; round < 2; ++round) {
    CallReply reply = exchange(d, "RemGetEventsWith", 4, [&](NetBuf* buf) {
      // The lambda reads `cacheStamp` by reference, so the second round sends the NO_CACHE_STAMP
      // assigned below. Four sub-messages go out, as announced to exchange: the query, the cached
      // stamp, the session stamp and the asker.
      if (PutWithReqSub(buf, GETEVNT_REQ, &users, span, kind) < 0) return -1;
      if (PutInt32Sub(buf, static_cast<std::int32_t>(cacheStamp)) < 0) return -1;
      if (PutInt32Sub(buf, requestStamp(d)) < 0) return -1;
      return PutInt32Sub(buf, asker);
    });
    if (!reply.replied()) return withStatus<std::unique_ptr<ItemList>>(noReplyStatus(reply));
    if (reply.code() == REPLY_NEW_STAMP)
      return withStatus<std::unique_ptr<ItemList>>(newStampStatus(d, reply, true));
    // The server's no (a user it does not name, say) is told apart from a lost reply.
    if (reply.code() == REPLY_ERROR)
      return withStatus<std::unique_ptr<ItemList>>(RemoteStatus::kRefused);

    MsgField* items = reply.field(1);
    const std::int32_t* changeStamp = reply.int32At(2);
    // This type stands where the list would be, so it has to be recognised before the test for a
    // list type, or a valid reply would be reported as kFailed.
    const bool notModified = items != nullptr && items->type == SUB_NOT_MODIFIED;
    if (reply.code() != ReplyCode(GETEVNT_REQ) || (!isListType(items) && !notModified) ||
        changeStamp == nullptr)
      return withStatus<std::unique_ptr<ItemList>>(RemoteStatus::kFailed);

    if (notModified) {
      if (slot != nullptr && querycacheon(d)) {
        // The slot may cover more than was asked, so the cache picks out the part for this query;
        // null means it could not.
        const ItemList* cached = FromCache(d, users, span, kind, slot);
        if (cached != nullptr) return answered(copyOf(cached));
      }
      // "Not modified" but nothing held to answer from: the server's view of
      // what we hold is wrong, so ask for the items themselves once.
      slot = nullptr;
      cacheStamp = NO_CACHE_STAMP;
      continue;
    }

    std::unique_ptr<ItemList> list = takeList(items);
    // Set only when the server sent items or an empty list; an answer taken from the cache leaves
    // the record's change stamp alone.
    d->changeStamp = *changeStamp;
    // From here the cache may own the fetched list, and `list` becomes the copy for the caller.
    if (querycacheon(d))
      list = keepInCache(d, std::move(list), users, span, kind,
                         static_cast<std::uint32_t>(*changeStamp));
    return answered(std::move(list));
  }
  logwarning("RemGetEventsWith: server %s answers \"not modified\" to a query without a stamp",
             d->host.c_str());
  return withStatus<std::unique_ptr<ItemList>>(RemoteStatus::kFailed);
}

ListAnswer RemGetEventsWithStamp(dbdom* d, UserSet* users, const TimeRange& span, int kind,
                                 int asker) {
  const UserSet none;
  // Null users are sent as an empty set, and the cache lookup uses the same set, so slot and
  // request describe one query.
  const UserSet& query = users != nullptr ? *users : none;
  QuerySlot* slot = nullptr;
  std::uint32_t stamp = NO_CACHE_STAMP;
  if (querycacheon(d)) {
    slot = FindSlot(d, query, span, kind);
    // With a slot found, its stamp lets the server answer "not modified"; otherwise NO_CACHE_STAMP
    // asks for the items themselves.
    if (slot != nullptr) stamp = slot->stamp;
  }
  return RemGetEventsWith(d, query, span, kind, slot, stamp, asker);
}

ListAnswer RemGetEventsCached(dbdom* d, UserSet* users, const TimeRange& span, int kind) {
  const UserSet none;
  const UserSet& query = users != nullptr ? *users : none;
  if (querycacheon(d)) {
    if (QuerySlot* slot = FindSlot(d, query, span, kind); slot != nullptr) {
      // A slot that cannot be narrowed to the query leaves it to the server.
      if (const ItemList* cached = FromCache(d, query, span, kind, slot); cached != nullptr)
        return answered(copyOf(cached));
    }
  }
  // No slot and no stamp are passed even if a slot was found: it has just failed to answer, so a
  // "not modified" would only cost a second round.
  return RemGetEventsWith(d, query, span, kind, nullptr, NO_CACHE_STAMP, -1);
}

int RemDbChange(dbdom* d, ItemList* added, ItemList* removed, int flag) {
  // Both lists are marked before the request is built, and stay marked whatever the reply is.
  markdbchanges(d, added);
  markdbchanges(d, removed);
  CallReply reply = exchange(d, "RemDbChange", 5, [&](NetBuf* buf) {
    if (PutEmptySub(buf, DBCHANGE_REQ) < 0) return -1;
    if (putList(d, buf, added) < 0 || putList(d, buf, removed) < 0) return -1;
    // Here the session stamp goes before the user; RemDbChevent sends the user first. The order is
    // part of each request's format, so the two cannot be made alike on one side alone.
    if (PutInt32Sub(buf, requestStamp(d)) < 0) return -1;
    return PutInt32Sub(buf, GetLoginUser());
  });
  // Any status but 0 leaves here, so the cache follows a change only when the server confirmed it.
  if (const int status = changeReplyStatus(d, reply, DBCHANGE_REQ); status != 0) return status;
  if (querycacheon(d)) {
    // The stamps sit where replyChange puts them: field 1 before the change, field 2 after it.
    const std::int32_t* before = reply.int32At(1);
    const std::int32_t* after = reply.int32At(2);
    // Without the two stamps the cache cannot follow the change.
    if (flag != 0 || before == nullptr || after == nullptr)
      wire::ClearWithCache(d);
    else
      UpdateCacheForListChange(d, added, removed, *before, *after);
  }
  return 0;
}

int RemDbChevent(dbdom* d, Event* newItem, Event* oldItem, int user) {
  markdbchange(d, newItem);
  markdbchange(d, oldItem);
  CallReply reply = exchange(d, "RemDbChevent", 5, [&](NetBuf* buf) {
    if (PutEmptySub(buf, DBCHEVENT_REQ) < 0) return -1;
    if (PutItemSub(d, buf, newItem, SUB_ITEM) < 0) return -1;
    if (PutItemSub(d, buf, oldItem, SUB_ITEM) < 0) return -1;
    // The user goes before the session stamp, the reverse of RemDbChange.
    if (PutInt32Sub(buf, user) < 0) return -1;
    return PutInt32Sub(buf, requestStamp(d));
  });
  if (const int status = changeReplyStatus(d, reply, DBCHEVENT_REQ); status != 0) return status;
  if (querycacheon(d)) {
    const std::int32_t* before = reply.int32At(1);
    const std::int32_t* after = reply.int32At(2);
    if (before == nullptr || after == nullptr)
      wire::ClearWithCache(d);
    else
      UpdateCacheForChange(d, newItem, oldItem, *before, *after);
  }
  return 0;
}

ListAnswer RemGetUnfinishedEvents(dbdom* d, const std::string& dbname, const TimeRange& span,
                                  int mode) {
  const UserSet none;
  CallReply reply = exchange(d, "RemGetUnfinishedEvents", 3, [&](NetBuf* buf) {
    // This query names no users; `mode` travels in the place where a fetch sends its kind.
    if (PutWithReqSub(buf, GETUNF_REQ, &none, span, mode) < 0) return -1;
    if (putText(buf, dbname) < 0) return -1;
    return PutInt32Sub(buf, requestStamp(d));
  });
  if (!reply.replied()) return withStatus<std::unique_ptr<ItemList>>(noReplyStatus(reply));
  if (reply.code() == REPLY_NEW_STAMP)
    return withStatus<std::unique_ptr<ItemList>>(newStampStatus(d, reply, false));
  // Said apart from the other failures: the router asks for less at a time.
  if (reply.code() == REPLY_ERROR)
    return withStatus<std::unique_ptr<ItemList>>(RemoteStatus::kRefused);
  // The type is tested here because takeList would turn a wrong or missing field into an empty
  // list, and a failure would look like "nothing to carry over".
  if (reply.code() != ReplyCode(GETUNF_REQ) || !isListType(reply.field(1)))
    return withStatus<std::unique_ptr<ItemList>>(RemoteStatus::kFailed);
  return answered(takeList(reply.field(1)));
}

int RemPutUnfinishedEvents(dbdom* d, const std::string& dbname, ItemList* items,
                           const TimeRange& span) {
  const UserSet none;
  CallReply reply = exchange(d, "RemPutUnfinishedEvents", 4, [&](NetBuf* buf) {
    if (PutWithReqSub(buf, PUTUNF_REQ, &none, span, 0) < 0) return -1;
    if (putText(buf, dbname) < 0) return -1;
    // The other domain would read "__ALL__" as every user of its list now,
    // which is not the copy the items were read with.
    const EachMemberScope eachMember;
    if (putList(d, buf, items) < 0) return -1;
    return PutInt32Sub(buf, requestStamp(d));
  });
  // A busy server, a lost reply and a new session stamp all become -1: a plain int result has no
  // separate value for "try again".
  if (!reply.replied()) return -1;
  if (reply.code() == REPLY_NEW_STAMP) {
    takeNewStamp(d, reply, false);
    return -1;
  }
  const std::int32_t* result = reply.int32At(1);
  if (reply.code() != ReplyCode(PUTUNF_REQ) || result == nullptr) return -1;
  return *result;
}

RemoteAnswer<std::string> RemGetHotDays(dbdom* d, int user, const TimeRange& span, int kind,
                                        int mode) {
  const UserSet none;
  CallReply reply = exchange(d, "RemGetHotDays", 4, [&](NetBuf* buf) {
    if (PutWithReqSub(buf, GETHOT_REQ, &none, span, kind) < 0) return -1;
    if (PutInt32Sub(buf, user) < 0 || PutInt32Sub(buf, mode) < 0) return -1;
    return PutInt32Sub(buf, requestStamp(d));
  });
  if (!reply.replied()) return withStatus<std::string>(noReplyStatus(reply));
  if (reply.code() == REPLY_NEW_STAMP)
    return withStatus<std::string>(newStampStatus(d, reply, true));
  MsgField* field = reply.field(1);
  // Both the type and the stored value are tested, so `map` is non-null only for a real string
  // field.
  std::string* map =
      field != nullptr && field->type == SUB_STRING ? field->get<std::string>() : nullptr;
  if (reply.code() != ReplyCode(GETHOT_REQ) || map == nullptr)
    return withStatus<std::string>(RemoteStatus::kFailed);
  // The reply holds just its code and the map, so there is no change stamp from the server to
  // take; the local clock is used.
  d->changeStamp = static_cast<std::int32_t>(clockNow());
  RemoteAnswer<std::string> answer;
  answer.status = RemoteStatus::kAnswered;
  answer.value = std::move(*map);
  return answer;
}

ListAnswer RemGetFoundEvents(dbdom* d, UserSet* users, const TimeRange& span, int kind, int user,
                             const std::string& text, int titleMode, int viewer) {
  const UserSet none;
  const UserSet& query = users != nullptr ? *users : none;
  CallReply reply = exchange(d, "RemGetFoundEvents", 6, [&](NetBuf* buf) {
    if (PutWithReqSub(buf, FIND_REQ, &query, span, kind) < 0) return -1;
    // The session stamp goes second here, ahead of the search arguments, and not last as in the
    // other requests without a trailing user.
    if (PutInt32Sub(buf, requestStamp(d)) < 0 || PutInt32Sub(buf, user) < 0) return -1;
    if (putText(buf, text) < 0) return -1;
    if (PutInt32Sub(buf, titleMode) < 0) return -1;
    return PutInt32Sub(buf, viewer);
  });
  if (!reply.replied()) return withStatus<std::unique_ptr<ItemList>>(noReplyStatus(reply));
  if (reply.code() == REPLY_NEW_STAMP)
    return withStatus<std::unique_ptr<ItemList>>(newStampStatus(d, reply, true));
  MsgField* items = reply.field(1);
  if (reply.code() != ReplyCode(FIND_REQ))
    return withStatus<std::unique_ptr<ItemList>>(RemoteStatus::kFailed);
  // "Not modified" here asks the caller to repeat the search.
  if (items != nullptr && items->type == SUB_NOT_MODIFIED)
    return withStatus<std::unique_ptr<ItemList>>(RemoteStatus::kRetry);
  // Comes after the "not modified" test, since that type is not a list type either and would be
  // reported as kFailed instead of kRetry.
  if (!isListType(items)) return withStatus<std::unique_ptr<ItemList>>(RemoteStatus::kFailed);
  return answered(takeList(items));
}

// Reply builders.

int ReplyGetConnection(dbdom* d, NetBuf* buf, int socket, const char* text, int accepted) {
  if (startMsg(d, buf, 3) == nullptr) return -1;
  // Null becomes an empty text, so the greeting is always put and the accepted value stays the
  // third field, where GetConnection looks for it.
  const char* greeting = text != nullptr ? text : "";
  if (PutEmptySub(buf, ReplyCode(GETCONN_REQ)) < 0 ||
      PutStringSub(buf, greeting, std::strlen(greeting) + 1) < 0 ||
      PutInt32Sub(buf, accepted ? 0 : -1) < 0)
    return -1;
  return SendReply(d, buf, socket);
}

int ReplyGetEventsWith(dbdom* d, NetBuf* buf, int socket, const ItemList* list, int type,
                       std::uint32_t stamp) {
  if (startMsg(d, buf, 3) == nullptr) return -1;
  // Items are sent only under SUB_ITEM_LIST; for another type a list that the caller passed is
  // ignored.
  const ItemList* sent = type == SUB_ITEM_LIST ? list : nullptr;
  if (PutEmptySub(buf, ReplyCode(GETEVNT_REQ)) < 0 ||
      PutItemListSub(d, buf, sent, static_cast<std::uint16_t>(type)) < 0 ||
      PutInt32Sub(buf, static_cast<std::int32_t>(stamp)) < 0)
    return -1;
  return SendReply(d, buf, socket);
}

int StartGetEventsReply(dbdom* d, NetBuf* buf, const std::vector<CachedItem>& items) {
  // Announces 3 sub-messages although only 2 are put here. The third is the stamp from
  // FinishGetEventsReply, so that call must follow on the same buffer with no other message
  // started in between, and only after this one returned 0.
  if (startMsg(d, buf, 3) == nullptr) return -1;
  const int type = items.empty() ? SUB_NO_ITEM_LIST : SUB_ITEM_LIST;
  if (PutEmptySub(buf, ReplyCode(GETEVNT_REQ)) < 0 ||
      PutCachedItemsSub(d, buf, items, static_cast<std::uint16_t>(type)) < 0)
    return -1;
  return 0;
}

int FinishGetEventsReply(dbdom* d, NetBuf* buf, int socket, std::uint32_t stamp) {
  // Completes the message begun by StartGetEventsReply; there is no startMsg here, as it would
  // begin a new one.
  if (PutInt32Sub(buf, static_cast<std::int32_t>(stamp)) < 0) return -1;
  return SendReply(d, buf, socket);
}

int ReplyGetEventsWithArray(dbdom* d, NetBuf* buf, int socket, const EventArray* array, int type,
                            std::uint32_t stamp) {
  if (startMsg(d, buf, 3) == nullptr) return -1;
  // The flags go into the records as they are written: write copies, so the
  // caller's items keep theirs.
  EventArrayPtr sent = newEventArray();
  if (type == SUB_ITEM_LIST && array != nullptr) {
    for (std::int32_t i = 0; i < array->count; ++i) {
      // Empty slots are skipped, so positions in `sent` can fall behind those in `array`.
      if (array->items[i] == nullptr) continue;
      appendEventArray(sent.get(), evdup(array->items[i]).release());
      // The flags go to the copy just appended, at count - 1, not at i: with items A, null, C the
      // copy of C is at index 1 and takes the flags of index 2.
      sent->flags[sent->count - 1] = array->flags[i];
    }
  }
  if (PutEmptySub(buf, ReplyCode(GETEVNT_REQ)) < 0 ||
      PutItemArraySub(d, buf, sent.get(), static_cast<std::uint16_t>(type)) < 0 ||
      PutInt32Sub(buf, static_cast<std::int32_t>(stamp)) < 0)
    return -1;
  return SendReply(d, buf, socket);
}

namespace {

int replyChange(dbdom* d, NetBuf* buf, int socket, int request, std::int32_t before,
                std::int32_t after, int failed) {
  if (startMsg(d, buf, 3) == nullptr) return -1;
  // A failed change still carries both stamps, so the two forms differ only in their code.
  // RemDbChange and RemDbChevent look at the code first and do not read the stamps of an error
  // reply.
  const int code = failed ? REPLY_ERROR : ReplyCode(request);
  if (PutEmptySub(buf, static_cast<std::uint16_t>(code)) < 0 || PutInt32Sub(buf, before) < 0 ||
      PutInt32Sub(buf, after) < 0)
    return -1;
  return SendReply(d, buf, socket);
}

int replyList(dbdom* d, NetBuf* buf, int socket, int request, const ItemList* list) {
  if (startMsg(d, buf, 2) == nullptr) return -1;
  // The type is SUB_ITEM_LIST even when there is nothing in the list, unlike putList; the client
  // calls accept both types.
  if (PutEmptySub(buf, static_cast<std::uint16_t>(ReplyCode(request))) < 0 ||
      PutItemListSub(d, buf, list, SUB_ITEM_LIST) < 0)
    return -1;
  return SendReply(d, buf, socket);
}

}  // namespace

int ReplyDbChange(dbdom* d, NetBuf* buf, int socket, std::int32_t stampBefore,
                  std::int32_t stampAfter, int failed) {
  return replyChange(d, buf, socket, DBCHANGE_REQ, stampBefore, stampAfter, failed);
}

int ReplyDbChevent(dbdom* d, NetBuf* buf, int socket, std::int32_t stampBefore,
                   std::int32_t stampAfter, int failed) {
  return replyChange(d, buf, socket, DBCHEVENT_REQ, stampBefore, stampAfter, failed);
}

int ReplyGetUnfinishedEvents(dbdom* d, NetBuf* buf, int socket, const ItemList* list) {
  // Read by another domain's router: "__ALL__" would stand for its copy of
  // our users, which may be older than our list.
  const EachMemberScope eachMember;
  // The scope object has to live until replyList has written the items, so it is a named local and
  // not a temporary.
  return replyList(d, buf, socket, GETUNF_REQ, list);
}

int ReplyPutUnfinishedEvents(dbdom* d, NetBuf* buf, int socket, std::int32_t result) {
  if (startMsg(d, buf, 2) == nullptr) return -1;
  // The client reads the result from field 1 as an int32, and treats a reply without it as -1.
  if (PutEmptySub(buf, ReplyCode(PUTUNF_REQ)) < 0 || PutInt32Sub(buf, result) < 0) return -1;
  return SendReply(d, buf, socket);
}

int ReplyGetHotDays(dbdom* d, NetBuf* buf, int socket, const BusyDayMap& map) {
  if (startMsg(d, buf, 2) == nullptr) return -1;
  // The conversion makes a separate string, so the caller's map keeps its own byte order. It is
  // put with its exact size and no added NUL, because it is data and not text.
  const std::string wire = busyDayMapToWire(map);
  if (PutEmptySub(buf, ReplyCode(GETHOT_REQ)) < 0 ||
      PutStringSub(buf, wire.data(), wire.size()) < 0)
    return -1;
  return SendReply(d, buf, socket);
}

int ReplyGetFoundEvents(dbdom* d, NetBuf* buf, int socket, const ItemList* list) {
  return replyList(d, buf, socket, FIND_REQ, list);
}

}  // namespace tallro::wire
