/*
 * Checks how calendar items are spread over levels so that items in one level do not overlap. A
 * test builds a layout from minute slots, then calls addDepthItems to make nodes in order of
 * duration, and then layoutDepths to put those nodes into levels. The calls must come in that
 * order, as the second works on the nodes of the first. Items, nodes and levels live in one
 * DepthLayout, and the tests compare them by title.
 */
#include "webagent/core/depth_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallro::webagent {
namespace {

constexpr std::int32_t kMidnight = 1700006400;  // a day's 00:00 (UTC)
constexpr std::int32_t kUser = 3;

// Minutes keep the tables short: 540 is 9:00 and 570 is 9:30. A slot may end before it starts, to
// show that such an item is left out.
struct Slot {
  const char* title;
  int from;  // minutes after midnight
  int to;
  bool uninterested = false;
};

// A layout holding the slots as items, in order.
std::unique_ptr<DepthLayout> layoutOf(const std::vector<Slot>& slots) {
  std::unique_ptr<DepthLayout> layout = newDepthLayout();
  for (const Slot& s : slots) {
    std::unique_ptr<Event> item = evnew();
    item->title = s.title;
    item->start.seconds = kMidnight + s.from * 60;
    item->end.seconds = kMidnight + s.to * 60;
    // The mark is a bit at the user's number, so it counts for the user that addDepthItems is
    // called with.
    if (s.uninterested) setbit(&item->uninterested, kUser);
    layout->items.append(std::move(item));
  }
  return layout;
}

// A level holds plain pointers to nodes that layout.nodes owns, so the titles must be read before
// the nodes are freed.
std::vector<std::vector<std::string>> levelTitles(const DepthLayout& layout) {
  std::vector<std::vector<std::string>> titles;
  for (const auto& level : layout.levels) {
    titles.emplace_back();
    for (const evappt* node : level->members) titles.back().push_back(node->item->title);
  }
  return titles;
}

std::vector<std::string> nodeTitles(const DepthLayout& layout) {
  std::vector<std::string> titles;
  for (const auto& node : layout.nodes) titles.push_back(node->item->title);
  return titles;
}

using Levels = std::vector<std::vector<std::string>>;

TEST(DepthLayoutTest, WorkedExamples) {
  struct Case {
    const char* name;
    std::vector<Slot> slots;
    std::uint8_t includeUninterested;
    int added;
    std::vector<std::string> nodes;  // duration order
    int count;
    Levels levels;
  };
  // In the second case 10-12 stays beside 9-10, because it starts as the other ends, and cannot
  // join 9:30-11, which it overlaps. In the third case 9:30 overlaps 9 and is split off; 11
  // overlaps neither and ends up beside 9:30. The fourth case has lengths of 240, 30, 30 and 120
  // minutes, hence the order a, b, mid, long.
  const Case cases[] = {
      {"no items: one empty level", {}, 0, 0, {}, 1, {{}}},
      {"items that only touch share a level; nothing rises",
       {{"9-10", 540, 600}, {"9:30-11", 570, 660}, {"10-12", 600, 720}},
       0,
       3,
       {"9-10", "9:30-11", "10-12"},
       2,
       {{"9-10", "10-12"}, {"9:30-11"}}},
      {"a free item rises beside the one that was split off",
       {{"9", 540, 600}, {"9:30", 570, 630}, {"11", 660, 720}},
       0,
       3,
       {"9", "9:30", "11"},
       2,
       {{"9"}, {"9:30", "11"}}},
      {"shorter items first, equal lengths in list order",
       {{"long", 480, 720}, {"a", 540, 570}, {"b", 600, 630}, {"mid", 540, 660}},
       0,
       4,
       {"a", "b", "mid", "long"},
       3,
       {{"a", "b"}, {"mid"}, {"long"}}},
      {"an item without length is not laid out",
       {{"empty", 600, 600}, {"backwards", 660, 600}, {"real", 600, 660}},
       0,
       1,
       {"real"},
       1,
       {{"real"}}},
      {"uninterested left out", {{"x", 540, 600, true}, {"y", 570, 630}}, 0, 1, {"y"}, 1, {{"y"}}},
      {"uninterested laid out on request",
       {{"x", 540, 600, true}, {"y", 570, 630}},
       1,
       2,
       {"x", "y"},
       2,
       {{"x"}, {"y"}}},
      {"three at once need three levels",
       {{"a", 540, 600}, {"b", 540, 600}, {"c", 540, 600}},
       0,
       3,
       {"a", "b", "c"},
       3,
       {{"a"}, {"b"}, {"c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<DepthLayout> layout = layoutOf(c.slots);
    EXPECT_EQ(addDepthItems(kUser, &layout->nodes, &layout->items, c.includeUninterested), c.added);
    EXPECT_EQ(nodeTitles(*layout), c.nodes);
    // The result is the number of levels, which is 1 even for an empty layout.
    EXPECT_EQ(layoutDepths(&layout->nodes, &layout->levels), c.count);
    EXPECT_EQ(levelTitles(*layout), c.levels);
    clearDepthLayout(layout.get());
    EXPECT_TRUE(layout->items.empty());
    EXPECT_TRUE(layout->nodes.empty());
    EXPECT_TRUE(layout->levels.empty());
  }
}

// However the items fall, no level holds two overlapping items and every
// node sits in exactly one level.
TEST(DepthLayoutTest, LevelsNeverHoldOverlaps) {
  std::vector<Slot> slots;
  static const char* const kTitles[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  for (int i = 0; i < 11; ++i) {
    // The steps scatter the items but repeat on every run: item 1 starts at 480 + 37 = 517 and
    // lasts 30 + 53 = 83 minutes. No length is below 30, so none of the 11 is dropped for having
    // no length.
    const int from = 480 + (i * 37) % 300;
    slots.push_back({kTitles[i], from, from + 30 + (i * 53) % 150});
  }
  std::unique_ptr<DepthLayout> layout = layoutOf(slots);
  ASSERT_EQ(addDepthItems(kUser, &layout->nodes, &layout->items, 0), 11);
  const int count = layoutDepths(&layout->nodes, &layout->levels);
  EXPECT_EQ(count, static_cast<int>(layout->levels.size()));
  std::size_t placed = 0;
  for (const auto& level : layout->levels) {
    // An item that moved to another level but also stayed in its old one would push the total
    // above 11.
    placed += level->members.size();
    // The inner loop starts after a, so each pair is compared once and no item with itself.
    for (auto a = level->members.begin(); a != level->members.end(); ++a)
      for (auto b = std::next(a); b != level->members.end(); ++b)
        EXPECT_EQ(itemsOverlap((*a)->item, (*b)->item), 0)
            << (*a)->item->title << " and " << (*b)->item->title;
  }
  EXPECT_EQ(placed, 11u);
}

TEST(DepthLayoutTest, OverlapsBelowLooksOnlyDownwards) {
  std::unique_ptr<DepthLayout> layout =
      layoutOf({{"9-10", 540, 600}, {"9:30-11", 570, 660}, {"10-12", 600, 720}});
  addDepthItems(kUser, &layout->nodes, &layout->items, 0);
  layoutDepths(&layout->nodes, &layout->levels);
  struct Case {
    const char* title;
    int below;
  };
  // The first level holds 9-10 and 10-12, with nothing below them. Both overlap 9:30-11 in the
  // second level, yet the answer for it is 1, so the result is not a count of overlapping items.
  const Case cases[] = {{"9-10", 0}, {"9:30-11", 1}, {"10-12", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const evappt* node = nullptr;
    for (const auto& n : layout->nodes)
      if (n->item->title == c.title) node = n.get();
    // A title missing from the nodes stops the test here, before the null pointer is used.
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(overlapsBelow(layout.get(), node), c.below);
  }
}

TEST(DepthLayoutTest, NodesAndLevelsAreFreedOneByOne) {
  std::unique_ptr<DepthLayout> layout = layoutOf({{"a", 540, 600}, {"b", 570, 630}});
  addDepthItems(kUser, &layout->nodes, &layout->items, 0);
  layoutDepths(&layout->nodes, &layout->levels);
  // Freeing a node takes it out of both the node list and its level. The level stays, now empty,
  // until freeDepthLevel removes it.
  freeDepthNode(layout.get(), layout->nodes.front().get());
  // Null is accepted and changes nothing, here and in the two other freeing calls below.
  freeDepthNode(layout.get(), nullptr);
  EXPECT_EQ(nodeTitles(*layout), std::vector<std::string>{"b"});
  EXPECT_EQ(levelTitles(*layout), (Levels{{}, {"b"}}));
  freeDepthLevel(&layout->levels, layout->levels.front().get());
  freeDepthLevel(&layout->levels, nullptr);
  EXPECT_EQ(levelTitles(*layout), (Levels{{"b"}}));
  // The items stay with the layout until it is cleared.
  EXPECT_FALSE(layout->items.empty());
  clearDepthLayout(layout.get());
  clearDepthLayout(nullptr);
  EXPECT_TRUE(layout->items.empty());

  // The setting is shared by the process and starts at 30, so the last line puts that value back.
  EXPECT_EQ(depthSetting(), 30);
  setDepthSetting(12);
  EXPECT_EQ(depthSetting(), 12);
  setDepthSetting(30);
}

}  // namespace
}  // namespace tallro::webagent
