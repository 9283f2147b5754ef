// What a hostile peer can send: records cut at every byte, lengths at their
// edges, and records that must come back unchanged when written again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "protocol/item_serialisation.h"
#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/sub_messages.h"
#include "protocol/tagged_items.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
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
using testing::setOf;

// A protocol version as the buffer helpers take it. Writer and reader must be given the same
// triple, because nothing in these tests passes the version along with the record's bytes.
struct Version {
  const char* name;
  std::uint8_t major, minor, extended;
};
// 1.4 is listed with and without the extended flag, so the flag is also tested with the version
// numbers unchanged.
const Version kVersions[] = {{"1.1", 1, 1, 0},          {"1.2 extended", 1, 2, 1},
                             {"1.3 extended", 1, 3, 1}, {"1.4", 1, 4, 0},
                             {"1.4 extended", 1, 4, 1}, {"1.6 extended", 1, 6, 1}};

class WireAttackTest : public testing::WireDomainTest {
 protected:
  // An item using every field of a record.
  static std::unique_ptr<Event> fullItem() {
    std::unique_ptr<Event> e = evnew();
    e->database = "main";
    e->title = "weekly";
    e->owner = 1;
    // Negative here and in the alarm's start, so that signed fields are written with their sign
    // bit set.
    e->priority = -1;
    e->invitees = setOf({0, 1, 2});
    e->accepted = setOf({1});
    e->start = {1000, 480, 1};
    e->end = {2000, 480, 1};
    // The popup, alarm, completion and class lists get one entry each; an empty list would give
    // the cuts no entry to fall inside.
    e->popups.push_back({"n", 1, 3, setOf({0}), setOf({1})});
    AlarmEntry alarm;
    alarm.user = 2;
    alarm.start = -15;
    alarm.freq = 5;
    alarm.string = "beep";
    e->alarms.push_back(alarm);
    e->repeat.type = 2;
    e->repeat.dayMask = 0x55;
    AddTodoCompletion(e.get(), {3000, 480, 0}, 1);
    e->classes.push_back({"c", setOf({2})});
    e->id = 7;
    e->modified = 9;
    e->created = 5;
    e->deadline = 11;
    e->xdbState = 3;
    return e;
  }

  // Serialises into a fresh buffer set up for a peer of version `v` and returns a copy of the
  // bytes. The check is an EXPECT because gtest's ASSERT macros need a function returning void;
  // after a failed write the caller still gets whatever the buffer holds.
  Bytes written(const Version& v, const Event* e) {
    BufPtr buf = testing::peerBuffer(v.major, v.minor, v.extended);
    EXPECT_EQ(writeEvent(db_, buf.get(), e), 0);
    return heldBytes(buf.get());
  }
};

TEST_F(WireAttackTest, ARecordCutAtAnyByteIsRefusedAndAWholeOneWritesBackTheSame) {
  std::unique_ptr<Event> item = fullItem();
  for (const Version& v : kVersions) {
    SCOPED_TRACE(v.name);
    const Bytes bytes = written(v, item.get());
    // Tries each proper prefix, from the empty one to the record less its last byte: a record of n
    // bytes gives n cuts. The uncut record is left for the check after the loop.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      LogCapture log;
      BufPtr in =
          receivedBuffer(Bytes(bytes.begin(), bytes.begin() + cut), v.major, v.minor, v.extended);
      std::unique_ptr<Event> back;
      ASSERT_EQ(readEvent(db_, in.get(), &back), -1) << "cut at " << cut;
      // A refused read must not hand out a half-filled item, so the output pointer has to be null
      // still.
      ASSERT_EQ(back, nullptr);
    }
    BufPtr in = receivedBuffer(bytes, v.major, v.minor, v.extended);
    std::unique_ptr<Event> back;
    // A successful read returns the number of bytes it consumed; equality with the full size shows
    // that nothing at the end was left unread.
    ASSERT_EQ(readEvent(db_, in.get(), &back), static_cast<std::int64_t>(bytes.size()));
    // Compares bytes, not item fields, so a field that some version does not carry needs no
    // special case here. Hex text keeps a mismatch readable.
    EXPECT_EQ(hexOf(written(v, back.get())), hexOf(bytes));
  }
}

}  // namespace
}  // namespace tallro
namespace tallro {
namespace {

TEST_F(WireAttackTest, RandomItemsWriteBackTheSameAtEachVersion) {
  // The fixed seed makes each run build the same 300 items, so a failing round can be repeated.
  // Adding, removing or reordering a draw changes the values that follow it.
  std::mt19937 random(14);
  // Gives 0 to n - 1; n must be above 0, since it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // Gives 0 to `most` characters, from ' ' (32) to '~' (126), so the empty string occurs but an
  // embedded NUL never does.
  auto text = [&](int most) {
    std::string s(static_cast<std::size_t>(pick(most + 1)), 'a');
    for (char& c : s) c = static_cast<char>(' ' + pick(95));
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::unique_ptr<Event> e = evnew();
    if (pick(2)) e->database = "main";
    e->changedElsewhere = static_cast<std::uint8_t>(pick(2));
    // The range runs past 16 bits on purpose of coverage: 65535 stays as it is, while 69999 wraps
    // to 4463.
    e->type = static_cast<std::uint16_t>(pick(70000));
    // Spans -35000 to 34999, a little more than 16 signed bits, so both extremes can occur; 34999
    // wraps to -30537. The alarm fields and the week mask are drawn the same way.
    e->priority = static_cast<std::int16_t>(pick(70000) - 35000);
    e->title = text(255);
    e->owner = pick(5) - 1;
    e->invitees = setOf({pick(3)});
    // The generator yields 32 bits, so the cast reaches the whole signed range, negative values
    // included.
    e->start = {static_cast<std::int32_t>(random()), static_cast<std::int16_t>(pick(2000) - 1000),
                static_cast<std::int16_t>(pick(3) - 1)};
    e->end = {static_cast<std::int32_t>(random()), 0, 0};
    // The count is drawn once, in the loop's initialiser: 0, 1 or 2 entries, so empty lists are
    // covered too.
    for (int i = pick(3); i > 0; --i)
      e->popups.push_back({text(20), pick(2), static_cast<std::int32_t>(random()), setOf({pick(3)}),
                           setOf({pick(3)})});
    for (int i = pick(3); i > 0; --i) {
      AlarmEntry alarm;
      alarm.user = pick(3);
      alarm.start = static_cast<std::int16_t>(pick(70000) - 35000);
      alarm.freq = static_cast<std::int16_t>(pick(70000) - 35000);
      alarm.string = text(255);
      e->alarms.push_back(alarm);
    }
    // Covers the full signed byte, -128 to 127, not just meaningful repeat types.
    e->repeat.type = static_cast<std::int8_t>(pick(256) - 128);
    e->repeat.flags = static_cast<std::uint8_t>(pick(256));
    e->repeat.weekMask = static_cast<std::int16_t>(pick(70000) - 35000);
    e->repeat.dayMask = static_cast<std::int32_t>(random());
    // One completion per user: a second one of the same user is a store update.
    for (int user = pick(4) - 1; user >= 0; --user)
      AddTodoCompletion(e.get(), {static_cast<std::int32_t>(random()), 0, 0}, user);
    for (int i = pick(3); i > 0; --i) AddEventClass(e.get(), text(20))->users = setOf({pick(3)});
    e->id = static_cast<std::int32_t>(random());
    e->modified = static_cast<std::int32_t>(random());
    e->created = static_cast<std::int32_t>(random());
    e->deadline = static_cast<std::int32_t>(random());
    e->seriesStart = static_cast<std::int32_t>(random());
    e->seriesEnd = static_cast<std::int32_t>(random());
    e->noteReadable = static_cast<std::uint8_t>(pick(256));
    e->noteUnseen = static_cast<std::uint8_t>(pick(256));
    e->xdbState = static_cast<std::uint8_t>(pick(256));
    // The same item goes through each version, so a failure at only one of them points to that
    // version's format and not to the values.
    for (const Version& v : kVersions) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << v.name);
      const Bytes bytes = written(v, e.get());
      BufPtr in = receivedBuffer(bytes, v.major, v.minor, v.extended);
      std::unique_ptr<Event> back;
      ASSERT_EQ(readEvent(db_, in.get(), &back), static_cast<std::int64_t>(bytes.size()));
      ASSERT_EQ(hexOf(written(v, back.get())), hexOf(bytes));
    }
  }
}

}  // namespace
}  // namespace tallro
namespace tallro {
namespace {

// Eight hex digits, most significant first and zero-padded, as `hex` input: 32 becomes "00000020".
// The array has room for the digits and the final NUL.
std::string be32(std::uint32_t v) {
  char text[12];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// Varies one length at a time in a message that is otherwise right. The outer length counts its
// own 12-byte header and the sub-message's length counts its own too, but the item's length counts
// only the value after its 4-byte header. Hence 4 for the item, 12 + 4 + 4 = 20 for the
// sub-message and 12 + 20 = 32 for the whole.
TEST(WireLengthTest, EveryLengthFieldAtItsEdgesIsRefusedOrTakenWhole) {
  struct Case {
    const char* name;
    std::uint32_t outer, sub, item;
    int result;
  };
  // The cap itself and one above it are both tried; either is refused here, as only 32 bytes are
  // held.
  const std::uint32_t k16M = MSG_MAX_BYTES;
  const Case cases[] = {
      {"all lengths right", 32, 20, 4, 0},
      {"outer 0", 0, 20, 4, -EBADMSG},
      {"outer 1", 1, 20, 4, -EBADMSG},
      {"outer 11", 11, 20, 4, -EBADMSG},
      {"outer 12: the sub-message lies outside", 12, 20, 4, -EBADMSG},
      {"outer past the bytes held", 33, 20, 4, -EBADMSG},
      {"outer 16 MiB", k16M, 20, 4, -EBADMSG},
      {"outer 16 MiB + 1", k16M + 1, 20, 4, -EBADMSG},
      {"outer 0xffffffff", 0xffffffffu, 20, 4, -EBADMSG},
      {"sub 0", 32, 0, 4, -EBADMSG},
      {"sub 1", 32, 1, 4, -EBADMSG},
      {"sub 11", 32, 11, 4, -EBADMSG},
      {"sub 12: the item lies outside", 32, 12, 4, -EBADMSG},
      {"sub past the message", 32, 21, 4, -EBADMSG},
      {"sub 16 MiB", 32, k16M, 4, -EBADMSG},
      {"sub 16 MiB + 1", 32, k16M + 1, 4, -EBADMSG},
      {"sub 0xffffffff", 32, 0xffffffffu, 4, -EBADMSG},
      {"item 0", 32, 20, 0, -EBADMSG},
      {"item 1", 32, 20, 1, -EBADMSG},
      {"item 5: past the sub-message", 32, 20, 5, -EBADMSG},
      {"item 0xffffff", 32, 20, 0xffffff, -EBADMSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The bytes stay 32 long whatever the lengths claim. The item's header packs a tag in the top
    // byte and the length in the low 24 bits, so 0xffffff is the largest item length that leaves
    // the tag intact.
    const Bytes bytes = hex("0001 0106" + be32(c.outer) + "deadbeef | 0033 0106" + be32(c.sub) +
                            "deadbeef |" + be32(0x6d000000u | c.item) + "00000005");
    BufPtr in = receivedBuffer(bytes);
    std::vector<MsgField> fields;
    EXPECT_EQ(parseMsg(nullptr, in.get(), &fields), c.result);
    // Only the first case gets here; its single field must decode to the 5 in the last four bytes.
    if (c.result == 0) {
      ASSERT_EQ(fields.size(), 1u);
      ASSERT_NE(fields[0].get<std::int32_t>(), nullptr);
      EXPECT_EQ(*fields[0].get<std::int32_t>(), 5);
    }
  }
}

}  // namespace
}  // namespace tallro
