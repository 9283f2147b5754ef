// Client calls and replies for a database's directory data: users and
// domains, groups, permission records, notification sets and working hours,
// and the three replies that answer any request (busy, new session stamp,
// error).
//
// Every client call goes through exchange() (client_exchange.h). The parser
// installs nothing: each call installs what its own reply carries, and only
// from a reply of its own code. Calls that fetch nothing of their own return
// 0 when the server answered with the expected reply and -1 otherwise.
//
// Every reply builder writes the whole reply into `buf` and sends it with
// SendReply: its result, or -1 when the reply could not be built.
#pragma once

#include <cstdint>
#include <string>

#include "directory/user_lists.h"
#include "directory/work_hours.h"
#include "protocol/net_buf.h"
#include "store/domains_file.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/remote_calls.h"

namespace tallro {
struct dbdom;
}

namespace tallro::wire {

// 104. The users of `dbname` (null: of d itself) as d's server knows them,
// kept as that record's newly received list with its users-changed flag set
// when the list or the server's session differs from what the record had. The
// effective user; -1 when the request failed, the reply was not a user list
// with a stamp, or dbname names no known record.
int RemGetUsers(dbdom* d, const char* dbname);
// 105. Replaces the group table by the received tree: the number of top-level
// groups stored, 0 when the server sent INT32 0 instead (the copy held is
// current), -1 when the request failed or the reply carried neither.
int RemLoadUserGroups(dbdom* d);
// 106. Installs the permission records the server sends (computed for `user`
// when the domain's server computes permissions); -1 when the reply carries none.
int RemReadDatPerms(dbdom* d, int user);
// 107, 108. The server's notification set becomes the record's (not saved to
// a file: the server keeps it); -1 when the reply carries neither a set nor
// "no item".
int RemCheckNotifyDelete(dbdom* d);
int RemCheckNotifyByMail(dbdom* d);
// 109, 110, 111 through RemPutRecord. The notification sets also carry the
// effective user and whether the record's set holds him, so that the server
// switches only his membership in its own current set.
int RemWriteDatPerms(dbdom* d, Event* record);
int RemSetNotifyDelete(dbdom* d, Event* record);
int RemSetNotifyByMail(dbdom* d, Event* record);
// Sends `record` under request `code` with the session stamp, `user`'s name
// in the current database (none without one or for user < 0) and `flag`. A
// reply 218 leaves the new stamp and runs onSessionRestamp. 0 when the reply
// was code + 100, else -1; kChangeUnanswered (store/item_changes.h) when the
// request went out and no reply answered it.
int RemPutRecord(dbdom* d, Event* record, int code, const char* callName, int user, int flag);
// 121. Installs the received domains table as the current one (an empty
// domain list keeps the current one); -1 when the reply carries no list.
int RemGetDomains(dbdom* d);
// 123. 0 only when the server acknowledged (223); -1 for an empty name and
// whenever no acknowledgement came (a server without a handler never answers).
int RemAddNewUser(dbdom* d, const std::string& name, const std::string& login,
                  const std::string& mail, const std::string& fullName);
// 124. 1: the named domain is the answering server (d's missing session stamp
// becomes 1); 0: it is not (the named record, when it has no stamp, takes the
// one sent); -1: failure.
int RemCheckRemoteDom(dbdom* d, const std::string& name, std::int32_t stamp);
// 130. 1 after reply 230; a list the server sends for that domain becomes the
// named record's newly received list. -1 for an empty name or a failure.
int RemCheckRemoteUsers(dbdom* d, const std::string& name, std::int32_t stamp);
// 134. The server's working-hours table in host byte order; kRetry after a
// busy reply inside the server or a reply 218.
RemoteAnswer<RemoteWorkdays> RemGetUserWorkdays(dbdom* d);

// Reply builders (server side).
//
// 204: the list as type 8 named `domainName` when one is given, else type 2;
// the stamp. Built under dom's users lock.
int ReplyGetUsers(dbdom* dom, NetBuf* buf, int socket, const UserList* list, std::int32_t stamp,
                  const char* domainName);
// 205: dom's group tree when `send`, else INT32 0.
int ReplyLoadUserGroups(dbdom* dom, NetBuf* buf, int socket, int send);
// 206: the records as type 3.
int ReplyReadDatPerms(dbdom* dom, NetBuf* buf, int socket, const ItemList* list);
// 207 / 208: the set record as type 5 / 6 (55 without one).
int ReplyCheckNotifyDelete(dbdom* dom, NetBuf* buf, int socket, const Event* record);
int ReplyCheckNotifyByMail(dbdom* dom, NetBuf* buf, int socket, const Event* record);
// The header of `code` alone; the acknowledgements of 109, 110, 111 and 113.
int ReplyPutAck(dbdom* dom, NetBuf* buf, int socket, int code);
int ReplyWriteDatPerms(dbdom* dom, NetBuf* buf, int socket);
int ReplySetNotifyDelete(dbdom* dom, NetBuf* buf, int socket);
int ReplySetNotifyByMail(dbdom* dom, NetBuf* buf, int socket);
// 221: the table as type 1.
int ReplyGetDomains(dbdom* dom, NetBuf* buf, int socket, const DomainTable* table);
int ReplyAddNewUser(dbdom* dom, NetBuf* buf, int socket);
// 224: INT32 1 when isSelf, else 0; the stamp.
int ReplyCheckRemoteDom(dbdom* dom, NetBuf* buf, int socket, int isSelf, std::int32_t stamp);
// 230, under dom's users lock: a non-empty list with a domain name and a stamp
// other than -1 goes as type 8 with the name, the named record (when known)
// taking that stamp; anything else as type 2 (the header alone without
// entries).
int ReplyCheckRemoteUsers(dbdom* dom, NetBuf* buf, int socket, const UserList* list,
                          const char* domainName, std::int32_t stamp);
// 234: `count` rows (already in network order) as one string; INT32 count.
int ReplyGetUserWorkdays(dbdom* dom, NetBuf* buf, int socket, const WorkHoursEntry* records,
                         std::int32_t count);
// 217 and 400, the header alone.
int ReplyBusy(dbdom* dom, NetBuf* buf, int socket);
int ReplyError(dbdom* dom, NetBuf* buf, int socket);
// 218, sent in place of the expected reply to a client whose session stamp is
// stale: dom's user list (type 12), group tree (4), permission records (3;
// none for a peer of x.5 or later, which asks for them itself), the two
// notification sets (5, 6) and the new stamp. Built under dom's users lock.
int ReplyOobInfo(dbdom* dom, NetBuf* buf, int socket, std::int32_t stamp);

}  // namespace tallro::wire
