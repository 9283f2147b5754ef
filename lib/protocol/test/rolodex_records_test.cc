// Rolodex card lists on the wire, both ways, and the cards a reader refuses.
#include "protocol/rolodex_records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/sub_messages.h"
#include "protocol/tagged_items.h"
#include "testsupport/wire_bytes.h"

namespace tallro {
namespace {

using testing::BufPtr;
using testing::Bytes;
using testing::heldBytes;
using testing::hex;
using testing::hexOf;
using testing::receivedBuffer;

// Card A: state 2, owner 1, stamp 0x5f000000, fields 3 "Ann" and 7 "a\nb".
const char kCardA[] =
    "6d000001 02000000 | 4f000002 00010000 | 42000004 5f000000 | 6d000001 02000000"
    "| 6d000008 00000003 00000007 | 6d000004 416e6e00 | 6d000004 610a6200 | 7a000004 00000000";
// Card B: a new card without fields.
const char kCardB[] =
    "6d000001 00000000 | 4f000002 ffff0000 | 42000004 80000000 | 6d000001 00000000"
    "| 7a000004 00000000";

std::unique_ptr<RolodexCard> cardA() {
  // A card from newrolo starts with state 0, owner -1 and stamp 0x80000000, as kCardB shows, so
  // these assignments replace every default that reaches the wire. kCardA spells out the same card
  // byte for byte; change the two together.
  std::unique_ptr<RolodexCard> card = newrolo();
  card->state = ROLO_STATE_PUBLIC;
  card->owner = 1;
  card->stamp = 0x5f000000u;
  setrolofield(card.get(), 3, "Ann");
  setrolofield(card.get(), 7, "a\nb");
  return card;
}

// State, owner, stamp and "id=value;" per field of every card of a list.
std::string describe(const RolodexCard* head) {
  std::string out;
  // The list is a ring whose head holds no card, so the walk starts behind the head and stops on
  // coming back to it. An empty ring gives an empty string. The head is dereferenced at once and
  // must not be null.
  for (const RolodexCard* card = head->next(); card != head; card = card->next()) {
    out += std::to_string(card->state) + "/" + std::to_string(card->owner) + "/" +
           std::to_string(card->stamp) + ":";
    for (const RoloField& field : card->fields)
      out += std::to_string(field.id) + "=" + field.value + ";";
    out += "|";
  }
  return out;
}

class RolodexRecordsTest : public testing::WireDomainTest {
 protected:
  // One sub-message written by `put`, as a whole message.
  Bytes message(const RolodexCard* list, int unchanged) {
    BufPtr buf = testing::peerBuffer(1, 6, 0);
    // The count of 1 has to match the single sub-message put below, and validateMsg comes last
    // because it fills in the outer length. The checks are EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    startMsg(db_, buf.get(), 1);
    EXPECT_EQ(PutRoloListSub(db_, buf.get(), list, unchanged), 0);
    EXPECT_EQ(validateMsg(buf.get()), 0);
    return heldBytes(buf.get());
  }

  // A message of one sub-message of that type around a payload.
  static Bytes wrap(std::uint16_t type, const Bytes& payload) {
    // Two 12-byte headers, outer and sub-message, with the lengths and the type still zero. The
    // outer length counts both headers, the inner one its own: the 40 bytes of kCardB give 64 at
    // offset 4 and 52 at offset 16. Both agree with the payload, so a parse failure comes from the
    // payload itself.
    Bytes out = hex("0001 0106 00000000 deadbeef 0000 0106 00000000 deadbeef");
    storeBE32(out.data() + 4, static_cast<std::uint32_t>(24 + payload.size()));
    storeBE16(out.data() + 12, type);
    storeBE32(out.data() + 16, static_cast<std::uint32_t>(12 + payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }

  int parse(const Bytes& bytes, std::vector<MsgField>* fields) {
    BufPtr in = receivedBuffer(bytes);
    return parseMsg(db_, in.get(), fields);
  }
};

TEST_F(RolodexRecordsTest, CardListsBothWays) {
  RoloList two = newrololist();
  roloappend(two.get(), cardA());
  roloappend(two.get(), newrolo());
  RoloList none = newrololist();
  struct Case {
    const char* name;
    const RolodexCard* list;
    int unchanged;
    std::string bytes;
    std::string cards;  // what the parser hands back; "-" for no list
  };
  // The two cards take 68 and 40 bytes, which with the 12-byte header makes 120, the 0x78 in the
  // first case. A null list is written just like an empty one. With the unchanged flag the type
  // becomes 003b and the cards are left out, even though a full list is passed.
  const Case cases[] = {
      {"two cards", two.get(), 0,
       std::string("003a 0106 00000078 deadbeef |") + kCardA + "|" + kCardB,
       "2/1/1593835520:3=Ann;7=a\nb;|0/-1/2147483648:|"},
      {"an empty list", none.get(), 0, "003a 0106 0000000c deadbeef", ""},
      {"no list", nullptr, 0, "003a 0106 0000000c deadbeef", ""},
      {"unchanged", two.get(), 1, "003b 0106 0000000c deadbeef", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = message(c.list, c.unchanged);
    // The first 12 bytes are the outer message header; the expected text starts at the
    // sub-message.
    EXPECT_EQ(hexOf(Bytes(bytes.begin() + 12, bytes.end())), hexOf(hex(c.bytes)));
    std::vector<MsgField> fields;
    ASSERT_EQ(parse(bytes, &fields), 0);
    ASSERT_EQ(fields.size(), 1u);
    RoloList* back = fields[0].get<RoloList>();
    if (std::string(c.cards) == "-") {
      // An unchanged reply must stay distinguishable from an empty list: the field holds no
      // RoloList at all, whereas an empty list comes back as a ring without cards.
      EXPECT_EQ(back, nullptr);
      continue;
    }
    ASSERT_NE(back, nullptr);
    ASSERT_NE(*back, nullptr);
    EXPECT_EQ(describe(back->get()), c.cards);
  }
}

TEST_F(RolodexRecordsTest, OneCardBothWays) {
  BufPtr buf(NewNetBuf());
  ASSERT_EQ(PutRoloCard(buf.get(), cardA().get()), 0);
  EXPECT_EQ(hexOf(heldBytes(buf.get())), hexOf(hex(kCardA)));
  BufPtr in = receivedBuffer(hex(kCardA));
  std::unique_ptr<RolodexCard> card;
  // The result is the number of bytes read, here the full length of kCardA.
  ASSERT_EQ(ReadRoloCard(in.get(), &card), 68);
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(equalrolo(card.get(), cardA().get(), 0));
  // A single card is handed over unlinked, so that the receiver can append it to a list of its
  // own.
  EXPECT_TRUE(card->lone());
}

TEST_F(RolodexRecordsTest, ACardWithMoreFieldsThanItsCountByteIsNotWritten) {
  std::unique_ptr<RolodexCard> card = newrolo();
  // The vector is filled directly to get one entry past the limit. The count travels in a one-byte
  // item, so a larger number has to be refused, not cut down.
  card->fields.resize(ROLO_MAX_FIELDS + 1, RoloField{1, "x"});
  BufPtr buf(NewNetBuf());
  EXPECT_EQ(PutRoloCard(buf.get(), card.get()), -1);
}

TEST_F(RolodexRecordsTest, AnUnreadableCardFailsTheWholeList) {
  // State, owner and stamp of a good card. The cases that append to it go on with the field count,
  // the ids, the values and the end item. An item is a tag byte, a three-byte length and the data
  // padded to four bytes: 4f000002 00010000 is a two-byte owner of 1 with two bytes of padding.
  const std::string head = "6d000001 00000000 | 4f000002 00010000 | 42000004 00000001";
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"owner of 4 bytes",
       "6d000001 00000000 | 4f000004 00000001 | 42000004 00000001 | 6d000001 00000000"
       "| 7a000004 00000000"},
      {"state of 4 bytes",
       "6d000004 00000000 | 4f000002 00010000 | 42000004 00000001 | 6d000001 00000000"
       "| 7a000004 00000000"},
      {"fewer ids than the count",
       head + "| 6d000001 02000000 | 6d000004 00000003"
              "| 6d000002 61000000 | 6d000002 62000000 | 7a000004 00000000"},
      {"fewer values than the count",
       head + "| 6d000001 02000000 | 6d000008 00000003 00000004 | 6d000002 61000000"
              "| 7a000004 00000000"},
      {"an empty value",
       head + "| 6d000001 01000000 | 6d000004 00000003 | 6d000001 00000000 | 7a000004 00000000"},
      {"a value without its NUL",
       head + "| 6d000001 01000000 | 6d000004 00000003 | 6d000004 61626364 | 7a000004 00000000"},
      {"a value holding a NUL",
       head + "| 6d000001 01000000 | 6d000004 00000003 | 6d000004 61006200 | 7a000004 00000000"},
      {"a value running past the payload",
       head + "| 6d000001 01000000 | 6d000004 00000003 | 6d000100 61626364 | 7a000004 00000000"},
      {"no end item", head + "| 6d000001 00000000"},
      {"an end item of 2 bytes", head + "| 6d000001 00000000 | 7a000002 00000000"},
      {"a good card, then a cut one", std::string(kCardB) + "|" + head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = hex(c.payload);
    BufPtr in = receivedBuffer(payload);
    // The list starts out non-null, so the null check below proves that the reader cleared it and
    // did not merely leave it alone. In the last case this also means that the good first card is
    // not handed back.
    RoloList list = newrololist();
    EXPECT_EQ(ReadRoloList(in.get(), static_cast<std::int64_t>(payload.size()), &list), -1);
    EXPECT_EQ(list, nullptr);
    std::vector<MsgField> fields;
    EXPECT_EQ(parse(wrap(SUB_ROLO_LIST, payload), &fields), -EBADMSG);
  }
}

TEST_F(RolodexRecordsTest, PayloadLengthsOutsideTheCapAreRefusedUnread) {
  const Bytes payload = hex(kCardB);
  // One step outside either end of the range. The payload itself is a good card, so nothing but
  // the length can cause the refusal, and the offset of 0 shows that it came before any byte was
  // consumed.
  for (std::int64_t length : {std::int64_t{-1}, std::int64_t{MSG_MAX_BYTES} + 1}) {
    SCOPED_TRACE(length);
    BufPtr in = receivedBuffer(payload);
    RoloList list = newrololist();
    EXPECT_EQ(ReadRoloList(in.get(), length, &list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(BufOffset(in.get()), 0u);
  }
}

}  // namespace
}  // namespace tallro
