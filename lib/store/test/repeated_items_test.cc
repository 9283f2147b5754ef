#include "store/repeated_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/item_compare.h"
#include "testsupport/item_fixtures.h"

namespace tallro {
namespace {

using testing::setOf;

struct Rec {
  std::int32_t id = 7;  // the item's number, on every record of the chain
  std::string title = "lunch";
  std::int32_t start = 100;
  std::int32_t end = 200;
  std::int32_t owner = 1;
  std::uint16_t type = ITEM_EVENT;
  std::int32_t created = 50;
  std::vector<int> invitees{1, 2};
  int copies = 1;  // records in the chain
};

std::unique_ptr<Event> build(const Rec& r) {
  std::unique_ptr<Event> head;
  Event* last = nullptr;
  for (int c = 0; c < r.copies; ++c) {
    std::unique_ptr<Event> e = evnew();
    e->id = r.id;
    e->title = r.title;
    e->start.seconds = r.start;
    e->end.seconds = r.end;
    e->owner = r.owner;
    e->type = r.type;
    e->created = r.created;
    e->invitees = setOf(r.invitees);
    if (last == nullptr) {
      head = std::move(e);
      last = head.get();
    } else {
      last->nextCopy = std::move(e);
      last = last->nextCopy.get();
    }
  }
  return head;
}

// How far the look ahead goes pair by pair before the contents take over:
// by the contents alone, cut after the first places, as a fetch does it, and
// pair by pair alone.
constexpr std::size_t kAsAFetch = SIZE_MAX - 1;
constexpr std::size_t kPairSteps[] = {0, 1, 2, 5, kAsAFetch, SIZE_MAX};

// The places left after a walk's repeats are taken out.
std::vector<int> kept(const std::vector<std::unique_ptr<Event>>& items,
                      std::size_t pairSteps = kAsAFetch) {
  std::vector<const Event*> chains;
  for (const auto& e : items) chains.push_back(e.get());
  const std::vector<bool> repeated =
      pairSteps == kAsAFetch ? repeatedItems(chains) : repeatedItems(chains, pairSteps);
  std::vector<int> out;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] != nullptr && !repeated[i]) out.push_back(static_cast<int>(i));
  return out;
}

// The look ahead as the fetch made it pair by pair, to hold the new one to.
std::vector<int> keptPairwise(const std::vector<std::unique_ptr<Event>>& items) {
  std::vector<const Event*> left;
  for (const auto& e : items) left.push_back(e.get());
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] == nullptr) continue;
    for (std::size_t j = i + 1; j < left.size(); ++j) {
      if (left[j] == nullptr) continue;
      if (left[j]->start.seconds > left[i]->end.seconds) break;
      if (left[i]->id == left[j]->id && evdiffer(left[i], left[j]) == 0) left[j] = nullptr;
    }
  }
  std::vector<int> out;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (left[i] != nullptr) out.push_back(static_cast<int>(i));
  return out;
}

TEST(RepeatedItems, TheFirstOfEqualItemsStaysAndTheOrderIsKept) {
  const Rec lunch;
  Rec owner = lunch;
  owner.owner = 2;
  Rec todo = lunch;
  todo.type = ITEM_TODO;
  Rec twin = lunch;  // another item made alike in the same second
  twin.id = 8;
  Rec later = lunch;
  later.created = 60;
  Rec undated = lunch;
  undated.created = 0;
  Rec chained = lunch;
  chained.copies = 2;
  Rec others = lunch;
  others.invitees = {1, 3};
  Rec after = lunch;  // starts after lunch's end
  after.title = "tea";
  after.start = 300;
  after.end = 400;
  Rec early = lunch;  // another item that ends before lunch starts
  early.title = "breakfast";
  early.start = 0;
  early.end = 50;
  Rec none;  // a place without an item (hidden from the fetch)
  const struct Case {
    const char* name;
    std::vector<Rec> items;
    std::vector<bool> present;  // empty: every place holds an item
    std::vector<int> kept;
  } cases[] = {
      {"twice in a row", {lunch, lunch}, {}, {0}},
      {"in two week files, others between", {lunch, others, lunch, after}, {}, {0, 1, 3}},
      {"three times", {lunch, lunch, todo, lunch}, {}, {0, 2}},
      {"only the owner differs", {lunch, owner, lunch, owner}, {}, {0, 1}},
      {"only the kind differs", {todo, lunch, todo}, {}, {0, 1}},
      {"only the creation differs", {lunch, later}, {}, {0, 1}},
      {"only the number differs", {lunch, twin, lunch, twin}, {}, {0, 1}},
      {"a record without creation matches either", {undated, lunch, later}, {}, {0}},
      {"one with creation first", {lunch, undated, later}, {}, {0, 2}},
      {"a chain of another length", {lunch, chained, chained}, {}, {0, 1}},
      {"an empty place between", {lunch, none, lunch}, {true, false, true}, {0}},
      {"behind a later start", {early, after, early}, {}, {0, 1, 2}},
      // The tea behind the breakfast is a repeat: taken out, it no longer
      // stops the look ahead from the breakfast.
      {"behind a repeat's later start", {after, early, after, early}, {}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Event>> items;
    for (std::size_t i = 0; i < c.items.size(); ++i)
      items.push_back(c.present.empty() || c.present[i] ? build(c.items[i]) : nullptr);
    for (const std::size_t steps : kPairSteps) {
      SCOPED_TRACE(steps);
      EXPECT_EQ(kept(items, steps), c.kept);
    }
    EXPECT_EQ(kept(items), keptPairwise(items));
  }
}

TEST(RepeatedItems, NoItemsNoRepeats) {
  EXPECT_TRUE(repeatedItems({}).empty());
  EXPECT_EQ(repeatedItems({nullptr, nullptr}), (std::vector<bool>{false, false}));
  EXPECT_EQ(repeatedItems({nullptr, nullptr}, 0), (std::vector<bool>{false, false}));
}

// A random walk over few distinct contents: `count` places, some empty.
std::vector<std::unique_ptr<Event>> randomWalk(std::mt19937* random, int count, int startSteps) {
  const auto pick = [random](int n) { return static_cast<int>((*random)() % n); };
  std::vector<std::unique_ptr<Event>> items;
  for (int i = 0; i < count; ++i) {
    if (pick(10) == 0) {
      items.push_back(nullptr);
      continue;
    }
    Rec r;
    r.id = 1 + pick(2);
    r.title = pick(2) == 0 ? "a" : "b";
    r.start = 10 * pick(startSteps);
    r.end = r.start + 10 * pick(4);
    r.owner = pick(2);
    r.type = pick(4) == 0 ? ITEM_TODO : ITEM_EVENT;
    const std::int32_t creations[] = {0, 5, 6};
    r.created = creations[pick(3)];
    r.copies = 1 + pick(2);
    items.push_back(build(r));
  }
  return items;
}

// Walks in any order over few distinct contents: the same places as the
// look ahead pair by pair, whichever way and wherever the look ahead by the
// contents takes over.
TEST(RepeatedItems, AsThePairwiseLookAheadOnMixedWalks) {
  std::mt19937 random(4417);
  for (int walk = 0; walk < 400; ++walk) {
    SCOPED_TRACE(walk);
    const std::vector<std::unique_ptr<Event>> items =
        randomWalk(&random, 1 + static_cast<int>(random() % 40), 6);
    const std::vector<int> pairwise = keptPairwise(items);
    for (const std::size_t steps : kPairSteps) {
      SCOPED_TRACE(steps);
      EXPECT_EQ(kept(items, steps), pairwise);
    }
    const std::size_t anywhere = random() % (items.size() * items.size() + 1);
    EXPECT_EQ(kept(items, anywhere), pairwise) << "cut after " << anywhere;
  }
}

// Long walks where items overlap many others and few are far apart: a
// fetch's own look ahead leaves the pairs for the contents on the way.
TEST(RepeatedItems, AsThePairwiseLookAheadOnLongOverlappingWalks) {
  std::mt19937 random(9203);
  for (int walk = 0; walk < 40; ++walk) {
    SCOPED_TRACE(walk);
    const std::vector<std::unique_ptr<Event>> items =
        randomWalk(&random, 200 + static_cast<int>(random() % 400), 1 + walk % 20);
    const std::vector<int> pairwise = keptPairwise(items);
    EXPECT_EQ(kept(items), pairwise);
    EXPECT_EQ(kept(items, 0), pairwise);
  }
}

// Chains whose records differ from one another: each record its own
// creation time (none matches any), invitees, readers and priority, and sets
// of one membership held at other capacities. Equal chains are the same
// places as pair by pair, at any budget.
TEST(RepeatedItems, AsThePairwiseLookAheadWhenTheRecordsOfAChainDiffer) {
  std::mt19937 random(7331);
  const auto pick = [&random](int n) { return static_cast<int>(random() % n); };
  // {1, 2} twice: once at the capacity its members need, once far wider.
  const auto members = [&](UserSet* set) {
    switch (pick(4)) {
      case 0:
        *set = setOf({1, 2});
        break;
      case 1:
        *set = setOf({1, 2, 700});
        clearbit(set, 700);
        break;
      case 2:
        *set = setOf({2});
        break;
      default:
        break;  // empty
    }
  };
  for (int walk = 0; walk < 300; ++walk) {
    SCOPED_TRACE(walk);
    std::vector<std::unique_ptr<Event>> items;
    const int count = 1 + pick(60);
    for (int i = 0; i < count; ++i) {
      Rec r;
      r.id = 1 + pick(2);
      r.start = 10 * pick(4);
      r.end = r.start + 10 * pick(3);
      r.owner = pick(2);
      r.copies = 1 + pick(3);
      std::unique_ptr<Event> chain = build(r);
      for (Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) {
        const std::int32_t creations[] = {0, 5, 6};
        e->created = creations[pick(3)];
        members(&e->invitees);
        members(&e->readers);
        e->priority = static_cast<std::int16_t>(pick(2));
      }
      items.push_back(std::move(chain));
    }
    const std::vector<int> pairwise = keptPairwise(items);
    for (const std::size_t steps : kPairSteps) {
      SCOPED_TRACE(steps);
      EXPECT_EQ(kept(items, steps), pairwise);
    }
    for (int cut = 0; cut < 4; ++cut) {
      const std::size_t anywhere = random() % (items.size() * items.size() + 1);
      EXPECT_EQ(kept(items, anywhere), pairwise) << "cut after " << anywhere;
    }
  }
}

}  // namespace
}  // namespace tallro
