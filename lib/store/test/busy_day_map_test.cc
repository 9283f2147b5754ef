// Busy-day maps: their layout on the wire, the day a time falls in, the marks
// of items, maps built from real week files and maps sent by a server.
#include "store/busy_day_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/calendar_dates.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/item_replies.h"
#include "store/remote_calls.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::FakeRemoteCalls;
using testing::LogCapture;
using testing::setOf;
using testing::Utc;

// Checks busy-day maps, which hold one byte of flags for each day of a span: 1 for an event, 2 for
// a to-do, both for a reminder, and 8 when something waits for the user. The tests follow a map
// from its layout and wire form through the marking of single items to maps built from stored week
// files or taken from a server's reply, and on to the questions the month view asks of it. flagsOf
// turns a map into a string of one digit per day, so a whole week or month is compared at once.
// The fixtures build on each other: BusyDays makes items, StoredBusyDays writes a fixed set of
// them to week files, and RemoteBusyDays adds a database whose calls are answered by a fake.
constexpr std::int32_t kDay = 86400;
constexpr std::int32_t kHour = 3600;
constexpr std::int32_t kAlice = 0;
constexpr std::int32_t kBob = 1;
constexpr std::int32_t kCarol = 2;

// Sunday 10 March 2024, the first day of the week spans; the month spans are March 2024.
const std::int32_t kSunday = Utc(2024, 3, 10);
const std::int32_t kMarch = Utc(2024, 3, 1);
const std::int32_t kApril = Utc(2024, 4, 1);

// Only the seconds of both ends are given; the two other fields of each time stay zero.
TimeRange span(std::int32_t start, std::int32_t end) { return {{start, 0, 0}, {end, 0, 0}}; }
TimeRange theWeek() { return span(kSunday, kSunday + 7 * kDay); }
TimeRange theMonth() { return span(kMarch, kApril); }

// The day bytes of a map, one hex digit each ("9" = an event that waits).
std::string flagsOf(const BusyDayMap& map) {
  std::string out;
  // The upper four bits are masked off to keep the index within the sixteen digits, so a stray bit
  // up there would not show in the string.
  for (std::uint8_t day : map.days) out.push_back("0123456789abcdef"[day & 0x0f]);
  return out;
}

// The flags of a fetched map, or why there is none.
std::string flagsOf(const FetchedBusyDays& fetched) {
  switch (fetched.status) {
    case FetchStatus::kFetched:
      return flagsOf(*fetched.map);
    case FetchStatus::kRetry:
      return "(ask again)";
    case FetchStatus::kRefused:
    case FetchStatus::kFailed:
      break;
  }
  // A failure that still carries a map gets a text of its own, so a test that expects "(failed)"
  // also proves that no map was handed out.
  return fetched.map == nullptr ? "(failed)" : "(failed, with a map)";
}

// Builds a string from numbers because wire data holds zero bytes, at which a string made from a
// plain literal would end.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(BusyDayMapLayout, DaysAreTheSpanRoundedUpToWholeDays) {
  const std::int32_t t = kSunday;
  struct Case {
    const char* label;
    std::int32_t start;
    std::int32_t end;
    int days;
    std::uint32_t mapStart;
  };
  // A started day counts as a whole one: 86401 seconds give 2 days. A span that is empty, inverted
  // or unset at either end does not fail but gives the empty map, which has one day and a start of
  // 0.
  const Case cases[] = {
      {"seven days", t, t + 7 * kDay, 7, static_cast<std::uint32_t>(t)},
      {"one second", t, t + 1, 1, static_cast<std::uint32_t>(t)},
      {"a day and a second", t, t + kDay + 1, 2, static_cast<std::uint32_t>(t)},
      {"the month of March", kMarch, kApril, 31, static_cast<std::uint32_t>(kMarch)},
      {"zero seconds: the empty map", t, t, 1, 0},
      {"inverted: the empty map", t, t - kDay, 1, 0},
      {"unset end: the empty map", t, TIME_UNSET, 1, 0},
      {"unset start: the empty map", TIME_UNSET, t, 1, 0},
      {"unset span: the empty map", TIME_UNSET, TIME_UNSET, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BusyDayMap map;
    // The map is filled beforehand to show that buildArray replaces both the start and the days
    // instead of adding to them.
    map.start = 12345;
    map.days = {9, 9, 9};  // what was there before goes
    EXPECT_EQ(buildArray(span(c.start, c.end), &map), c.days);
    EXPECT_EQ(map.start, c.mapStart);
    EXPECT_EQ(flagsOf(map), std::string(static_cast<std::size_t>(c.days), '0'));
    // The 5 bytes beside the days are the four of the start word and the end mark, so a week takes
    // 12 bytes and the empty map 6.
    EXPECT_EQ(arrayLength(map), c.days + 5);
    EXPECT_EQ(busyDayMapToWire(map).size(), static_cast<std::size_t>(c.days + 5));
  }
  const BusyDayMap empty = buildEmptyArray();
  EXPECT_EQ(empty.start, 0u);
  EXPECT_EQ(flagsOf(empty), "0");
  EXPECT_EQ(arrayLength(empty), 6);
}

TEST(BusyDayMapLayout, OnTheWireTheStartWordIsInNetworkOrderAndTheEndMarkCloses) {
  BusyDayMap map;
  // The four bytes of this start all differ, so any mistake in their order shows on the wire.
  map.start = 0x65ED7880;
  map.days = {0, 1, 2, 3, 8, 9, 0};
  const std::string wire = busyDayMapToWire(map);
  EXPECT_EQ(wire, bytes({0x65, 0xED, 0x78, 0x80, 0, 1, 2, 3, 8, 9, 0, 0xFF}));
  BusyDayMap back;
  // The result is the number of days, 7, not the 12 bytes read.
  EXPECT_EQ(busyDayMapFromWire(wire, &back), 7);
  EXPECT_EQ(back.start, map.start);
  EXPECT_EQ(back.days, map.days);
}

// Whatever a reply holds, nothing is read beyond it, and a reply that holds no
// whole map gives none.
TEST(BusyDayMapLayout, AReceivedMapIsMeasuredWithinTheReply) {
  const std::string start = bytes({0x65, 0xED, 0x78, 0x80});
  struct Case {
    const char* label;
    std::string received;
    int result;
    std::string days;  // when read
  };
  // The days run up to the first 0xFF, which is why no day byte may have that value. In the last
  // case the bytes 1, 0, 0xFF, 8, 8, 0 give two days, and what follows the mark is ignored. At
  // least one day and the mark itself are required.
  const Case cases[] = {
      {"nothing", "", -1, ""},
      {"three bytes of the start word", bytes({0x65, 0xED, 0x78}), -1, ""},
      {"the start word alone", start, -1, ""},
      {"no day before the end mark", start + bytes({0xFF}), -1, ""},
      {"day bytes without an end mark", start + bytes({1, 8, 9}), -1, ""},
      {"one day", start + bytes({9, 0xFF}), 1, "9"},
      {"bytes after the end mark are not the map's", start + bytes({1, 0, 0xFF, 8, 8, 0}), 2, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BusyDayMap map;
    // Values that no case sends, so that a failed read which still touched the map is noticed.
    map.start = 7;
    map.days = {3};
    EXPECT_EQ(busyDayMapFromWire(c.received, &map), c.result);
    if (c.result < 0) {
      // Left as it was.
      EXPECT_EQ(map.start, 7u);
      EXPECT_EQ(flagsOf(map), "3");
    } else {
      EXPECT_EQ(map.start, 0x65ED7880u);
      EXPECT_EQ(flagsOf(map), c.days);
    }
  }
}

TEST(BusyDayMapLayout, ADayTestReadsTheDayThatHoldsTheTime) {
  const std::int32_t t = kSunday;
  BusyDayMap map;
  map.start = static_cast<std::uint32_t>(t);
  map.days = {9, 0, 8, 1};
  struct Case {
    const char* label;
    std::int32_t at;
    int mark;   // dayHasMark
    int event;  // dayHasEvent
  };
  // The day is the distance from the start divided by 86400: day 2 at noon is 216000 seconds in,
  // which gives 2. The hour before the start needs its own test, because a signed division would
  // round -3600 / 86400 to 0 and wrongly read day 0. The end of the map would be day 4 of a map
  // that has days 0 to 3.
  const Case cases[] = {
      {"an hour before the start: no day of the map", t - kHour, 0, 0},
      {"the start", t, BUSY_DAY_WAITING, BUSY_DAY_EVENT},
      {"the last second of day 0", t + kDay - 1, BUSY_DAY_WAITING, BUSY_DAY_EVENT},
      {"day 1", t + kDay, 0, 0},
      {"day 2 at noon", t + 2 * kDay + 12 * kHour, BUSY_DAY_WAITING, 0},
      {"day 3", t + 3 * kDay, 0, BUSY_DAY_EVENT},
      {"the end of the map", t + 4 * kDay, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dayHasMark(&map, c.at), c.mark);
    EXPECT_EQ(dayHasEvent(&map, c.at), c.event);
  }
  EXPECT_EQ(dayHasMark(nullptr, t), 0);
  EXPECT_EQ(dayHasEvent(nullptr, t), 0);
  // The empty map of a span of no length answers 0 at any present-day time.
  BusyDayMap empty;
  ASSERT_EQ(buildArray(span(t, t), &empty), 1);
  // Even with both flags set the day is not found: the empty map starts at 0, so its single day
  // lies in 1970.
  empty.days[0] = BUSY_DAY_WAITING | BUSY_DAY_EVENT;
  EXPECT_EQ(dayHasMark(&empty, t), 0);
  EXPECT_EQ(dayHasEvent(&empty, t + 12 * kHour), 0);
}

// Items of the database "here", whose main domain it is; alice, bob and carol
// are users 0, 1 and 2. Times are taken in UTC and items are made there.
class BusyDays : public testing::WeekFileTreeTest {
 protected:
  // The name must equal the database name that record() writes into each item.
  BusyDays() { setdbdomname(db_, "here"); }

  // Makes an item that nobody has answered, so every invitee still owes a reply until a test sets
  // a status. Created and modified are the same for all items, which leaves the arguments as the
  // only differences between them.
  static std::unique_ptr<Event> record(const std::string& title, std::int32_t id, int type,
                                       std::int32_t start, std::int32_t length,
                                       std::initializer_list<int> w, std::int32_t owner = kAlice) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->id = id;
    e->type = static_cast<std::uint16_t>(type);
    e->owner = owner;
    e->invitees = setOf(w);
    e->start = {start, 0, 0};
    e->end = {start + length, 0, 0};
    e->created = 1700000000;
    e->modified = 1700000000;
    e->database = "here";
    return e;
  }

  // A note is unseen for a user who is among its recipients but not in seen; the tests vary just
  // these two sets.
  static PopupEntry noteFor(std::initializer_list<int> recipients,
                            std::initializer_list<int> seen = {}) {
    PopupEntry note;
    note.name = "popupnotes/n1";
    note.recipients = setOf(recipients);
    note.seen = setOf(seen);
    return note;
  }

  // Stores the items, writes them and forgets the cache, so that maps are
  // built from the week files.
  void store(std::vector<std::unique_ptr<Event>> items) {
    ItemList added;
    for (auto& e : items) added.append(std::move(e));
    // A failed ASSERT leaves this function but not the test that called it, so the comparisons
    // that follow would then run on items that were not stored.
    ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_NO_CHECK), 0);
    // Writing must come before the cache is dropped, since changes that are held there and not yet
    // written would go with it.
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
  }

  // A map of the week with one item marked for the user.
  static std::string weekMarks(Event* item, std::int32_t user, int mode) {
    // buildArray comes first because it empties the map; markItemDays only adds to the days it
    // finds.
    BusyDayMap map;
    buildArray(theWeek(), &map);
    markItemDays(item, user, &map, mode);
    return flagsOf(map);
  }

  testing::ScopedTz tz_{"UTC"};
};

// Items are owned by unique_ptr, which cannot be copied out of a braced list into a vector. The
// parameters are therefore moved in one by one, in the order given.
template <class... T>
std::vector<std::unique_ptr<Event>> listOf(T... items) {
  std::vector<std::unique_ptr<Event>> v;
  (v.push_back(std::move(items)), ...);
  return v;
}

// One item of alice's for alice and bob, not answered, marked for bob over the
// week of Sunday 10 March.
TEST_F(BusyDays, AnItemMarksTheDaysItCovers) {
  struct Case {
    const char* label;
    int type;
    std::int32_t start;  // from the start of the week
    std::int32_t length;
    int mode;
    std::string days;  // Sunday to Saturday
  };
  // The end of an item is exclusive: midnight to midnight marks one day, and an item that ends at
  // the span's start marks none. Day 1 at 10:00 plus two days ends on day 3 at 10:00 and so marks
  // days 1, 2 and 3. In the mode, 8 asks for the waiting mark and 1 or 2 for the marks by type;
  // which type bits are set depends on the item, so mode 2 still gives 1 for an event.
  const Case cases[] = {
      {"event 10:00-11:00 on day 2", ITEM_EVENT, 2 * kDay + 10 * kHour, kHour, 9, "0090000"},
      {"at a day's start", ITEM_EVENT, 4 * kDay, kHour, 9, "0000900"},
      {"up to a day's end", ITEM_EVENT, kDay + 23 * kHour, kHour, 9, "0900000"},
      {"a whole day, midnight to midnight", ITEM_EVENT, 2 * kDay, kDay, 9, "0090000"},
      {"over three days", ITEM_EVENT, kDay + 10 * kHour, 2 * kDay, 9, "0999000"},
      {"from before the span", ITEM_EVENT, -2 * kDay, 3 * kDay + kHour, 9, "9900000"},
      {"beyond the span", ITEM_EVENT, 5 * kDay, 5 * kDay, 9, "0000099"},
      {"around the whole span", ITEM_EVENT, -kDay, 9 * kDay, 9, "9999999"},
      {"starting exactly at the span's end", ITEM_EVENT, 7 * kDay, kHour, 9, "0000000"},
      {"ending exactly at the span's start", ITEM_EVENT, -kHour, kHour, 9, "0000000"},
      {"ending an hour before the span", ITEM_EVENT, -2 * kHour, kHour, 9, "0000000"},
      {"without length: type bits, never waiting", ITEM_EVENT, 5 * kDay + 12 * kHour, 0, 9,
       "0000010"},
      {"a reminder", ITEM_REMINDER, 3 * kDay + 11 * kHour, kHour, 3, "0003000"},
      {"a reminder that waits", ITEM_REMINDER, 3 * kDay + 11 * kHour, kHour, 11, "000b000"},
      {"a to-do", ITEM_TODO, 3 * kDay + 6 * kHour, 6 * kHour, 3, "0002000"},
      {"mode 8: no type pass", ITEM_EVENT, 2 * kDay, kHour, 8, "0080000"},
      {"mode 1", ITEM_EVENT, 2 * kDay, kHour, 1, "0010000"},
      {"mode 2: the bit follows the type, not the mode", ITEM_EVENT, 2 * kDay, kHour, 2, "0010000"},
      {"mode 0: nothing", ITEM_EVENT, 2 * kDay, kHour, 0, "0000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Bob has not answered, so a mode with 8 in it finds him waiting; the cases without that bit
    // show the type alone.
    std::unique_ptr<Event> item =
        record("item", 1, c.type, kSunday + c.start, c.length, {kAlice, kBob});
    EXPECT_EQ(weekMarks(item.get(), kBob, c.mode), c.days);
  }
}

TEST_F(BusyDays, TheWaitingMarkFollowsTheUsersAnswerAndUnseenNotes) {
  struct Case {
    const char* label;
    std::function<void(Event*)> setUp;
    std::string days;
  };
  // Any answer ends the waiting, also "undecided". An unseen note for the user brings it back,
  // even after he declined, but not after he said he is uninterested. An item without length does
  // not wait although it is unanswered. The digit is 1 for the event, plus 8 while it waits.
  const Case cases[] = {
      {"not answered", [](Event*) {}, "0090000"},
      {"accepted", [](Event* e) { setResponseStatus(e, kBob, REPLY_ACCEPTED); }, "0010000"},
      {"declined", [](Event* e) { setResponseStatus(e, kBob, REPLY_DECLINED); }, "0010000"},
      {"undecided", [](Event* e) { setResponseStatus(e, kBob, REPLY_UNDECIDED); }, "0010000"},
      {"declined, with an unseen note for him",
       [](Event* e) {
         setResponseStatus(e, kBob, REPLY_DECLINED);
         e->popups.push_back(noteFor({kBob}));
       },
       "0090000"},
      {"accepted, with an unseen note for him",
       [](Event* e) {
         setResponseStatus(e, kBob, REPLY_ACCEPTED);
         e->popups.push_back(noteFor({kBob, kCarol}, {kCarol}));
       },
       "0090000"},
      {"declined, the note seen",
       [](Event* e) {
         setResponseStatus(e, kBob, REPLY_DECLINED);
         e->popups.push_back(noteFor({kBob}, {kBob}));
       },
       "0010000"},
      {"declined, the note for someone else",
       [](Event* e) {
         setResponseStatus(e, kBob, REPLY_DECLINED);
         e->popups.push_back(noteFor({kCarol}));
       },
       "0010000"},
      {"uninterested, with an unseen note for him",
       [](Event* e) {
         setResponseStatus(e, kBob, REPLY_UNINTERESTED);
         e->popups.push_back(noteFor({kBob}));
       },
       "0010000"},
      {"not answered, without length", [](Event* e) { e->end = e->start; }, "0010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Event> item =
        record("meeting", 1, ITEM_EVENT, kSunday + 2 * kDay + 10 * kHour, kHour, {kAlice, kBob});
    c.setUp(item.get());
    EXPECT_EQ(weekMarks(item.get(), kBob, 9), c.days);
  }
}

// A to-do of alice's for bob and carol over the whole week; bob completes it.
TEST_F(BusyDays, AToDoIsMarkedOnTheDaysItIsOpenForTheUser) {
  struct Case {
    const char* label;
    std::int32_t user;
    std::int32_t completed;  // bob's completion; TIME_UNSET: none
    int mode;
    std::string days;
  };
  // The to-do runs from Sunday 06:00 to Saturday 12:00 and so touches all seven days. Completion
  // closes it from the following day on: done at the first second of day 3 it still marks days 0
  // to 3, done one second earlier only days 0 to 2. Mode 11 adds 8 to each open day, because bob
  // has not answered. The owner is not an invitee here and has no completion of her own.
  const Case cases[] = {
      {"completed on day 3", kBob, kSunday + 3 * kDay + 12 * kHour, 3, "2222000"},
      {"completed on day 3, waiting too", kBob, kSunday + 3 * kDay + 12 * kHour, 11, "aaaa000"},
      {"completed at day 3's first second", kBob, kSunday + 3 * kDay, 3, "2222000"},
      {"completed at day 3's previous second", kBob, kSunday + 3 * kDay - 1, 3, "2220000"},
      {"completed before the week", kBob, kSunday - kDay, 3, "0000000"},
      {"not completed", kBob, TIME_UNSET, 3, "2222222"},
      {"another user's completion does not count", kCarol, kSunday + kDay, 3, "2222222"},
      {"the owner sees it every day", kAlice, kSunday + kDay, 3, "2222222"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Event> todo =
        record("todo", 1, ITEM_TODO, kSunday + 6 * kHour, 6 * kDay + 6 * kHour, {kBob, kCarol});
    // The completion entered is bob's in every case, also when the map is made for carol or alice;
    // that is what the last two cases rest on.
    if (c.completed != TIME_UNSET) todo->completions.push_back({kBob, {c.completed, 0, 0}});
    EXPECT_EQ(weekMarks(todo.get(), c.user, c.mode), c.days);
  }
}

// With mode 1 a day whose type bits equal the mode's is left alone.
TEST_F(BusyDays, ModeOneLeavesADayThatHasItsBits) {
  std::unique_ptr<Event> event =
      record("event", 1, ITEM_EVENT, kSunday + 2 * kDay + 9 * kHour, kHour, {kBob});
  std::unique_ptr<Event> todo =
      record("todo", 2, ITEM_TODO, kSunday + 2 * kDay + 6 * kHour, 6 * kHour, {kBob});
  struct Case {
    const char* label;
    int mode;
    Event* first;
    Event* second;
    std::string days;
  };
  // With mode 1 the second item is skipped when the day already holds exactly 1, so event then
  // to-do stays 1. In the other order the day holds 2, which differs from the mode, and the event
  // makes it 3. With mode 3 neither single bit equals the mode, and both orders end at 3.
  const Case cases[] = {
      {"event first: the to-do adds nothing", 1, event.get(), todo.get(), "0010000"},
      {"to-do first: its bit stays", 1, todo.get(), event.get(), "0030000"},
      {"mode 3, event first", 3, event.get(), todo.get(), "0030000"},
      {"mode 3, to-do first", 3, todo.get(), event.get(), "0030000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    BusyDayMap map;
    buildArray(theWeek(), &map);
    markItemDays(c.first, kBob, &map, c.mode);
    markItemDays(c.second, kBob, &map, c.mode);
    EXPECT_EQ(flagsOf(map), c.days);
  }
}

// A week of items in the week files, read back into maps for each user.
class StoredBusyDays : public BusyDays {
 protected:
  StoredBusyDays() {
    std::unique_ptr<Event> standup =
        record("standup", 1, ITEM_EVENT, kSunday + kDay + 9 * kHour, kHour / 2, {kAlice, kBob});
    setResponseStatus(standup.get(), kAlice, REPLY_ACCEPTED);
    setResponseStatus(standup.get(), kBob, REPLY_ACCEPTED);
    std::unique_ptr<Event> review =
        record("review", 2, ITEM_EVENT, kSunday + 3 * kDay + 14 * kHour, kHour, {kBob, kCarol});
    // Saturday 20:00 to Sunday 10:00: held by two week files.
    std::unique_ptr<Event> offsite = record(
        "offsite", 3, ITEM_EVENT, kSunday + 6 * kDay + 20 * kHour, 14 * kHour, {kAlice, kCarol});
    // Carol has not answered, so the same item waits in her maps and not in alice's.
    setResponseStatus(offsite.get(), kAlice, REPLY_ACCEPTED);
    std::unique_ptr<Event> call =
        record("call", 4, ITEM_REMINDER, kSunday + 5 * kDay + 11 * kHour, kHour, {kAlice});
    setResponseStatus(call.get(), kAlice, REPLY_ACCEPTED);
    std::unique_ptr<Event> report =
        record("report", 5, ITEM_TODO, kSunday + 2 * kDay + 6 * kHour, 6 * kHour, {kCarol});
    std::unique_ptr<Event> pending =
        record("pending", 6, ITEM_EVENT, kSunday + 4 * kDay + 9 * kHour, kHour, {kBob});
    // This state keeps the item out of the maps: bob's week shows 0 on day 4 although the meeting
    // is his and unanswered.
    pending->xdbState = XDB_PENDING;
    // Lies in the month but before the week, so it shows in bob's month as its first digit and not
    // in his week.
    std::unique_ptr<Event> early =
        record("early", 7, ITEM_EVENT, kMarch + 10 * kHour, kHour, {kBob});
    // Starts at the very second where the month span ends, so it must not mark the last day of
    // March.
    std::unique_ptr<Event> april = record("april", 8, ITEM_EVENT, kApril, kHour, {kAlice, kBob});
    store(listOf(std::move(standup), std::move(review), std::move(offsite), std::move(call),
                 std::move(report), std::move(pending), std::move(early), std::move(april)));
  }
};

TEST_F(StoredBusyDays, MapsOfAWeekAndAMonth) {
  struct Case {
    const char* label;
    std::int32_t user;
    TimeRange range;
    int kind;
    int mode;
    std::string days;
  };
  // March 2024: Sunday the 10th is day 9.
  const Case cases[] = {
      {"alice's week", kAlice, theWeek(), ITEM_ANY, 9, "0100031"},
      {"bob's week", kBob, theWeek(), ITEM_ANY, 9, "0109000"},
      {"carol's week", kCarol, theWeek(), ITEM_ANY, 9, "00a9009"},
      {"carol's week, types only", kCarol, theWeek(), ITEM_ANY, 3, "0021001"},
      {"carol's week, waiting only", kCarol, theWeek(), ITEM_ANY, 8, "0088008"},
      {"carol's week, to-dos only", kCarol, theWeek(), ITEM_TODO, 9, "00a0000"},
      {"bob's week, reminders only", kBob, theWeek(), ITEM_REMINDER, 9, "0000000"},
      {"a user with nothing", 5, theWeek(), ITEM_ANY, 9, "0000000"},
      {"no user", -1, theWeek(), ITEM_ANY, 9, "0000000"},
      {"alice's month", kAlice, theMonth(), ITEM_ANY, 9, "0000000000100031100000000000000"},
      {"bob's month", kBob, theMonth(), ITEM_ANY, 9, "9000000000109000000000000000000"},
      {"carol's month", kCarol, theMonth(), ITEM_ANY, 9, "00000000000a9009900000000000000"},
      {"the empty span", kBob, span(kSunday + kDay + 9 * kHour, kSunday + kDay + 9 * kHour),
       ITEM_ANY, 9, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A user without items, and even user -1, gets a fetched map of zeros and not a failure. In
    // carol's week the digits are a for the unanswered to-do (2 + 8), 9 for the review and 9 for
    // the offsite; mode 3 takes the 8 away, mode 8 leaves nothing else. The offsite is held by two
    // week files, yet in the month it simply marks the 16th and the 17th, digits 15 and 16.
    FetchedBusyDays got = GetHotDays(c.user, c.range, c.kind, c.mode);
    EXPECT_EQ(flagsOf(got), c.days);
    if (got.fetched()) {
      // A single digit marks the case of the empty span, whose map starts at 0 and not at the
      // start of the range.
      EXPECT_EQ(got.map->start,
                c.days.size() == 1 ? 0u : static_cast<std::uint32_t>(c.range.start.seconds));
    }
  }
}

// Two meetings that look alike are two items: each is marked, whichever of
// them the user answered.
TEST_F(BusyDays, ItemsThatLookAlikeAreMarkedEach) {
  std::vector<std::unique_ptr<Event>> items;
  for (int day : {2, 4}) {
    for (std::int32_t id : {1, 2}) {
      // The ids are 21, 22, 41 and 42; apart from them and bob's answer the two meetings of a day
      // are equal.
      std::unique_ptr<Event> e = record("meeting", 10 * day + id, ITEM_EVENT,
                                        kSunday + day * kDay + 9 * kHour, kHour, {kAlice, kBob});
      // On day 2 bob answered the first, on day 4 the second.
      if ((day == 2) == (id == 1)) setResponseStatus(e.get(), kBob, REPLY_ACCEPTED);
      items.push_back(std::move(e));
    }
  }
  store(std::move(items));
  const TimeRange week = theWeek();
  // Makes sure that all four were really stored. If two of them had been merged on the way, the
  // map below would prove nothing.
  std::unique_ptr<ItemList> stored = queryWeekFiles(db_, &week, nullptr, ITEM_ANY);
  ASSERT_EQ(evlistlen(stored.get()), 4);
  // Each day has one accepted and one unanswered meeting and must show 9. If lookalikes were taken
  // for one item, a day would lose its 8 when the accepted one stood for both, and trying both
  // orders catches that whichever is kept.
  EXPECT_EQ(flagsOf(GetHotDays(kBob, theWeek(), ITEM_ANY, 9)), "0090900");
}

TEST_F(StoredBusyDays, AwaitedAnswersOverAnyRange) {
  // A meeting for bob, not answered, 280 days after the range's start.
  const std::int32_t farStart = kSunday - 280 * kDay;
  // Added to the items that the fixture stored, which stay in place.
  store(listOf(record("far", 20, ITEM_EVENT, kSunday + 10 * kHour, kHour, {kCarol, kBob})));
  struct Case {
    const char* label;
    std::int32_t user;
    TimeRange range;
    int expected;
  };
  // The long range covers 281 days. What waits for bob there lies on days 271 (the meeting of 1
  // March) and 280 (the one added here), so a search that stopped after 256 days would answer 0.
  // The range "before anything" starts on 2 March and so misses the meeting of the 1st.
  const Case cases[] = {
      {"bob's week", kBob, theWeek(), 1},
      {"alice has answered all", kAlice, theWeek(), 0},
      {"carol's month", kCarol, theMonth(), 1},
      {"bob, before anything", kBob, span(kMarch + kDay, kSunday), 0},
      {"bob, only beyond day 256 of a long range", kBob, span(farStart, kSunday + kDay), 1},
      {"a user with nothing", 5, theMonth(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hasAwaitingReply(c.user, c.range), c.expected);
  }
}

// The remote road: the map as the server's reply carried it.
class RemoteBusyDays : public BusyDays {
 protected:
  RemoteBusyDays() {
    remote_ = newdbdom("");
    setdbdomname(remote_, "far");
    // The host is what makes the database remote: the fake's isRemoteDom is remoteByHost.
    setdbdomhost(remote_, "farhost:1");
  }
  dbdom* remote_ = nullptr;
};

TEST_F(RemoteBusyDays, TheServersMapIsTakenOnlyWhenItIsWhole) {
  // Keeps the arguments of the last call and counts the calls, so the checks after the loop see
  // both.
  struct Asked {
    dbdom* d = nullptr;
    int user = -9;
    TimeRange span;
    int kind = 0;
    int mode = 0;
    int calls = 0;
  } asked;
  RemoteAnswer<std::string> reply;
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  // Both variables are captured by reference, so each case can put its own answer into reply
  // without installing the fake again.
  calls.RemGetHotDays = [&](dbdom* d, int user, const TimeRange& range, int kind, int mode) {
    asked = Asked{d, user, range, kind, mode, asked.calls + 1};
    return reply;
  };
  FakeRemoteCalls fake(calls);
  // GetHotDays takes no database; it asks the current one, which has to be the remote one here.
  CurrentDomainScope scope(remote_);

  BusyDayMap sent;
  buildArray(theWeek(), &sent);
  sent.days[2] = 9;
  const std::string whole = busyDayMapToWire(sent);
  struct Case {
    const char* label;
    RemoteStatus status;
    std::string received;
    std::string days;
    bool logged;  // a malformed map is reported
  };
  // A failed call and a request to ask again are passed on without a log line about the map. An
  // answer that arrived but holds no whole map counts as failed and is logged as malformed,
  // whether it is empty, cut inside the start word, lacks the end mark or has no day.
  const Case cases[] = {
      {"a whole map", RemoteStatus::kAnswered, whole, "0090000", false},
      {"no answer", RemoteStatus::kFailed, "", "(failed)", false},
      {"ask again", RemoteStatus::kRetry, "", "(ask again)", false},
      {"an empty string", RemoteStatus::kAnswered, "", "(failed)", true},
      {"cut inside the start word", RemoteStatus::kAnswered, whole.substr(0, 3), "(failed)", true},
      {"cut before the end mark", RemoteStatus::kAnswered, whole.substr(0, whole.size() - 1),
       "(failed)", true},
      {"no day", RemoteStatus::kAnswered, whole.substr(0, 4) + bytes({0xFF}), "(failed)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reply = RemoteAnswer<std::string>{c.status, c.received};
    // A new capture for each case, so that a message logged by an earlier one is not found again.
    LogCapture log;
    FetchedBusyDays got = GetHotDays(kBob, theWeek(), ITEM_TODO, 9);
    EXPECT_EQ(flagsOf(got), c.days);
    if (got.fetched()) {
      EXPECT_EQ(got.map->start, static_cast<std::uint32_t>(kSunday));
    }
    EXPECT_EQ(log.text().find("malformed") != std::string::npos, c.logged) << log.text();
  }
  // Seven cases make seven calls: GetHotDays hands "ask again" to its caller and does not repeat
  // the call itself.
  EXPECT_EQ(asked.calls, 7);
  EXPECT_EQ(asked.d, remote_);
  EXPECT_EQ(asked.user, kBob);
  EXPECT_EQ(asked.span.start.seconds, kSunday);
  EXPECT_EQ(asked.span.end.seconds, kSunday + 7 * kDay);
  EXPECT_EQ(asked.kind, ITEM_TODO);
  EXPECT_EQ(asked.mode, 9);
}

TEST_F(RemoteBusyDays, AnAwaitedAnswerIsNeverGuessedFromAFailure) {
  BusyDayMap waiting;
  buildArray(theWeek(), &waiting);
  waiting.days[4] = BUSY_DAY_WAITING;
  BusyDayMap quiet;
  buildArray(theWeek(), &quiet);
  std::vector<RemoteAnswer<std::string>> replies;
  std::size_t next = 0;
  std::size_t asked = 0;
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  calls.RemGetHotDays = [&](dbdom*, int, const TimeRange&, int kind, int mode) {
    // The question needs nothing but the waiting mark, for items of every kind, and the request
    // must say just that.
    EXPECT_EQ(kind, ITEM_ANY);
    EXPECT_EQ(mode, BUSY_DAY_WAITING);
    ++asked;
    // When the list is used up the last answer is repeated, so a single retry entry stands for a
    // server that keeps asking to be called again.
    return next < replies.size() ? replies[next++] : replies.back();
  };
  FakeRemoteCalls fake(calls);
  CurrentDomainScope scope(remote_);
  const RemoteAnswer<std::string> retry{RemoteStatus::kRetry, ""};
  struct Case {
    const char* label;
    std::vector<RemoteAnswer<std::string>> replies;
    int expected;
    std::size_t calls;
  };
  // -1 stands for "not known" and must stay apart from 0, "nothing waits": a failure, a malformed
  // map and a server that keeps saying retry all give it. A retry is followed by another call, so
  // one retry and then a map take two calls; after five calls in a row it gives up.
  const Case cases[] = {
      {"a map with a waiting day", {{RemoteStatus::kAnswered, busyDayMapToWire(waiting)}}, 1, 1},
      {"a map without", {{RemoteStatus::kAnswered, busyDayMapToWire(quiet)}}, 0, 1},
      {"asked again once", {retry, {RemoteStatus::kAnswered, busyDayMapToWire(waiting)}}, 1, 2},
      {"no answer", {{RemoteStatus::kFailed, ""}}, -1, 1},
      {"a malformed map", {{RemoteStatus::kAnswered, bytes({1, 2, 3})}}, -1, 1},
      {"asked again and again", {retry}, -1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    replies = c.replies;
    next = 0;
    asked = 0;
    LogCapture log;
    EXPECT_EQ(hasAwaitingReply(kBob, theWeek()), c.expected);
    EXPECT_EQ(asked, c.calls);
  }
}

// The month view looks a date up at 06:00 of the day.
TEST_F(BusyDays, TheMonthViewReadsTheMapAtSixInTheMorning) {
  BusyDayMap map;
  buildArray(theMonth(), &map);
  map.days[0] = BUSY_DAY_WAITING;
  map.days[12] = BUSY_DAY_WAITING | BUSY_DAY_EVENT;
  map.days[13] = BUSY_DAY_EVENT;
  map.days[30] = BUSY_DAY_TODO;
  struct Case {
    const char* label;
    int year, month, day;  // DateTriple: day of month from 0
    int waits;             // dayHasItemsForUser
    int events;            // dayHasEvents
  };
  // Years count from 1900 and months from 0, so 124, 2, 12 is 13 March 2024 and reads days[12].
  // The to-do on 31 March answers 0 to both questions, since neither the waiting nor the event
  // flag is set there.
  const Case cases[] = {
      {"1 March", 124, 2, 0, 1, 0},   {"29 February, before the map", 124, 1, 28, 0, 0},
      {"13 March", 124, 2, 12, 1, 1}, {"14 March", 124, 2, 13, 0, 1},
      {"31 March", 124, 2, 30, 0, 0}, {"1 April, after the map", 124, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dayHasItemsForUser(kBob, c.year, c.month, c.day, &map), c.waits);
    EXPECT_EQ(dayHasEvents(kBob, c.year, c.month, c.day, &map), c.events);
  }
  // The cast picks the overload: a plain nullptr would fit the map and the item list alike.
  EXPECT_EQ(dayHasItemsForUser(kBob, 124, 2, 0, static_cast<const BusyDayMap*>(nullptr)), 0);
  EXPECT_EQ(dayHasEvents(kBob, 124, 2, 12, nullptr), 0);
}

// Map days are fixed steps of 86400 seconds from local midnight; 06:00 stays
// inside the right day after the clocks go forward (10 March 2024 in Los Angeles).
TEST(BusyDayMapZones, TheMonthViewFindsItsDayAcrossADaylightSavingChange) {
  // Without the zone files the Los Angeles rules could not be applied, and the test would not see
  // the change of the clocks.
  testing::RequireZoneFiles();
  testing::ScopedTz tz(testing::kLosAngeles);
  TimeRange month;
  month.start.seconds = DateToTime(124, 2, 0);
  month.end.seconds = DateToTime(124, 3, 0);
  BusyDayMap map;
  // Because of the lost hour this March is 30 days and 23 hours long; rounding up still gives 31
  // days.
  ASSERT_EQ(buildArray(month, &map), 31);
  // Day 10 is 11 March, the first day after the change. Its step begins 10 * 86400 seconds after
  // the first midnight, which is now 01:00 by the clock. Midnight of the 11th would thus still
  // fall into day 9, while 06:00 lies five hours inside day 10.
  map.days[10] = BUSY_DAY_WAITING;
  EXPECT_EQ(dayHasItemsForUser(kBob, 124, 2, 9, &map), 0);
  EXPECT_EQ(dayHasItemsForUser(kBob, 124, 2, 10, &map), 1);
  EXPECT_EQ(dayHasItemsForUser(kBob, 124, 2, 11, &map), 0);
}

// Against a server older than protocol 1.2 the month view tests its shown items.
TEST_F(BusyDays, WithoutAMapTheShownItemsTellWhetherADayWaits) {
  const std::int32_t day = Utc(2024, 3, 13);  // 124, 2, 12
  struct Case {
    const char* label;
    std::function<std::unique_ptr<Event>()> item;
    int expected;
  };
  const auto meeting = [&](std::int32_t at) {
    return record("meeting", 1, ITEM_EVENT, at, kHour, {kAlice, kBob});
  };
  // The items are judged by the same rules as the marks of a map: an answer ends the waiting, an
  // unseen note restores it unless the user is uninterested, and a to-do counts up to the day he
  // completed it. The to-do runs from the day before to the end of the day asked for, so
  // completion at noon of the day before closes it, while completion at noon of the day itself
  // leaves it open.
  const Case cases[] = {
      {"a meeting he has not answered", [&] { return meeting(day + 10 * kHour); }, 1},
      {"one he accepted",
       [&] {
         auto e = meeting(day + 10 * kHour);
         setResponseStatus(e.get(), kBob, REPLY_ACCEPTED);
         return e;
       },
       0},
      {"one he accepted, with an unseen note for him",
       [&] {
         auto e = meeting(day + 10 * kHour);
         setResponseStatus(e.get(), kBob, REPLY_ACCEPTED);
         e->popups.push_back(noteFor({kBob}));
         return e;
       },
       1},
      {"one he is uninterested in, with an unseen note for him",
       [&] {
         auto e = meeting(day + 10 * kHour);
         setResponseStatus(e.get(), kBob, REPLY_UNINTERESTED);
         e->popups.push_back(noteFor({kBob}));
         return e;
       },
       0},
      {"a meeting on the next day", [&] { return meeting(day + kDay + 10 * kHour); }, 0},
      {"a to-do he completed the day before",
       [&] {
         auto e = record("todo", 2, ITEM_TODO, day - kDay, 2 * kDay, {kBob, kCarol});
         e->completions.push_back({kBob, {day - 12 * kHour, 0, 0}});
         return e;
       },
       0},
      {"a to-do he completed later that day",
       [&] {
         auto e = record("todo", 2, ITEM_TODO, day - kDay, 2 * kDay, {kBob, kCarol});
         e->completions.push_back({kBob, {day + 12 * kHour, 0, 0}});
         return e;
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ItemList shown;
    // The list takes over the item and is built anew for each case, so exactly one item decides
    // the answer.
    shown.append(c.item());
    EXPECT_EQ(dayHasItemsForUser(kBob, 124, 2, 12, &shown), c.expected);
  }
  // No list counts as nothing shown and gives 0; the cast again chooses between the two overloads.
  EXPECT_EQ(dayHasItemsForUser(kBob, 124, 2, 12, static_cast<ItemList*>(nullptr)), 0);
}

}  // namespace
}  // namespace tallro
