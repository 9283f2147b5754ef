// Client calls and replies for the services a server offers besides items and
// directory data: popup notes, default alarms, the rolodex, whole database
// files and directories, passwords and mail notices.
//
// Every client call goes through exchange() (client_exchange.h) and takes
// only what a reply of its own code carries. A name the server takes as a
// path or key (note, file, directory, password key) that holds a control
// character, NUL included, is not sent: the call fails. A failed call is reported as a
// failure, never as an empty answer. Every reply builder writes the whole
// reply into `buf` and sends it with SendReply: its result, or -1 when the
// reply could not be built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "directory/alarm_entry.h"
#include "directory/rolodex_cards.h"
#include "protocol/net_buf.h"
#include "store/item_record.h"
#include "store/remote_calls.h"

namespace tallro {
struct dbdom;
}

namespace tallro::wire {

// 112. The note header is copied into `header` and its title (cut to the
// note-title length) into *title; the text is asked for and handed back only
// when `text` is given. 0; -1 for an empty name, a reply other than 212
// (218 included), a header without title or owner, or busy inside the
// server; -ENOENT when no reply came.
int RemGetPopupNote(dbdom* d, const std::string& name, std::string* title, Event* header,
                    std::string* text);
// 113. Sends a copy of `header` (an empty item when null) in which every
// record of the chain carries `title` when one is given; the caller's item is
// left as it was. 0 on 213, else -1; kChangeUnanswered (store/item_changes.h)
// when the request went out and no reply answered it.
int RemPutPopupNote(dbdom* d, const std::string& name, const char* title, Event* header,
                    const char* text);
// 116. The name of a new note file for the item; failure when the server
// sent none.
RemoteAnswer<std::string> RemCreatePopupNoteFile(dbdom* d, Event* item);
// 114. The user's default alarm; an answer without one when the server keeps
// none.
RemoteAnswer<std::optional<AlarmEntry>> RemGetDefaultAlarm(dbdom* d, int user);
// 115. 0 on 215, else -1; kChangeUnanswered when the request went out and no
// reply answered it.
int RemPutDefaultAlarm(dbdom* d, const AlarmEntry& alarm);
// 119. `current` itself when the server says the caller's copy (of file
// stamp *stamp) is current; a new list (the caller's) with *stamp updated
// when it sends one; null otherwise (a reply 218 leaves its stamp).
RolodexCard* RemReadRoloFile(dbdom* d, int owner, RolodexCard* current, std::int32_t* stamp);
// 120. Sends copies of the changed and the deleted card (either may be null).
// On 220 the owner's cache entry remembers the file stamp sent back: 0; else
// -1 (a reply 218 leaves its stamp and runs onSessionRestamp), or
// kChangeUnanswered when the request went out and no reply answered it.
int RemChangeRoloList(dbdom* d, int owner, RolodexCard* newCard, RolodexCard* oldCard);
// 126. The whole text of a database file; failure for an empty name, a peer
// older than 1.2 (nothing is sent) or a reply without text, kNoFile when the
// server answered that it has no such file.
RemoteAnswer<std::string> RemReadArray(dbdom* d, const std::string& name);
// 127. The server's result; -1 for an empty name, a peer older than 1.2
// (nothing is sent) and every failure, so that nothing is reported written
// that was not; kChangeUnanswered when the request went out and no reply
// answered it.
int RemWriteArray(dbdom* d, const std::string& name, std::string_view text);
// 128. The server's result; -1 for an empty key, a peer older than 1.2, a
// reply 218 (its stamp is taken, onSessionRestamp runs) and every failure;
// kChangeUnanswered when the request went out and no reply answered it. A
// null value is sent as "". The value is a secret: it is never logged, and the
// record's buffer is wiped after the call.
int RemPutPasswdEntry(dbdom* d, int user, const std::string& key, const char* value, int stored);
// 131. 0 when the server acknowledged (it sends the notices after that), else -1.
int RemSendMail(dbdom* d, Event* oldItem, Event* newItem, int kind, int user, int includeSelf,
                int sender);
// 132, 133. The server's result (0 or an errno value; 17 from RemMkDir when
// the directory exists); -1 when the request failed; kChangeUnanswered
// instead of a failure when the request went out and no reply answered it,
// and instead of RemMkDir's 17 when only a resend was answered.
int RemMvDir(dbdom* d, const std::string& source, const std::string& target);
int RemMkDir(dbdom* d, const std::string& path);

// Reply builders (server side).
//
// 212: the note header (55 without one); `length` bytes of text (none for 0).
int ReplyGetPopupNote(dbdom* dom, NetBuf* buf, int socket, const Event* item, const char* text,
                      std::size_t length);
int ReplyPutPopupNote(dbdom* dom, NetBuf* buf, int socket);
// 216: the name (none when null).
int ReplyCreatePopupNoteFile(dbdom* dom, NetBuf* buf, int socket, const char* name);
// 214: the alarm record (an empty record for null).
int ReplyGetDefaultAlarm(dbdom* dom, NetBuf* buf, int socket, const AlarmEntry* alarm);
int ReplyPutDefaultAlarm(dbdom* dom, NetBuf* buf, int socket);
int ReplySendMail(dbdom* dom, NetBuf* buf, int socket);
// 219: the cards (58), or 59 alone when `unchanged`; the file stamp.
int ReplyReadRoloFile(dbdom* dom, NetBuf* buf, int socket, const RolodexCard* list,
                      std::int32_t stamp, int unchanged);
// 220, 227, 228, 232, 233: one INT32.
int ReplyChangeRoloList(dbdom* dom, NetBuf* buf, int socket, std::int32_t stamp);
int ReplyWriteArray(dbdom* dom, NetBuf* buf, int socket, std::int32_t result);
int ReplyPutPasswdEntry(dbdom* dom, NetBuf* buf, int socket, std::int32_t result);
int ReplyMvDir(dbdom* dom, NetBuf* buf, int socket, std::int32_t result);
int ReplyMkDir(dbdom* dom, NetBuf* buf, int socket, std::int32_t result);
// 226: `length` bytes of data.
int ReplyReadArray(dbdom* dom, NetBuf* buf, int socket, const char* data, std::size_t length);

}  // namespace tallro::wire
