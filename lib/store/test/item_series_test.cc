// Series of repeating items: occurrences, moves off non-working days,
// generation, and the finding of stored instances on a real database tree.
#include "store/item_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "runtime/option_files.h"
#include "runtime/system_time.h"
#include "runtime/time_zones.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/repeat_rule.h"
#include "testsupport/fake_remote_calls.h"
#include "testsupport/item_fixtures.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/scoped_workdays.h"
#include "testsupport/series_fixtures.h"

namespace tallro {
namespace {

using testing::DayOff;
using testing::FakeRemoteCalls;
using testing::idsOf;
using testing::local;
using testing::LogCapture;
using testing::repeating;
using testing::ScopedWorkdays;
using testing::setOf;
using testing::startsOf;
using testing::when;

// The derived class adds nothing to the shared fixture; it gives these tests their own suite name.
class ItemSeries : public testing::SeriesTreeTest {};

TEST_F(ItemSeries, AnOccurrenceKeepsItsClockTimeAcrossDaylightSaving) {
  std::unique_ptr<Event> item =
      repeating("swim", local(2024, 3, 3, 10), {REPEAT_WEEKLY, 0, 0, 1});  // Sundays
  item->type = ITEM_TODO;
  item->deadline = item->start.seconds + 7200;
  // A second database record with the same times shows that the whole nextCopy chain moves to the
  // new occurrence, not just its head.
  std::unique_ptr<Event> copy = evnew();
  copy->database = "far";
  copy->start = item->start;
  copy->end = item->end;
  testing::appendCopy(item.get(), std::move(copy));

  std::unique_ptr<Event> next = nextOccurrenceCopy(item.get(), 1, 1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(when(next->start.seconds), "2024-03-10 10:00");
  // The clocks go forward on 10 March 2024, so this week is an hour short: 604800 - 3600 = 601200
  // seconds. Adding a plain seven days would give 11:00.
  EXPECT_EQ(next->start.seconds - item->start.seconds, 7 * 86400 - 3600);
  EXPECT_EQ(next->end.seconds - next->start.seconds, 3600);
  EXPECT_EQ(next->deadline - next->start.seconds, 7200);
  ASSERT_NE(next->nextCopy, nullptr);
  EXPECT_EQ(next->nextCopy->start.seconds, next->start.seconds);
  EXPECT_EQ(next->nextCopy->end.seconds, next->end.seconds);
  EXPECT_EQ(when(item->start.seconds), "2024-03-03 10:00");  // the item itself stays

  // The day after would fall in 2036, past the last year a series may reach, so there is no next
  // occurrence and the result is null. An unset start gives null as well.
  std::unique_ptr<Event> last = repeating("last", local(2035, 12, 31, 10), {REPEAT_DAILY, 0, 0, 0});
  EXPECT_EQ(nextOccurrenceCopy(last.get(), 1, 1), nullptr);
  last->start.seconds = TIME_UNSET;
  EXPECT_EQ(nextOccurrenceCopy(last.get(), 0, 1), nullptr);
}

TEST_F(ItemSeries, MovesOffNonWorkingDays) {
  const std::uint8_t P = REPEAT_PREVIOUS;
  const std::uint8_t N = REPEAT_NEXT;
  struct Case {
    const char* name;
    int day;  // of June 1998; the 6th is a Saturday
    std::uint8_t flags;
    std::vector<DayOff> off;
    const char* moved;  // null: not moved
    std::int8_t type = REPEAT_DAILY;
  };
  // With both flags the nearer working day wins. From Saturday the 6th, Friday is one day away and
  // Monday two, so it moves back; from Sunday the 7th, Monday is nearer. With that Monday off,
  // Friday and Tuesday are both two days away, and the tie goes to the earlier day.
  const Case cases[] = {
      {"Saturday, previous", 6, P, {}, "1998-06-05 10:00"},
      {"Saturday, next", 6, N, {}, "1998-06-08 10:00"},
      {"Saturday, nearest", 6, P | N, {}, "1998-06-05 10:00"},
      {"Sunday, nearest", 7, P | N, {}, "1998-06-08 10:00"},
      {"Sunday, previous over a Friday off", 7, P, {{1998, 6, 5}}, "1998-06-04 10:00"},
      {"Sunday, next over a Monday off", 7, N, {{1998, 6, 8}}, "1998-06-09 10:00"},
      {"Sunday, nearest with Monday off", 7, P | N, {{1998, 6, 8}}, "1998-06-05 10:00"},
      {"a day off in the week", 10, N, {{1998, 6, 10}}, "1998-06-11 10:00"},
      {"a working day stays", 10, P, {}, nullptr},
      {"no flag", 6, 0, {}, nullptr},
      {"not repeating", 6, P, {}, nullptr, REPEAT_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedWorkdays workdays;
    // The days off of the case (Saturday and Sunday always).
    setRepeatWorkdayTest([&c](int year, int month, int day) {
      // The hook receives the year less 1900 and a month and day that both count from 0, so 6 June
      // 1998 arrives as 98, 5, 5. Each is converted back before use.
      struct tm date = testing::Fields(year + 1900, month + 1, day + 1, 12);
      // Called for its side effect: timegm fills in tm_wday, which the weekend test below reads.
      timegm(&date);
      if (date.tm_wday == 0 || date.tm_wday == 6) return 0;
      for (const DayOff& d : c.off)
        if (d.year == year + 1900 && d.month == month + 1 && d.day == day + 1) return 0;
      return 1;
    });
    std::unique_ptr<Event> item =
        repeating("x", local(1998, 6, c.day, 10), {c.type, c.flags, 0, 0});
    // The items from repeating last an hour. Half an hour more gives 5400 seconds, so the length
    // check below shows that the end moves with the start and is not reset to a default length.
    item->end.seconds += 1800;
    const std::int32_t before = item->start.seconds;
    // The result is the new start time when the item moves and 0 when it stays.
    const std::int32_t moved = moveOffNonWorkday(item.get());
    if (c.moved == nullptr) {
      EXPECT_EQ(moved, 0);
      EXPECT_EQ(item->start.seconds, before);
    } else {
      EXPECT_EQ(moved, item->start.seconds);
      EXPECT_EQ(when(item->start.seconds), c.moved);
    }
    EXPECT_EQ(item->end.seconds - item->start.seconds, 5400);
  }

  // With no working day anywhere near, the item stays and the log says so.
  ScopedWorkdays workdays;
  // With each day refused, the search in both directions has to give up by itself instead of
  // running on.
  setRepeatWorkdayTest([](int, int, int) { return 0; });
  LogCapture log;
  std::unique_ptr<Event> item =
      repeating("nowhere", local(1998, 6, 6, 10), {REPEAT_DAILY, P | N, 0, 0});
  EXPECT_EQ(moveOffNonWorkday(item.get()), 0);
  EXPECT_EQ(when(item->start.seconds), "1998-06-06 10:00");
  EXPECT_NE(log.text().find("no working day"), std::string::npos) << log.text();
}

TEST_F(ItemSeries, TheSeriesEndDefaultsToASpanOfItsType) {
  const std::int32_t start = local(1998, 6, 1, 9);
  const std::int32_t day = 86400;
  // Days, indexed by repeat type. Type 0 does not repeat and spans nothing; the others are whole
  // weeks, from one week up to 1820 / 7 = 260 weeks.
  const std::int32_t spans[] = {0, 7, 7, 56, 56, 182, 182, 364, 728, 1820};
  for (int type = 0; type <= 9; ++type) {
    SCOPED_TRACE(type);
    std::unique_ptr<Event> item = repeating("x", start, {static_cast<std::int8_t>(type), 0, 0, 0});
    EXPECT_EQ(seriesEnd(item.get()), start + spans[type] * day);
    item->seriesEnd = start + 3 * day;
    // A series end set on the item replaces the span of its type, except for type 0, which still
    // ends at its own start.
    EXPECT_EQ(seriesEnd(item.get()), type == 0 ? start : start + 3 * day);
  }
}

TEST_F(ItemSeries, GeneratingASeries) {
  ScopedWorkdays workdays;
  struct Case {
    const char* name;
    std::unique_ptr<Event> item;
    std::int32_t end;  // 0: none
    int count;
    int fromFlag;
    std::int32_t fromTime;
    std::vector<std::string> starts;
    std::vector<int> ids;
    int merges;
  };
  // Case holds a unique_ptr and cannot be copied, so the cases are pushed one by one; an
  // initializer list would have to copy them.
  std::vector<Case> cases;
  {
    std::vector<std::string> days;
    std::vector<int> ids;
    for (int d = 1; d <= 25; ++d) {
      char text[32];
      std::snprintf(text, sizeof text, "1998-06-%02d 09:00", d);
      days.push_back(text);
      // Ids are handed out from 1000 in the order of generation, so day 1 gets 999 + 1.
      ids.push_back(999 + d);
    }
    cases.push_back({"neither end nor count: 25",
                     repeating("daily", local(1998, 6, 1, 9), {REPEAT_DAILY, 0, 0, 0}), 0, 0, 0, 0,
                     days, ids, 0});
  }
  // The end is exclusive: the occurrence on 4 June at 09:00 starts exactly at the end and is left
  // out.
  cases.push_back({"up to an end",
                   repeating("daily", local(1998, 6, 1, 9), {REPEAT_DAILY, 0, 0, 0}),
                   local(1998, 6, 4, 9),
                   0,
                   0,
                   0,
                   {"1998-06-01 09:00", "1998-06-02 09:00", "1998-06-03 09:00"},
                   {1000, 1001, 1002},
                   0});
  // Occurrences before the given time do not use up the count. 1 and 2 June are passed over, and
  // three instances still follow from 3 June on.
  cases.push_back({"from a time on",
                   repeating("daily", local(1998, 6, 1, 9), {REPEAT_DAILY, 0, 0, 0}),
                   0,
                   3,
                   1,
                   local(1998, 6, 3),
                   {"1998-06-03 09:00", "1998-06-04 09:00", "1998-06-05 09:00"},
                   {1000, 1001, 1002},
                   0});
  // Friday the 5th stays, and Saturday and Sunday both move back onto it. The three then coincide
  // and the last one generated, 1002, remains. The result is 1 although two instances went, so it
  // must not be read as the number dropped.
  cases.push_back({"over a weekend to the previous working day: one instance remains",
                   repeating("daily", local(1998, 6, 5, 9), {REPEAT_DAILY, REPEAT_PREVIOUS, 0, 0}),
                   0,
                   3,
                   0,
                   0,
                   {"1998-06-05 09:00"},
                   {1002},
                   1});
  cases.push_back({"the working days of a week",
                   repeating("work", local(1998, 6, 5, 9), {REPEAT_WORKDAY, 0, 0, 0}),
                   0,
                   3,
                   0,
                   0,
                   {"1998-06-05 09:00", "1998-06-08 09:00", "1998-06-09 09:00"},
                   {1000, 1001, 1002},
                   0});
  // Five are asked for, but generation stops with 2035, so a count is an upper bound and not a
  // promise.
  cases.push_back({"the last days of 2035",
                   repeating("late", local(2035, 12, 30, 10), {REPEAT_DAILY, 0, 0, 0}),
                   0,
                   5,
                   0,
                   0,
                   {"2035-12-30 10:00", "2035-12-31 10:00"},
                   {1000, 1001},
                   0});
  // The two-week step is counted from the week of the start. The Monday of that week, 1 June, is
  // already past on Thursday the 4th, and 8 June lies in the week between, so the first instance
  // is on 15 June.
  cases.push_back({"every second week on Mondays, from a Thursday",
                   repeating("b", local(1998, 6, 4, 9), {REPEAT_BIWEEKLY, 0, 0, 2}),
                   0,
                   3,
                   0,
                   0,
                   {"1998-06-15 09:00", "1998-06-29 09:00", "1998-07-13 09:00"},
                   {1000, 1001, 1002},
                   0});
  // 02:30 does not exist on 10 March 2024 (it is read as 03:30): the next
  // Sunday is at 02:30 again.
  cases.push_back({"over the hour the clocks skip",
                   repeating("weekly", local(2024, 3, 3, 2, 30), {REPEAT_WEEKLY, 0, 0, 1}),
                   0,
                   3,
                   0,
                   0,
                   {"2024-03-03 02:30", "2024-03-10 03:30", "2024-03-17 02:30"},
                   {1000, 1001, 1002},
                   0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each reply set of the template gets a member, so an answer copied into a generated instance
    // would show in the sum checked below.
    c.item->accepted = setOf({0});
    c.item->declined = setOf({1});
    c.item->uninterested = setOf({2});
    ItemList list;
    // The end is passed by pointer and works both ways: it goes in as the limit, with 0 for none,
    // and comes back as the start of the last instance. A copy keeps the case itself unchanged.
    std::int32_t end = c.end;
    EXPECT_EQ(generateSeries(&list, c.item.get(), &end, c.count, c.fromFlag, c.fromTime), c.merges);
    EXPECT_EQ(startsOf(list), c.starts);
    EXPECT_EQ(idsOf(list), c.ids);
    for (const Event* e = list.first(); e != nullptr; e = list.next(e)) {
      EXPECT_EQ(countbits(&e->accepted) + countbits(&e->declined) + countbits(&e->uninterested), 0);
      EXPECT_EQ(e->end.seconds - e->start.seconds, 3600);
    }
    if (!list.empty()) {
      EXPECT_EQ(end, list.last()->start.seconds);
    }
    EXPECT_EQ(countbits(&c.item->accepted), 1) << "the template keeps its replies";
  }
}

TEST_F(ItemSeries, AWeeklySeriesWithoutEndCoversFiftySixDays) {
  ScopedWorkdays workdays;
  // The last number of the rule is a set of weekdays with 1 for Sunday, so 2 | 8 means Monday and
  // Wednesday.
  std::unique_ptr<Event> item =
      repeating("swim", local(1998, 6, 1, 9), {REPEAT_WEEKLY, 0, 0, 2 | 8});
  ItemList list;
  std::int32_t end = 0;
  EXPECT_EQ(expandSeries(&list, item.get(), &end, 0, 0), 0);
  // Without a series end, expandSeries uses the span of the type, not the 25 instances of
  // generateSeries. 56 days from 1 June 09:00 end on 27 July 09:00, and that Monday is excluded,
  // which leaves two days in each of eight weeks: 16 instances.
  const std::vector<std::string> expected = {
      "1998-06-01 09:00", "1998-06-03 09:00", "1998-06-08 09:00", "1998-06-10 09:00",
      "1998-06-15 09:00", "1998-06-17 09:00", "1998-06-22 09:00", "1998-06-24 09:00",
      "1998-06-29 09:00", "1998-07-01 09:00", "1998-07-06 09:00", "1998-07-08 09:00",
      "1998-07-13 09:00", "1998-07-15 09:00", "1998-07-20 09:00", "1998-07-22 09:00"};
  EXPECT_EQ(startsOf(list), expected);
  // What comes back is the start of the last instance, not the 56-day limit.
  EXPECT_EQ(when(end), "1998-07-22 09:00");

  // A series that does not repeat expands to nothing; the end is its start.
  std::unique_ptr<Event> once = repeating("once", local(1998, 6, 1, 9), {});
  ItemList none;
  EXPECT_EQ(expandSeries(&none, once.get(), &end, 0, 0), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(end, once->start.seconds);
}

// Generation begins at the series start's date, at the item's clock time: also
// across a change of daylight saving, and with a to-do's deadline kept at the
// same distance from its start.
TEST_F(ItemSeries, GenerationBeginsAtTheSeriesStart) {
  ScopedWorkdays workdays;
  // The item's own date, 13 March, lies a week after the series start, with the clock change
  // between them. Going back a plain seven days in seconds would give 08:00 on 6 March, so the
  // date comes from the series start and the clock time from the item.
  std::unique_ptr<Event> item = repeating("plants", local(2024, 3, 13, 9), {REPEAT_DAILY, 0, 0, 0},
                                          local(2024, 3, 6), local(2024, 3, 20, 23, 59, 59));
  item->type = ITEM_TODO;
  item->deadline = item->start.seconds + 7200;
  ItemList list;
  // The end pointer may be null when the caller needs neither a limit nor the last start.
  generateSeries(&list, item.get(), nullptr, 2, 0, 0);
  EXPECT_EQ(startsOf(list), (std::vector<std::string>{"2024-03-06 09:00", "2024-03-07 09:00"}));
  for (const Event* e = list.first(); e != nullptr; e = list.next(e))
    EXPECT_EQ(e->deadline - e->start.seconds, 7200);

  // A count lets the series hold the item's own dates: the series start is
  // lowered to the first instance's day.
  std::unique_ptr<Event> late =
      repeating("late start", local(1998, 6, 1, 9), {REPEAT_DAILY, 0, 0, 0}, local(1998, 6, 3),
                local(1998, 6, 30, 23, 59, 59));
  ItemList two;
  generateSeries(&two, late.get(), nullptr, 2, 0, 0);
  EXPECT_EQ(startsOf(two), (std::vector<std::string>{"1998-06-01 09:00", "1998-06-02 09:00"}));
  // generateSeries writes to the template here: its series start goes from 3 June back to midnight
  // on 1 June.
  EXPECT_EQ(late->seriesStart, local(1998, 6, 1));
}

TEST_F(ItemSeries, CollectsTheStoredInstancesOfASeries) {
  ScopedWorkdays workdays;
  std::unique_ptr<Event> item = repeating("swim", local(2024, 3, 13, 10), {REPEAT_WEEKLY, 0, 0, 8},
                                          local(2024, 3, 13), local(2024, 4, 3, 23, 59, 59));
  ItemList series;
  expandSeries(&series, item.get(), nullptr, 0, 0);
  // Four Wednesdays fit, 13, 20 and 27 March and 3 April. This has to hold before going on,
  // because the cases below step to the third instance and name all four ids.
  ASSERT_EQ(evlistlen(&series), 4);
  store(&series);
  // Not of the series: another owner, another creation time.
  ItemList decoys;
  // Same title and same start as the instance of 20 March, so the owner has to tell the two apart.
  std::unique_ptr<Event> bobs = repeating("swim", local(2024, 3, 20, 10), {}, TIME_UNSET);
  bobs->owner = 1;
  bobs->id = 77;
  decoys.append(std::move(bobs));
  std::unique_ptr<Event> later = repeating("swim", local(2024, 4, 10, 10), {});
  later->created = 1600000000;
  later->id = 78;
  decoys.append(std::move(later));
  store(&decoys);

  struct Case {
    const char* name;
    int from;  // index into the series of the stored item looked from
    int fromFlag;
    std::int32_t fromTime;
    std::vector<int> ids;
  };
  // The search covers the whole series whichever instance it starts from: looking from the third
  // still finds the first two. With the flag set, the time decides instead, and from 21 March on
  // the instances of 27 March and 3 April remain.
  const Case cases[] = {
      {"from the first instance", 0, 0, 0, {1000, 1001, 1002, 1003}},
      {"from a later one", 2, 0, 0, {1000, 1001, 1002, 1003}},
      {"this and the following", 0, 1, local(2024, 3, 21), {1002, 1003}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Event* stored = series.first();
    for (int i = 0; i < c.from; ++i) stored = series.next(stored);
    ItemList found;
    // The list is not empty beforehand, which shows that collected instances are appended and that
    // the returned count leaves out what was already there.
    found.append(repeating("already there", local(2024, 1, 1), {}));
    const int count = collectSeriesInstances(&found, stored, c.fromFlag, c.fromTime);
    EXPECT_EQ(count, static_cast<int>(c.ids.size()));
    std::vector<int> ids = idsOf(found);
    ASSERT_FALSE(ids.empty());
    // The first id belongs to the item put in beforehand. The assertion above guards this call,
    // since erasing from an empty vector is undefined.
    ids.erase(ids.begin());
    EXPECT_EQ(ids, c.ids);
  }
}

// Over a weekend a to-do series moved to the previous working day keeps one
// instance per day (their deadlines differ), all on the Friday: each is
// collected once.
TEST_F(ItemSeries, InstancesMovedToOneDayAreEachCollectedOnce) {
  ScopedWorkdays workdays;
  std::unique_ptr<Event> item =
      repeating("plants", local(2024, 3, 15, 9), {REPEAT_DAILY, REPEAT_PREVIOUS, 0, 0},
                local(2024, 3, 15), local(2024, 3, 17, 23, 59, 59));
  item->type = ITEM_TODO;
  // The deadline is an hour after the start. The occurrences of 15, 16 and 17 March keep different
  // deadlines when their starts move to the same Friday, so none replaces another as the plain
  // events do in GeneratingASeries.
  item->deadline = item->start.seconds + 3600;
  ItemList series;
  // The result is 1 although all three instances stay in the list.
  EXPECT_EQ(expandSeries(&series, item.get(), nullptr, 0, 0), 1);
  EXPECT_EQ(startsOf(series),
            (std::vector<std::string>{"2024-03-15 09:00", "2024-03-15 09:00", "2024-03-15 09:00"}));
  store(&series);

  ItemList found;
  EXPECT_EQ(collectSeriesInstances(&found, series.first(), 0, 0), 3);
  std::vector<int> ids = idsOf(found);
  // All three start at the same moment, so the order in which they are found is left open and only
  // the set of ids is compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{1000, 1001, 1002}));
}

TEST_F(ItemSeries, AFailedFetchFailsTheCollection) {
  ScopedWorkdays workdays;
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  setdbdomhost(far, "farhost:1");
  // The fake call captures the status and the counter by reference, so each case below changes the
  // answer without installing a new fake.
  RemoteStatus status = RemoteStatus::kFailed;
  int calls = 0;
  RemoteCalls fake;
  fake.isRemoteDom = testing::remoteByHost;
  fake.RemGetEventsWithStamp = [&](dbdom*, UserSet*, const TimeRange&, int, int) {
    ++calls;
    return RemoteAnswer<std::unique_ptr<ItemList>>{status, nullptr};
  };
  FakeRemoteCalls remote(fake);
  // collectSeriesInstances takes no domain argument, so the remote domain is made the current one
  // for the rest of the test.
  CurrentDomainScope scope(far);
  std::unique_ptr<Event> item = repeating("swim", local(2024, 3, 13, 10), {REPEAT_WEEKLY, 0, 0, 8},
                                          local(2024, 3, 13), local(2024, 4, 3, 23, 59, 59));
  // The log tells a refusal from a reply that never came.
  struct Case {
    RemoteStatus status;
    int calls;
    const char* logged;
  };
  // A failed or refused fetch ends the collection at the first call. A retry answer is asked
  // again, up to five calls in all, before the collection gives up.
  const Case cases[] = {
      {RemoteStatus::kFailed, 1, "could not be fetched (no answer)"},
      {RemoteStatus::kRefused, 1, "could not be fetched (refused)"},
      {RemoteStatus::kRetry, 5, "could not be fetched (the server kept asking again)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    status = c.status;
    calls = 0;
    LogCapture log;
    ItemList found;
    found.append(repeating("already there", local(2024, 1, 1), {}));
    // -1 marks a failure and differs from 0, which means that the fetch worked and found nothing.
    // The list keeps just the item it had before.
    EXPECT_EQ(collectSeriesInstances(&found, item.get(), 0, 0), -1);
    EXPECT_EQ(evlistlen(&found), 1);
    EXPECT_EQ(calls, c.calls);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
  }
}

// The walk asks for the calendars of the invitees who are users of the
// database: a row past them (a name only stored items hold, whom the users
// list lacks) is no calendar, and a server refuses to read it. Without any
// user among the invitees all are asked, and the server's answer decides.
TEST_F(ItemSeries, TheWalkReadsTheCalendarsOfTheInviteesWhoAreUsers) {
  ScopedWorkdays workdays;
  dbdom* far = newdbdom("");
  setdbdomname(far, "far");
  setdbdomhost(far, "farhost:1");
  *far->allUsers = setOf({0, 1, 2});
  // One entry per fetch. A collection may fetch more than once, so each entry is compared and the
  // record is cleared between cases.
  std::vector<std::vector<int>> asked;
  RemoteCalls fake;
  fake.isRemoteDom = testing::remoteByHost;
  fake.RemGetEventsWithStamp = [&](dbdom*, UserSet* users, const TimeRange&, int, int) {
    std::vector<int> rows;
    users->forEachMember([&](int m) { rows.push_back(m); });
    asked.push_back(rows);
    // An answered but empty list lets the walk run to its end, so the result is 0 and not the -1
    // of a failed fetch.
    return RemoteAnswer<std::unique_ptr<ItemList>>{RemoteStatus::kAnswered,
                                                   std::make_unique<ItemList>()};
  };
  FakeRemoteCalls remote(fake);
  CurrentDomainScope scope(far);
  struct Case {
    const char* name;
    std::vector<int> invitees;
    std::vector<int> asked;
  };
  // The rows asked for are the invitees that are also in allUsers. Row 2 is a user but not invited
  // and is not asked for; row 7 is invited but no user and drops out unless no invitee is a user.
  const Case cases[] = {
      {"users only", {0, 1}, {0, 1}},
      {"a row past the users beside them", {0, 7, 1}, {0, 1}},
      {"rows past the users only", {7, 9}, {7, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Event> item =
        repeating("swim", local(2024, 3, 13, 10), {REPEAT_WEEKLY, 0, 0, 8}, local(2024, 3, 13),
                  local(2024, 4, 3, 23, 59, 59));
    item->invitees = setOf(c.invitees);
    asked.clear();
    ItemList found;
    EXPECT_EQ(collectSeriesInstances(&found, item.get(), 0, 0), 0);
    // Without this check the loop below would pass without comparing anything if no fetch had been
    // made.
    ASSERT_FALSE(asked.empty());
    for (const std::vector<int>& rows : asked) EXPECT_EQ(rows, c.asked);
  }
}

TEST_F(ItemSeries, LimitRecurringCapsLongDailyAndWeeklySeries) {
  const std::int32_t start = local(1998, 6, 1);
  const std::int32_t day = 86400;
  struct Case {
    const char* name;
    bool option;
    int type;
    std::int32_t first;
    std::int32_t last;
    std::int32_t capped;  // the series end afterwards
    const char* label;
    int reached;
  };
  // Daily and working-day series are capped at 2 * 365 = 730 days, weekly and two-weekly ones at
  // 10 * 365 = 3650. A longer series is cut to the cap and gets a label with reached 0; one that
  // ends exactly at the cap stays as it is, with no label and reached 1.
  const Case cases[] = {
      {"option off", false, REPEAT_DAILY, start, start + 900 * day, start + 900 * day, nullptr, 0},
      {"daily, too long", true, REPEAT_DAILY, start, start + 900 * day, start + 730 * day,
       "two years", 0},
      {"working days, at the cap", true, REPEAT_WORKDAY, start, start + 730 * day,
       start + 730 * day, nullptr, 1},
      {"daily, short", true, REPEAT_DAILY, start, start + 30 * day, start + 30 * day, nullptr, 0},
      {"weekly, too long", true, REPEAT_WEEKLY, start, start + 4000 * day, start + 3650 * day,
       "ten years", 0},
      {"every second week, long enough", true, REPEAT_BIWEEKLY, start, start + 3000 * day,
       start + 3000 * day, nullptr, 0},
      {"monthly is not capped", true, REPEAT_MONTHLY, start, start + 9000 * day, start + 9000 * day,
       nullptr, 0},
      {"unset start", true, REPEAT_DAILY, TIME_UNSET, start + 900 * day, start + 900 * day, nullptr,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(
        LoadClientOptionsText(c.option ? "limitRecurring:\tTrue\n" : "limitRecurring:\tFalse\n"),
        0);
    std::int32_t last = c.last;
    // Starting from -1 proves that the function writes the flag in each case, also when the answer
    // is 0.
    int reached = -1;
    const char* label = applyRecurringLimit(c.type, c.first, &last, &reached);
    if (c.label == nullptr) {
      EXPECT_EQ(label, nullptr);
    } else {
      ASSERT_NE(label, nullptr);
      EXPECT_STREQ(label, c.label);
    }
    EXPECT_EQ(last, c.capped);
    EXPECT_EQ(reached, c.reached);
  }
  // The option outlives this test, so it is switched off again for the tests that run after it.
  LoadClientOptionsText("limitRecurring:\tFalse\n");
}

TEST_F(ItemSeries, DropRepeatedItemsKeepsTheLastOfEachItem) {
  ItemList list;
  for (int id : {1, 2, 1, 3, 2}) {
    // The title records the position at which the item was appended, which tells apart two items
    // with the same id.
    std::unique_ptr<Event> e = repeating(
        "item " + std::to_string(list.empty() ? 0 : evlistlen(&list)), local(1998, 6, 1), {});
    e->id = id;
    list.append(std::move(e));
  }
  dropRepeatedItems(&list);
  // The survivors keep the order of their last appearance: id 1 last appears at position 2, id 3
  // at 3 and id 2 at 4. The titles confirm that the later duplicate stayed, which the ids alone
  // would not show.
  EXPECT_EQ(idsOf(list), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(testing::titlesOf(list), (std::vector<std::string>{"item 2", "item 3", "item 4"}));
}

}  // namespace
}  // namespace tallro
