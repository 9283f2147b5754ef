// Item records on the wire: one record per per-database copy of an item, a
// run of tagged items ending with 'z'. An item with copies is sent as its
// record followed by those of its copies; the reader rebuilds the chain.
//
// Which tags are written depends on the peer's version held in the buffer (the
// last header received on that connection) and on its extended flag: owners
// and user sets travel as names only when useNameForm holds; class entries,
// popup recipients and the date fields A G F E need a peer of x.2, the note
// flags g k one of x.4. User names and sets are encoded against the database
// the record belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "directory/alarm_entry.h"
#include "protocol/net_buf.h"
#include "runtime/time_value.h"
#include "store/completions.h"
#include "store/item_fetch.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/repeat_rule.h"

namespace tallro {

struct dbdom;

// The longest text of an item record, its NUL included.
inline constexpr std::size_t ITEM_TEXT_MAX = 256;
// The record mark of a computed permission record.
inline constexpr std::uint8_t RECORD_MARK_COMPUTED = 'd';

// Sub-records; writers 0 or -1 (buffer full), readers 0 or -1.
//
// 'i', 16 bytes: start seconds, zone, DST word, then the same of the end.
int PutSpan(NetBuf* buf, const TimeRange& span);
int GetSpan(NetBuf* buf, TimeRange* span);
// 'r', 8 bytes: type, flags, week-of-month mask, day mask.
int PutRepeatRule(NetBuf* buf, const RepeatRule& rule);
int GetRepeatRule(NetBuf* buf, RepeatRule* rule);
// 'l', 10 bytes: seconds, user, zone, DST word; then, in the name form, 'f'
// with the user's name, by which the reader finds the user.
int PutCompletion(NetBuf* buf, const TodoCompletion& completion);
int GetCompletion(NetBuf* buf, TodoCompletion* completion);
// 'd', 8 bytes: user, lead time and interval in minutes (16 bits each, read
// back with their sign); 'e' with the text when there is one; in the name form
// 'f' with the user's name; 'z' with 0. A null alarm is written as eight zero
// bytes, a lone NUL for the name and 'z'.
int PutAlarmRecord(NetBuf* buf, const AlarmEntry* alarm);
int readAlarmData(NetBuf* buf, AlarmEntry* alarm);
// 'c' with the class name, then 'b' with the users filing the item under it.
int readClasslist(dbdom* dom, NetBuf* buf, ClassEntry* entry);

// Appends the record of one copy (not of the rest of its chain).
int writeEvent(dbdom* dom, NetBuf* buf, const Event* item);
// One item and its copies as a sub-message of `type`; header type 55 and
// nothing else for a null item. Sets the extended flag when the item has
// copies or is a computed record, or, for a peer of x.4, when a record whose
// names are `dom`'s holds a row its users list lacks (a user taken out whom a
// stored item keeps: his row is this process's own, his name is not); else
// clears it.
int PutItemSub(dbdom* dom, NetBuf* buf, const Event* item, std::uint16_t type);
// Every item of a list (null: none) and its copies under a header of `type`.
// The extended flag is set only for a peer of x.4 when some item has copies or
// is a computed record, or holds a row its users list lacks (as PutItemSub);
// the cached and array forms below do the same.
int PutItemListSub(dbdom* dom, NetBuf* buf, const ItemList* list, std::uint16_t type);
// The sub-message PutItemListSub writes for copies of the fetched items
// (CachedItem) with their note flags, written from the items themselves.
int PutCachedItemsSub(dbdom* dom, NetBuf* buf, const std::vector<CachedItem>& items,
                      std::uint16_t type);
// The items of a fetched array; each slot's flag byte first becomes the
// item's note flags (1: both unknown; else 2 readable, 4 unseen).
int PutItemArraySub(dbdom* dom, NetBuf* buf, EventArray* array, std::uint16_t type);

// Reads one record with `dom` current: the bytes consumed (> 0) and the new
// item, or -1 (nothing handed back) when the record cannot be read whole.
std::int64_t readEvent(dbdom* dom, NetBuf* buf, std::unique_ptr<Event>* item);
// Two records are one item's copies: equal ids, both >= 0, equal creation
// times, and not both with an owner.
int isCopyRecord(const Event* a, const Event* b);
// One item with its copies from a payload of that many bytes; null when it is
// empty or a record cannot be read. *refused (may be null) becomes 1 when it
// names a user the server has no row for (see UnknownNamesScope), else 0.
std::unique_ptr<Event> ReadItemChain(dbdom* dom, NetBuf* buf, std::int64_t payloadLength,
                                     int* refused = nullptr);
// A list of items with their copies (empty for an empty payload); null when a
// record cannot be read. For the served database the chains that fail the
// validity check, and those naming a user the server has no row for (see
// UnknownNamesScope), are left out; their number goes to *refused (may be
// null), and the spans of the latter to *unknownNamed (may be null).
std::unique_ptr<ItemList> ReadItemList(dbdom* dom, NetBuf* buf, std::int64_t payloadLength,
                                       int* refused = nullptr,
                                       std::vector<TimeRange>* unknownNamed = nullptr);
std::unique_ptr<ItemList> NullEvlist();

}  // namespace tallro
