/*
 * Exercises the item list operations: append, walk, free, copy, search, compare, sort and dump.
 * Records come from add() or the filledRecord fixture, pass into a list that owns them, and are
 * then inspected through raw pointers, which stay good only until the record is freed. Titles act
 * as the records' names, so an expected order reads as a list of strings, and expectWellLinked
 * checks the links where a test moves, copies or sorts records.
 */
#include "store/item_lists.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/item_compare.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_hooks.h"

namespace tallro {
namespace {

using testing::titlesOf;

using testing::appendCopy;
using testing::chainLength;
using testing::filledRecord;
using testing::LogCapture;

// The pointer is read before the move, which leaves e empty. The list owns the record from then
// on, so callers must not delete what they get back.
Event* add(ItemList* list, const std::string& title, std::int32_t created = 0) {
  std::unique_ptr<Event> e = evnew();
  e->title = title;
  e->created = created;
  Event* raw = e.get();
  list->append(std::move(e));
  return raw;
}

// Walks the list backwards too, so a broken previous link shows.
void expectWellLinked(const ItemList& list) {
  const ItemLink* head = &list.links;
  int forward = 0;
  // For the last record at->next is the head, so this also checks the head's own previous link.
  // The first record's previous link is not compared here; the backward walk needs it to arrive at
  // the head.
  for (const ItemLink* at = head->next; at != head; at = at->next) {
    EXPECT_EQ(at->next->previous, at);
    ++forward;
  }
  int backward = 0;
  for (const ItemLink* at = head->previous; at != head; at = at->previous) ++backward;
  EXPECT_EQ(forward, backward);
}

TEST(ItemListTest, AppendGoesToTheTail) {
  ItemList list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.first(), nullptr);
  EXPECT_EQ(evlistlen(&list), 0);
  add(&list, "a");
  add(&list, "b");
  add(&list, "c");
  EXPECT_EQ(titlesOf(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(evlistlen(&list), 3);
  EXPECT_EQ(evlistlen(nullptr), 0);
  expectWellLinked(list);
}

// A list's ends are found from its head alone: the head is never taken for a
// record, also when the first or last record moved to another list.
TEST(ItemListTest, EndsAndNextFollowRecordsMovedBetweenLists) {
  ItemList a;
  ItemList b;
  EXPECT_EQ(b.first(), nullptr);
  EXPECT_EQ(b.last(), nullptr);
  Event* x = add(&a, "x");
  Event* y = add(&a, "y");
  Event* z = add(&a, "z");
  EXPECT_EQ(a.first(), x);
  EXPECT_EQ(a.last(), z);
  EXPECT_EQ(a.next(z), nullptr);

  // unlink() takes the record off a without freeing it, so the new unique_ptr is its only owner
  // until b.append takes over. Wrapping z while it still hung on a would give it two owners.
  z->links.unlink();
  b.append(std::unique_ptr<Event>(z));
  x->links.unlink();
  b.append(std::unique_ptr<Event>(x));
  EXPECT_EQ(a.first(), y);
  EXPECT_EQ(a.last(), y);
  EXPECT_EQ(a.next(y), nullptr);
  EXPECT_EQ(b.first(), z);
  EXPECT_EQ(b.last(), x);
  EXPECT_EQ(b.next(z), x);
  EXPECT_EQ(b.next(x), nullptr);
  EXPECT_EQ(titlesOf(b), (std::vector<std::string>{"z", "x"}));
  expectWellLinked(a);
  expectWellLinked(b);

  evfree(y);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.first(), nullptr);
  EXPECT_EQ(a.last(), nullptr);
}

TEST(ItemListTest, FreeListEmptiesItAndFreesTheChains) {
  ItemList list;
  Event* a = add(&list, "a");
  appendCopy(a, filledRecord(2));
  add(&list, "b");
  evfreelist(&list);  // the sanitizer build catches what is left behind
  EXPECT_TRUE(list.empty());
  add(&list, "again");
  EXPECT_EQ(evlistlen(&list), 1);
  evfreelist(nullptr);
}

TEST(ItemListTest, CopyListMakesDeepCopiesInOrder) {
  ItemList from;
  Event* a = add(&from, "a", 5);
  appendCopy(a, filledRecord(2));
  add(&from, "b", 6);
  ItemList to;
  add(&to, "old");
  evcopylist(&to, &from);
  EXPECT_EQ(titlesOf(to), (std::vector<std::string>{"a", "b"}));
  expectWellLinked(to);
  Event* copy = to.first();
  EXPECT_NE(copy, a);
  EXPECT_EQ(chainLength(copy), 2);
  EXPECT_EQ(evdiffer(copy, a), 0);
  a->title = "changed";
  EXPECT_EQ(copy->title, "a");
  // Copying a list onto itself has to keep its records; emptying the target first would lose the
  // source as well.
  evcopylist(&to, &to);
  EXPECT_EQ(evlistlen(&to), 2);
}

TEST(ItemListTest, FindEqualComparesWholeChains) {
  ItemList list;
  Event* a = add(&list, "a", 5);
  // b's twin, made alike in the same second, stands before it.
  Event* twin = add(&list, "b", 6);
  appendCopy(twin, filledRecord(2));
  Event* b = add(&list, "b", 6);
  appendCopy(b, filledRecord(2));
  // The twins differ in id alone and evdiffer still calls them alike, so it is the id in the
  // probe, 41 against 40, that makes evfindequal return b although twin comes first.
  twin->id = 40;
  b->id = 41;
  ASSERT_EQ(evdiffer(twin, b), 0);
  std::unique_ptr<Event> probe = evdup(b);
  EXPECT_EQ(evfindequal(&list, probe.get()), b);
  std::unique_ptr<Event> twinProbe = evdup(twin);
  EXPECT_EQ(evfindequal(&list, twinProbe.get()), twin);
  probe->nextCopy.reset();
  EXPECT_EQ(evfindequal(&list, probe.get()), nullptr);
  std::unique_ptr<Event> likeA = evdup(a);
  likeA->created = 0;  // an unknown creation time does not count
  EXPECT_EQ(evfindequal(&list, likeA.get()), a);
}

// b starts as a copy of a and gets one change; the numbers say which of the five comparisons must
// notice. One more note counts for items and popups, a changed stamp for popups alone, an added or
// removed item for all five.
TEST(ItemListTest, PairwiseListComparisons) {
  struct Case {
    const char* name;
    std::function<void(ItemList*)> change;
    int items;  // evlistsdiffer
    int replies;
    int popups;
    int completions;
    int classes;
  } cases[] = {
      {"same lists", [](ItemList*) {}, 0, 0, 0, 0, 0},
      {"reply in the second item", [](ItemList* l) { setbit(&l->next(l->first())->accepted, 70); },
       0, 1, 0, 0, 0},
      {"note of a later copy", [](ItemList* l) { l->first()->nextCopy->popups[0].stamp += 1; }, 0,
       0, 1, 0, 0},
      {"one note more", [](ItemList* l) { l->first()->popups.push_back(l->first()->popups[0]); }, 1,
       0, 1, 0, 0},
      {"completion", [](ItemList* l) { l->first()->completions[0].user = 70; }, 0, 0, 0, 1, 0},
      {"class users of the second item",
       [](ItemList* l) { setbit(&l->next(l->first())->classes[0].users, 70); }, 0, 0, 0, 0, 1},
      {"class name", [](ItemList* l) { l->first()->classes[0].name = "other"; }, 0, 0, 0, 0, 1},
      {"one class more",
       [](ItemList* l) {
         l->first()->classes.push_back({"extra", {}});
       },
       0, 0, 0, 0, 1},
      {"one item more", [](ItemList* l) { l->append(filledRecord(9)); }, 1, 1, 1, 1, 1},
      {"one item less", [](ItemList* l) { evfree(l->first()); }, 1, 1, 1, 1, 1},
      {"title only", [](ItemList* l) { l->first()->title = "other"; }, 1, 0, 0, 0, 0},
      {"readers of a later copy", [](ItemList* l) { setbit(&l->first()->nextCopy->readers, 70); },
       1, 0, 0, 0, 0},
      {"repeat rule of the second item",
       [](ItemList* l) { l->next(l->first())->repeat.weekMask = 4; }, 1, 0, 0, 0, 0},
      {"series start", [](ItemList* l) { l->first()->seriesStart += 86400; }, 1, 0, 0, 0, 0},
      {"series end of the second item",
       [](ItemList* l) { l->next(l->first())->seriesEnd -= 86400; }, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemList a;
    a.append(filledRecord(1));
    // The changes rely on this layout: the first item is a chain of records 1 and 2, so nextCopy
    // exists, and the second item is the single record 3.
    appendCopy(a.first(), filledRecord(2));
    a.append(filledRecord(3));
    ItemList b;
    evcopylist(&b, &a);
    c.change(&b);
    EXPECT_EQ(evlistsdiffer(&a, &b), c.items);
    // Swapped arguments must give the same answer; with one item more the longer list is then once
    // the second argument and once the first.
    EXPECT_EQ(evlistsdiffer(&b, &a), c.items);
    EXPECT_EQ(evlistrepliesdiffer(&a, &b), c.replies);
    EXPECT_EQ(evlistrepliesdiffer(&b, &a), c.replies);
    EXPECT_EQ(evlistpopupsdiffer(&a, &b), c.popups);
    EXPECT_EQ(evlistcompldiffer(&a, &b), c.completions);
    EXPECT_EQ(evlistclassesdiffer(&a, &b), c.classes);
    EXPECT_EQ(evlistclassesdiffer(&b, &a), c.classes);
  }
}

TEST(ItemListTest, SpreadListSpreadsEveryChain) {
  ItemList list;
  Event* a = add(&list, "a");
  appendCopy(a, filledRecord(2));
  Event* b = add(&list, "b");
  appendCopy(b, filledRecord(3));
  evspreadlist(&list);
  // filledRecord(2) came with the title "title 2", so finding "a" here shows that the first
  // record's title was spread over the copy.
  EXPECT_EQ(a->nextCopy->title, "a");
  EXPECT_EQ(b->nextCopy->title, "b");
}

// Times run down to INT32_MIN, which rules out ordering by subtraction: 10 - INT32_MIN does not
// fit in 32 bits.
TEST(ItemListTest, SortByCreatedKeepsEqualTimesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> created;
    std::vector<std::string> sorted;  // titles are the original positions
  } cases[] = {
      {"empty", {}, {}},
      {"one", {5}, {"0"}},
      {"already sorted", {1, 2, 3}, {"0", "1", "2"}},
      {"reversed", {3, 2, 1}, {"2", "1", "0"}},
      {"equal times keep their order", {7, 7, 7}, {"0", "1", "2"}},
      {"equal times around a smaller one", {5, 5, 1, 5}, {"2", "0", "1", "3"}},
      {"negative before positive", {10, -3, 0, INT32_MIN}, {"3", "1", "2", "0"}},
      {"stable among many", {2, 1, 2, 1, 2, 1}, {"1", "3", "5", "0", "2", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ItemList list;
    for (std::size_t i = 0; i < c.created.size(); ++i) {
      // The title is the position at which a record was appended. With times 5, 5, 1, 5 record 2
      // moves to the front and 0, 1, 3 follow in their old order, giving 2, 0, 1, 3.
      add(&list, std::to_string(i), c.created[i]);
    }
    evlistsortbycreated(&list);
    EXPECT_EQ(titlesOf(list), c.sorted);
    expectWellLinked(list);
  }
}

TEST(ItemListTest, Dumps) {
  ItemList list;
  add(&list, "first");
  add(&list, "second");
  {
    LogCapture log;
    evlistdump(&list);
    EXPECT_EQ(log.text(), "start of evlist\n\tfirst\n\tsecond\ntotal is 2\n");
  }
  {
    LogCapture log;
    evlistdump(nullptr);
    weeklistdump(nullptr);
    EXPECT_EQ(log.text(), "");
  }
  // A week file's list runs through weekLinks, in its own order.
  ItemLink weekHead;
  // On a circular list inserting before the head adds at the tail. The second record goes in
  // first, so the week order is the reverse of the list's and shows which links the dump follows.
  list.next(list.first())->weekLinks.insertBefore(&weekHead);
  list.first()->weekLinks.insertBefore(&weekHead);
  {
    LogCapture log;
    weeklistdump(&weekHead);
    EXPECT_EQ(log.text(), "start of evlist\n\tsecond\n\tfirst\ntotal is 2\n");
  }
  // weekHead is declared after list and so destroyed before it; freeing the records here leaves
  // none linked to it by then.
  evfreelist(&list);
  EXPECT_TRUE(weekHead.lone()) << "freed records leave the week list too";
}

}  // namespace
}  // namespace tallro
