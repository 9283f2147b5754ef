/*
 * Checks, largely through tables of cases, how a to-do records which invitees finished it and how
 * an item keeps the class a user filed it under. A case builds events in memory, hands them to a
 * library function and compares the resulting lists, often flattened to plain pairs. The earlier
 * tests fix the rules for single lists; the carry tests build on them, merging the acting user's
 * change in a new version with what the stored version holds. Class lookups depend on display
 * classes set outside the item, so those tests install them first. The last test runs the class
 * merge through a replacement in a database.
 */
#include "store/completions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/week_file_cache.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_display_classes.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::appendCopy;
using testing::ScopedDisplayClasses;
using testing::ScopedDomains;
using testing::setOf;

// Start and end lie an hour apart, so a clamped time shows which of the two it was clamped to.
constexpr std::int32_t kStart = 1700000000;
constexpr std::int32_t kEnd = kStart + 3600;

// Invitees drive pruning and carrying, so a test names them here. Both times use zone 480, which
// lets a test that passes another zone see which one was stored.
std::unique_ptr<Event> todo(std::initializer_list<int> invitees) {
  std::unique_ptr<Event> item = evnewtodo();
  item->start = {kStart, 480, 0};
  item->end = {kEnd, 480, 0};
  item->invitees = setOf(invitees);
  return item;
}

// A user of -1 makes a free slot: the place stays in the list but belongs to nobody. The user is
// narrowed to 16 bits, so numbers used here must fit.
TodoCompletion done(int user, std::int32_t seconds) {
  return {static_cast<std::int16_t>(user), {seconds, 480, 0}};
}

// (user, seconds) of every entry.
std::vector<std::pair<int, std::int32_t>> entries(const Event& item) {
  // Free slots are listed too, with user -1, so a slot left behind by a removal shows up as an
  // extra pair and fails the comparison.
  std::vector<std::pair<int, std::int32_t>> all;
  for (const TodoCompletion& c : item.completions) all.emplace_back(c.user, c.time.seconds);
  return all;
}

using Entries = std::vector<std::pair<int, std::int32_t>>;

// What a time before the start turns into depends on where the entry goes. For kStart - 50, an
// appended entry gets kStart, while writing into a free slot or over the user's earlier entry
// gives kEnd. A time of exactly kStart is not early and stays as given.
TEST(CompletionTest, RecordingACompletion) {
  struct Case {
    const char* name;
    CompletionList before;
    int user;
    std::int32_t when;
    Entries after;
  } cases[] = {
      {"first entry", {}, 4, kStart + 100, {{4, kStart + 100}}},
      {"same user replaces his time",
       {done(4, kStart + 100)},
       4,
       kStart + 900,
       {{4, kStart + 900}}},
      {"second user appends",
       {done(4, kStart + 100)},
       7,
       kStart + 900,
       {{4, kStart + 100}, {7, kStart + 900}}},
      {"free slot is reused",
       {done(4, kStart), done(-1, 5)},
       7,
       kStart + 900,
       {{4, kStart}, {7, kStart + 900}}},
      {"before the start, appended: start", {}, 4, kStart - 50, {{4, kStart}}},
      {"before the start, reused slot: end", {done(-1, 5)}, 4, kStart - 50, {{4, kEnd}}},
      {"before the start, own entry: end", {done(4, kStart + 10)}, 4, kStart - 50, {{4, kEnd}}},
      {"at the start is kept", {}, 4, kStart, {{4, kStart}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = todo({4, 7});
    item->completions = c.before;
    // Zone 300 and offset -60 differ from the item's 480 and 0. They are expected even where the
    // seconds become the start or the end, so clamping changes the seconds alone.
    AddTodoCompletion(item.get(), {c.when, 300, -60}, c.user);
    EXPECT_EQ(entries(*item), c.after);
    // Recording a completion also marks the user as accepted, whether his entry was appended, put
    // in a free slot or replaced.
    EXPECT_TRUE(testbit(&item->accepted, c.user));
    int at = findCompletion(item.get(), c.user);
    // Stops the test on a miss, since -1 would index outside the list below.
    ASSERT_GE(at, 0);
    // The zone of the given time goes with it.
    EXPECT_EQ(item->completions[at].time.zone, 300);
    EXPECT_EQ(item->completions[at].time.dst, -60);
  }
}

// Removal closes the gap instead of leaving a free slot: taking user 5 out of 4, 5, 6 gives 4, 6
// in the same order. For a user without an entry the list stays as it was.
TEST(CompletionTest, RemovingACompletion) {
  struct Case {
    const char* name;
    CompletionList before;
    int user;
    Entries after;
  } cases[] = {
      {"only entry", {done(4, 1)}, 4, {}},
      {"later entries move down", {done(4, 1), done(5, 2), done(6, 3)}, 5, {{4, 1}, {6, 3}}},
      {"last entry", {done(4, 1), done(5, 2)}, 5, {{4, 1}}},
      {"user without an entry", {done(4, 1)}, 9, {{4, 1}}},
      {"no entries", {}, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = todo({4});
    item->completions = c.before;
    removeTodoCompletion(item.get(), c.user);
    EXPECT_EQ(entries(*item), c.after);
    EXPECT_EQ(item->completionCount(), static_cast<int>(c.after.size()));
    EXPECT_EQ(findCompletion(item.get(), c.user), -1);
    // An emptied list also gives back its memory. Clearing a vector would keep its capacity and
    // fail here.
    if (c.after.empty()) {
      EXPECT_EQ(item->completions.capacity(), 0u);
    }
  }
}

// The search returns a position with free slots included, while the counts leave them out: user 5
// sits at index 2 although the record counts two completions. The search covers the given record
// alone, so user 6, who is in the later copy, is not found from the head.
TEST(CompletionTest, CountsSkipFreeSlots) {
  std::unique_ptr<Event> item = todo({4, 5});
  item->completions = {done(4, 1), done(-1, 2), done(5, 3)};
  std::unique_ptr<Event> copy = todo({6});
  copy->completions = {done(6, 1), done(-1, 0)};
  // Ownership of the copy is passed on here, so the later record is reached through the returned
  // pointer from now on.
  Event* later = appendCopy(item.get(), std::move(copy));
  EXPECT_EQ(findCompletion(item.get(), 5), 2);
  EXPECT_EQ(findCompletion(item.get(), 6), -1);
  EXPECT_EQ(countCompletions(item.get()), 2);
  EXPECT_EQ(countCompletions(later), 1);
  // The chain count starts at the record it is given and runs forward: 2 + 1 = 3 from the head,
  // but 1 from the later copy.
  EXPECT_EQ(countChainCompletions(item.get()), 3);
  EXPECT_EQ(countChainCompletions(later), 1);
}

// A null array, or a count of zero or less, yields an empty list; null with a count of 3 must
// therefore not be read. A positive count cannot be checked against a bare pointer, so the caller
// must not ask for more entries than the array holds.
TEST(CompletionTest, ArrayCopies) {
  const CompletionList source = {done(4, 1), done(5, 2), done(6, 3)};
  struct Case {
    const char* name;
    const TodoCompletion* entries;
    int n;
    Entries copied;
  } cases[] = {
      {"null array", nullptr, 3, {}},
      {"no entries asked", source.data(), 0, {}},
      {"negative count", source.data(), -2, {}},
      {"first two", source.data(), 2, {{4, 1}, {5, 2}}},
      {"all", source.data(), 3, {{4, 1}, {5, 2}, {6, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event holder;
    holder.completions = dupCompletionlist(c.entries, c.n);
    EXPECT_EQ(entries(holder), c.copied);
  }

  TodoCompletion target;
  copyCompletion(&target, &source[1]);
  EXPECT_EQ(target.user, 5);
  EXPECT_EQ(target.time.seconds, 2);
  EXPECT_EQ(target.time.zone, 480);

  // New slots start out free, with user -1, so they do not count as completions until someone
  // fills them.
  CompletionList fresh = newpCompletionlist(3);
  ASSERT_EQ(fresh.size(), 3u);
  for (const TodoCompletion& slot : fresh) EXPECT_EQ(slot.user, -1);
  // Freeing works on the caller's list in place: it ends up empty and without capacity. A null
  // pointer is accepted and does nothing.
  freeCompletionlist(&fresh);
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(fresh.capacity(), 0u);
  freeCompletionlist(nullptr);
}

// One call on the head prunes the whole chain, judging a record by its own invitees. User 1 stays
// in the first record but goes from the second, which invites user 2, and the third invites nobody
// and loses its entry together with the memory.
TEST(CompletionTest, PruneKeepsOnlyEachRecordsInvitees) {
  std::unique_ptr<Event> item = todo({1, 4});
  // Two removals in a row: the entry moving into a removed one's place is
  // examined too.
  item->completions = {done(1, 10), done(2, 20), done(3, 30), done(-1, 0), done(4, 40)};
  std::unique_ptr<Event> copy = todo({2});
  copy->completions = {done(1, 10), done(2, 20)};
  Event* later = appendCopy(item.get(), std::move(copy));
  std::unique_ptr<Event> none = todo({});
  none->completions = {done(1, 10)};
  Event* last = appendCopy(item.get(), std::move(none));

  pruneCompletions(item.get());
  // The free slot between users 3 and 4 is gone as well, so pruning also compacts the list.
  EXPECT_EQ(entries(*item), (Entries{{1, 10}, {4, 40}}));
  EXPECT_EQ(entries(*later), (Entries{{2, 20}}));
  EXPECT_EQ(entries(*last), Entries{});
  EXPECT_EQ(last->completions.capacity(), 0u);
}

// For a to-do with several invitees the stored list is the base. The acting user's entry in the
// new version works as a yes or no: present, he is stamped in the stored list; absent, he is taken
// out of it. The result then replaces the new version's list, so a completion another user
// recorded in the meantime survives. With a single invitee, or for an event, both lists stay as
// they are.
TEST(CompletionTest, CarryingTheActingUsersCompletion) {
  constexpr int kActing = 4;
  constexpr int kOther = 7;
  struct Case {
    const char* name;
    std::function<void(Event* newVersion, Event* stored)> setUp;
    Entries stored;  // entries of both versions afterwards unless `newKept`
    bool newKept;    // the new version keeps its own entries
  } cases[] = {
      {"other's completion survives, acting user's follows the new version",
       [](Event* n, Event* s) {
         // The + 5 is not carried over. The stamp is the stored start plus 43200 seconds, which is
         // twelve hours.
         n->completions = {done(kActing, kStart + 5)};
         s->completions = {done(kOther, kStart + 60)};
       },
       {{kOther, kStart + 60}, {kActing, kStart + 43200}},
       false},
      {"acting user undid his completion",
       [](Event*, Event* s) {
         // The new version is left without completions, and that absence removes user 4. User 7's
         // time of 9 lies far before the start and still passes through unclamped, because his
         // entry is not recorded anew.
         s->completions = {done(kActing, kStart + 5), done(kOther, 9)};
       },
       {{kOther, 9}},
       false},
      {"acting user's stored entry gets the new stamp",
       [](Event* n, Event* s) {
         n->completions = {done(kActing, kStart + 5)};
         // The stored + 99 is overwritten in place, so the acting user keeps the first position.
         s->completions = {done(kActing, kStart + 99), done(kOther, kStart + 60)};
       },
       {{kActing, kStart + 43200}, {kOther, kStart + 60}},
       false},
      {"invitees counted over the whole chain",
       [](Event* n, Event* s) {
         // The head now invites the acting user alone, which by itself would be the single-invitee
         // case. User 7 in the chained copy brings the count to two, so the stored list is taken
         // over.
         n->invitees = setOf({kActing});
         std::unique_ptr<Event> copy = todo({kOther});
         appendCopy(n, std::move(copy));
         s->completions = {done(kOther, kStart + 60)};
       },
       {{kOther, kStart + 60}},
       false},
      {"single invitee keeps the new version's completions",
       [](Event* n, Event* s) {
         n->invitees = setOf({kActing});
         n->completions = {done(kActing, kStart + 5)};
         s->completions = {done(kOther, kStart + 60)};
       },
       {{kOther, kStart + 60}},
       true},
      {"an event is left alone",
       [](Event* n, Event* s) {
         // Both users are still invited, so the type alone prevents the merge. The stored version
         // remains a to-do, which is why the accepted bit is still expected below.
         n->type = ITEM_EVENT;
         n->completions = {done(kActing, kStart + 5)};
         s->completions = {done(kOther, kStart + 60)};
       },
       {{kOther, kStart + 60}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> newVersion = todo({kActing, kOther});
    std::unique_ptr<Event> stored = todo({kActing, kOther});
    // The stored version's times decide the stamp; they differ from the new one's.
    stored->start.seconds = kStart;
    // With this shift, a stamp taken from the new version would be kStart + 44200 instead of
    // kStart + 43200.
    newVersion->start.seconds = kStart + 1000;
    newVersion->end.seconds = kEnd + 1000;
    c.setUp(newVersion.get(), stored.get());
    // Must be taken after the setup and before the call, which may replace this list.
    Entries newBefore = entries(*newVersion);
    carryCompletion(kActing, newVersion.get(), stored.get());
    EXPECT_EQ(entries(*stored), c.stored);
    EXPECT_EQ(entries(*newVersion), c.newKept ? newBefore : c.stored);
    // Expected in the undo and single-invitee cases too, so setting this bit does not depend on
    // the merge.
    EXPECT_TRUE(testbit(&stored->accepted, kActing));
  }
}

// Separates the accepted bit from the merge of completions. The new version is a to-do in both
// cases, so the stored version's type decides.
TEST(CompletionTest, CarryAddsTheUserToAStoredTodosY) {
  struct Case {
    const char* name;
    std::uint16_t storedType;
    bool joins;
  } cases[] = {
      {"to-do", ITEM_TODO, true},
      {"event", ITEM_EVENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> newVersion = todo({4});  // single invitee: nothing else happens
    std::unique_ptr<Event> stored = todo({4});
    stored->type = c.storedType;
    carryCompletion(4, newVersion.get(), stored.get());
    EXPECT_EQ(testbit(&stored->accepted, 4) == 1, c.joins);
  }
}

TEST(ClassTest, AddEventClassAppendsAnEmptyEntry) {
  std::unique_ptr<Event> item = evnew();
  ClassEntry* work = AddEventClass(item.get(), "work");
  EXPECT_EQ(work->name, "work");
  EXPECT_EQ(countbits(&work->users), 0);
  // A bit set through the returned pointer has to land in the item's own entry. It is set before
  // the second add because growing the list may move its entries and leave this pointer dangling.
  setbit(&work->users, 3);
  ClassEntry* home = AddEventClass(item.get(), "home");
  ASSERT_EQ(item->classCount(), 2);
  EXPECT_EQ(home, &item->classes[1]);
  EXPECT_EQ(item->classes[0].name, "work");
  EXPECT_TRUE(testbit(&item->classes[0].users, 3));
  EXPECT_EQ(item->classes[1].name, "home");
}

// User numbers belong to a domain: alice and bob are 0 and 1 in the first, carol and bob are 0 and
// 1 in the second. The same name can therefore resolve in one domain and be ignored in the other.
TEST(ClassTest, UsersAddedByNameInTheCurrentDomain) {
  ScopedDomains domains;
  dbdom* first = newdbdom("");
  dbdom* second = newdbdom("");
  initdbdoms(first);
  adduserentry("alice", "alice", "", "");
  adduserentry("bob", "bob", "", "");
  {
    // Entries go into the current domain, so this scope has to be open before the two users are
    // added.
    CurrentDomainScope other(second);
    adduserentry("carol", "carol", "", "");
    adduserentry("bob", "bob", "", "");
  }
  struct Case {
    const char* name;
    dbdom* domain;
    std::vector<const char*> names;
    std::vector<int> members;
  } cases[] = {
      {"known names", first, {"alice", "bob"}, {0, 1}},
      {"unknown names are ignored", first, {"carol", "bob", "", nullptr}, {1}},
      {"resolved in the current domain", second, {"bob", "alice"}, {1}},
      {"name seen in both", second, {"carol", "bob"}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be open before names are added, since the lookup uses the current domain and not one
    // held by the item. In the second domain bob gives 1, and alice, unknown there, adds nothing.
    CurrentDomainScope scope(c.domain);
    std::unique_ptr<Event> item = evnew();
    ClassEntry* entry = AddEventClass(item.get(), "work");
    for (const char* name : c.names) addClassUserByName(entry, name);
    std::vector<int> members;
    // Bits are read in ascending order, so the members come out sorted whatever the order of the
    // names.
    for (int i = 0; i < nbits(&entry->users); ++i) {
      if (testbit(&entry->users, i)) members.push_back(i);
    }
    EXPECT_EQ(members, c.members);
  }
}

TEST(ClassTest, ArrayCopies) {
  const ClassList source = {{"work", setOf({1, 2})}, {"home", setOf({3})}};
  struct Case {
    const char* name;
    const ClassEntry* entries;
    int n;
    std::size_t copied;
  } cases[] = {
      {"null array", nullptr, 2, 0},
      {"no entries asked", source.data(), 0, 0},
      {"negative count", source.data(), -1, 0},
      {"first", source.data(), 1, 1},
      {"all", source.data(), 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClassList copy = dupClasslist(c.entries, c.n);
    // Must hold before the loop, which uses the size of the copy to index the source.
    ASSERT_EQ(copy.size(), c.copied);
    for (std::size_t i = 0; i < copy.size(); ++i) {
      EXPECT_EQ(cmpClassEntry(&copy[i], &source[i]), 0);
    }
    freeClasslist(&copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.capacity(), 0u);
  }
  freeClasslist(nullptr);
}

// The result is 0 for equal and -1 for different, not an ordering: swapping the arguments gives
// the same value, so it cannot serve for sorting. Names are compared exactly, including case. Two
// entries without names count as equal even with users {1} and {2}, while one name missing is a
// difference even when the users match.
TEST(ClassTest, EntryComparison) {
  const ClassEntry work{"work", setOf({1, 2})};
  UserSet wide = setOf({1, 2});
  // The added bits are clear, so equality has to go by members and not by the size of the set.
  resizebits(&wide, 200);  // same members, larger capacity
  struct Case {
    const char* name;
    std::optional<ClassEntry> a;
    std::optional<ClassEntry> b;
    int expected;
  } cases[] = {
      {"both missing", std::nullopt, std::nullopt, 0},
      {"first missing", std::nullopt, work, -1},
      {"second missing", work, std::nullopt, -1},
      {"equal", work, ClassEntry{"work", setOf({1, 2})}, 0},
      {"same members, other capacity", work, ClassEntry{"work", wide}, 0},
      {"other name", work, ClassEntry{"home", setOf({1, 2})}, -1},
      {"name differs in case", work, ClassEntry{"Work", setOf({1, 2})}, -1},
      {"other users", work, ClassEntry{"work", setOf({1})}, -1},
      {"no users on one side", work, ClassEntry{"work", {}}, -1},
      {"no names, other users", ClassEntry{"", setOf({1})}, ClassEntry{"", setOf({2})}, 0},
      {"one name missing", ClassEntry{"", setOf({1})}, ClassEntry{"work", setOf({1})}, -1},
      {"empty names, same users", ClassEntry{"", setOf({1})}, ClassEntry{"", setOf({1})}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A missing optional becomes a null pointer; otherwise the pointer refers to the case itself,
    // which outlives the calls.
    const ClassEntry* a = c.a ? &*c.a : nullptr;
    const ClassEntry* b = c.b ? &*c.b : nullptr;
    EXPECT_EQ(cmpClassEntry(a, b), c.expected);
    EXPECT_EQ(cmpClassEntry(b, a), c.expected);
  }
}

// Entries are matched by position, so the same filing in another order counts as different: work,
// home against home, work gives -1. A difference in users alone, {2} against {3}, is enough too.
TEST(ClassTest, ListComparison) {
  const ClassEntry work{"work", setOf({1})};
  const ClassEntry home{"home", setOf({2})};
  struct Case {
    const char* name;
    ClassList a;
    ClassList b;
    int expected;
  } cases[] = {
      {"both empty", {}, {}, 0},
      {"same entries", {work, home}, {work, home}, 0},
      {"same entries, other order", {work, home}, {home, work}, -1},
      {"one entry more", {work}, {work, home}, -1},
      {"one side empty", {}, {work}, -1},
      {"second entry differs", {work, home}, {work, ClassEntry{"home", setOf({3})}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event a;
    Event b;
    a.classes = c.a;
    b.classes = c.b;
    EXPECT_EQ(cmpClasslist(&a, &b), c.expected);
    EXPECT_EQ(cmpClasslist(&b, &a), c.expected);
  }
}

// The class entries of an item: name and members of each.
std::vector<std::pair<std::string, std::vector<int>>> classesOf(const Event& item) {
  // Entries without members are kept, which lets a test see an entry that its last user has left.
  std::vector<std::pair<std::string, std::vector<int>>> out;
  for (const ClassEntry& entry : item.classes)
    out.emplace_back(entry.name, testing::membersOf(entry.users));
  return out;
}

// The item belongs to user 0 unless a case says otherwise; an owner of -1 means it has none.
std::unique_ptr<Event> filed(ClassList classes, std::int32_t owner = 0) {
  std::unique_ptr<Event> item = evnew();
  item->owner = owner;
  item->classes = std::move(classes);
  return item;
}

// An entry counts only when its name is a defined class. Here nothing is defined, so the lookups
// find nothing although "work" lists user 1, and carrying leaves both versions unchanged.
TEST(ClassTest, WithoutDisplayClassesNoEntryCounts) {
  ScopedDisplayClasses none({});
  // Goes beyond the empty set above: the lookups must also work when there are no sets to consult.
  setDisplayClassSets(nullptr);
  std::unique_ptr<Event> item = filed({{"work", setOf({0, 1})}});
  EXPECT_EQ(findClassByName(item.get(), "work"), nullptr);
  EXPECT_EQ(findClassOfUser(item.get(), 1), nullptr);
  EXPECT_EQ(singleClassFor(1, "work"), std::nullopt);
  EXPECT_EQ(classOfUser(item.get(), 1, 1, "work"), std::nullopt);

  std::unique_ptr<Event> newVersion = filed({{"home", setOf({1})}});
  carryClass(1, newVersion.get(), item.get());
  using Filing = std::vector<std::pair<std::string, std::vector<int>>>;
  EXPECT_EQ(classesOf(*newVersion), (Filing{{"home", {1}}}));
  EXPECT_EQ(classesOf(*item), (Filing{{"work", {0, 1}}}));
}

TEST(ClassTest, LookupsCountOnlyDefinedClasses) {
  // "work" is the user's own class, "team" a reference class, "old" no class.
  ScopedDisplayClasses classes({"work"}, {"team"}, {"team"});
  // User 2 is in all three entries, so the search has to pass over "old" and stop at "work" before
  // it reaches "team".
  std::unique_ptr<Event> item =
      filed({{"old", setOf({1, 2})}, {"work", setOf({2})}, {"team", setOf({0, 2})}});
  struct Case {
    const char* name;
    int user;
    const char* own;  // findClassOfUser; null: none
  } cases[] = {
      {"undefined class skipped", 1, nullptr}, {"first defined entry", 2, "work"},
      {"reference class", 0, "team"},          {"user in no entry", 3, nullptr},
      {"negative user", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClassEntry* own = findClassOfUser(item.get(), c.user);
    if (c.own == nullptr) {
      EXPECT_EQ(own, nullptr);
    } else {
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(own->name, c.own);
    }
  }
  EXPECT_EQ(findClassByName(item.get(), "old"), nullptr);
  // The result points at the entry inside the item, so it is valid only as long as the item's list
  // is not changed. singleClassFor below returns an entry by value instead.
  EXPECT_EQ(findClassByName(item.get(), "team"), &item->classes[2]);
  EXPECT_EQ(findClassByName(item.get(), nullptr), nullptr);

  EXPECT_EQ(singleClassFor(4, ""), std::nullopt);
  EXPECT_EQ(singleClassFor(4, "old"), std::nullopt);
  // No item is involved: a defined class name gives a fresh entry with user 4 as its sole member.
  std::optional<ClassEntry> single = singleClassFor(4, "work");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->name, "work");
  EXPECT_EQ(testing::membersOf(single->users), std::vector<int>{4});
}

// The user's own entry wins even when the owner's class and a default are available. Without one,
// the owner's entry can serve if useOwner is set, the item has an owner and the entry names a
// reference class. A default is accepted if it is a defined class.
TEST(ClassTest, TheClassAUserSeesAnItemUnder) {
  ScopedDisplayClasses classes({"work", "mine"}, {"team"}, {"team"});
  struct Case {
    const char* name;
    ClassList entries;
    std::int32_t owner;
    int user;
    int useOwner;
    const char* fallback;
    const char* expected;  // null: none
    std::vector<int> members;
  } cases[] = {
      {"own entry", {{"work", setOf({1})}, {"team", setOf({0})}}, 0, 1, 1, "mine", "work", {1}},
      {"owner's reference class", {{"team", setOf({0})}}, 0, 1, 1, "", "team", {0}},
      {"owner's class not a reference class", {{"work", setOf({0})}}, 0, 1, 1, "", nullptr, {}},
      {"owner not asked for", {{"team", setOf({0})}}, 0, 1, 0, "", nullptr, {}},
      {"no owner", {{"team", setOf({0})}}, -1, 1, 1, "", nullptr, {}},
      {"default class", {{"team", setOf({0})}}, 0, 1, 0, "mine", "mine", {1}},
      {"default that is no class", {}, 0, 1, 0, "nothing", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item = filed(c.entries, c.owner);
    // The members tell where the answer came from. An entry found on the item keeps its own, such
    // as {0} for the owner's, while the default comes as a new entry holding just the asking user,
    // {1}.
    std::optional<ClassEntry> seen = classOfUser(item.get(), c.user, c.useOwner, c.fallback);
    if (c.expected == nullptr) {
      EXPECT_EQ(seen, std::nullopt);
      continue;
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->name, c.expected);
    EXPECT_EQ(testing::membersOf(seen->users), c.members);
  }
}

// The stored classes are the base, and user 1 alone is refiled as the new version has him. In the
// first case "work" {1, 2} loses 1, "team" stays and "home" {1} is appended; the new version's
// "work" {7} is dropped because it does not concern user 1. If neither version files him under a
// defined class, the new version keeps its own list.
TEST(ClassTest, CarryingTheActingUsersClass) {
  ScopedDisplayClasses classes({"work", "home", "team"});
  using Filing = std::vector<std::pair<std::string, std::vector<int>>>;
  struct Case {
    const char* name;
    ClassList newVersion;
    ClassList stored;
    Filing carried;  // the new version's classes afterwards
  } cases[] = {
      {"moves to another class, others kept",
       {{"home", setOf({1})}, {"work", setOf({7})}},
       {{"work", setOf({1, 2})}, {"team", setOf({3})}},
       {{"work", {2}}, {"team", {3}}, {"home", {1}}}},
      {"joins an existing entry",
       {{"team", setOf({1})}},
       {{"team", setOf({3})}},
       {{"team", {1, 3}}}},
      {"leaves his class", {}, {{"work", setOf({1, 2})}}, {{"work", {2}}}},
      {"neither files him: nothing changes",
       {{"home", setOf({5})}},
       {{"work", setOf({2})}},
       {{"home", {5}}}},
      {"an entry that is no class does not count",
       {{"other", setOf({1})}},
       {{"work", setOf({2})}},
       {{"other", {1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> newVersion = filed(c.newVersion);
    std::unique_ptr<Event> stored = filed(c.stored);
    carryClass(1, newVersion.get(), stored.get());
    EXPECT_EQ(classesOf(*newVersion), c.carried);
  }
}

// Replacing a stored item keeps the classes other users filed it under.
class ClassCarry : public testing::WeekFileTreeTest {};

TEST_F(ClassCarry, AReplacementKeepsTheOtherUsersClasses) {
  ScopedDisplayClasses classes({"work", "home"});
  const std::int32_t start = static_cast<std::int32_t>(clock_.now()) + 86400;
  std::unique_ptr<Event> stored = item("review", 41, start);  // alice's, alice and bob invited
  stored->classes = {{"work", setOf({0})}, {"home", setOf({1})}};
  ASSERT_EQ(addItem(db_, stored.get()), 0);

  // Bob's copy was made before alice filed the item; he moves it to work.
  std::unique_ptr<Event> changed = evdup(stored.get());
  changed->title = "review moved";
  // This replaces the whole list, so alice's filing is absent from the changed copy and can reach
  // the result only from the stored version.
  changed->classes = {{"work", setOf({1})}};
  // The last argument is the acting user, here bob as 1. It decides whose filing is taken from the
  // changed copy and whose is kept.
  ASSERT_EQ(modifyItem(db_, changed.get(), stored.get(), 1), 0);

  TimeRange range{stored->start, stored->end};
  std::unique_ptr<ItemList> now = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
  // A single title shows that the new version took the old one's place instead of being stored
  // beside it. It also ensures there is a first item to read below.
  ASSERT_EQ(testing::titlesOf(now.get()), std::vector<std::string>{"review moved"});
  using Filing = std::vector<std::pair<std::string, std::vector<int>>>;
  // Bob joins alice, so "work" goes from {0} to {0, 1}, and "home" stays as an entry without
  // members. The item was read back by a query, so the merged classes were really stored.
  EXPECT_EQ(classesOf(*now->first()), (Filing{{"work", {0, 1}}, {"home", {}}}));
}

}  // namespace
}  // namespace tallro
