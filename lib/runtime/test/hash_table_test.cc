/*
 * Drives a chained hash table through its whole life: hinit builds it, hadd and its relatives fill
 * it, hlookup and hwalk read it back, and hfree or the pointer's own release ends it. The hash
 * functions are picked to force a layout, from an even spread to one long chain, so that chain
 * handling and bucket reduction are both exercised. Expected orders rest on two rules: a new entry
 * goes to the head of its chain, and a walk runs from the last bucket to the first.
 */
#include "runtime/hash_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/memory.h"

namespace tallro {
namespace {

// Negative, while the tests store only values from 0 up, so a miss can't be mistaken for a stored
// value.
constexpr HashWord kMissing = -7;

// Ignores the bucket count, which leaves the reduction to the table.
std::uint32_t identityHash(HashWord key, std::uint32_t) { return static_cast<std::uint32_t>(key); }
std::uint32_t moduloHash(HashWord key, std::uint32_t n) {
  return static_cast<std::uint32_t>(key) % n;
}
// Every key in bucket 0: each lookup walks one long chain.
std::uint32_t constantHash(HashWord, std::uint32_t) { return 0; }
// Far beyond the bucket count, so the table must reduce it.
std::uint32_t hugeHash(HashWord key, std::uint32_t) {
  // Unsigned arithmetic wraps at 2^32, so a large product is well defined. Key 0 gives 2147483648,
  // which over 7 buckets lands in bucket 2.
  return 0x80000000u + static_cast<std::uint32_t>(key) * 2654435761u;
}
// Zero means equal, as with strcmp; returning the plain result of == would turn every match round.
int equalWords(HashWord key, HashWord entryKey) { return key == entryKey ? 0 : 1; }

using Pairs = std::vector<std::pair<HashWord, HashWord>>;

// Keeps the order of the visits, so comparing two results checks the walk order as well as the
// contents.
Pairs walked(HashTable* t) {
  Pairs out;
  hwalk(t, [&](HashWord k, HashWord v) { out.emplace_back(k, v); });
  return out;
}

TEST(HashTableTest, AddedKeysAreFoundAndMissingOnesGiveTheDefault) {
  struct Case {
    const char* name;
    HashFunction hash;
    std::uint32_t nbuckets;
  } cases[] = {
      {"spread", moduloHash, 16},
      {"all in one bucket", constantHash, 16},
      {"hash beyond the bucket count", hugeHash, 7},
      {"one bucket", moduloHash, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = hinit(c.nbuckets, kMissing, c.hash, equalWords);
    // Only multiples of 3 are stored, so k * 3 + 1 is always absent, yet its bucket may hold other
    // keys that the lookup has to reject.
    for (HashWord k = 0; k < 100; ++k) hadd(t.get(), k * 3, k + 1000);
    for (HashWord k = 0; k < 100; ++k) {
      EXPECT_EQ(hlookup(t.get(), k * 3), k + 1000);
      EXPECT_EQ(hlookup(t.get(), k * 3 + 1), kMissing);
    }
    EXPECT_EQ(walked(t.get()).size(), 100u);
  }
}

TEST(HashTableTest, BucketIsReducedOnlyWhenTheHashReachesTheCount) {
  struct Case {
    HashWord hash;  // identityHash makes the key the hash value
    std::uint32_t nbuckets;
    std::uint32_t bucket;
  } cases[] = {
      {0, 8, 0}, {5, 8, 5}, {7, 8, 7}, {8, 8, 0}, {13, 8, 5}, {0xFFFFFFFFll, 10, 5}, {9, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hash << " over " << c.nbuckets);
    auto t = hinit(c.nbuckets, kMissing, identityHash, equalWords);
    // The edge is at the count itself: over 8 buckets, hash 7 stays 7 and hash 8 becomes 0. The
    // largest 32-bit hash, 4294967295, over 10 gives 5.
    EXPECT_EQ(hbucket(t.get(), c.hash), c.bucket);
    hadd(t.get(), c.hash, 1);
    EXPECT_EQ(hlookup(t.get(), c.hash), 1);
  }
}

TEST(HashTableTest, ZeroBucketsIsTakenAsOne) {
  auto t = hinit(0, kMissing, moduloHash, equalWords);
  // moduloHash divides by the bucket count, so the adds below depend on the zero having been
  // raised to 1.
  EXPECT_EQ(t->nbuckets, 1u);
  hadd(t.get(), 42, 1);
  hadd(t.get(), 43, 2);
  EXPECT_EQ(hlookup(t.get(), 42), 1);
  EXPECT_EQ(hlookup(t.get(), 43), 2);
}

TEST(HashTableTest, TheNewestOfTwoEqualKeysWinsUntilItIsDeleted) {
  auto t = hinit(4, kMissing, moduloHash, equalWords);
  hadd(t.get(), 5, 1);
  // Adding doesn't replace: the second entry hides the first, and each hdelete takes off only the
  // newest match, so lookups give 2, then 1, then the default.
  hadd(t.get(), 5, 2);
  EXPECT_EQ(hlookup(t.get(), 5), 2);
  hdelete(t.get(), 5);
  EXPECT_EQ(hlookup(t.get(), 5), 1);
  hdelete(t.get(), 5);
  EXPECT_EQ(hlookup(t.get(), 5), kMissing);
  hdelete(t.get(), 5);  // nothing left: no effect
  EXPECT_TRUE(walked(t.get()).empty());
}

TEST(HashTableTest, DeletingAKeyInsideAChainLeavesItsNeighbours) {
  struct Case {
    HashWord victim;
    Pairs left;  // in walk order: newest first
  } cases[] = {
      {3, {{4, 40}, {2, 20}, {1, 10}}},  // in the middle
      {4, {{3, 30}, {2, 20}, {1, 10}}},  // at the head
      {1, {{4, 40}, {3, 30}, {2, 20}}},  // at the tail
      {9, {{4, 40}, {3, 30}, {2, 20}, {1, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.victim);
    auto t = hinit(8, kMissing, constantHash, equalWords);
    // Leaves the single chain as 4, 3, 2, 1. Victim 9 matches none of them, so all four must
    // remain.
    for (HashWord k = 1; k <= 4; ++k) hadd(t.get(), k, k * 10);
    hdelete(t.get(), c.victim);
    EXPECT_EQ(walked(t.get()), c.left);
    for (const auto& [k, v] : c.left) EXPECT_EQ(hlookup(t.get(), k), v);
    EXPECT_EQ(hlookup(t.get(), c.victim), kMissing);
  }
}

TEST(HashTableTest, FindAddAndReplaceTouchOnlyWhatTheySay) {
  struct Case {
    const char* name;
    // Both operations return the value held before the call, or the default if the key was absent,
    // in which case they add it. They differ on a present key: hfindadd keeps 100, hreplace stores
    // 999 without a second entry.
    HashWord (*op)(HashTable*, HashWord, HashWord);
    HashWord key;
    HashWord result;
    HashWord after;  // hlookup of key afterwards
    std::size_t entries;
  } cases[] = {
      {"findadd present", hfindadd, 1, 100, 100, 2},
      {"findadd missing", hfindadd, 3, kMissing, 999, 3},
      {"replace present", hreplace, 1, 100, 999, 2},
      {"replace missing", hreplace, 3, kMissing, 999, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = hinit(2, kMissing, moduloHash, equalWords);
    // With two buckets, keys 1 and 3 share bucket 1, so an operation on 3 must pass over 1.
    hadd(t.get(), 1, 100);
    hadd(t.get(), 2, 200);
    EXPECT_EQ(c.op(t.get(), c.key, 999), c.result);
    EXPECT_EQ(hlookup(t.get(), c.key), c.after);
    EXPECT_EQ(hlookup(t.get(), 2), 200);
    EXPECT_EQ(walked(t.get()).size(), c.entries);
  }
}

TEST(HashTableTest, WalkGoesFromTheLastBucketAndEachFromItsHead) {
  auto t = hinit(4, kMissing, moduloHash, equalWords);
  for (HashWord k = 0; k < 6; ++k) hadd(t.get(), k, k + 10);
  // Over 4 buckets, 3 and 2 stand alone, bucket 1 holds 5 before 1, and bucket 0 holds 4 before 0.
  Pairs expected = {{3, 13}, {2, 12}, {5, 15}, {1, 11}, {4, 14}, {0, 10}};
  EXPECT_EQ(walked(t.get()), expected);
}

TEST(HashTableTest, WalkMayDeleteTheEntryItIsGiven) {
  struct Case {
    HashFunction hash;
    bool deleteEven;
  } cases[] = {{constantHash, true}, {constantHash, false}, {moduloHash, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleteEven);
    auto t = hinit(4, kMissing, c.hash, equalWords);
    for (HashWord k = 0; k < 20; ++k) hadd(t.get(), k, k);
    int visits = 0;
    HashTable* raw = t.get();
    // The callback removes the entry being visited, so the walk can't rely on that entry once the
    // callback returns.
    hwalk(raw, [&](HashWord k, HashWord) {
      ++visits;
      if (!c.deleteEven || k % 2 == 0) hdelete(raw, k);
    });
    EXPECT_EQ(visits, 20);
    for (HashWord k = 0; k < 20; ++k) {
      // With deleteEven false every key goes; with it true the odd ones stay.
      bool kept = c.deleteEven && k % 2 != 0;
      EXPECT_EQ(hlookup(raw, k), kept ? k : kMissing) << k;
    }
  }
}

TEST(HashTableTest, FreeHandsEveryEntryToTheCallbackInWalkOrder) {
  auto t = hinit(4, kMissing, moduloHash, equalWords);
  for (HashWord k = 0; k < 6; ++k) hadd(t.get(), k, k + 10);
  // Taken before hfree, since the move below gives the table away.
  Pairs expected = walked(t.get());
  Pairs freed;
  hfree(std::move(t), [&](HashWord k, HashWord v) { freed.emplace_back(k, v); });
  EXPECT_EQ(freed, expected);
}

TEST(HashTableTest, FreeWithoutCallbackReleasesEntriesOwnedKeysStayWithTheCaller) {
  std::vector<std::string> keys = {"a", "b", "c"};
  auto t = hinit(2, kMissing, constantHash, equalWords);
  // The keys are the addresses of the strings, so the vector must not grow while the table holds
  // them.
  for (auto& k : keys) hadd(t.get(), reinterpret_cast<HashWord>(&k), 1);
  hfree(std::move(t), nullptr);
  EXPECT_EQ(keys[2], "c");  // untouched; the leak checker finds any entry left behind
}

TEST(HashTableDeathTest, AllocationFailuresAreFatalAndNamed) {
  struct Case {
    const char* name;
    void (*run)();  // calls failNextAllocations(1) just before the step that must fail
    const char* reported;
  } cases[] = {
      {"hinit",
       [] {
         failNextAllocations(1);
         hinit(8, 0, moduloHash, equalWords);
       },
       "OutOfMem: called from hinit\\(\\)"},
      {"hadd",
       [] {
         auto t = hinit(8, 0, moduloHash, equalWords);
         // Set only after hinit has succeeded; any earlier and the failure would be reported from
         // hinit.
         failNextAllocations(1);
         hadd(t.get(), 1, 1);
       },
       "OutOfMem: called from hadd\\(\\)"},
      {"hfindadd",
       [] {
         auto t = hinit(8, 0, moduloHash, equalWords);
         failNextAllocations(1);
         // Key 1 is absent, so the entry is made through hadd, and that is the name reported;
         // hreplace below does the same.
         hfindadd(t.get(), 1, 1);
       },
       "OutOfMem: called from hadd\\(\\)"},
      {"hreplace",
       [] {
         auto t = hinit(8, 0, moduloHash, equalWords);
         failNextAllocations(1);
         hreplace(t.get(), 1, 1);
       },
       "OutOfMem: called from hadd\\(\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so neither the exit nor the pending allocation
    // failure reaches the next case. The expected text is a regular expression, hence the escaped
    // parentheses.
    EXPECT_EXIT(c.run(), ::testing::ExitedWithCode(1), c.reported);
  }
}

}  // namespace
}  // namespace tallro
