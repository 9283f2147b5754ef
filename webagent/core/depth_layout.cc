/*
 * Spreads overlapping items over levels in two phases. Items become nodes sorted shortest first,
 * the nodes all start in the lowest level, and each split pushes the conflicting ones one level up
 * until a split moves nothing; a second pass then raises nodes into room left above them. The node
 * list owns the nodes while the levels hold plain pointers to them, so a node has to leave its
 * level before it is freed.
 */
#include "webagent/core/depth_layout.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "runtime/logging.h"

namespace tallro::webagent {
namespace {

constexpr int kDefaultDepthSetting = 30;
int setting = kDefaultDepthSetting;

std::int64_t duration(const Event* item) {
  // Widening one operand first has the subtraction done in 64 bits.
  return static_cast<std::int64_t>(item->end.seconds) - item->start.seconds;
}

// Finds a level by address; end() when it is not in the list.
DepthLevelList::iterator positionOf(DepthLevelList* levels, const depth_header* level) {
  return std::find_if(levels->begin(), levels->end(),
                      [level](const std::unique_ptr<depth_header>& l) { return l.get() == level; });
}

bool overlapsAnyOf(const Event* item, std::list<evappt*>::const_iterator from,
                   std::list<evappt*>::const_iterator to) {
  return std::any_of(from, to, [item](const evappt* n) { return itemsOverlap(n->item, item); });
}

// Moves the member at `it` to the end of `upper`; the member after it.
std::list<evappt*>::iterator moveUp(depth_header* lower, std::list<evappt*>::iterator it,
                                    depth_header* upper) {
  // Taken before the splice: afterwards `it` belongs to `upper`, and its successor would be the
  // end of that list.
  const auto following = std::next(it);
  upper->members.splice(upper->members.end(), lower->members, it);
  return following;
}

}  // namespace

std::unique_ptr<DepthLayout> newDepthLayout() { return std::make_unique<DepthLayout>(); }

void clearDepthLayout(DepthLayout* layout) {
  if (layout == nullptr) return;
  // Levels go first because their members point at nodes, and the nodes in turn point at the items
  // freed last.
  freeDepthLevels(&layout->levels);
  layout->nodes.clear();
  evfreelist(&layout->items);
}

int addDepthItems(std::int32_t user, DepthNodeList* nodes, const ItemList* items,
                  std::uint8_t includeUninterested) {
  int added = 0;
  for (Event* item = items->first(); item != nullptr; item = items->next(item)) {
    if (item->end.seconds <= item->start.seconds) continue;
    if (!includeUninterested && testbit(&item->uninterested, user)) continue;
    std::unique_ptr<evappt> node = newevappt();
    node->item = item;
    const std::int64_t length = duration(item);
    // With durations 30, 60 and 90 in the list, a new 60 goes in just before the 90.
    const auto longer = std::find_if(
        nodes->begin(), nodes->end(),
        [length](const std::unique_ptr<evappt>& n) { return duration(n->item) > length; });
    nodes->insert(longer, std::move(node));
    ++added;
  }
  return added;
}

int layoutDepths(const DepthNodeList* nodes, DepthLevelList* levels) {
  gatherFirstLevel(nodes, levels);
  return assignDepthLevels(levels);
}

// Appends without looking for nodes already present, so a second call on the same levels would
// list each node twice.
void gatherFirstLevel(const DepthNodeList* nodes, DepthLevelList* levels) {
  depth_header* first = levelAfter(levels, nullptr);
  for (const std::unique_ptr<evappt>& node : *nodes) first->members.push_back(node.get());
}

// Example: A 9:00-10:00, B 9:30-11:00, C 10:00-12:00. The first split keeps A, moves B, and keeps
// C, which only touches A; the second moves nothing. The empty third level is dropped and the
// result is 2.
int assignDepthLevels(DepthLevelList* levels) {
  depth_header* level = levelAfter(levels, nullptr);
  int count = 0;
  int moved = 0;
  do {
    depth_header* next = levelAfter(levels, level);
    ++count;
    moved = splitLevelConflicts(level, next);
    level = next;
  } while (moved != 0);
  freeDepthLevel(levels, level);
  // Going from the top down lets an upper level clear out first, so a lower one can use the room.
  // Raising neither adds nor removes levels, so the count stays right.
  for (auto it = levels->rbegin(); it != levels->rend(); ++it) raiseFromLevel(levels, it->get());
  return count;
}

depth_header* levelAfter(DepthLevelList* levels, depth_header* level) {
  // A non-null level must be in this list, as its position is stepped past without a test for
  // end().
  auto it = level == nullptr ? levels->begin() : std::next(positionOf(levels, level));
  if (it == levels->end()) it = levels->insert(levels->end(), newdepth_header());
  return it->get();
}

int splitLevelConflicts(depth_header* lower, depth_header* upper) {
  int moved = 0;
  for (auto it = lower->members.begin(); it != lower->members.end();) {
    // Nodes already moved have left this range, so a node that conflicts only with a moved one
    // stays. The first member meets an empty range and is kept.
    if (overlapsAnyOf((*it)->item, lower->members.begin(), it)) {
      it = moveUp(lower, it, upper);
      ++moved;
    } else {
      ++it;
    }
  }
  lower->moved = moved;
  return moved;
}

void raiseFromLevel(DepthLevelList* levels, depth_header* level) {
  // Walking upwards lets one node climb several levels in a single call; it stops below the first
  // level where it conflicts.
  for (auto it = positionOf(levels, level); it != levels->end() && std::next(it) != levels->end();
       ++it)
    raiseFreeItems(it->get(), std::next(it)->get());
}

void raiseFreeItems(depth_header* lower, depth_header* upper) {
  for (auto it = lower->members.begin(); it != lower->members.end();) {
    if (overlapsAnyOf((*it)->item, upper->members.begin(), upper->members.end())) {
      ++it;
    } else {
      it = moveUp(lower, it, upper);
    }
  }
}

int overlapsBelow(const DepthLayout* layout, const evappt* node) {
  bool met = false;
  for (auto level = layout->levels.rbegin(); level != layout->levels.rend(); ++level) {
    for (auto m = (*level)->members.rbegin(); m != (*level)->members.rend(); ++m) {
      if (!met) {
        // The node itself is not compared, only members met after it. A node found in no level
        // gives 0.
        met = *m == node;
      } else if (itemsOverlap((*m)->item, node->item)) {
        return 1;
      }
    }
  }
  return 0;
}

int itemsOverlap(const Event* a, const Event* b) {
  return a->start.seconds < b->end.seconds && b->start.seconds < a->end.seconds ? 1 : 0;
}

void freeDepthLevels(DepthLevelList* levels) {
  if (levels != nullptr) levels->clear();
}

void freeDepthLevel(DepthLevelList* levels, depth_header* level) {
  if (levels == nullptr || level == nullptr) return;
  const auto it = positionOf(levels, level);
  if (it != levels->end()) levels->erase(it);
}

void freeDepthNode(DepthLayout* layout, evappt* node) {
  if (layout == nullptr || node == nullptr) return;
  // The levels' pointers are removed before the node is destroyed, so none is left dangling.
  for (const std::unique_ptr<depth_header>& level : layout->levels) level->members.remove(node);
  layout->nodes.remove_if([node](const std::unique_ptr<evappt>& n) { return n.get() == node; });
}

std::unique_ptr<evappt> newevappt() {
  // The nothrow form reports failure as null, which leads to OutOfMem instead of an exception.
  evappt* node = new (std::nothrow) evappt;
  if (node == nullptr) OutOfMem("newevappt");
  return std::unique_ptr<evappt>(node);
}

std::unique_ptr<depth_header> newdepth_header() {
  depth_header* level = new (std::nothrow) depth_header;
  if (level == nullptr) OutOfMem("newdepth_header");
  return std::unique_ptr<depth_header>(level);
}

void setDepthSetting(int value) { setting = value; }
int depthSetting() { return setting; }

}  // namespace tallro::webagent
