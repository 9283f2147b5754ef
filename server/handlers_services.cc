// Handlers of the service requests: popup notes, default alarms, the
// rolodex, whole files and directories of the database tree, passwords and
// mail notices. Every path a client names goes through the store's guarded
// file requests: relative to the installation root, inside db/, at most
// CLIENT_PATH_DEPTH_MAX parts, never into the server's own files, the locks,
// or the files that have requests of their own, and never replacing, moving
// or removing the directories a server keeps in a database; a refused path
// gets the error reply and nothing is touched.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "directory/default_alarms.h"
#include "directory/mail_notices.h"
#include "directory/rolodex.h"
#include "directory/rolodex_cards.h"
#include "directory/user_info.h"
#include "protocol/directory_calls.h"
#include "protocol/request_codes.h"
#include "protocol/service_calls.h"
#include "protocol/sub_messages.h"
#include "runtime/file_status.h"
#include "runtime/logging.h"
#include "runtime/system_calls.h"
#include "runtime/time_value.h"
#include "server/request_handlers.h"
#include "store/client_files.h"
#include "store/item_record.h"
#include "store/popup_note_files.h"

namespace tallro::server {
namespace {

using namespace tallro::wire;

// The installation root, relative to which client paths are taken: the
// server runs in it.
const std::string kRoot;

// The first card of a received card list as a card of its own; null for an
// empty list.
std::unique_ptr<RolodexCard> firstCard(MsgField* field) {
  RoloList* list = field != nullptr ? field->get<RoloList>() : nullptr;
  if (list == nullptr || *list == nullptr || (*list)->lone()) return nullptr;
  return duprolo((*list)->next());
}

// True when something (a link included) is at the path, or when that cannot
// be told: a read that fails there is a failure, not a file still missing.
bool presentAt(const std::string& path) {
  struct stat st;
  return sys().lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

// 112: [1] the note's path, [2] 1 when its text is wanted.
int handleGetPopup(Request& r) {
  std::string path;
  const std::int32_t* wantText = r.int32At(2);
  if (!r.stringAt(1, &path) || wantText == nullptr) return refuse(r);
  std::optional<std::string> name = acceptClientNoteName(r.db, path);
  if (!name) return refuse(r);
  std::unique_ptr<Event> header = evnew();
  std::string title;
  std::string text;
  std::int64_t length = 0;
  if (getPopupNote(*name, &title, header.get(), &text, &length, 1) != 0) {
    // A note not written yet is none; one that is there but unreadable is an error.
    if (presentAt(*name)) return refuse(r);
    return replied(ReplyGetPopupNote(r.db, r.buf, r.fd, nullptr, nullptr, 0));
  }
  header->title = title;
  if (*wantText != 1)
    return replied(ReplyGetPopupNote(r.db, r.buf, r.fd, header.get(), nullptr, 0));
  // The text goes with its closing NUL.
  return replied(ReplyGetPopupNote(r.db, r.buf, r.fd, header.get(), text.c_str(), text.size() + 1));
}

// 113: [1] the note's path, [2] its header, [3] its text.
int handlePutPopup(Request& r) {
  std::string path;
  Event* header = nullptr;
  std::string text;
  if (!r.stringAt(1, &path) || !r.itemAt(2, &header) || !r.stringAt(3, &text)) return refuse(r);
  std::optional<std::string> name = acceptClientNoteName(r.db, path);
  if (path.empty() || !name) return refuse(r);
  const char* title = header != nullptr && !header->title.empty() ? header->title.c_str() : nullptr;
  if (putPopupNote(*name, title, header, text.empty() ? nullptr : text.c_str(), 1) != 0)
    return refuse(r);
  return replied(ReplyPutPopupNote(r.db, r.buf, r.fd));
}

// 116: [1] the item a new note is for.
int handleNewPopup(Request& r) {
  Event* item = nullptr;
  if (!r.itemAt(1, &item)) return refuse(r);
  if (item == nullptr) return replied(ReplyCreatePopupNoteFile(r.db, r.buf, r.fd, nullptr));
  std::optional<std::string> name = newPopupNoteName(r.db, item);
  if (!name || name->empty()) return refuse(r);
  return replied(ReplyCreatePopupNoteFile(r.db, r.buf, r.fd, name->c_str()));
}

// 114: [1] the user.
int handleGetDefaultAlarm(Request& r) {
  const std::int32_t* user = r.int32At(1);
  if (user == nullptr) return refuse(r);
  DefaultAlarmAnswer answer;
  {
    HeldLock alarm(r.db, ALARM_LOCK, false);
    answer = GetDefaultAlarm(r.db, *user);
  }
  if (answer.status != 0) return refuse(r);
  return replied(ReplyGetDefaultAlarm(r.db, r.buf, r.fd, answer.alarm ? &*answer.alarm : nullptr));
}

// 115: [1] the default-alarm record.
int handlePutDefaultAlarm(Request& r) {
  MsgField* field = r.field(1);
  std::unique_ptr<AlarmEntry>* held = field != nullptr && field->type == SUB_ALARM
                                          ? field->get<std::unique_ptr<AlarmEntry>>()
                                          : nullptr;
  if (held == nullptr || *held == nullptr) return refuse(r);
  const AlarmEntry& entry = **held;
  int stored;
  {
    HeldLock dat(r.db, DAT_LOCK, false);
    HeldLock alarm(r.db, ALARM_LOCK, true);
    stored = PutDefaultAlarm(entry.user, entry.start, entry.freq, entry.string);
  }
  if (stored != 0) return refuse(r);
  return replied(ReplyPutDefaultAlarm(r.db, r.buf, r.fd));
}

// 119: [1] the card owner, [2] the file stamp of the client's copy, [3] the
// session stamp.
int handleGetRolodex(Request& r) {
  const std::int32_t* owner = r.int32At(1);
  const std::int32_t* held = r.int32At(2);
  if (owner == nullptr || held == nullptr || (r.count() == 4 && r.int32At(3) == nullptr))
    return refuse(r);
  int result = 0;
  if (r.count() == 4 && staleStamp(r, 3, &result)) return result;
  HeldLock rolodex(r.db, ROLODEX_LOCK, false);
  int unchanged = 0;
  RolodexCache* entry = getrolodb(r.db, *owner, &unchanged);
  if (entry == nullptr) return refuse(r);
  const bool current =
      unchanged != 0 && *held != TIME_UNSET && entry->list != nullptr && entry->stamp == *held;
  return replied(
      ReplyReadRoloFile(r.db, r.buf, r.fd, entry->list.get(), entry->stamp, current ? 1 : 0));
}

// 120: [1] the owner, [2] a list whose first card is the new or changed card,
// [3] a list whose first card is the card replaced or deleted.
int handleChangeRolodex(Request& r) {
  const std::int32_t* owner = r.int32At(1);
  if (owner == nullptr || r.typeAt(2) != SUB_ROLO_LIST || r.typeAt(3) != SUB_ROLO_LIST)
    return refuse(r);
  std::unique_ptr<RolodexCard> newCard = firstCard(r.field(2));
  std::unique_ptr<RolodexCard> oldCard = firstCard(r.field(3));
  std::int32_t stamp;
  {
    HeldLock rolodex(r.db, ROLODEX_LOCK, true);
    RolodexCache* entry = getrolodb(r.db, *owner, nullptr);
    if (entry == nullptr || changerolo(r.db, entry, *owner, std::move(newCard), oldCard.get()) != 0)
      return refuse(r);
    stamp = fileCtime(rolofilename(*owner));
  }
  return replied(ReplyChangeRoloList(r.db, r.buf, r.fd, stamp));
}

// 126: [1] the path of a database file. A missing file gives no text; one
// that is there but cannot be read (a link, a directory, a read error) gets
// the error reply.
int handleReadArray(Request& r) {
  std::string path;
  if (!r.stringAt(1, &path)) return refuse(r);
  std::optional<std::string> checked = checkClientPath(path, ClientFileUse::kRead);
  if (!checked) return refuse(r);
  std::optional<std::string> text = getClientFileText(kRoot, path);
  if (!text) {
    if (presentAt(*checked)) return refuse(r);
    return replied(ReplyReadArray(r.db, r.buf, r.fd, nullptr, 0));
  }
  return replied(ReplyReadArray(r.db, r.buf, r.fd, text->c_str(), text->size() + 1));
}

// 127: [1] the path of a database file, [2] its new text.
int handleWriteArray(Request& r) {
  std::string path;
  std::string text;
  if (!r.stringAt(1, &path) || !r.stringAt(2, &text) ||
      !checkClientPath(path, ClientFileUse::kWrite))
    return refuse(r);
  if (putClientFileText(kRoot, path, text) != 0) return refuse(r);
  return replied(ReplyWriteArray(r.db, r.buf, r.fd, 0));
}

// 128: the short form [1] user, [2] password, [3] session stamp; the long
// form (six fields) [1] user, [2] key, [3] value, [4] session stamp, [5] 1 when
// the value is already a stored hash. The value is never logged.
int handlePutPassword(Request& r) {
  const bool longForm = r.count() == 6;
  const std::int32_t* user = r.int32At(1);
  std::string key = "passwd";
  std::string value;
  const int stampField = longForm ? 4 : 3;
  const std::int32_t* stored = longForm ? r.int32At(5) : nullptr;
  const bool typesRight = longForm
                              ? r.stringAt(2, &key) && r.stringAt(3, &value) && stored != nullptr
                              : r.stringAt(2, &value);
  if (user == nullptr || !typesRight || r.int32At(stampField) == nullptr) return refuse(r);
  int result = 0;
  if (staleStamp(r, stampField, &result)) return result;
  int put;
  {
    HeldLock dat(r.db, DAT_LOCK, true);
    put = PutPasswdEntry(r.db, *user, key, value, stored != nullptr && *stored != 0 ? 1 : 0);
  }
  if (put != 0) return refuse(r);
  return replied(ReplyPutPasswdEntry(r.db, r.buf, r.fd, 0));
}

// 131: [1] the item before the change, [2] after it, [3] the kind of notice,
// [4] the acting user, [5] whether he is mailed too, [6] the sender. The
// reply goes first; the notices are sent after it.
int handleSendMail(Request& r) {
  Event* oldItem = nullptr;
  Event* newItem = nullptr;
  const std::int32_t* kind = r.int32At(3);
  const std::int32_t* user = r.int32At(4);
  const std::int32_t* includeSelf = r.int32At(5);
  const std::int32_t* sender = r.count() == 7 ? r.int32At(6) : nullptr;
  if (!r.itemAt(1, &oldItem) || !r.itemAt(2, &newItem) || kind == nullptr || user == nullptr ||
      includeSelf == nullptr || (r.count() == 7 && sender == nullptr)) {
    ReplyError(r.db, r.buf, r.fd);
    return -1;
  }
  const int result = replied(ReplySendMail(r.db, r.buf, r.fd));
  if (sendMailNoticesFrom(oldItem, newItem, *kind, *user, 0, *includeSelf != 0 ? 1 : 0,
                          sender != nullptr ? *sender : -1) != 0)
    logmsg("mail notices for client %d could not all be sent", r.fd);
  return result;
}

// 132: [1] the source directory, [2] the target, replaced when it exists.
// 0, or the errno of the failing step (20 when the source is missing); a
// target is given up only once the source took its place.
int handleMoveDir(Request& r) {
  std::string source;
  std::string target;
  if (!r.stringAt(1, &source) || !r.stringAt(2, &target) ||
      !checkClientPath(source, ClientFileUse::kMove) ||
      !checkClientPath(target, ClientFileUse::kMove))
    return refuse(r);
  const int moved = moveClientDir(kRoot, source, target);
  // EACCES: a resolved directory lies where no request may go.
  if (moved == EACCES) return refuse(r);
  return replied(ReplyMvDir(r.db, r.buf, r.fd, moved));
}

// 133: [1] the directory, made with its parents; 17 when the path exists.
int handleMakeDir(Request& r) {
  std::string path;
  if (!r.stringAt(1, &path)) return refuse(r);
  std::optional<std::string> checked = checkClientPath(path, ClientFileUse::kMakeDir);
  if (!checked) return refuse(r);
  if (fileMtime(*checked) != TIME_UNSET) return replied(ReplyMkDir(r.db, r.buf, r.fd, EEXIST));
  const int made = makeClientDirs(kRoot, path);
  if (made == EACCES) return refuse(r);
  return replied(ReplyMkDir(r.db, r.buf, r.fd, made));
}

}  // namespace tallro::server
