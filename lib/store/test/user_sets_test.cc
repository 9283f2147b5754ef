/*
 * Drives the user-set operations through tables of small cases and checks each result against a
 * written-out shape, a reference set or a plain bit vector. Most tests build sets with make, run
 * one operation and pass the result to expectSet or expectWellFormed, which compare the bit count
 * as well as the members. The count matters because operations grow, shrink or keep it by their
 * own rules, while comparisons such as diffbits look at members alone. A seeded random test
 * repeats the operations on a set and a PlainSet model side by side. The wire tests pin the bytes
 * of the bits form, its size limit and what a refused read or write leaves behind.
 */
#include "store/user_sets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::membersOf;

using testing::LogCapture;

// A set as a test writes it down: its bit count and its members in ascending order. Shapes {0, {}}
// and {64, {}} are different here, although diffbits treats such sets as equal.
struct SetShape {
  int count;
  std::vector<int> members;
};

// The count is set before the members, so members below it leave it alone. A member at or above
// shape.count would make setbit grow the set, and the result would no longer have the count asked
// for.
UserSet make(const SetShape& shape) {
  UserSet s;
  resizebits(&s, static_cast<std::uint16_t>(shape.count));
  for (int m : shape.members) setbit(&s, m);
  return s;
}

// What every operation must leave behind: no member at or above the count,
// whatever form holds the set.
void expectWellFormed(const UserSet& s) {
  // The count is rounded up to whole 16-bit words: 17 bits give (17 + 15) / 16 = 2 words, and 0
  // bits give none. This is fatal because the checks below index words by wordCount.
  ASSERT_EQ(s.wordCount(), (s.count() + 15u) / 16u);
  // With 18 bits the second word uses only its two low bits, so shifting it right by 2 must leave
  // 0. A multiple of 16 has no spare bits, and skipping it also keeps wordCount() - 1 from being
  // taken on an empty set.
  if (s.count() % 16 != 0) {
    EXPECT_EQ(s.word(s.wordCount() - 1) >> (s.count() % 16), 0) << "stray bits above the count";
  }
  // Reading the word just past the end is allowed and gives 0, also for the empty set.
  EXPECT_EQ(s.word(s.wordCount()), 0);
  int members = 0;
  // Iteration, single tests and the member count must all agree, whichever form holds the set.
  s.forEachMember([&](int m) {
    EXPECT_LT(m, s.count());
    EXPECT_TRUE(s.test(m));
    ++members;
  });
  EXPECT_EQ(members, s.memberCount());
}

// Stricter than diffbits: the bit count must match too. The members are compared as a sequence, so
// want.members must be in the order membersOf gives them.
void expectSet(const UserSet& s, const SetShape& want) {
  expectWellFormed(s);
  EXPECT_EQ(nbits(&s), want.count);
  EXPECT_EQ(membersOf(s), want.members);
  EXPECT_EQ(countbits(&s), static_cast<int>(want.members.size()));
}

TEST(UserSetTest, SingleIndexOperations) {
  // An index from 0 to 7999 is accepted and anything else leaves the set untouched. An accepted
  // index at or above the count grows it to index + 1, and that holds for clearbit too: clearing
  // 100 in a set of 10 bits gives 101 bits and no new member.
  struct Case {
    const char* name;
    SetShape start;
    void (*op)(UserSet*, int);
    int index;
    SetShape want;
  } cases[] = {
      {"set 40 on empty grows to 41 bits", {0, {}}, setbit, 40, {41, {40}}},
      {"set 8000 is ignored", {0, {}}, setbit, 8000, {0, {}}},
      {"set -1 is ignored", {10, {3}}, setbit, -1, {10, {3}}},
      {"set 7999 is the largest", {0, {}}, setbit, 7999, {8000, {7999}}},
      {"set inside keeps the count", {40, {1}}, setbit, 39, {40, {1, 39}}},
      {"set at the count grows by one", {16, {}}, setbit, 16, {17, {16}}},
      {"clear 100 on 10 bits grows only", {10, {3}}, clearbit, 100, {101, {3}}},
      {"clear a member", {10, {3, 5}}, clearbit, 3, {10, {5}}},
      {"clear 8000 is ignored", {10, {3}}, clearbit, 8000, {10, {3}}},
      {"clear -5 is ignored", {10, {3}}, clearbit, -5, {10, {3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet s = make(c.start);
    c.op(&s, c.index);
    expectSet(s, c.want);
  }
}

// Setting many members at once gives what setting them one by one gives,
// in every form the set may start or end in.
// `n` members `step` apart from 0.
std::vector<int> every(int n, int step) {
  // For example, every(70, 13) gives 0, 13, 26 and so on up to 69 * 13 = 897.
  std::vector<int> members;
  for (int k = 0; k < n; ++k) members.push_back(k * step);
  return members;
}

TEST(UserSetTest, SettingManyAtOnceIsSettingEachInTurn) {
  // The members are unsorted, repeated or out of range in several cases, since setbits has to
  // accept them in the order given. No expected shape is written down: setbit called in a loop
  // supplies it.
  struct Case {
    const char* name;
    SetShape start;
    std::vector<int> members;
  } cases[] = {
      {"none", {10, {3}}, {}},
      {"into the empty set", {0, {}}, {4, 1, 9}},
      {"past three members inline", {20, {2, 5}}, {7, 11}},
      {"inside the bit count, in place", {40, {1, 2, 3, 4}}, {30, 39}},
      {"growing past the inline bits", {40, {1, 2, 3, 4}}, {47, 300}},
      {"repeated and already there", {20, {2}}, {2, 2, 19, 19}},
      {"out of range indices are ignored", {10, {3}}, {-1, 8000, 5, 12000}},
      {"only ignored ones", {10, {3}}, {-4, 9000}},
      {"a large sparse set", {0, {}}, {7000, 10, 4000}},
      {"a dense block", {100, {0, 1, 2, 3, 4, 5, 6, 7}}, {8, 9, 10, 99}},
      {"a record's names on a large site", {0, {}}, {999, 17, 500, 3, 42}},
      {"more names into a large set read before", {1000, {5, 900}}, {6, 901, 5}},
      {"one name more than three inline", {1000, {5, 900, 2}}, {999}},
      {"more names at once than a few", {0, {}}, every(70, 13)},
      {"a few names into a set of many", {1000, every(200, 4)}, {1, 2, 999}},
      {"exactly as many names as a few", {0, {}}, every(64, 7)},
      {"one name more than a few", {0, {}}, every(65, 7)},
      {"a few names, out of range ones among them", {0, {}}, {-1, 7999, 8000, 3, -32768, 3}},
      {"a few names all repeated", {0, {}}, {500, 500, 20, 20, 500}},
      {"inline words growing to a block", {40, {1, 2, 3, 39}}, {100, 2, 47, 1}},
      {"inline words staying inline", {40, {1, 2, 3, 39}}, {47, 0}},
      {"a sparse block growing", {1000, {5, 900, 2, 7}}, {7999, -3, 5, 1500}},
      {"a dense block of a few growing", {1024, every(64, 16)}, {1023, 2000}},
      {"a dense block of more than a few", {1040, every(65, 16)}, {3, 5000}},
      {"the largest index alone", {0, {}}, {7999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet each = make(c.start);
    for (int m : c.members) setbit(&each, m);
    UserSet all = make(c.start);
    setbits(&all, c.members.data(), c.members.size());
    expectWellFormed(all);
    // The counts must match as well as the members. Adding {-1, 8000, 5, 12000} to a set of 10
    // bits keeps 10, because the ignored indices must not grow it, while adding 300 to a set of 40
    // bits gives 301.
    EXPECT_EQ(nbits(&all), nbits(&each));
    EXPECT_EQ(membersOf(all), membersOf(each));
  }
}

TEST(UserSetTest, TestbitOutsideTheSetIsZero) {
  // Twenty bits take two words, so index 20 still falls inside the second word. The answer has to
  // come from the count, not from the number of words.
  UserSet s = make({20, {0, 19}});
  EXPECT_EQ(testbit(&s, -1), 0);
  EXPECT_EQ(testbit(&s, 20), 0);
  EXPECT_EQ(testbit(&s, 100000), 0);
  EXPECT_EQ(testbit(nullptr, 0), 0);
  UserSet empty;
  EXPECT_EQ(testbit(&empty, 0), 0);
  EXPECT_EQ(nbits(&empty), 0);
  EXPECT_EQ(countbits(&empty), 0);
}

TEST(UserSetTest, ResizeClearsWhatItCutsSoGrowingDoesNotBringMembersBack) {
  // Members 17, 20 and 39 lie in words 1 and 2. Cutting to 18 bits keeps word 1, so 20 has to be
  // cleared inside a word that stays, or growing back to 40 would show it again.
  UserSet s = make({40, {2, 17, 20, 39}});
  EXPECT_EQ(resizebits(&s, 18), &s);
  expectSet(s, {18, {2, 17}});
  resizebits(&s, 40);
  expectSet(s, {40, {2, 17}});
  resizebits(&s, 17);
  expectSet(s, {17, {2}});
  // A resize to 0 returns a null pointer, where the resize to 18 above returned the set itself.
  // The set stays usable as the empty set.
  EXPECT_EQ(resizebits(&s, 0), nullptr);
  expectSet(s, {0, {}});
}

TEST(UserSetTest, BinaryOperations) {
  // The rules for the count differ: and takes the smaller one, or and xor the larger one, andnot
  // keeps that of A, and copy takes that of B. An empty B leaves A as it was for or, xor and
  // andnot, but and and copy then bring A down to count 0.
  struct Case {
    const char* name;
    void (*op)(UserSet*, const UserSet*);
    SetShape a;
    SetShape b;
    SetShape want;
  } cases[] = {
      {"and keeps the smaller count of A",
       andbits,
       {20, {1, 5, 19}},
       {40, {5, 19, 30}},
       {20, {5, 19}}},
      {"and shrinks to the smaller count of B",
       andbits,
       {40, {5, 30, 39}},
       {20, {5, 19}},
       {20, {5}}},
      {"and with empty B frees A", andbits, {20, {1}}, {0, {}}, {0, {}}},
      {"and with empty A stays empty", andbits, {0, {}}, {20, {1}}, {0, {}}},
      {"andnot over common words", andnotbits, {40, {1, 17, 33}}, {20, {1, 17}}, {40, {33}}},
      {"andnot ignores B beyond A", andnotbits, {16, {1}}, {40, {1, 35}}, {16, {}}},
      {"andnot with empty B", andnotbits, {20, {1}}, {0, {}}, {20, {1}}},
      {"andnot on empty A", andnotbits, {0, {}}, {20, {1}}, {0, {}}},
      {"or grows A", orbits, {10, {1}}, {40, {35}}, {40, {1, 35}}},
      {"or into empty A", orbits, {0, {}}, {17, {16}}, {17, {16}}},
      {"or keeps the larger A", orbits, {40, {39}}, {10, {2}}, {40, {2, 39}}},
      {"or with empty B", orbits, {10, {3}}, {0, {}}, {10, {3}}},
      {"xor toggles and grows", xorbits, {20, {1, 2}}, {33, {2, 32}}, {33, {1, 32}}},
      {"xor with empty B", xorbits, {20, {1}}, {0, {}}, {20, {1}}},
      {"copy takes the count of B", copybits, {40, {1}}, {17, {16}}, {17, {16}}},
      {"copy keeps a member-less capacity", copybits, {10, {1}}, {64, {}}, {64, {}}},
      {"copy of empty B empties A", copybits, {40, {1}}, {0, {}}, {0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet a = make(c.a);
    UserSet b = make(c.b);
    c.op(&a, &b);
    expectSet(a, c.want);
    expectSet(b, c.b);  // B never changes
  }
}

TEST(UserSetTest, OperationsOnASetWithItselfAreSafe) {
  // Both arguments are the same object, so an operation must not clear or resize A before it has
  // finished reading B. Xor and andnot remove both members but keep the count of 40.
  struct Case {
    const char* name;
    void (*op)(UserSet*, const UserSet*);
    SetShape want;
  } cases[] = {
      {"and", andbits, {40, {1, 39}}},   {"or", orbits, {40, {1, 39}}},
      {"copy", copybits, {40, {1, 39}}}, {"xor", xorbits, {40, {}}},
      {"andnot", andnotbits, {40, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet a = make({40, {1, 39}});
    c.op(&a, &a);
    expectSet(a, c.want);
  }
}

TEST(UserSetTest, Queries) {
  struct Case {
    const char* name;
    SetShape a;
    SetShape b;
    int overlap;
    // An empty b is contained in any a, and an empty a is a subset of any b, so both fields are 1
    // when both sets are empty.
    int contains;  // containsbits(a, b)
    int subset;    // subsetbits(a, b)
    int differ;
  } cases[] = {
      {"both empty", {0, {}}, {0, {}}, 0, 1, 1, 0},
      {"empty and member-less 64 bits are equal", {0, {}}, {64, {}}, 0, 1, 1, 0},
      {"capacity does not matter", {10, {3}}, {64, {3}}, 1, 1, 1, 0},
      {"B has a member beyond A", {10, {3}}, {64, {3, 40}}, 1, 0, 1, 1},
      {"A has a member beyond B", {64, {3, 40}}, {10, {3}}, 1, 1, 0, 1},
      {"empty A, B with a member", {0, {}}, {64, {3}}, 0, 0, 1, 1},
      {"A with a member, empty B", {10, {3}}, {0, {}}, 0, 1, 0, 1},
      {"disjoint", {20, {18}}, {64, {17, 40}}, 0, 0, 0, 1},
      {"overlap in the second word", {20, {18}}, {64, {18}}, 1, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet a = make(c.a);
    UserSet b = make(c.b);
    // Overlap and difference are asked in both directions because they are symmetric. Containment
    // and subset are not, so their argument order matters.
    EXPECT_EQ(overlapbits(&a, &b), c.overlap);
    EXPECT_EQ(overlapbits(&b, &a), c.overlap);
    EXPECT_EQ(containsbits(&a, &b), c.contains);
    EXPECT_EQ(subsetbits(&a, &b), c.subset);
    EXPECT_EQ(diffbits(&a, &b), c.differ);
    EXPECT_EQ(diffbits(&b, &a), c.differ);
  }
}

TEST(UserSetTest, NullOperandsAreTheEmptySet) {
  UserSet a = make({10, {3}});
  EXPECT_EQ(containsbits(&a, nullptr), 1);
  EXPECT_EQ(containsbits(nullptr, &a), 0);
  EXPECT_EQ(diffbits(nullptr, nullptr), 0);
  // A null B acts as an empty one, so or changes nothing, while and below drops the count to 0
  // along with the member.
  orbits(&a, nullptr);
  expectSet(a, {10, {3}});
  andbits(&a, nullptr);
  expectSet(a, {0, {}});
}

TEST(UserSetTest, SetsAreValuesSoCopiesDoNotShareWords) {
  UserSet a = make({20, {1}});
  UserSet b = a;
  setbit(&b, 2);
  expectSet(a, {20, {1}});
  // Freeing the copy must leave the words of the original alone, just as setting a bit in the copy
  // did.
  freebits(&b);
  expectSet(a, {20, {1}});
}

// Plain words with the documented meaning of each operation, to hold the
// compact forms to: a few members under a large count, up to 48 bits, and
// long sets of either words or members.
struct PlainSet {
  int count = 0;
  std::vector<bool> bits;

  // Any index outside the count reads as false, so expectSame can ask about the unused top bits of
  // the last word without going past the vector.
  bool has(int i) const { return i >= 0 && i < count && bits[static_cast<std::size_t>(i)]; }
  // Shrinking discards the bits above n and growing fills with false, so a member cut off once
  // does not come back. The real sets are held to the same rule.
  void resize(int n) {
    count = n;
    bits.resize(static_cast<std::size_t>(n), false);
  }
};

// Its ASSERT checks only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// the test at the first bad round.
void expectSame(const UserSet& s, const PlainSet& want) {
  expectWellFormed(s);
  ASSERT_EQ(nbits(&s), want.count);
  int members = 0;
  for (int i = 0; i < want.count; ++i) {
    ASSERT_EQ(testbit(&s, i) != 0, want.has(i)) << "bit " << i;
    members += want.has(i) ? 1 : 0;
  }
  EXPECT_EQ(countbits(&s), members);
  for (std::size_t w = 0; w < s.wordCount(); ++w) {
    unsigned word = 0;
    // Word w covers indices 16 * w to 16 * w + 15, with the lowest index in the lowest bit. Member
    // 17 is therefore bit 1 of word 1, which reads as 2.
    for (int b = 0; b < 16; ++b) word |= want.has(static_cast<int>(w * 16) + b) ? 1u << b : 0u;
    ASSERT_EQ(s.word(w), word) << "word " << w;
  }
}

TEST(UserSetTest, EveryFormBehavesLikePlainWords) {
  LogCapture log;  // sets with members past the bits form are refused, and logged
  // The fixed seed replays the same rounds on each run, so a failing round number can be
  // reproduced. Adding or reordering a draw changes all rounds after it.
  std::mt19937 random(32);
  const int counts[] = {0, 5, 16, 40, 48, 49, 100, 1000, 2032, 7000};
  // The argument must be above 0, since it is the divisor of the remainder.
  auto draw = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
  auto randomSet = [&](UserSet* s, PlainSet* p) {
    const int count = counts[draw(static_cast<int>(std::size(counts)))];
    resizebits(s, static_cast<std::uint16_t>(count));
    p->resize(count);
    // About half of the sets get at most 4 draws and the others up to count draws, so both sparse
    // and dense sets occur. Repeated draws can leave fewer members than this number. A count of 0
    // is handled apart because draw(0) is not allowed below.
    const int members = count == 0 ? 0 : draw(draw(2) ? 5 : count + 1);
    for (int k = 0; k < members; ++k) {
      const int m = draw(count);
      setbit(s, m);
      p->bits[static_cast<std::size_t>(m)] = true;
    }
  };
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    UserSet a;
    UserSet b;
    PlainSet pa;
    PlainSet pb;
    randomSet(&a, &pa);
    randomSet(&b, &pb);
    ASSERT_NO_FATAL_FAILURE(expectSame(a, pa));
    const int op = draw(9);
    // Runs from -50 to 8049, so some indices fall on each side of the accepted range.
    const int i = draw(8100) - 50;
    const int both = std::min(pa.count, pb.count);
    const bool bEmpty = pb.count == 0;
    switch (op) {
      case 0:
        setbit(&a, i);
        if (i >= 0 && i < USERSET_MAX_INDEX) {
          if (i >= pa.count) pa.resize(i + 1);
          pa.bits[static_cast<std::size_t>(i)] = true;
        }
        break;
      case 1:
        clearbit(&a, i);
        if (i >= 0 && i < USERSET_MAX_INDEX) {
          // Clearing grows the model just as setting does, even though no member is added.
          if (i >= pa.count) pa.resize(i + 1);
          pa.bits[static_cast<std::size_t>(i)] = false;
        }
        break;
      case 2: {
        const int n = draw(3000);
        resizebits(&a, static_cast<std::uint16_t>(n));
        pa.resize(n);
        break;
      }
      case 3:
        andbits(&a, &b);
        // An empty operand on either side leaves count 0, not merely a set without members.
        if (pa.count == 0 || bEmpty) {
          pa = PlainSet{};
        } else {
          for (int m = 0; m < both; ++m) pa.bits[static_cast<std::size_t>(m)] = pa.has(m) && pb.has(m);
          pa.resize(both);
        }
        break;
      case 4:
        andnotbits(&a, &b);
        // Members of B at or above the count of A have nothing to remove, and the count of A stays
        // as it is.
        for (int m = 0; m < both; ++m)
          if (pb.has(m)) pa.bits[static_cast<std::size_t>(m)] = false;
        break;
      case 5:
      case 6:
        if (op == 5) {
          orbits(&a, &b);
        } else {
          xorbits(&a, &b);
        }
        if (!bEmpty) {
          // The model has to grow before the loop, which writes at indices up to pb.count - 1.
          if (pb.count > pa.count) pa.resize(pb.count);
          for (int m = 0; m < pb.count; ++m)
            if (pb.has(m)) pa.bits[static_cast<std::size_t>(m)] = op == 5 || !pa.has(m);
        }
        break;
      case 7:
        copybits(&a, &b);
        pa = pb;
        break;
      default: {
        // Through the bits form and back, and as a copy.
        std::vector<std::uint8_t> wire;
        const int written = writenetbits(&wire, &a);
        // A refused set returns -1 and has no bytes to read back. A set of count 0 is left out
        // because its form does not change the set it is read into.
        if (written > 0 && nbits(&a) > 0) {
          UserSet back;
          ASSERT_EQ(readnetbits(wire.data(), wire.size(), &back), written);
          PlainSet sent = pa;
          // A set of 3000 bits comes back with the wire limit as its count. No member is lost by
          // the cut, since a member at or above the limit would have had the write refused.
          sent.resize(std::min(pa.count, USERSET_WIRE_MAX_BITS));
          expectSame(back, sent);
        }
        // Copy construction followed by assignment from a temporary value must give the same set,
        // which the comparison after the switch confirms.
        UserSet copy(a);
        a = std::move(copy);
        break;
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectSame(a, pa));
    ASSERT_NO_FATAL_FAILURE(expectSame(b, pb));
    // Sets of different counts but equal members count as the same, so the expected answer comes
    // from the member lists alone.
    EXPECT_EQ(diffbits(&a, &b), membersOf(a) == membersOf(b) ? 0 : 1);
  }
}

// Takes ints so that the tables can list plain literals; each value keeps only its low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(UserSetWireTest, WriteBitsForm) {
  struct Case {
    const char* name;
    SetShape set;
    // The count comes first in two bytes, then each 16-bit word with its high byte first. The
    // empty set is the exception: it still carries one zero word, giving four bytes and not two.
    std::vector<std::uint8_t> wire;
  } cases[] = {
      {"empty set is four zero bytes", {0, {}}, bytes({0, 0, 0, 0})},
      {"member-less set keeps its count", {10, {}}, bytes({0, 10, 0, 0})},
      {"one word, big-endian", {16, {0, 15}}, bytes({0, 16, 0x80, 0x01})},
      {"two words, lowest first", {17, {0, 16}}, bytes({0, 17, 0, 1, 0, 1})},
      {"count above 255",
       {300, {8, 299}},
       [] {
         // 300 is 0x012c and needs 19 words, so the form has 2 + 38 = 40 bytes. Member 8 is 0x0100
         // in word 0, and 299 = 18 * 16 + 11 is 0x0800 in word 18.
         std::vector<std::uint8_t> w = bytes({0x01, 0x2c});
         for (int i = 0; i < 19; ++i) {
           std::uint16_t word = i == 0 ? 0x0100 : i == 18 ? 0x0800 : 0;
           w.push_back(static_cast<std::uint8_t>(word >> 8));
           w.push_back(static_cast<std::uint8_t>(word & 0xff));
         }
         return w;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet s = make(c.set);
    std::vector<std::uint8_t> out = bytes({0xee});  // writers append
    EXPECT_EQ(writenetbits(&out, &s), static_cast<int>(c.wire.size()));
    ASSERT_EQ(out.size(), c.wire.size() + 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), c.wire);

    // The target starts with a count and a member of its own, so a read that replaces it can be
    // told from one that leaves it alone.
    UserSet back = make({40, {39}});
    EXPECT_EQ(readnetbits(c.wire.data(), c.wire.size(), &back), static_cast<int>(c.wire.size()));
    if (c.set.count == 0)
      expectSet(back, {40, {39}});  // a zero count leaves the set alone
    else
      expectSet(back, c.set);
  }
}

TEST(UserSetWireTest, LargeSetsAndTheSizeLimit) {
  struct Case {
    const char* name;
    SetShape set;
    // 2032 bits are 127 words, so the largest form is 2 + 254 = 256 bytes. A set of 3000 bits is
    // cut to that size if its members allow it; otherwise the logged size is that of the full
    // count: 188 words, or 378 bytes.
    int result;
    SetShape readBack;  // when result > 0
    std::string log;
  } cases[] = {
      {"2032 bits fit", {2032, {0, 2031}}, 256, {2032, {0, 2031}}, ""},
      {"larger capacity, members below the limit", {3000, {5, 2031}}, 256, {2032, {5, 2031}}, ""},
      {"member at 2032 cannot be sent",
       {3000, {5, 2032}},
       -1,
       {},
       "writenetbits: nbytes too large 378\n"},
      {"member far above", {7000, {6999}}, -1, {}, "writenetbits: nbytes too large 878\n"},
      {"2033 bits with a member at the top",
       {2033, {2032}},
       -1,
       {},
       "writenetbits: nbytes too large 258\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserSet s = make(c.set);
    std::vector<std::uint8_t> out;
    LogCapture log;
    EXPECT_EQ(writenetbits(&out, &s), c.result);
    EXPECT_EQ(log.text(), c.log);
    if (c.result < 0) {
      EXPECT_TRUE(out.empty()) << "a refused set must not leave bytes behind";
      continue;
    }
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.result));
    UserSet back;
    EXPECT_EQ(readnetbits(out.data(), out.size(), &back), c.result);
    expectSet(back, c.readBack);
  }
}

TEST(UserSetWireTest, ReadRefusesOversizedCountsAndShortInput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> wire;
    // Input that is too short gives -1 without a log line. A count over the limit is logged and
    // gives 4, the size of the count and one word, however many words the count would call for.
    int result;
    std::string log;
  } cases[] = {
      {"no bytes", {}, -1, ""},
      {"count only", bytes({0, 0}), -1, ""},
      {"three bytes", bytes({0, 0, 0}), -1, ""},
      {"zero count", bytes({0, 0, 0, 0}), 4, ""},
      {"17 bits need six bytes", bytes({0, 17, 0, 1, 0}), -1, ""},
      {"2032 bits missing their last byte",
       [] {
         // 0x07f0 is 2032, which needs 256 bytes, and the resize stops at 255.
         std::vector<std::uint8_t> w = bytes({0x07, 0xf0});
         w.resize(255, 0xff);
         return w;
       }(),
       -1, ""},
      {"2033 bits", bytes({0x07, 0xf1, 0xff, 0xff}), 4, "readnetbits: nbytes too large 258\n"},
      {"top bit set", bytes({0x80, 0x00, 0xff, 0xff}), 4, "readnetbits: nbytes too large 4098\n"},
      {"all ones", bytes({0xff, 0xff, 0xff, 0xff}), 4, "readnetbits: nbytes too large 8194\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // None of the cases may touch this set, not even the zero count, which is accepted and returns
    // 4.
    UserSet s = make({40, {7, 39}});
    LogCapture log;
    EXPECT_EQ(readnetbits(c.wire.data(), c.wire.size(), &s), c.result);
    EXPECT_EQ(log.text(), c.log);
    expectSet(s, {40, {7, 39}});
  }
}

TEST(UserSetWireTest, ReadDropsStrayBitsAboveTheCount) {
  // The count is 10 but the word has all 16 bits set, so bits 10 to 15 must be dropped on reading.
  // Left in place, bit 10 would show up as an overlap with the set holding only 10.
  std::vector<std::uint8_t> wire = bytes({0, 10, 0xff, 0xff});
  UserSet s;
  EXPECT_EQ(readnetbits(wire.data(), wire.size(), &s), 4);
  expectSet(s, {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
  UserSet same = make({10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
  EXPECT_EQ(diffbits(&s, &same), 0);
  UserSet eleven = make({16, {10}});
  EXPECT_EQ(overlapbits(&s, &eleven), 0);
}

TEST(UserSetWireTest, ReadReplacesTheWholeSet) {
  // Seventeen bits with only bit 0 set: the old members 3 and 39 must go, and the count must fall
  // from 40 to 17.
  std::vector<std::uint8_t> wire = bytes({0, 17, 0, 1, 0, 0});
  UserSet s = make({40, {3, 39}});
  EXPECT_EQ(readnetbits(wire.data(), wire.size(), &s), 6);
  expectSet(s, {17, {0}});
}

}  // namespace
}  // namespace tallro
