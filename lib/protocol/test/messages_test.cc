// Message headers, the small sub-messages, the check before sending and the
// parser, as golden byte vectors written and read back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/net_buf.h"
#include "protocol/sub_messages.h"
#include "protocol/tagged_items.h"
#include "store/database_domains.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/wire_bytes.h"

namespace tallro {
namespace {

using testing::BufPtr;
using testing::Bytes;
using testing::heldBytes;
using testing::hex;
using testing::hexOf;
using testing::LogCapture;
using testing::receivedBuffer;

// INT32 7 and the text "ab" with its NUL, as the version 1.6 sends them.
const char kIntAndString[] =
    "0002 0106 00000034 deadbeef"
    "| 0033 0106 00000014 deadbeef | 6d000004 00000007"
    "| 0038 0106 00000014 deadbeef | 61000003 61620000";

// The golden messages below carry 0106 in their headers, so raising the version means changing
// those bytes as well.
TEST(MessageHeaderTest, OwnVersionIsOneSix) {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  OwnVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 6);
}

// Majors 0, 1, 2 and 3 pass with these minors and 4 does not. The version is looked at before the
// magic: 200.6 with a bad magic gives -ENOENT, while 1.6 with the same magic gives -ESRCH. Both
// the plain and the extended magic are accepted.
TEST(MessageHeaderTest, VersionsAreComparedByMajorOnly) {
  struct Case {
    std::uint8_t major;
    std::uint8_t minor;
    std::uint32_t magic;
    int result;
  };
  const Case cases[] = {
      {4, 0, MSG_MAGIC, -ENOENT},    {0, 9, MSG_MAGIC, 0}, {2, 0, MSG_MAGIC, 0},
      {3, 9, MSG_MAGIC_EXTENDED, 0}, {1, 0, MSG_MAGIC, 0}, {1, 6, 0x12345678, -ESRCH},
      {200, 6, 0x12345678, -ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    EXPECT_EQ(CheckVersion(c.major, c.minor, c.magic), c.result);
  }
}

// The total 0x34 = 52 is a 12-byte message header and two sub-messages of 20, each a 12-byte
// header and an 8-byte item. The message header starts with the number of sub-messages, a
// sub-message header with its type.
TEST(MessageHeaderTest, AMessageIsWrittenValidatedAndParsedBack) {
  BufPtr buf(NewNetBuf());
  ASSERT_EQ(startMsg(nullptr, buf.get(), 2), buf.get());
  ASSERT_EQ(PutInt32Sub(buf.get(), 7), 0);
  ASSERT_EQ(PutStringSub(buf.get(), "ab", 3), 0);
  ASSERT_EQ(validateMsg(buf.get()), 0);
  EXPECT_EQ(hexOf(heldBytes(buf.get())), hexOf(hex(kIntAndString)));
  EXPECT_EQ(MsgTotalLength(buf.get()), 52);
  EXPECT_EQ(getMsgType(buf.get()), 51);

  BufPtr in = receivedBuffer(hex(kIntAndString));
  std::vector<MsgField> fields;
  ASSERT_EQ(parseMsg(nullptr, in.get(), &fields), 0);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].type, 51);
  // The field's length leaves out the sub-message header: 20 - 12 = 8.
  EXPECT_EQ(fields[0].length, 8u);
  ASSERT_NE(fields[0].get<std::int32_t>(), nullptr);
  EXPECT_EQ(*fields[0].get<std::int32_t>(), 7);
  EXPECT_EQ(fields[1].type, 56);
  ASSERT_NE(fields[1].get<std::string>(), nullptr);
  // The NUL was among the 3 bytes sent, so it is part of the string that comes back.
  EXPECT_EQ(*fields[1].get<std::string>(), std::string("ab", 3));
  EXPECT_EQ(in->peerMajor, 1);
  EXPECT_EQ(in->peerMinor, 6);
}

// The record writers choose their form by the version on the buffer, so validation must not
// replace the peer's 1.2 with our own 1.6.
TEST(MessageHeaderTest, ValidationKeepsThePeerVersion) {
  BufPtr buf = testing::peerBuffer(1, 2, 0);
  startMsg(nullptr, buf.get(), 1);
  PutEmptySub(buf.get(), 217);
  ASSERT_EQ(validateMsg(buf.get()), 0);
  EXPECT_EQ(buf->peerMajor, 1);
  EXPECT_EQ(buf->peerMinor, 2);
}

TEST(MessageHeaderTest, SmallSubMessagesBothWays) {
  struct Case {
    const char* name;
    void (*write)(NetBuf*);
    const char* bytes;
    int type;
  };
  // An empty sub-message is its 12-byte header alone, so each whole message is 0x18 = 24 bytes. In
  // the extended case the flag is set after startMsg: the outer header keeps deadbeef, the inner
  // one gets babeface, and the parser takes the mix.
  const Case cases[] = {
      {"busy reply, header only", [](NetBuf* b) { PutEmptySub(b, 217); },
       "0001 0106 00000018 deadbeef | 00d9 0106 0000000c deadbeef", 217},
      {"string sub-message without an item", [](NetBuf* b) { PutStringSub(b, nullptr, 0); },
       "0001 0106 00000018 deadbeef | 0038 0106 0000000c deadbeef", 56},
      {"extended magic",
       [](NetBuf* b) {
         b->extended = 1;
         PutEmptySub(b, 400);
       },
       "0001 0106 00000018 deadbeef | 0190 0106 0000000c babeface", 400},
      {"no item list", [](NetBuf* b) { PutEmptySub(b, SUB_NO_ITEM_LIST); },
       "0001 0106 00000018 deadbeef | 0035 0106 0000000c deadbeef", 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufPtr buf(NewNetBuf());
    startMsg(nullptr, buf.get(), 1);
    c.write(buf.get());
    ASSERT_EQ(validateMsg(buf.get()), 0);
    EXPECT_EQ(hexOf(heldBytes(buf.get())), hexOf(hex(c.bytes)));

    BufPtr in = receivedBuffer(hex(c.bytes));
    std::vector<MsgField> fields;
    ASSERT_EQ(parseMsg(nullptr, in.get(), &fields), 0);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].type, c.type);
    EXPECT_EQ(fields[0].length, 0u);
    // No item list still yields a list, an empty one, so a caller need not handle a missing value.
    // The other header-only types, a string without its item included, yield no value at all.
    if (c.type == SUB_NO_ITEM_LIST) {
      ASSERT_NE(fields[0].get<std::unique_ptr<ItemList>>(), nullptr);
      EXPECT_TRUE((*fields[0].get<std::unique_ptr<ItemList>>())->empty());
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(fields[0].value));
    }
  }
}

TEST(MessageHeaderTest, StringOfFiveBytesTakesTwelveAndKeepsItsBytes) {
  BufPtr in = receivedBuffer(hex(
      "0001 0106 00000018 deadbeef | 0038 0106 00000018 deadbeef | 61000005 68656c6c 6f000000"));
  // The outer length above is wrong on purpose: the parser trusts no length.
  std::vector<MsgField> fields;
  // The outer length 0x18 = 24 leaves 12 bytes after the message header, but the sub-message
  // claims 24. The right total is 12 + 24 = 0x24, as in the second message.
  EXPECT_EQ(parseMsg(nullptr, in.get(), &fields), -EBADMSG);

  in = receivedBuffer(hex(
      "0001 0106 00000024 deadbeef | 0038 0106 00000018 deadbeef | 61000005 68656c6c 6f000000"));
  ASSERT_EQ(parseMsg(nullptr, in.get(), &fields), 0);
  ASSERT_EQ(fields.size(), 1u);
  // 12 is the item with its 4-byte header and 3 bytes of padding; the text itself is 5 bytes, sent
  // without a NUL and returned without one.
  EXPECT_EQ(fields[0].length, 12u);
  EXPECT_EQ(*fields[0].get<std::string>(), "hello");
}

TEST(MessageHeaderTest, QueryParametersBothWays) {
  // The length 0x30 = 48 is the header (12), the user set (8), the time span (20) and the kind
  // (8); 0x63 is 99. In the span, ffc4 is the dst of -60.
  const char bytes[] =
      "0001 0106 0000003c deadbeef | 0065 0106 00000030 deadbeef"
      "| 62000004 00020002"
      "| 69000010 000003e8 01e0ffc4 000007d0 01e0ffc4"
      "| 6d000004 00000063";
  BufPtr buf(NewNetBuf());
  startMsg(nullptr, buf.get(), 1);
  UserSet users = testing::setOf({1});
  ASSERT_EQ(
      PutWithReqSub(buf.get(), 101, &users, TimeRange{{1000, 480, -60}, {2000, 480, -60}}, 99), 0);
  ASSERT_EQ(validateMsg(buf.get()), 0);
  EXPECT_EQ(hexOf(heldBytes(buf.get())), hexOf(hex(bytes)));

  BufPtr in = receivedBuffer(hex(bytes));
  std::vector<MsgField> fields;
  ASSERT_EQ(parseMsg(nullptr, in.get(), &fields), 0);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].type, 101);
  auto* query = fields[0].get<std::unique_ptr<WithReq>>();
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(testing::membersOf((*query)->users), std::vector<int>{1});
  EXPECT_EQ((*query)->span.start.seconds, 1000);
  EXPECT_EQ((*query)->span.end.dst, -60);
  EXPECT_EQ((*query)->kind, 99);
}

TEST(MessageHeaderTest, ValidationRefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    const char* bytes;
    int result;
    const char* printed;
  };
  // The outer length is 0 in all four, so the results come from the sub-messages alone. An INT32
  // needs its item and an unknown type stops the message, but a needless payload is just reported.
  // The last one claims 0x40 = 64 bytes, holds 12 and is refused without a printed line.
  const Case cases[] = {
      {"INT32 without its item", "0001 0106 00000000 deadbeef | 0033 0106 0000000c deadbeef", -1,
       "message type INT32, size non zero\n"},
      {"unknown type", "0001 0106 00000000 deadbeef | 0075 0106 0000000c deadbeef", -1,
       "invalid message type: 117\n"},
      {"header-only type with a payload is only warned about",
       "0001 0106 00000000 deadbeef | 0064 0106 00000014 deadbeef | 6d000004 00000001", 0,
       "message type: 100, size non zero\n"},
      {"payload past the end", "0001 0106 00000000 deadbeef | 0034 0106 00000040 deadbeef", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedOutCapture out;
    BufPtr buf = receivedBuffer(hex(c.bytes));
    EXPECT_EQ(validateMsg(buf.get()), c.result);
    EXPECT_EQ(out.text(), c.printed);
  }
}

TEST(MessageParserTest, MalformedMessagesGiveAnErrorNeverACrash) {
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
  };
  // The codes tell the causes apart: -EINTR for fewer than 12 bytes, -ESRCH for a magic, -ENOENT
  // for a version, -E2BIG for a type the parser does not take, and -EBADMSG for lengths or
  // contents that do not fit. The INT32 item, for one, claims 8 bytes with 4 left in its
  // sub-message.
  const Case cases[] = {
      {"short header", hex("0001 0106 0000"), -EINTR},
      {"bad magic", hex("0001 0106 00000018 deadbeee | 00d9 0106 0000000c deadbeef"), -ESRCH},
      {"bad version", hex("0001 0406 00000018 deadbeef | 00d9 0106 0000000c deadbeef"), -ENOENT},
      {"bad magic in a sub-message",
       hex("0001 0106 00000018 deadbeef | 00d9 0106 0000000c 00000000"), -ESRCH},
      {"message length past the end",
       hex("0001 0106 00000100 deadbeef | 00d9 0106 0000000c deadbeef"), -EBADMSG},
      {"message length over the cap",
       hex("0001 0106 01000001 deadbeef | 00d9 0106 0000000c deadbeef"), -EBADMSG},
      {"message length below a header", hex("0001 0106 00000004 deadbeef"), -EBADMSG},
      {"sub-message length past the message",
       hex("0001 0106 00000018 deadbeef | 0038 0106 00000100 deadbeef"), -EBADMSG},
      {"sub-message length below its header",
       hex("0001 0106 00000018 deadbeef | 0038 0106 00000004 deadbeef"), -EBADMSG},
      {"announced sub-message missing",
       hex("0002 0106 00000018 deadbeef | 00d9 0106 0000000c deadbeef"), -EBADMSG},
      {"item length past its sub-message",
       hex("0001 0106 00000020 deadbeef | 0033 0106 00000014 deadbeef | 6d000008 00000001"),
       -EBADMSG},
      {"INT32 item of the wrong size",
       hex("0001 0106 00000020 deadbeef | 0033 0106 00000014 deadbeef | 6d000002 00010000"),
       -EBADMSG},
      {"refused type 117", hex("0001 0106 00000018 deadbeef | 0075 0106 0000000c deadbeef"),
       -E2BIG},
      {"unknown type 300", hex("0001 0106 00000018 deadbeef | 012c 0106 0000000c deadbeef"),
       -E2BIG},
      {"query without its kind",
       hex("0001 0106 00000034 deadbeef | 0065 0106 00000028 deadbeef | 62000004 00020002"
           "| 69000010 000003e8 01e0ffc4 000007d0 01e0ffc4"),
       -EBADMSG},
      {"item without its terminator",
       hex("0001 0106 00000028 deadbeef | 0036 0106 0000001c deadbeef"
           "| 44000002 00010000 | 54000004 61626364"),
       -EBADMSG},
      {"item record without its end",
       hex("0001 0106 00000020 deadbeef | 0036 0106 00000014 deadbeef | 44000002 00010000"),
       -EBADMSG},
      {"unknown item tag running past the sub-message",
       hex("0001 0106 00000020 deadbeef | 0036 0106 00000014 deadbeef | 51000040 00000000"),
       -EBADMSG},
      {"well formed, for contrast",
       hex("0001 0106 00000018 deadbeef | 0038 0106 0000000c deadbeef"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    testing::ScopedOutCapture out;
    BufPtr in = receivedBuffer(c.bytes);
    std::vector<MsgField> fields;
    EXPECT_EQ(parseMsg(nullptr, in.get(), &fields), c.result);
    // The header is wiped whatever the result.
    for (std::size_t i = 0; i < 12 && i < BufSize(in.get()); ++i) EXPECT_EQ(in->data[i], 0);
  }
}

// The surplus is dropped without an error: validation passes all 25, parsing returns 0, and the
// last field is number 20, counted from 0.
TEST(MessageParserTest, MoreThanTwentyOneSubMessagesParseTheFirstTwentyOne) {
  BufPtr buf(NewNetBuf());
  startMsg(nullptr, buf.get(), 25);
  for (int i = 0; i < 25; ++i) PutInt32Sub(buf.get(), i);
  ASSERT_EQ(validateMsg(buf.get()), 0);
  BufPtr in = receivedBuffer(heldBytes(buf.get()));
  std::vector<MsgField> fields;
  ASSERT_EQ(parseMsg(nullptr, in.get(), &fields), 0);
  ASSERT_EQ(fields.size(), 21u);
  EXPECT_EQ(*fields[20].get<std::int32_t>(), 20);
}

TEST(MessageParserTest, AStringAboveTheLargestArrayIsRefused) {
  LogCapture log;
  BufPtr in = receivedBuffer(hex(
      "0001 0106 00000024 deadbeef | 0038 0106 00000018 deadbeef | 61000005 68656c6c 6f000000"));
  // The limit outlives this test, so the old one is put back. The check in between is an EXPECT,
  // not an ASSERT, so that a failure still reaches the restoring call.
  std::int32_t previous = SetMaxArraySize(4);
  std::vector<MsgField> fields;
  EXPECT_EQ(parseMsg(nullptr, in.get(), &fields), -EBADMSG);
  SetMaxArraySize(previous);
  // The size held against the limit is the whole padded item, 4 + 5 + 3 = 12, and not the 5 bytes
  // of text.
  EXPECT_NE(log.text().find("readArray: array too large: 12\n"), std::string::npos);
}

// Adds nothing of its own; the base gives these tests the db_ that they pass to the parser.
class PeerVersionTest : public testing::WireDomainTest {};

TEST_F(PeerVersionTest, EachConnectionKeepsItsPeersVersion) {
  // Two clients of the served database, of versions 1.2 and 1.6.
  setserverdb(db_, 4242);
  BufPtr old = receivedBuffer(hex("0001 0102 00000018 deadbeef | 0064 0102 0000000c deadbeef"));
  BufPtr current = receivedBuffer(hex("0001 0106 00000018 babeface | 0064 0106 0000000c babeface"));
  std::vector<MsgField> fields;
  ASSERT_EQ(parseMsg(db_, old.get(), &fields), 0);
  ASSERT_EQ(parseMsg(db_, current.get(), &fields), 0);
  EXPECT_EQ(old->peerMinor, 2);
  EXPECT_EQ(current->peerMinor, 6);
  // The babeface magic is what marks this peer as extended; the other message came with deadbeef.
  EXPECT_EQ(current->extended, 1);
  // The served database hears from many clients and takes none's version.
  EXPECT_EQ(db_->peerMajor, 0);
  EXPECT_EQ(db_->peerMinor, 0);
}

TEST_F(PeerVersionTest, AClientRecordTakesItsServersFirstVersion) {
  struct Case {
    const char* header;
    std::uint8_t minor;
    std::int32_t stamp;
  };
  // Type 0xc8 = 200 comes without a payload, so the version in the header is all the record can
  // learn. At 1.2 the stamp becomes 0; at 1.6 it stays -1, meaning none.
  const Case cases[] = {
      {"0001 0102 00000018 deadbeef | 00c8 0102 0000000c deadbeef", 2, 0},
      {"0001 0106 00000018 deadbeef | 00c8 0106 0000000c deadbeef", 6, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The record keeps the first version it hears, so each case needs a new one.
    dbdom* server = newdbdom("");
    setdbdomhost(server, "calhost:1");
    BufPtr in = receivedBuffer(hex(c.header));
    std::vector<MsgField> fields;
    ASSERT_EQ(parseMsg(server, in.get(), &fields), 0);
    EXPECT_EQ(server->peerMajor, 1);
    EXPECT_EQ(server->peerMinor, c.minor);
    // Below 1.3 a session without a stamp starts at 0.
    EXPECT_EQ(server->sessionStamp, c.stamp);
    freedbdom(server);
  }
}

}  // namespace
}  // namespace tallro
