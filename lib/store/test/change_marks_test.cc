/*
 * Tests the bookkeeping on items held in several databases, where an item is a chain of records,
 * one per copy, each with a state (xdbState) and a mark (changedElsewhere). Small tables are
 * turned into chains by chainOf, run through the function under test, and mostly printed back by
 * marksOf so that whole lists compare as one string. The fixture supplies two domains, "a" and
 * "b", whose names and flags the tests alter for each row. Beyond the marks themselves, the tests
 * cover pairing an added version with its removed one, restoring lost invitees, stamping
 * modification times and telling a hook which databases have copies waiting.
 */
#include "store/change_marks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_lists.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::chainLength;
using testing::ScopedDomains;
using testing::setOf;

// One record in table form. chainOf narrows state and mark to bytes, so values must stay within 0
// to 255.
struct CopyShape {
  const char* database;  // "" = no name
  int state;
  int mark;
};

// A chain with one record per entry, all of one item (id 7, created 100).
std::unique_ptr<Event> chainOf(std::initializer_list<CopyShape> copies, std::int32_t id = 7,
                               std::int32_t created = 100) {
  std::unique_ptr<Event> chain;
  for (const CopyShape& copy : copies) {
    std::unique_ptr<Event> record = evnew();
    record->database = copy.database;
    record->xdbState = static_cast<std::uint8_t>(copy.state);
    record->changedElsewhere = static_cast<std::uint8_t>(copy.mark);
    record->id = id;
    record->created = created;
    // The first entry becomes the owner of the chain and later ones are appended in order, so the
    // position in the table is the position in the chain. An empty list gives a null chain.
    if (chain == nullptr) {
      chain = std::move(record);
    } else {
      appendCopy(chain.get(), std::move(record));
    }
  }
  return chain;
}

// "name:state/mark" per record.
std::string marksOf(const Event* chain) {
  std::string text;
  for (; chain != nullptr; chain = chain->nextCopy.get()) {
    if (!text.empty()) text += " ";
    // A nameless record prints as "-", so {"a", 0, 1} followed by {"", 2, 0} reads "a:0/1 -:2/0".
    text += (chain->database.empty() ? std::string("-") : chain->database.str()) + ":" +
            std::to_string(chain->xdbState) + "/" + std::to_string(chain->changedElsewhere);
  }
  return text;
}

// Items are parted by " | " and the copies within an item by a single space, so "a:0/0 b:0/1 |
// a:0/0" is two items, the first with two copies.
std::string marksOf(const ItemList* list) {
  std::string text;
  for (const Event* item = list->first(); item != nullptr; item = list->next(item)) {
    if (!text.empty()) text += " | ";
    text += marksOf(item);
  }
  return text;
}

// Gives each test fresh domains: "a" with a path, and "b" with no path but a host. The pointers
// are plain, and the tests change the domains through them without ever deleting them.
class ChangeMarksTest : public ::testing::Test {
 protected:
  ChangeMarksTest() {
    a_ = newdbdom("db/database");
    setdbdomname(a_, "a");
    b_ = newdbdom("");
    setdbdomname(b_, "b");
    setdbdomhost(b_, "far");
  }

  ScopedDomains domains_;
  dbdom* a_ = nullptr;
  dbdom* b_ = nullptr;
};

TEST_F(ChangeMarksTest, MarkBeforeSend) {
  struct Case {
    const char* what;
    const char* domainName;
    int propagate;
    const char* expected;
  };
  // The chains start as a:0/0 b:0/1 -:0/1, so clearing shows on b and setting shows on a. With "b"
  // propagating, a goes from 0 to 1 and b from 1 to 0, while the nameless copy keeps the 1 it had.
  const Case cases[] = {
      {"propagating: own copy cleared, others marked", "b", 1, "a:0/1 b:0/0 -:0/1"},
      {"not propagating: only the own copy changes", "b", 0, "a:0/0 b:0/0 -:0/1"},
      {"no copy of the domain: the others marked", "c", 1, "a:0/1 b:0/1 -:0/1"},
      {"a nameless domain marks nothing", "", 1, "a:0/0 b:0/1 -:0/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Renaming b_ decides which record counts as the domain's own copy. Under the name "c" no
    // record matches, so the record named "b" is treated like any other copy and stays marked.
    setdbdomname(b_, c.domainName);
    b_->propagate = static_cast<std::uint8_t>(c.propagate);
    ItemList list;
    list.append(chainOf({{"a", 0, 0}, {"b", 0, 1}, {"", 0, 1}}));
    list.append(chainOf({{"a", 0, 0}, {"b", 0, 1}, {"", 0, 1}}));
    markdbchanges(b_, &list);
    EXPECT_EQ(marksOf(&list), std::string(c.expected) + " | " + c.expected);
    // The single-item call must leave the same marks as the list call did on an equal chain.
    std::unique_ptr<Event> one = chainOf({{"a", 0, 0}, {"b", 0, 1}, {"", 0, 1}});
    markdbchange(b_, one.get());
    EXPECT_EQ(marksOf(one.get()), c.expected);
  }
  // Null input has no result to compare; the test passes if both calls return.
  markdbchange(nullptr, nullptr);
  markdbchanges(b_, nullptr);
}

TEST_F(ChangeMarksTest, CollectChanged) {
  struct Case {
    const char* what;
    int standalone;
    std::vector<std::vector<CopyShape>> removed;
    const char* removedAfter;  // marks of the caller's list afterwards
    const char* collected;     // nullptr: nothing collected
  };
  // collectChanged both edits the states in the caller's list and returns copies of the items that
  // must travel. In the second row a goes from 0 to 2, b from 0 to 1, and c keeps its 2. A
  // nameless record does not count as a database, so "-" with "b" is still a single-database item.
  // On a standalone domain even a one-record item is collected, and just its first record gets
  // state 1.
  const Case cases[] = {
      {"single-database items travel nowhere",
       0,
       {{{"", 0, 0}, {"b", 0, 0}}, {{"a", 0, 0}}},
       "-:0/0 b:0/0 | a:0/0",
       nullptr},
      {"a two-database item: first record forwarded, later copies pending",
       0,
       {{{"a", 0, 0}, {"b", 0, 0}, {"c", 2, 0}}, {{"a", 0, 0}}},
       "a:2/0 b:1/0 c:2/0 | a:0/0",
       "a:2/0 b:1/0 c:2/0"},
      {"a standalone copy sends every deletion",
       1,
       {{{"", 0, 0}}, {{"a", 0, 0}, {"b", 0, 0}}},
       "-:1/0 | a:1/0 b:0/0",
       "-:1/0 | a:1/0 b:0/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a_->standalone = static_cast<std::uint8_t>(c.standalone);
    ItemList removed;
    for (const std::vector<CopyShape>& chain : c.removed) {
      std::unique_ptr<Event> item;
      for (const CopyShape& copy : chain) {
        // chainOf takes an initializer list, which cannot be built from a vector at run time, so
        // the records are made one by one and joined here.
        std::unique_ptr<Event> one = chainOf({copy});
        if (item == nullptr) {
          item = std::move(one);
        } else {
          appendCopy(item.get(), std::move(one));
        }
      }
      removed.append(std::move(item));
    }
    std::unique_ptr<ItemList> collected = collectChanged(a_, &removed);
    EXPECT_EQ(marksOf(&removed), c.removedAfter);
    // No collected items means a null pointer, not an empty list, so callers must test the result
    // before using it.
    if (c.collected == nullptr) {
      EXPECT_EQ(collected, nullptr);
      continue;
    }
    ASSERT_NE(collected, nullptr);
    EXPECT_EQ(marksOf(collected.get()), c.collected);
    EXPECT_NE(collected->first(), removed.first());  // copies, not the caller's records
  }
  EXPECT_EQ(collectChanged(a_, nullptr), nullptr);
}

// Just the first record of each item is marked, so b stays at 0/0. An empty database name on that
// record is replaced by "__LOCAL__", while the name "a" is kept.
TEST_F(ChangeMarksTest, MarkAllChanged) {
  ItemList added;
  added.append(chainOf({{"", 0, 0}, {"b", 0, 0}}));
  added.append(chainOf({{"a", 0, 0}}));
  markAllChanged(&added);
  EXPECT_EQ(marksOf(&added), "__LOCAL__:0/1 b:0/0 | a:0/1");
  markAllChanged(nullptr);
}

TEST_F(ChangeMarksTest, Hidden) {
  struct Case {
    const char* what;
    int standalone;
    int mergeState;
    CopyShape first;
    int hidden;
  };
  // Two rules apply. Without standalone, a first record that has a database name is hidden in
  // state 1 or 2. With standalone the name does not matter, state 1 alone hides, and a mergeState
  // of 1 or 2 shows the item again.
  const Case cases[] = {
      {"pending copy of another database", 0, 0, {"a", 1, 0}, 1},
      {"forwarded deletion waiting for its copies", 0, 0, {"a", 2, 0}, 1},
      {"nothing pending", 0, 0, {"a", 0, 0}, 0},
      {"state without a database name", 0, 0, {"", 1, 0}, 0},
      {"standalone: pending change", 1, 0, {"", 1, 0}, 1},
      {"standalone: forwarded is shown", 1, 0, {"a", 2, 0}, 0},
      {"standalone: shown while merging", 1, 1, {"", 1, 0}, 0},
      {"standalone: shown while refreshing", 1, 2, {"", 1, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a_->standalone = static_cast<std::uint8_t>(c.standalone);
    a_->mergeState = static_cast<std::uint8_t>(c.mergeState);
    std::unique_ptr<Event> item = chainOf({c.first});
    EXPECT_EQ(xdbHidden(a_, item.get()), c.hidden);
  }
  // With neither a domain nor an item the answer is "not hidden".
  EXPECT_EQ(xdbHidden(nullptr, nullptr), 0);
}

TEST_F(ChangeMarksTest, ForwardedAndPending) {
  struct Case {
    const char* what;
    std::vector<CopyShape> chain;
    int forwarded;
    int pendingForB;
  };
  // allForwarded needs state 2 on each record, so {2, 1} and {2, 0} both give 0. hasPendingCopyFor
  // looks for the domain's own record anywhere in the chain and accepts state 1 as well as 2,
  // which is why the fully forwarded chain still gives 1 for b.
  const Case cases[] = {
      {"all forwarded", {{"a", 2, 0}, {"b", 2, 0}}, 1, 1},
      {"a later copy pending", {{"a", 2, 0}, {"b", 1, 0}}, 0, 1},
      {"only the first record forwarded", {{"b", 2, 0}, {"a", 0, 0}}, 0, 1},
      {"pending copy of another database only", {{"a", 0, 0}, {"c", 1, 0}, {"b", 0, 0}}, 0, 0},
      {"b pending on the last record", {{"a", 0, 0}, {"c", 0, 0}, {"b", 1, 0}}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Event> chain;
    for (const CopyShape& copy : c.chain) {
      if (chain == nullptr) {
        chain = chainOf({copy});
      } else {
        appendCopy(chain.get(), chainOf({copy}));
      }
    }
    EXPECT_EQ(allForwarded(chain.get()), c.forwarded);
    EXPECT_EQ(hasPendingCopyFor(b_, chain.get()), c.pendingForB);
  }
  // An empty chain is not "all forwarded", although no record in it contradicts that.
  EXPECT_EQ(allForwarded(nullptr), 0);
  EXPECT_EQ(hasPendingCopyFor(nullptr, nullptr), 0);
}

TEST_F(ChangeMarksTest, ChainSetComparisons) {
  using Compare = int (*)(const Event*, const Event*);
  // Pairs a comparison with the member it reads, so the same checks run for all three sets.
  struct Field {
    const char* what;
    Compare compare;
    UserSet Event::*set;
  };
  const Field fields[] = {
      {"invitees", chainInviteesDiffer, &Event::invitees},
      {"readers", chainReadersDiffer, &Event::readers},
      {"changers", chainChangersDiffer, &Event::changers},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.what);
    auto make = [&](std::initializer_list<std::initializer_list<int>> sets) {
      std::unique_ptr<Event> chain;
      for (std::initializer_list<int> members : sets) {
        std::unique_ptr<Event> record = evnew();
        record.get()->*f.set = setOf(members);
        if (chain == nullptr) {
          chain = std::move(record);
        } else {
          appendCopy(chain.get(), std::move(record));
        }
      }
      return chain;
    };
    // The chains are temporaries that live until the end of the full expression, so the raw
    // pointers stay valid during the comparison.
    EXPECT_EQ(f.compare(make({{1}, {2, 3}}).get(), make({{1}, {2, 3}}).get()), 0);
    EXPECT_EQ(f.compare(make({{1}, {2, 3}}).get(), make({{1}, {2}}).get()), 1);
    // The number of records counts as well as their sets: {1} against {1}, {} differs in either
    // order, though the extra set is empty.
    EXPECT_EQ(f.compare(make({{1}}).get(), make({{1}, {}}).get()), 1);
    EXPECT_EQ(f.compare(make({{1}, {}}).get(), make({{1}}).get()), 1);
    EXPECT_EQ(f.compare(nullptr, nullptr), 0);
    // Likewise, one record with an empty set differs from no chain at all.
    EXPECT_EQ(f.compare(make({{}}).get(), nullptr), 1);
  }
  // Only the named set counts.
  std::unique_ptr<Event> x = evnew();
  std::unique_ptr<Event> y = evnew();
  y->readers = setOf({4});
  EXPECT_EQ(chainInviteesDiffer(x.get(), y.get()), 0);
  EXPECT_EQ(chainChangersDiffer(x.get(), y.get()), 0);
  EXPECT_EQ(chainReadersDiffer(x.get(), y.get()), 1);
}

TEST_F(ChangeMarksTest, FindRemovedMatch) {
  ItemList removed;
  Event* stranger = nullptr;  // nameless, another item
  {
    std::unique_ptr<Event> item = chainOf({{"", 0, 0}}, 9, 100);
    // The pointer is taken before the move empties the unique_ptr; the list then owns the record,
    // and the table compares by address.
    stranger = item.get();
    removed.append(std::move(item));
  }
  // Stands before the wanted item and shares id 7, so a lookup by id alone would stop here and
  // give the wrong version.
  Event* sameIdOtherTime = nullptr;
  {
    std::unique_ptr<Event> item = chainOf({{"a", 0, 0}, {"b", 0, 0}}, 7, 555);
    sameIdOtherTime = item.get();
    removed.append(std::move(item));
  }
  Event* oldA = nullptr;
  Event* oldB = nullptr;
  {
    std::unique_ptr<Event> item = chainOf({{"a", 0, 0}, {"b", 0, 0}}, 7, 100);
    oldA = item.get();
    oldB = oldA->nextCopy.get();
    removed.append(std::move(item));
  }
  struct Case {
    const char* what;
    CopyShape record;
    std::int32_t id;
    std::int32_t created;
    Event* expected;
  };
  // A match needs the same id and creation time first, then a fitting database inside that item.
  // For "b", 7, 100 the item created at 555 is passed over and the second record of the next one
  // is returned. A missing name on either side is accepted once the identity agrees: a nameless
  // record gets the item's first record, and the nameless item 9 answers for "b".
  const Case cases[] = {
      {"the copy of the record's database", {"b", 0, 0}, 7, 100, oldB},
      {"the first record's database", {"a", 0, 0}, 7, 100, oldA},
      {"a nameless record takes the matching item", {"", 0, 0}, 7, 100, oldA},
      {"no copy of the record's database", {"c", 0, 0}, 7, 100, nullptr},
      {"an unrelated nameless item is never taken", {"a", 0, 0}, 8, 100, nullptr},
      {"a nameless record with no matching item", {"", 0, 0}, 8, 100, nullptr},
      {"the nameless item of the same identity", {"b", 0, 0}, 9, 100, stranger},
      {"same id at another creation time", {"b", 0, 0}, 7, 555, sameIdOtherTime->nextCopy.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Event> r = chainOf({c.record}, c.id, c.created);
    EXPECT_EQ(findRemovedMatch(&removed, r.get()), c.expected);
  }
  std::unique_ptr<Event> r = chainOf({{"a", 0, 0}});
  EXPECT_EQ(findRemovedMatch(nullptr, r.get()), nullptr);
  EXPECT_EQ(findRemovedMatch(&removed, nullptr), nullptr);
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(ChangeMarksTest, CheckDbChangeLogsAndRepairs) {
  // The time zone is pinned along with the clock, since the expected log line contains a formatted
  // time.
  testing::ScopedTz tz("UTC0");
  testing::FakeClock clock(1700000000);  // 11/14 22:13:20 UTC
  struct Case {
    const char* what;
    std::int32_t oldId;
    int stamps;
    int texts;
    const char* invitees;  // of the changed copy afterwards
  };
  // With old id 7 the identities agree, so b's former set {3,5} is restored and the title is
  // logged twice. With old id 8 there is nothing to restore from, so the title is logged once and
  // the set stays empty.
  const Case cases[] = {
      {"the old version's invitees come back", 7, 1, 2, "{3,5}"},
      {"no old version: logged, left empty", 8, 1, 1, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ItemList removed;
    {
      std::unique_ptr<Event> old = chainOf({{"a", 0, 0}, {"b", 0, 0}}, c.oldId, 100);
      old->invitees = setOf({1});
      old->nextCopy->invitees = setOf({3, 5});
      removed.append(std::move(old));
    }
    ItemList added;
    Event* changedB = nullptr;
    {
      std::unique_ptr<Event> item = chainOf({{"a", 0, 0}, {"b", 0, 0}}, 7, 100);
      item->invitees = setOf({1});
      item->title = "first copy";
      // This copy is deliberately given no invitees, which is the condition checkDbChange reports.
      changedB = item->nextCopy.get();
      // The old version gets no title, so hits for this text in the log come from the changed
      // copy.
      changedB->title = "budget review";
      added.append(std::move(item));
    }
    testing::LogCapture log;
    checkDbChange(&added, &removed);
    const std::string text = log.text();
    EXPECT_EQ(occurrences(text, "LOG: invalid dbchange at 11/14 22:13:20\n"), c.stamps);
    EXPECT_EQ(occurrences(text, "budget review"), c.texts);
    std::string members = "{";
    for (int i = 0; i < nbits(&changedB->invitees); ++i) {
      if (!testbit(&changedB->invitees, i)) continue;
      // The string already holds the opening brace, so a length above 1 means a member has been
      // written and a comma is due.
      if (members.size() > 1) members += ",";
      members += std::to_string(i);
    }
    EXPECT_EQ(members + "}", c.invitees);
    EXPECT_EQ(countbits(&added.first()->invitees), 1);  // a record with invitees is left alone
  }
  {
    SCOPED_TRACE("nothing to report");
    ItemList added;
    added.append(chainOf({{"a", 0, 0}}));
    added.first()->invitees = setOf({2});
    testing::LogCapture log;
    checkDbChange(&added, nullptr);
    checkDbChange(nullptr, nullptr);
    EXPECT_EQ(log.text(), "");
  }
}

// Every record's modified time, "first/second/...".
std::string stampsOf(const Event* chain) {
  std::string text;
  for (; chain != nullptr; chain = chain->nextCopy.get()) {
    if (!text.empty()) text += "/";
    text += std::to_string(chain->modified);
  }
  return text;
}

TEST_F(ChangeMarksTest, StampChangedMultiDatabaseItems) {
  testing::FakeClock clock(1700000000);
  // stampChanged is given no domain, so a_ is made the main one; its standalone byte, set for each
  // row, then decides the outcome.
  initdbdoms(a_);
  // Two versions of one item (id 7, created 100) held in "a" and "b".
  auto version = [] {
    std::unique_ptr<Event> chain = chainOf({{"a", 0, 0}, {"b", 0, 0}});
    for (Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) {
      e->title = "Budget";
      e->invitees = setOf({1, 2});
      e->start = {1699990000, 480, 0};
      e->end = {1699993600, 480, 0};
      // An old value that the fake clock cannot produce, so a stamped record is told apart from an
      // untouched one.
      e->modified = 50;
    }
    chain->owner = 1;
    return chain;
  };
  struct Case {
    const char* what;
    std::function<void(Event*)> change;  // to the added version
    bool single;                         // the added version has no second record
    int standalone;                      // the main domain's byte
    bool stamped;
  };
  // A pair is compared only when id and creation time agree and the item has more than one record.
  // A difference in content or in the sets of invitees, readers or changers then causes a stamp,
  // whereas replies and popup notes do not. A standalone main domain stamps a matching pair even
  // when it is unchanged or has a single record.
  const Case cases[] = {
      {"unchanged", [](Event*) {}, false, 0, false},
      {"title", [](Event* e) { e->title = "Budget 2"; }, false, 0, true},
      {"type", [](Event* e) { e->type = ITEM_TODO; }, false, 0, true},
      {"priority", [](Event* e) { e->priority = -1; }, false, 0, true},
      {"owner", [](Event* e) { e->owner = 2; }, false, 0, true},
      {"deadline", [](Event* e) { e->deadline = 1700086400; }, false, 0, true},
      {"state", [](Event* e) { e->xdbState = 1; }, false, 0, true},
      {"start", [](Event* e) { e->start.seconds -= 60; }, false, 0, true},
      {"end", [](Event* e) { e->end.seconds += 60; }, false, 0, true},
      {"repeat rule",
       [](Event* e) {
         e->repeat = {3, 0, 0, 10};
       },
       false, 0, true},
      {"series start", [](Event* e) { e->seriesStart = 1699920000; }, false, 0, true},
      {"series end", [](Event* e) { e->seriesEnd = 1700179199; }, false, 0, true},
      {"invitees of the second record", [](Event* e) { setbit(&e->nextCopy->invitees, 3); }, false,
       0, true},
      {"readers of the first record", [](Event* e) { setbit(&e->readers, 3); }, false, 0, true},
      {"changers of the second record", [](Event* e) { setbit(&e->nextCopy->changers, 3); }, false,
       0, true},
      {"a reply only", [](Event* e) { setbit(&e->accepted, 1); }, false, 0, false},
      {"a popup note only",
       [](Event* e) {
         e->popups.push_back({"popupnotes/1/2.a00001", 1, 1699990100, {}, {}});
       },
       false, 0, false},
      {"the title of a single-record version", [](Event* e) { e->title = "Budget 2"; }, true, 0,
       false},
      {"another id", [](Event* e) { e->id = 8; }, false, 0, false},
      {"another creation time",
       [](Event* e) {
         for (; e != nullptr; e = e->nextCopy.get()) e->created = 101;
       },
       false, 0, false},
      {"standalone: unchanged", [](Event*) {}, false, 1, true},
      {"standalone: single record", [](Event*) {}, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    a_->standalone = static_cast<std::uint8_t>(c.standalone);
    ItemList added;
    std::unique_ptr<Event> changed = version();
    // The second record is dropped before the change runs, so a change used in a single-record row
    // must not reach for nextCopy.
    if (c.single) changed->nextCopy.reset();
    c.change(changed.get());
    added.append(std::move(changed));
    ItemList removed;
    removed.append(version());
    stampChanged(&added, &removed);
    const std::string now = std::to_string(clock.now());
    // A stamp covers the whole chain: changing the readers of the first record alone still gives
    // "1700000000/1700000000".
    EXPECT_EQ(stampsOf(added.first()),
              c.stamped ? (c.single ? now : now + "/" + now) : (c.single ? "50" : "50/50"));
    // The removed version serves just for comparison and must keep its old time.
    EXPECT_EQ(stampsOf(removed.first()), "50/50");
  }
  a_->standalone = 0;
}

TEST_F(ChangeMarksTest, StampChangedWalksThePairsInStep) {
  testing::FakeClock clock(1700000000);
  initdbdoms(a_);
  auto version = [](std::int32_t id, const char* title) {
    std::unique_ptr<Event> chain = chainOf({{"a", 0, 0}, {"b", 0, 0}}, id);
    for (Event* e = chain.get(); e != nullptr; e = e->nextCopy.get()) {
      e->title = title;
      e->modified = 50;
    }
    return chain;
  };
  const std::string now = std::to_string(clock.now());
  {
    SCOPED_TRACE("the second pair changed");
    ItemList added;
    added.append(version(7, "same"));
    added.append(version(8, "new"));
    ItemList removed;
    removed.append(version(7, "same"));
    removed.append(version(8, "old"));
    // Items pair up by position: 7 with 7 is equal and keeps 50, while 8 with 8 differs in title
    // and is stamped on both records.
    stampChanged(&added, &removed);
    EXPECT_EQ(stampsOf(added.first()), "50/50");
    EXPECT_EQ(stampsOf(added.next(added.first())), now + "/" + now);
  }
  {
    SCOPED_TRACE("standalone: an added item without a pair is left alone");
    a_->standalone = 1;
    ItemList added;
    added.append(version(7, "same"));
    added.append(version(8, "new"));
    ItemList removed;
    removed.append(version(7, "same"));
    // Standalone stamps item 7 without any difference, but item 8 has no partner at its position
    // and keeps 50.
    stampChanged(&added, &removed);
    EXPECT_EQ(stampsOf(added.first()), now + "/" + now);
    EXPECT_EQ(stampsOf(added.next(added.first())), "50/50");
    a_->standalone = 0;
  }
  {
    SCOPED_TRACE("missing lists");
    ItemList added;
    added.append(version(7, "new"));
    // Without both lists there are no pairs, so nothing is stamped whichever side is null.
    stampChanged(&added, nullptr);
    stampChanged(nullptr, &added);
    EXPECT_EQ(stampsOf(added.first()), "50/50");
  }
}

// The router is told of each database a stored change leaves marked, without
// a look through the database; it is not told again of marks it was told of.
TEST_F(ChangeMarksTest, AStoredChangeTellsOfTheDatabasesItMarks) {
  using Make = std::function<std::unique_ptr<Event>()>;
  // The usual old version has b marked already. A linked change that leaves b's mark as it was
  // therefore shows whether old marks are told again.
  const Make stored = [] { return chainOf({{"a", 0, 0}, {"b", 0, 1}, {"c", 0, 0}}); };
  struct Case {
    const char* what;
    int mode;
    Make added;
    Make removed;  // null: no removed version
    const char* told;
  };
  // A copy is waiting when its mark is set or its state is 1; state 2 is not told, so states 2, 1,
  // 2 give just "b". A plain change tells each waiting copy except the own and nameless ones. A
  // linked change tells what is new against the removed version: with b marked before and b and c
  // marked now, it tells "c".
  const Case cases[] = {
      {"a plain change tells of every marked copy", CHANGE_PLAIN,
       [] {
         return chainOf({{"a", 0, 0}, {"b", 0, 1}, {"c", 0, 1}});
       },
       stored, "b c"},
      {"a deletion on its way", CHANGE_PLAIN,
       [] {
         return chainOf({{"a", 2, 0}, {"b", 1, 0}, {"c", 2, 0}});
       },
       stored, "b"},
      {"the own copy and a nameless one are not told", CHANGE_PLAIN,
       [] {
         return chainOf({{"a", 0, 1}, {"", 0, 1}});
       },
       nullptr, ""},
      {"a single record has no copies", CHANGE_PLAIN,
       [] {
         return chainOf({{"b", 0, 1}});
       },
       nullptr, ""},
      {"the router clears b's mark: c's old mark is not told again", CHANGE_LINKED,
       [] {
         return chainOf({{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 1}});
       },
       [] {
         return chainOf({{"a", 0, 0}, {"b", 0, 1}, {"c", 0, 1}});
       },
       ""},
      {"a delivery marks the sender's copy", CHANGE_LINKED,
       [] {
         return chainOf({{"a", 0, 0}, {"b", 0, 1}, {"c", 0, 1}});
       },
       stored, "c"},
      {"a delivery that changed the item tells of every mark", CHANGE_LINKED,
       [] {
         std::unique_ptr<Event> e = chainOf({{"a", 0, 0}, {"b", 0, 1}, {"c", 0, 0}});
         // The marks equal the stored ones, so the changed title alone makes b be told again.
         e->nextCopy->title = "moved";
         return e;
       },
       stored, "b"},
      {"a new item from a delivery", CHANGE_LINKED,
       [] {
         return chainOf({{"a", 0, 0}, {"b", 0, 0}, {"c", 1, 0}});
       },
       nullptr, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the scoped hooks because the hook writes to it by reference, so it must
    // outlive them; a fresh string per row keeps rows apart.
    std::string told;
    ProgramHooks hooks;
    hooks.onCopiesPending = [&told](const std::string& name) {
      told += (told.empty() ? "" : " ") + name;
    };
    testing::ScopedHooks scoped(std::move(hooks));
    ItemList added;
    added.append(c.added());
    added.append(c.added());  // the same databases are told once
    ItemList removed;
    if (c.removed) removed.append(c.removed());
    // A row without an old version passes null rather than an empty list, which is how a new item
    // is presented.
    notePendingCopies(a_, c.mode, &added, c.removed ? &removed : nullptr);
    EXPECT_EQ(told, c.told);
  }
}

}  // namespace
}  // namespace tallro
