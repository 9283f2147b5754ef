/*
 * Works on whole item lists: frees, copies, measures, searches, compares, sorts and logs them. The
 * comparisons share one pairwise walk and differ only in the function that judges a pair, so
 * position counts: the same items in another order can make two lists differ. Destroying a list
 * and copying over it both go through evfreelist.
 */
#include "store/item_lists.h"

#include "directory/alarms.h"
#include "runtime/logging.h"
#include "store/completions.h"
#include "store/copy_chains.h"
#include "store/item_compare.h"
#include "store/repeat_rule.h"

namespace tallro {
namespace {

// `record` turns a link into its item, so one loop serves both kinds of chaining. The walk starts
// after the head, which is a bare link with no item around it.
void dumpTitles(const ItemLink* head, Event* (*record)(ItemLink*)) {
  if (head == nullptr) return;
  logprintf("start of evlist\n");
  int count = 0;
  for (ItemLink* at = head->next; at != head; at = at->next) {
    logprintf("\t%s\n", record(at)->title.c_str());
    ++count;
  }
  logprintf("total is %d\n", count);
}

int listsDiffer(const ItemList* a, const ItemList* b, int (*differ)(const Event*, const Event*)) {
  const Event* x = a->first();
  const Event* y = b->first();
  for (; x != nullptr && y != nullptr; x = a->next(x), y = b->next(y)) {
    if (differ(x, y)) return 1;
  }
  // At least one list has run out here; the result is 0 only when both ended together, as two
  // empty lists do.
  return (x == nullptr) != (y == nullptr) ? 1 : 0;
}

int itemsDiffer(const Event* a, const Event* b) {
  return (evdiffer(a, b) || a->popupCount() != b->popupCount() ||
          !sameRepeat(&a->repeat, &b->repeat) || a->seriesStart != b->seriesStart ||
          a->seriesEnd != b->seriesEnd)
             ? 1
             : 0;
}

int alarmsDiffer(const Event* a, const Event* b) { return compareAlarmlists(a, b) != 0 ? 1 : 0; }

}  // namespace

ItemList::~ItemList() { evfreelist(this); }

// The list is circular, so the place before the head is the tail. The release hands ownership to
// the list; `item` must not be null.
void ItemList::append(std::unique_ptr<Event> item) { item.release()->links.insertBefore(&links); }

void evfreelist(ItemList* list) {
  if (list == nullptr) return;
  while (!list->empty()) evfree(list->first());
}

void evcopylist(ItemList* a, const ItemList* b) {
  // Without this test, copying a list onto itself would free the items before they are read.
  if (a == b) return;
  evfreelist(a);
  for (const Event* item = b->first(); item != nullptr; item = b->next(item)) {
    a->append(evdup(item));
  }
}

void evspreadlist(ItemList* list) {
  for (Event* item = list->first(); item != nullptr; item = list->next(item)) {
    evspreadchain(item);
  }
}

int evlistlen(const ItemList* list) {
  if (list == nullptr) return 0;
  int n = 0;
  for (const Event* item = list->first(); item != nullptr; item = list->next(item)) ++n;
  return n;
}

Event* evfindequal(const ItemList* list, const Event* chain) {
  for (Event* item = list->first(); item != nullptr; item = list->next(item)) {
    if (item->id == chain->id && !evdiffer(item, chain)) return item;
  }
  return nullptr;
}

int evlistsdiffer(const ItemList* la, const ItemList* lb) {
  return listsDiffer(la, lb, itemsDiffer);
}

int evlistrepliesdiffer(const ItemList* a, const ItemList* b) {
  return listsDiffer(a, b, evrepliesdiffer);
}

int evlistpopupsdiffer(const ItemList* a, const ItemList* b) {
  return listsDiffer(a, b, evpopupsdiffer);
}

int evlistcompldiffer(const ItemList* a, const ItemList* b) {
  return listsDiffer(a, b, evcompldiffer);
}

int evlistalarmsdiffer(const ItemList* a, const ItemList* b) {
  return listsDiffer(a, b, alarmsDiffer);
}

int evlistclassesdiffer(const ItemList* a, const ItemList* b) {
  return listsDiffer(a, b, cmpClasslist);
}

// Exchanges neighbours until a pass changes nothing. Created times 3, 1, 2 become 1, 3, 2 in the
// first pass and 1, 2, 3 in the second; the third confirms the order.
void evlistsortbycreated(ItemList* list) {
  ItemLink* head = &list->links;
  bool exchanged = true;
  while (exchanged) {
    exchanged = false;
    ItemLink* d = head->next;
    while (d != head && d->next != head) {
      ItemLink* c = d->next;
      // Strictly less: exchanging equal times would lose their order and never end.
      if (Event::onList(c)->created < Event::onList(d)->created) {
        c->unlink();
        c->insertBefore(d);
        exchanged = true;
        // `d` now stands after `c`, so this steps past both, possibly onto the head; a pair
        // skipped here is compared in the next pass.
        d = d->next;
      } else {
        d = c;
      }
    }
  }
}

void evlistdump(const ItemList* list) {
  dumpTitles(list == nullptr ? nullptr : &list->links, Event::onList);
}

void weeklistdump(const ItemLink* weekHead) { dumpTitles(weekHead, Event::onWeek); }

}  // namespace tallro
