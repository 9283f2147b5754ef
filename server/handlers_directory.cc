// Handlers of the requests about the directory data of the served database:
// users, groups, permission records, notification sets, domains, working
// hours, and the questions other servers ask about domains.
#include <memory>
#include <string>
#include <vector>

#include "directory/notification_sets.h"
#include "directory/permission_file.h"
#include "directory/permissions.h"
#include "directory/user_lists.h"
#include "directory/work_hours.h"
#include "protocol/directory_calls.h"
#include "protocol/request_codes.h"
#include "protocol/sub_messages.h"
#include "runtime/logging.h"
#include "server/periodic_work.h"
#include "server/request_handlers.h"
#include "server/request_stats.h"
#include "store/current_domain.h"
#include "store/domains_file.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/user_sets.h"

namespace tallro::server {
namespace {

using namespace tallro::wire;

// Connection attempts to a server that asked whether it is known here.
constexpr int CHECK_REMOTE_ATTEMPTS = 3;

// A list of one entry whose texts are empty, for a domain without a list yet.
std::unique_ptr<UserList> placeholderList(dbdom* d) {
  std::unique_ptr<UserList> list = NewUserList();
  NewUlistEntry(d, list.get(), "", "", "", "", 0, -1);
  return list;
}

int sendUsers(Request& r, bool withList) {
  return ReplyGetUsers(r.db, r.buf, r.fd, withList ? CtxUserList(r.db) : nullptr,
                       r.db->sessionStamp, nullptr);
}

int sendGroups(Request& r, bool withList) {
  return ReplyLoadUserGroups(r.db, r.buf, r.fd, withList ? 1 : 0);
}

int sendNotifySet(Request& r, bool withList) {
  const bool deleteSet = r.code == GETDEL_REQ;
  std::unique_ptr<Event> record;
  if (withList) {
    HeldLock dat(r.db, DAT_LOCK, false);
    record = deleteSet ? NotifyDeleteRecord(r.db) : NotifyMailRecord(r.db);
  }
  return deleteSet ? ReplyCheckNotifyDelete(r.db, r.buf, r.fd, record.get())
                   : ReplyCheckNotifyByMail(r.db, r.buf, r.fd, record.get());
}

int sendDomains(Request& r, bool withList) {
  return ReplyGetDomains(r.db, r.buf, r.fd, withList ? curdomaintab() : nullptr);
}

}  // namespace

// 104: [1] the session stamp, [2] a domain name. With a name, the list of that
// known domain (its stamp with it); without, the served database's list.
int handleGetUsers(Request& r) {
  std::string name;
  if (r.int32At(1) == nullptr || (r.count() == 3 && !r.stringAt(2, &name))) return refuse(r);
  if (!name.empty()) {
    dbdom* named = finddbdom(name);
    if (named == nullptr) return replied(ReplyGetUsers(r.db, r.buf, r.fd, nullptr, -1, nullptr));
    std::unique_ptr<UserList> placeholder;
    const UserList* list = CtxUserList(named);
    if (UserListCount(list) == 0) {
      placeholder = placeholderList(named);
      list = placeholder.get();
    }
    return replied(ReplyGetUsers(r.db, r.buf, r.fd, list, named->sessionStamp, name.c_str()));
  }
  int result = 0;
  if (staleStamp(r, 1, &result)) return result;
  return cachedListReply(r, CACHE_USERS, sendUsers);
}

// 105.
int handleGetGroups(Request& r) { return cachedListReply(r, CACHE_GROUPS, sendGroups); }

// 106: [1] a user id and [2] his home domain's name, [3] his name there. Without
// a domain the whole table (unless the client's copy is current); with one, the
// records computed for that user.
int handleGetDat(Request& r) {
  const std::int32_t* user = nullptr;
  std::string domain;
  std::string login;
  bool hasLogin = false;
  if (r.count() >= 3) {
    user = r.int32At(1);
    if (user == nullptr || !r.stringAt(2, &domain)) return refuse(r);
  }
  if (r.count() >= 4) {
    if (!r.stringAt(3, &login)) return refuse(r);
    hasLogin = !login.empty();
  }
  if (domain.empty() && cacheFlagValid(r.slot, CACHE_DAT))
    return replied(ReplyReadDatPerms(r.db, r.buf, r.fd, nullptr));
  const std::int32_t asked = user != nullptr ? *user : -1;
  // The store takes its dat lock itself (and may load the table first).
  std::unique_ptr<ItemList> list =
      MakeDatReplyList(r.db, asked, domain.empty() ? nullptr : domain.c_str(), 0,
                       hasLogin ? login.c_str() : nullptr);
  const int result = replied(ReplyReadDatPerms(r.db, r.buf, r.fd, list.get()));
  if (result == 0 && asked == -1) setCacheFlag(r.slot, CACHE_DAT);
  return result;
}

// 107, 108.
int handleGetNotifySet(Request& r) {
  return cachedListReply(r, r.code == GETDEL_REQ ? CACHE_DELETE : CACHE_MAIL, sendNotifySet);
}

// 109: [1] a permission record, [2] the session stamp. The record is added to
// the table as it is on disk and the file written; every client then fetches
// the table again.
int handlePutDat(Request& r) {
  Event* record = nullptr;
  if (!r.itemAt(1, &record) || record == nullptr || r.int32At(2) == nullptr) return refuse(r);
  int result = 0;
  if (staleStamp(r, 2, &result)) return result;
  // The store takes its dat lock itself around the table and the file.
  if (StoreReceivedDat(r.db, record) != 0) return refuse(r);
  result = replied(ReplyWriteDatPerms(r.db, r.buf, r.fd));
  clearCacheFlags(CACHE_DAT);
  return result;
}

// 110, 111: [1] the set record, [2] a session stamp (not checked), [3] a user
// name and [4] whether he is in the set. With a user known here, only his
// membership changes in the server's current set.
int handlePutNotifySet(Request& r) {
  const bool deleteSet = r.code == PUTDEL_REQ;
  Event* record = nullptr;
  if (!r.itemAt(1, &record) || record == nullptr || r.int32At(2) == nullptr) return refuse(r);
  std::string userName;
  const std::int32_t* member = nullptr;
  if (r.count() == 5) {
    member = r.int32At(4);
    if (!r.stringAt(3, &userName) || member == nullptr) return refuse(r);
  }
  int taken;
  {
    HeldLock dat(r.db, DAT_LOCK, true);
    std::unique_ptr<Event> sent = evdup(record);
    const std::int32_t user = userName.empty() ? -1 : useridbyname(userName.c_str());
    if (user >= 0) {
      copybits(&sent->readers, deleteSet ? &r.db->notifyDelete : &r.db->notifyMail);
      if (*member != 0)
        setbit(&sent->readers, user);
      else
        clearbit(&sent->readers, user);
    }
    taken = deleteSet ? TakeNotifyDeleteSet(r.db, sent.get(), 1)
                      : TakeNotifyMailSet(r.db, sent.get(), 1);
  }
  if (taken != 0) return refuse(r);
  const int result = replied(deleteSet ? ReplySetNotifyDelete(r.db, r.buf, r.fd)
                                       : ReplySetNotifyByMail(r.db, r.buf, r.fd));
  clearCacheFlags(deleteSet ? CACHE_DELETE : CACHE_MAIL);
  return result;
}

// 121.
int handleGetDomains(Request& r) { return cachedListReply(r, CACHE_DOMAINS, sendDomains); }

// 124: [1] a domain name, [2] the asking server's session stamp. Flag 1 when
// the question cannot concern another server (no name, no stamp, an unknown
// domain: with stamp -1) or the asker is this very server.
int handleCheckRemote(Request& r) {
  std::string name;
  const std::int32_t* stamp = r.int32At(2);
  if (!r.stringAt(1, &name) || stamp == nullptr) return refuse(r);
  if (name.empty() || *stamp < 0 || finddbdom(name) == nullptr)
    return replied(ReplyCheckRemoteDom(r.db, r.buf, r.fd, 1, -1));
  if (*stamp == r.db->sessionStamp)
    return replied(ReplyCheckRemoteDom(r.db, r.buf, r.fd, 1, r.db->sessionStamp));
  // Another server announced itself: refresh the session with it (each attempt
  // bounded by the record's time-out and tries).
  dbdom* named = finddbdom(name);
  if (named != r.db && !named->host.empty()) {
    HeldLock remote(r.db, REMOTE_LOCK, true);
    for (int attempt = 0; attempt < CHECK_REMOTE_ATTEMPTS; ++attempt)
      if (connectServer(named) == 0) break;
  }
  return replied(ReplyCheckRemoteDom(r.db, r.buf, r.fd, 0, r.db->sessionStamp));
}

// 130: [1] a domain name, [2] the client's stamp of that domain. The domain's
// list when the client's stamp is not its current one; otherwise none.
int handleCheckRemoteUsers(Request& r) {
  std::string name;
  const std::int32_t* stamp = r.int32At(2);
  dbdom* named = nullptr;
  if (r.stringAt(1, &name) && stamp != nullptr && !name.empty()) named = finddbdom(name);
  if (named == nullptr || named->sessionStamp == *stamp)
    return replied(ReplyCheckRemoteUsers(r.db, r.buf, r.fd, nullptr, nullptr, -1));
  std::unique_ptr<UserList> placeholder;
  const UserList* list = CtxUserList(named);
  if (UserListCount(list) == 0) {
    placeholder = placeholderList(named);
    list = placeholder.get();
  }
  return replied(ReplyCheckRemoteUsers(r.db, r.buf, r.fd, list, name.c_str(), named->sessionStamp));
}

// 134.
int handleGetWorkdays(Request& r) {
  std::vector<WorkHoursEntry> rows;
  {
    HeldLock dat(r.db, DAT_LOCK, true);
    rows = WorkHoursToNet(r.db);
  }
  return replied(
      ReplyGetUserWorkdays(r.db, r.buf, r.fd, rows.data(), static_cast<std::int32_t>(rows.size())));
}

}  // namespace tallro::server
