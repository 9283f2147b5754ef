/*
 * Checks the buffer that carries protocol messages and the items packed into it. A tagged item is
 * a four-byte word, tag in the first byte and length at the end, then data padded to a multiple of
 * four. Writing moves a cursor and the held count; reading moves the same cursor and is bounded by
 * the held count, not by the size of the area. Malformed input is judged by the result and also by
 * where the cursor comes to rest.
 */
#include "protocol/tagged_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/net_buf.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Lets a unique_ptr free the buffer on every way out of a test, including the early return of a
// failed ASSERT.
struct BufDeleter {
  void operator()(NetBuf* buf) const { FreeNetBuf(buf); }
};
using BufPtr = std::unique_ptr<NetBuf, BufDeleter>;

// Copies up to held, since the area may be larger than the message in it.
Bytes heldBytes(const NetBuf* buf) {
  return Bytes(buf->data.begin(), buf->data.begin() + static_cast<std::ptrdiff_t>(buf->held));
}

// Gives a buffer holding these bytes with the cursor at 0, ready to read. EXPECT is used because
// ASSERT returns without a value and so cannot stand in a function that returns one.
BufPtr bufferOf(const Bytes& bytes) {
  BufPtr buf(NewNetBuf());
  EXPECT_EQ(FillBuf(buf.get(), bytes.data(), bytes.size()), 0);
  return buf;
}

TEST(NetBufTest, NewBufferHasTheDefaults) {
  BufPtr buf(NewNetBuf());
  EXPECT_EQ(BufSize(buf.get()), 0u);
  EXPECT_EQ(BufData(buf.get()), nullptr);
  EXPECT_EQ(BufSuspendTime(buf.get()), TIME_UNSET);
  EXPECT_EQ(BufLastDataTime(buf.get()), TIME_UNSET);
  EXPECT_EQ(buf->writeTimeout, 3000);
  EXPECT_EQ(buf->ioChunk, 1024);
  EXPECT_EQ(buf->peerMajor, 0);
  EXPECT_EQ(buf->extended, 0);
}

// A refused growth leaves the size as it was, here 0.
TEST(NetBufTest, GrowthIsRefusedForNothingAndForTooMuch) {
  BufPtr buf(NewNetBuf());
  EXPECT_EQ(growBuf(buf.get(), 0), -1);
  EXPECT_EQ(growBuf(buf.get(), 16000001), -1);
  EXPECT_EQ(BufSize(buf.get()), 0u);
  ASSERT_EQ(growBuf(buf.get(), 3996), 0);
  EXPECT_EQ(BufSize(buf.get()), 3996u);
}

TEST(NetBufTest, AFullSizedMessageFitsAndOneByteMoreDoesNot) {
  BufPtr buf(NewNetBuf());
  // ensureBuf promises at least the size asked for, hence the GE below.
  EXPECT_EQ(ensureBuf(buf.get(), MSG_MAX_BYTES), 0);
  EXPECT_GE(BufSize(buf.get()), MSG_MAX_BYTES);
  EXPECT_EQ(ensureBuf(buf.get(), NETBUF_MAX_SIZE + 1), -1);
}

// A non-zero amount adds one try whatever its size, so 10 and then 5 make two; zero clears both
// the count and the pending state.
TEST(NetBufTest, PendingCountsWriteTries) {
  BufPtr buf(NewNetBuf());
  SetPending(buf.get(), 10);
  SetPending(buf.get(), 5);
  EXPECT_EQ(BufWriteTries(buf.get()), 2);
  EXPECT_EQ(BufHasPending(buf.get()), 1);
  SetPending(buf.get(), 0);
  EXPECT_EQ(BufWriteTries(buf.get()), 0);
  EXPECT_EQ(BufHasPending(buf.get()), 0);
}

TEST(TaggedItemTest, ItemsAreWrittenWithWordDataAndPadding) {
  struct Case {
    const char* name;
    Bytes data;
    int granularity;
    char tag;
    Bytes expected;
  };
  // The word's length leaves out the padding: 5 data bytes give length 5 but occupy 4 + 5 + 3 =
  // 12. Granularity is the element size for byte swapping: 01 02 03 04 goes out as 02 01 04 03 in
  // twos and as 04 03 02 01 in fours. Tag 'h' writes its data bare.
  const Case cases[] = {
      {"text of 5 bytes takes 12",
       {'a', 'b', 'c', 'd', 0},
       1,
       'T',
       {0x54, 0, 0, 5, 'a', 'b', 'c', 'd', 0, 0, 0, 0}},
      {"16-bit elements go big-endian",
       {0x01, 0x02, 0x03, 0x04},
       2,
       'D',
       {0x44, 0, 0, 4, 0x02, 0x01, 0x04, 0x03}},
      {"32-bit element goes big-endian",
       {0x01, 0x02, 0x03, 0x04},
       4,
       'm',
       {0x6d, 0, 0, 4, 0x04, 0x03, 0x02, 0x01}},
      {"bytes stay as they are", {0x01, 0x02}, 1, 'a', {0x61, 0, 0, 2, 0x01, 0x02, 0, 0}},
      {"raw header has no word",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       1,
       'h',
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufPtr buf(NewNetBuf());
    Bytes data = c.data;
    // The host-order tests assume a little-endian host, as every build target is.
    ASSERT_EQ(StuffBuf(buf.get(), data.data(), data.size(), c.granularity, TAG(c.tag)), 0);
    EXPECT_EQ(heldBytes(buf.get()), c.expected);
    EXPECT_EQ(BufOffset(buf.get()), c.expected.size());

    BufPtr in = bufferOf(c.expected);
    Bytes back(c.data.size());
    // The last argument says whether a word comes first. Without one there is no length to read,
    // so the capacity, here 12, is the number of bytes taken, and success gives 0 instead of a
    // tag.
    std::int64_t tag = ReadBuf(in.get(), back.data(), back.size(), c.granularity, c.tag != 'h');
    EXPECT_EQ(tag, c.tag == 'h' ? 0 : static_cast<std::int64_t>(TAG(c.tag)));
    EXPECT_EQ(back, c.data);
    EXPECT_EQ(BufOffset(in.get()), c.expected.size());
  }
}

TEST(TaggedItemTest, EmptyItemIsNotWrittenAndAnEmptyWordIsConsumed) {
  BufPtr buf(NewNetBuf());
  EXPECT_EQ(StuffBuf(buf.get(), "", 0, 1, TAG('a')), 0);
  EXPECT_EQ(BufHeld(buf.get()), 0u);

  // A zero length gives result 0 and leaves dest alone, but its word is used up: the cursor stops
  // at 4, before the second item.
  BufPtr in = bufferOf({0x61, 0, 0, 0, 0x62, 0, 0, 0});
  char dest[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(ReadBuf(in.get(), dest, sizeof dest, 1, 1), 0);
  EXPECT_EQ(BufOffset(in.get()), 4u);
  EXPECT_EQ(dest[0], 'x');
}

TEST(TaggedItemTest, BadGranularityWritesNothing) {
  LogCapture log;
  BufPtr buf(NewNetBuf());
  std::uint8_t six[6] = {};
  EXPECT_EQ(StuffBuf(buf.get(), six, 6, 4, TAG('m')), -1);
  EXPECT_EQ(BufOffset(buf.get()), 0u);
  EXPECT_NE(log.text().find("StuffBuf: bad size: 6, granularity: 4\n"), std::string::npos);
}

TEST(TaggedItemTest, MalformedItemsFailTheRead) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t capacity;
    int granularity;
    // Running out of held bytes leaves the cursor four on, even when only two were there. A length
    // refused for the capacity or the granularity leaves it at the item's word.
    std::size_t cursorAfter;
  };
  const Case cases[] = {
      {"word cut short", {0x61, 0}, 4, 1, 4},
      {"length past the bytes held", {0x61, 0, 0, 9, 1, 2, 3, 4}, 16, 1, 4},
      {"length above the capacity", {0x61, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 4, 1, 0},
      {"length not a multiple of the granularity", {0x6d, 0, 0, 3, 1, 2, 3, 0}, 4, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BufPtr in = bufferOf(c.bytes);
    std::uint8_t dest[16];
    EXPECT_EQ(ReadBuf(in.get(), dest, c.capacity, c.granularity, 1), -1);
    EXPECT_EQ(BufOffset(in.get()), c.cursorAfter);
  }
}

TEST(TaggedItemTest, PeekTagLeavesTheCursor) {
  BufPtr in = bufferOf({0x54, 0, 0, 5, 'a', 'b', 'c', 'd', 0, 0, 0, 0});
  std::uint32_t length = 0;
  EXPECT_EQ(PeekTag(in.get(), &length), 0x54000000u);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(BufOffset(in.get()), 0u);
}

TEST(TaggedItemTest, SkipPastTheEndFailsAndMovesFour) {
  BufPtr in = bufferOf({0x61, 0, 0, 4, 1, 2, 3, 4});
  EXPECT_EQ(SkipItem(in.get(), 12), -1);
  EXPECT_EQ(BufOffset(in.get()), 4u);
  // Back to the start, because the failed skip moved the cursor to 4 and 8 more would again pass
  // the end. From 0, skipping 8 lands exactly on the end, which is allowed.
  SeekBuf(in.get(), 0);
  EXPECT_EQ(SkipItem(in.get(), 8), 0);
  EXPECT_EQ(BufOffset(in.get()), 8u);
}

TEST(TaggedItemTest, TextsAreReadOnlyWithinTheirItem) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Compared with the item's length, NUL included: "abc" has length 4 and is refused at 3.
    std::size_t max;
    int result;
    std::string text;
  };
  const Case cases[] = {
      {"text with its NUL", {0x54, 0, 0, 4, 'a', 'b', 'c', 0}, 256, 0, "abc"},
      {"empty text is a lone NUL", {0x54, 0, 0, 1, 0, 0, 0, 0}, 256, 0, ""},
      {"text without its terminator", {0x54, 0, 0, 4, 'a', 'b', 'c', 'd'}, 256, -1, ""},
      {"NUL before the item's end", {0x54, 0, 0, 4, 'a', 0, 'c', 0}, 256, -1, ""},
      {"zero length", {0x54, 0, 0, 0}, 256, -1, ""},
      {"length past the end", {0x54, 0, 0, 8, 'a', 'b', 'c', 0}, 256, -1, ""},
      {"longer than the limit", {0x54, 0, 0, 4, 'a', 'b', 'c', 0}, 3, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BufPtr in = bufferOf(c.bytes);
    std::string text;
    EXPECT_EQ(ReadTextItem(in.get(), c.max, &text, "too long: %d\n"), c.result);
    EXPECT_EQ(text, c.text);
  }
}

TEST(TaggedItemTest, ReadersNeverLookPastTheMessageHeld) {
  // A longer earlier message leaves its bytes in the area; they are not this one's.
  BufPtr buf = bufferOf({0x61, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8});
  // The word claims 8 bytes, and the earlier message's 8 still lie right behind it. With 4 held
  // the read has to fail.
  const Bytes shorter = {0x61, 0, 0, 8};
  ASSERT_EQ(FillBuf(buf.get(), shorter.data(), shorter.size()), 0);
  std::uint8_t dest[8];
  LogCapture log;
  EXPECT_EQ(ReadBuf(buf.get(), dest, sizeof dest, 1, 1), -1);
}

// A sub-message may end with an item that is not padded: the cursor then
// stands past the bytes held. Every later read of the sub-message fails
// there; none wraps round and takes the next sub-message's bytes.
TEST(TaggedItemTest, ReadsAfterAnUnpaddedItemEndingTheHeldBytesFail) {
  // "abcd" with its NUL (9 bytes, unpadded), then the next sub-message's item.
  const Bytes bytes = {0x54, 0, 0, 5, 'a', 'b', 'c', 'd', 0, 0x61, 0, 0, 4, 1, 2, 3, 4, 0, 0, 0};
  struct Case {
    const char* name;
    std::function<bool(NetBuf*)> failsAfter;  // true when the read after the text failed
  };
  const Case cases[] = {
      {"ReadBuf",
       [](NetBuf* buf) {
         std::uint8_t dest[16] = {};
         return ReadBuf(buf, dest, sizeof dest, 1, 1) == -1 && dest[0] == 0;
       }},
      {"raw ReadBuf",
       [](NetBuf* buf) {
         // Zeroed so that a copy would show: the byte at cursor 12 is 4, the last of the next
         // item's word.
         std::uint8_t dest[4] = {};
         return ReadBuf(buf, dest, sizeof dest, 1, 0) == -1 && dest[0] == 0;
       }},
      {"ReadTextItem",
       [](NetBuf* buf) {
         std::string text;
         return ReadTextItem(buf, 256, &text, nullptr) == -1 && text.empty();
       }},
      {"PeekTag",
       [](NetBuf* buf) {
         // Starts at 7 so that the 0 checked below must have been set by PeekTag.
         std::uint32_t length = 7;
         return PeekTag(buf, &length) == 0 && length == 0;
       }},
      {"SkipItem", [](NetBuf* buf) { return SkipItem(buf, 4) == -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BufPtr buf = bufferOf(bytes);
    buf->held = 9;  // the end of the sub-message, as the parser limits it
    std::string text;
    ASSERT_EQ(ReadTextItem(buf.get(), 256, &text, nullptr), 0);
    EXPECT_EQ(text, "abcd");
    // 4 + 5 = 9 rounds up to 12, so held minus cursor would be 9 - 12, a huge number in unsigned
    // arithmetic. A bounds check has to compare the two before subtracting.
    EXPECT_EQ(BufOffset(buf.get()), 12u);  // rounded past the 9 bytes held
    EXPECT_TRUE(c.failsAfter(buf.get()));
    EXPECT_TRUE(c.failsAfter(buf.get()));  // and again from where the failure left it
    EXPECT_GE(BufOffset(buf.get()), 12u);
  }
}

}  // namespace
}  // namespace tallro
