// The overlap layout of a day: the timed items of one day spread over depth
// levels (side-by-side columns) so that two items that overlap in time never
// share a level, the shorter items taking the lower levels.
//
// Two items overlap when each starts before the other ends (seconds); items
// that only touch do not. After layoutDepths no level holds two overlapping
// items and every node is in exactly one level.
//
// The layout owns its items, its nodes (one per item laid out, in duration
// order) and its levels; a level's members refer to nodes of the node list.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "store/item_lists.h"
#include "store/item_record.h"

namespace tallro::webagent {

// A layout node: one item laid out.
struct evappt {
  Event* item = nullptr;  // the item laid out; not owned
};

// One depth level.
struct depth_header {
  std::list<evappt*> members;  // the level's nodes, in order
  std::int32_t moved = 0;      // nodes the last split moved out into the next level
};

using DepthNodeList = std::list<std::unique_ptr<evappt>>;         // shortest item first
using DepthLevelList = std::list<std::unique_ptr<depth_header>>;  // lowest level first

struct DepthLayout {
  ItemList items;  // the items to lay out
  DepthNodeList nodes;
  DepthLevelList levels;
};

// A layout with three empty lists.
std::unique_ptr<DepthLayout> newDepthLayout();
// Frees the levels, the nodes and every item with its copy chain; the layout
// itself stays, empty.
void clearDepthLayout(DepthLayout* layout);

// Makes a node for each item of `items`, in list order, that ends later than
// it starts and, unless includeUninterested, whose uninterested set does not
// hold `user`; each goes before the first node whose item lasts longer, so
// equal durations keep their order. The number of nodes added.
int addDepthItems(std::int32_t user, DepthNodeList* nodes, const ItemList* items,
                  std::uint8_t includeUninterested);

// Lays the nodes out over the levels (the list must be empty): the number of
// levels in use, at least 1.
int layoutDepths(const DepthNodeList* nodes, DepthLevelList* levels);

// The steps of layoutDepths.
// Puts every node, in order, into the first level (made when there is none).
void gatherFirstLevel(const DepthNodeList* nodes, DepthLevelList* levels);
// Splits the levels until one passes nothing up, drops that empty level, then
// raises the items that fit higher up. The number of levels in use.
int assignDepthLevels(DepthLevelList* levels);
// The level after `level` (the first level for null); a new empty level at the
// end when there is none.
depth_header* levelAfter(DepthLevelList* levels, depth_header* level);
// Each member of the lower level that overlaps a member kept before it moves to
// the end of the upper level. The number moved, also stored in lower.moved.
int splitLevelConflicts(depth_header* lower, depth_header* upper);
// raiseFreeItems for the level and every level above it, each with the next.
void raiseFromLevel(DepthLevelList* levels, depth_header* level);
// Each member of the lower level that overlaps no member of the upper level
// moves to the end of the upper level.
void raiseFreeItems(depth_header* lower, depth_header* upper);

// 1 when the node's item overlaps an item placed below it: walking the levels
// from the top down and each level's members from the last, a member met after
// the node.
int overlapsBelow(const DepthLayout* layout, const evappt* node);
// 1 when each item starts before the other ends.
int itemsOverlap(const Event* a, const Event* b);

// Unlink and free; a node's item stays. Null is accepted.
void freeDepthLevels(DepthLevelList* levels);
void freeDepthLevel(DepthLevelList* levels, depth_header* level);
void freeDepthNode(DepthLayout* layout, evappt* node);

// An empty node or level; memory running out ends the process.
std::unique_ptr<evappt> newevappt();
std::unique_ptr<depth_header> newdepth_header();

// A process-wide setting (default 30) that no layout step reads.
void setDepthSetting(int value);
int depthSetting();

}  // namespace tallro::webagent
