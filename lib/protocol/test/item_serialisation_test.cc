// Item records on the wire at each peer version that changes them, item
// lists with copy chains, and the reader's limits.
#include "protocol/item_serialisation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/message_header.h"
#include "protocol/message_parser.h"
#include "protocol/message_validation.h"
#include "protocol/sub_messages.h"
#include "store/copy_chains.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/name_tables.h"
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
using testing::membersOf;
using testing::receivedBuffer;
using testing::setOf;

// Writes an item to record bytes and reads it back at a chosen peer version. The version and the
// extended flag sit on the buffer, not on the item, so one Event can be written for several peers.
// Users in items are row numbers: alice is 0 and bob is 1.
class ItemSerialisationTest : public testing::WireDomainTest {
 protected:
  // A meeting of alice with alice and bob invited, one popup note for bob and
  // one class of bob's.
  static std::unique_ptr<Event> meeting() {
    // Fields not set here keep what evnew() gave them, and the golden records pin those as well,
    // for instance the all-zero repeat rule and the ff note flags.
    std::unique_ptr<Event> e = evnew();
    e->title = "x";
    e->owner = 0;
    e->invitees = setOf({0, 1});
    e->start = {1000, 480, 0};
    e->end = {2000, 480, 0};
    e->popups.push_back({"n", 1, 3, setOf({0}), setOf({1})});
    e->classes.push_back({"c", setOf({1})});
    e->id = 7;
    e->modified = 9;
    e->created = 5;
    return e;
  }

  // Each call starts a fresh buffer, so the returned bytes are exactly one record. EXPECT does not
  // stop the test: after a failed write the bytes held so far still come back.
  Bytes written(std::uint8_t major, std::uint8_t minor, std::uint8_t extended, const Event* e) {
    BufPtr buf = testing::peerBuffer(major, minor, extended);
    EXPECT_EQ(writeEvent(db_, buf.get(), e), 0);
    return heldBytes(buf.get());
  }

  // readEvent returns how many bytes it consumed, and that must be the whole input, so a reader
  // that stops early or miscounts padding fails here even if the fields look right.
  std::unique_ptr<Event> readBack(const Bytes& bytes, std::uint8_t major, std::uint8_t minor,
                                  std::uint8_t extended) {
    BufPtr in = receivedBuffer(bytes, major, minor, extended);
    std::unique_ptr<Event> e;
    EXPECT_EQ(readEvent(db_, in.get(), &e), static_cast<std::int64_t>(bytes.size()));
    return e;
  }
};

// The pieces of the golden records.
const std::string kHead = "44000002 00010000 | 55000002 00000000 | 54000002 78000000";
// An item is a tag byte, a 24-bit big-endian length and a payload padded with zeros to a multiple
// of 4. The owner is either 'O' with a row number or 'f' with a name; the length 6 of "alice"
// counts its NUL but not the two padding bytes.
const std::string kOwnerIndex = "4f000004 00000000";
const std::string kOwnerName = "66000006 616c6963 65000000";
// Sixteen bytes hold both ends: 0x3e8 = 1000 seconds, 0x1e0 = 480 for the zone and 0 for dst, then
// the same layout from 0x7d0 = 2000.
const std::string kSpan = "69000010 000003e8 01e00000 000007d0 01e00000";
// An empty set is not left out: it travels as a zero count and zero bits.
const std::string kEmptySets =
    "59000004 00000000 | 4e000004 00000000 | 53000004 00000000 | 52000004 00000000"
    "| 43000004 00000000 | 58000004 00000000 | 4d000004 00000000";
// The tag 'm' comes twice, first for shown (1) and then for stamp (3), so only their order tells
// them apart. The popup's sets follow directly.
const std::string kPopupHead = "70000002 6e000000 | 6d000004 00000001 | 6d000004 00000003";
// Two single bytes, a 16-bit field and a 32-bit field; the repeat rule case further down shows
// each of them filled.
const std::string kRule = "72000008 00000000 00000000";
const std::string kIds = "49000004 00000007 | 48000004 00000009";
// 'G' is the creation time 5. The three dates the meeting leaves unset go out as 80000000, the
// lowest 32-bit value, and not as 0.
const std::string kDates =
    "41000004 80000000 | 47000004 00000005 | 46000004 80000000 | 45000004 80000000";
// A note flag takes one byte, here ff for an item whose flags were not set, and then three bytes
// of padding.
const std::string kNoteFlags = "67000001 ff000000 | 6b000001 ff000000";
// 'z' closes the record and carries the propagation state, 0 for this item.
const std::string kEnd = "7a000004 00000000";

// Pins what each peer is sent. Classes, popup recipients and dates are there at 1.2 but not at
// 1.1, and note flags at 1.4 but not at 1.2. Names replace row numbers when 1.4 and the extended
// flag come together; 1.2 extended and plain 1.4 both keep the bits.
TEST_F(ItemSerialisationTest, RecordsAtEachPeerVersion) {
  struct Case {
    const char* name;
    std::uint8_t major, minor, extended;
    std::string bytes;
    bool classesAndRecipients;
  };
  // In the bit form the first 16 bits are the highest member plus one and the next are the mask:
  // {0, 1} is 0002 0003 and {1} is 0002 0002. The name form sets names apart with 0x60 and opens
  // with a 32-bit length that counts itself: alice and bob take 4 + 12 = 0x10 bytes.
  const Case cases[] = {
      {"1.1: no classes, recipients or dates", 1, 1, 0,
       kHead + kOwnerIndex + "57000004 00020003" + kSpan + kEmptySets + kPopupHead +
           "62000004 00010001" + kRule + kIds + kEnd,
       false},
      {"1.2 extended: bit form and an owner index, with the 1.2 fields", 1, 2, 1,
       kHead + kOwnerIndex + "57000004 00020003" + kSpan + kEmptySets + kPopupHead +
           "62000004 00010001 | 62000004 00020002" + kRule +
           "63000002 63000000 | 62000004 00020002" + kIds + kDates + kEnd,
       true},
      {"1.4 not extended: bit form, note flags", 1, 4, 0,
       kHead + kOwnerIndex + "57000004 00020003" + kSpan + kEmptySets + kPopupHead +
           "62000004 00010001 | 62000004 00020002" + kRule +
           "63000002 63000000 | 62000004 00020002" + kIds + kDates + kNoteFlags + kEnd,
       true},
      {"1.4 extended: names", 1, 4, 1,
       kHead + kOwnerName + "57000010 00000010 60616c69 63656062 6f626000" + kSpan + kEmptySets +
           kPopupHead +
           "6200000c 0000000c 60616c69 63656000 | 6200000a 0000000a 60626f62 60000000" + kRule +
           "63000002 63000000 | 6200000a 0000000a 60626f62 60000000" + kIds + kDates + kNoteFlags +
           kEnd,
       true},
  };
  std::unique_ptr<Event> item = meeting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Running the golden text through hex and hexOf gives both sides the same grouping, so its
    // bars and spacing do not matter.
    EXPECT_EQ(hexOf(written(c.major, c.minor, c.extended, item.get())), hexOf(hex(c.bytes)));

    // The reader gets the golden bytes rather than the writer's output, so a mistake made alike in
    // both cannot cancel out.
    std::unique_ptr<Event> back = readBack(hex(c.bytes), c.major, c.minor, c.extended);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->title, "x");
    EXPECT_EQ(back->owner, 0);
    EXPECT_EQ(membersOf(back->invitees), (std::vector<int>{0, 1}));
    EXPECT_EQ(back->start.seconds, 1000);
    EXPECT_EQ(back->end.zone, 480);
    EXPECT_EQ(back->id, 7);
    EXPECT_EQ(back->modified, 9);
    ASSERT_EQ(back->popups.size(), 1u);
    EXPECT_EQ(back->popups[0].name, "n");
    EXPECT_EQ(back->popups[0].shown, 1);
    EXPECT_EQ(back->popups[0].stamp, 3);
    EXPECT_EQ(membersOf(back->popups[0].seen), std::vector<int>{0});
    EXPECT_EQ(membersOf(back->popups[0].recipients),
              c.classesAndRecipients ? std::vector<int>{1} : std::vector<int>{});
    ASSERT_EQ(back->classes.size(), c.classesAndRecipients ? 1u : 0u);
    // The creation time is checked under the same flag because a 1.1 record has no dates item to
    // bring it back.
    if (c.classesAndRecipients) {
      EXPECT_EQ(back->classes[0].name, "c");
      EXPECT_EQ(membersOf(back->classes[0].users), std::vector<int>{1});
      EXPECT_EQ(back->created, 5);
    }
    // The record names no database, and reading it in the fixture's own domain leaves the name
    // empty. Another current domain fills it in, as a later test shows.
    EXPECT_TRUE(back->database.empty());
  }
}

// A record is written straight into an area with room for it, and item by
// item into one that must grow: the bytes are the same either way, whatever
// the area held before (stale bytes must not show through the padding).
TEST_F(ItemSerialisationTest, ARecordWrittenIntoRoomIsTheRecordWrittenItemByItem) {
  std::unique_ptr<Event> plain = meeting();
  std::unique_ptr<Event> full = meeting();
  full->database = "main";
  full->changedElsewhere = 1;
  // The string holds 19 bytes, but text that ends at the first NUL has 12. Both ways of writing
  // must settle on the same length.
  full->title = std::string("twelve bytes") + '\0' + "hidden";
  full->type = ITEM_TODO;
  full->priority = -1;
  full->accepted = setOf({1, 17, 31});
  // Members lie on both sides of 16, 48 and 64, where a slip at a word boundary would show.
  full->seen = setOf({0, 1, 2, 15, 16, 47, 48, 63, 64, 99});
  full->alarms.push_back({1, 15, 5, "ring"});
  full->alarms.push_back({0, -30, 0, ""});
  full->completions.push_back({1, {1500, 480, 1}});
  full->repeat = {2, 1, 0x1f, 0x7f};
  // At 300 letters the name is past the 255 that travel, so the cut is compared in both ways of
  // writing too.
  full->classes.push_back({std::string(300, 'c'), setOf({0, 2})});
  full->xdbState = XDB_PENDING;
  full->noteReadable = 1;
  full->noteUnseen = 0;
  std::unique_ptr<Event> wide = meeting();
  wide->invitees = setOf({0, 1});
  setbit(&wide->readers, 2031);  // the widest set the bits form carries
  std::unique_ptr<Event> tooWide = meeting();
  // Capacity and content differ here: room for 3000 members, but only row 5 is set, so the writer
  // must go by the members.
  resizebits(&tooWide->changers, 3000);  // a capacity past the form, members within it
  setbit(&tooWide->changers, 5);
  struct Case {
    const char* name;
    const Event* item;
  } cases[] = {{"meeting", plain.get()},
               {"every list and mark", full.get()},
               {"widest set", wide.get()},
               {"capacity past the form", tooWide.get()}};
  // The versions lie on both sides of the changes in the record, with and without the extended
  // flag, so the straight write is compared for the bit form and the name form alike.
  struct Peer {
    std::uint8_t major, minor, extended;
  } peers[] = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {1, 3, 0}, {1, 3, 1}, {1, 4, 0}, {1, 6, 1}};
  for (const Case& c : cases) {
    for (const Peer& p : peers) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(p.major) + "." +
                   std::to_string(p.minor) + (p.extended ? " extended" : ""));
      const Bytes itemByItem = written(p.major, p.minor, p.extended, c.item);
      BufPtr roomy = testing::peerBuffer(p.major, p.minor, p.extended);
      // The filler is not zero on purpose: a padding byte the writer skips would stay AA and
      // differ from the zero in the other record.
      roomy->data.assign(64 * 1024, 0xAA);
      ASSERT_EQ(writeEvent(db_, roomy.get(), c.item), 0);
      EXPECT_EQ(hexOf(heldBytes(roomy.get())), hexOf(itemByItem));
      // The cursor must stop at the end of the record, although the area itself is 65536 bytes
      // long.
      EXPECT_EQ(roomy->cursor, itemByItem.size());
    }
  }
}

TEST_F(ItemSerialisationTest, SubRecordsAndMarksBothWays) {
  struct Case {
    const char* name;
    void (*fill)(Event*);
    std::string piece;  // bytes the record holds, in place of the repeat rule
  };
  // The alarm packs user 1 in 32 bits, then the lead and the frequency in 16 bits each: 40000 is
  // 0x9c40. A completion is seconds (0x5dc = 1500), user, zone and dst, where -60 is ffc4; its 10
  // bytes are padded to 12.
  const Case cases[] = {
      {"alarm with text; lead 40000 minutes comes back negative",
       [](Event* e) {
         e->alarms.push_back({1, 40000, 5, "hi"});
       },
       "64000008 00000001 9c400005 | 65000003 68690000 | 7a000004 00000000"},
      {"completion",
       [](Event* e) {
         e->completions.push_back({1, {1500, 480, -60}});
         e->accepted = setOf({1});
       },
       "6c00000a 000005dc 000101e0 ffc40000"},
      {"repeat rule",
       [](Event* e) {
         // 129 is above 127, so its byte 81 must be read back unsigned. The last value is the
         // lowest 32-bit integer, spelled as a subtraction because 2147483648 does not fit an int.
         e->repeat = {3, 129, 2, -2147483647 - 1};
       },
       "72000008 03810002 80000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = evnew();
    item->id = 7;
    c.fill(item.get());
    Bytes bytes = written(1, 1, 0, item.get());
    EXPECT_NE(hexOf(bytes).find(hexOf(hex(c.piece))), std::string::npos) << hexOf(bytes);
    std::unique_ptr<Event> back = readBack(bytes, 1, 1, 0);
    ASSERT_NE(back, nullptr);
    if (!item->alarms.empty()) {
      ASSERT_EQ(back->alarms.size(), 1u);
      EXPECT_EQ(back->alarms[0].user, 1);
      // The lead is read as a signed 16-bit number, so 40000 returns as 40000 - 65536 = -25536.
      EXPECT_EQ(back->alarms[0].start, 40000 - 65536);
      EXPECT_EQ(back->alarms[0].freq, 5);
      EXPECT_EQ(back->alarms[0].string, "hi");
    }
    if (!item->completions.empty()) {
      ASSERT_EQ(back->completions.size(), 1u);
      EXPECT_EQ(back->completions[0].user, 1);
      EXPECT_EQ(back->completions[0].time.seconds, 1500);
      EXPECT_EQ(back->completions[0].time.dst, -60);
    }
    // Checked for each case, so the cases that set no rule also show that the default one survives
    // the trip.
    EXPECT_EQ(sameRepeat(&back->repeat, &item->repeat), 1);
  }
}

// With state 0 the 'L' item is left out and 'z' carries 0. With a state set both carry it, 'L'
// right before 'z'. The last 17 characters are two groups of eight hex digits and the space
// between them.
TEST_F(ItemSerialisationTest, PropagationStateTravelsInLAndZ) {
  std::unique_ptr<Event> item = evnew();
  std::string bytes = hexOf(written(1, 6, 0, item.get()));
  EXPECT_EQ(bytes.find("4c000004"), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 17), "7a000004 00000000");

  item->xdbState = XDB_FORWARDED;
  bytes = hexOf(written(1, 6, 0, item.get()));
  EXPECT_NE(bytes.find("4c000004 00000002 7a000004 00000002"), std::string::npos);
  std::unique_ptr<Event> back = readBack(hex(bytes), 1, 6, 0);
  EXPECT_EQ(back->xdbState, XDB_FORWARDED);
}

TEST_F(ItemSerialisationTest, UnknownOwnerTravelsAsNullAndComesBackAsNone) {
  std::unique_ptr<Event> item = evnew();
  // Row 77 has no name in the table. At 1.4 extended the owner goes by name, so the writer sends
  // the text "(null)", and the reader, finding no such user, gives -1.
  item->owner = 77;
  Bytes bytes = written(1, 4, 1, item.get());
  EXPECT_NE(hexOf(bytes).find("66000007 286e756c 6c290000"), std::string::npos);  // "(null)"
  EXPECT_EQ(readBack(bytes, 1, 4, 1)->owner, -1);
}

// The writer cuts a text at what the reader takes (256 bytes with the NUL): a
// long title must not make the reader refuse the whole record, and with it
// every list that holds it.
TEST_F(ItemSerialisationTest, TitlesLongerThanTheReaderTakesTravelCut) {
  struct Case {
    std::size_t length;
    std::size_t arrives;
  };
  // The edge lies between 255 and 256: 255 letters and the NUL fill the 256 bytes, while 256
  // letters lose their last one. The same cut holds for popup and class names.
  const Case cases[] = {{0, 0}, {1, 1}, {255, 255}, {256, 255}, {300, 255}, {5000, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    LogCapture log;
    std::unique_ptr<Event> item = evnew();
    item->title.assign(c.length, 't');
    item->popups.push_back({std::string(c.length, 'p'), 1, 3, setOf({0}), setOf({1})});
    item->classes.push_back({std::string(c.length, 'c'), setOf({1})});
    BufPtr in = receivedBuffer(written(1, 6, 0, item.get()), 1, 6, 0);
    std::unique_ptr<Event> back;
    ASSERT_GT(readEvent(db_, in.get(), &back), 0);
    EXPECT_EQ(back->title, std::string(c.arrives, 't'));
    if (c.length > 0) {
      ASSERT_EQ(back->popups.size(), 1u);
      EXPECT_EQ(back->popups[0].name, std::string(c.arrives, 'p'));
      ASSERT_EQ(back->classes.size(), 1u);
      EXPECT_EQ(back->classes[0].name, std::string(c.arrives, 'c'));
    }
    // Cutting is silent, and so is reading the cut record: neither side logs a line.
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(ItemSerialisationTest, TheReaderRefusesATitleOf257Bytes) {
  std::unique_ptr<Event> item = evnew();
  // 255 letters and the NUL make a payload of 256 = 0x100 bytes, already a multiple of 4, so the
  // item is 4 + 256 bytes with no padding.
  item->title.assign(255, 't');
  Bytes bytes = written(1, 6, 0, item.get());
  // The 'T' item of 256 bytes becomes one of 257 that no writer here makes.
  const Bytes tag = hex("54000100");
  auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
  ASSERT_NE(at, bytes.end());
  // The position is kept as an index because the erase and insert below invalidate the iterator.
  const std::ptrdiff_t pos = at - bytes.begin();
  Bytes longer = hex("54000101");
  // 256 letters and one NUL are the 257 bytes the tag announces; three more zeros pad them to 260.
  longer.insert(longer.end(), 256, 't');
  longer.insert(longer.end(), 4, 0);  // the NUL and the padding to 4
  bytes.erase(bytes.begin() + pos, bytes.begin() + pos + 4 + 256);
  bytes.insert(bytes.begin() + pos, longer.begin(), longer.end());
  LogCapture log;
  BufPtr in = receivedBuffer(bytes, 1, 6, 0);
  std::unique_ptr<Event> back;
  EXPECT_EQ(readEvent(db_, in.get(), &back), -1);
  // A refused record leaves the output pointer null, so a caller cannot take a half-read item for
  // a whole one.
  EXPECT_EQ(back, nullptr);
  EXPECT_NE(log.text().find("readEvent: title len too long: 257\n"), std::string::npos);
}

TEST_F(ItemSerialisationTest, AnAbandonedRecordIsAFailureNotAnEmptyItem) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each record breaks off or lies about a length. Tag 51, for one, announces 0x40 = 64 bytes with
  // 4 left, the text "hi" has length 2 and so no NUL, and the span brings 8 bytes of its 16.
  const Case cases[] = {
      {"unknown tag past the end", "44000002 00010000 | 51000040 00000000"},
      {"no end item", "44000002 00010000 | 54000002 78000000"},
      {"set past the end", "57000010 00020003"},
      {"popup without its seen set", "70000002 6e000000 | 6d000004 00000001 | 6d000004 00000003"},
      {"alarm text without terminator", "64000008 00000001 00010001 | 65000002 68690000"},
      {"span too short", "69000008 000003e8 01e00000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BufPtr in = receivedBuffer(hex(c.bytes), 1, 6, 0);
    std::unique_ptr<Event> back;
    EXPECT_EQ(readEvent(db_, in.get(), &back), -1);
    EXPECT_EQ(back, nullptr);
  }
}

TEST_F(ItemSerialisationTest, UnknownTagsWithinTheRecordAreSteppedOver) {
  std::unique_ptr<Event> item = evnew();
  item->title = "x";
  // Length 3 takes 4 bytes with padding, so the reader must skip 8 bytes with the header to land
  // on the record's first tag. readBack also counts those 8 as consumed.
  Bytes bytes = hex("51000003 01020300");  // a newer peer's field
  Bytes record = written(1, 6, 0, item.get());
  bytes.insert(bytes.end(), record.begin(), record.end());
  std::unique_ptr<Event> back = readBack(bytes, 1, 6, 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->title, "x");
}

TEST_F(ItemSerialisationTest, ARecordWithoutDatabaseReadInAnotherDomainTakesItsName) {
  dbdom* other = newdbdom("");
  setdbdomname(other, "other");
  std::unique_ptr<Event> item = evnew();
  Bytes bytes = written(1, 6, 0, item.get());
  // The name comes from the current domain: readBack still passes db_, yet the item ends up in
  // "other".
  CurrentDomainScope scope(other);
  std::unique_ptr<Event> back = readBack(bytes, 1, 6, 0);
  EXPECT_EQ(back->database, "other");
}

// Adds a second database, so items can have a copy there, and a round trip through a whole
// message. In "other" dave is row 0 and erin is row 1, so the same row number means different
// people in the two databases.
class ItemSubMessageTest : public ItemSerialisationTest {
 protected:
  ItemSubMessageTest() {
    other_ = newdbdom("");
    setdbdomname(other_, "other");
    installUsers(other_, {"dave", "erin"});
  }

  // alice's meeting in "main" with a copy for "other" inviting erin.
  std::unique_ptr<Event> chain(std::int32_t id) {
    // The copy hangs off the item, so returning the head returns both. Its invitee 1 is erin,
    // since a copy's sets are read against the table of its own database; in "main" row 1 is bob.
    std::unique_ptr<Event> e = meeting();
    e->id = id;
    e->database = "main";
    Event* copy = evgetdbcopy(e.get(), other_);
    copy->invitees = setOf({1});
    return e;
  }

  // Sends one sub-message written by `put` in a whole message and parses it.
  std::vector<MsgField> roundTrip(const std::function<int(NetBuf*)>& put, std::uint8_t minor) {
    // The message is started with a count of 1, so `put` must add exactly one sub-message. It is
    // validated before its bytes are taken, and the parser learns the version from the header, not
    // from the receiving buffer.
    BufPtr buf = testing::peerBuffer(1, minor, 0);
    startMsg(db_, buf.get(), 1);
    EXPECT_EQ(put(buf.get()), 0);
    EXPECT_EQ(validateMsg(buf.get()), 0);
    BufPtr in = receivedBuffer(heldBytes(buf.get()));
    std::vector<MsgField> fields;
    EXPECT_EQ(parseMsg(nullptr, in.get(), &fields), 0);
    return fields;
  }

  dbdom* other_ = nullptr;
};

TEST_F(ItemSubMessageTest, NoItemIsTheHeaderOfType55Alone) {
  BufPtr buf = testing::peerBuffer(1, 6, 0);
  // A null item is not an error: the result is a bare header of type 0x37 = 55, whose length 0x0c
  // = 12 counts the header itself.
  ASSERT_EQ(PutItemSub(db_, buf.get(), nullptr, SUB_ITEM), 0);
  EXPECT_EQ(hexOf(heldBytes(buf.get())), hexOf(hex("0037 0106 0000000c deadbeef")));
}

TEST_F(ItemSubMessageTest, OneItemWithItsCopiesComesBackAsAChain) {
  std::unique_ptr<Event> item = chain(7);
  std::vector<MsgField> fields =
      roundTrip([&](NetBuf* b) { return PutItemSub(db_, b, item.get(), SUB_ITEM); }, 4);
  ASSERT_EQ(fields.size(), 1u);
  // The field owns the item; head and its copies are valid only while `fields` lives.
  auto* back = fields[0].get<std::unique_ptr<Event>>();
  ASSERT_NE(back, nullptr);
  Event* head = back->get();
  EXPECT_EQ(head->database, "main");
  ASSERT_NE(head->nextCopy, nullptr);
  EXPECT_EQ(head->nextCopy->database, "other");
  EXPECT_EQ(head->nextCopy->head, head);
  EXPECT_EQ(membersOf(head->nextCopy->invitees), std::vector<int>{1});
  // A copy arrives without an owner, which is what sets it apart from a separate item with the
  // same id.
  EXPECT_EQ(head->nextCopy->owner, -1);
}

TEST_F(ItemSubMessageTest, ListsKeepTheirItemsApartAndTheirCopiesTogether) {
  ItemList list;
  list.append(chain(7));
  list.append(chain(8));
  // Same id and creation time, both owned: two items, not an item and its copy.
  std::unique_ptr<Event> twin = meeting();
  twin->id = 8;
  twin->title = "twin";
  list.append(std::move(twin));
  std::vector<MsgField> fields =
      roundTrip([&](NetBuf* b) { return PutItemListSub(db_, b, &list, SUB_ITEM_LIST); }, 4);
  ASSERT_EQ(fields.size(), 1u);
  auto* back = fields[0].get<std::unique_ptr<ItemList>>();
  ASSERT_NE(back, nullptr);
  // Five records travel, two for each chain and one for the twin, but the list has three entries
  // because copies hang off their heads.
  EXPECT_EQ(testing::titlesOf(back->get()), (std::vector<std::string>{"x", "x", "twin"}));
  EXPECT_NE((*back)->first()->nextCopy, nullptr);
}

TEST_F(ItemSubMessageTest, AnItemSubMessageOfTwoItemsYieldsTheLast) {
  std::unique_ptr<Event> first = meeting();
  std::unique_ptr<Event> second = meeting();
  second->id = 9;
  second->title = "last";
  BufPtr buf = testing::peerBuffer(1, 6, 0);
  startMsg(db_, buf.get(), 1);
  // The sub-message is built by hand because PutItemSub takes a single item. The header goes out
  // first to hold its place and is patched once both records are written; its length runs from
  // `start` and so includes the header.
  const std::size_t start = BufOffset(buf.get());
  MsgHeader header;
  InitHeader(buf.get(), &header, SUB_ITEM);
  WriteHeader(buf.get(), header);
  writeEvent(db_, buf.get(), first.get());
  writeEvent(db_, buf.get(), second.get());
  header.length = static_cast<std::uint32_t>(BufOffset(buf.get()) - start);
  PatchHeader(buf.get(), start, header);
  ASSERT_EQ(validateMsg(buf.get()), 0);
  BufPtr in = receivedBuffer(heldBytes(buf.get()));
  std::vector<MsgField> fields;
  ASSERT_EQ(parseMsg(nullptr, in.get(), &fields), 0);
  EXPECT_EQ((*fields[0].get<std::unique_ptr<Event>>())->title, "last");
}

TEST_F(ItemSubMessageTest, ArrayFlagsBecomeTheNoteFlags) {
  EventArrayPtr array = newEventArray();
  std::unique_ptr<Event> a = meeting();
  std::unique_ptr<Event> b = meeting();
  b->id = 8;
  appendEventArray(array.get(), a.release());
  appendEventArray(array.get(), b.release());
  // The flags go by position, so this marks b alone. Item a has no flags and must arrive as not
  // computed, which differs from a plain no. Version 1.4 is used because 1.2 records have no note
  // flags.
  array->flags[1] = EVARRAY_NOTE_READABLE | EVARRAY_NOTE_UNSEEN;
  std::vector<MsgField> fields =
      roundTrip([&](NetBuf* buf) { return PutItemArraySub(db_, buf, array.get(), 201); }, 4);
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].type, 201);
  // A reply code carries nothing the parser reads; the records are checked
  // through a list sub-message of the same bytes.
  std::vector<MsgField> listed =
      roundTrip([&](NetBuf* buf) { return PutItemArraySub(db_, buf, array.get(), 52); }, 4);
  auto* back = listed[0].get<std::unique_ptr<ItemList>>();
  ASSERT_NE(back, nullptr);
  const Event* first = (*back)->first();
  EXPECT_EQ(first->noteReadable, NOTE_NOT_COMPUTED);
  const Event* second = (*back)->next(first);
  EXPECT_EQ(second->noteReadable, 1);
  EXPECT_EQ(second->noteUnseen, 1);
}

// A user taken out has a row past the listed users that is each process's
// own: the server's dave (row 4, after erin) is another name's row in the web
// agent, which met yan and zed first. Whatever sub-message carries an item
// of his, without copies or with, it goes by his name both ways: the agent
// enters the name it lacks and keeps him, and the server finds its own row.
TEST_F(ItemSubMessageTest, AUserTakenOutTravelsByHisNameBetweenTablesOfTheirOwn) {
  struct Writer {
    const char* name;
    std::function<int(NetBuf*, Event*)> put;
  };
  const Writer writers[] = {
      {"list",
       [&](NetBuf* buf, Event* e) {
         ItemList list;
         list.append(evdup(e));
         return PutItemListSub(db_, buf, &list, SUB_ITEM_LIST);
       }},
      {"array",
       [&](NetBuf* buf, Event* e) {
         EventArrayPtr array = newEventArray();
         appendEventArray(array.get(), evdup(e).release());
         return PutItemArraySub(db_, buf, array.get(), SUB_ITEM_LIST);
       }},
      {"item", [&](NetBuf* buf, Event* e) { return PutItemSub(db_, buf, e, SUB_ITEM); }},
  };
  // Rebuilds db_'s table as one process would hold it. The listed users take rows 0 to 2 while the
  // kind is 0; the entered names follow in order under the given kind. useridbynameadd takes no
  // domain, hence the scope.
  const auto tableOf = [&](std::uint8_t kind, std::initializer_list<const char*> entered) {
    db_->kind = 0;
    installUsers(db_, {"alice", "bob", "carol"});
    db_->kind = kind;
    CurrentDomainScope scope(db_);
    for (const char* name : entered) useridbynameadd(name);
  };
  // Turns rows into names through the table in place at that moment, so it must run before the
  // next tableOf call.
  const auto invitees = [](std::vector<MsgField>& fields) {
    const Event* e = nullptr;
    if (auto* list = fields[0].get<std::unique_ptr<ItemList>>()) e = (*list)->first();
    if (auto* item = fields[0].get<std::unique_ptr<Event>>()) e = item->get();
    std::vector<std::string> names;
    if (e != nullptr) e->invitees.forEachMember([&](int m) { names.push_back(usernamebyid(m)); });
    return names;
  };
  for (const bool withCopy : {false, true}) {
    for (const Writer& w : writers) {
      SCOPED_TRACE(std::string(w.name) + (withCopy ? ", with a copy" : ""));
      std::unique_ptr<Event> item = withCopy ? chain(7) : meeting();
      // Row 4 follows from the order alice, bob, carol, erin, dave that the served table gets
      // below.
      setbit(&item->invitees, 4);  // the server's dave
      // The server writes it, the agent reads it.
      tableOf(DBDOM_SERVED, {"erin", "dave"});
      BufPtr buf = testing::peerBuffer(1, 4, 0);
      startMsg(db_, buf.get(), 1);
      ASSERT_EQ(w.put(buf.get(), item.get()), 0);
      ASSERT_EQ(validateMsg(buf.get()), 0);
      // The table changes between writing and parsing. Row 4 is zed now, so a bare row number
      // would turn dave into zed.
      tableOf(DBDOM_WEBAGENT, {"yan", "zed"});
      BufPtr in = receivedBuffer(heldBytes(buf.get()));
      std::vector<MsgField> atAgent;
      ASSERT_EQ(parseMsg(nullptr, in.get(), &atAgent), 0);
      ASSERT_EQ(atAgent.size(), 1u);
      EXPECT_EQ(invitees(atAgent), (std::vector<std::string>{"alice", "bob", "dave"}));
      const Event* held = nullptr;
      if (auto* list = atAgent[0].get<std::unique_ptr<ItemList>>()) held = (*list)->first();
      if (auto* one = atAgent[0].get<std::unique_ptr<Event>>()) held = one->get();
      ASSERT_NE(held, nullptr);
      std::unique_ptr<Event> back = evdup(held);
      // The agent sends it back: the server reads dave.
      BufPtr out = testing::peerBuffer(1, 4, 0);
      startMsg(db_, out.get(), 1);
      ASSERT_EQ(w.put(out.get(), back.get()), 0);
      ASSERT_EQ(validateMsg(out.get()), 0);
      // With the served table back, dave must be found by name again, whatever row the agent gave
      // him.
      tableOf(DBDOM_SERVED, {"erin", "dave"});
      BufPtr atServer = receivedBuffer(heldBytes(out.get()));
      std::vector<MsgField> stored;
      ASSERT_EQ(parseMsg(nullptr, atServer.get(), &stored), 0);
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(invitees(stored), (std::vector<std::string>{"alice", "bob", "dave"}));
    }
  }
}

}  // namespace
}  // namespace tallro
