/*
 * Checks the view cache, the one store of meetings, tasks and reminders that the calendar views
 * read after a fetch. A test hands items to the fixture with serve(), fills the cache for a user
 * and a date, then reads it back through the iterators, the look-up by id or currentViewCache().
 * Requests are recorded in fetches_ and can be made to fail through script_, so the tests see both
 * what was asked for and what a failed fill leaves behind. Days and months count from 0 and years
 * from 1900: {126, 2, 1} is 2 March 2026.
 */
#include "webagent/core/view_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "directory/session_identity.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/view_items_fixture.h"
#include "webagent/core/shown_user.h"

namespace tallro::webagent {
namespace {

// The cache is reached through free functions and outlives the fixture object, so the destructor
// has to free it, or the next test would begin with this one's items.
class ViewCacheTest : public tallro::testing::ViewItemsTest {
 protected:
  ~ViewCacheTest() override { freeViewCache(); }

  // Fills the cache for ann's day (day counted from 0) as the daily view does.
  int fillDay(int day) { return fillViewCache(ANN, kYear, kMarch, day, 1, 1, 7, 1); }
  // Fills it for the week of Monday 2 March as the weekly view does.
  int fillViewCacheForWeek() { return fillViewCache(ANN, kYear, kMarch, 1, 2, 1, 7, 1); }

  // What the day's iterator returns, as "title hh:mm-hh:mm".
  static std::vector<std::string> meetingsOf(int day) {
    std::vector<std::string> out;
    // nextViewMeeting gets the same arguments on every pass and still moves on, so its position
    // lives outside the call. Without the rewind a second listing would go on from where the last
    // one stopped.
    rewindViewCache();
    while (ViewEntry* e = nextViewMeeting(ANN, kYear, kMarch, day))
      out.push_back(e->title + " " + clockOf(e->startHour, e->startMinute) + "-" +
                    clockOf(e->endHour, e->endMinute));
    return out;
  }
  static std::string clockOf(int hour, int minute) {
    char text[16];
    // An hour of 24 is printed as it stands, so a meeting cut off at the end of the day reads
    // 24:00 and not 00:00.
    std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
    return text;
  }
  // The two switches choose which tasks the iterator returns: 1, 1 lists both states, 1, 0 leaves
  // out the finished ones. A finished task gets " done" after its title.
  static std::vector<std::string> tasksOf(int day, std::uint8_t notDone, std::uint8_t done) {
    std::vector<std::string> out;
    rewindViewCache();
    while (ViewEntry* e = nextViewTask(ANN, kYear, kMarch, day, notDone, done))
      out.push_back(e->title + (e->done ? " done" : ""));
    return out;
  }
  static std::vector<std::string> remindersOf(int day) {
    std::vector<std::string> out;
    rewindViewCache();
    while (ViewEntry* e = nextViewReminder(ANN, kYear, kMarch, day)) out.push_back(e->title);
    return out;
  }
};

using Titles = std::vector<std::string>;

// Kinds 1 to 4 stand for the day, the week, the month and the in box. The end of a range is
// exclusive: the day {126, 2, 1} runs up to {126, 2, 2}, and the month of March up to {126, 3, 0},
// which is 1 April.
TEST_F(ViewCacheTest, EachPageAsksForItsDateRange) {
  struct Case {
    const char* name;
    DateTriple date;
    int kind;
    int count;
    int firstWeekday;
    DateTriple from;
    DateTriple to;
  };
  // The in box range opens 14 days before the date and closes 31 days after it. From 31 January
  // that is 17 January to 3 March 2026, but to 2 March in 2028, where February has a 29th. The
  // week cases depend on the last argument: 1 starts the week on Monday, 0 on Sunday.
  const Case cases[] = {
      {"a day", {126, 2, 1}, 1, 1, 1, {126, 2, 1}, {126, 2, 2}},
      {"no days: still one day", {126, 2, 1}, 1, 0, 1, {126, 2, 1}, {126, 2, 2}},
      {"a week asked for on a Sunday starts the Monday before",
       {126, 2, 7},
       2,
       1,
       1,
       {126, 2, 1},
       {126, 2, 8}},
      {"a week from Sunday", {126, 2, 3}, 2, 1, 0, {126, 2, 0}, {126, 2, 7}},
      {"a month", {126, 2, 17}, 3, 1, 1, {126, 2, 0}, {126, 3, 0}},
      {"the in box of 31 January", {126, 0, 30}, 4, 1, 1, {126, 0, 16}, {126, 2, 2}},
      {"the in box of 31 January in a leap year", {128, 0, 30}, 4, 1, 1, {128, 0, 16}, {128, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetches_.clear();
    ASSERT_EQ(fillViewCache(ANN, c.date.year, c.date.month, c.date.day, c.kind, c.count, 7,
                            c.firstWeekday),
              0);
    // This must stop the case when it fails, since the checks below read fetches_[0].
    ASSERT_EQ(fetches_.size(), 1u);
    EXPECT_EQ(fetches_[0].span.start.seconds, DateToTime(c.from.year, c.from.month, c.from.day));
    EXPECT_EQ(fetches_[0].span.end.seconds, DateToTime(c.to.year, c.to.month, c.to.day));
    EXPECT_EQ(fetches_[0].users, std::vector<int>{ANN});
    EXPECT_EQ(fetches_[0].asker, ANN);
    EXPECT_EQ(fetches_[0].kind, ITEM_ANY);
  }
  // The first three arguments go in as the date and come out as the start of the range, so 31
  // January turns into 17 January in place.
  int year = 126, month = 0, day = 30, endYear = 0, endMonth = 0, endDay = 0;
  inboxRange(&year, &month, &day, &endYear, &endMonth, &endDay);
  EXPECT_EQ((std::vector<int>{year, month, day, endYear, endMonth, endDay}),
            (std::vector<int>{126, 0, 16, 126, 2, 2}));
}

// A new session stamp is asked again, a failure once more; after that the
// fill fails and leaves no cache, so no page can show the failure as a day
// without items. The log says how it failed: a refusal is not a lost reply.
TEST_F(ViewCacheTest, NewStampsAndFailuresAreRetriedABoundedNumberOfTimes) {
  using S = RemoteStatus;
  struct Case {
    const char* name;
    std::vector<S> answers;
    int result;
    std::size_t fetches;
    const char* logged = nullptr;  // why the items could not be fetched
  };
  // When the scripted answers run out, the fixture serves the list. The two limits are separate: a
  // fifth new stamp ends the fill, and so does a second failure. In the last case a stamp between
  // two failures does not reset the failure count, so the fourth fetch is the final one.
  const Case cases[] = {
      {"answered", {}, 0, 1},
      {"a new stamp, then the list", {S::kRetry}, 0, 2},
      {"no answer, then the list", {S::kFailed}, 0, 2},
      {"no answer twice", {S::kFailed, S::kFailed}, -1, 2, "(no answer)"},
      {"refused twice", {S::kRefused, S::kRefused}, -1, 2, "(refused)"},
      {"new stamps without end",
       {S::kRetry, S::kRetry, S::kRetry, S::kRetry, S::kRetry},
       -1,
       5,
       "(the session stamp kept changing)"},
      {"four new stamps, then the list", {S::kRetry, S::kRetry, S::kRetry, S::kRetry}, 0, 5},
      {"stamps and failures counted apart",
       {S::kRetry, S::kFailed, S::kRetry, S::kFailed},
       -1,
       4,
       "(no answer)"},
  };
  serve(meeting("standup", at(1, 9), at(1, 10)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache has to hold something first, or the failing cases could not show that a failed
    // fill removes it. No answers are left over from the case before, because each script is used
    // up by its own fetches.
    ASSERT_EQ(fillDay(1), 0);  // a cache of the day before
    fetches_.clear();
    script_.assign(c.answers.begin(), c.answers.end());
    // The capture starts after the preparing fill, so the text read below comes from the fill
    // under test alone.
    testing::LogCapture log;
    EXPECT_EQ(fillDay(1), c.result);
    EXPECT_EQ(fetches_.size(), c.fetches);
    const std::string text = log.text();
    if (c.logged != nullptr) {
      EXPECT_NE(text.find(std::string("could not be fetched ") + c.logged), std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text.find("could not be fetched"), std::string::npos) << text;
    }
    if (c.result == 0) {
      EXPECT_EQ(meetingsOf(1), Titles{"standup 09:00-10:00"});
    } else {
      // All ways into the cache must agree after a failure: no current cache, nothing from the
      // iterator, and no item by id, although the meeting was there a moment ago.
      EXPECT_EQ(currentViewCache(), nullptr);
      rewindViewCache();
      EXPECT_EQ(nextViewMeeting(ANN, kYear, kMarch, 1), nullptr);
      EXPECT_EQ(findViewEvent(served_[0]->id), nullptr);
    }
  }
}

// The new stamp came with a new users list in which the browsed user has
// another id: the calendar asked for again is still hers, not the viewer's.
TEST_F(ViewCacheTest, ANewStampAsksForTheSameUserByHerNewId) {
  SetBrowsedUser(CARL);
  ASSERT_EQ(shownUser(), CARL);
  script({RemoteStatus::kRetry});
  // The users list is rebuilt during the first fetch only. With the names added as bob, carl, ann,
  // carl moves from id 2 to id 1, and her old id 2 now belongs to ann. Repeating the request with
  // the old id would therefore fetch ann's calendar.
  onFetch_ = [this] {
    if (fetches_.size() != 1) return;
    freenametabs(main_);
    for (const char* name : {"bob", "carl", "ann"}) adduserentry(name, name, "", name);
  };
  ASSERT_EQ(fillViewCache(shownUser(), kYear, kMarch, 1, 1, 1, 7, 1), 0);
  ASSERT_EQ(fetches_.size(), 2u);
  EXPECT_EQ(fetches_[1].users, std::vector<int>{1});
  EXPECT_EQ(fetches_[1].asker, 1);
}

// A meeting is cut to the day that is asked for, and a day shows those parts of it that fall
// inside. Being uninterested hides a meeting only from someone invited to it, which is why
// "dropped" is missing and "not invited" is listed.
TEST_F(ViewCacheTest, MeetingsOfADay) {
  serve(meeting("standup", at(1, 9), at(1, 10)));
  serve(meeting("late", at(1, 22, 30), at(2, 1, 45)));
  serve(privateOf(meeting("bob's secret", at(1, 11), at(1, 12), BOB, {BOB})));
  Event* dropped = serve(meeting("dropped", at(1, 13), at(1, 14), BOB, {ANN, BOB}));
  setbit(&dropped->uninterested, ANN);
  Event* notInvited = serve(meeting("not invited", at(1, 15), at(1, 16), BOB, {BOB}));
  setbit(&notInvited->uninterested, ANN);
  // This one ends exactly at midnight, so it must not show up on the day that begins there.
  serve(meeting("until midnight", at(2, 20), at(3, 0)));
  serve(meeting("three days", at(1, 23), at(3, 2, 15)));
  ASSERT_EQ(fillViewCacheForWeek(), 0);

  EXPECT_EQ(meetingsOf(1),
            (Titles{"standup 09:00-10:00", "late 22:30-24:00", "(private) 11:00-12:00",
                    "not invited 15:00-16:00", "three days 23:00-24:00"}));
  EXPECT_EQ(meetingsOf(2),
            (Titles{"late 00:00-01:45", "until midnight 20:00-24:00", "three days 00:00-24:00"}));
  EXPECT_EQ(meetingsOf(3), (Titles{"three days 00:00-02:15"}));
  EXPECT_EQ(meetingsOf(4), Titles{});

  // The masked title stays for the life of the cache; the item copy keeps its own.
  const ViewCache* cache = currentViewCache();
  ASSERT_NE(cache, nullptr);
  // All seven served meetings are in the cache, "dropped" included: the iterator leaves it out,
  // not the fill. The count is therefore not the number of meetings a page shows.
  EXPECT_EQ(cache->meetings.count, 7);
  EXPECT_EQ(cache->meetings.entries[2].title, "(private)");
  EXPECT_EQ(cache->meetings.entries[2].masked, 1);
  EXPECT_EQ(cache->meetings.entries[2].item->title, "bob's secret");
  EXPECT_EQ(cache->meetings.entries[0].masked, 0);
  // Hours after the start's midnight.
  const ViewEntry& late = cache->meetings.entries[1];
  // The end is 01:45 on the next day, stored as 24 + 1 = 25 hours. The iterator turns this into
  // 24:00 on the first day and 01:45 on the second.
  EXPECT_EQ(std::vector<int>({late.startHour, late.startMinute, late.endHour, late.endMinute}),
            std::vector<int>({22, 30, 25, 45}));
}

// A lower priority number comes first, then the earlier start, and equal tasks keep the order in
// which they were served. So -1 at 6:00 precedes -1 at 8:00, and "medium" stays before "medium
// too". A private task of another user is left out altogether, unlike a private meeting, which is
// listed with a masked title.
TEST_F(ViewCacheTest, TasksBySortedPriorityWithTheirDoneState) {
  auto task = [this](const char* title, int priority, int startHour, int endHour) {
    std::unique_ptr<Event> e =
        record(ITEM_TODO, title, at(1, startHour), at(1, endHour), ANN, {ANN});
    e->priority = static_cast<std::int16_t>(priority);
    return serve(std::move(e));
  };
  task("low", 1, 6, 12);
  task("medium", 0, 7, 12);
  task("high later", -1, 8, 12);
  task("high", -1, 6, 12);
  task("medium too", 0, 7, 12);
  task("done", 5, 6, 18);
  serve(privateOf(record(ITEM_TODO, "bob's task", at(1, 6), at(1, 12), BOB, {BOB})));
  serve(record(ITEM_TODO, "next day", at(2, 6), at(2, 12), ANN, {ANN}));
  ASSERT_EQ(fillViewCacheForWeek(), 0);

  EXPECT_EQ(tasksOf(1, 1, 1),
            (Titles{"high", "high later", "medium", "medium too", "low", "done done"}));
  EXPECT_EQ(tasksOf(1, 1, 0), (Titles{"high", "high later", "medium", "medium too", "low"}));
  EXPECT_EQ(tasksOf(1, 0, 1), Titles{"done done"});
  EXPECT_EQ(tasksOf(2, 1, 1), Titles{"next day"});
  EXPECT_EQ(tasksOf(0, 1, 1), Titles{});
  // A task's range ends where it starts.
  const ViewEntry& first = currentViewCache()->tasks.entries[0];
  EXPECT_EQ(first.range.end.seconds, first.range.start.seconds);
  // Although the range has no length, the clock hours still tell when the task ends.
  EXPECT_EQ(first.endHour, 12);
}

// A reminder from 23:00 to 01:00 lies wholly in neither day, so it appears on neither. It is not
// cut in two as a meeting would be.
TEST_F(ViewCacheTest, RemindersBelongOnlyToTheDayThatHoldsThemWhole) {
  serve(record(ITEM_REMINDER, "call", at(1, 11), at(1, 12), ANN, {ANN}));
  serve(record(ITEM_REMINDER, "overnight", at(1, 23), at(2, 1), ANN, {ANN}));
  serve(privateOf(record(ITEM_REMINDER, "bob's", at(1, 11), at(1, 12), BOB, {BOB})));
  ASSERT_EQ(fillViewCacheForWeek(), 0);
  EXPECT_EQ(remindersOf(1), Titles{"call"});
  EXPECT_EQ(remindersOf(2), Titles{});
}

TEST_F(ViewCacheTest, TheTypeMaskChoosesTheGroups) {
  serve(meeting("m", at(1, 9), at(1, 10)));
  serve(record(ITEM_TODO, "t", at(1, 6), at(1, 12), ANN, {ANN}));
  serve(record(ITEM_REMINDER, "r", at(1, 11), at(1, 12), ANN, {ANN}));
  struct Case {
    int mask;
    std::vector<int> counts;
  };
  // Bit 1 brings the meetings and bit 8 the tasks, while 6 brings tasks and reminders without
  // meetings. A mask of 0 still gives a valid cache with three empty groups.
  const Case cases[] = {
      {7, {1, 1, 1}}, {1, {1, 0, 0}}, {8, {0, 1, 0}}, {6, {0, 1, 1}}, {0, {0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ASSERT_EQ(fillViewCache(ANN, kYear, kMarch, 1, 1, 1, c.mask, 1), 0);
    const ViewCache* cache = currentViewCache();
    EXPECT_EQ((std::vector<int>{cache->meetings.count, cache->tasks.count, cache->reminders.count}),
              c.counts);
  }
}

// An accepted meeting no longer waits and is dropped, unless it carries an unseen note. The inbox
// list keeps the order served, while the meetings group is sorted by start and then by end: of the
// two that begin at 9:00, the one ending at 10:00 comes before the one ending at 12:00.
TEST_F(ViewCacheTest, TheInBoxKeepsWhatWaitsSortedByTime) {
  Event* answered = serve(meeting("answered", at(1, 8), at(1, 9), BOB, {ANN, BOB}));
  setbit(&answered->accepted, ANN);
  serve(meeting("later", at(3, 9), at(3, 10), BOB, {ANN, BOB}));
  serve(meeting("early long", at(1, 9), at(1, 12), BOB, {ANN, BOB}));
  serve(meeting("early short", at(1, 9), at(1, 10), BOB, {ANN, BOB}));
  Event* note = serve(meeting("unseen note", at(0, 9), at(0, 10), BOB, {ANN, BOB}));
  setbit(&note->accepted, ANN);
  note->noteUnseen = 1;
  ASSERT_EQ(fillViewCache(ANN, kYear, kMarch, 10, 4, 1, 7, 1), 0);
  const ViewCache* cache = currentViewCache();
  ASSERT_NE(cache->inbox, nullptr);
  EXPECT_EQ(tallro::testing::titlesOf(cache->inbox.get()),
            (Titles{"later", "early long", "early short", "unseen note"}));
  Titles sorted;
  for (int i = 0; i < cache->meetings.count; ++i)
    sorted.push_back(cache->meetings.entries[static_cast<std::size_t>(i)].title);
  EXPECT_EQ(sorted, (Titles{"unseen note", "early short", "early long", "later"}));

  // The listed marks start clear and are cleared again on request.
  for (int i = 0; i < cache->meetings.count; ++i) {
    Event* item = cache->meetings.entries[static_cast<std::size_t>(i)].item.get();
    EXPECT_EQ(item->workMark, 0);
    item->workMark = 1;
  }
  clearListedMarks();
  EXPECT_EQ(cache->meetings.entries[0].item->workMark, 0);
}

TEST_F(ViewCacheTest, LookUpByIdAndTheEmptyCache) {
  EXPECT_EQ(findViewEvent(1), nullptr);  // no cache yet: nothing is fetched
  EXPECT_TRUE(fetches_.empty());
  // A day without items is a successful fill: the cache exists and its counts are 0. A failed fill
  // leaves no cache at all, which is how a caller tells the two apart.
  ASSERT_EQ(fillDay(1), 0);
  const ViewCache* cache = currentViewCache();
  EXPECT_EQ((std::vector<int>{cache->meetings.count, cache->tasks.count, cache->reminders.count}),
            (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(nextViewMeeting(ANN, kYear, kMarch, 1), nullptr);
  EXPECT_EQ(nextViewTask(ANN, kYear, kMarch, 1, 1, 1), nullptr);
  EXPECT_EQ(nextViewReminder(ANN, kYear, kMarch, 1), nullptr);

  Event* m = serve(meeting("m", at(1, 9), at(1, 10)));
  Event* t = serve(record(ITEM_TODO, "t", at(1, 6), at(1, 12), ANN, {ANN}));
  ASSERT_EQ(fillDay(1), 0);
  ASSERT_NE(findViewEvent(t->id), nullptr);
  EXPECT_EQ(findViewEvent(t->id)->title, "t");
  EXPECT_EQ(findViewEvent(m->id)->title, "m");
  EXPECT_EQ(findViewEvent(m->id == 7 || t->id == 7 ? 8 : 7), nullptr);
}

// The cache outlives its request: the next request may be another user's,
// who must never be handed the items fetched for the first.
TEST_F(ViewCacheTest, ACacheFilledForOtherUsersIsNeverHandedOut) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool kept;
  };
  const Case cases[] = {
      {"the same users", [] {}, true},
      {"another login user", [] { SetLoginUser(BOB); }, false},
      {"acting for another user", [] { SetProxyUser(BOB); }, false},
      {"browsing another calendar", [] { SetBrowsedUser(CARL); }, false},
      {"a new session of the server", [this] { ++main_->sessionStamp; }, false},
  };
  Event* m = serve(meeting("m", at(1, 9), at(1, 10)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes below alter the session's identity, so each case starts again from a plain login
    // as ann. Otherwise bob's login from one case would still hold in the next.
    ResetSessionIdentityForTesting();
    SetLoginUser(ANN);
    ASSERT_EQ(fillDay(1), 0);
    // The change comes after the fill and nothing is fetched again, so the cache itself has to
    // notice that it was filled for somebody else.
    c.change();
    EXPECT_EQ(findViewEvent(m->id) != nullptr, c.kept);
    rewindViewCache();
    EXPECT_EQ(nextViewMeeting(ANN, kYear, kMarch, 1) != nullptr, c.kept);
    EXPECT_EQ(currentViewCache() != nullptr, c.kept);
  }
}

TEST_F(ViewCacheTest, EachFillAndTheLastFreeDropTheQueryCache) {
  ASSERT_EQ(fillDay(1), 0);
  EXPECT_EQ(queryCacheClears_, 1);
  ASSERT_EQ(fillDay(2), 0);
  EXPECT_EQ(queryCacheClears_, 2);
  freeViewCache();
  EXPECT_EQ(queryCacheClears_, 3);
  EXPECT_EQ(currentViewCache(), nullptr);
  freeViewCache();  // no cache: the query cache is dropped all the same
  EXPECT_EQ(queryCacheClears_, 4);
}

// The counters start from the totals of the fill. countViewItems then replaces them with the
// counts for its own range, so the meeting on the second day drops out and 2 becomes 1.
TEST_F(ViewCacheTest, TheDormantCounters) {
  EXPECT_EQ(viewMeetingCount(), 0);
  serve(meeting("a", at(1, 9), at(1, 10)));
  serve(meeting("b", at(2, 9), at(2, 10)));
  serve(record(ITEM_REMINDER, "r", at(1, 11), at(1, 12), ANN, {ANN}));
  ASSERT_EQ(fillViewCacheForWeek(), 0);
  EXPECT_EQ(viewMeetingCount(), 2);
  EXPECT_EQ(viewReminderCount(), 1);
  TimeRange oneDay{{at(1), 0, 0}, {at(2), 0, 0}};
  countViewItems(ANN, &oneDay);
  EXPECT_EQ(viewMeetingCount(), 1);
  EXPECT_EQ(viewTaskCount(), 0);
  EXPECT_EQ(viewReminderCount(), 1);
}

}  // namespace
}  // namespace tallro::webagent
