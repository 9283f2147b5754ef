/*
 * Turns item records into runs of tagged items in a network buffer and reads them back. The
 * sub-message writers first settle the buffer's extended flag for the whole message, then write a
 * header, then the records, and at the end patch the header with the length reached. A record goes
 * out either as one block in the bits form or item by item, and both ways must give the same items
 * in the same order. A 'z' item ends a record, and nothing on the wire marks a chain: the readers
 * rejoin neighbouring records of one item by comparing them. Names and sets are resolved against
 * the current database, so the readers and the item-by-item writer switch it for the time of a
 * record.
 */
#include "protocol/item_serialisation.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "protocol/message_header.h"
#include "protocol/sub_messages.h"
#include "protocol/tagged_items.h"
#include "runtime/logging.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
#include "store/popup_entries.h"
#include "store/week_file_cache.h"

namespace tallro {
namespace {

int putInt32(NetBuf* buf, std::uint32_t tag, std::int32_t value) {
  return StuffBuf(buf, &value, 4, 4, tag);
}

// Reads an item of exactly n bytes (any tag) into dest, converted by granularity.
int readExact(NetBuf* buf, void* dest, std::size_t n, int granularity) {
  std::uint32_t length = 0;
  // PeekTag looks at a word of four bytes, so that many must be held past the offset before it is
  // called.
  if (BufHeld(buf) < BufOffset(buf) + 4) return -1;
  PeekTag(buf, &length);
  // A wrong length is refused before anything is copied: n is the size of dest, so a longer item
  // cannot run over it.
  if (length != n) return -1;
  return ReadBuf(buf, dest, n, granularity, 1) < 0 ? -1 : 0;
}

int readInt32(NetBuf* buf, std::int32_t* value) { return readExact(buf, value, 4, 4); }

// The name that stands for a user index in the current database: "(null)"
// for an unknown index, "" with no database current.
int putUserName(NetBuf* buf, std::int32_t user) {
  const char* name = usernamebyid(user);
  return PutTextItem(buf, TAG('f'), name != nullptr ? name : "", ITEM_TEXT_MAX);
}

// Reads an 'f' item when one is next: *user becomes the index of its name.
int readUserNameIfNext(NetBuf* buf, std::int32_t* user, const char* tooLong) {
  std::uint32_t length = 0;
  // Another tag is no failure: the item stays unread and the caller keeps the number it has
  // already decoded. This lets the same reader serve both the names form and the bits form.
  if (PeekTag(buf, &length) != TAG('f')) return 0;
  std::string name;
  if (ReadTextItem(buf, ITEM_TEXT_MAX, &name, tooLong) < 0) return -1;
  *user = receiveduserid(name.c_str());
  return 0;
}

// Appends `record` to the chain of `head` unless a record of the chain already
// has its database name (then it is dropped).
void appendCopy(Event* head, std::unique_ptr<Event> record) {
  Event* last = head;
  for (Event* e = head; e != nullptr; e = e->nextCopy.get()) {
    // Two records without a database name count as the same one. With a chain of "" and "A", a
    // further "A" is dropped, while a "B" goes to the end.
    if (e->database == record->database) return;
    last = e;
  }
  // The back pointer has to be set before the move, which leaves record empty. Ownership runs the
  // other way, from each record to its nextCopy.
  record->head = head;
  last->nextCopy = std::move(record);
}

bool needsExtended(const Event* item) {
  return item != nullptr && (item->nextCopy != nullptr || item->workMark == RECORD_MARK_COMPUTED);
}

// The users list that a writer's records name their users by. A writer of
// many items looks it up once: counting a list's members walks all its words.
struct ListedUsers {
  // Null when no domain was passed and none is current; users is then null too.
  const dbdom* domain = nullptr;
  const UserSet* users = nullptr;  // null: no users list
};

ListedUsers listedUsersOf(const dbdom* dom) {
  // A caller without a domain gets the list of the current one.
  const dbdom* d = dom != nullptr ? dom : curdbdom();
  // An empty list is treated as no list. Otherwise holdsUnlisted would find nearly any row missing
  // from it and push the message into the extended format.
  if (d == nullptr || d->allUsers == nullptr || d->allUsers->memberCount() == 0)
    return {d, nullptr};
  return {d, d->allUsers.get()};
}

// Whether a record of the chain whose names are those of the list's domain
// (its first, unless it names another database) holds a row its users list
// lacks: a user marked '-' or no longer listed whom a stored item keeps, or a
// group. In the bits form such a row is the writer's own number, which the
// reader's table may give another name, or none: he is sent by his name
// instead. A record without a users list (a client that never read one)
// keeps the bits form.
bool holdsUnlisted(const ListedUsers& list, const Event* chain) {
  if (list.users == nullptr) return false;
  const dbdom* d = list.domain;
  const UserSet* listed = list.users;
  // Negative rows and OWNER_ALL are no rows to look up in the list, so an owner with such a value
  // does not count as unlisted.
  const auto unlisted = [listed](std::int32_t row) {
    return row >= 0 && row != OWNER_ALL && testbit(listed, row) == 0;
  };
  // The list is the first argument: the question is whether it contains the whole of the set, not
  // the reverse.
  const auto setUnlisted = [listed](const UserSet& set) { return containsbits(listed, &set) == 0; };
  for (const Event* e = chain; e != nullptr; e = e->nextCopy.get()) {
    // The rows of a record that names another database count in that database's table, so testing
    // them against this list would mean nothing. A name that finddbdom does not find is passed
    // over in the same way, since d is not null here.
    if (!e->database.empty() && finddbdom(e->database) != d) continue;
    if (unlisted(e->owner)) return true;
    for (const UserSet* set : {&e->invitees, &e->accepted, &e->declined, &e->seen, &e->readers,
                               &e->changers, &e->uninterested, &e->extraSet})
      if (setUnlisted(*set)) return true;
    for (const PopupEntry& popup : e->popups)
      if (setUnlisted(popup.seen) || setUnlisted(popup.recipients)) return true;
    for (const AlarmEntry& alarm : e->alarms)
      if (unlisted(alarm.user)) return true;
    for (const TodoCompletion& completion : e->completions)
      if (unlisted(completion.user)) return true;
    for (const ClassEntry& entry : e->classes)
      if (setUnlisted(entry.users)) return true;
  }
  return false;
}

// The extended flag (and with it the names form) for a peer of x.4: a chain
// with copies, a computed record, or one holding a row its list lacks.
bool wantsExtended(const ListedUsers& list, const NetBuf* buf, const Event* chain) {
  // The cheap test of the first record comes first; the chain is scanned row by row only when that
  // test says no and the peer is at least x.4.
  return needsExtended(chain) || (peerAtLeast(buf, 4) && holdsUnlisted(list, chain));
}

int writeRecord(NetBuf* buf, const Event* item, std::uint8_t noteReadable,
                std::uint8_t noteUnseen);

// Rounds up to a multiple of four: 5 gives 8 & ~3 = 8, and 8 gives 11 & ~3 = 8.
constexpr std::size_t round4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

// A text as PutTextItem sends it: up to its first NUL, at most ITEM_TEXT_MAX - 1 bytes.
std::size_t textLength(const char* text) { return strnlen(text, ITEM_TEXT_MAX - 1); }
// The word with tag and length, then the text with its NUL, padded. Length 3 gives 4 + 4 = 8,
// length 4 gives 4 + 8 = 12.
constexpr std::size_t textItemSize(std::size_t length) { return 4 + round4(length + 1); }

// The item of a set in the bits form; 0 for a set larger than the form,
// which only the plain writer handles (it decides whether it may be cut).
std::size_t setItemSize(const UserSet& set) {
  // Zero is free to mean "too large" because a set that fits takes at least the four bytes of its
  // tag word.
  if (set.count() > USERSET_WIRE_MAX_BITS) return 0;
  return 4 + round4(netbitsSize(&set));
}

// The peer's side of a record: which of the optional items it takes.
struct RecordForm {
  bool classesAndDates;  // x.2: class entries, popup recipients, A G F E
  bool noteFlags;        // x.4: g k
};

// The bytes of the record's items in the bits form, or 0 when a set is too
// large for the form.
std::size_t recordImageSize(const Event* item, const RecordForm& form, std::size_t titleLength,
                            std::size_t databaseLength) {
  // D U O i r I H z, and the fixed items of the later versions.
  std::size_t size = 8 + 8 + 8 + 20 + 12 + 8 + 8 + 8;
  // The fixed items above come to 80 bytes: D, U, O, I, H and z take 8 each, since a short value
  // is padded to a word, i takes 4 + 16 and r takes 4 + 8. The four dates of x.2 add 32.
  if (form.classesAndDates) size += 4 * 8;
  if (form.noteFlags) size += 2 * 8;
  if (item->xdbState != 0) size += 8;
  if (!item->database.empty()) size += textItemSize(databaseLength);
  size += textItemSize(titleLength);
  for (const UserSet* set : {&item->invitees, &item->accepted, &item->declined, &item->seen,
                             &item->readers, &item->changers, &item->uninterested,
                             &item->extraSet}) {
    const std::size_t setSize = setItemSize(*set);
    // One oversized set gives up the block form for the whole record; the two ways of writing are
    // not mixed within a record.
    if (setSize == 0) return 0;
    size += setSize;
  }
  for (const PopupEntry& popup : item->popups) {
    const std::size_t seen = setItemSize(popup.seen);
    // The 4 for an older peer merely passes the zero test below. It is not added to the size, as
    // no recipients are sent to such a peer.
    const std::size_t recipients = form.classesAndDates ? setItemSize(popup.recipients) : 4;
    if (seen == 0 || recipients == 0) return 0;
    size += textItemSize(textLength(popup.name.c_str())) + 8 + 8 + seen;
    if (form.classesAndDates) size += recipients;
  }
  for (const AlarmEntry& alarm : item->alarms) {
    // The 'd' item is 4 + 8 bytes and the 'z' item that closes the alarm is 8. The optional text
    // goes between them and is counted separately.
    size += 12 + 8;
    if (!alarm.string.empty()) size += textItemSize(textLength(alarm.string.c_str()));
  }
  // Ten data bytes pad to 12, and the tag word makes 16.
  size += 16 * item->completions.size();
  if (form.classesAndDates) {
    for (const ClassEntry& entry : item->classes) {
      const std::size_t users = setItemSize(entry.users);
      if (users == 0) return 0;
      size += textItemSize(textLength(entry.name.c_str())) + users;
    }
  }
  return size;
}

// Writes items straight into an area the caller made room in, as StuffBuf
// and the Put functions write them.
class RecordImage {
 public:
  // Nothing in this class checks for room: the caller must have compared the size of all it will
  // write with the space left.
  explicit RecordImage(std::uint8_t* at) : at_(at) {}
  std::uint8_t* at() const { return at_; }

  // The word and `length` data bytes with their padding zeroed; where the data go.
  std::uint8_t* item(std::uint32_t tag, std::size_t length) {
    const std::size_t size = 4 + round4(length);
    // The low bits of the word carry the length without padding, so the reader learns the true
    // size of the data; the letter sits in the top byte.
    storeBE32(at_, tag | static_cast<std::uint32_t>(length));
    // Padding is at most three bytes and lies in the last word, so clearing that word is enough.
    // It must happen before the caller stores its data: with length 10 the last word takes data
    // bytes 8 and 9 and then two zero bytes.
    std::memset(at_ + size - 4, 0, 4);
    std::uint8_t* data = at_ + 4;
    at_ += size;
    return data;
  }
  void int32(std::uint32_t tag, std::int32_t value) {
    storeBE32(item(tag, 4), static_cast<std::uint32_t>(value));
  }
  void int16(std::uint32_t tag, std::uint16_t value) { storeBE16(item(tag, 2), value); }
  void byte(std::uint32_t tag, std::uint8_t value) { *item(tag, 1) = value; }
  void text(std::uint32_t tag, const char* text, std::size_t length) {
    // The item's length includes the NUL, while the length passed in does not. The copy stops at
    // that length, so a text cut by textLength is still terminated.
    std::uint8_t* data = item(tag, length + 1);
    std::memcpy(data, text, length);
    data[length] = 0;
  }
  void set(std::uint32_t tag, const UserSet& set) {
    storenetbits(item(tag, netbitsSize(&set)), &set);
  }

 private:
  std::uint8_t* at_;
};

// The record in the bits form, written after one room check: 1, or 0 with
// nothing written when the area has no room for all of it (StuffBuf would
// grow it on the way) or a set is too large for the form; the plain writer
// then writes the record, item by item.
int writeRecordImage(NetBuf* buf, const Event* item, std::uint8_t noteReadable,
                     std::uint8_t noteUnseen) {
  const RecordForm form{peerAtLeast(buf, 2) != 0, peerAtLeast(buf, 4) != 0};
  const std::size_t titleLength = textLength(item->title.c_str());
  const std::size_t databaseLength = item->database.empty() ? 0 : textLength(item->database.c_str());
  // recordImageSize has to count exactly the items written below, under the same conditions. An
  // item added in one place and not in the other would make the room check wrong.
  const std::size_t size = recordImageSize(item, form, titleLength, databaseLength);
  // The cursor is compared with the size first because the subtraction is unsigned and would wrap
  // to a huge number if the cursor lay beyond the end.
  if (size == 0 || buf->cursor > buf->data.size() || size > buf->data.size() - buf->cursor)
    return 0;

  // The pointer stays valid to the end of the function because nothing below resizes the buffer.
  RecordImage out(buf->data.data() + buf->cursor);
  if (!item->database.empty())
    out.text(item->changedElsewhere ? TAG('j') : TAG('J'), item->database.c_str(), databaseLength);
  out.int16(TAG('D'), item->type);
  out.int16(TAG('U'), static_cast<std::uint16_t>(item->priority));
  out.text(TAG('T'), item->title.c_str(), titleLength);
  out.int32(TAG('O'), item->owner);
  out.set(TAG('W'), item->invitees);
  // The layout is that of PutSpan: seconds at 0, zone at 4 and dst at 6 for the start, then the
  // same for the end from 8 on.
  std::uint8_t* span = out.item(TAG('i'), 16);
  storeBE32(span, static_cast<std::uint32_t>(item->start.seconds));
  storeBE16(span + 4, static_cast<std::uint16_t>(item->start.zone));
  storeBE16(span + 6, static_cast<std::uint16_t>(item->start.dst));
  storeBE32(span + 8, static_cast<std::uint32_t>(item->end.seconds));
  storeBE16(span + 12, static_cast<std::uint16_t>(item->end.zone));
  storeBE16(span + 14, static_cast<std::uint16_t>(item->end.dst));
  out.set(TAG('Y'), item->accepted);
  out.set(TAG('N'), item->declined);
  out.set(TAG('S'), item->seen);
  out.set(TAG('R'), item->readers);
  out.set(TAG('C'), item->changers);
  out.set(TAG('X'), item->uninterested);
  out.set(TAG('M'), item->extraSet);
  // The items of a popup have no tags of their own to tell them apart: the two 'm' and the two 'b'
  // items are known by their position after 'p', so their order must not change.
  for (const PopupEntry& popup : item->popups) {
    out.text(TAG('p'), popup.name.c_str(), textLength(popup.name.c_str()));
    out.int32(TAG('m'), popup.shown);
    out.int32(TAG('m'), popup.stamp);
    out.set(TAG('b'), popup.seen);
    if (form.classesAndDates) out.set(TAG('b'), popup.recipients);
  }
  for (const AlarmEntry& alarm : item->alarms) {
    std::uint8_t* image = out.item(TAG('d'), 8);
    storeBE32(image, static_cast<std::uint32_t>(alarm.user));
    storeBE16(image + 4, static_cast<std::uint16_t>(alarm.start));
    storeBE16(image + 6, static_cast<std::uint16_t>(alarm.freq));
    if (!alarm.string.empty())
      out.text(TAG('e'), alarm.string.c_str(), textLength(alarm.string.c_str()));
    // This 'z' closes the alarm, not the record: readAlarmData consumes it before readEvent looks
    // at the next tag.
    out.int32(TAG('z'), 0);
  }
  std::uint8_t* rule = out.item(TAG('r'), 8);
  rule[0] = static_cast<std::uint8_t>(item->repeat.type);
  rule[1] = item->repeat.flags;
  storeBE16(rule + 2, static_cast<std::uint16_t>(item->repeat.weekMask));
  storeBE32(rule + 4, static_cast<std::uint32_t>(item->repeat.dayMask));
  for (const TodoCompletion& completion : item->completions) {
    std::uint8_t* image = out.item(TAG('l'), 10);
    storeBE32(image, static_cast<std::uint32_t>(completion.time.seconds));
    // The user goes out in 16 bits here, while an alarm sends its user in 32.
    storeBE16(image + 4, static_cast<std::uint16_t>(completion.user));
    storeBE16(image + 6, static_cast<std::uint16_t>(completion.time.zone));
    storeBE16(image + 8, static_cast<std::uint16_t>(completion.time.dst));
  }
  if (form.classesAndDates) {
    for (const ClassEntry& entry : item->classes) {
      out.text(TAG('c'), entry.name.c_str(), textLength(entry.name.c_str()));
      out.set(TAG('b'), entry.users);
    }
  }
  out.int32(TAG('I'), item->id);
  out.int32(TAG('H'), item->modified);
  if (form.classesAndDates) {
    out.int32(TAG('A'), item->deadline);
    out.int32(TAG('G'), item->created);
    out.int32(TAG('F'), item->seriesStart);
    out.int32(TAG('E'), item->seriesEnd);
  }
  if (form.noteFlags) {
    out.byte(TAG('g'), noteReadable);
    out.byte(TAG('k'), noteUnseen);
  }
  // The reader takes the state from 'L' and ignores the value in 'z', so a nonzero state needs its
  // own item. A record without 'L' keeps the state evnew gave it.
  if (item->xdbState != 0) out.int32(TAG('L'), item->xdbState);
  out.int32(TAG('z'), item->xdbState);
  buf->cursor = static_cast<std::size_t>(out.at() - buf->data.data());
  // Held does not shrink when the write falls inside data already present: with held 300 and the
  // cursor ending at 100 it stays 300.
  buf->held = std::max(buf->held, buf->cursor);
  return 1;
}

// Writes the copies as complete records, one after the other, each with its own 'z'. The reader
// joins them again through isCopyRecord, so nothing may be written between them.
int putChain(dbdom* /*dom*/, NetBuf* buf, const Event* item) {
  for (const Event* e = item; e != nullptr; e = e->nextCopy.get())
    if (writeRecord(buf, e, e->noteReadable, e->noteUnseen) < 0) return -1;
  return 0;
}

// The chain as a copy of it with the first record's note flags set would be
// written.
int putCachedChain(NetBuf* buf, const CachedItem& item) {
  // The flags are passed beside the record rather than stored in it, so the cached chain stays
  // unchanged. The records behind the first keep their own flags.
  if (writeRecord(buf, item.chain, item.noteReadable, item.noteUnseen) < 0) return -1;
  for (const Event* e = item.chain->nextCopy.get(); e != nullptr; e = e->nextCopy.get())
    if (writeRecord(buf, e, e->noteReadable, e->noteUnseen) < 0) return -1;
  return 0;
}

// Fills in the length once the records are written. start must be the offset taken before
// WriteHeader, so the length counts the header as well.
int patchLength(NetBuf* buf, std::size_t start, MsgHeader* header) {
  header->length = static_cast<std::uint32_t>(BufOffset(buf) - start);
  return PatchHeader(buf, start, *header);
}

}  // namespace

// The fields mix widths of four and two bytes, so they are put into big-endian order by hand and
// sent with granularity 1, which leaves the bytes as they are.
int PutSpan(NetBuf* buf, const TimeRange& span) {
  std::uint8_t image[16];
  storeBE32(image, static_cast<std::uint32_t>(span.start.seconds));
  storeBE16(image + 4, static_cast<std::uint16_t>(span.start.zone));
  storeBE16(image + 6, static_cast<std::uint16_t>(span.start.dst));
  storeBE32(image + 8, static_cast<std::uint32_t>(span.end.seconds));
  storeBE16(image + 12, static_cast<std::uint16_t>(span.end.zone));
  storeBE16(image + 14, static_cast<std::uint16_t>(span.end.dst));
  return StuffBuf(buf, image, sizeof image, 1, TAG('i'));
}

// The casts back to signed types restore negative values: a zone stored as 0xFFFF reads as -1.
// When the item has the wrong length the span is left untouched.
int GetSpan(NetBuf* buf, TimeRange* span) {
  std::uint8_t image[16];
  if (readExact(buf, image, sizeof image, 1) < 0) return -1;
  span->start = {static_cast<std::int32_t>(loadBE32(image)),
                 static_cast<std::int16_t>(loadBE16(image + 4)),
                 static_cast<std::int16_t>(loadBE16(image + 6))};
  span->end = {static_cast<std::int32_t>(loadBE32(image + 8)),
               static_cast<std::int16_t>(loadBE16(image + 12)),
               static_cast<std::int16_t>(loadBE16(image + 14))};
  return 0;
}

// Type and flags take one byte each at 0 and 1, the week mask two at 2 and the day mask four at 4,
// which makes eight with no gap.
int PutRepeatRule(NetBuf* buf, const RepeatRule& rule) {
  std::uint8_t image[8];
  image[0] = static_cast<std::uint8_t>(rule.type);
  image[1] = rule.flags;
  storeBE16(image + 2, static_cast<std::uint16_t>(rule.weekMask));
  storeBE32(image + 4, static_cast<std::uint32_t>(rule.dayMask));
  return StuffBuf(buf, image, sizeof image, 1, TAG('r'));
}

int GetRepeatRule(NetBuf* buf, RepeatRule* rule) {
  std::uint8_t image[8];
  if (readExact(buf, image, sizeof image, 1) < 0) return -1;
  // The type byte is signed: 0xFF reads as -1.
  rule->type = static_cast<std::int8_t>(image[0]);
  rule->flags = image[1];
  rule->weekMask = static_cast<std::int16_t>(loadBE16(image + 2));
  rule->dayMask = static_cast<std::int32_t>(loadBE32(image + 4));
  return 0;
}

int PutCompletion(NetBuf* buf, const TodoCompletion& completion) {
  std::uint8_t image[10];
  storeBE32(image, static_cast<std::uint32_t>(completion.time.seconds));
  storeBE16(image + 4, static_cast<std::uint16_t>(completion.user));
  storeBE16(image + 6, static_cast<std::uint16_t>(completion.time.zone));
  storeBE16(image + 8, static_cast<std::uint16_t>(completion.time.dst));
  if (StuffBuf(buf, image, sizeof image, 1, TAG('l')) < 0) return -1;
  // In the names form an 'f' item must follow directly, since GetCompletion looks for it there. An
  // 'f' anywhere else in the record would be taken for the owner.
  return useNameForm(buf) ? putUserName(buf, completion.user) : 0;
}

int GetCompletion(NetBuf* buf, TodoCompletion* completion) {
  std::uint8_t image[10];
  if (readExact(buf, image, sizeof image, 1) < 0) return -1;
  completion->time.seconds = static_cast<std::int32_t>(loadBE32(image));
  completion->user = static_cast<std::int16_t>(loadBE16(image + 4));
  completion->time.zone = static_cast<std::int16_t>(loadBE16(image + 6));
  completion->time.dst = static_cast<std::int16_t>(loadBE16(image + 8));
  // The name reader works on 32 bits, so the number goes through a wider copy. With no name behind
  // the completion it comes back unchanged.
  std::int32_t user = completion->user;
  if (readUserNameIfNext(buf, &user, "readEvent: orig len too long: %d\n") < 0) return -1;
  completion->user = static_cast<std::int16_t>(user);
  return 0;
}

// Writes the data, the optional text, the name in the names form and the closing 'z', in the order
// readAlarmData expects them. A null alarm gives zeroed data and an empty name, so the reader
// still finds a complete sequence.
int PutAlarmRecord(NetBuf* buf, const AlarmEntry* alarm) {
  std::uint8_t image[8] = {};
  if (alarm != nullptr) {
    storeBE32(image, static_cast<std::uint32_t>(alarm->user));
    storeBE16(image + 4, static_cast<std::uint16_t>(alarm->start));
    storeBE16(image + 6, static_cast<std::uint16_t>(alarm->freq));
  }
  if (StuffBuf(buf, image, sizeof image, 1, TAG('d')) < 0) return -1;
  if (alarm != nullptr && !alarm->string.empty() &&
      PutTextItem(buf, TAG('e'), alarm->string, ITEM_TEXT_MAX) < 0)
    return -1;
  if (useNameForm(buf)) {
    const int written = alarm != nullptr ? putUserName(buf, alarm->user)
                                         : PutTextItem(buf, TAG('f'), "", ITEM_TEXT_MAX);
    if (written < 0) return -1;
  }
  return putInt32(buf, TAG('z'), 0);
}

// Reads the sequence PutAlarmRecord writes. The text and the name are recognised by their tags and
// may be absent; the closing item must be there, or the alarm fails.
int readAlarmData(NetBuf* buf, AlarmEntry* alarm) {
  std::uint8_t image[8];
  if (readExact(buf, image, sizeof image, 1) < 0) return -1;
  alarm->user = static_cast<std::int32_t>(loadBE32(image));
  alarm->start = static_cast<std::int16_t>(loadBE16(image + 4));
  alarm->freq = static_cast<std::int16_t>(loadBE16(image + 6));
  std::uint32_t length = 0;
  if (PeekTag(buf, &length) == TAG('e')) {
    std::string text;
    if (ReadTextItem(buf, ITEM_TEXT_MAX, &text, "readAlarmData: execString len too long: %d\n") < 0)
      return -1;
    alarm->string = std::move(text);
  }
  if (readUserNameIfNext(buf, &alarm->user, nullptr) < 0) return -1;
  std::int32_t end = 0;
  return readInt32(buf, &end);
}

// Reads the name and the set into locals and fills the entry once both have succeeded, so a
// failure leaves it as it was.
int readClasslist(dbdom* /*dom*/, NetBuf* buf, ClassEntry* entry) {
  std::string name;
  if (ReadTextItem(buf, ITEM_TEXT_MAX, &name, "readClasslist: class title len too long: %d\n") < 0)
    return -1;
  UserSet users;
  if (GetUserSetItem(buf, &users) < 0) return -1;
  entry->name = std::move(name);
  entry->users = std::move(users);
  return 0;
}

// Writes this one record with the note flags stored in it: no header, and none of the copies
// chained behind it.
int writeEvent(dbdom* /*dom*/, NetBuf* buf, const Event* item) {
  return writeRecord(buf, item, item->noteReadable, item->noteUnseen);
}

namespace {

int writeRecord(NetBuf* buf, const Event* item, std::uint8_t noteReadable,
                std::uint8_t noteUnseen) {
  const bool names = useNameForm(buf) != 0;
  // The bits form names no user: the record's database need not be current.
  if (!names && writeRecordImage(buf, item, noteReadable, noteUnseen)) return 0;
  // Names and sets are those of the database the record belongs to.
  CurrentDomainScope scope(item->database.empty() ? nullptr : finddbdom(item->database));
  // Items written before a failure stay in the buffer. The sub-message writers then return -1
  // without patching the length, so the message must not be sent as it stands.
  auto ok = [](int written) { return written >= 0; };
  // The database name goes first because readEvent makes that database current when it meets the
  // item, and the names and sets behind it are then looked up there.
  if (!item->database.empty() && !ok(PutTextItem(buf, item->changedElsewhere ? TAG('j') : TAG('J'),
                                                 item->database, ITEM_TEXT_MAX)))
    return -1;
  if (!ok(StuffBuf(buf, &item->type, 2, 2, TAG('D'))) ||
      !ok(StuffBuf(buf, &item->priority, 2, 2, TAG('U'))) ||
      !ok(PutTextItem(buf, TAG('T'), item->title, ITEM_TEXT_MAX)))
    return -1;
  // At this level an 'f' item stands in place of 'O' and names the owner. The 'f' items behind a
  // completion or an alarm are consumed by the readers of those.
  if (!ok(names ? putUserName(buf, item->owner) : putInt32(buf, TAG('O'), item->owner))) return -1;
  if (!ok(PutUserSetItem(buf, TAG('W'), &item->invitees)) ||
      !ok(PutSpan(buf, TimeRange{item->start, item->end})))
    return -1;
  const std::pair<std::uint32_t, const UserSet*> sets[] = {
      {TAG('Y'), &item->accepted}, {TAG('N'), &item->declined}, {TAG('S'), &item->seen},
      {TAG('R'), &item->readers},  {TAG('C'), &item->changers}, {TAG('X'), &item->uninterested},
      {TAG('M'), &item->extraSet}};
  for (const auto& [tag, set] : sets)
    if (!ok(PutUserSetItem(buf, tag, set))) return -1;
  for (const PopupEntry& popup : item->popups) {
    if (!ok(PutTextItem(buf, TAG('p'), popup.name, ITEM_TEXT_MAX)) ||
        !ok(putInt32(buf, TAG('m'), popup.shown)) || !ok(putInt32(buf, TAG('m'), popup.stamp)) ||
        !ok(PutUserSetItem(buf, TAG('b'), &popup.seen)))
      return -1;
    // The reader applies the same x.2 test before it expects a second set. If the two tests
    // differed, the items after the popup would be read out of step.
    if (peerAtLeast(buf, 2) && !ok(PutUserSetItem(buf, TAG('b'), &popup.recipients))) return -1;
  }
  for (const AlarmEntry& alarm : item->alarms)
    if (!ok(PutAlarmRecord(buf, &alarm))) return -1;
  if (!ok(PutRepeatRule(buf, item->repeat))) return -1;
  for (const TodoCompletion& completion : item->completions)
    if (!ok(PutCompletion(buf, completion))) return -1;
  if (peerAtLeast(buf, 2)) {
    for (const ClassEntry& entry : item->classes) {
      if (!ok(PutTextItem(buf, TAG('c'), entry.name, ITEM_TEXT_MAX)) ||
          !ok(PutUserSetItem(buf, TAG('b'), &entry.users)))
        return -1;
    }
  }
  if (!ok(putInt32(buf, TAG('I'), item->id)) || !ok(putInt32(buf, TAG('H'), item->modified)))
    return -1;
  if (peerAtLeast(buf, 2) && (!ok(putInt32(buf, TAG('A'), item->deadline)) ||
                              !ok(putInt32(buf, TAG('G'), item->created)) ||
                              !ok(putInt32(buf, TAG('F'), item->seriesStart)) ||
                              !ok(putInt32(buf, TAG('E'), item->seriesEnd))))
    return -1;
  // These are the flags passed in, not those in the item, because a cached chain carries flags
  // worked out for one receiver.
  if (peerAtLeast(buf, 4) && (!ok(StuffBuf(buf, &noteReadable, 1, 1, TAG('g'))) ||
                              !ok(StuffBuf(buf, &noteUnseen, 1, 1, TAG('k')))))
    return -1;
  if (item->xdbState != 0 && !ok(putInt32(buf, TAG('L'), item->xdbState))) return -1;
  return putInt32(buf, TAG('z'), item->xdbState);
}

}  // namespace

// Sends one item with its copies. A null item still gives a complete sub-message: a bare header of
// type SUB_NO_ITEM, whatever type was asked for.
int PutItemSub(dbdom* dom, NetBuf* buf, const Event* item, std::uint16_t type) {
  // The flag is set before the header and the records, because it decides the form the records are
  // written in. Changing it halfway would mix two forms in one message.
  buf->extended = item != nullptr && wantsExtended(listedUsersOf(dom), buf, item) ? 1 : 0;
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, item != nullptr ? type : static_cast<std::uint16_t>(SUB_NO_ITEM));
  if (WriteHeader(buf, header) < 0) return -1;
  if (item != nullptr && putChain(dom, buf, item) < 0) return -1;
  return patchLength(buf, start, &header);
}

int PutItemListSub(dbdom* dom, NetBuf* buf, const ItemList* list, std::uint16_t type) {
  // The buffer may still carry the flag of the sub-message before, so it is cleared first.
  buf->extended = 0;
  if (list != nullptr && peerAtLeast(buf, 4)) {
    const ListedUsers listed = listedUsersOf(dom);
    // One flag covers the whole message, so the first chain that needs the extended format settles
    // it and the search stops.
    for (const Event* e = list->first(); e != nullptr && !buf->extended; e = list->next(e))
      if (wantsExtended(listed, buf, e)) buf->extended = 1;
  }
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, type);
  if (WriteHeader(buf, header) < 0) return -1;
  if (list != nullptr) {
    for (const Event* e = list->first(); e != nullptr; e = list->next(e))
      if (putChain(dom, buf, e) < 0) return -1;
  }
  return patchLength(buf, start, &header);
}

int PutCachedItemsSub(dbdom* dom, NetBuf* buf, const std::vector<CachedItem>& items,
                      std::uint16_t type) {
  // A copy carries no work mark: only a chain of several records, or one
  // holding a row the list lacks, asks for the extended format.
  buf->extended = 0;
  if (peerAtLeast(buf, 4)) {
    const ListedUsers listed = listedUsersOf(dom);
    // The chain of a cached item is dereferenced without a test, so it must not be null.
    for (const CachedItem& item : items) {
      if (item.chain->nextCopy != nullptr || holdsUnlisted(listed, item.chain)) {
        buf->extended = 1;
        break;
      }
    }
  }
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, type);
  if (WriteHeader(buf, header) < 0) return -1;
  for (const CachedItem& item : items)
    if (putCachedChain(buf, item) < 0) return -1;
  return patchLength(buf, start, &header);
}

int PutItemArraySub(dbdom* dom, NetBuf* buf, EventArray* array, std::uint16_t type) {
  buf->extended = 0;
  // A null array counts as empty and gives a header with no records.
  const std::int32_t count = array != nullptr ? array->count : 0;
  if (peerAtLeast(buf, 4)) {
    const ListedUsers listed = listedUsersOf(dom);
    for (std::int32_t i = 0; i < count && !buf->extended; ++i) {
      const Event* item = array->items[i];
      // As with cached items, a work mark on the item does not ask for the extended format here.
      if (item != nullptr && (item->nextCopy != nullptr || holdsUnlisted(listed, item)))
        buf->extended = 1;
    }
  }
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, type);
  if (WriteHeader(buf, header) < 0) return -1;
  for (std::int32_t i = 0; i < count; ++i) {
    Event* item = array->items[i];
    if (item == nullptr) continue;
    const std::uint8_t flags = array->flags[i];
    // Without rights both flags become "not computed", whatever the other two bits say. The flags
    // are stored in the array's own items and stay there after the call; copies behind the first
    // record keep theirs.
    if (flags & EVARRAY_NO_RIGHTS) {
      item->noteReadable = NOTE_NOT_COMPUTED;
      item->noteUnseen = NOTE_NOT_COMPUTED;
    } else {
      item->noteReadable = (flags & EVARRAY_NOTE_READABLE) ? 1 : 0;
      item->noteUnseen = (flags & EVARRAY_NOTE_UNSEEN) ? 1 : 0;
    }
    if (putChain(dom, buf, item) < 0) return -1;
  }
  return patchLength(buf, start, &header);
}

// Reads items up to the record's 'z' and returns the bytes consumed, 'z' included. On failure it
// returns -1 with *result empty and the buffer wherever reading stopped. Items may come in other
// orders than the writer's, except that a database name affects only what follows it.
std::int64_t readEvent(dbdom* dom, NetBuf* buf, std::unique_ptr<Event>* result) {
  result->reset();
  // Must be taken before recordScope makes dom current: the end of the record needs the database
  // that was current in the caller.
  dbdom* remembered = curdbdom();
  const std::size_t begin = BufOffset(buf);
  std::unique_ptr<Event> item = evnew();
  CurrentDomainScope recordScope(dom);
  // Declared after recordScope so that it is destroyed first, and the two domain changes are
  // undone in reverse order.
  std::optional<CurrentDomainScope> namedScope;  // the database a 'J' item names
  UserSet* const setOfTag[] = {&item->invitees,     &item->accepted, &item->declined,
                               &item->seen,         &item->readers,  &item->changers,
                               &item->uninterested, &item->extraSet};
  // Position i here belongs to setOfTag[i]: 'S' is at 3, which is the seen set. A new set tag
  // needs an entry in both and a case label below.
  const char setTags[] = "WYNSRCXM";
  for (;;) {
    std::uint32_t length = 0;
    if (BufHeld(buf) < BufOffset(buf) + 4) return -1;
    const std::uint32_t tag = PeekTag(buf, &length);
    const char letter = static_cast<char>(tag >> 24);
    int ok = 0;
    switch (letter) {
      case 'z': {
        std::int32_t end = 0;
        if (readInt32(buf, &end) < 0) return -1;
        namedScope.reset();
        // A record that names no database, read while a database other than the main one is
        // current, gets that database's name. ReadItemChain makes the main one current and so
        // avoids this; ReadItemList leaves it to its caller.
        if (remembered != maindbdom() && item->database.empty() && remembered != nullptr &&
            !remembered->name.empty())
          item->database = remembered->name;
        *result = std::move(item);
        return static_cast<std::int64_t>(BufOffset(buf) - begin);
      }
      case 'D':
        ok = readExact(buf, &item->type, 2, 2);
        break;
      case 'U':
        ok = readExact(buf, &item->priority, 2, 2);
        break;
      case 'T':
        ok = ReadTextItem(buf, ITEM_TEXT_MAX, &item->title, "readEvent: title len too long: %d\n");
        break;
      case 'J':
      case 'j': {
        std::string name = item->database;
        ok = ReadTextItem(buf, ITEM_TEXT_MAX, &name, "readEvent: dbname len too long: %d\n");
        item->database = name;
        if (ok < 0) break;
        // A name this side does not know leaves the current domain as it was, while the record
        // still keeps the name.
        if (dbdom* named = finddbdom(item->database)) namedScope.emplace(named);
        item->changedElsewhere = letter == 'j' ? 1 : 0;
        break;
      }
      case 'O':
        ok = readInt32(buf, &item->owner);
        break;
      case 'f': {
        std::string name;
        ok = ReadTextItem(buf, ITEM_TEXT_MAX, &name, "readEvent: orig len too long: %d\n");
        if (ok == 0) item->owner = receiveduserid(name.c_str());
        break;
      }
      case 'W':
      case 'Y':
      case 'N':
      case 'S':
      case 'R':
      case 'C':
      case 'X':
      case 'M':
        ok = GetUserSetItem(buf, setOfTag[std::string_view(setTags).find(letter)]);
        break;
      case 'i': {
        TimeRange span;
        ok = GetSpan(buf, &span);
        item->start = span.start;
        item->end = span.end;
        break;
      }
      case 'p': {
        std::string name;
        ok = ReadTextItem(buf, ITEM_TEXT_MAX, &name, "readEvent: popup title len too long: %d\n");
        if (ok < 0) break;
        PopupEntry entry;
        entry.name = std::move(name);
        // These items are read by position, without a look at their tags. The second set is
        // expected only from a peer of x.2 or later, as the writers send it.
        if (readInt32(buf, &entry.shown) < 0 || readInt32(buf, &entry.stamp) < 0 ||
            GetUserSetItem(buf, &entry.seen) < 0 ||
            (peerAtLeast(buf, 2) && GetUserSetItem(buf, &entry.recipients) < 0))
          return -1;
        popupappend(item.get(), entry);
        break;
      }
      case 'd': {
        AlarmEntry alarm;
        ok = readAlarmData(buf, &alarm);
        if (ok == 0) item->alarms.push_back(std::move(alarm));
        break;
      }
      case 'r':
        ok = GetRepeatRule(buf, &item->repeat);
        break;
      case 'l': {
        TodoCompletion completion;
        ok = GetCompletion(buf, &completion);
        if (ok == 0) AddTodoCompletion(item.get(), completion.time, completion.user);
        break;
      }
      case 'c': {
        ClassEntry entry;
        ok = readClasslist(dom, buf, &entry);
        if (ok == 0) AddEventClass(item.get(), entry.name)->users = std::move(entry.users);
        break;
      }
      case 'I':
        ok = readInt32(buf, &item->id);
        break;
      case 'H':
        ok = readInt32(buf, &item->modified);
        break;
      case 'A':
        ok = readInt32(buf, &item->deadline);
        break;
      case 'G':
        ok = readInt32(buf, &item->created);
        break;
      case 'F':
        ok = readInt32(buf, &item->seriesStart);
        break;
      case 'E':
        ok = readInt32(buf, &item->seriesEnd);
        break;
      case 'g':
        ok = readExact(buf, &item->noteReadable, 1, 1);
        break;
      case 'k':
        ok = readExact(buf, &item->noteUnseen, 1, 1);
        break;
      case 'L': {
        std::int32_t state = 0;
        ok = readInt32(buf, &state);
        // The state travels as 32 bits, but only the low byte is kept: 0x102 would become 2.
        item->xdbState = static_cast<std::uint8_t>(state & 0xFF);
        break;
      }
      default:
        // A newer peer's field: stepped over. One running past the message
        // abandons the record.
        ok = SkipItem(buf, static_cast<std::size_t>(length) + 4);
    }
    // The unfinished record is freed on return and *result stays empty, so a caller does not see a
    // half-read item.
    if (ok < 0) return -1;
  }
}

// Two records belong to one item when id and creation time agree, neither id is negative and at
// most one of them has an owner. Id 7 created at 100 with owners 3 and -1 is one item; with owners
// 3 and 5 it is two. Records with id -1 are not joined, even when all else agrees.
int isCopyRecord(const Event* a, const Event* b) {
  return a->id == b->id && a->id >= 0 && b->id >= 0 && a->created == b->created &&
                 !(a->owner >= 0 && b->owner >= 0)
             ? 1
             : 0;
}

namespace {

// Who an item left out names, whom the server has no row for: in another
// domain's delivery, a user of that domain (the record's) it has not read yet.
std::string unknownWho(const std::string& name, const Event* record) {
  return readingDelivery() ? name + " of " + record->database.str() : name;
}

// Logs an item left out for naming `who` (unknownWho): in a delivery, the
// sender's users are read again; in a client's change, the server can store
// for nobody it has no row for.
void logUnknownName(const Event* item, const std::string& who) {
  if (!unknownNamesTold()) return;
  if (readingDelivery()) {
    logwarning(
        "item %d '%s' names %s, whom this server does not know yet: left out, and that domain's "
        "users are read again",
        static_cast<int>(item->id), item->title.c_str(), who.c_str());
  } else {
    logwarning("item %d '%s' names %s, whom the users file does not name: refused",
               static_cast<int>(item->id), item->title.c_str(), who.c_str());
  }
}

}  // namespace

// Reads a payload that should hold one item with its copies. A record that cannot be read gives up
// the whole chain and returns null. An item naming an unknown user is still returned, with
// *refused set to 1, so the caller has to look at both.
std::unique_ptr<Event> ReadItemChain(dbdom* dom, NetBuf* buf, std::int64_t payloadLength,
                                     int* refused) {
  if (refused != nullptr) *refused = 0;
  if (payloadLength <= 0) return nullptr;
  std::unique_ptr<Event> head;
  std::int64_t consumed = 0;
  std::string who;
  while (consumed < payloadLength) {
    CurrentDomainScope scope(maindbdom());
    std::unique_ptr<Event> record;
    // Reading adds unknown names to the end of a shared list, so the size before a record is the
    // index of the first name it adds: with 2 before and 3 after, that is entry 2.
    const std::size_t before = unknownReadNames().size();
    const std::int64_t used = readEvent(dom, buf, &record);
    if (used <= 0) return nullptr;
    consumed += used;
    // Worked out here because unknownWho may need the record's database, and the record is moved
    // away below.
    const std::string named = unknownReadNames().size() > before
                                  ? unknownWho(unknownReadNames()[before], record.get())
                                  : std::string();
    if (head == nullptr || !isCopyRecord(record.get(), head.get())) {
      head = std::move(record);  // a record of another item starts over
      // Assigned even when empty, so a name from the item just discarded does not refuse the one
      // that replaces it.
      who = named;
      continue;
    }
    // The first unknown name of the chain is kept. A copy's name counts even if appendCopy then
    // drops that copy as a duplicate.
    if (who.empty()) who = named;
    appendCopy(head.get(), std::move(record));
  }
  if (!who.empty()) {
    logUnknownName(head.get(), who);
    if (refused != nullptr) *refused = 1;
  }
  CurrentDomainScope scope(maindbdom());
  // The head is not null here: the payload was longer than zero, and a round of the loop either
  // returned or left a head. Sorting and dropping copies is done only for a server database, and
  // only when there are copies.
  if (head->nextCopy != nullptr && dom != nullptr && isserverdb(dom)) {
    sortevchain(head.get());
    dropBadCopies(head.get());
  }
  return head;
}

// Reads a payload of many items into a list. A negative length or an unreadable record gives null,
// while a length of zero gives an empty list. Unlike in ReadItemChain, *refused is a count of the
// items left out.
std::unique_ptr<ItemList> ReadItemList(dbdom* dom, NetBuf* buf, std::int64_t payloadLength,
                                       int* refused, std::vector<TimeRange>* unknownNamed) {
  if (refused != nullptr) *refused = 0;
  if (payloadLength < 0) return nullptr;
  std::unique_ptr<ItemList> list = NullEvlist();
  Event* previous = nullptr;
  std::int64_t consumed = 0;
  // Items naming a user the server has no row for (see unknownReadNames),
  // with the first such name.
  std::map<const Event*, std::string> naming;
  while (consumed < payloadLength) {
    std::unique_ptr<Event> record;
    const std::size_t unknown = unknownReadNames().size();
    const std::int64_t used = readEvent(dom, buf, &record);
    if (used <= 0) return nullptr;
    consumed += used;
    const bool namesUnknown = unknownReadNames().size() > unknown;
    const std::string who =
        namesUnknown ? unknownWho(unknownReadNames()[unknown], record.get()) : std::string();
    // The comparison is with the item before only, so copies must follow their item directly. The
    // raw pointer is taken before the move; the list owns the item from then on.
    if (previous == nullptr || !isCopyRecord(record.get(), previous)) {
      previous = record.get();
      list->append(std::move(record));
    } else {
      appendCopy(previous, std::move(record));
    }
    // The name is noted against the first record of the chain, so an unknown user in one copy
    // leaves out the item with its copies.
    if (namesUnknown && naming.count(previous) == 0) naming[previous] = who;
  }
  int left = 0;
  // Removal waits until the payload is read, because copies may still arrive for an item already
  // noted. The map is ordered by address, so the log need not follow the order of the message.
  for (const auto& [item, who] : naming) {
    logUnknownName(item, who);
    // The log and the time range both read the item, so they have to come before evfree.
    if (unknownNamed != nullptr) unknownNamed->push_back(TimeRange{item->start, item->end});
    evfree(const_cast<Event*>(item));
    ++left;
  }
  // For a server database the items filterValidItems leaves out are added to those naming unknown
  // users.
  if (dom != nullptr && isserverdb(dom)) left += filterValidItems(list.get());
  if (refused != nullptr) *refused = left;
  return list;
}

// Despite the name this is an empty list, not a null pointer; ReadItemList keeps null for failure.
std::unique_ptr<ItemList> NullEvlist() { return std::make_unique<ItemList>(); }

}  // namespace tallro
