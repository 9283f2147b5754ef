/*
 * Checks the cache of query answers kept on a database record: put stores an answer under its
 * users, span, kind and stamp, FindSlot picks a slot that can answer a query, and FromCache hands
 * out that slot's list or a filtered copy made by DeriveSlot. The tests share the record d_ and
 * watch its slots, which stay sorted, so a slot's place depends on what was stored after it.
 * Changes then either drop the slots they overlap or are worked into the lists, where the stamps
 * before and after the change decide which slots survive. Tests that need exact places first set
 * the slot count or clear the slots.
 */
#include "protocol/query_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "runtime/hooks.h"
#include "store/database_domains.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"

namespace tallro::wire {
namespace {

using testing::setOf;
using testing::titlesOf;
using Titles = std::vector<std::string>;

// All times in these tests are offsets from this fixed second, so no result depends on the clock.
// The largest offset used is ten days, 864000, and the sum still fits the signed 32 bits of the
// time fields.
constexpr std::int32_t kBase = 1700000000;
constexpr int kDay = 86400;

// Spans are half-open: the second at the end is no longer inside. spanOf(0, kDay) and spanOf(kDay,
// 2 * kDay) touch without overlapping, and many cases below turn on that one second. Equal
// arguments give an instant.
TimeRange spanOf(int from, int to) {
  TimeRange span;
  span.start.seconds = kBase + from;
  span.end.seconds = kBase + to;
  return span;
}

// The item of that title: its number goes with the title, as a stored item's
// goes with it into every list that holds it.
std::unique_ptr<Event> item(const std::string& title, int type, int from, int to,
                            const UserSet& users) {
  std::unique_ptr<Event> e = evnew();
  // The mask keeps the hash within 0 to 8388607, so the number is never negative. Two calls with
  // the same title give the same number, which lets a test build a second item that counts as the
  // stored one when it is removed.
  e->id = static_cast<std::int32_t>(std::hash<std::string>{}(title)&0x7fffffu);
  e->title = title;
  e->type = static_cast<std::uint16_t>(type);
  e->start.seconds = kBase + from;
  e->end.seconds = kBase + to;
  e->invitees = users;
  return e;
}

// The items are move-only pointers, so each is moved into the list, which then owns it. The fold
// over the comma runs from left to right, so the list has the order of the arguments.
template <class... Items>
std::unique_ptr<ItemList> listOf(Items... items) {
  auto list = std::make_unique<ItemList>();
  (list->append(std::move(items)), ...);
  return list;
}

// A week of three users' items: kinds, users and days apart.
std::unique_ptr<ItemList> week() {
  // The list is not sorted: night-2 starts at kDay - 60, before both Tuesday items, yet stands
  // last. That shows whether a result follows the source's order or the start times. It also runs
  // 60 seconds into Tuesday, so it belongs to both days.
  return listOf(item("mon-1", ITEM_EVENT, 0, 3600, setOf({1})),
                item("mon-2-todo", ITEM_TODO, 100, 3700, setOf({2})),
                item("tue-1-2", ITEM_EVENT, kDay, kDay + 3600, setOf({1, 2})),
                item("tue-3", ITEM_EVENT, kDay + 100, kDay + 200, setOf({3})),
                item("wed-1-todo", ITEM_TODO, 2 * kDay, 2 * kDay + 60, setOf({1})),
                item("night-2", ITEM_EVENT, kDay - 60, kDay + 60, setOf({2})));
}

// Each test gets a new record with the cache switched on but not yet made; the slots come into
// being on the first lookup or store.
class QueryCacheTest : public ::testing::Test {
 protected:
  QueryCacheTest() {
    d_ = newdbdom("");
    setdbdomhost(d_, "far");
    setquerycachesize(d_, getQueryCacheSlots());
  }

  // This goes through queryCache without a check, so a test may call it only after a lookup, a
  // store or CreateWithCache has made the slots.
  std::vector<QuerySlot>& slots() { return d_->queryCache->slots; }

  // The list passes to the cache, so a test that wants to look at it afterwards must take it from
  // a slot.
  void put(std::unique_ptr<ItemList> list, const UserSet& users, const TimeRange& span, int kind,
           std::uint32_t stamp) {
    StoreInCache(d_, std::move(list), users, span, kind, stamp);
  }

  // One line per slot: "-" when free, else the titles, stamp and origin.
  std::vector<std::string> picture() {
    // Every title is followed by a comma, so a slot with one item reads "a, @9" and one with an
    // empty derived list reads " @5 derived". The stamp is printed as a signed number, which turns
    // NO_CACHE_STAMP into -2147483648.
    std::vector<std::string> out;
    for (const QuerySlot& slot : slots()) {
      if (slot.list == nullptr) {
        out.push_back("-");
        continue;
      }
      std::string line;
      for (const std::string& title : titlesOf(slot.list.get())) line += title + ",";
      line += " @" + std::to_string(static_cast<std::int32_t>(slot.stamp));
      if (slot.derived) line += " derived";
      out.push_back(line);
    }
    return out;
  }

  testing::ScopedDomains domains_;
  dbdom* d_ = nullptr;
};

TEST_F(QueryCacheTest, TheCacheIsMadeOnFirstUseOnlyWhileItIsOn) {
  // The hook is in place only after the fixture has set its size, so the record is given a size
  // again below before any slots are made.
  testing::ScopedHooks hooks([] {
    ProgramHooks h;
    h.getQueryCacheSlots = [] { return 3; };
    return h;
  }());
  // While the cache is off, a lookup finds nothing and a store keeps nothing, and neither of them
  // makes the slots.
  setquerycachesize(d_, 0);
  EXPECT_EQ(FindSlot(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY), nullptr);
  put(week(), setOf({1}), spanOf(0, kDay), ITEM_ANY, 5);
  EXPECT_EQ(d_->queryCache, nullptr);
  EXPECT_FALSE(querycacheon(d_));

  // On: the first use makes as many slots as the program asks for.
  setquerycachesize(d_, 1);
  EXPECT_EQ(FindSlot(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY), nullptr);
  ASSERT_NE(d_->queryCache, nullptr);
  // The 1 passed to setquerycachesize only switches the cache on. The size is the hook's 3, and
  // querySlotCount, which held 1 until then, follows it.
  EXPECT_EQ(slots().size(), 3u);
  EXPECT_EQ(d_->querySlotCount, 3);
  for (const QuerySlot& slot : slots()) {
    EXPECT_EQ(slot.list, nullptr);
    EXPECT_EQ(slot.stamp, NO_CACHE_STAMP);
    EXPECT_EQ(slot.kind, ITEM_ANY);
    EXPECT_EQ(slot.derived, 0);
    EXPECT_TRUE(IsUnsetTimeRange(&slot.span));
  }

  // A size of 0 takes away slots that already exist and switches the cache off, whereas
  // ClearWithCache leaves both the slots and the switch.
  CreateWithCache(d_, 0);
  EXPECT_EQ(d_->queryCache, nullptr);
  EXPECT_FALSE(querycacheon(d_));
}

// Which slot a query is answered from: an equal key first, else one that
// covers it; never the last slot.
TEST_F(QueryCacheTest, QueriesAreAnsweredFromEqualOrCoveringSlots) {
  const UserSet three = setOf({1, 2, 3});
  struct Case {
    const char* label;
    int slotKind;
    UserSet users;
    TimeRange span;
    int kind;
    bool found;
  };
  // A slot covers a query when its kind is the same or ITEM_ANY, its users include all those asked
  // for and its span holds the whole query span. The empty user set is part of any set, so it is
  // found. A query ending at 7 * kDay still fits, and one ending a second later does not.
  const Case cases[] = {
      {"the same key", ITEM_ANY, three, spanOf(0, 7 * kDay), ITEM_ANY, true},
      {"one kind inside any kind", ITEM_ANY, three, spanOf(0, 7 * kDay), ITEM_TODO, true},
      {"any kind inside one kind", ITEM_EVENT, three, spanOf(0, 7 * kDay), ITEM_ANY, false},
      {"another kind", ITEM_EVENT, three, spanOf(0, 7 * kDay), ITEM_TODO, false},
      {"a subset of the users", ITEM_ANY, setOf({2}), spanOf(0, 7 * kDay), ITEM_ANY, true},
      {"no users at all", ITEM_ANY, UserSet{}, spanOf(0, kDay), ITEM_ANY, true},
      {"a user more", ITEM_ANY, setOf({2, 4}), spanOf(0, 7 * kDay), ITEM_ANY, false},
      {"ending at the slot's end", ITEM_ANY, three, spanOf(6 * kDay, 7 * kDay), ITEM_ANY, true},
      {"starting at the slot's start", ITEM_ANY, three, spanOf(0, kDay), ITEM_ANY, true},
      {"ending a second later", ITEM_ANY, three, spanOf(6 * kDay, 7 * kDay + 1), ITEM_ANY, false},
      {"starting a second earlier", ITEM_ANY, three, spanOf(-1, kDay), ITEM_ANY, false},
      {"wholly after", ITEM_ANY, three, spanOf(7 * kDay, 8 * kDay), ITEM_ANY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The clearing frees the answer of the case before, so this case's answer lands in the first
    // slot and is the only one that can be found. In the first round there is no cache yet, and
    // the store makes it.
    wire::ClearWithCache(d_);
    put(week(), three, spanOf(0, 7 * kDay), c.slotKind, 10);
    ASSERT_NE(d_->queryCache, nullptr);
    QuerySlot* slot = FindSlot(d_, c.users, c.span, c.kind);
    EXPECT_EQ(slot != nullptr, c.found);
    if (slot != nullptr) {
      EXPECT_EQ(slot, &slots().front());
    }
  }
}

TEST_F(QueryCacheTest, AnEqualKeyIsPreferredAndItsOwnListHandedOut) {
  put(week(), setOf({1, 2, 3}), spanOf(0, 7 * kDay), ITEM_ANY, 20);
  put(listOf(item("only", ITEM_EVENT, 10, 20, setOf({1}))), setOf({1}), spanOf(0, kDay), ITEM_ANY,
      10);
  // The wide answer with stamp 20 stands in slot 0 and covers the query too, so taking the first
  // match would return it. The equal key in slot 1 has to win, because its list can be handed out
  // without making a copy.
  QuerySlot* slot = FindSlot(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot, &slots()[1]);  // after the wider answer with the higher stamp
  const ItemList* kept = slot->list.get();
  EXPECT_EQ(FromCache(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY, slot), kept);
  EXPECT_EQ(titlesOf(kept), Titles{"only"});
}

TEST_F(QueryCacheTest, TheLastSlotIsNeverAnsweredFrom) {
  // With two slots, the answer with stamp 5 sorts behind the one with 9 and so stands last. In a
  // full cache the last slot is the one given up for the next answer, so deriving from it would
  // overwrite the source. Its equal key therefore does not make it findable.
  CreateWithCache(d_, 2);
  put(listOf(item("a", ITEM_EVENT, 0, 10, setOf({1}))), setOf({1}), spanOf(0, kDay), ITEM_ANY, 9);
  put(listOf(item("b", ITEM_EVENT, 0, 10, setOf({2}))), setOf({2}), spanOf(0, kDay), ITEM_ANY, 5);
  EXPECT_EQ(picture(), (Titles{"a, @9", "b, @5"}));
  EXPECT_NE(FindSlot(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY), nullptr);
  EXPECT_EQ(FindSlot(d_, setOf({2}), spanOf(0, kDay), ITEM_ANY), nullptr);
}

// Overlapping keys and spans: spans that only touch do not overlap.
TEST_F(QueryCacheTest, DroppingTakesOnlyOverlappingSlots) {
  struct Case {
    const char* label;
    int slotKind;
    UserSet users;
    TimeRange span;
    int kind;
    bool dropped;
  };
  const UserSet two = setOf({1, 2});
  // Dropping asks for an overlap where finding asks for full cover. One shared user is enough, and
  // ITEM_ANY on either side matches every kind. A query for users 2 and 5 thus drops the slot of
  // users 1 and 2, although that slot could not answer it.
  const Case cases[] = {
      {"the same key", ITEM_EVENT, two, spanOf(100, 200), ITEM_EVENT, true},
      {"any kind asked", ITEM_EVENT, two, spanOf(100, 200), ITEM_ANY, true},
      {"any kind kept", ITEM_ANY, two, spanOf(100, 200), ITEM_TODO, true},
      {"another kind", ITEM_EVENT, two, spanOf(100, 200), ITEM_TODO, false},
      {"one shared user", ITEM_EVENT, setOf({2, 5}), spanOf(100, 200), ITEM_EVENT, true},
      {"no shared user", ITEM_EVENT, setOf({3}), spanOf(100, 200), ITEM_EVENT, false},
      {"touching at the end", ITEM_EVENT, two, spanOf(200, 300), ITEM_EVENT, false},
      {"touching at the start", ITEM_EVENT, two, spanOf(0, 100), ITEM_EVENT, false},
      {"a second inside at the end", ITEM_EVENT, two, spanOf(199, 300), ITEM_EVENT, true},
      {"a second inside at the start", ITEM_EVENT, two, spanOf(0, 101), ITEM_EVENT, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wire::ClearWithCache(d_);
    put(week(), two, spanOf(100, 200), c.slotKind, 3);
    DropSlotsForKey(d_, c.users, c.span, c.kind);
    EXPECT_EQ(slots().front().list == nullptr, c.dropped);

    // By span alone, kinds and users do not matter.
    wire::ClearWithCache(d_);
    put(week(), two, spanOf(100, 200), c.slotKind, 3);
    DropSlotsOverlappingSpan(d_, c.span);
    // The expected result is worked out from the slot's span of 100 to 200. For 199 to 300, 199 <
    // 200 and 300 > 100 hold, so the slot goes; for 200 to 300 the first comparison fails and it
    // stays.
    const bool spanOverlaps =
        c.span.start.seconds < kBase + 200 && c.span.end.seconds > kBase + 100;
    EXPECT_EQ(slots().front().list == nullptr, spanOverlaps);
  }
}

// A query for one instant overlaps a slot whose span holds that instant, its
// first second included: a fresh answer for it must not leave the slot behind.
TEST_F(QueryCacheTest, AnInstantOverlapsTheSpansThatHoldIt) {
  struct Case {
    const char* label;
    std::int32_t at;  // seconds after kBase
    bool dropped;
  };
  // An instant has its start equal to its end, so the usual comparison would miss the slot's first
  // second: at 100, the end 100 is not greater than the start 100. It must count as inside there,
  // while 99 and 200 are outside as for any other span.
  const Case cases[] = {
      {"at the start", 100, true},
      {"inside", 150, true},
      {"at the end", 200, false},
      {"before", 99, false},
  };
  const UserSet two = setOf({1, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TimeRange instant = spanOf(c.at, c.at);
    wire::ClearWithCache(d_);
    put(week(), two, spanOf(100, 200), ITEM_EVENT, 3);
    DropSlotsOverlappingSpan(d_, instant);
    EXPECT_EQ(slots().front().list == nullptr, c.dropped);
    wire::ClearWithCache(d_);
    put(week(), two, spanOf(100, 200), ITEM_EVENT, 3);
    DropSlotsForKey(d_, two, instant, ITEM_EVENT);
    EXPECT_EQ(slots().front().list == nullptr, c.dropped);
    // And the other way round: a slot for the instant, a change over the span.
    wire::ClearWithCache(d_);
    put(week(), two, instant, ITEM_EVENT, 3);
    DropSlotsOverlappingSpan(d_, spanOf(100, 200));
    EXPECT_EQ(slots().front().list == nullptr, c.dropped);
  }
}

TEST_F(QueryCacheTest, DroppedSlotsMoveBehindTheKeptOnes) {
  struct Case {
    const char* label;
    std::function<void()> drop;
  };
  // The span reaches one second into the second day, so the slots with stamps 30 and 20 are
  // dropped and only the one with 10 is left. It has to move from place 2 to the front, so that
  // the free slots lie together at the end.
  const Case cases[] = {
      {"by span", [&] { DropSlotsOverlappingSpan(d_, spanOf(0, kDay + 1)); }},
      {"by key", [&] { DropSlotsForKey(d_, setOf({1}), spanOf(0, kDay + 1), ITEM_EVENT); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wire::ClearWithCache(d_);
    put(week(), setOf({1}), spanOf(0, kDay), ITEM_ANY, 30);
    put(week(), setOf({1}), spanOf(kDay, 2 * kDay), ITEM_ANY, 20);
    put(week(), setOf({1}), spanOf(2 * kDay, 3 * kDay), ITEM_ANY, 10);
    c.drop();
    ASSERT_NE(slots()[0].list, nullptr);
    EXPECT_EQ(slots()[0].stamp, 10u);
    for (std::size_t i = 1; i < slots().size(); ++i) EXPECT_EQ(slots()[i].list, nullptr);
  }
}

TEST_F(QueryCacheTest, SlotsKeepTheirOrderAndTheLastOneIsGivenUp) {
  CreateWithCache(d_, 4);
  const UserSet one = setOf({1});
  put(listOf(item("s5", ITEM_EVENT, 0, 10, one)), one, spanOf(0, kDay), ITEM_ANY, 5);
  put(listOf(item("unset", ITEM_EVENT, 0, 10, one)), one, spanOf(kDay, 2 * kDay), ITEM_ANY,
      NO_CACHE_STAMP);
  put(listOf(item("s9", ITEM_EVENT, 0, 10, one)), one, spanOf(2 * kDay, 3 * kDay), ITEM_ANY, 9);
  // The answers were stored in the order 5, unset, 9 and come out by falling stamp. NO_CACHE_STAMP
  // ranks below every real stamp here, although as an unsigned number it would be the largest.
  EXPECT_EQ(picture(), (Titles{"s9, @9", "s5, @5", "unset, @-2147483648", "-"}));

  // A derived answer goes behind every answer from the server.
  ASSERT_NE(DeriveSlot(d_, one, spanOf(0, 100), ITEM_ANY, &slots()[1]), nullptr);
  EXPECT_EQ(picture(), (Titles{"s9, @9", "s5, @5", "unset, @-2147483648", "s5, @5 derived"}));

  // Full: a new answer gives up the last slot, whatever it held.
  put(listOf(item("s7", ITEM_EVENT, 0, 10, one)), one, spanOf(3 * kDay, 4 * kDay), ITEM_ANY, 7);
  // The derived answer was last and is lost. The new one does not stay in that place but is sorted
  // in by its stamp, 7, between 9 and 5.
  EXPECT_EQ(picture(), (Titles{"s9, @9", "s7, @7", "s5, @5", "unset, @-2147483648"}));
  put(listOf(item("s1", ITEM_EVENT, 0, 10, one)), one, spanOf(4 * kDay, 5 * kDay), ITEM_ANY, 1);
  // Stamp 1 is older than the rest, yet the answer is stored: the unset one in the last slot goes,
  // and the new answer takes that place itself.
  EXPECT_EQ(picture(), (Titles{"s9, @9", "s7, @7", "s5, @5", "s1, @1"}));

  // An empty derived answer goes behind the non-empty derived ones.
  wire::ClearWithCache(d_);
  put(listOf(item("s5", ITEM_EVENT, 0, 10, one)), one, spanOf(0, kDay), ITEM_ANY, 5);
  // The item runs from 0 to 10, so the span from 500 to 600 leaves nothing of it, and the to-do
  // query after this one leaves nothing of an event. Only the third derivation holds the item, and
  // it must pass both empty ones although it was made last.
  ASSERT_NE(DeriveSlot(d_, one, spanOf(500, 600), ITEM_ANY, &slots()[0]), nullptr);
  ASSERT_NE(DeriveSlot(d_, one, spanOf(0, 100), ITEM_TODO, &slots()[0]), nullptr);
  ASSERT_NE(DeriveSlot(d_, one, spanOf(0, 100), ITEM_EVENT, &slots()[0]), nullptr);
  EXPECT_EQ(picture(), (Titles{"s5, @5", "s5, @5 derived", " @5 derived", " @5 derived"}));
}

// A caller may pass the key of the very slot that is given up for the answer.
TEST_F(QueryCacheTest, AKeyTakenFromTheSlotGivenUpStillKeysTheNewAnswer) {
  CreateWithCache(d_, 2);
  const UserSet one = setOf({1});
  put(listOf(item("a", ITEM_EVENT, 0, 10, one)), one, spanOf(0, 7 * kDay), ITEM_ANY, 9);
  put(listOf(item("b", ITEM_EVENT, 0, 10, setOf({1, 2}))), setOf({1, 2}), spanOf(0, kDay), ITEM_ANY,
      5);
  QuerySlot& last = slots().back();
  // Both key arguments refer into the slot that this store empties and fills again. If the slot
  // were cleared before its key was copied, the new answer would be kept under no users and no
  // span. Stamp 6 sorts behind 9, so the answer ends up in the same last slot.
  put(listOf(item("c", ITEM_EVENT, 0, 10, setOf({1, 2}))), last.users, last.span, ITEM_ANY, 6);
  const QuerySlot& stored = slots().back();
  EXPECT_EQ(titlesOf(stored.list.get()), Titles{"c"});
  EXPECT_EQ(testing::membersOf(stored.users), (std::vector<int>{1, 2}));
  EXPECT_EQ(stored.span.end.seconds, kBase + kDay);

  QuerySlot& again = slots().back();
  // The same holds for a derivation. The source is keyed by user 1 only and so does not cover
  // users 1 and 2, yet DeriveSlot still works from it: looking for a covering slot is left to
  // FindSlot.
  ASSERT_NE(DeriveSlot(d_, again.users, again.span, ITEM_EVENT, &slots().front()), nullptr);
  EXPECT_EQ(testing::membersOf(slots().back().users), (std::vector<int>{1, 2}));
  EXPECT_EQ(slots().back().span.end.seconds, kBase + kDay);
}

TEST_F(QueryCacheTest, AnEmptyAnswerIsNeverStored) {
  // A list without items and no list at all are treated alike: the query stays unanswered and will
  // be asked again. Only a derivation may leave an empty answer in a slot.
  put(std::make_unique<ItemList>(), setOf({1}), spanOf(0, kDay), ITEM_ANY, 5);
  put(nullptr, setOf({1}), spanOf(0, kDay), ITEM_ANY, 5);
  EXPECT_EQ(FindSlot(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY), nullptr);
  for (const QuerySlot& slot : slots()) EXPECT_EQ(slot.list, nullptr);
}

// A derived answer holds deep copies of the source's items of the query's
// kind, users and span, in the source's order.
TEST_F(QueryCacheTest, DerivedAnswersHoldCopiesOfTheMatchingItemsInOrder) {
  const UserSet three = setOf({1, 2, 3});
  struct Case {
    const char* label;
    UserSet users;
    TimeRange span;
    int kind;
    Titles expected;
  };
  // An item matches if its span overlaps the query's, not only if it lies inside. night-2 counts
  // for Tuesday by its last 60 seconds, while tue-1-2, which starts at kDay, is not part of the
  // first day. A derivation that matches nothing still returns a list, an empty one, not null.
  const Case cases[] = {
      {"one user, one day", setOf({1}), spanOf(0, kDay), ITEM_ANY, {"mon-1"}},
      {"one user, the week",
       setOf({1}),
       spanOf(0, 7 * kDay),
       ITEM_ANY,
       {"mon-1", "tue-1-2", "wed-1-todo"}},
      {"to-dos only", three, spanOf(0, 7 * kDay), ITEM_TODO, {"mon-2-todo", "wed-1-todo"}},
      {"events of user 2 on Tuesday",
       setOf({2}),
       spanOf(kDay, 2 * kDay),
       ITEM_EVENT,
       {"tue-1-2", "night-2"}},
      {"a span that only touches an item", setOf({3}), spanOf(kDay + 200, 2 * kDay), ITEM_ANY, {}},
      {"the same users and span",
       three,
       spanOf(0, 7 * kDay),
       ITEM_ANY,
       {"mon-1", "mon-2-todo", "tue-1-2", "tue-3", "wed-1-todo", "night-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wire::ClearWithCache(d_);
    put(week(), three, spanOf(0, 7 * kDay), ITEM_ANY, 42);
    QuerySlot* source = &slots().front();
    const ItemList* sourceList = source->list.get();
    const ItemList* derived = DeriveSlot(d_, c.users, c.span, c.kind, source);
    ASSERT_NE(derived, nullptr);
    EXPECT_EQ(titlesOf(derived), c.expected);
    EXPECT_EQ(titlesOf(sourceList).size(), 6u);
    // No node of the derived list may be a node of the source, as each list frees its own items.
    for (const Event* e = derived->first(); e != nullptr; e = derived->next(e)) {
      for (const Event* s = sourceList->first(); s != nullptr; s = sourceList->next(s)) {
        EXPECT_NE(e, s);
      }
    }
    // The derived answer stands behind its source and takes over the source's stamp, 42, because
    // it is only as fresh as the answer it was made from. Its key is the query's own, which lets
    // the next equal query find it.
    const QuerySlot& slot = slots()[1];
    EXPECT_EQ(slot.list.get(), derived);
    EXPECT_EQ(slot.derived, 1);
    EXPECT_EQ(slot.stamp, 42u);
    EXPECT_EQ(slot.kind, c.kind);
    EXPECT_FALSE(diffbits(&slot.users, &c.users));
    EXPECT_FALSE(TimeRangesDiffer(&slot.span, &c.span));
  }
}

TEST_F(QueryCacheTest, ACoveredQueryIsDerivedOnceAndThenFoundByItsKey) {
  put(week(), setOf({1, 2, 3}), spanOf(0, 7 * kDay), ITEM_ANY, 42);
  QuerySlot* slot = FindSlot(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY);
  ASSERT_NE(slot, nullptr);
  const ItemList* derived = FromCache(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY, slot);
  ASSERT_NE(derived, nullptr);
  EXPECT_EQ(titlesOf(derived), Titles{"mon-1"});
  // The slot has to be looked up again, since a slot pointer names a place and storing the derived
  // answer may reorder the places. This time the equal key wins over the wide one, and FromCache
  // returns the same list instead of making another.
  slot = FindSlot(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->derived, 1);
  EXPECT_EQ(FromCache(d_, setOf({1}), spanOf(0, kDay), ITEM_ANY, slot), derived);
}

TEST_F(QueryCacheTest, DerivingFromTheLastSlotOrAnEmptyListIsRefused) {
  CreateWithCache(d_, 3);
  const UserSet one = setOf({1});
  put(listOf(item("a", ITEM_EVENT, 0, 10, one)), one, spanOf(0, kDay), ITEM_ANY, 5);
  // An empty derived answer, then a derivation from it.
  ASSERT_NE(DeriveSlot(d_, one, spanOf(500, 600), ITEM_ANY, &slots()[0]), nullptr);
  EXPECT_EQ(picture(), (Titles{"a, @5", " @5 derived", "-"}));
  // The refused sources are, in turn, a slot whose list is empty, no slot and a free slot. Each
  // gives null, and no slot changes.
  EXPECT_EQ(DeriveSlot(d_, one, spanOf(500, 550), ITEM_ANY, &slots()[1]), nullptr);
  EXPECT_EQ(DeriveSlot(d_, one, spanOf(0, 5), ITEM_ANY, nullptr), nullptr);
  EXPECT_EQ(DeriveSlot(d_, one, spanOf(0, 5), ITEM_ANY, &slots()[2]), nullptr);  // free

  put(listOf(item("b", ITEM_EVENT, 0, 10, one)), one, spanOf(0, 2 * kDay), ITEM_ANY, 3);
  EXPECT_EQ(picture(), (Titles{"a, @5", "b, @3", " @5 derived"}));
  put(listOf(item("c", ITEM_EVENT, 0, 10, one)), one, spanOf(0, 3 * kDay), ITEM_ANY, 1);
  EXPECT_EQ(picture(), (Titles{"a, @5", "b, @3", "c, @1"}));
  // The item in the last slot would match the query, so only the slot's place is the reason for
  // the refusal. The picture afterwards shows that nothing was given up for the failed attempt.
  EXPECT_EQ(DeriveSlot(d_, one, spanOf(0, 100), ITEM_ANY, &slots()[2]), nullptr);
  EXPECT_EQ(picture(), (Titles{"a, @5", "b, @3", "c, @1"}));
}

// A change made by the client itself: the slots follow one added or removed
// item, and anything more clears them.
TEST_F(QueryCacheTest, ListChangesOfNoneOneOrTwoItems) {
  const UserSet one = setOf({1});
  auto added = [&](int n) {
    auto list = std::make_unique<ItemList>();
    for (int i = 0; i < n; ++i) {
      list->append(item("new" + std::to_string(i), ITEM_EVENT, 50, 60, one));
    }
    return list;
  };
  // These are new items equal to the stored ones, number included, as item() takes the number from
  // the title. The removal has to find them by their values, because the pointers differ.
  auto removedA = [&](int n) {
    auto list = std::make_unique<ItemList>();
    if (n >= 1) list->append(item("a", ITEM_EVENT, 0, 10, one));
    if (n >= 2) list->append(item("b", ITEM_EVENT, 100, 110, one));
    return list;
  };
  struct Case {
    const char* label;
    int added;
    int removed;
    std::int32_t after;
    Titles expected;
  };
  // The slot holds stamp 5, which is also the stamp before the change. An empty change leaves it
  // at 5 even though the new stamp is 7. A single addition or removal moves it to 7, and new0 at
  // 50 goes between a at 0 and b at 100. A replacement is followed only when both stamps are
  // equal; otherwise the slot is freed, as it is for two items on either side.
  const Case cases[] = {
      {"nothing", 0, 0, 7, {"a,b, @5", "-"}},
      {"one added", 1, 0, 7, {"a,new0,b, @7", "-"}},
      {"one removed", 0, 1, 7, {"b, @7", "-"}},
      {"one replaced, stamps differing", 1, 1, 7, {"-", "-"}},
      {"one replaced, stamps equal", 1, 1, 5, {"new0,b, @5", "-"}},
      {"two added", 2, 0, 7, {"-", "-"}},
      {"two removed", 0, 2, 7, {"-", "-"}},
      {"two added, one removed", 2, 1, 7, {"-", "-"}},
  };
  CreateWithCache(d_, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wire::ClearWithCache(d_);
    put(listOf(item("a", ITEM_EVENT, 0, 10, one), item("b", ITEM_EVENT, 100, 110, one)), one,
        spanOf(0, kDay), ITEM_ANY, 5);
    auto add = added(c.added);
    auto remove = removedA(c.removed);
    UpdateCacheForListChange(d_, add.get(), remove.get(), 5, c.after);
    EXPECT_EQ(picture(), c.expected);
  }
  // Absent lists are no change.
  wire::ClearWithCache(d_);
  put(listOf(item("a", ITEM_EVENT, 0, 10, one)), one, spanOf(0, kDay), ITEM_ANY, 5);
  UpdateCacheForListChange(d_, nullptr, nullptr, 4, 9);
  EXPECT_EQ(picture(), (Titles{"a, @5", "-"}));
}

// A slot whose stamp is not the one before the change missed a change: one
// newer than it (an answer from after a change by someone else) and one older
// (an answer from before a change it never saw) are both freed.
TEST_F(QueryCacheTest, ASlotThatMissedAChangeIsFreedAndTheOthersTakeTheNewStamp) {
  const UserSet one = setOf({1});
  put(listOf(item("other", ITEM_EVENT, 0, 10, one)), one, spanOf(0, kDay), ITEM_ANY, 25);
  put(listOf(item("older", ITEM_EVENT, 3 * kDay, 3 * kDay + 10, one)), one,
      spanOf(3 * kDay, 4 * kDay), ITEM_ANY, 15);
  put(listOf(item("current", ITEM_EVENT, kDay, kDay + 10, one)), one, spanOf(kDay, 2 * kDay),
      ITEM_ANY, 20);
  put(listOf(item("far", ITEM_EVENT, 5 * kDay, 5 * kDay + 10, one)), one,
      spanOf(5 * kDay, 6 * kDay), ITEM_ANY, 20);
  auto added = item("added", ITEM_EVENT, kDay + 5, kDay + 6, one);
  // The stamp before the change is 20, so the slots with 25 and 15 are freed. The new item lies on
  // the second day and enters only the list of that day, while the slot of the sixth day just
  // takes stamp 30, having missed nothing.
  UpdateCacheForChange(d_, added.get(), nullptr, 20, 30);
  const Titles expected = {"current,added, @30", "far, @30", "-", "-", "-", "-", "-", "-"};
  EXPECT_EQ(picture(), expected);
}

TEST_F(QueryCacheTest, AReplacementWithDifferingStampsLeavesEverySlotFree) {
  const UserSet one = setOf({1});
  put(week(), setOf({1, 2, 3}), spanOf(0, 7 * kDay), ITEM_ANY, 10);
  put(listOf(item("x", ITEM_EVENT, 0, 10, one)), one, spanOf(8 * kDay, 9 * kDay), ITEM_ANY, 10);
  auto before = item("mon-1", ITEM_EVENT, 0, 3600, one);
  auto after = item("mon-1 moved", ITEM_EVENT, 60, 3600, one);
  // The second slot covers a day that neither form of the item touches, and it is freed as well:
  // when the stamps differ, a replacement spares no slot.
  UpdateCacheForChange(d_, after.get(), before.get(), 10, 11);
  for (const QuerySlot& slot : slots()) EXPECT_EQ(slot.list, nullptr);
}

TEST_F(QueryCacheTest, ARemovalLeavesEverySlotThatHeldTheItemAndStampsThemAll) {
  const UserSet three = setOf({1, 2, 3});
  // All four slots hold the full week whatever their key says, which shows that the key alone
  // decides whether a list is searched. The slots for user 3 and for to-dos keep the item, but
  // they take the new stamp too, since the change does not concern them. Equal stamps leave the
  // slots in the order they were stored.
  put(week(), three, spanOf(0, 7 * kDay), ITEM_ANY, 10);
  put(week(), setOf({1}), spanOf(kDay, 2 * kDay), ITEM_ANY, 10);  // as stored, unfiltered
  put(week(), setOf({3}), spanOf(0, 7 * kDay), ITEM_ANY, 10);     // not a user of the item
  put(week(), three, spanOf(0, 7 * kDay), ITEM_TODO, 10);         // not its kind
  auto gone = item("tue-1-2", ITEM_EVENT, kDay, kDay + 3600, setOf({1, 2}));
  UpdateCacheForChange(d_, nullptr, gone.get(), 10, 11);
  const std::string all = "mon-1,mon-2-todo,tue-1-2,tue-3,wed-1-todo,night-2,";
  const std::string without = "mon-1,mon-2-todo,tue-3,wed-1-todo,night-2,";
  const Titles expected = {
      without + " @11", without + " @11", all + " @11", all + " @11", "-", "-", "-", "-"};
  EXPECT_EQ(picture(), expected);

  // An item that differs in any compared field is not the one removed.
  auto other = item("tue-3", ITEM_EVENT, kDay + 100, kDay + 201, setOf({3}));
  UpdateCacheForChange(d_, nullptr, other.get(), 11, 12);
  EXPECT_EQ(titlesOf(slots()[2].list.get()).size(), 6u);
  EXPECT_EQ(slots()[2].stamp, 12u);
  // Nor is one alike in every value but its number (made in the same second).
  auto twin = item("tue-3", ITEM_EVENT, kDay + 100, kDay + 200, setOf({3}));
  twin->id += 1;
  UpdateCacheForChange(d_, nullptr, twin.get(), 12, 13);
  EXPECT_EQ(titlesOf(slots()[2].list.get()).size(), 6u);
  EXPECT_EQ(slots()[2].stamp, 13u);
}

// Insertion keeps the list ordered by start, then end: a new item goes
// before the first entry that starts later, or at the same second and ends
// at or after it.
TEST_F(QueryCacheTest, InsertionKeepsStartAndEndOrder) {
  const UserSet one = setOf({1});
  struct Case {
    const char* label;
    int type;
    int from;
    int to;
    UserSet users;
    Titles expected;
  };
  // The stored items run A 100-200, B 100-300, C 200-250 and D 300-400. An item from 100 to 250
  // passes A, which ends earlier, and stops before B, which ends later. One from 100 to 400 passes
  // both and stops before C, which starts later. An item ending exactly at kDay is inside the
  // slot's span, and one starting there is not.
  const Case cases[] = {
      {"before everything", ITEM_EVENT, 50, 60, one, {"X", "A", "B", "C", "D"}},
      {"same start, ends earlier", ITEM_EVENT, 100, 150, one, {"X", "A", "B", "C", "D"}},
      {"same start, same end", ITEM_EVENT, 100, 200, one, {"X", "A", "B", "C", "D"}},
      {"same start, between ends", ITEM_EVENT, 100, 250, one, {"A", "X", "B", "C", "D"}},
      {"same start, ends last", ITEM_EVENT, 100, 400, one, {"A", "B", "X", "C", "D"}},
      {"starts with the last", ITEM_EVENT, 300, 301, one, {"A", "B", "C", "X", "D"}},
      {"after everything", ITEM_EVENT, 500, 600, one, {"A", "B", "C", "D", "X"}},
      {"a to-do", ITEM_TODO, 500, 600, one, {"A", "B", "C", "D", "X"}},
      {"outside the span", ITEM_EVENT, kDay, kDay + 10, one, {"A", "B", "C", "D"}},
      {"touching the span's end", ITEM_EVENT, kDay - 1, kDay, one, {"A", "B", "C", "D", "X"}},
      {"not a user of the slot", ITEM_EVENT, 50, 60, setOf({2}), {"A", "B", "C", "D"}},
  };
  std::int32_t stamp = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    wire::ClearWithCache(d_);
    put(listOf(item("A", ITEM_EVENT, 100, 200, one), item("B", ITEM_EVENT, 100, 300, one),
               item("C", ITEM_EVENT, 200, 250, one), item("D", ITEM_EVENT, 300, 400, one)),
        one, spanOf(0, kDay), ITEM_ANY, static_cast<std::uint32_t>(stamp));
    auto added = item("X", c.type, c.from, c.to, c.users);
    UpdateCacheForChange(d_, added.get(), nullptr, stamp, stamp + 1);
    const ItemList* list = slots().front().list.get();
    EXPECT_EQ(titlesOf(list), c.expected);
    // The slot takes the new stamp even when the item did not belong in it, as knowing of the
    // change keeps it current.
    EXPECT_EQ(slots().front().stamp, static_cast<std::uint32_t>(stamp + 1));
    for (const Event* e = list->first(); e != nullptr; e = list->next(e)) {
      EXPECT_NE(e, added.get());  // a copy, not the caller's item
    }
    ++stamp;
  }
}

TEST_F(QueryCacheTest, ChangesToARecordWithoutCacheAreIgnored) {
  auto e = item("x", ITEM_EVENT, 0, 10, setOf({1}));
  // The cache is switched on but has no slots yet. Changes and drops leave it that way, as there
  // is no answer they could make stale.
  UpdateCacheForChange(d_, e.get(), e.get(), 1, 2);
  wire::ClearWithCache(d_);
  DropSlotsOverlappingSpan(d_, spanOf(0, 10));
  DropSlotsForKey(d_, setOf({1}), spanOf(0, 10), ITEM_ANY);
  EXPECT_EQ(d_->queryCache, nullptr);
}

TEST_F(QueryCacheTest, ClearingFreesEveryAnswerAndKeepsTheSlots) {
  put(week(), setOf({1}), spanOf(0, kDay), ITEM_ANY, 3);
  put(week(), setOf({2}), spanOf(0, kDay), ITEM_ANY, 4);
  wire::ClearWithCache(d_);
  // The slots stay, eight by default, and each goes back to the state of a new one, so the next
  // store needs no new cache.
  EXPECT_EQ(slots().size(), 8u);
  for (const QuerySlot& slot : slots()) {
    EXPECT_EQ(slot.list, nullptr);
    EXPECT_EQ(nbits(&slot.users), 0);
    EXPECT_EQ(slot.stamp, NO_CACHE_STAMP);
  }
  EXPECT_TRUE(querycacheon(d_));
}

// What the cache hands out is its own; a caller that keeps it copies it, and
// the cache goes with the record (run under the address sanitizer).
TEST_F(QueryCacheTest, HandedOutListsStayTheCachesAndGoWithTheRecord) {
  const UserSet three = setOf({1, 2, 3});
  put(week(), three, spanOf(0, 7 * kDay), ITEM_ANY, 10);
  QuerySlot* slot = FindSlot(d_, three, spanOf(0, 7 * kDay), ITEM_ANY);
  const ItemList* same = FromCache(d_, three, spanOf(0, 7 * kDay), ITEM_ANY, slot);
  ItemList kept;
  evcopylist(&kept, same);

  // Later stores sort the slots; a list keeps its address while its slot lives.
  put(listOf(item("later", ITEM_EVENT, 0, 10, setOf({1}))), setOf({1}), spanOf(9 * kDay, 10 * kDay),
      ITEM_ANY, 99);
  // The answer with stamp 99 went to the front and moved this one to slot 1. The list itself was
  // not copied, so the pointer taken earlier is still good until the slot is cleared or given up.
  EXPECT_EQ(slots()[1].list.get(), same);
  const ItemList* derived = FromCache(d_, setOf({2}), spanOf(0, kDay), ITEM_ANY,
                                      FindSlot(d_, setOf({2}), spanOf(0, kDay), ITEM_ANY));
  ItemList keptDerived;
  evcopylist(&keptDerived, derived);
  // From here on the two handed-out pointers are dead, and only the copies made with evcopylist
  // may be read.
  wire::ClearWithCache(d_);
  put(week(), three, spanOf(0, 7 * kDay), ITEM_ANY, 11);

  freedbdom(d_);
  d_ = nullptr;
  EXPECT_EQ(titlesOf(&kept).size(), 6u);
  // User 2's items of the first day are the to-do from 100 to 3700 and the night item, which
  // starts 60 seconds before the day ends. tue-1-2 starts exactly at the span's end and is left
  // out.
  EXPECT_EQ(titlesOf(&keptDerived), (Titles{"mon-2-todo", "night-2"}));
}

TEST_F(QueryCacheTest, ClearingTheRecordFreesItsCache) {
  put(week(), setOf({1}), spanOf(0, kDay), ITEM_ANY, 3);
  ASSERT_NE(d_->queryCache, nullptr);
  unlinkdbdom(d_);
  // cleardbdom frees what the record holds but not the record, so its fields can still be read
  // below, and the test has to delete it itself.
  cleardbdom(d_);
  EXPECT_EQ(d_->queryCache, nullptr);
  EXPECT_EQ(d_->querySlotCount, 0);
  EXPECT_FALSE(querycacheon(d_));
  delete d_;
  d_ = nullptr;
}

TEST_F(QueryCacheTest, DumpShowsFreeAndOccupiedSlots) {
  CreateWithCache(d_, 2);
  put(week(), setOf({1}), spanOf(0, kDay), ITEM_ANY, 3);
  ::testing::internal::CaptureStdout();
  DumpCache(d_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The pattern has to match the whole output, so a third line or a missing one fails as well.
  // Only the form of the numbers is checked, not their values, and a free slot must read NULL.
  const std::regex format("0: [0-9a-f]+ \\([0-9a-f]+, [0-9a-f]+\\)\n1: NULL\n");
  EXPECT_TRUE(std::regex_match(out, format)) << out;
}

}  // namespace
}  // namespace tallro::wire
