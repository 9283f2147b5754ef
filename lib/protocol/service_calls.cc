/*
 * Builds request messages, passes them to exchange() and turns the replies into status codes or
 * values; the second half builds the replies a server sends. A client call checks its arguments,
 * writes its request code and fields in a lambda, and takes a result only from a reply whose code
 * is ReplyCode() of that request. Field order ties the halves together: the code is field 0, and
 * the client reads fields 1 and 2 where the matching Reply function wrote them. The number given
 * to exchange() or startMsg() equals the sub-messages written, so a new field means changing the
 * count and the other side too.
 */
#include "protocol/service_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <variant>

#include "directory/rolodex.h"
#include "protocol/client_exchange.h"
#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/request_codes.h"
#include "protocol/rolodex_records.h"
#include "protocol/sub_messages.h"
#include "protocol/transport.h"
#include "store/database_domains.h"
#include "store/popup_note_files.h"

namespace tallro::wire {
namespace {

// A text goes with its NUL, as every text of the protocol.
int putText(NetBuf* buf, std::string_view text) {
  // A string_view need not end in a NUL, so the copy supplies one. "abc" goes out as 4 bytes and
  // an empty text as 1, which keeps it distinct from putNone.
  std::string bytes(text);
  return PutStringSub(buf, bytes.c_str(), bytes.size() + 1);
}

// A string sub-message without an item: "none".
int putNone(NetBuf* buf) { return PutStringSub(buf, nullptr, 0); }

// The text a string field carries, without the NUL it travels with; null when
// the field is no string or carries none.
const std::string* stringAt(CallReply& reply, std::size_t i) {
  MsgField* field = reply.field(i);
  if (field == nullptr || field->type != SUB_STRING) return nullptr;
  return field->get<std::string>();
}

// Drops one NUL at the end and no more; bytes that do not end in a NUL come back unchanged.
std::string withoutNul(const std::string& bytes) {
  if (!bytes.empty() && bytes.back() == '\0') return bytes.substr(0, bytes.size() - 1);
  return bytes;
}

// A name the server takes as a path or key: no control character, NUL
// included (a reader that stops at the NUL would name another file).
bool sendableName(std::string_view name) {
  // The bytes are taken as unsigned because a signed char from 0x80 up would be negative and fail
  // the test against 0x20. An empty name passes, so calls that need a name test for that
  // themselves.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Whole files, directories and passwords need a peer of 1.2 or later.
bool peerBelow12(const dbdom* d) {
  // For example, 0.9 and 1.1 are below, while 1.2 and 2.0 are not.
  return d->peerMajor < 1 || (d->peerMajor == 1 && d->peerMinor < 2);
}

// In both cases the request got no result of its own, and calls that return a RemoteAnswer report
// kRetry.
bool retryAnswer(const CallReply& reply) {
  return reply.outcome == Exchange::kBusy ||
         (reply.outcome == Exchange::kReplied && reply.code() == REPLY_NEW_STAMP);
}

// An INT32 result in the reply of `request`, else -1.
int int32Result(CallReply& reply, int request) {
  // Field 0 is the reply code, so the value sits at index 1, where int32Reply puts it. A reply
  // without that value counts as a failure.
  if (!reply.replied() || reply.code() != ReplyCode(request)) return -1;
  const std::int32_t* value = reply.int32At(1);
  return value != nullptr ? *value : -1;
}

// An owner card list holding a copy of `card` (none: empty).
RoloList oneCardList(const RolodexCard* card) {
  // The list gets a duplicate because it owns what is appended to it; the caller's card stays
  // where it is.
  RoloList list = newrololist();
  if (card != nullptr) roloappend(list.get(), duprolo(card));
  return list;
}

int headerOnlyReply(dbdom* dom, NetBuf* buf, int socket, int code) {
  if (startMsg(dom, buf, 1) == nullptr || PutEmptySub(buf, static_cast<std::uint16_t>(code)) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

int int32Reply(dbdom* dom, NetBuf* buf, int socket, int code, std::int32_t value) {
  if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, static_cast<std::uint16_t>(code)) < 0 ||
      PutInt32Sub(buf, value) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

}  // namespace

// Asks for a note and accepts it only if the item field holds a record with a title and an owner
// of 0 or more. The flag sent with the request tells the server whether the text is wanted.
int RemGetPopupNote(dbdom* d, const std::string& name, std::string* title, Event* header,
                    std::string* text) {
  if (d == nullptr || name.empty() || !sendableName(name)) return -1;
  const int wantText = text != nullptr ? 1 : 0;
  CallReply reply = exchange(d, "RemGetPopupNote", 3, [&](NetBuf* buf) {
    if (PutEmptySub(buf, GETPOP_REQ) < 0 || putText(buf, name) < 0) return -1;
    return PutInt32Sub(buf, wantText);
  });
  // Kept apart from -1, so the caller can tell that no reply came from a reply that was refused.
  if (reply.outcome == Exchange::kFailed) return -ENOENT;
  if (!reply.replied() || reply.code() != ReplyCode(GETPOP_REQ)) return -1;
  MsgField* field = reply.field(1);
  std::unique_ptr<Event>* item =
      field != nullptr && field->type == SUB_ITEM ? field->get<std::unique_ptr<Event>>() : nullptr;
  if (item == nullptr || *item == nullptr || (*item)->title.empty() || (*item)->owner < 0)
    return -1;
  const std::string* bytes = stringAt(reply, 2);
  // A text that was not asked for is ignored even if the reply carries one.
  std::string noteText = bytes != nullptr && wantText ? withoutNul(*bytes) : std::string();
  return unpackPopupNoteReply(std::move(*item), std::move(noteText), title, header,
                              wantText ? text : nullptr);
}

// Works on a duplicate, or on a new record for a null header, so that setting the title does not
// touch the caller's item.
int RemPutPopupNote(dbdom* d, const std::string& name, const char* title, Event* header,
                    const char* text) {
  if (d == nullptr || !sendableName(name)) return -1;
  std::unique_ptr<Event> sent = header != nullptr ? evdup(header) : evnew();
  if (title != nullptr) {
    // The title is set on each record along nextCopy, not just on the first, since the item is
    // sent with its chain.
    for (Event* copy = sent.get(); copy != nullptr; copy = copy->nextCopy.get())
      copy->title = title;
  }
  CallReply reply = exchange(d, "RemPutPopupNote", 4, [&](NetBuf* buf) {
    if (PutEmptySub(buf, PUTPOP_REQ) < 0 || putText(buf, name) < 0 ||
        PutItemSub(d, buf, sent.get(), SUB_ITEM) < 0)
      return -1;
    // A null text goes as a string without content and "" as a single NUL, so the two differ on
    // the wire.
    return text != nullptr ? putText(buf, text) : putNone(buf);
  });
  // Success rests on the reply code alone, as ReplyPutPopupNote sends nothing else. changeStatus
  // gets the -1 and turns it into kChangeUnanswered when the request went out unanswered.
  return changeStatus(reply, reply.replied() && reply.code() == ReplyCode(PUTPOP_REQ) ? 0 : -1);
}

// The answer starts out as a failure and is returned that way from every exit that does not set a
// status.
RemoteAnswer<std::string> RemCreatePopupNoteFile(dbdom* d, Event* item) {
  RemoteAnswer<std::string> answer;
  if (d == nullptr) return answer;
  CallReply reply = exchange(d, "RemCreatePopupNoteFile", 2, [&](NetBuf* buf) {
    if (PutEmptySub(buf, NEWPOP_REQ) < 0) return -1;
    return PutItemSub(d, buf, item, item != nullptr ? SUB_ITEM : SUB_NO_ITEM);
  });
  if (retryAnswer(reply)) {
    answer.status = RemoteStatus::kRetry;
    return answer;
  }
  if (!reply.replied() || reply.code() != ReplyCode(NEWPOP_REQ)) return answer;
  const std::string* name = stringAt(reply, 1);
  if (name == nullptr) return answer;
  answer.value = withoutNul(*name);
  // A name that is empty once its NUL is gone cannot be used as a file name, so the answer stays a
  // failure.
  if (!answer.value.empty()) answer.status = RemoteStatus::kAnswered;
  return answer;
}

RemoteAnswer<std::optional<AlarmEntry>> RemGetDefaultAlarm(dbdom* d, int user) {
  RemoteAnswer<std::optional<AlarmEntry>> answer;
  if (d == nullptr) return answer;
  CallReply reply = exchange(d, "RemGetDefaultAlarm", 2, [&](NetBuf* buf) {
    if (PutEmptySub(buf, GETDFALRM_REQ) < 0) return -1;
    return PutInt32Sub(buf, user);
  });
  if (retryAnswer(reply)) {
    answer.status = RemoteStatus::kRetry;
    return answer;
  }
  if (!reply.replied() || reply.code() != ReplyCode(GETDFALRM_REQ)) return answer;
  MsgField* field = reply.field(1);
  if (field == nullptr || field->type != SUB_ALARM) return answer;
  // An alarm field without a record is still an answer: the value stays unset and the status
  // becomes kAnswered, which tells "no default alarm" from a failed call.
  if (std::unique_ptr<AlarmEntry>* alarm = field->get<std::unique_ptr<AlarmEntry>>())
    answer.value = std::move(**alarm);
  answer.status = RemoteStatus::kAnswered;
  return answer;
}

int RemPutDefaultAlarm(dbdom* d, const AlarmEntry& alarm) {
  if (d == nullptr) return -1;
  CallReply reply = exchange(d, "RemPutDefaultAlarm", 2, [&](NetBuf* buf) {
    if (PutEmptySub(buf, PUTDFALRM_REQ) < 0) return -1;
    return PutAlarmSub(d, buf, &alarm);
  });
  return changeStatus(reply, reply.replied() && reply.code() == ReplyCode(PUTDFALRM_REQ) ? 0 : -1);
}

// Sends the file stamp of the caller's copy so that the server can leave the cards out when
// nothing changed. The result may be the caller's own list or a new one, so compare it with
// current before freeing either.
RolodexCard* RemReadRoloFile(dbdom* d, int owner, RolodexCard* current, std::int32_t* stamp) {
  if (d == nullptr || stamp == nullptr) return nullptr;
  const std::int32_t held = *stamp;
  const std::int32_t session = requestStamp(d);
  CallReply reply = exchange(d, "RemReadRoloFile", 4, [&](NetBuf* buf) {
    if (PutEmptySub(buf, GETROLO_REQ) < 0 || PutInt32Sub(buf, owner) < 0 ||
        PutInt32Sub(buf, held) < 0)
      return -1;
    return PutInt32Sub(buf, session);
  });
  if (!reply.replied()) return nullptr;
  if (reply.code() == REPLY_NEW_STAMP) {
    // With false only the stamp is taken; the calls that change data pass true, which also runs
    // onSessionRestamp.
    takeNewStamp(d, reply, false);
    return nullptr;
  }
  if (reply.code() != ReplyCode(GETROLO_REQ)) return nullptr;
  MsgField* field = reply.field(1);
  if (field == nullptr) return nullptr;
  if (field->type == SUB_ROLO_UNCHANGED) return current;
  // Both the cards and their stamp must be there before *stamp is written. A new stamp beside old
  // cards would make the next call report the old copy as current.
  const std::int32_t* fileStamp = reply.int32At(2);
  RoloList* cards = field->type == SUB_ROLO_LIST ? field->get<RoloList>() : nullptr;
  if (cards == nullptr || fileStamp == nullptr) return nullptr;
  *stamp = *fileStamp;
  // An empty payload carries no head: the answer is an empty list.
  if (*cards == nullptr) return newrololist().release();
  // Ownership of the whole list passes to the caller here.
  return cards->release();
}

// Sends two lists, the changed card first and the deleted one second. Both go out under the list
// header even when empty, so the server finds each at a fixed position.
int RemChangeRoloList(dbdom* d, int owner, RolodexCard* newCard, RolodexCard* oldCard) {
  if (d == nullptr) return -1;
  RoloList changed = oneCardList(newCard);
  RoloList deleted = oneCardList(oldCard);
  CallReply reply = exchange(d, "RemChangeRoloList", 4, [&](NetBuf* buf) {
    if (PutEmptySub(buf, CHROLO_REQ) < 0 || PutInt32Sub(buf, owner) < 0 ||
        PutRoloListSub(d, buf, changed.get(), 0) < 0)
      return -1;
    return PutRoloListSub(d, buf, deleted.get(), 0);
  });
  if (!reply.replied()) return changeStatus(reply, -1);
  if (reply.code() == REPLY_NEW_STAMP) {
    takeNewStamp(d, reply, true);
    return changeStatus(reply, -1);
  }
  if (reply.code() != ReplyCode(CHROLO_REQ)) return changeStatus(reply, -1);
  // A reply of the right code counts as success even without a stamp; the cache entry is then left
  // as it was.
  if (const std::int32_t* fileStamp = reply.int32At(1)) setrolostamp(d, owner, *fileStamp);
  return 0;
}

RemoteAnswer<std::string> RemReadArray(dbdom* d, const std::string& name) {
  RemoteAnswer<std::string> answer;
  // These tests come before exchange(), so a bad name or an older peer costs no traffic and gives
  // a plain failure.
  if (d == nullptr || name.empty() || !sendableName(name) || peerBelow12(d)) return answer;
  CallReply reply = exchange(d, "RemReadArray", 2, [&](NetBuf* buf) {
    if (PutEmptySub(buf, READARR_REQ) < 0) return -1;
    return putText(buf, name);
  });
  if (retryAnswer(reply)) {
    answer.status = RemoteStatus::kRetry;
    return answer;
  }
  if (!reply.replied() || reply.code() != ReplyCode(READARR_REQ)) return answer;
  const std::string* text = stringAt(reply, 1);
  if (text == nullptr) {
    // A file that is there but unreadable is refused; one that is not there
    // is answered with a string field that holds nothing.
    const MsgField* field = reply.field(1);
    if (field != nullptr && field->type == SUB_STRING &&
        std::holds_alternative<std::monostate>(field->value))
      answer.status = RemoteStatus::kNoFile;
    return answer;
  }
  // A field holding just a NUL gives an answered, empty text, while kNoFile needs a field with no
  // content at all.
  answer.value = withoutNul(*text);
  answer.status = RemoteStatus::kAnswered;
  return answer;
}

int RemWriteArray(dbdom* d, const std::string& name, std::string_view text) {
  if (d == nullptr || name.empty() || !sendableName(name) || peerBelow12(d)) return -1;
  CallReply reply = exchange(d, "RemWriteArray", 3, [&](NetBuf* buf) {
    if (PutEmptySub(buf, WRITEARR_REQ) < 0 || putText(buf, name) < 0) return -1;
    return putText(buf, text);
  });
  // The server's own result passes through int32Result, so a reply of the right code can still
  // report that the write failed.
  return changeStatus(reply, int32Result(reply, WRITEARR_REQ));
}

// Writes six sub-messages: the code, user, key, value, session stamp and the stored flag reduced
// to 0 or 1.
int RemPutPasswdEntry(dbdom* d, int user, const std::string& key, const char* value, int stored) {
  if (d == nullptr || key.empty() || !sendableName(key) || peerBelow12(d)) return -1;
  const std::int32_t session = requestStamp(d);
  CallReply reply = exchange(d, "RemPutPasswdEntry", 6, [&](NetBuf* buf) {
    if (PutEmptySub(buf, PUTPASSWD_REQ) < 0 || PutInt32Sub(buf, user) < 0 ||
        putText(buf, key) < 0 || putText(buf, value != nullptr ? value : "") < 0 ||
        PutInt32Sub(buf, session) < 0)
      return -1;
    return PutInt32Sub(buf, stored ? 1 : 0);
  });
  // The request held the password: it does not stay in the record's buffer.
  if (d->buf != nullptr) std::fill(d->buf->data.begin(), d->buf->data.end(), std::uint8_t{0});
  // The wipe above stands before the first return that follows the exchange, so no outcome skips
  // it.
  if (reply.replied() && reply.code() == REPLY_NEW_STAMP) {
    takeNewStamp(d, reply, true);
    return changeStatus(reply, -1);
  }
  return changeStatus(reply, int32Result(reply, PUTPASSWD_REQ));
}

// A missing item is sent as SUB_NO_ITEM rather than left out, which keeps the four numbers behind
// it at fixed positions. The result does not go through changeStatus, so an unanswered request
// gives the same -1 as a refused one.
int RemSendMail(dbdom* d, Event* oldItem, Event* newItem, int kind, int user, int includeSelf,
                int sender) {
  if (d == nullptr) return -1;
  CallReply reply = exchange(d, "RemSendMail", 7, [&](NetBuf* buf) {
    if (PutEmptySub(buf, SENDMAIL_REQ) < 0 ||
        PutItemSub(d, buf, oldItem, oldItem != nullptr ? SUB_ITEM : SUB_NO_ITEM) < 0 ||
        PutItemSub(d, buf, newItem, newItem != nullptr ? SUB_ITEM : SUB_NO_ITEM) < 0 ||
        PutInt32Sub(buf, kind) < 0 || PutInt32Sub(buf, user) < 0 ||
        PutInt32Sub(buf, includeSelf ? 1 : 0) < 0)
      return -1;
    return PutInt32Sub(buf, sender);
  });
  return reply.replied() && reply.code() == ReplyCode(SENDMAIL_REQ) ? 0 : -1;
}

// Both names are checked before anything is sent, and the source goes ahead of the target.
int RemMvDir(dbdom* d, const std::string& source, const std::string& target) {
  if (d == nullptr || !sendableName(source) || !sendableName(target)) return -1;
  CallReply reply = exchange(d, "RemMvDir", 3, [&](NetBuf* buf) {
    if (PutEmptySub(buf, MVDIR_REQ) < 0 || putText(buf, source) < 0) return -1;
    return putText(buf, target);
  });
  return changeStatus(reply, int32Result(reply, MVDIR_REQ));
}

int RemMkDir(dbdom* d, const std::string& path) {
  if (d == nullptr || !sendableName(path)) return -1;
  CallReply reply = exchange(d, "RemMkDir", 2, [&](NetBuf* buf) {
    if (PutEmptySub(buf, MKDIR_REQ) < 0) return -1;
    return putText(buf, path);
  });
  // A directory found there by the one send answered was there before this
  // call; found there by a resend, it may be the lost send's own work.
  const int result = int32Result(reply, MKDIR_REQ);
  // EEXIST is the only result whose meaning depends on an earlier send, so it alone is tested
  // here; changeStatus handles the others.
  return result == EEXIST && !reply.outcomeUnknown() ? result : changeStatus(reply, result);
}

// The length is taken as given and no NUL is added; RemGetPopupNote accepts the text with or
// without one. With a null text the length is ignored.
int ReplyGetPopupNote(dbdom* dom, NetBuf* buf, int socket, const Event* item, const char* text,
                      std::size_t length) {
  if (startMsg(dom, buf, 3) == nullptr || PutEmptySub(buf, ReplyCode(GETPOP_REQ)) < 0 ||
      PutItemSub(dom, buf, item, item != nullptr ? SUB_ITEM : SUB_NO_ITEM) < 0 ||
      PutStringSub(buf, text, text != nullptr ? length : 0) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

// The reply code is the whole acknowledgement, so send this only once the note has been stored.
int ReplyPutPopupNote(dbdom* dom, NetBuf* buf, int socket) {
  return headerOnlyReply(dom, buf, socket, ReplyCode(PUTPOP_REQ));
}

// A null name goes as a string without content, which RemCreatePopupNoteFile reports as a failure.
int ReplyCreatePopupNoteFile(dbdom* dom, NetBuf* buf, int socket, const char* name) {
  if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, ReplyCode(NEWPOP_REQ)) < 0 ||
      (name != nullptr ? putText(buf, name) : putNone(buf)) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

// The alarm field is written even for null, because RemGetDefaultAlarm treats a reply without one
// as a failure.
int ReplyGetDefaultAlarm(dbdom* dom, NetBuf* buf, int socket, const AlarmEntry* alarm) {
  if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, ReplyCode(GETDFALRM_REQ)) < 0 ||
      PutAlarmSub(dom, buf, alarm) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

int ReplyPutDefaultAlarm(dbdom* dom, NetBuf* buf, int socket) {
  return headerOnlyReply(dom, buf, socket, ReplyCode(PUTDFALRM_REQ));
}

int ReplySendMail(dbdom* dom, NetBuf* buf, int socket) {
  return headerOnlyReply(dom, buf, socket, ReplyCode(SENDMAIL_REQ));
}

// When unchanged is set the list is not read and may be null. The stamp is sent in both cases, but
// RemReadRoloFile uses it only along with new cards.
int ReplyReadRoloFile(dbdom* dom, NetBuf* buf, int socket, const RolodexCard* list,
                      std::int32_t stamp, int unchanged) {
  if (startMsg(dom, buf, 3) == nullptr || PutEmptySub(buf, ReplyCode(GETROLO_REQ)) < 0 ||
      PutRoloListSub(dom, buf, list, unchanged) < 0 || PutInt32Sub(buf, stamp) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

// The stamp should be that of the file after the change, as the client stores it for the owner's
// cached cards.
int ReplyChangeRoloList(dbdom* dom, NetBuf* buf, int socket, std::int32_t stamp) {
  return int32Reply(dom, buf, socket, ReplyCode(CHROLO_REQ), stamp);
}

int ReplyWriteArray(dbdom* dom, NetBuf* buf, int socket, std::int32_t result) {
  return int32Reply(dom, buf, socket, ReplyCode(WRITEARR_REQ), result);
}

int ReplyPutPasswdEntry(dbdom* dom, NetBuf* buf, int socket, std::int32_t result) {
  return int32Reply(dom, buf, socket, ReplyCode(PUTPASSWD_REQ), result);
}

int ReplyMvDir(dbdom* dom, NetBuf* buf, int socket, std::int32_t result) {
  return int32Reply(dom, buf, socket, ReplyCode(MVDIR_REQ), result);
}

// An EEXIST given here reaches the caller of RemMkDir unchanged only if the request was not
// resent.
int ReplyMkDir(dbdom* dom, NetBuf* buf, int socket, std::int32_t result) {
  return int32Reply(dom, buf, socket, ReplyCode(MKDIR_REQ), result);
}

// Null data tells RemReadArray that there is no such file, so an existing empty file needs a
// non-null pointer and a length that covers its NUL.
int ReplyReadArray(dbdom* dom, NetBuf* buf, int socket, const char* data, std::size_t length) {
  if (startMsg(dom, buf, 2) == nullptr || PutEmptySub(buf, ReplyCode(READARR_REQ)) < 0 ||
      PutStringSub(buf, data, data != nullptr ? length : 0) < 0)
    return -1;
  return SendReply(dom, buf, socket);
}

}  // namespace tallro::wire
