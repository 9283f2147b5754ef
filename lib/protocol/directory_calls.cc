/*
 * Asks a server for users, groups, permission records, notification sets, domains and work hours,
 * sends changes to some of them, and writes the replies to those requests. The requesting side
 * gives exchange a builder, which may run again on a resend, and then checks reply code and field
 * types before it uses the fields. The replying side opens a message with startMsg, whose count
 * must equal the sub-messages put after it, and ends in SendReply. Replies that carry users or
 * groups are built under the record's users lock, which is released before the send.
 */
#include "protocol/directory_calls.h"

#include <cstring>
#include <memory>
#include <utility>

#include "directory/notification_sets.h"
#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "protocol/client_exchange.h"
#include "protocol/directory_records.h"
#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/request_codes.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/thread_layer.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"

namespace tallro::wire {
namespace {

// A text goes with its NUL, as every text of the protocol.
int putText(NetBuf* buf, const std::string& text) {
  // The length counts the NUL that c_str() supplies: "abc" goes as 4 bytes. An empty text still
  // goes as 1 byte, which keeps it apart from putNone with its length 0.
  return PutStringSub(buf, text.c_str(), text.size() + 1);
}

// A string sub-message without an item: "none".
int putNone(NetBuf* buf) { return PutStringSub(buf, nullptr, 0); }

// The reader of a builder's own data: a shared hold on the record's users.
class UsersReadLock {
 public:
  // A null record gives a null lock, and then neither the constructor nor the destructor has
  // anything to lock.
  explicit UsersReadLock(dbdom* d) : lock_(d != nullptr ? d->locks[USERS_LOCK].get() : nullptr) {
    lockIfAny(lock_, false);
  }
  ~UsersReadLock() { unlockIfAny(lock_); }
  // A copy would release the same hold a second time, so copying is ruled out.
  UsersReadLock(const UsersReadLock&) = delete;
  UsersReadLock& operator=(const UsersReadLock&) = delete;

 private:
  // Borrowed from the record, which must outlive this object.
  RwLock* lock_;
};

// The user list of a field when it is one of the given type.
ReceivedUserList* userListOf(CallReply& reply, std::size_t i, int type) {
  // The type is checked before the value, because a plain, a domain's and a session's user list
  // all arrive as a ReceivedUserList and only the type tells them apart.
  MsgField* field = reply.field(i);
  if (field == nullptr || field->type != type) return nullptr;
  return field->get<ReceivedUserList>();
}

// A set the server sends is the one it keeps: the client follows it whole
// (the two-member guard of TakeNotify...Set protects the server from clients,
// not the other way round).
void takeServerSet(UserSet* held, const Event* record) {
  freebits(held);
  copybits(held, &record->readers);
}

// The member pointer names the set of the record to fill, so one body serves both notification
// sets. The result is 0 for an answer and -1 for anything else, a reply with a new stamp included.
int checkNotifySet(dbdom* d, int code, const char* callName, int setType, UserSet dbdom::*held) {
  CallReply reply =
      exchange(d, callName, 1, [code](NetBuf* buf) { return PutEmptySub(buf, code); });
  if (!reply.replied() || reply.code() != ReplyCode(code)) return -1;
  MsgField* field = reply.field(1);
  // The set, or "no item" when the server keeps none; anything else is no answer.
  if (field == nullptr || (field->type != setType && field->type != SUB_NO_ITEM)) return -1;
  // On "no item" the held set stays as it was and the call still succeeds.
  if (field->type == setType) {
    if (std::unique_ptr<Event>* record = field->get<std::unique_ptr<Event>>()) {
      if (*record != nullptr) takeServerSet(&(d->*held), record->get());
    }
  }
  return 0;
}

// The effective user and whether the record's set holds him: the server then
// switches only his membership in its own set.
int putNotifySet(dbdom* d, Event* record, int code, const char* callName) {
  // The record's readers are tested below, before RemPutRecord is reached, so a null record has to
  // stop here.
  if (record == nullptr) return -1;
  const std::int32_t user = GetEffectiveUser();
  // User 3 with bit 3 set gives 1. A negative user gives 0 without a look at the bits, since he
  // has no row in the set.
  const int member = user >= 0 && testbit(&record->readers, user) ? 1 : 0;
  return RemPutRecord(d, record, code, callName, user, member);
}

// Takes the finished reply code: callers apply ReplyCode themselves, because the busy and error
// codes answer any request and are not derived from one.
int headerOnlyReply(dbdom* dom, NetBuf* buf, int socket, int code) {
  if (startMsg(dom, buf, 1) == nullptr || PutEmptySub(buf, static_cast<std::uint16_t>(code)) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

int notifySetReply(dbdom* dom, NetBuf* buf, int socket, int code, const Event* record,
                   std::uint16_t type) {
  // A missing record goes out as SUB_NO_ITEM so that the message keeps its two sub-messages.
  // checkNotifySet takes that as a valid answer.
  if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, static_cast<std::uint16_t>(code)) < 0 ||
      PutItemSub(dom, buf, record,
                 record != nullptr ? type : static_cast<std::uint16_t>(SUB_NO_ITEM)) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

}  // namespace

// The question goes over d's connection, while the list lands in the record named by dbname, or in
// d itself when the name is null. Returns the effective user, or -1 when no usable answer came.
int RemGetUsers(dbdom* d, const char* dbname) {
  dbdom* target = dbname != nullptr ? finddbdom(dbname) : d;
  if (d == nullptr || target == nullptr) return -1;
  // Read once before the exchange, so a resend carries the same stamp as the first send.
  const std::int32_t stamp = requestStamp(d);
  CallReply reply = exchange(d, "RemGetUsers", 3, [&](NetBuf* buf) {
    if (PutEmptySub(buf, GETUSERS_REQ) < 0 || PutInt32Sub(buf, stamp) < 0) return -1;
    return dbname != nullptr ? putText(buf, dbname) : putNone(buf);
  });
  if (!reply.replied()) return -1;
  // The exchange has already installed the users and the other directory data of this reply. What
  // remains is the stamp and its hook, and both concern d, not the named record.
  if (reply.code() == REPLY_NEW_STAMP) {
    takeNewStamp(d, reply, true);
    return GetEffectiveUser();
  }
  if (reply.code() != ReplyCode(GETUSERS_REQ)) return -1;
  const int type = reply.field(1) != nullptr ? reply.field(1)->type : 0;
  ReceivedUserList* received = nullptr;
  if (type == SUB_USER_LIST || type == SUB_DOMAIN_USER_LIST) received = userListOf(reply, 1, type);
  const std::int32_t* serverStamp = reply.int32At(2);
  // List and stamp must both be there before anything is changed, so a malformed reply leaves the
  // record alone.
  if (received == nullptr || serverStamp == nullptr) return -1;
  // A list named for another domain than the one asked for is not the answer.
  if (type == SUB_DOMAIN_USER_LIST && received->domain != target->name) return -1;

  // Cleared before the list is stored: clearing it afterwards would wipe out a mark made while
  // storing.
  target->usersChanged = 0;
  bool refused = false;
  if (received->list != nullptr) {
    StoreReceivedUserList(target, std::move(received->list));
    // No new list on the record after the store means that the received one was not kept. The
    // stamp below is still taken then, but the users are not marked as changed for it.
    refused = target->newUsers == nullptr;
  }
  if (type == SUB_USER_LIST) {
    // A new server session may hold other users even when the list came
    // unchanged; a list that changed under the same session counts too.
    if (target->sessionStamp < 0 || target->sessionStamp != *serverStamp) {
      // With 5 held and 9 received, the record takes 9 and its users count as changed. With 9 on
      // both sides this step does nothing.
      target->sessionStamp = *serverStamp;
      if (!refused) target->usersChanged = 1;
    }
  }
  return GetEffectiveUser();
}

// The answer has the two shapes ReplyLoadUserGroups writes: a group tree to install, or the number
// 0.
int RemLoadUserGroups(dbdom* d) {
  if (d == nullptr) return -1;
  CallReply reply = exchange(d, "RemLoadUserGroups", 1,
                             [](NetBuf* buf) { return PutEmptySub(buf, GETGROUPS_REQ); });
  if (!reply.replied() || reply.code() != ReplyCode(GETGROUPS_REQ)) return -1;
  MsgField* field = reply.field(1);
  // A field of this type without a table falls through to the number check, finds no INT32 there
  // and ends in -1.
  if (field != nullptr && field->type == SUB_GROUP_TREE) {
    if (ReceivedGroupTable* tree = field->get<ReceivedGroupTable>())
      return InstallGroupTree(d, *tree);
  }
  // Only an INT32 0 says the copy held is current.
  const std::int32_t* none = reply.int32At(1);
  return none != nullptr && *none == 0 ? 0 : -1;
}

// Sends a bare request, or, when UseServerPerms says so, one that also names the user and his home
// domain.
int RemReadDatPerms(dbdom* d, int user) {
  if (d == nullptr) return -1;
  const bool computed = UseServerPerms(d) != 0;
  // The names are copied into strings first, because the builder runs after the lookup scope has
  // ended and may run more than once.
  std::string homeName;
  std::string userName;
  bool hasHome = false;
  bool hasUser = false;
  if (computed) {
    if (dbdom* home = homedbdom(); home != nullptr && !home->name.empty()) {
      homeName = home->name;
      hasHome = true;
    }
    if (user >= 0) {
      // A user number is a row of one domain's list, so the home domain is made current while the
      // number is turned into a name.
      CurrentDomainScope scope(homedbdom());
      if (const char* name = usernamebyid(user)) {
        userName = name;
        hasUser = true;
      }
    }
  }
  // The count has to agree with the builder: the code alone, or code, user number, home name and
  // user name. A missing name is sent as "none" so that the four stay four.
  CallReply reply = exchange(d, "RemReadDatPerms", computed ? 4 : 1, [&](NetBuf* buf) {
    if (PutEmptySub(buf, GETDAT_REQ) < 0) return -1;
    if (!computed) return 0;
    if (PutInt32Sub(buf, user) < 0) return -1;
    if ((hasHome ? putText(buf, homeName) : putNone(buf)) < 0) return -1;
    return hasUser ? putText(buf, userName) : putNone(buf);
  });
  if (!reply.replied() || reply.code() != ReplyCode(GETDAT_REQ)) return -1;
  MsgField* field = reply.field(1);
  if (field == nullptr || field->type != SUB_DAT_RECORDS) return -1;
  if (std::unique_ptr<ItemList>* list = field->get<std::unique_ptr<ItemList>>())
    ApplyReceivedDats(d, std::move(*list));
  return 0;
}

int RemCheckNotifyDelete(dbdom* d) {
  if (d == nullptr) return -1;
  return checkNotifySet(d, GETDEL_REQ, "RemCheckNotifyDelete", SUB_NOTIFY_DELETE,
                        &dbdom::notifyDelete);
}

int RemCheckNotifyByMail(dbdom* d) {
  if (d == nullptr) return -1;
  return checkNotifySet(d, GETMAIL_REQ, "RemCheckNotifyByMail", SUB_NOTIFY_MAIL,
                        &dbdom::notifyMail);
}

// Sends the effective user with a fixed flag of 1; the notification sets send his membership there
// instead.
int RemWriteDatPerms(dbdom* d, Event* record) {
  return RemPutRecord(d, record, PUTDAT_REQ, "RemWriteDatPerms", GetEffectiveUser(), 1);
}

int RemSetNotifyDelete(dbdom* d, Event* record) {
  return putNotifySet(d, record, PUTDEL_REQ, "RemSetNotifyDelete");
}

int RemSetNotifyByMail(dbdom* d, Event* record) {
  return putNotifySet(d, record, PUTMAIL_REQ, "RemSetNotifyByMail");
}

// The common path of the permission and notification changes. Returns 0 once the server
// acknowledges the record, -1 when it did not take it, and kChangeUnanswered when a send stayed
// without a reply.
int RemPutRecord(dbdom* d, Event* record, int code, const char* callName, int user, int flag) {
  if (d == nullptr) return -1;
  std::string userName;
  bool hasName = false;
  // The name is looked up in the current domain, which need not be d. Without a current domain or
  // with a negative user the request says "none".
  if (curdbdom() != nullptr && user >= 0) {
    if (const char* name = usernamebyid(user)) {
      userName = name;
      hasName = true;
    }
  }
  const std::int32_t stamp = requestStamp(d);
  CallReply reply = exchange(d, callName, 5, [&](NetBuf* buf) {
    if (PutEmptySub(buf, static_cast<std::uint16_t>(code)) < 0 ||
        PutItemSub(d, buf, record, record != nullptr ? SUB_ITEM : SUB_NO_ITEM) < 0 ||
        PutInt32Sub(buf, stamp) < 0 || (hasName ? putText(buf, userName) : putNone(buf)) < 0)
      return -1;
    return PutInt32Sub(buf, flag);
  });
  if (!reply.replied()) return changeStatus(reply, -1);
  // The new stamp is taken, but the change still counts as failed, because only the reply code of
  // this request confirms it.
  if (reply.code() == REPLY_NEW_STAMP) {
    takeNewStamp(d, reply, true);
    return changeStatus(reply, -1);
  }
  // If the first send was lost and the resend is acknowledged, the result stays 0. If the resend
  // gets another code, -1 becomes kChangeUnanswered, since the lost send may have been carried
  // out.
  return changeStatus(reply, reply.code() == ReplyCode(code) ? 0 : -1);
}

int RemGetDomains(dbdom* d) {
  if (d == nullptr) return -1;
  CallReply reply =
      exchange(d, "RemGetDomains", 1, [](NetBuf* buf) { return PutEmptySub(buf, GETDOMAIN_REQ); });
  if (!reply.replied() || reply.code() != ReplyCode(GETDOMAIN_REQ)) return -1;
  MsgField* field = reply.field(1);
  if (field == nullptr || field->type != SUB_DOMAIN_LIST) return -1;
  std::unique_ptr<DomainTable>* table = field->get<std::unique_ptr<DomainTable>>();
  // The table replaces the one of the whole process, not something kept in d. A reply without a
  // table leaves the old one in place.
  if (table != nullptr && *table != nullptr) setdomaintab(std::move(*table));
  return 0;
}

// Only the name must not be empty; the other texts may be, and each then goes as a lone NUL.
int RemAddNewUser(dbdom* d, const std::string& name, const std::string& login,
                  const std::string& mail, const std::string& fullName) {
  if (d == nullptr || name.empty()) return -1;
  CallReply reply = exchange(d, "RemAddNewUser", 5, [&](NetBuf* buf) {
    if (PutEmptySub(buf, ADDUSER_REQ) < 0) return -1;
    // The order is part of the protocol, as the texts carry no label that tells login from mail.
    for (const std::string* text : {&name, &login, &mail, &fullName})
      if (putText(buf, *text) < 0) return -1;
    return 0;
  });
  return reply.replied() && reply.code() == ReplyCode(ADDUSER_REQ) ? 0 : -1;
}

// Returns 1 when the server says the name is its own domain, 0 when it is another, and -1 without
// a usable answer.
int RemCheckRemoteDom(dbdom* d, const std::string& name, std::int32_t stamp) {
  if (d == nullptr) return -1;
  CallReply reply = exchange(d, "RemCheckRemoteDom", 3, [&](NetBuf* buf) {
    if (PutEmptySub(buf, CHECKREM_REQ) < 0 || putText(buf, name) < 0) return -1;
    return PutInt32Sub(buf, stamp);
  });
  if (!reply.replied() || reply.code() != ReplyCode(CHECKREM_REQ)) return -1;
  const std::int32_t* flag = reply.int32At(1);
  if (flag == nullptr) return -1;
  if (*flag == 1) {
    // Fills in a stamp only where none was known; one already held is kept.
    if (d->sessionStamp < 0) d->sessionStamp = 1;
    return 1;
  }
  if (const std::int32_t* serverStamp = reply.int32At(2)) {
    // For another domain the stamp belongs to the record of that name, and again it is set only if
    // that record has none yet.
    dbdom* named = finddbdom(name);
    if (named != nullptr && named->sessionStamp < 0) named->sessionStamp = *serverStamp;
  }
  return 0;
}

// Returns 1 for any reply with the right code, whether or not a list was stored, so the result
// does not tell if the users changed.
int RemCheckRemoteUsers(dbdom* d, const std::string& name, std::int32_t stamp) {
  if (d == nullptr || name.empty()) return -1;
  CallReply reply = exchange(d, "RemCheckRemoteUsers", 3, [&](NetBuf* buf) {
    if (PutEmptySub(buf, CHKRUSERS_REQ) < 0 || putText(buf, name) < 0) return -1;
    return PutInt32Sub(buf, stamp);
  });
  if (!reply.replied() || reply.code() != ReplyCode(CHKRUSERS_REQ)) return -1;
  // Only a list named for the domain asked about is that domain's; a type 2
  // list says the copy held is current.
  ReceivedUserList* received = userListOf(reply, 1, SUB_DOMAIN_USER_LIST);
  if (received != nullptr && received->domain == name && received->list != nullptr) {
    // A list for a domain without a record here is dropped.
    if (dbdom* named = finddbdom(name)) StoreReceivedUserList(named, std::move(received->list));
  }
  return 1;
}

RemoteAnswer<RemoteWorkdays> RemGetUserWorkdays(dbdom* d) {
  RemoteAnswer<RemoteWorkdays> answer;
  if (d == nullptr) return answer;
  CallReply reply = exchange(d, "RemGetUserWorkdays", 1,
                             [](NetBuf* buf) { return PutEmptySub(buf, GETWDAY_REQ); });
  // Only these two cases set a retry. The other early returns hand back the answer with the status
  // it was constructed with.
  if (reply.outcome == Exchange::kBusy || (reply.replied() && reply.code() == REPLY_NEW_STAMP)) {
    answer.status = RemoteStatus::kRetry;
    return answer;
  }
  if (!reply.replied() || reply.code() != ReplyCode(GETWDAY_REQ)) return answer;
  const std::int32_t* count = reply.int32At(2);
  MsgField* field = reply.field(1);
  // The count is narrowed to 16 bits further down, where 65536 would turn into 0, so larger values
  // are turned away here.
  if (count == nullptr || field == nullptr || field->type != SUB_STRING || *count < 0 ||
      *count > 0xffff)
    return answer;
  const std::string* bytes = field->get<std::string>();
  const std::size_t need = static_cast<std::size_t>(*count) * sizeof(WorkHoursEntry);
  // No string is an empty table; a count the bytes cannot hold is no answer.
  if ((bytes == nullptr && need != 0) || (bytes != nullptr && bytes->size() < need)) return answer;
  std::vector<WorkHoursEntry> rows(static_cast<std::size_t>(*count));
  // The bytes are copied because a string's data need not be aligned for the entries. The test
  // also guards the null string that goes with a count of 0.
  if (need != 0) std::memcpy(rows.data(), bytes->data(), need);
  answer.value.table = WorkHoursFromNet(rows.data(), static_cast<std::uint16_t>(*count));
  answer.status = RemoteStatus::kAnswered;
  return answer;
}

int ReplyGetUsers(dbdom* dom, NetBuf* buf, int socket, const UserList* list, std::int32_t stamp,
                  const char* domainName) {
  {
    // The block ends the hold before the send, so a slow peer does not keep a writer of the users
    // waiting.
    UsersReadLock lock(dom);
    // A named list travels with its domain, which RemGetUsers compares with the one it asked for.
    const std::uint16_t type = domainName != nullptr ? SUB_DOMAIN_USER_LIST : SUB_USER_LIST;
    if (startMsg(dom, buf, 3) == nullptr || PutEmptySub(buf, ReplyCode(GETUSERS_REQ)) < 0 ||
        PutUserListSub(dom, buf, list, type, domainName) < 0 || PutInt32Sub(buf, stamp) < 0)
      return -1;
  }
  return SendReply(dom, buf, socket);
}

int ReplyLoadUserGroups(dbdom* dom, NetBuf* buf, int socket, int send) {
  if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, ReplyCode(GETGROUPS_REQ)) < 0) return -1;
  // When the peer's copy is current, the number 0 takes the place of the tree, and no lock is
  // needed for it.
  if (send) {
    UsersReadLock lock(dom);
    if (PutGroupTreeSub(dom, buf) < 0) return -1;
  } else if (PutInt32Sub(buf, 0) < 0) {
    return -1;
  }
  return SendReply(dom, buf, socket);
}

int ReplyReadDatPerms(dbdom* dom, NetBuf* buf, int socket, const ItemList* list) {
  if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, ReplyCode(GETDAT_REQ)) < 0 ||
      PutItemListSub(dom, buf, list, SUB_DAT_RECORDS) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

int ReplyCheckNotifyDelete(dbdom* dom, NetBuf* buf, int socket, const Event* record) {
  return notifySetReply(dom, buf, socket, ReplyCode(GETDEL_REQ), record, SUB_NOTIFY_DELETE);
}

int ReplyCheckNotifyByMail(dbdom* dom, NetBuf* buf, int socket, const Event* record) {
  return notifySetReply(dom, buf, socket, ReplyCode(GETMAIL_REQ), record, SUB_NOTIFY_MAIL);
}

int ReplyPutAck(dbdom* dom, NetBuf* buf, int socket, int code) {
  return headerOnlyReply(dom, buf, socket, code);
}

int ReplyWriteDatPerms(dbdom* dom, NetBuf* buf, int socket) {
  return ReplyPutAck(dom, buf, socket, ReplyCode(PUTDAT_REQ));
}

int ReplySetNotifyDelete(dbdom* dom, NetBuf* buf, int socket) {
  return ReplyPutAck(dom, buf, socket, ReplyCode(PUTDEL_REQ));
}

int ReplySetNotifyByMail(dbdom* dom, NetBuf* buf, int socket) {
  return ReplyPutAck(dom, buf, socket, ReplyCode(PUTMAIL_REQ));
}

int ReplyGetDomains(dbdom* dom, NetBuf* buf, int socket, const DomainTable* table) {
  if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, ReplyCode(GETDOMAIN_REQ)) < 0 ||
      PutDomainListSub(dom, buf, table, SUB_DOMAIN_LIST) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

int ReplyAddNewUser(dbdom* dom, NetBuf* buf, int socket) {
  return headerOnlyReply(dom, buf, socket, ReplyCode(ADDUSER_REQ));
}

// Any nonzero isSelf is sent as 1, because RemCheckRemoteDom compares the flag with exactly 1.
int ReplyCheckRemoteDom(dbdom* dom, NetBuf* buf, int socket, int isSelf, std::int32_t stamp) {
  if (startMsg(dom, buf, 3) == nullptr || PutEmptySub(buf, ReplyCode(CHECKREM_REQ)) < 0 ||
      PutInt32Sub(buf, isSelf ? 1 : 0) < 0 || PutInt32Sub(buf, stamp) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

int ReplyCheckRemoteUsers(dbdom* dom, NetBuf* buf, int socket, const UserList* list,
                          const char* domainName, std::int32_t stamp) {
  {
    UsersReadLock lock(dom);
    // The list goes out under the domain's name only when it has users, a name and a stamp other
    // than -1.
    const bool named = UserListCount(list) > 0 && domainName != nullptr && stamp != -1;
    if (named) {
      dbdom* record = finddbdom(domainName);
      if (record != nullptr && record->sessionStamp != stamp) record->sessionStamp = stamp;
    }
    if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, ReplyCode(CHKRUSERS_REQ)) < 0)
      return -1;
    // Without a name the list goes as the plain type, and an empty one as no list at all.
    // RemCheckRemoteUsers stores neither and still reports success.
    const int put = named ? PutUserListSub(dom, buf, list, SUB_DOMAIN_USER_LIST, domainName)
                          : PutUserListSub(dom, buf, UserListCount(list) > 0 ? list : nullptr,
                                           SUB_USER_LIST, nullptr);
    if (put < 0) return -1;
  }
  return SendReply(dom, buf, socket);
}

int ReplyGetUserWorkdays(dbdom* dom, NetBuf* buf, int socket, const WorkHoursEntry* records,
                         std::int32_t count) {
  // No records are fine with a count of 0: the string then goes as "none", which the client reads
  // as an empty table.
  if (count < 0 || (count > 0 && records == nullptr)) return -1;
  // The entries travel as raw memory, so both ends must agree on the layout of WorkHoursEntry.
  const std::size_t length = static_cast<std::size_t>(count) * sizeof(WorkHoursEntry);
  if (startMsg(dom, buf, 3) == nullptr || PutEmptySub(buf, ReplyCode(GETWDAY_REQ)) < 0 ||
      PutStringSub(buf, records, length) < 0 || PutInt32Sub(buf, count) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

// A client whose exchange gets this waits 5 seconds and asks again, up to 120 / 5 = 24 times.
int ReplyBusy(dbdom* dom, NetBuf* buf, int socket) {
  return headerOnlyReply(dom, buf, socket, REPLY_BUSY);
}

int ReplyError(dbdom* dom, NetBuf* buf, int socket) {
  return headerOnlyReply(dom, buf, socket, REPLY_ERROR);
}

// The order of the seven parts is fixed, since InstallOobInfo finds them by position: users 1,
// groups 2, permission records 3, the two sets 4 and 5, stamp 6.
int ReplyOobInfo(dbdom* dom, NetBuf* buf, int socket, std::int32_t stamp) {
  {
    UsersReadLock lock(dom);
    // A peer of x.5 or later asks for the permission records itself.
    const int omitDats = peerAtLeast(buf, 5);
    // The records are made under the same hold that covers the user list, because they name users
    // by row and must fit the list sent with them.
    std::unique_ptr<ItemList> dats = MakeDatReplyList(dom, -1, nullptr, omitDats, nullptr);
    std::unique_ptr<Event> deleteSet = NotifyDeleteRecord(dom);
    std::unique_ptr<Event> mailSet = NotifyMailRecord(dom);
    if (startMsg(dom, buf, 7) == nullptr || PutEmptySub(buf, REPLY_NEW_STAMP) < 0 ||
        PutUserListSub(dom, buf, CtxUserList(dom), SUB_SESSION_USER_LIST, nullptr) < 0 ||
        PutGroupTreeSub(dom, buf) < 0 ||
        PutItemListSub(dom, buf, dats.get(), SUB_DAT_RECORDS) < 0 ||
        PutItemSub(dom, buf, deleteSet.get(), SUB_NOTIFY_DELETE) < 0 ||
        PutItemSub(dom, buf, mailSet.get(), SUB_NOTIFY_MAIL) < 0 || PutInt32Sub(buf, stamp) < 0)
      return -1;
  }
  return SendReply(dom, buf, socket);
}

}  // namespace tallro::wire
