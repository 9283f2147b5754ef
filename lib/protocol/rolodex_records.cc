/*
 * Writes rolodex cards into a message buffer and reads them back item by item. Writing puts out a
 * header, then the cards of a circular list, and fills in the header's length once the end is
 * known. Reading builds cards one at a time and appends them to a fresh list until the payload
 * length is used up. Both readers clear the caller's pointer first and set it only after a full
 * read, so a failure leaves it empty.
 */
#include "protocol/rolodex_records.h"

#include <vector>

#include "protocol/message_header.h"
#include "protocol/sub_messages.h"
#include "protocol/tagged_items.h"

namespace tallro {
namespace {

// Reads the next item, whatever its tag, when it is exactly n bytes long.
int readSized(NetBuf* buf, void* dest, std::size_t n, int granularity) {
  std::uint32_t length = 0;
  // PeekTag needs the 4 tag bytes to be held already. Comparing the length before ReadBuf keeps an
  // item of another size out of dest, which has room for n bytes.
  if (BufHeld(buf) < BufOffset(buf) + 4) return -1;
  PeekTag(buf, &length);
  if (length != n) return -1;
  return ReadBuf(buf, dest, n, granularity, 1) < 0 ? -1 : 0;
}

}  // namespace

int PutRoloCard(NetBuf* buf, const RolodexCard* card) {
  // The count travels in one byte.
  if (card->fields.size() > ROLO_MAX_FIELDS) return -1;
  const std::uint8_t count = card->fieldCount();
  const std::int32_t end = 0;
  if (StuffBuf(buf, &card->state, 1, 1, TAG('m')) < 0 ||
      StuffBuf(buf, &card->owner, 2, 2, TAG('O')) < 0 ||
      StuffBuf(buf, &card->stamp, 4, 4, TAG('B')) < 0 || StuffBuf(buf, &count, 1, 1, TAG('m')) < 0)
    return -1;
  if (count > 0) {
    // The ids travel together as one item ahead of the values: three fields give one 12-byte item,
    // then three texts in the same order.
    std::vector<std::uint32_t> ids;
    ids.reserve(count);
    for (const RoloField& field : card->fields) ids.push_back(field.id);
    if (StuffBuf(buf, ids.data(), ids.size() * 4, 4, TAG('m')) < 0) return -1;
  }
  for (const RoloField& field : card->fields)
    if (PutTextItem(buf, TAG('m'), field.value, MSG_MAX_BYTES) < 0) return -1;
  return StuffBuf(buf, &end, 4, 4, TAG('z')) < 0 ? -1 : 0;
}

int PutRoloListSub(dbdom* /*dom*/, NetBuf* buf, const RolodexCard* list, int unchanged) {
  const std::size_t start = BufOffset(buf);
  MsgHeader header;
  InitHeader(buf, &header, unchanged ? SUB_ROLO_UNCHANGED : SUB_ROLO_LIST);
  if (WriteHeader(buf, header) < 0) return -1;
  if (!unchanged && list != nullptr) {
    // The head carries no card, so the walk starts behind it and ends on coming back to it. An
    // empty list writes the header alone.
    for (const RolodexCard* card = list->next(); card != list; card = card->next())
      if (PutRoloCard(buf, card) < 0) return -1;
  }
  // Counted from before the header was written, and known only now that the cards are in the
  // buffer.
  header.length = static_cast<std::uint32_t>(BufOffset(buf) - start);
  return PatchHeader(buf, start, header);
}

std::int64_t ReadRoloCard(NetBuf* buf, std::unique_ptr<RolodexCard>* result) {
  result->reset();
  const std::size_t begin = BufOffset(buf);
  std::unique_ptr<RolodexCard> card = newrolo();
  std::uint8_t count = 0;
  if (readSized(buf, &card->state, 1, 1) < 0 || readSized(buf, &card->owner, 2, 2) < 0 ||
      readSized(buf, &card->stamp, 4, 4) < 0 || readSized(buf, &count, 1, 1) < 0)
    return -1;
  // The count is one byte, so a message can ask for at most 255 ids here.
  std::vector<std::uint32_t> ids(count);
  if (count > 0 && readSized(buf, ids.data(), ids.size() * 4, 4) < 0) return -1;
  card->fields.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    card->fields[i].id = ids[i];
    // A card's values are never empty.
    if (ReadTextItem(buf, MSG_MAX_BYTES, &card->fields[i].value, nullptr) < 0 ||
        card->fields[i].value.empty())
      return -1;
  }
  std::int32_t end = 0;
  if (readSized(buf, &end, 4, 4) < 0) return -1;
  *result = std::move(card);
  return static_cast<std::int64_t>(BufOffset(buf) - begin);
}

int ReadRoloList(NetBuf* buf, std::int64_t payloadLength, RoloList* list) {
  list->reset();
  if (payloadLength < 0 || payloadLength > static_cast<std::int64_t>(MSG_MAX_BYTES)) return -1;
  RoloList head = newrololist();
  std::int64_t consumed = 0;
  // A card that was read has consumed at least its fixed items, so each pass moves forward and the
  // loop ends.
  while (consumed < payloadLength) {
    std::unique_ptr<RolodexCard> card;
    const std::int64_t n = ReadRoloCard(buf, &card);
    if (n < 0) return -1;  // the cards read so far go with the head
    consumed += n;
    roloappend(head.get(), std::move(card));
  }
  *list = std::move(head);
  return 0;
}

}  // namespace tallro
