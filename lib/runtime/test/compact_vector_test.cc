/*
 * Checks a one-pointer list type by running it beside std::vector and comparing the two after each
 * change. expectSame makes that comparison for the seeded run and for most of the hand-written
 * cases. Where the list promises more than std::vector does, such as freeing its block on clear or
 * staying intact on self-move, the tests assert it directly. The last part uses an element type
 * with static counters to make copies fail midway and to show that no element is left alive.
 */
#include "runtime/compact_vector.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tallro {
namespace {

// Strings too long for the small-string buffer, so that a lost or doubly
// freed element shows under the sanitizers.
std::string text(int n) { return "element number " + std::to_string(n) + " kept on the heap"; }

using List = CompactVector<std::string>;
using Model = std::vector<std::string>;

// A size mismatch ends this function at once, before the loop can index past the shorter list. It
// does not end the calling test, which has to look at HasFailure itself if it must stop.
void expectSame(const List& list, const Model& model) {
  ASSERT_EQ(list.size(), model.size());
  EXPECT_EQ(list.empty(), model.empty());
  EXPECT_GE(list.capacity(), list.size());
  for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(list[i], model[i]) << "at " << i;
  EXPECT_EQ(static_cast<std::size_t>(list.end() - list.begin()), model.size());
  if (!model.empty()) {
    EXPECT_EQ(list.front(), model.front());
    EXPECT_EQ(list.back(), model.back());
    EXPECT_EQ(list.data(), &list[0]);
  }
}

TEST(CompactVector, CostsOnePointerAndNothingWhileEmpty) {
  // With the object one pointer wide, size and capacity have no room of their own in it.
  static_assert(sizeof(List) == sizeof(void*));
  List list;
  EXPECT_EQ(list.data(), nullptr);
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_EQ(list.begin(), list.end());
  list.push_back(text(1));
  EXPECT_EQ(list.capacity(), 1u);  // short lists are sized to their content
  // Unlike std::vector, whose clear keeps the capacity, this clear gives the block back.
  list.clear();
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_EQ(list.data(), nullptr);
}

// Seeded sequences of every operation, each applied to a list and to a
// std::vector; after each step both must hold the same elements.
TEST(CompactVector, FollowsStdVectorThroughSeededOperations) {
  for (unsigned seed : {1u, 2u, 3u, 17u, 4242u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Yields 0 to n - 1, so n must be at least 1: for 0 the upper bound would wrap to the largest
    // size_t. Callers therefore test for an empty model first or add 1.
    auto below = [&](std::size_t n) {
      return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
    };
    List list;
    Model model;
    // The saved pair outlives a step: operation 11 fills it and operation 12 copies or moves it
    // back, possibly many steps later.
    List saved;
    Model savedModel;
    for (int step = 0; step < 3000; ++step) {
      const std::size_t op = below(15);
      const int value = step;
      switch (op) {
        case 0:
        case 1:
          list.push_back(text(value));
          model.push_back(text(value));
          break;
        case 2: {
          const std::string copy = text(value);
          list.push_back(copy);
          model.push_back(copy);
          break;
        }
        case 3:
          if (!model.empty()) {  // an argument that refers into the list itself
            const std::size_t at = below(model.size());
            // At full capacity this call needs a new block while its argument still lies in the
            // old one. The new element must be built before the old elements are moved or freed,
            // or it would read a dead string.
            list.emplace_back(list[at]);
            model.emplace_back(model[at]);
          }
          break;
        case 4:
          if (!model.empty()) {
            list.pop_back();
            model.pop_back();
          }
          break;
        case 5:
          if (!model.empty()) {
            const std::size_t at = below(model.size());
            auto it = list.erase(list.begin() + at);
            auto mit = model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
            EXPECT_EQ(it - list.begin(), mit - model.begin());
          }
          break;
        case 6: {
          // Both ends may equal the size, so empty ranges and the whole list occur too. With 5
          // elements and first at 3, last is 3 plus 0 to 2, hence 3 to 5.
          const std::size_t first = below(model.size() + 1);
          const std::size_t last = first + below(model.size() - first + 1);
          auto it = list.erase(list.begin() + first, list.begin() + last);
          auto mit = model.erase(model.begin() + static_cast<std::ptrdiff_t>(first),
                                 model.begin() + static_cast<std::ptrdiff_t>(last));
          EXPECT_EQ(it - list.begin(), mit - model.begin());
          break;
        }
        case 7: {
          const std::size_t at = below(model.size() + 1);
          auto it = list.insert(list.begin() + at, text(value));
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), text(value));
          EXPECT_EQ(static_cast<std::size_t>(it - list.begin()), at);
          break;
        }
        case 8:
          // Clearing only about one time in four lets the list grow between clears.
          if (below(4) == 0) {
            list.clear();
            model.clear();
          }
          break;
        case 9: {
          // Ranges from 0 to five more than the size, so the list shrinks, stays or gains empty
          // strings.
          const std::size_t n = below(model.size() + 6);
          list.resize(n);
          model.resize(n);
          break;
        }
        case 10:
          list.reserve(model.size() + below(8));
          break;
        case 11:
          saved = list;
          savedModel = model;
          break;
        case 12:
          if (below(2) == 0) {
            list = saved;
            model = savedModel;
          } else {
            // The saved list must be empty right after the move, before anything is assigned to
            // it.
            List taken(std::move(saved));
            EXPECT_TRUE(saved.empty());
            list = std::move(taken);
            model = std::move(savedModel);
            // The standard does not promise that a vector is empty after being moved from, so the
            // model is cleared to match the emptied list.
            savedModel.clear();
          }
          break;
        case 13: {
          List& same = list;
          list = same;  // self-assignment keeps the list
          // The model takes no part here, because std::vector does not promise to keep its
          // elements on a self-move.
          list = std::move(same);
          break;
        }
        case 14:
          list.shrink_to_fit();
          EXPECT_EQ(list.capacity(), model.size());
          break;
      }
      expectSame(list, model);
      expectSame(saved, savedModel);
      EXPECT_EQ(list == saved, model == savedModel);
      // Failures inside expectSame count here as well. Going on after a mismatch would be unsound,
      // since positions drawn from the model's size could lie outside the list.
      if (HasFailure()) {
        ADD_FAILURE() << "step " << step << ", operation " << op;
        return;
      }
    }
  }
}

TEST(CompactVector, GrowsFarAndKeepsOrder) {
  List list;
  Model model;
  for (int i = 0; i < 5000; ++i) {
    list.push_back(text(i));
    model.push_back(text(i));
  }
  expectSame(list, model);
  EXPECT_LT(list.capacity(), 2 * list.size());
  // Leaves the first and last ten of 5000 elements, so the tail has to move down over a gap of
  // 4980.
  list.erase(list.begin() + 10, list.end() - 10);
  model.erase(model.begin() + 10, model.end() - 10);
  expectSame(list, model);
}

TEST(CompactVector, CopiesAreIndependentAndMovesEmptyTheSource) {
  List a{text(1), text(2), text(3)};
  List b = a;
  b[0] = text(9);
  EXPECT_EQ(a[0], text(1));
  EXPECT_FALSE(a == b);
  b[0] = text(1);
  EXPECT_TRUE(a == b);

  List c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  expectSame(c, Model{text(1), text(2), text(3)});

  b = std::move(c);
  EXPECT_TRUE(c.empty());
  expectSame(b, Model{text(1), text(2), text(3)});

  List fromVector = Model{text(4), text(5)};
  expectSame(fromVector, Model{text(4), text(5)});
  const Model kept{text(6)};
  // A const vector cannot give up its strings, so this conversion has to copy them, while the
  // temporary above may be moved from.
  List fromConstVector = kept;
  expectSame(fromConstVector, kept);
}

// The pair of one element against the same element twice catches a comparison that stops at the
// end of the shorter list.
TEST(CompactVector, EqualityComparesElementsNotStorage) {
  struct Case {
    Model a;
    Model b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{text(1)}, {}, false},
      {{text(1), text(2)}, {text(1), text(2)}, true},
      {{text(1), text(2)}, {text(2), text(1)}, false},
      {{text(1)}, {text(1), text(1)}, false},
  };
  for (const Case& c : cases) {
    List a = c.a;
    List b = c.b;
    b.reserve(10);  // other capacity, same elements
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
  }
}

TEST(CompactVector, EraseIfRemovesMatchingElements) {
  List list{text(1), text(2), text(3), text(4)};
  const auto removed = erase_if(list, [](const std::string& s) { return s == text(2) || s == text(4); });
  EXPECT_EQ(removed, 2u);
  expectSame(list, Model{text(1), text(3)});
}

// An element whose copies fail once a budget is spent, and that counts the
// elements alive.
struct Fragile {
  static inline int alive = 0;
  static inline int copiesLeft = -1;  // below 0: no limit
  std::string value;
  explicit Fragile(int n = 0) : value(text(n)) { ++alive; }
  Fragile(const Fragile& other) : value(other.value) {
    // Throws before the count goes up. The destructor will not run for this object, so counting it
    // first would leave the total one too high.
    if (copiesLeft == 0) throw std::bad_alloc();
    if (copiesLeft > 0) --copiesLeft;
    ++alive;
  }
  // Moves spend no budget and cannot throw, but they do create an element, so they count as alive
  // until destroyed.
  Fragile(Fragile&& other) noexcept : value(std::move(other.value)) { ++alive; }
  Fragile& operator=(const Fragile&) = default;
  Fragile& operator=(Fragile&&) noexcept = default;
  ~Fragile() { --alive; }
};

// A constructor that failed part way through its copies left the copies made
// so far, and their block, behind: the destructor of an object whose
// constructor throws never runs.
TEST(CompactVector, AFailedCopyLeavesNothingBehind) {
  // Source and whole are built while the budget is still unlimited; both stay alive through all
  // cases.
  const std::vector<Fragile> source{Fragile(1), Fragile(2), Fragile(3), Fragile(4), Fragile(5)};
  CompactVector<Fragile> whole(source);
  struct Case {
    const char* name;
    std::function<void()> copy;
  };
  const Case cases[] = {
      {"copy", [&] { CompactVector<Fragile> copy(whole); }},
      {"from a std::vector", [&] { CompactVector<Fragile> copy(source); }},
      {"from a range", [&] { CompactVector<Fragile> copy(source.begin(), source.end()); }},
      {"from a list", [&] {
         // Building the initializer_list copies four elements itself. The limit is lifted for that
         // and set again afterwards, so that the failure falls in the list's constructor.
         Fragile::copiesLeft = -1;
         const std::initializer_list<Fragile> values{source[0], source[1], source[2], source[3]};
         Fragile::copiesLeft = 2;
         CompactVector<Fragile> copy(values);
       }},
      {"copy assignment", [&] {
         Fragile::copiesLeft = -1;
         CompactVector<Fragile> target{Fragile(9)};
         Fragile::copiesLeft = 2;
         try {
           target = whole;
         } catch (const std::bad_alloc&) {
           ASSERT_EQ(target.size(), 1u);  // left as it was
           EXPECT_EQ(target[0].value, text(9));
           // Passed on so that EXPECT_THROW sees it; leaving the lambda also destroys target,
           // which brings the count back to where it began.
           throw;
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The five elements each of source and whole make this 10; a copy left behind by the failed
    // constructor would raise the later count above it.
    const int before = Fragile::alive;
    Fragile::copiesLeft = 2;  // the third copy fails
    EXPECT_THROW(c.copy(), std::bad_alloc);
    Fragile::copiesLeft = -1;
    EXPECT_EQ(Fragile::alive, before);
  }
  EXPECT_EQ(whole.size(), source.size());
}

}  // namespace
}  // namespace tallro
