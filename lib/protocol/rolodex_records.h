// Rolodex cards on the wire: a card list is sub-message 58, or 59 alone when
// the receiver's copy is still current.
//
// Per card: 'm' state (1 byte), 'O' owner (2 bytes), 'B' time stamp (4
// bytes), 'm' field count (1 byte), 'm' the field ids (4 bytes each; absent
// without fields), one 'm' text per field value, 'z' 0. The reader takes the
// items in that order whatever their tags, but every length must be the one
// expected and lie inside the bytes held.
#pragma once

#include <cstdint>
#include <memory>

#include "directory/rolodex_cards.h"
#include "protocol/net_buf.h"

namespace tallro {

struct dbdom;

// The cards of an owner list (null: none) under header 58, or header 59 and
// nothing else when `unchanged`. -1 when the buffer cannot take them or a
// card has more fields than its count byte holds.
int PutRoloListSub(dbdom* dom, NetBuf* buf, const RolodexCard* list, int unchanged);
int PutRoloCard(NetBuf* buf, const RolodexCard* card);

// A new list of the cards in a payload of that length (an empty list for 0):
// 0, or -1 with no list for a payload outside 0..MSG_MAX_BYTES or a card that
// cannot be read whole.
int ReadRoloList(NetBuf* buf, std::int64_t payloadLength, RoloList* list);
// One card: the bytes consumed, or -1 (no card) when an item runs past the
// bytes held, has another length than its field needs, or a value is empty or
// holds a NUL.
std::int64_t ReadRoloCard(NetBuf* buf, std::unique_ptr<RolodexCard>* card);

}  // namespace tallro
