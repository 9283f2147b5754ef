// The pattern every client call follows: build the request in the record's
// buffer, send it and read the reply (transact), wait and resend on a busy
// reply, resend once more on a fresh connection when a live one was lost,
// report a failed connection once, and take the new session stamp and the
// directory data of a reply 218.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/message_parser.h"
#include "protocol/net_buf.h"

namespace tallro {
struct dbdom;
}

namespace tallro::wire {

// Reply codes that answer any request.
inline constexpr int REPLY_BUSY = 217;
inline constexpr int REPLY_NEW_STAMP = 218;
inline constexpr int REPLY_ERROR = 400;

// Seconds between resends after a busy reply, and the longest a call keeps
// resending before it gives up.
inline constexpr unsigned BUSY_RESEND_SECONDS = 5;
inline constexpr unsigned BUSY_GIVE_UP_SECONDS = 120;

enum class Exchange {
  kReplied,  // `fields` hold the reply (which may be 218: see below)
  kBusy,     // the server was busy and this process serves its main database
  kFailed,   // no reply: the transport failed (already reported), or the
             // request could not be built, or the server stayed busy too long
};

struct CallReply {
  Exchange outcome = Exchange::kFailed;
  int transport = -1;  // the last transact result
  // Sends of the request that no reply answered (a busy reply is an answer):
  // the server may have taken the request from any of them.
  unsigned unansweredSends = 0;
  std::vector<MsgField> fields;

  bool replied() const { return outcome == Exchange::kReplied; }
  // The reply code (the first field's type), 0 without fields.
  int code() const;
  // The field at index i, null past the end.
  MsgField* field(std::size_t i);
  // The INT32 value of field i, null when it is not one.
  const std::int32_t* int32At(std::size_t i);
  // A reply 218 whose seventh field is an INT32.
  bool isNewStamp() const;
  // True when whether the server took the request is not known: it went out
  // and no reply came, or a reply came only to a resend.
  bool outcomeUnknown() const { return unansweredSends > 0; }
};

// The result of a change call: `status` as the call made it, except that a
// failure becomes kChangeUnanswered (store/item_changes.h) when the request
// went out and no reply answered it: the server may have made the change.
int changeStatus(const CallReply& reply, int status);

// Writes the request's sub-messages after the outer header: 0, or -1 when the
// buffer could not take them (the request is then not sent).
using RequestBuilder = std::function<int(NetBuf* buf)>;

// Runs one client call: startMsg with `count` sub-messages, `build`, transact,
// with the shared busy, lost-connection and failure rules. A reply 218 is
// handed back as replied after its directory data were installed (see
// InstallOobInfo); takeNewStamp then does the rest where the call says so.
CallReply exchange(dbdom* d, const char* callName, std::uint16_t count,
                   const RequestBuilder& build);

// Installs what a reply 218 carries besides the stamp: the session user list
// (as the record's new list), the group tree, the permission records and the
// two notification sets. Fields of another type are left alone.
void InstallOobInfo(dbdom* d, std::vector<MsgField>& fields);

// For a reply 218 with an INT32 in its seventh field: the record takes that
// stamp and, when runHook, onSessionRestamp runs. True when it did.
bool takeNewStamp(dbdom* d, const CallReply& reply, bool runHook);

// The session stamp a request sends: -1 in a process serving its main
// database, else the record's.
std::int32_t requestStamp(const dbdom* d);

}  // namespace tallro::wire
