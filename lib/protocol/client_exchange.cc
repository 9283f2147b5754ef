#include "protocol/client_exchange.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "directory/permissions.h"
#include "directory/users_file.h"
#include "protocol/directory_records.h"
#include "protocol/item_calls.h"
#include "protocol/message_header.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "runtime/hooks.h"
#include "runtime/logging.h"
#include "runtime/retrying_calls.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/database_reports.h"
#include "store/item_changes.h"
#include "store/item_record.h"
#include "store/user_sets.h"

namespace tallro::wire {
namespace {

// A busy server is asked again this many times before the call gives up.
constexpr unsigned kBusyRounds = BUSY_GIVE_UP_SECONDS / BUSY_RESEND_SECONDS;

// Field positions of a reply 218.
enum OobField : std::size_t {
  kOobUsers = 1,
  kOobGroups = 2,
  kOobDats = 3,
  kOobNotifyDelete = 4,
  kOobNotifyMail = 5,
  kOobStamp = 6,
};

const std::int32_t* int32Of(const MsgField& field) {
  return std::get_if<std::int32_t>(&field.value);
}

bool replyHasStamp(const std::vector<MsgField>& fields) {
  return !fields.empty() && fields[0].type == REPLY_NEW_STAMP && fields.size() > kOobStamp &&
         int32Of(fields[kOobStamp]) != nullptr;
}

NetBuf* requestBuffer(dbdom* d) {
  if (!d->buf) d->buf.reset(NewNetBuf());
  return d->buf.get();
}

// The server's set replaces the held one outright: it is the authority, and
// a client that missed changes is exactly who receives a 218.
void takeServerSet(UserSet* held, MsgField& field, int type) {
  if (field.type != type) return;
  auto* record = field.get<std::unique_ptr<Event>>();
  if (record == nullptr || *record == nullptr) return;
  copybits(held, &(*record)->readers);
}

}  // namespace

int CallReply::code() const { return fields.empty() ? 0 : fields[0].type; }

MsgField* CallReply::field(std::size_t i) { return i < fields.size() ? &fields[i] : nullptr; }

const std::int32_t* CallReply::int32At(std::size_t i) {
  return i < fields.size() ? int32Of(fields[i]) : nullptr;
}

bool CallReply::isNewStamp() const { return replyHasStamp(fields); }

int changeStatus(const CallReply& reply, int status) {
  return status != 0 && reply.outcomeUnknown() ? kChangeUnanswered : status;
}

std::int32_t requestStamp(const dbdom* d) { return mainisserverdb() ? -1 : d->sessionStamp; }

CallReply exchange(dbdom* d, const char* callName, std::uint16_t count,
                   const RequestBuilder& build) {
  CallReply reply;
  int resends = 2;
  unsigned busyRounds = 0;
  for (;;) {
    // The server reads nothing but the connect request from a connection that
    // has not proved the site key: one lost (here, or found closed by the
    // server) is opened again with the connect request, else this request
    // and every one after it would only be refused.
    const bool kept = d->socket >= 0;
    dropStaleConnection(d);
    if (kept && d->socket < 0) d->wasConnected = 1;
    if (d->socket < 0 && d->connected && d->wasConnected && GetConnection(d, nullptr) != 0) {
      logwarning("%s: the connection to %s could not be opened again", callName, d->host.c_str());
      reply.outcome = Exchange::kFailed;
      reply.transport = -1;
      reply.fields.clear();
      return reply;
    }
    NetBuf* buf = startMsg(d, requestBuffer(d), count);
    if (buf == nullptr || build(buf) != 0) {
      logwarning("%s: the request could not be built", callName);
      reply.outcome = Exchange::kFailed;
      reply.transport = -1;
      reply.fields.clear();
      return reply;
    }
    reply.fields.clear();
    const std::uint32_t writesBefore = buf->requestWrites;
    reply.transport = transact(d, buf, &reply.fields, callName);
    // One send at most is answered: the last, when a reply came.
    const std::uint32_t sends = buf->requestWrites - writesBefore;
    reply.unansweredSends += reply.transport >= 0 && sends > 0 ? sends - 1 : sends;
    if (reply.transport >= 0 && IsBusyReply(reply.fields)) {
      if (mainisserverdb()) {
        reply.outcome = Exchange::kBusy;
        return reply;
      }
      if (++busyRounds > kBusyRounds) {
        logwarning("%s: server %s stayed busy, giving up", callName, d->host.c_str());
        reply.outcome = Exchange::kFailed;
        reply.fields.clear();
        return reply;
      }
      RSleep(BUSY_RESEND_SECONDS);
      continue;
    }
    if (reply.transport == -ENETDOWN) d->wasConnected = 1;
    if (reply.transport == -ENETDOWN && resends > 0) {
      --resends;
      continue;
    }
    if (reply.transport < 0) {
      wire::reportConnError(d, reply.transport);
      reply.outcome = Exchange::kFailed;
      reply.fields.clear();
      return reply;
    }
    if (reply.code() == REPLY_NEW_STAMP) InstallOobInfo(d, reply.fields);
    reply.outcome = Exchange::kReplied;
    return reply;
  }
}

void InstallOobInfo(dbdom* d, std::vector<MsgField>& fields) {
  if (fields.size() > kOobUsers && fields[kOobUsers].type == SUB_SESSION_USER_LIST) {
    // A record whose users come through the home server (the router's other
    // domains) keeps them: the items it holds name users by rows of that list,
    // and read back through another list they would name whoever holds the row.
    auto* users = fields[kOobUsers].get<ReceivedUserList>();
    if (users != nullptr && users->list && d->usersViaHome && d != maindbdom() &&
        d != logindbdom())
      users = nullptr;
    if (users != nullptr && users->list) {
      StoreReceivedUserList(d, std::move(users->list));
      // A client takes a new session's users at once, and asks for the
      // permission records again; a server installs lists from its periodic pass.
      if (!mainisserverdb() && d->newUsers != nullptr) {
        EffectUserChanges(maindbdom(), d);
        FreeDats(d);
      }
    }
  }
  if (fields.size() > kOobGroups && fields[kOobGroups].type == SUB_GROUP_TREE) {
    if (auto* tree = fields[kOobGroups].get<ReceivedGroupTable>()) InstallGroupTree(d, *tree);
  }
  if (fields.size() > kOobDats && fields[kOobDats].type == SUB_DAT_RECORDS) {
    if (auto* dats = fields[kOobDats].get<std::unique_ptr<ItemList>>(); dats && *dats)
      ApplyReceivedDats(d, std::move(*dats));
  }
  if (fields.size() > kOobNotifyDelete)
    takeServerSet(&d->notifyDelete, fields[kOobNotifyDelete], SUB_NOTIFY_DELETE);
  if (fields.size() > kOobNotifyMail)
    takeServerSet(&d->notifyMail, fields[kOobNotifyMail], SUB_NOTIFY_MAIL);
}

bool takeNewStamp(dbdom* d, const CallReply& reply, bool runHook) {
  if (!replyHasStamp(reply.fields)) return false;
  d->sessionStamp = *int32Of(reply.fields[kOobStamp]);
  if (runHook) onSessionRestamp(d);
  return true;
}

}  // namespace tallro::wire
