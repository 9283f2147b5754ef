// Fetching items from real database trees and through the remote calls.
#include "store/item_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "directory/permissions.h"
#include "directory/session_identity.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_compare.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/name_tables.h"
#include "store/week_file_cache.h"
#include "store/week_file_writing.h"
#include "store/week_layout.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_display_classes.h"
#include "testsupport/scoped_domains.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::titlesOf;

using testing::setOf;

using testing::FakeRemoteCalls;
using testing::LogCapture;
using testing::Utc;

const std::int32_t kWednesday = Utc(2024, 3, 13, 12);
const std::int32_t kWeek = weekOfTime(kWednesday);
const std::int32_t kDay = 86400;

TimeRange span(std::int32_t start, std::int32_t end) { return {{start, 480, 0}, {end, 480, 0}}; }

// The whole week of kWednesday.
TimeRange thisWeek() { return weekRange(kWeek); }

using Titles = std::vector<std::string>;

// The titles of what a fetch found, or one entry naming why it found nothing.
Titles titlesOf(const FetchedItems& fetched) {
  switch (fetched.status) {
    case FetchStatus::kFetched:
      return testing::titlesOf(fetched.items.get());
    case FetchStatus::kRetry:
      return {"(ask again)"};
    case FetchStatus::kRefused:
      return {"(refused)"};
    case FetchStatus::kFailed:
      break;
  }
  return {"(failed)"};
}

Titles titlesOf(const FetchedItem& fetched) {
  if (!fetched.fetched()) return titlesOf(FetchedItems{fetched.status, nullptr});
  if (fetched.item == nullptr) return {};
  return {fetched.item->title};
}

class ItemFetch : public testing::WeekFileTreeTest {
 protected:
  ItemFetch() {
    ResetSessionIdentityForTesting();
    setdbdomname(db_, "here");
  }
  ~ItemFetch() override { ResetSessionIdentityForTesting(); }

  // A record of the database "here" owned by `owner` with invitees `w`.
  static std::unique_ptr<Event> record(const std::string& title, std::int32_t id, int type,
                                       std::int32_t start, std::int32_t length,
                                       std::initializer_list<int> w, std::int32_t owner = 0) {
    std::unique_ptr<Event> e = evnew();
    e->title = title;
    e->id = id;
    e->type = static_cast<std::uint16_t>(type);
    e->owner = owner;
    e->invitees = setOf(w);
    e->start = {start, 480, 0};
    e->end = {start + length, 480, 0};
    e->created = 1700000000;
    e->modified = 1700000000;
    e->database = "here";
    return e;
  }

  // Appends a copy for another database to the chain.
  static Event* addCopy(Event* chain, const std::string& database, std::initializer_list<int> w,
                        std::int32_t owner = -1) {
    std::unique_ptr<Event> copy = evnew();
    copy->title = chain->title;
    copy->id = chain->id;
    copy->type = chain->type;
    copy->start = chain->start;
    copy->end = chain->end;
    copy->created = chain->created;
    copy->modified = chain->modified;
    copy->invitees = setOf(w);
    copy->owner = owner;
    copy->database = database;
    copy->head = chain;
    Event* last = chain;
    while (last->nextCopy) last = last->nextCopy.get();
    last->nextCopy = std::move(copy);
    return last->nextCopy.get();
  }

  // Stores the items as they are, writes them and forgets the cache, so that
  // the fetch reads the week files.
  void store(std::vector<std::unique_ptr<Event>> items, bool toDisk = true) {
    ItemList added;
    for (auto& e : items) added.append(std::move(e));
    ASSERT_EQ(applyChanges(db_, &added, nullptr, CHANGE_NO_CHECK), 0);
    if (toDisk) {
      ASSERT_EQ(flushdb(db_, 1), 0);
      freeCache(db_);
    }
  }

  // Every stored chain of the span, as copies (nothing hidden, nothing dropped).
  std::unique_ptr<ItemList> storedItems(const TimeRange& range) {
    return queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
  }

  // To-do times are compared as wall-clock times; the zone makes them exact.
  testing::ScopedTz tz_{"UTC"};
};

template <class... T>
std::vector<std::unique_ptr<Event>> listOf(T... items) {
  std::vector<std::unique_ptr<Event>> v;
  (v.push_back(std::move(items)), ...);
  return v;
}

TEST_F(ItemFetch, SelectsByUsersSpanAndKind) {
  store(listOf(record("meeting", 1, ITEM_EVENT, kWednesday, 3600, {0, 1}),
               record("todo", 2, ITEM_TODO, kWednesday + 2 * 3600, 3600, {2}, 2),
               record("reminder", 3, ITEM_REMINDER, kWednesday + kDay, 3600, {1}),
               record("next week", 4, ITEM_EVENT, kWednesday + 7 * kDay, 3600, {0})));
  struct Case {
    const char* label;
    UserSet users;
    TimeRange range;
    int kind;
    Titles expected;
  };
  const Case cases[] = {
      {"all users, any kind",
       setOf({0, 1, 2}),
       thisWeek(),
       ITEM_ANY,
       {"meeting", "todo", "reminder"}},
      {"one invitee", setOf({2}), thisWeek(), ITEM_ANY, {"todo"}},
      {"user 1, reminders only", setOf({1}), thisWeek(), ITEM_REMINDER, {"reminder"}},
      {"user 1, events only", setOf({1}), thisWeek(), ITEM_EVENT, {"meeting"}},
      {"empty user set", UserSet{}, thisWeek(), ITEM_ANY, {}},
      {"user not invited anywhere", setOf({5}), thisWeek(), ITEM_ANY, {}},
      {"two weeks",
       setOf({0}),
       span(weekStart(kWeek), weekStart(kWeek + 2)),
       ITEM_ANY,
       {"meeting", "next week"}},
      {"span ending where the meeting starts",
       setOf({0}),
       span(kWednesday - 3600, kWednesday),
       ITEM_ANY,
       {}},
      {"span starting where the meeting ends",
       setOf({0}),
       span(kWednesday + 3600, kWednesday + 7200),
       ITEM_ANY,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(GetEventsWith(&c.users, c.range, c.kind)), c.expected);
  }
  EXPECT_EQ(titlesOf(GetEventsWith(nullptr, thisWeek(), ITEM_ANY)), Titles{});
}

TEST_F(ItemFetch, NothingStoredIsFetchedAsNothingNotAsAFailure) {
  UserSet users = setOf({0, 1});
  struct Fetch {
    const char* name;
    std::function<Titles()> run;
  };
  const Fetch fetches[] = {
      {"GetEventsWith", [&] { return titlesOf(GetEventsWith(&users, thisWeek(), ITEM_ANY)); }},
      {"GetEventsForUser",
       [&] { return titlesOf(GetEventsForUser(&users, thisWeek(), ITEM_ANY, 0)); }},
      {"GetEventsCached", [&] { return titlesOf(GetEventsCached(&users, thisWeek(), ITEM_ANY)); }},
      {"GetLocalEvents",
       [&] { return titlesOf(GetLocalEvents(db_, &users, thisWeek(), ITEM_ANY, -1)); }},
      {"GetUnfinishedEvents",
       [&] { return titlesOf(GetUnfinishedEvents(db_, "there", thisWeek(), 3)); }},
      {"GetEventById",
       [&] { return titlesOf(GetEventById(db_, nullptr, thisWeek(), ITEM_ANY, 1, 1)); }},
      {"findEvents",
       [&] { return titlesOf(findEvents(db_, &users, thisWeek(), ITEM_ANY, 0, "", 1, 0)); }},
  };
  for (const Fetch& f : fetches) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.run(), Titles{});
  }
}

// A week whose file is there but could not be read (its head is not its
// week's, or the user list was missing) was fetched as a week without items:
// a failure handed out as an empty answer. Every local fetch over it now
// fails, and a fetch that does not reach it still answers.
TEST_F(ItemFetch, AWeekFileThatCouldNotBeReadFailsTheFetch) {
  const std::string path = weekPath(kWeek);
  std::string good;
  std::unique_ptr<UserList> users;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const Case cases[] = {
      {"a head of another week",
       [&] {
         std::string text = testing::readFile(path);
         good = text;
         text.replace(0, 2, "#Z");
         testing::writeFile(path, text);
       },
       [&] { testing::writeFile(path, good); }},
      {"no user state", [&] { users = std::move(db_->users); },
       [&] { db_->users = std::move(users); }},
  };
  store(listOf(record("meeting", 1, ITEM_EVENT, kWednesday, 3600, {0, 1})));
  UserSet who = setOf({0, 1});
  const TimeRange nextWeek = weekRange(kWeek + 1);
  struct Fetch {
    const char* name;
    std::function<Titles(const TimeRange&)> run;
  };
  const Fetch fetches[] = {
      {"GetEventsWith",
       [&](const TimeRange& r) { return titlesOf(GetEventsWith(&who, r, ITEM_ANY)); }},
      {"GetLocalEvents",
       [&](const TimeRange& r) { return titlesOf(GetLocalEvents(db_, &who, r, ITEM_ANY, 0)); }},
      {"GetUnfinishedEvents",
       [&](const TimeRange& r) { return titlesOf(GetUnfinishedEvents(db_, "there", r, 3)); }},
      {"GetEventById",
       [&](const TimeRange& r) { return titlesOf(GetEventById(db_, &who, r, ITEM_ANY, 1, 1)); }},
      {"findEvents",
       [&](const TimeRange& r) {
         return titlesOf(findEvents(db_, &who, r, ITEM_ANY, 0, "", 1, 0));
       }},
      {"GetEventArray",
       [&](const TimeRange& r) {
         EventArrayPtr array = GetEventArray(db_, &who, r, ITEM_ANY, -1);
         if (array == nullptr) return Titles{"(failed)"};
         Titles titles;
         for (std::int32_t i = 0; i < array->count; ++i)
           if (array->items[i] != nullptr) titles.push_back(array->items[i]->title);
         return titles;
       }},
  };
  for (const Case& c : cases) {
    freeCache(db_);
    c.spoil();
    for (const Fetch& f : fetches) {
      SCOPED_TRACE(std::string(c.name) + ": " + f.name);
      EXPECT_EQ(f.run(thisWeek()), Titles{"(failed)"});
      EXPECT_EQ(f.run(nextWeek), Titles{});
    }
    c.mend();
    freeCache(db_);
    EXPECT_EQ(titlesOf(GetEventsWith(&who, thisWeek(), ITEM_ANY)), Titles{"meeting"});
  }
}

// Once the file that could not be read is gone, its week is an empty week
// again: fetched as such, and it takes new items.
TEST_F(ItemFetch, AWeekWhoseUnreadableFileWasRemovedAnswersAgain) {
  store(listOf(record("meeting", 1, ITEM_EVENT, kWednesday, 3600, {0, 1})));
  const std::string path = weekPath(kWeek);
  std::string text = testing::readFile(path);
  text.replace(0, 2, "#Z");
  testing::writeFile(path, text);
  UserSet who = setOf({0, 1});
  EXPECT_EQ(titlesOf(GetEventsWith(&who, thisWeek(), ITEM_ANY)), Titles{"(failed)"});

  std::filesystem::remove(path);
  EXPECT_EQ(titlesOf(GetEventsWith(&who, thisWeek(), ITEM_ANY)), Titles{});
  store(listOf(record("new", 2, ITEM_EVENT, kWednesday + 3600, 3600, {0, 1})), false);
  EXPECT_EQ(titlesOf(GetEventsWith(&who, thisWeek(), ITEM_ANY)), Titles{"new"});
  ASSERT_EQ(flushdb(db_, 1), 0);
  EXPECT_EQ(titlesOf(GetEventsWith(&who, thisWeek(), ITEM_ANY)), Titles{"new"});
}

TEST_F(ItemFetch, AnItemOverTwoWeeksComesOnce) {
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  store(listOf(record("overnight", 7, ITEM_EVENT, saturday23, 7200, {0, 1}),
               record("monday", 8, ITEM_EVENT, weekStart(kWeek + 1) + kDay, 3600, {0})));
  const TimeRange both = span(weekStart(kWeek), weekStart(kWeek + 2));
  // Held by both week files.
  EXPECT_EQ(titlesOf(storedItems(both).get()), (Titles{"overnight", "overnight", "monday"}));
  UserSet users = setOf({0});
  EXPECT_EQ(titlesOf(GetEventsWith(&users, both, ITEM_ANY)), (Titles{"overnight", "monday"}));
  EXPECT_EQ(titlesOf(GetEventsForUser(&users, both, ITEM_ANY, 1)), (Titles{"overnight", "monday"}));

  EventArrayPtr array = GetEventArray(db_, &users, both, ITEM_ANY, -1);
  ASSERT_EQ(array->count, 3);
  Titles kept;
  for (std::int32_t i = 0; i < array->count; ++i)
    if (array->items[i] != nullptr) kept.push_back(array->items[i]->title);
  EXPECT_EQ(kept, (Titles{"overnight", "monday"}));
}

// Two items alike in every value but their number, made in one second (two
// forms saved at once), are two items: every fetch hands out both, from the
// cache and from the files, and an item over two weeks still comes once.
TEST_F(ItemFetch, ItemsAlikeButTheirNumberAreTwoItems) {
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  const struct Case {
    const char* name;
    std::int32_t start;
    std::int32_t length;
    bool oneChange;
    bool toDisk;
  } cases[] = {
      {"in one change, cached", kWednesday, 3600, true, false},
      {"in one change, from the files", kWednesday, 3600, true, true},
      {"one after the other, cached", kWednesday, 3600, false, false},
      {"one after the other, from the files", kWednesday, 3600, false, true},
      {"over two weeks, cached", saturday23, 7200, false, false},
      {"over two weeks, from the files", saturday23, 7200, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeCache(db_);
    for (const auto& entry :
         std::filesystem::directory_iterator(domains_.path("db/database/events")))
      std::filesystem::remove_all(entry.path());
    const auto twin = [&](std::int32_t id) {
      return record("Beta", id, ITEM_EVENT, c.start, c.length, {0, 1});
    };
    if (c.oneChange) {
      store(listOf(twin(31), twin(32)), c.toDisk);
    } else {
      store(listOf(twin(31)), false);
      store(listOf(twin(32)), c.toDisk);
    }
    const TimeRange both = span(weekStart(kWeek), weekStart(kWeek + 2));
    UserSet users = setOf({0});
    const Titles two{"Beta", "Beta"};
    EXPECT_EQ(titlesOf(GetEventsWith(&users, both, ITEM_ANY)), two);
    EXPECT_EQ(titlesOf(GetEventsForUser(&users, both, ITEM_ANY, 1)), two);
    EventArrayPtr array = GetEventArray(db_, &users, both, ITEM_ANY, -1);
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < array->count; ++i)
      if (array->items[i] != nullptr) ids.push_back(array->items[i]->id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int32_t>{31, 32}));
  }
}

TEST_F(ItemFetch, ForwardedDeletionsAndPendingItemsAreNeverReturned) {
  std::unique_ptr<Event> forwarded = record("forwarded", 1, ITEM_EVENT, kWednesday, 3600, {0});
  forwarded->xdbState = XDB_FORWARDED;
  std::unique_ptr<Event> pending = record("pending", 2, ITEM_EVENT, kWednesday + 3600, 3600, {0});
  pending->xdbState = XDB_PENDING;
  std::unique_ptr<Event> unnamed = record("unnamed", 3, ITEM_EVENT, kWednesday + 7200, 3600, {0});
  unnamed->xdbState = XDB_PENDING;
  unnamed->database.clear();
  store(listOf(std::move(forwarded), std::move(pending), std::move(unnamed),
               record("plain", 4, ITEM_EVENT, kWednesday + 3 * 3600, 3600, {0})));
  UserSet users = setOf({0});
  // A state without a database name does not hide the item.
  const Titles visible{"unnamed", "plain"};
  EXPECT_EQ(titlesOf(GetEventsWith(&users, thisWeek(), ITEM_ANY)), visible);
  EXPECT_EQ(titlesOf(GetEventsForUser(&users, thisWeek(), ITEM_ANY, 0)), visible);
  EventArrayPtr array = GetEventArray(db_, &users, thisWeek(), ITEM_ANY, 0);
  Titles kept;
  for (std::int32_t i = 0; i < array->count; ++i)
    if (array->items[i] != nullptr) kept.push_back(array->items[i]->title);
  EXPECT_EQ(kept, visible);
  EXPECT_EQ(titlesOf(findEvents(db_, &users, thisWeek(), ITEM_ANY, 0, "", 1, 0)), visible);
}

TEST_F(ItemFetch, ToDoCompletedBeforeTheSpanIsHiddenFromAllButItsOwner) {
  // Owned by alice, for bob and carol; bob completed it two days before the span.
  std::unique_ptr<Event> todo =
      record("todo", 5, ITEM_TODO, kWednesday - 5 * kDay, 10 * kDay, {1, 2});
  todo->completions.push_back({1, {kWednesday - 2 * kDay, 480, 0}});
  // Completed by carol within the span: still shown to her.
  std::unique_ptr<Event> late =
      record("late", 6, ITEM_TODO, kWednesday - 4 * kDay, 10 * kDay, {1, 2});
  late->completions.push_back({2, {kWednesday + 12 * 3600, 480, 0}});
  store(listOf(std::move(todo), std::move(late)));
  const TimeRange range = span(kWednesday, kWednesday + kDay);
  UserSet users = setOf({1, 2});
  struct Case {
    const char* label;
    std::int32_t asker;
    Titles expected;
  };
  const Case cases[] = {
      {"no asker: not done by all", -1, {"todo", "late"}},
      {"the owner", 0, {"todo", "late"}},
      {"completed before the span", 1, {"late"}},
      {"completed within the span", 2, {"todo", "late"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(GetEventsForUser(&users, range, ITEM_ANY, c.asker)), c.expected);
    EventArrayPtr array = GetEventArray(db_, &users, range, ITEM_ANY, c.asker);
    Titles kept;
    for (std::int32_t i = 0; i < array->count; ++i)
      if (array->items[i] != nullptr) kept.push_back(array->items[i]->title);
    EXPECT_EQ(kept, c.expected);
  }
}

TEST_F(ItemFetch, NoteFlagsFollowTheAsker) {
  std::unique_ptr<Event> noted = record("noted", 1, ITEM_EVENT, kWednesday, 3600, {0, 1, 2});
  PopupEntry note;
  note.name = "n1";
  note.recipients = setOf({1, 2});
  note.seen = setOf({2});
  noted->popups.push_back(note);
  // Kept in the cache: the note entries stay as given.
  store(listOf(std::move(noted), record("bare", 2, ITEM_EVENT, kWednesday + 3600, 3600, {0, 1, 2})),
        false);
  UserSet users = setOf({0, 1, 2});
  struct Case {
    const char* label;
    std::int32_t asker;
    int unseen;    // noteUnseen of "noted"
    int readable;  // noteReadable of "noted"
    int flags;     // its array flags
  };
  const Case cases[] = {
      {"no asker", -1, 255, 255, EVARRAY_NO_RIGHTS},
      {"recipient who has not seen it", 1, 1, 1, EVARRAY_NOTE_READABLE | EVARRAY_NOTE_UNSEEN},
      {"recipient who has seen it", 2, 0, 1, EVARRAY_NOTE_READABLE},
      {"not a recipient", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FetchedItems fetched = c.asker < 0 ? GetEventsWith(&users, thisWeek(), ITEM_ANY)
                                       : GetEventsForUser(&users, thisWeek(), ITEM_ANY, c.asker);
    ASSERT_EQ(titlesOf(fetched), (Titles{"noted", "bare"}));
    const ItemList* list = fetched.items.get();
    Event* noted = list->first();
    Event* bare = list->next(noted);
    EXPECT_EQ(noted->noteUnseen, c.unseen);
    EXPECT_EQ(noted->noteReadable, c.readable);
    EXPECT_EQ(bare->noteUnseen, c.asker < 0 ? 255 : 0);
    EXPECT_EQ(bare->noteReadable, c.asker < 0 ? 255 : 0);

    EventArrayPtr array = GetEventArray(db_, &users, thisWeek(), ITEM_ANY, c.asker);
    ASSERT_EQ(array->count, 2);
    EXPECT_EQ(array->flags[0], c.flags);
    EXPECT_EQ(array->flags[1], c.asker < 0 ? EVARRAY_NO_RIGHTS : 0);
  }
}

TEST_F(ItemFetch, EachLocalFetchHandsOutCopiesOfItsOwn) {
  store(listOf(record("a", 1, ITEM_EVENT, kWednesday, 3600, {0}),
               record("b", 2, ITEM_EVENT, kWednesday + kDay, 3600, {1})));
  UserSet alice = setOf({0});
  UserSet bob = setOf({1});
  FetchedItems first = GetEventsWith(&alice, thisWeek(), ITEM_ANY);
  ASSERT_EQ(titlesOf(first), Titles{"a"});
  EXPECT_EQ(first.items->first()->weekFile, nullptr);  // not the cache's own record
  // A later fetch leaves the earlier result alone.
  FetchedItems second = GetEventsWith(&bob, thisWeek(), ITEM_ANY);
  EXPECT_EQ(titlesOf(second), Titles{"b"});
  EXPECT_EQ(titlesOf(first), Titles{"a"});
  // Changing and freeing a result leaves the cache alone.
  first.items->first()->title = "changed";
  first.items.reset();
  EXPECT_EQ(titlesOf(GetEventsWith(&alice, thisWeek(), ITEM_ANY)), Titles{"a"});
}

TEST_F(ItemFetch, GetEventById) {
  store(listOf(record("carol's", 9, ITEM_EVENT, kWednesday, 3600, {2}),
               record("alice's", 10, ITEM_EVENT, kWednesday + 3600, 3600, {0})));
  struct Case {
    const char* label;
    bool allUsers;
    UserSet users;
    std::int32_t id;
    std::int32_t created;
    const char* expected;  // nullptr: not found
  };
  const Case cases[] = {
      {"null users stand for all users", true, {}, 9, 1700000000, "carol's"},
      {"users without the invitee", false, setOf({0, 1}), 9, 1700000000, nullptr},
      {"users with the invitee", false, setOf({2}), 9, 1700000000, "carol's"},
      {"empty users", false, UserSet{}, 9, 1700000000, nullptr},
      {"other creation time", true, {}, 9, 1700000001, nullptr},
      {"unknown id", true, {}, 11, 1700000000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FetchedItem fetched =
        GetEventById(db_, c.allUsers ? nullptr : &c.users, thisWeek(), ITEM_ANY, c.id, c.created);
    ASSERT_TRUE(fetched.fetched());
    const std::unique_ptr<Event>& found = fetched.item;
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->title, c.expected);
    EXPECT_EQ(found->weekFile, nullptr);  // a copy of its own
    EXPECT_TRUE(found->links.lone());
  }
}

TEST_F(ItemFetch, EventArrayGrowsBy512AndFreesItsItems) {
  EventArrayPtr array = newEventArray();
  EXPECT_EQ(array->capacity, 0);
  EXPECT_EQ(array->count, 0);
  EXPECT_TRUE(array->items.empty());
  EXPECT_TRUE(array->flags.empty());
  for (int i = 0; i < 513; ++i) appendEventArray(array.get(), evnew().release());
  EXPECT_EQ(array->capacity, 1024);
  EXPECT_EQ(array->count, 513);
  ASSERT_EQ(array->items.size(), 1024u);
  ASSERT_EQ(array->flags.size(), 1024u);
  EXPECT_NE(array->items[512], nullptr);
  EXPECT_EQ(array->items[513], nullptr);
  EXPECT_EQ(array->flags[512], EVARRAY_NO_RIGHTS);
  EXPECT_EQ(array->flags[1023], EVARRAY_NO_RIGHTS);
  // A dropped slot is skipped when freeing.
  evfree(array->items[3]);
  array->items[3] = nullptr;
  freeevarray(nullptr);
}

TEST_F(ItemFetch, EventArrayHoldsCopiesAndNothingForAnUnsetSpan) {
  store(listOf(record("a", 1, ITEM_EVENT, kWednesday, 3600, {0}),
               record("todo", 2, ITEM_TODO, kWednesday, 3600, {0})));
  UserSet users = setOf({0});
  TimeRange unset;
  EventArrayPtr none = GetEventArray(db_, &users, unset, ITEM_ANY, -1);
  EXPECT_EQ(none->count, 0);

  EventArrayPtr events = GetEventArray(db_, &users, thisWeek(), ITEM_EVENT, -1);
  ASSERT_EQ(events->count, 1);
  Event* copy = events->items[0];
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->title, "a");
  EXPECT_EQ(copy->weekFile, nullptr);
  // Changing the copy leaves the database alone.
  copy->title = "changed";
  EXPECT_EQ(titlesOf(GetEventsWith(&users, thisWeek(), ITEM_EVENT)), Titles{"a"});
}

TEST_F(ItemFetch, ThreadsOnHandOutCopiesTheCallerFrees) {
  store(listOf(record("a", 1, ITEM_EVENT, kWednesday, 3600, {0}),
               record("forwarded", 2, ITEM_EVENT, kWednesday + 3600, 3600, {0})),
        false);
  {
    // Hide the second one from the fetch.
    const TimeRange week = thisWeek();
    visitRangeItems(db_, &week, nullptr, ITEM_ANY, [](Event* cached) {
      if (cached->title == "forwarded") cached->xdbState = XDB_FORWARDED;
    });
  }
  ProgramHooks hooks;
  hooks.threadsEnabled = [] { return 1; };
  testing::ScopedHooks threads(hooks);
  UserSet users = setOf({0});
  FetchedItems list = GetLocalEvents(db_, &users, thisWeek(), ITEM_ANY, -1);
  EXPECT_EQ(titlesOf(list), Titles{"a"});
  EXPECT_EQ(list.items->first()->weekFile, nullptr);
}

// The remote road: the answers of the client calls, as lists of the caller's own.
class RemoteFetch : public ItemFetch {
 protected:
  RemoteFetch() {
    remote_ = newdbdom("");
    setdbdomname(remote_, "far");
    setdbdomhost(remote_, "farhost:1");
  }

  // A new list holding one item of that title.
  static std::unique_ptr<ItemList> listWith(const std::string& title) {
    auto list = std::make_unique<ItemList>();
    list->append(record(title, 1, ITEM_EVENT, kWednesday, 3600, {0}));
    return list;
  }

  dbdom* remote_ = nullptr;
};

TEST_F(RemoteFetch, FetchesHandOnTheServersAnswer) {
  struct Seen {
    int calls = 0;
    int asker = -99;
    int kind = 0;
  } seen;
  std::unique_ptr<ItemList> answer;
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  calls.RemGetEventsWithStamp = [&](dbdom* d, UserSet* users, const TimeRange&, int kind,
                                    int asker) {
    EXPECT_EQ(d, remote_);
    EXPECT_TRUE(testbit(users, 1));
    ++seen.calls;
    seen.asker = asker;
    seen.kind = kind;
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered, std::move(answer)};
  };
  FakeRemoteCalls fake(calls);
  CurrentDomainScope scope(remote_);
  UserSet users = setOf({1});

  // The client call's list is the caller's.
  answer = listWith("from the server");
  const ItemList* sent = answer.get();
  FetchedItems got = GetEventsWith(&users, thisWeek(), ITEM_TODO);
  ASSERT_TRUE(got.fetched());
  EXPECT_EQ(got.items.get(), sent);
  EXPECT_EQ(seen.asker, -1);
  EXPECT_EQ(seen.kind, ITEM_TODO);
  EXPECT_EQ(got.items->first()->noteUnseen, 255);

  answer = listWith("for bob");
  sent = answer.get();
  got = GetEventsForUser(&users, thisWeek(), ITEM_ANY, 1);
  EXPECT_EQ(got.items.get(), sent);
  EXPECT_EQ(seen.asker, 1);

  // A query cache changes nothing here: it hands out copies of the lists it keeps.
  setquerycachesize(remote_, 4);
  answer = listWith("cached");
  sent = answer.get();
  got = GetEventsWith(&users, thisWeek(), ITEM_ANY);
  EXPECT_EQ(titlesOf(got), Titles{"cached"});
  EXPECT_EQ(got.items.get(), sent);
  EXPECT_EQ(seen.calls, 3);
}

// An empty answer is an empty list; a server that did not answer, or that
// keeps asking for the fetch again, never looks like one.
TEST_F(RemoteFetch, EveryFetchTellsAFailureFromAnEmptyAnswer) {
  RemoteStatus status = RemoteStatus::kAnswered;
  bool withList = true;  // whether an answer carries a list
  int calls = 0;
  auto reply = [&] {
    ++calls;
    const bool list = status == RemoteStatus::kAnswered && withList;
    return RemoteAnswer<std::unique_ptr<ItemList>>{status,
                                                   list ? std::make_unique<ItemList>() : nullptr};
  };
  RemoteCalls fakeCalls;
  fakeCalls.isRemoteDom = testing::remoteByHost;
  fakeCalls.RemGetEventsWithStamp = [&](dbdom*, UserSet*, const TimeRange&, int, int) {
    return reply();
  };
  fakeCalls.RemGetEventsCached = [&](dbdom*, UserSet*, const TimeRange&, int) { return reply(); };
  fakeCalls.RemGetUnfinishedEvents = [&](dbdom*, const std::string&, const TimeRange&, int) {
    return reply();
  };
  fakeCalls.RemGetFoundEvents = [&](dbdom*, UserSet*, const TimeRange&, int, int,
                                    const std::string&, int, int) { return reply(); };
  FakeRemoteCalls fake(fakeCalls);
  CurrentDomainScope scope(remote_);
  UserSet users = setOf({0});
  remote_->peerMajor = 1;
  LogCapture log;  // the searches that give up say so

  struct Fetch {
    const char* name;
    bool search;  // findEvents repeats by itself and gives up
    std::function<Titles()> run;
  };
  const Fetch fetches[] = {
      {"GetEventsWith", false,
       [&] { return titlesOf(GetEventsWith(&users, thisWeek(), ITEM_ANY)); }},
      {"GetEventsForUser", false,
       [&] { return titlesOf(GetEventsForUser(&users, thisWeek(), ITEM_ANY, 0)); }},
      {"GetEventsCached", false,
       [&] { return titlesOf(GetEventsCached(&users, thisWeek(), ITEM_ANY)); }},
      {"GetUnfinishedEvents", false,
       [&] { return titlesOf(GetUnfinishedEvents(remote_, "here", thisWeek(), 3)); }},
      {"GetEventById", false,
       [&] { return titlesOf(GetEventById(remote_, &users, thisWeek(), ITEM_ANY, 1, 1)); }},
      {"findEvents on a server that searches", true,
       [&] {
         remote_->peerMinor = 6;
         return titlesOf(findEvents(remote_, &users, thisWeek(), ITEM_ANY, 0, "x", 1, 0));
       }},
      {"findEvents matching here", true,
       [&] {
         remote_->peerMinor = 5;
         return titlesOf(findEvents(remote_, &users, thisWeek(), ITEM_ANY, 0, "x", 1, 0));
       }},
  };
  struct Case {
    const char* label;
    RemoteStatus status;
    bool withList;
    Titles expected;        // of the plain fetches
    Titles searchExpected;  // of findEvents
    int searchCalls;        // calls findEvents makes
  };
  const Case cases[] = {
      {"an empty answer", RemoteStatus::kAnswered, true, {}, {}, 1},
      {"no answer", RemoteStatus::kFailed, true, {"(failed)"}, {"(failed)"}, 1},
      {"refused", RemoteStatus::kRefused, true, {"(refused)"}, {"(refused)"}, 1},
      {"an answer without a list", RemoteStatus::kAnswered, false, {"(failed)"}, {"(failed)"}, 1},
      {"ask again, never settling", RemoteStatus::kRetry, true, {"(ask again)"}, {"(failed)"}, 5},
  };
  for (const Case& c : cases) {
    for (const Fetch& f : fetches) {
      SCOPED_TRACE(std::string(c.label) + ", " + f.name);
      status = c.status;
      withList = c.withList;
      calls = 0;
      EXPECT_EQ(f.run(), f.search ? c.searchExpected : c.expected);
      EXPECT_EQ(calls, f.search ? c.searchCalls : 1);
    }
  }
}

TEST_F(RemoteFetch, CachedFetchAsksTheQueryCacheOfARemoteDatabaseOnly) {
  int cachedCalls = 0;
  std::unique_ptr<ItemList> answer = listWith("cached");
  const ItemList* sent = answer.get();
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  calls.RemGetEventsCached = [&](dbdom* d, UserSet*, const TimeRange&, int) {
    EXPECT_EQ(d, remote_);
    ++cachedCalls;
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered, std::move(answer)};
  };
  FakeRemoteCalls fake(calls);
  UserSet users = setOf({0});
  {
    CurrentDomainScope scope(remote_);
    FetchedItems got = GetEventsCached(&users, thisWeek(), ITEM_ANY);
    EXPECT_EQ(got.items.get(), sent);
  }
  store(listOf(record("local", 1, ITEM_EVENT, kWednesday, 3600, {0})));
  EXPECT_EQ(titlesOf(GetEventsCached(&users, thisWeek(), ITEM_ANY)), Titles{"local"});
  EXPECT_EQ(cachedCalls, 1);
}

TEST_F(RemoteFetch, UnfinishedItemsGoToTheServer) {
  int mode = 0;
  std::string asked;
  std::unique_ptr<ItemList> answer = listWith("unfinished");
  const ItemList* sent = answer.get();
  int putResult = 0;
  ItemList* put = nullptr;
  RemoteCalls calls;
  calls.isRemoteDom = testing::remoteByHost;
  calls.RemGetUnfinishedEvents = [&](dbdom*, const std::string& dbname, const TimeRange&, int m) {
    asked = dbname;
    mode = m;
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered, std::move(answer)};
  };
  calls.RemPutUnfinishedEvents = [&](dbdom*, const std::string& dbname, ItemList* items,
                                     const TimeRange&) {
    asked = dbname;
    put = items;
    return putResult;
  };
  FakeRemoteCalls fake(calls);
  FetchedItems got = GetUnfinishedEvents(remote_, "here", thisWeek(), 3);
  EXPECT_EQ(got.items.get(), sent);
  EXPECT_EQ(asked, "here");
  EXPECT_EQ(mode, 3);

  ItemList items;
  EXPECT_EQ(PutUnfinishedEvents(remote_, "there", &items, thisWeek()), 0);
  EXPECT_EQ(put, &items);
  EXPECT_EQ(asked, "there");
  putResult = -1;
  EXPECT_EQ(PutUnfinishedEvents(remote_, "there", &items, thisWeek()), -1);
}

// Items exchanged with the database "there".
class UnfinishedItems : public ItemFetch {
 protected:
  UnfinishedItems() {
    // A refusal is logged once per process: each test sees its own.
    forgetLoggedRefusalsForTesting();
    there_ = newdbdom("");
    setdbdomname(there_, "there");
    installUsers(there_);  // names of its copies' users resolve there
  }

  // An item of "here" owned by alice with a copy for `database`.
  static std::unique_ptr<Event> linked(const std::string& title, std::int32_t id,
                                       std::int32_t start, const std::string& database,
                                       int changedElsewhere, int state) {
    std::unique_ptr<Event> e = record(title, id, ITEM_EVENT, start, 3600, {0});
    Event* copy = addCopy(e.get(), database, {1});
    copy->changedElsewhere = static_cast<std::uint8_t>(changedElsewhere);
    copy->xdbState = static_cast<std::uint8_t>(state);
    return e;
  }

  // The item as changed 100 seconds after its stored version, in both copies.
  static std::unique_ptr<Event> later(std::unique_ptr<Event> e) {
    e->modified += 100;
    e->nextCopy->modified += 100;
    return e;
  }

  dbdom* there_ = nullptr;
};

TEST_F(UnfinishedItems, ModesSelectTheCopiesForTheNamedDatabase) {
  setwritedelay(db_, 3600);  // kept in the cache: the invalid chain is never written
  std::unique_ptr<Event> twoOwners = linked("two owners", 6, kWednesday + 5 * 3600, "there", 0, 0);
  twoOwners->nextCopy->owner = 1;
  std::unique_ptr<Event> single = record("single", 4, ITEM_EVENT, kWednesday + 3 * 3600, 3600, {0});
  store(listOf(linked("not changed", 1, kWednesday, "there", 0, 0),
               linked("changed here", 2, kWednesday + 3600, "there", 1, 0),
               linked("pending", 3, kWednesday + 2 * 3600, "there", 0, XDB_PENDING),
               std::move(single), linked("elsewhere", 5, kWednesday + 4 * 3600, "yonder", 0, 0),
               std::move(twoOwners)),
        false);
  struct Case {
    const char* label;
    const char* dbname;
    int mode;
    Titles expected;
  };
  const Case cases[] = {
      {"mode 1: copies not changed elsewhere", "there", 1, {"not changed", "pending"}},
      {"mode 2: copies changed here", "there", 2, {"changed here", "pending"}},
      {"mode 3: every copy", "there", 3, {"not changed", "changed here", "pending"}},
      {"mode 0: pending copies only", "there", 0, {"pending"}},
      {"no database name", "", 3, {}},
      {"a database no item has a copy for", "nowhere", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(titlesOf(GetUnfinishedEvents(db_, c.dbname, thisWeek(), c.mode)), c.expected);
  }
  // A database without a name exchanges nothing.
  setdbdomname(db_, "");
  EXPECT_EQ(titlesOf(GetUnfinishedEvents(db_, "there", thisWeek(), 3)), Titles{});
  freeCache(db_);
}

TEST_F(UnfinishedItems, AnItemOverTwoWeeksIsExchangedOnce) {
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  std::unique_ptr<Event> overnight = linked("overnight", 1, saturday23, "there", 1, 0);
  overnight->end.seconds = saturday23 + 7200;
  overnight->nextCopy->end.seconds = saturday23 + 7200;
  store(listOf(std::move(overnight)));
  EXPECT_EQ(
      titlesOf(GetUnfinishedEvents(db_, "there", span(weekStart(kWeek), weekStart(kWeek + 2)), 2)),
      Titles{"overnight"});
}

TEST_F(UnfinishedItems, PutWithAnUnknownDatabaseChangesNothing) {
  store(listOf(linked("stored", 1, kWednesday, "there", 0, 0)));
  ItemList incoming;
  incoming.append(linked("new", 2, kWednesday, "there", 0, 0));
  EXPECT_EQ(PutUnfinishedEvents(db_, "nowhere", &incoming, thisWeek()), -1);
  EXPECT_EQ(titlesOf(storedItems(thisWeek()).get()), Titles{"stored"});
}

TEST_F(UnfinishedItems, PutAddsAnItemWithoutCounterpartUnchanged) {
  store(listOf(linked("stored", 1, kWednesday, "there", 0, 0)));
  ItemList incoming;
  incoming.append(linked("new", 2, kWednesday + kDay, "there", 1, 0));
  EXPECT_EQ(PutUnfinishedEvents(db_, "there", &incoming, thisWeek()), 0);
  std::unique_ptr<ItemList> stored = storedItems(thisWeek());
  ASSERT_EQ(titlesOf(stored.get()), (Titles{"stored", "new"}));
  EXPECT_EQ(evdiffer(stored->next(stored->first()), incoming.first()), 0);
  EXPECT_EQ(stored->next(stored->first())->nextCopy->changedElsewhere, 1);
  EXPECT_EQ(incoming.first()->workMark, 0);
}

// Another database's delivery makes nothing new for a user taken out whom a
// stored item names (his row past the listed users), nor for a group: an
// item that would invite him where the stored version does not is left out
// and logged once, however often it comes; the rest of the delivery goes in,
// and a change that keeps him where he was too, with no answer for him.
TEST_F(UnfinishedItems, ADeliveryMakesNothingNewForARowThatIsNobodys) {
  std::int32_t dave = -1;
  {
    CurrentDomainScope scope(db_);
    dave = storeduserid("dave");
  }
  ASSERT_GE(dave, 3);
  std::unique_ptr<Event> his = linked("his", 31, kWednesday, "there", 0, 0);
  setbit(&his->invitees, dave);
  store(listOf(std::move(his), linked("hers", 32, kWednesday + 3600, "there", 0, 0)));
  struct Case {
    const char* label;
    std::int32_t id;
    std::int32_t start;
    std::vector<int> invitees, accepted;  // of this database's record
    int result;
    Titles stored;
  };
  const Case cases[] = {
      {"a new item inviting him", 33, kWednesday + 7200, {0, dave}, {}, -1, {"his", "hers"}},
      {"an invitation to a stored item", 32, kWednesday + 3600, {0, dave}, {}, -1, {"his", "hers"}},
      {"a change that keeps him, with an answer of his",
       31,
       kWednesday,
       {0, dave},
       {0, dave},
       0,
       {"his changed", "hers"}},
  };
  std::int32_t otherId = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::unique_ptr<Event> sent =
          later(linked(c.result == 0 ? "his changed" : "sent", c.id, c.start, "there", 0, 0));
      sent->invitees = UserSet{};
      for (int user : c.invitees) setbit(&sent->invitees, user);
      for (int user : c.accepted) setbit(&sent->accepted, user);
      ItemList incoming;
      incoming.append(std::move(sent));
      // An item of the same delivery for users only goes in all the same.
      ++otherId;
      incoming.append(linked("other", otherId, kWednesday + otherId * 600, "there", 0, 0));
      testing::LogCapture log;
      EXPECT_EQ(PutUnfinishedEvents(db_, "there", &incoming, thisWeek()), c.result);
      EXPECT_EQ(log.text().find("refused") != std::string::npos, c.result != 0 && attempt == 0)
          << log.text();
      Titles stored = titlesOf(storedItems(thisWeek()).get());
      const auto others = std::count(stored.begin(), stored.end(), "other");
      EXPECT_EQ(others, otherId - 50);
      stored.erase(std::remove(stored.begin(), stored.end(), "other"), stored.end());
      EXPECT_EQ(stored, c.stored);
    }
  }
  // He is where he was, and has no answer.
  std::unique_ptr<ItemList> stored = storedItems(thisWeek());
  for (const Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
    SCOPED_TRACE(e->title);
    EXPECT_EQ(testbit(&e->invitees, dave) != 0, e->title == "his changed");
    EXPECT_EQ(testbit(&e->accepted, dave), 0);
  }
}

// The cases below rest on the item merge; their expectations hold for the
// merge of a newer incoming version.
TEST_F(UnfinishedItems, PutReplacesTheStoredVersionByTheMerge) {
  struct Case {
    const char* label;
    int state;                  // xdbState of both versions' first records
    int expectedState;          // on every record of the stored result
    bool sendersFirst = false;  // the chain starts with the sender's record
  };
  const Case cases[] = {
      {"no pending state", 0, 0},
      {"a pending merge is forwarded", XDB_PENDING, XDB_FORWARDED},
      {"the sender's record first", 0, 0, true},
  };
  std::int32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++id;
    // One of ours shared with the sender, or the sender's own as it sent it:
    // its record first, which a read of the week leaves out, but which the
    // cache holds until the week is written and read again.
    if (c.sendersFirst) setwritedelay(db_, 3600);
    const auto version = [&](const std::string& title) {
      if (!c.sendersFirst) return linked(title, id, kWednesday, "there", 0, 0);
      std::unique_ptr<Event> e = record(title, id, ITEM_EVENT, kWednesday, 3600, {1}, 1);
      e->database = "there";
      addCopy(e.get(), "here", {0});
      return e;
    };
    std::unique_ptr<Event> old = version("old title");
    old->xdbState = static_cast<std::uint8_t>(c.state);
    store(listOf(std::move(old)), !c.sendersFirst);
    std::unique_ptr<Event> newer = later(version("new title"));
    newer->xdbState = static_cast<std::uint8_t>(c.state);
    ItemList incoming;
    incoming.append(std::move(newer));
    ASSERT_EQ(PutUnfinishedEvents(db_, "there", &incoming, thisWeek()), 0);
    EXPECT_EQ(incoming.first()->workMark, 1);
    std::unique_ptr<ItemList> stored = storedItems(thisWeek());
    Event* found = nullptr;
    int sameId = 0;
    for (Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
      if (e->id != id) continue;
      ++sameId;
      found = e;
    }
    ASSERT_EQ(sameId, 1);
    EXPECT_EQ(found->title, "new title");
    for (Event* r = found; r != nullptr; r = r->nextCopy.get())
      EXPECT_EQ(r->xdbState, c.expectedState);
    if (c.sendersFirst) freeCache(db_);
  }
}

// The stored version of an incoming item lay in a week whose file could not
// be read, so the put found none: the incoming version, moved to the next
// week, went in beside the stored one, and the item was held twice once the
// file read again. A put over a week that could not be read now changes nothing.
TEST_F(UnfinishedItems, PutOverAWeekThatCouldNotBeReadChangesNothing) {
  store(listOf(linked("old title", 21, kWednesday, "there", 0, 0)));
  const std::string path = weekPath(kWeek);
  const std::string good = testing::readFile(path);
  std::string spoiled = good;
  spoiled.replace(0, 2, "#Z");
  testing::writeFile(path, spoiled);

  ItemList incoming;
  incoming.append(later(linked("new title", 21, kWednesday + 7 * kDay, "there", 0, 0)));
  const TimeRange both = span(weekStart(kWeek), weekStart(kWeek + 2));
  EXPECT_EQ(PutUnfinishedEvents(db_, "there", &incoming, both), -1);

  testing::writeFile(path, good);
  freeCache(db_);
  EXPECT_EQ(titlesOf(storedItems(both).get()), Titles{"old title"});
}

TEST_F(UnfinishedItems, PutMergesAnItemOverTwoWeeksInBoth) {
  const std::int32_t saturday23 = weekStart(kWeek + 1) - 3600;
  auto overnight = [&](const std::string& title, std::int32_t modified) {
    std::unique_ptr<Event> e = linked(title, 1, saturday23, "there", 0, 0);
    for (Event* r = e.get(); r != nullptr; r = r->nextCopy.get()) {
      r->end.seconds = saturday23 + 7200;
      r->modified = modified;
    }
    return e;
  };
  store(listOf(overnight("old", 1700000000)));
  ItemList incoming;
  incoming.append(overnight("new", 1700000100));
  const TimeRange both = span(weekStart(kWeek), weekStart(kWeek + 2));
  ASSERT_EQ(PutUnfinishedEvents(db_, "there", &incoming, both), 0);
  // Held by each week file once.
  EXPECT_EQ(titlesOf(storedItems(both).get()), (Titles{"new", "new"}));
}

TEST_F(UnfinishedItems, PutAddsTheIncomingVersionWhenTheMergeIsInvalid) {
  std::unique_ptr<Event> stored = linked("stored", 1, kWednesday, "there", 0, 0);
  store(listOf(std::move(stored)));
  // Valid by itself (owned on the sender's copy), but merged onto the stored
  // version it gives a chain with two owners.
  std::unique_ptr<Event> moved = linked("moved", 1, kWednesday + 7 * kDay, "there", 0, 0);
  moved->owner = -1;
  moved->nextCopy->owner = 2;
  ItemList incoming;
  incoming.append(later(std::move(moved)));
  const TimeRange both = span(weekStart(kWeek), weekStart(kWeek + 2));
  ASSERT_EQ(PutUnfinishedEvents(db_, "there", &incoming, both), 0);
  EXPECT_EQ(incoming.first()->workMark, 0);
  std::unique_ptr<ItemList> items = storedItems(both);
  ASSERT_EQ(titlesOf(items.get()), (Titles{"stored", "moved"}));
  EXPECT_EQ(items->first()->owner, 0);
  EXPECT_EQ(evdiffer(items->next(items->first()), incoming.first()), 0);
}

TEST_F(UnfinishedItems, PutLeavesOutAnInvalidIncomingItem) {
  setwritedelay(db_, 3600);
  store(listOf(linked("stored", 1, kWednesday, "there", 0, 0),
               linked("other", 2, kWednesday + 7 * kDay, "there", 0, 0)));
  // Owned on both copies: neither it nor any merge with it is valid.
  std::unique_ptr<Event> claim = linked("claimed", 1, kWednesday + 7 * kDay, "there", 0, 0);
  claim->nextCopy->owner = 2;
  claim->modified += 100;
  std::unique_ptr<Event> fresh = linked("fresh", 3, kWednesday + 7 * kDay + 3600, "there", 0, 0);
  fresh->owner = 1;
  fresh->nextCopy->owner = 2;
  ItemList incoming;
  incoming.append(std::move(claim));
  incoming.append(std::move(fresh));
  const TimeRange both = span(weekStart(kWeek), weekStart(kWeek + 2));
  LogCapture log;
  ASSERT_EQ(PutUnfinishedEvents(db_, "there", &incoming, both), 0);
  EXPECT_EQ(titlesOf(storedItems(both).get()), (Titles{"stored", "other"}));
  EXPECT_NE(log.text().find("invalid item 3 from there"), std::string::npos);
  // The week with the other item is still written.
  ASSERT_EQ(flushdb(db_, 1), 0);
  freeCache(db_);
  EXPECT_EQ(titlesOf(storedItems(both).get()), (Titles{"stored", "other"}));
}

// A local item that has an incoming item's id, kind and creation time but was
// never shared with the sender is another item: the merge took its place (its
// record overwritten by the sender's), and it was lost. The incoming item is
// refused and logged, the local one kept as it was; the other incoming items
// are stored all the same.
TEST_F(UnfinishedItems, PutRefusesAnItemOfALocalItemsIdentity) {
  struct Case {
    const char* label;
    std::int32_t offset;     // of the incoming item from the local one
    const char* sharedWith;  // the local item's other copy ("": none)
  };
  const Case cases[] = {
      {"in the same week", 3600, ""},
      {"in the next week", 7 * kDay, ""},
      {"shared with another database", 3600, "yonder"},
  };
  const TimeRange both = span(weekStart(kWeek), weekStart(kWeek + 2));
  std::int32_t id = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    id += 2;
    std::unique_ptr<Event> local = record("local meeting", id, ITEM_EVENT, kWednesday, 3600, {0});
    if (*c.sharedWith != '\0') addCopy(local.get(), c.sharedWith, {1});
    const std::unique_ptr<Event> kept = evdup(local.get());
    store(listOf(std::move(local)));
    ItemList incoming;
    incoming.append(later(linked("invitation", id, kWednesday + c.offset, "there", 0, 0)));
    incoming.append(linked("another", id + 1, kWednesday + 2 * 3600, "there", 0, 0));
    LogCapture log;
    EXPECT_EQ(PutUnfinishedEvents(db_, "there", &incoming, both), -1);
    EXPECT_NE(log.text().find("item " + std::to_string(id) + " 'invitation' from there"),
              std::string::npos);
    ASSERT_EQ(flushdb(db_, 1), 0);
    freeCache(db_);
    std::unique_ptr<ItemList> stored = storedItems(both);
    Titles withId;
    for (const Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
      if (e->id == id) {
        EXPECT_EQ(evdiffer(e, kept.get()), 0);
      }
      if (e->id == id || e->id == id + 1) withId.push_back(e->title);
    }
    EXPECT_EQ(withId, (Titles{"local meeting", "another"}));
  }
}

// An incoming item shares an id with local items of another kind or creation
// time, and with a stored version of its own: it is merged into its own alone
// and the others are left as they are.
TEST_F(UnfinishedItems, PutTellsItemsApartByIdKindAndCreation) {
  struct Case {
    const char* label;
    int type;
    std::int32_t created;
  };
  const Case cases[] = {
      {"a to-do", ITEM_TODO, 1700000000},
      {"created at another time", ITEM_EVENT, 1700000001},
  };
  const std::int32_t id = 50;
  std::vector<std::unique_ptr<Event>> locals;
  for (const Case& c : cases) {
    std::unique_ptr<Event> local = record(c.label, id, c.type, kWednesday, 3600, {0});
    local->created = c.created;
    locals.push_back(std::move(local));
  }
  std::vector<std::unique_ptr<Event>> all;
  for (const auto& local : locals) all.push_back(evdup(local.get()));
  all.push_back(linked("old title", id, kWednesday, "there", 0, 0));
  store(std::move(all));
  ItemList incoming;
  incoming.append(later(linked("new title", id, kWednesday, "there", 0, 0)));
  ASSERT_EQ(PutUnfinishedEvents(db_, "there", &incoming, thisWeek()), 0);
  EXPECT_EQ(incoming.first()->workMark, 1);
  std::unique_ptr<ItemList> stored = storedItems(thisWeek());
  int others = 0;
  Titles ours;
  for (const Event* e = stored->first(); e != nullptr; e = stored->next(e)) {
    bool local = false;
    for (const auto& l : locals) local = local || evdiffer(e, l.get()) == 0;
    if (local)
      ++others;
    else
      ours.push_back(e->title);
  }
  EXPECT_EQ(others, 2);
  EXPECT_EQ(ours, Titles{"new title"});
}

// Title and class search.
class FindEvents : public ItemFetch {
 protected:
  void SetUp() override {
    std::unique_ptr<Event> team = record("Team Meeting", 1, ITEM_EVENT, kWednesday, 3600, {0, 2});
    std::unique_ptr<Event> lunch = record("lunch", 2, ITEM_EVENT, kWednesday + 3600, 3600, {2});
    std::unique_ptr<Event> offsite =
        record("TEAM offsite", 3, ITEM_EVENT, kWednesday + 7200, 3600, {2});
    // Private to alice: readers and changers are exactly her.
    for (Event* e : {team.get(), lunch.get(), offsite.get()}) {
      e->readers = setOf({0});
      e->changers = setOf({0});
    }
    lunch->readers = UserSet{};  // everyone may read it
    store(listOf(std::move(team), std::move(lunch), std::move(offsite)));
  }

  Titles find(const char* text, int titleMode, std::int32_t user, std::int32_t viewer) {
    UserSet ignored = setOf({0, 1, 2});
    return titlesOf(findEvents(db_, &ignored, thisWeek(), ITEM_ANY, user, text, titleMode, viewer));
  }
};

TEST_F(FindEvents, TitleAndClassSearchForAViewerWhoMaySeeEverything) {
  struct Case {
    const char* label;
    const char* text;
    int titleMode;
    Titles expected;
  };
  const Case cases[] = {
      {"title, lower case", "team", 1, {"Team Meeting", "TEAM offsite"}},
      {"title, upper case", "TEAM", 1, {"Team Meeting", "TEAM offsite"}},
      {"title, inner text", "UNC", 1, {"lunch"}},
      {"title, no match", "zzz", 1, {}},
      {"title, empty text", "", 1, {"Team Meeting", "lunch", "TEAM offsite"}},
      {"title, null text", nullptr, 1, {"Team Meeting", "lunch", "TEAM offsite"}},
      {"class, empty text", "", 0, {"Team Meeting", "lunch", "TEAM offsite"}},
      {"class, a text: no display classes", "team", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Carol (2) is invited to all three and looks for herself.
    EXPECT_EQ(find(c.text, c.titleMode, 2, 2), c.expected);
  }
}

TEST_F(FindEvents, ViewerRights) {
  // Alice (0) owns all three; only lunch has no readers.
  struct Case {
    const char* label;
    std::int32_t user;
    std::int32_t viewer;
    std::int32_t proxy;  // -1: none
    bool server;
    Titles expected;
  };
  const Titles all{"Team Meeting", "lunch", "TEAM offsite"};
  const Case cases[] = {
      {"invitee", 2, 2, -1, false, all},
      {"owner, searching her own items", 0, 0, -1, false, {"Team Meeting"}},
      {"owner, searching carol's items", 2, 0, -1, false, all},
      {"outsider sees the public item only", 2, 1, -1, false, {"lunch"}},
      {"no viewer: the proxy user", 2, -1, 1, false, {"lunch"}},
      {"no viewer in the server: the user", 2, -1, 1, true, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    db_->kind = c.server ? DBDOM_SERVED : DBDOM_OTHER;
    ResetSessionIdentityForTesting();
    if (c.proxy >= 0) SetProxyUser(c.proxy);
    EXPECT_EQ(find("", 1, c.user, c.viewer), c.expected);
  }
  db_->kind = DBDOM_OTHER;

  // Once bob (1) is carol's agent he sees her items with her right.
  std::unique_ptr<Event> agent = evnew();
  agent->owner = 2;
  agent->accepted = setOf({1});
  SetDatPerm(2, agent.get());
  EXPECT_EQ(find("", 1, 2, 1), all);
  // But not alice's items that carol may not see.
  EXPECT_EQ(find("", 1, 0, 1), Titles{});
}

TEST_F(FindEvents, ATitleSearchLeavesOutToDosTheUserCompletedBeforeTheSpan) {
  // Carol owns it, so the fetch shows it to her; she completed it last week.
  std::unique_ptr<Event> todo =
      record("team todo", 7, ITEM_TODO, kWednesday - 9 * kDay, 10 * kDay, {1, 2}, 2);
  todo->completions.push_back({2, {kWednesday - 8 * kDay, 480, 0}});
  store(listOf(std::move(todo)));
  const Titles all{"team todo", "Team Meeting", "lunch", "TEAM offsite"};
  UserSet carol = setOf({2});
  ASSERT_EQ(titlesOf(GetEventsForUser(&carol, thisWeek(), ITEM_ANY, 2)), all);
  EXPECT_EQ(find("", 1, 2, 2), (Titles{"Team Meeting", "lunch", "TEAM offsite"}));
  EXPECT_EQ(find("", 0, 2, 2), all);
}

TEST_F(FindEvents, AClassSearchMatchesTheClassTheUserSeesAnItemUnder) {
  // Carol (2) files the standup under her own class; alice (0), the owner,
  // files the trip under hers.
  std::unique_ptr<Event> standup = record("standup", 8, ITEM_EVENT, kWednesday + 10800, 600, {2});
  standup->classes.push_back({"Weekly Sync", setOf({2})});
  std::unique_ptr<Event> trip = record("trip", 9, ITEM_EVENT, kWednesday + 14400, 600, {2});
  trip->classes.push_back({"Travel", setOf({0})});
  store(listOf(std::move(standup), std::move(trip)));
  const Titles all{"Team Meeting", "lunch", "TEAM offsite", "standup", "trip"};
  struct Case {
    const char* label;
    bool loaded;           // the classes are display classes
    bool travelReference;  // Travel is a reference class (else a user class)
    int useOwner;          // classFallbackFlag
    const char* fallback;  // defaultClassName
    const char* text;
    Titles expected;
  } cases[] = {
      {"no display classes", false, true, 1, "Misc", "weekly", {}},
      {"her own class", true, true, 0, "", "weekly", {"standup"}},
      {"inner text, any case", true, true, 0, "", "SYNC", {"standup"}},
      {"the owner's class is not asked for", true, true, 0, "", "travel", {}},
      {"the owner's reference class", true, true, 1, "", "travel", {"trip"}},
      {"the owner's class that is no reference class", true, false, 1, "", "travel", {}},
      {"the default class for the rest",
       true,
       true,
       1,
       "Misc",
       "misc",
       {"Team Meeting", "lunch", "TEAM offsite"}},
      {"a default that is no class", true, true, 0, "Other", "other", {}},
      {"empty text", true, true, 0, "", "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProgramHooks hooks;
    hooks.classFallbackFlag = [&c] { return c.useOwner; };
    hooks.defaultClassName = [&c] { return std::string(c.fallback); };
    testing::ScopedHooks classHooks(hooks);
    testing::ScopedDisplayClasses classes({"Weekly Sync", "Misc", "Travel"}, {}, {"Travel"});
    if (!c.travelReference) classes.table().reference.clear();
    if (!c.loaded) setDisplayClassSets(nullptr);
    EXPECT_EQ(find(c.text, 0, 2, 2), c.expected);
  }
}

TEST_F(FindEvents, ResultsAreCopiesOfTheirOwn) {
  UserSet ignored;
  FetchedItems found = findEvents(db_, &ignored, thisWeek(), ITEM_ANY, 2, "lunch", 1, 2);
  ASSERT_EQ(titlesOf(found), Titles{"lunch"});
  EXPECT_EQ(found.items->first()->weekFile, nullptr);
  // A later fetch does not touch the result.
  UserSet alice = setOf({0});
  EXPECT_EQ(titlesOf(GetEventsWith(&alice, thisWeek(), ITEM_ANY)), Titles{"Team Meeting"});
  EXPECT_EQ(titlesOf(found), Titles{"lunch"});
}

class RemoteFind : public RemoteFetch {};

TEST_F(RemoteFind, ANewServerSearchesItself) {
  // The viewer is numbered as the login database numbers its users.
  selectlogindbdom(remote_);
  remote_->peerMajor = 1;
  remote_->peerMinor = 6;
  int calls = 0;
  RemoteStatus status = RemoteStatus::kAnswered;
  std::string text;
  int titleMode = -1;
  RemoteCalls fakeCalls;
  fakeCalls.isRemoteDom = testing::remoteByHost;
  fakeCalls.RemGetFoundEvents = [&](dbdom*, UserSet* users, const TimeRange&, int, int user,
                                    const std::string& t, int mode, int viewer) {
    ++calls;
    text = t;
    titleMode = mode;
    EXPECT_TRUE(testbit(users, 0));
    EXPECT_EQ(user, 2);
    EXPECT_EQ(viewer, 1);
    return RemoteAnswer<std::unique_ptr<ItemList>>{
        status, status == RemoteStatus::kAnswered ? listWith("found") : nullptr};
  };
  FakeRemoteCalls fake(fakeCalls);
  UserSet users = setOf({0});
  EXPECT_EQ(titlesOf(findEvents(remote_, &users, thisWeek(), ITEM_ANY, 2, nullptr, 1, 1)),
            Titles{"found"});
  EXPECT_EQ(text, "");
  EXPECT_EQ(titleMode, 1);

  // One repeat, then the answer.
  calls = 0;
  int repeats = 1;
  fakeCalls.RemGetFoundEvents = [&](dbdom*, UserSet*, const TimeRange&, int, int,
                                    const std::string&, int, int) {
    ++calls;
    if (repeats-- > 0)
      return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kRetry, nullptr};
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered,
                                                   listWith("after a repeat")};
  };
  FakeRemoteCalls again(fakeCalls);
  EXPECT_EQ(titlesOf(findEvents(remote_, &users, thisWeek(), ITEM_ANY, 2, "x", 1, 1)),
            Titles{"after a repeat"});
  EXPECT_EQ(calls, 2);

  // A server that keeps asking for repeats is given up: a failure, logged.
  calls = 0;
  repeats = 1000;
  LogCapture log;
  FetchedItems none = findEvents(remote_, &users, thisWeek(), ITEM_ANY, 2, "x", 1, 1);
  EXPECT_EQ(none.status, FetchStatus::kFailed);
  EXPECT_EQ(none.items, nullptr);
  EXPECT_EQ(calls, 5);
  EXPECT_NE(log.text().find("findEvents"), std::string::npos);

  // A failed call: a failure at once.
  fakeCalls.RemGetFoundEvents = [&](dbdom*, UserSet*, const TimeRange&, int, int,
                                    const std::string&, int, int) {
    ++calls;
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kFailed, nullptr};
  };
  FakeRemoteCalls failing(fakeCalls);
  calls = 0;
  EXPECT_EQ(titlesOf(findEvents(remote_, &users, thisWeek(), ITEM_ANY, 2, "x", 1, 1)),
            Titles{"(failed)"});
  EXPECT_EQ(calls, 1);
  initdbdoms(db_);
}

TEST_F(RemoteFind, AnOldServerOrAClassSearchFetchesAndMatchesHere) {
  int fetches = 0;
  int asker = -99;
  RemoteCalls fakeCalls;
  fakeCalls.isRemoteDom = testing::remoteByHost;
  fakeCalls.RemGetFoundEvents = [&](dbdom*, UserSet*, const TimeRange&, int, int,
                                    const std::string&, int, int) {
    ADD_FAILURE() << "searched on the server";
    return RemoteAnswer<std::unique_ptr<ItemList>>{};
  };
  fakeCalls.RemGetEventsWithStamp = [&](dbdom*, UserSet* users, const TimeRange&, int, int a) {
    ++fetches;
    asker = a;
    EXPECT_TRUE(testbit(users, 0));
    EXPECT_EQ(countbits(users), 1);
    auto list = std::make_unique<ItemList>();
    list->append(record("Planning", 1, ITEM_EVENT, kWednesday, 3600, {0}));
    list->append(record("lunch", 2, ITEM_EVENT, kWednesday + 3600, 3600, {0}));
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered, std::move(list)};
  };
  FakeRemoteCalls fake(fakeCalls);
  struct Case {
    const char* label;
    int minor;
    int titleMode;
    const char* text;
    Titles expected;
  };
  const Case cases[] = {
      {"server older than 1.6", 5, 1, "plan", {"Planning"}},
      {"class search on a new server", 6, 0, "", {"Planning", "lunch"}},
      // Its server would judge for its own user of the viewer's number.
      {"title search on a new server of another database", 6, 1, "plan", {"Planning"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    remote_->peerMajor = 1;
    remote_->peerMinor = static_cast<std::uint8_t>(c.minor);
    fetches = 0;
    UserSet users = setOf({0, 1, 2});
    // The fetched list is the caller's here; the search frees it (ASan checks).
    EXPECT_EQ(
        titlesOf(findEvents(remote_, &users, thisWeek(), ITEM_ANY, 0, c.text, c.titleMode, 0)),
        c.expected);
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(asker, 0);
  }
}

}  // namespace
}  // namespace tallro
