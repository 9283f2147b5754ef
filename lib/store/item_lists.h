// Item lists: circular doubly linked lists of item records through their
// `links`, with a head node. Only the first record of a copy chain sits on a
// list; the rest of the chain hangs from it.
#pragma once

#include <memory>

#include "store/item_record.h"

namespace tallro {

// A list owns its items: they are freed with the list (or by evfreelist).
struct ItemList {
  ItemList() = default;
  ~ItemList();
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  bool empty() const { return links.lone(); }
  // The first item, or null for an empty list.
  Event* first() const { return at(links.next); }
  // The last item, or null for an empty list.
  Event* last() const { return at(links.previous); }
  // The item after `item`, or null at the end; `item` must be on this list.
  Event* next(const Event* item) const { return at(item->links.next); }
  // The item whose link is `link`, or null for the head.
  Event* at(ItemLink* link) const { return link == &links ? nullptr : Event::onList(link); }
  // Appends a record that is on no list at the tail.
  void append(std::unique_ptr<Event> item);

  ItemLink links;  // head: next is the first item, previous the last
};

// Frees every item with its chain; the list stays, empty. Null is ignored.
void evfreelist(ItemList* list);
// Makes a a list of copies (evdup) of b's items, in order; a's own items are freed.
void evcopylist(ItemList* a, const ItemList* b);
void evspreadlist(ItemList* list);
int evlistlen(const ItemList* list);
// The first item of chain's number for which evdiffer with chain is 0, else
// null: an item alike in every value but its number is another item.
Event* evfindequal(const ItemList* list, const Event* chain);
// Two lists pairwise: 1 when one list is longer, or a pair differs by
// evdiffer, in its popup count, repeat rule, series start or series end.
int evlistsdiffer(const ItemList* la, const ItemList* lb);
// Two lists pairwise with evrepliesdiffer, evpopupsdiffer, evcompldiffer,
// compareAlarmlists (the first records' alarm lists) or cmpClasslist; 1 when a
// pair differs or one list is longer.
int evlistrepliesdiffer(const ItemList* a, const ItemList* b);
int evlistpopupsdiffer(const ItemList* a, const ItemList* b);
int evlistcompldiffer(const ItemList* a, const ItemList* b);
int evlistalarmsdiffer(const ItemList* a, const ItemList* b);
int evlistclassesdiffer(const ItemList* a, const ItemList* b);
// Orders the list by creation time (signed); equal times keep their order.
void evlistsortbycreated(ItemList* list);
// Debug listings of the titles to the log; null writes nothing.
void evlistdump(const ItemList* list);
// The same over a week file's item list, whose head links records' weekLinks.
void weeklistdump(const ItemLink* weekHead);

}  // namespace tallro
