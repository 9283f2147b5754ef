// The alarm lists of items.
#include "directory/alarms.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/item_changes.h"
#include "store/item_lists.h"
#include "store/item_record.h"
#include "store/week_file_cache.h"
#include "store/week_layout.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using List = AlarmList;

// Order matters as well as content. The size is asserted first because the loop indexes both
// lists.
void expectList(const List& got, const List& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].user, want[i].user);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].freq, want[i].freq);
    EXPECT_EQ(got[i].string, want[i].string);
  }
}

std::unique_ptr<Event> itemWith(const List& alarms) {
  std::unique_ptr<Event> e = evnew();
  e->alarms = alarms;
  return e;
}

TEST(AlarmLists, SettingAUsersAlarm) {
  struct Case {
    const char* name;
    List before;
    std::int32_t user;
    List after;
  };
  // Only the first entry of the user is overwritten, in place; a second one keeps its values. User
  // -1 stands for nobody and leaves the list unchanged.
  const Case cases[] = {
      {"appended for a user without one", {{0, 5, 5, "a"}}, 1, {{0, 5, 5, "a"}, {1, 15, 5, "go"}}},
      {"the user's first entry is set",
       {{1, 1, 0, ""}, {0, 5, 5, "a"}, {1, 2, 2, "second"}},
       1,
       {{1, 15, 5, "go"}, {0, 5, 5, "a"}, {1, 2, 2, "second"}}},
      {"nothing for no user", {{0, 5, 5, "a"}}, -1, {{0, 5, 5, "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> e = itemWith(c.before);
    SetUserAlarm(e.get(), c.user, 15, 5, "go");
    expectList(e->alarms, c.after);
  }
  std::unique_ptr<Event> e = evnew();
  // Unlike SetUserAlarm, AddAlarm does not look for an existing entry, so one user can end up with
  // several.
  AddAlarm(e.get(), 3, 1, 1, "x");
  AddAlarm(e.get(), 3, 2, 2, "");  // a second entry of the same user
  expectList(e->alarms, {{3, 1, 1, "x"}, {3, 2, 2, ""}});
}

TEST(AlarmLists, FindingAndClearingAUsersAlarm) {
  // An entry with interval 0 is present but off. User 1 has one of each kind, so that the first
  // entry and the first one that is on differ.
  std::unique_ptr<Event> e = itemWith({{1, 5, 0, "off"}, {2, 5, 5, ""}, {1, 10, 5, "on"}});
  struct Case {
    std::int32_t user;
    int has;
    // Both pointers point into the item's own list, so they hold only as long as that list is not
    // resized.
    const AlarmEntry* first;
    const AlarmEntry* on;
  };
  const Case cases[] = {
      {1, 1, &e->alarms[0], &e->alarms[2]},
      {2, 1, &e->alarms[1], &e->alarms[1]},
      {0, 0, nullptr, nullptr},
      {-1, 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(hasUserAlarmEntry(e.get(), c.user), c.has);
    EXPECT_EQ(hasNoUserAlarm(e.get(), c.user), 1 - c.has);
    EXPECT_EQ(findUserAlarm(e.get(), c.user), c.first);
    EXPECT_EQ(findUserAlarmOn(e.get(), c.user), c.on);
  }
  // Clearing sets the interval to 0 and empties the text but keeps the entry and its lead. The
  // entry has to stay: in the alarm queue a user without one would get his default alarm instead.
  EXPECT_EQ(clearUserAlarm(e.get(), 2), 0);
  expectList(e->alarms, {{1, 5, 0, "off"}, {2, 5, 0, ""}, {1, 10, 5, "on"}});
  EXPECT_EQ(clearUserAlarm(e.get(), 1), 0);
  EXPECT_EQ(e->alarms[0].string, "");
  EXPECT_EQ(clearUserAlarm(e.get(), 0), -1);
}

TEST(AlarmLists, CopyingAUsersAlarm) {
  struct Case {
    const char* name;
    List from;
    List to;
    int result;
    List after;
  };
  // A successful copy replaces the user's entry, or adds one, and leaves the target sorted by
  // user: 2, 0, 1 becomes 0, 1, 2. A failed copy does not even sort, so 2, 1 stays as it is.
  const Case cases[] = {
      {"the entry that is on wins",
       {{0, 5, 0, ""}, {0, 10, 5, "on"}},
       {{2, 1, 1, ""}, {0, 3, 3, "old"}, {1, 1, 1, ""}},
       0,
       {{0, 10, 5, "on"}, {1, 1, 1, ""}, {2, 1, 1, ""}}},
      {"else the first entry", {{0, 5, 0, ""}}, {{1, 1, 1, ""}}, 0, {{0, 5, 0, ""}, {1, 1, 1, ""}}},
      {"no entry: nothing changes",
       {{1, 5, 5, ""}},
       {{2, 1, 1, ""}, {1, 9, 9, ""}},
       -1,
       {{2, 1, 1, ""}, {1, 9, 9, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> from = itemWith(c.from);
    std::unique_ptr<Event> to = itemWith(c.to);
    EXPECT_EQ(copyUserAlarm(0, from.get(), to.get()), c.result);
    expectList(to->alarms, c.after);
  }
  // Source and target are the same item, so the entry copied from lies in the list being changed.
  // The entry that is on overwrites the user's first one, leaving two equal entries, and sorting
  // moves them ahead of user 1.
  std::unique_ptr<Event> same = itemWith({{1, 1, 1, ""}, {0, 5, 0, ""}, {0, 10, 5, "on"}});
  EXPECT_EQ(copyUserAlarm(0, same.get(), same.get()), 0);
  expectList(same->alarms, {{0, 10, 5, "on"}, {0, 10, 5, "on"}, {1, 1, 1, ""}});
}

TEST(AlarmLists, SortedOrder) {
  // Users ascend, and within a user the entries that are on come before those that are off: for
  // user 0, lead 5 with interval 5 precedes lead 1 with interval 0, despite the shorter lead.
  List list = {{2, 1, 0, "a"}, {1, 5, 0, ""}, {0, 5, 5, ""},
               {1, 5, 5, "b"}, {0, 1, 0, ""}, {1, 7, 3, "c"}};
  sortAlarmlist(list.data(), static_cast<int>(list.size()));
  expectList(list, {{0, 5, 5, ""},
                    {0, 1, 0, ""},
                    {1, 5, 5, "b"},
                    {1, 7, 3, "c"},
                    {1, 5, 0, ""},
                    {2, 1, 0, "a"}});
  sortAlarmlist(nullptr, 3);  // nothing for no list
}

TEST(AlarmLists, Comparisons) {
  struct Case {
    const char* name;
    List a;
    List b;
    int result;
  };
  // The result only says equal or different: -1 does not mean that the first list sorts lower.
  // Position counts too, so the same two entries in another order differ.
  const Case cases[] = {
      {"equal", {{0, 5, 5, "x"}, {1, 1, 0, ""}}, {{0, 5, 5, "x"}, {1, 1, 0, ""}}, 0},
      {"both empty", {}, {}, 0},
      {"user", {{0, 5, 5, ""}}, {{1, 5, 5, ""}}, -1},
      {"lead", {{0, 5, 5, ""}}, {{0, 6, 5, ""}}, -1},
      {"interval", {{0, 5, 5, ""}}, {{0, 5, 6, ""}}, -1},
      {"a text and none", {{0, 5, 5, "x"}}, {{0, 5, 5, ""}}, -1},
      {"texts", {{0, 5, 5, "x"}}, {{0, 5, 5, "y"}}, -1},
      {"count", {{0, 5, 5, ""}}, {{0, 5, 5, ""}, {1, 5, 5, ""}}, -1},
      {"order", {{0, 5, 5, ""}, {1, 5, 5, ""}}, {{1, 5, 5, ""}, {0, 5, 5, ""}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> a = itemWith(c.a);
    std::unique_ptr<Event> b = itemWith(c.b);
    EXPECT_EQ(compareAlarmlists(a.get(), b.get()), c.result);
    if (c.a.size() == 1 && c.b.size() == 1) {
      EXPECT_EQ(compareAlarm(c.a[0], c.b[0]), c.result);
    }

    ItemList la;
    ItemList lb;
    // The lists get copies of their own, as a and b still own the originals.
    la.append(evdup(a.get()));
    lb.append(evdup(b.get()));
    // This function answers 1 for a difference where compareAlarmlists answers -1, hence the
    // mapping.
    EXPECT_EQ(evlistalarmsdiffer(&la, &lb), c.result == 0 ? 0 : 1);
  }
  ItemList one;
  ItemList two;
  one.append(itemWith({}));
  two.append(itemWith({}));
  two.append(itemWith({}));
  EXPECT_EQ(evlistalarmsdiffer(&one, &two), 1);  // a longer list differs
}

TEST(AlarmLists, CopiesAndFields) {
  const List list = {{0, 15, 5, "a"}, {-1, 10, 0, ""}};
  expectList(dupAlarmlist(list.data(), 2), list);
  // The count decides how much is copied, not the length of the source. With a null source the
  // result is empty whatever the count, as the call with 2 shows.
  expectList(dupAlarmlist(list.data(), 1), {list[0]});
  EXPECT_TRUE(dupAlarmlist(list.data(), 0).empty());
  EXPECT_TRUE(dupAlarmlist(nullptr, 2).empty());
  expectList(newAlarmlist(2), {{0, 0, 0, ""}, {0, 0, 0, ""}});
  EXPECT_TRUE(newAlarmlist(0).empty());
  List freed = list;
  freeAlarmlist(&freed);
  EXPECT_TRUE(freed.empty());
  freeAlarmlist(nullptr);

  AlarmEntry entry;
  copyAlarm(&entry, list[0]);
  expectList({entry}, {list[0]});
  clearAlarm(&entry);
  expectList({entry}, {{0, 0, 0, ""}});

  EXPECT_EQ(alarmStart(list, 0), 15);
  EXPECT_EQ(alarmFreq(list, 0), 5);
  EXPECT_EQ(alarmString(list, 0), "a");
  EXPECT_EQ(alarmString(list, 1), "");
  // Index 2 is past the end of the two entries; the text accessor answers with an empty string
  // there.
  EXPECT_EQ(alarmString(list, 2), "");
  // The set starts with members 4 and 7 to show that alarmUserSet replaces the contents instead of
  // adding to them.
  UserSet holder = testing::setOf({4, 7});
  EXPECT_EQ(alarmUserSet(list, 0, &holder), &holder);
  EXPECT_EQ(testing::membersOf(holder), std::vector<int>{0});
  // An entry of user -1 empties the set and still returns it; only an index past the end returns
  // null.
  EXPECT_EQ(alarmUserSet(list, 1, &holder), &holder);
  EXPECT_EQ(countbits(&holder), 0);
  EXPECT_EQ(alarmUserSet(list, 2, &holder), nullptr);
}

// When a user changes a stored item, the stored item keeps the other users'
// alarms: his version only brings his own entry.
class AlarmsOfChangedItems : public testing::WeekFileTreeTest {};

TEST_F(AlarmsOfChangedItems, AnEditCarriesOnlyTheEditorsAlarm) {
  const std::int32_t wednesday = 1710331200;  // 2024-03-13 12:00 UTC
  std::unique_ptr<Event> stored = item("standup", 21, wednesday);
  stored->alarms = {{0, 15, 5, "alice's"}, {1, 10, 5, "bob's"}};
  ASSERT_EQ(addItem(db_, stored.get()), 0);

  struct Case {
    const char* name;
    List edited;  // the alarms of the editor's version
    List after;   // the alarms stored after the change
  };
  // The second row starts from what the first one stored. Its edit carries lead 99 for bob, which
  // is dropped in favour of the stored 10.
  const Case cases[] = {
      {"alice changes her alarm, knowing nothing of bob's",
       {{0, 30, 10, "mine"}},
       {{0, 30, 10, "mine"}, {1, 10, 5, "bob's"}}},
      {"alice's version holds an old copy of bob's",
       {{0, 5, 5, ""}, {1, 99, 1, "stale"}},
       {{0, 5, 5, ""}, {1, 10, 5, "bob's"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimeRange range = weekRange(weekOfTime(wednesday));
    std::unique_ptr<ItemList> before = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    ASSERT_EQ(evlistlen(before.get()), 1);
    // Copied because modifyItem takes the version before the edit as well as the new one, and the
    // edit must not touch the old one.
    std::unique_ptr<Event> old = evdup(before->first());
    std::unique_ptr<Event> edited = evdup(old.get());
    edited->alarms = c.edited;
    ASSERT_EQ(modifyItem(db_, edited.get(), old.get(), 0), 0);
    // Queried again so that the comparison sees what was stored, not the edited object in memory.
    std::unique_ptr<ItemList> after = queryWeekFiles(db_, &range, nullptr, ITEM_ANY);
    ASSERT_EQ(evlistlen(after.get()), 1);
    expectList(after->first()->alarms, c.after);
  }
}

}  // namespace
}  // namespace tallro
