/*
 * Writes and reads the small sub-messages and the item query on top of the tagged items. Writers
 * either know their length beforehand or note the start offset, write the header and items, and
 * patch the length in at the end. Readers expect the cursor on an item, past any header. User sets
 * take one of two forms, which both directions choose through useNameForm, so the buffer's peer
 * version and extended flag must be set before either runs.
 */
#include "protocol/sub_messages.h"

#include <vector>

#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/tagged_items.h"
#include "runtime/logging.h"
#include "store/current_domain.h"

namespace tallro {

int useNameForm(const NetBuf* buf) { return buf->extended && peerAtLeast(buf, 3) ? 1 : 0; }

int peerAtLeast(const NetBuf* buf, int minor) {
  // Only the minor number is compared: for minor 3, version 1.4 passes and 2.1 does not.
  return buf->peerMajor != 0 && buf->peerMinor >= minor ? 1 : 0;
}

int PutEmptySub(NetBuf* buf, std::uint16_t type) {
  MsgHeader header;
  InitHeader(buf, &header, type);
  return WriteHeader(buf, header);
}

int PutInt32Sub(NetBuf* buf, std::int32_t value) {
  MsgHeader header;
  InitHeader(buf, &header, SUB_INT32);
  // The header, a 4-byte word and a 4-byte value: the size is fixed, so nothing is patched later.
  header.length = MSG_HEADER_SIZE + 8;
  if (WriteHeader(buf, header) < 0) return -1;
  return StuffBuf(buf, &value, 4, 4, TAG('m'));
}

int PutStringSub(NetBuf* buf, const void* data, std::size_t length) {
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, SUB_STRING);
  if (WriteHeader(buf, header) < 0) return -1;
  if (data != nullptr && length > 0 && StuffBuf(buf, data, length, 1, TAG('a')) < 0) return -1;
  // Counts from the header's first byte and includes padding: a 5-byte text adds 4 + 8 bytes to
  // the header.
  header.length = static_cast<std::uint32_t>(BufOffset(buf) - start);
  return PatchHeader(buf, start, header);
}

int PutUserSetItem(NetBuf* buf, std::uint32_t tag, const UserSet* set) {
  // A reply carries a few sets per item: the form's room is kept for the next.
  thread_local std::vector<std::uint8_t> form;
  // Empties the vector but keeps its memory; being thread_local, it needs no lock.
  form.clear();
  if (writenetset(&form, set, useNameForm(buf)) < 0) return -1;
  return StuffBuf(buf, form.data(), form.size(), 1, tag);
}

int GetUserSetItem(NetBuf* buf, UserSet* set, std::vector<std::string>* unfound) {
  std::uint32_t length = 0;
  if (BufHeld(buf) < BufOffset(buf) + 4) return -1;
  PeekTag(buf, &length);
  // Cannot wrap below zero, because the test above proved that the item's word is held.
  if (BufHeld(buf) - BufOffset(buf) - 4 < length) return -1;
  if (readnetset(BufAt(buf, BufOffset(buf) + 4), length, set, useNameForm(buf), unfound) < 0)
    return -1;
  return SkipItem(buf, static_cast<std::size_t>(length) + 4);
}

int ReadInt32Item(NetBuf* buf, std::int32_t* value) {
  std::uint32_t length = 0;
  PeekTag(buf, &length);
  // Also catches a word that is not wholly held, for which PeekTag gives length 0.
  if (length != 4) return -1;
  return ReadBuf(buf, value, 4, 4, 1) < 0 ? -1 : 0;
}

int readArray(NetBuf* buf, std::int64_t n, std::optional<std::string>* value) {
  value->reset();
  if (n == 0) return 0;
  if (n < 0 || n > MaxArraySize()) {
    logprintf("readArray: array too large: %d\n", static_cast<int>(n));
    return -1;
  }
  std::uint32_t length = 0;
  PeekTag(buf, &length);
  // n only bounds the item; the size comes from its own word. An item of length 0 with n above 0
  // gives an empty string, not nullopt.
  if (length > n) return -1;
  std::string bytes(length, '\0');
  if (ReadBuf(buf, bytes.data(), bytes.size(), 1, 1) < 0) return -1;
  *value = std::move(bytes);
  return 0;
}

std::unique_ptr<WithReq> NewWithReq() { return std::make_unique<WithReq>(); }

void FreeWithReq(std::unique_ptr<WithReq> /*request*/) {}

int PutWithReqSub(NetBuf* buf, std::uint16_t code, const UserSet* users, const TimeRange& span,
                  std::int32_t kind) {
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, code);
  if (WriteHeader(buf, header) < 0) return -1;
  // ReadWithReq takes the three items in this same order.
  if (PutUserSetItem(buf, TAG('b'), users) < 0 || PutSpan(buf, span) < 0 ||
      StuffBuf(buf, &kind, 4, 4, TAG('m')) < 0)
    return -1;
  header.length = static_cast<std::uint32_t>(BufOffset(buf) - start);
  return PatchHeader(buf, start, header);
}

std::unique_ptr<WithReq> ReadWithReq(dbdom* dom, NetBuf* buf) {
  // Must be in place before the user set is read, because names are looked up in the current
  // domain's table.
  CurrentDomainScope scope(dom);
  std::unique_ptr<WithReq> request = NewWithReq();
  if (GetUserSetItem(buf, &request->users, &request->unfoundNames) < 0 ||
      GetSpan(buf, &request->span) < 0 || ReadInt32Item(buf, &request->kind) < 0)
    return nullptr;
  return request;
}

}  // namespace tallro
