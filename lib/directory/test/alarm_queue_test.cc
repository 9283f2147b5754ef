// The alarm queue: built from today's meetings of a user, armed through the
// timer hook, taken by polling.
#include "directory/alarm_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/default_alarms.h"
#include "runtime/system_calls.h"
#include "runtime/time_value.h"
#include "store/database_domains.h"
#include "store/item_changes.h"
#include "store/item_record.h"
#include "testsupport/scoped_hooks.h"
#include "testsupport/scoped_system_calls.h"
#include "testsupport/scoped_tz.h"
#include "testsupport/temp_dir.h"
#include "testsupport/week_file_tree.h"

namespace tallro {
namespace {

using testing::ScopedHooks;
using testing::ScopedSystemCalls;
using testing::ScopedTz;
using testing::Utc;
using testing::writeFile;

// Today in these tests: Wednesday 13 March 2024, UTC.
std::int32_t at(int hour, int minute, int second = 0) {
  // Later days are reached by adding 86400 to a result, which is exact because UTC has no clock
  // changes.
  return Utc(2024, 3, 13, hour, minute, second);
}

// An entry of the queue as the tests compare it.
struct Queued {
  std::string title;
  std::int32_t fire;
  std::string text;
};

// Leaves out start and extra, so a test that cares about those has to read alarmQueueEntries()
// itself.
std::vector<Queued> queued() {
  std::vector<Queued> out;
  for (const AlarmQueueEntry& e : alarmQueueEntries()) out.push_back({e.title, e.fire, e.text});
  return out;
}

// Compares position by position, so the order of the queue counts. The size assertion comes first
// because the loop indexes both lists; when it fails it leaves only this helper, and the calling
// test goes on.
void expectQueue(const std::vector<Queued>& want) {
  const std::vector<Queued> got = queued();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].title, want[i].title);
    EXPECT_EQ(got[i].fire, want[i].fire);
    EXPECT_EQ(got[i].text, want[i].text);
  }
}

bool hasTitle(const std::string& title) {
  for (const AlarmQueueEntry& e : alarmQueueEntries())
    if (e.title == title) return true;
  return false;
}

// The database of alice (0), bob (1) and carol (2), at 09:40 UTC.
class AlarmQueue : public testing::WeekFileTreeTest {
 protected:
  // The queue and the default alarms are reached through free functions and outlive a fixture
  // object, so they are reset before and after a test. Otherwise entries or defaults of one test
  // would show up in the next.
  AlarmQueue() : tz_("UTC") {
    clock_.set(at(9, 40));
    resetAlarmQueueForTesting();
    resetDefaultAlarmsForTesting();
  }
  ~AlarmQueue() override {
    resetAlarmQueueForTesting();
    resetDefaultAlarmsForTesting();
  }

  // Stores a meeting of today with the given invitees and alarms.
  void meeting(const std::string& title, std::int32_t start, std::vector<int> invitees,
               AlarmList alarms, std::vector<int> declined = {},
               std::vector<int> accepted = {}, std::vector<int> uninterested = {}) {
    std::unique_ptr<Event> e = item(title, nextId_++, start);
    // Clears the invitees that item() may have set, so that exactly the listed users take part.
    freebits(&e->invitees);
    for (int u : invitees) setbit(&e->invitees, u);
    for (int u : declined) setbit(&e->declined, u);
    for (int u : accepted) setbit(&e->accepted, u);
    for (int u : uninterested) setbit(&e->uninterested, u);
    e->alarms = std::move(alarms);
    // addItem must succeed for the later expectations to mean anything. A failure here returns
    // from this helper only, not from the test that called it.
    ASSERT_EQ(addItem(db_, e.get()), 0);
  }

  ScopedTz tz_;
  std::int32_t nextId_ = 100;
};

// From the item's start less the lead, every interval up to the start, never
// before the current minute (09:40).
TEST_F(AlarmQueue, QueuedTimesOfOneItem) {
  const std::int32_t ten = at(10, 0);
  struct Case {
    const char* name;
    AlarmEntry alarm;
    std::vector<std::int32_t> fires;
  };
  // With a start of 10:00, lead 15 and interval 20 give 09:45 and then 10:05, which is past the
  // start, so one time remains. Lead 30 and interval 7 give 09:30 and 09:37, both before 09:40,
  // then 09:44, 09:51 and 09:58. The huge lead, 2147483640 minutes, is a multiple of 10, so its
  // steps still land on 10:00; in seconds it would not fit in 32 bits.
  const Case cases[] = {
      {"lead 15, every 5", {0, 15, 5, "t"}, {at(9, 45), at(9, 50), at(9, 55), ten}},
      {"lead 15, every 20: once", {0, 15, 20, "t"}, {at(9, 45)}},
      {"times before the current minute are left out",
       {0, 30, 10, "t"},
       {at(9, 40), at(9, 50), ten}},
      {"an interval that misses the start", {0, 30, 7, "t"}, {at(9, 44), at(9, 51), at(9, 58)}},
      {"at the start only", {0, 0, 5, "t"}, {ten}},
      {"interval 0: no alarm", {0, 15, 0, "t"}, {}},
      {"a negative interval: no alarm", {0, 15, -5, "t"}, {}},
      {"another user's entry", {1, 15, 5, "t"}, {}},
      {"a lead after the start", {0, -5, 5, "t"}, {}},
      {"a lead of four thousand years is stepped over at once",
       {0, INT_MAX - 7, 10, "t"},
       {at(9, 40), at(9, 50), ten}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearAlarmQueue();
    // The last two arguments are the user whose entries are wanted and the extra value. Nothing
    // sorts the queue here, so the expected order is the order in which the times are generated.
    queueAlarms({c.alarm}, "standup", ten, 0, 7);
    std::vector<Queued> want;
    for (std::int32_t fire : c.fires) want.push_back({"standup", fire, "t"});
    expectQueue(want);
    // An entry's start stays the item's start however early it fires, and the extra value is
    // passed through unchanged.
    for (const AlarmQueueEntry& e : alarmQueueEntries()) {
      EXPECT_EQ(e.start, ten);
      EXPECT_EQ(e.extra, 7);
    }
  }
  clock_.set(at(9, 40, 30));  // the current minute starts at 09:40:00
  clearAlarmQueue();
  queueAlarms({{0, 30, 10, ""}}, "standup", ten, 0, 7);
  expectQueue({{"standup", at(9, 40), ""}, {"standup", at(9, 50), ""}, {"standup", ten, ""}});
}

// Each user's queue: his own entries on the meetings he takes part in, his
// default alarm where he has no entry at all, in the order they go off.
TEST_F(AlarmQueue, EachUsersQueueOfToday) {
  // Bob's entry has interval 0: it queues nothing, yet it counts as an entry and so keeps his
  // default alarm away. Carol has no entry and no default.
  meeting("standup", at(10, 0), {0, 1, 2}, {{0, 15, 5, "notes"}, {1, 10, 0, ""}});
  // Bob has declined, so his own entry is ignored. Alice has no entry here and gets her default:
  // 30 minutes ahead, then every 15, which makes 10:30, 10:45 and 11:00.
  meeting("review", at(11, 0), {0, 1}, {{1, 20, 20, "bob's"}}, {1});
  // Alice has an entry but is marked uninterested, which silences it. Bob falls back on his
  // default of 5,5 and gets 11:55 and 12:00.
  meeting("planning", at(12, 0), {0, 1}, {{0, 5, 5, "unheard"}}, {}, {}, {0});
  // Alice is marked both declined and accepted. Accepting outweighs declining, so her entry is
  // queued for 12:50 and 13:00.
  meeting("retro", at(13, 0), {0, 1}, {{0, 10, 10, ""}}, {0}, {0});
  // Its times, 07:55 and 08:00, have passed by 09:40, so it adds nothing to the queue.
  meeting("early", at(8, 0), {0}, {{0, 5, 5, ""}});
  meeting("tomorrow", at(10, 0) + 86400, {0, 1}, {{0, 5, 5, ""}});
  // Two records separated by a blank line: #A holds lead and interval, #E the text and #V the
  // user. Bob's record has no #E, and his default alarms carry an empty text.
  writeFile(domains_.path("db/database/alarm.def"),
            "\n#A\t30,15\n#E\tdefault\n#V\talice\n\n#A\t5,5\n#V\tbob\n");

  struct Case {
    const char* name;
    std::int32_t user;
    std::vector<Queued> queue;
  };
  const Case cases[] = {
      {"alice: her entries, her default on review; not planning (uninterested)",
       0,
       {{"standup", at(9, 45), "notes"},
        {"standup", at(9, 50), "notes"},
        {"standup", at(9, 55), "notes"},
        {"standup", at(10, 0), "notes"},
        {"review", at(10, 30), "default"},
        {"review", at(10, 45), "default"},
        {"review", at(11, 0), "default"},
        {"retro", at(12, 50), ""},
        {"retro", at(13, 0), ""}}},
      {"bob: interval 0 keeps his default off standup; declined review",
       1,
       {{"planning", at(11, 55), ""},
        {"planning", at(12, 0), ""},
        {"retro", at(12, 55), ""},
        {"retro", at(13, 0), ""}}},
      {"carol: no entries and no default", 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // There is no clearing between the cases: a rebuild has to drop the previous user's entries by
    // itself, or they would show up in the next comparison.
    rebuildAlarmQueue(db_, c.user);
    expectQueue(c.queue);
    EXPECT_EQ(alarmQueueCursor(), 0);  // no timer hook: nothing armed
  }
}

TEST_F(AlarmQueue, TheMultiUserViewBuildsNoQueue) {
  meeting("standup", at(10, 0), {0}, {{0, 15, 5, ""}});
  ProgramHooks hooks;
  hooks.isMultiUserView = [] { return 1; };
  ScopedHooks multi(hooks);
  // The start comes before the firing time in the arguments. This entry shows that the rebuild
  // leaves the queue alone altogether: had it cleared the queue and then stopped, "kept" would be
  // gone, and had it run in full, alice's standup alarms would be there.
  addEntryToQ("kept", at(11, 0), at(10, 0), "", 0);
  rebuildAlarmQueue(db_, 0);
  expectQueue({{"kept", at(10, 0), ""}});
}

// A local database's queue is rebuilt at the first check, after a change of
// its change stamp and on a new day; a remote one's after a change of its stamp.
TEST_F(AlarmQueue, ChecksRebuildWhenTheDayOrTheDatabaseChanged) {
  const std::string stampPath = domains_.path("db/database/locks/active1");
  // The replaced stat below calls the real one first and changes only a successful result, so the
  // file has to exist.
  writeFile(stampPath, "");
  // Shared with the replaced stat, so that the loop can move the stamp between checks without
  // installing the calls again.
  auto stamp = std::make_shared<std::int32_t>(at(9, 0));
  SystemCalls calls;
  // A file's ctime is set by the system and cannot be chosen through ordinary file calls, so it is
  // overwritten in the result. Other paths get their real values.
  calls.stat = [stampPath, stamp](const char* path, struct stat* st) {
    const int result = ::stat(path, st);
    if (result == 0 && stampPath == path) st->st_ctime = *stamp;
    return result;
  };
  ScopedSystemCalls fakeStamp(calls);
  // Whether the check rebuilt the queue: a rebuild drops the marker.
  const auto rebuilt = [] {
    const bool dropped = !hasTitle("marker");
    // Planted again after each look, ready for the next check. If the old marker is still there a
    // second one joins it, which does no harm because hasTitle only asks whether one exists.
    addEntryToQ("marker", 0, 0, "", 0);
    return dropped;
  };
  dbdom* far = newdbdom("");
  setdbdomhost(far, "farhost");

  struct Case {
    const char* name;
    dbdom* domain;
    std::int32_t now;
    std::int32_t stamp;  // ctime of the local stamp, or the remote change stamp
    bool rebuilt;
  };
  // The rows run in order and each depends on the check before it. A stamp equal to the time of
  // the last check (10:00 and 10:00) counts as a change, since the database may have changed later
  // within that same second. At 10:10 the stamp of 10:00 lies before the last check at 10:05, so
  // nothing is rebuilt.
  const Case cases[] = {
      {"the first check", db_, at(9, 40), at(9, 0), true},
      {"nothing changed", db_, at(9, 50), at(9, 0), false},
      {"a change since the last check", db_, at(10, 0), at(9, 55), true},
      {"a change in the second of the last check", db_, at(10, 5), at(10, 0), true},
      {"nothing changed again", db_, at(10, 10), at(10, 0), false},
      {"a new day", db_, at(0, 5) + 86400, at(10, 0), true},
      {"a remote database: the first check", far, at(0, 10) + 86400, 1000, true},
      {"its stamp stays", far, at(0, 20) + 86400, 1000, false},
      {"its stamp moves", far, at(0, 30) + 86400, 1001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(c.now);
    if (c.domain == far) {
      far->changeStamp = c.stamp;
    } else {
      *stamp = c.stamp;
    }
    CheckAlarmlists(c.domain, 0);
    // Called exactly once per row, after the check, because it also plants the marker for the next
    // row.
    EXPECT_EQ(rebuilt(), c.rebuilt);
  }
}

// Arming: the next entry due goes to the timer hook; one found less than a
// minute late goes off at once, one a minute late or more is passed over.
TEST_F(AlarmQueue, ArmingTheNextEntry) {
  struct Armed {
    std::int64_t milliseconds;
    std::string title;
  };
  std::vector<Armed> armed;
  setAlarmTimerHook([&](std::int64_t ms, AlarmTimerHandler handler, const AlarmQueueEntry* e) {
    EXPECT_EQ(handler, &alarmTimerHandler);
    armed.push_back({ms, e->title});
    return 41;
  });
  const std::int32_t now = at(9, 40);
  struct Case {
    const char* name;
    std::vector<std::int32_t> fires;  // entries "0", "1", ... in this order
    std::int64_t milliseconds;
    std::string title;  // the entry armed
  };
  // Delays are in milliseconds and no shorter than 1000: an entry due now and one 59 seconds late
  // both get one second. At 60 seconds late the entry is skipped and the next one, 60 seconds
  // ahead, is armed with 60000.
  const Case cases[] = {
      {"due in five minutes", {now + 300}, 300000, "0"},
      {"due now", {now}, 1000, "0"},
      {"59 seconds late: at once", {now - 59, now + 60}, 1000, "0"},
      {"60 seconds late: passed over", {now - 60, now + 60}, 60000, "1"},
      {"long past", {now - 3600, now - 120, now + 600}, 600000, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearAlarmQueue();
    armed.clear();
    for (std::size_t i = 0; i < c.fires.size(); ++i)
      addEntryToQ(std::to_string(i), now + 3600, c.fires[i], "", 0);
    armAlarmQueue(0);
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].milliseconds, c.milliseconds);
    EXPECT_EQ(armed[0].title, c.title);
    // The cursor ends one past the armed entry: in the last row entry "2" is armed after two are
    // skipped, and the cursor is 3.
    EXPECT_EQ(alarmQueueCursor(), std::stoi(c.title) + 1);
  }
  clearAlarmQueue();
  armed.clear();
  // The only entry is two minutes late, so the cursor runs to the end of the queue without the
  // hook being called.
  addEntryToQ("past", now + 60, now - 120, "", 0);
  armAlarmQueue(0);
  EXPECT_TRUE(armed.empty());
  EXPECT_EQ(alarmQueueCursor(), 1);

  // Without a timer hook nothing is armed and the cursor stays.
  setAlarmTimerHook(nullptr);
  clearAlarmQueue();
  addEntryToQ("soon", now + 600, now + 60, "", 0);
  armAlarmQueue(0);
  EXPECT_EQ(alarmQueueCursor(), 0);
}

TEST_F(AlarmQueue, SortingArmsTheEarliestAndClearingCancelsIt) {
  std::vector<std::string> armed;
  std::vector<int> cancelled;
  setAlarmTimerHook([&](std::int64_t, AlarmTimerHandler, const AlarmQueueEntry* e) {
    armed.push_back(e->title);
    return 7;
  });
  setAlarmCancelHook([&](int id) { cancelled.push_back(id); });
  addEntryToQ("later", at(11, 0), at(10, 50), "", 1);
  addEntryToQ("first", at(10, 0), at(9, 45), "", 2);
  addEntryToQ("same time, added after", at(10, 0), at(9, 45), "", 3);
  // Adding entries arms nothing; sorting does, once, for the earliest. Entries with the same
  // firing time keep the order in which they were added.
  sortAlarmQueue();
  expectQueue({{"first", at(9, 45), ""},
               {"same time, added after", at(9, 45), ""},
               {"later", at(10, 50), ""}});
  EXPECT_EQ(armed, std::vector<std::string>{"first"});
  // Clearing also cancels the pending timer, by the id 7 that the timer hook returned when it was
  // armed.
  clearAlarmQueue();
  EXPECT_EQ(cancelled, std::vector<int>{7});
  EXPECT_TRUE(alarmQueueEntries().empty());
  clearAlarmQueue();  // no timer pending: nothing to cancel
  EXPECT_EQ(cancelled.size(), 1u);
}

// What the timer calls: the entry goes to the notify hook once, then the next
// entry is armed.
TEST_F(AlarmQueue, FiringNotifiesOnceAndArmsTheNext) {
  // The optionals keep a null pointer from the notify hook apart from an empty string.
  struct Notice {
    std::optional<std::string> title;
    int minutes;
    std::optional<std::string> text;
  };
  std::vector<Notice> notices;
  setAlarmNotifyHook([&](const char* title, int minutes, const char* text) {
    notices.push_back({title ? std::optional<std::string>(title) : std::nullopt, minutes,
                       text ? std::optional<std::string>(text) : std::nullopt});
  });
  std::vector<AlarmQueueEntry> armed;
  setAlarmTimerHook([&](std::int64_t, AlarmTimerHandler, const AlarmQueueEntry* e) {
    armed.push_back(*e);
    return 1;
  });
  queueAlarms({{0, 15, 5, "notes"}}, "standup", at(10, 0), 0, 11);
  sortAlarmQueue();
  ASSERT_EQ(armed.size(), 1u);

  // The timer is two seconds late, yet the notice says 15 minutes, because the time left is
  // counted from the start of the current minute.
  clock_.set(at(9, 45, 2));
  const AlarmQueueEntry first = armed[0];  // the hook appends to `armed` meanwhile
  alarmTimerHandler(&first);
  clock_.set(at(9, 45, 30));
  const AlarmQueueEntry again = armed[0];
  // A notice still goes out, but with null title and text and 0 minutes, and the next entry is
  // armed. The handler gets another copy at another address, so it does not recognise a spent
  // entry by its pointer.
  alarmTimerHandler(&again);  // the same entry once more
  alarmTimerHandler(nullptr);
  clock_.set(at(9, 59, 59));
  // A copy of the 09:55 entry, which has not fired yet, but with an empty text: the hook then
  // receives a null text. At 09:59:59 the time left counts from 09:59:00, hence 1 minute.
  const AlarmQueueEntry noText = {"standup", at(10, 0), at(9, 55), "", 11};
  alarmTimerHandler(&noText);

  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0].title, "standup");
  EXPECT_EQ(notices[0].minutes, 15);
  EXPECT_EQ(notices[0].text, "notes");
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(notices[i].title.has_value());
    EXPECT_EQ(notices[i].minutes, 0);
    EXPECT_FALSE(notices[i].text.has_value());
  }
  EXPECT_EQ(notices[3].minutes, 1);  // whole minutes of the current minute
  EXPECT_FALSE(notices[3].text.has_value());
  // Every call armed the next entry: 09:50, 09:55, 10:00, then nothing is left.
  ASSERT_EQ(armed.size(), 4u);
  EXPECT_EQ(armed[1].fire, at(9, 50));
  EXPECT_EQ(armed[2].fire, at(9, 55));
  EXPECT_EQ(armed[3].fire, at(10, 0));
}

TEST_F(AlarmQueue, PollingTakesTheEntryDueNow) {
  addEntryToQ("past", at(10, 0), at(9, 39), "", 1);
  addEntryToQ("due", at(10, 0), at(9, 40), "go", 2);
  addEntryToQ("", at(9, 41), at(9, 41), "", 0);  // a wake-up entry
  addEntryToQ("later", at(10, 0), at(9, 45), "", 3);
  struct Step {
    int result;
    int cursor;
  };
  // A call handles at most one entry. The first passes over "past", the second takes "due", and
  // the third steps over the wake-up entry without reporting it. "later" is not due until 09:45,
  // so the cursor then waits at 3.
  const Step steps[] = {{0, 1}, {1, 2}, {0, 3}, {0, 3}, {0, 3}};
  std::string title;
  int minutes = -1;
  std::string text;
  std::int32_t extra = -1;
  for (const Step& step : steps) {
    EXPECT_EQ(popDueAlarm(&title, &minutes, &text, &extra), step.result);
    EXPECT_EQ(alarmQueueCursor(), step.cursor);
  }
  // These values come from the second call; the three calls after it returned 0 and left them as
  // they were. The 20 minutes run from 09:40 to the start at 10:00.
  EXPECT_EQ(title, "due");
  EXPECT_EQ(minutes, 20);
  EXPECT_EQ(text, "go");
  EXPECT_EQ(extra, 2);
  // A taken entry stays in the queue with its firing time unset, so the positions the cursor
  // counts do not shift.
  EXPECT_EQ(alarmQueueEntries()[1].fire, TIME_UNSET);  // taken

  // An entry is due throughout its minute, so 09:45 is still taken at 09:45:59.
  clock_.set(at(9, 45, 59));
  EXPECT_EQ(popDueAlarm(&title, &minutes, &text, &extra), 1);
  EXPECT_EQ(title, "later");
  EXPECT_EQ(minutes, 15);
  EXPECT_EQ(popDueAlarm(&title, &minutes, &text, &extra), 0);  // at the end
}

TEST_F(AlarmQueue, WakeupEntries) {
  std::vector<AlarmQueueEntry> armed;
  setAlarmTimerHook([&](std::int64_t, AlarmTimerHandler, const AlarmQueueEntry* e) {
    armed.push_back(*e);
    return 3;
  });
  // The argument is in seconds from now: 120 gives 09:42, used as both start and firing time. The
  // entry is armed at once, without a call to sortAlarmQueue.
  addWakeupAlarm(120);
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].title, "");
  EXPECT_EQ(armed[0].start, at(9, 42));
  EXPECT_EQ(armed[0].fire, at(9, 42));
  EXPECT_EQ(armed[0].extra, 0);

  // Saving has to come before clearing, since clearing empties the queue that holds the wake-up
  // entry.
  saveWakeupAlarm();
  clearAlarmQueue();
  restoreWakeupAlarm();
  expectQueue({{"", at(9, 42), ""}});
  restoreWakeupAlarm();  // forgotten once restored
  EXPECT_EQ(alarmQueueEntries().size(), 1u);
}

TEST_F(AlarmQueue, AlarmMessages) {
  struct Case {
    int minutes;
    const char* text;
  };
  // Zero and negative minutes read as "now". From 60 on the text splits into hours and minutes,
  // 135 being 2 hours and 15 minutes; a minute part of zero is left out, and each part has its own
  // singular.
  const Case cases[] = {
      {-3, "The event 'Budget review' is starting now."},
      {0, "The event 'Budget review' is starting now."},
      {1, "The event 'Budget review' is starting in 1 minute."},
      {2, "The event 'Budget review' is starting in 2 minutes."},
      {59, "The event 'Budget review' is starting in 59 minutes."},
      {60, "The event 'Budget review' is starting in 1 hour."},
      {61, "The event 'Budget review' is starting in 1 hour and 1 minute."},
      {119, "The event 'Budget review' is starting in 1 hour and 59 minutes."},
      {120, "The event 'Budget review' is starting in 2 hours."},
      {135, "The event 'Budget review' is starting in 2 hours and 15 minutes."},
      {181, "The event 'Budget review' is starting in 3 hours and 1 minute."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    EXPECT_EQ(alarmMessage("Budget review", c.minutes), c.text);
  }
}

}  // namespace
}  // namespace tallro
