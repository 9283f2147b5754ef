/*
 * Turns one user's alarms for today into a queue ordered by firing time and hands them out one by
 * one, either through a timer hook or to a caller that polls popDueAlarm. CheckAlarmlists decides
 * whether the data changed enough for a rebuild; the rebuild expands each item's alarms into
 * entries, and sorting then arms the first one. When the timer goes off, its handler notifies and
 * arms the next. Entries before the cursor are spent but stay in the vector until the queue is
 * cleared. All state is in file-level variables without a lock.
 */
#include "directory/alarm_queue.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "directory/alarms.h"
#include "directory/default_alarms.h"
#include "directory/session_identity.h"
#include "runtime/calendar_dates.h"
#include "runtime/file_status.h"
#include "runtime/hooks.h"
#include "runtime/install_paths.h"
#include "runtime/local_clock.h"
#include "runtime/logging.h"
#include "runtime/message_catalogues.h"
#include "runtime/time_ranges.h"
#include "runtime/time_value.h"
#include "store/current_domain.h"
#include "store/database_domains.h"
#include "store/item_fetch.h"
#include "store/lock_files.h"
#include "store/remote_calls.h"

namespace tallro {
namespace {

constexpr int kMessageSet = 2;

std::vector<AlarmQueueEntry> g_queue;
std::size_t g_cursor = 0;  // the next entry to arm or take
int g_pendingTimer = 0;    // 0 = none
// Survives clearAlarmQueue, so an alarm that is queued again by a rebuild within its minute is not
// announced twice.
std::optional<AlarmQueueEntry> g_lastFired;

AlarmNotifyHook g_notify;
AlarmTimerHook g_setTimer;
AlarmCancelHook g_cancelTimer;

std::optional<std::int32_t> g_lastLocalCheck;   // when a local database was last checked
std::optional<std::int32_t> g_lastRemoteStamp;  // the last change stamp of a remote one seen
std::int32_t g_savedWakeupStart = -1;           // -1: none saved
std::int32_t g_savedWakeupFire = -1;

// The text is not compared: an alarm whose wording alone changed still counts as the same one.
bool sameQueueEntry(const AlarmQueueEntry& a, const AlarmQueueEntry& b) {
  return a.title == b.title && a.start == b.start && a.fire == b.fire && a.extra == b.extra;
}

void notify(const char* title, int minutes, const char* text) {
  if (g_notify) g_notify(title, minutes, text);
}

// Whole minutes from `now` to `start`, rounded toward zero.
int minutesTo(std::int32_t start, std::int32_t now) {
  // Subtracted in 64 bits, as the difference of two 32-bit times can overflow. 90 seconds give 1,
  // and -90 give -1.
  return static_cast<int>((static_cast<std::int64_t>(start) - now) / 60);
}

// The user takes part unless he is uninterested, or declined without also
// accepting (undecided).
bool takesPart(const Event* item, std::int32_t user) {
  if (testbit(&item->uninterested, user)) return false;
  return !testbit(&item->declined, user) || testbit(&item->accepted, user);
}

// catgets returns the English text when the catalogue has no such message.
std::string catalogueText(int message, const char* english) {
  return catgets(processCatalogue(), kMessageSet, message, english);
}

}  // namespace

void setAlarmNotifyHook(AlarmNotifyHook hook) { g_notify = std::move(hook); }
void setAlarmTimerHook(AlarmTimerHook hook) { g_setTimer = std::move(hook); }
void setAlarmCancelHook(AlarmCancelHook hook) { g_cancelTimer = std::move(hook); }

// A remote database is reparsed when its change stamp has grown, a local one when its stamp file
// changed. The local branch also rebuilds on the first check after midnight, because the queue
// covers a single day.
void CheckAlarmlists(dbdom* d, std::int32_t user) {
  if (d == nullptr) d = curdbdom();
  if (d == nullptr) return;
  if (isRemoteDom(d)) {
    if (g_lastRemoteStamp && d->changeStamp <= *g_lastRemoteStamp) return;
    g_lastRemoteStamp = d->changeStamp;
  } else {
    std::string stampPath;
    {
      CurrentDomainScope scope(d);
      stampPath = activeStampPath(dbpath(d->root));
    }
    const std::int32_t stamp = fileCtime(stampPath);
    // A change in the very second of the last check counts: the clock has
    // whole seconds only.
    if (g_lastLocalCheck && TodayMidnight() <= *g_lastLocalCheck && stamp < *g_lastLocalCheck)
      return;
    // Noted before the rebuild, so a change made while it runs is not older than this time and
    // causes another rebuild at the next check.
    g_lastLocalCheck = NowExact();
  }
  if (debugTrace()) std::printf("CheckAlarmlists: reparsing alarmlists\n");
  rebuildAlarmQueue(d, user);
}

void rebuildAlarmQueue(dbdom* d, std::int32_t user) {
  // Returns ahead of the clearing, so the queue and its pending timer stay as they are in this
  // view.
  if (isMultiUserView()) return;
  clearAlarmQueue();
  CurrentDomainScope scope(d);
  const std::int32_t now = CurrentTime(1);
  int year = 0;
  int month = 0;
  int day = 0;
  TimeToDate(&now, &year, &month, &day);
  TimeRange today;
  DayRange(&today, year, month, day);
  if (user < 0) user = GetEffectiveUser();
  if (user < 0) return;  // nobody: no items, no alarms
  UserSet users;
  setbit(&users, user);
  FetchedItems fetched = GetEventsForUser(&users, today, ITEM_EVENT, user);
  if (!fetched.fetched()) fetched = GetEventsForUser(&users, today, ITEM_EVENT, user);
  if (!fetched.fetched()) return;

  AlarmList defaults;
  DefaultAlarmAnswer answer = GetDefaultAlarm(curdbdom(), user);
  if (answer.alarm && answer.alarm->user == user) defaults.push_back(*answer.alarm);

  const ItemList* items = fetched.items.get();
  for (const Event* item = items->first(); item != nullptr; item = items->next(item)) {
    if (!takesPart(item, user)) continue;
    if (!item->alarms.empty())
      queueAlarms(item->alarms, item->title, item->start.seconds, user, item->id);
    if (!defaults.empty() && hasNoUserAlarm(item, user))
      queueAlarms(defaults, item->title, item->start.seconds, user, item->id);
  }
  sortAlarmQueue();
}

// Adds one entry per repeat, from the first alarm up to and including the item's start. With start
// 36000, alarm.start 15 and freq 5, the times are 35100, 35400, 35700 and 36000. If now is 35220,
// the step over past times adds (120 + 299) / 300 * 300 = 300, and the queue begins at 35400.
void queueAlarms(const AlarmList& alarms, const std::string& title,
                 std::int32_t start, std::int32_t user, std::int32_t extra) {
  const std::int64_t now = NowToMinute();
  for (const AlarmEntry& alarm : alarms) {
    // Entries with freq 0 arrive here too and add nothing; the test also keeps step from being
    // zero in the division below.
    if (alarm.user != user || alarm.freq < 1) continue;
    const std::int64_t step = static_cast<std::int64_t>(alarm.freq) * 60;
    std::int64_t fire =
        static_cast<std::int64_t>(start) - static_cast<std::int64_t>(alarm.start) * 60;
    // Times before the current minute are never queued: step over them at once.
    if (fire < now) fire += (now - fire + step - 1) / step * step;
    // fire now lies between now and start, so the cast back to 32 bits loses nothing.
    for (; fire <= start; fire += step)
      addEntryToQ(title, start, static_cast<std::int32_t>(fire), alarm.string, extra);
  }
}

// Appends only; sortAlarmQueue has to follow before the entry is in order and can be armed.
void addEntryToQ(const std::string& title, std::int32_t start, std::int32_t fire,
                 const std::string& text, std::int32_t extra) {
  g_queue.push_back({title, start, fire, text, extra});
}

void sortAlarmQueue() {
  if (debugTrace()) {
    const std::int32_t now = NowToMinute();
    for (const AlarmQueueEntry& entry : g_queue)
      std::printf("event %s in %d seconds\n", entry.title.c_str(), entry.fire - now);
  }
  // Spent entries in front of the cursor keep their places, and the stable sort keeps alarms of
  // the same time in the order they were queued.
  const auto from =
      g_queue.begin() + static_cast<std::ptrdiff_t>(std::min(g_cursor, g_queue.size()));
  std::stable_sort(from, g_queue.end(), [](const AlarmQueueEntry& a, const AlarmQueueEntry& b) {
    return a.fire < b.fire;
  });
  armAlarmQueue(0);
}

// Skips entries 60 seconds or more late and arms the next one; now = 0 means the current minute.
// At 36000, an entry for 35940 is passed over, while one for 35941 gets delay 0, raised to 1000
// ms.
void armAlarmQueue(std::int32_t now) {
  if (g_cursor >= g_queue.size()) return;
  std::int64_t at = now != 0 ? now : NowToMinute();
  while (g_cursor < g_queue.size()) {
    const std::int64_t fire = g_queue[g_cursor].fire;
    if (fire >= at) break;
    if (at - fire < 60) {  // just late: goes off at once
      at = fire;
      break;
    }
    ++g_cursor;
  }
  // Without a timer hook the cursor stays on the entry, leaving it for popDueAlarm.
  if (g_cursor >= g_queue.size() || !g_setTimer) return;
  // The hook gets a pointer to this local copy, valid only during the call; a hook that fires
  // later must keep its own copy.
  const AlarmQueueEntry entry = g_queue[g_cursor];
  std::int64_t delay = (entry.fire - at) * 1000;
  if (delay == 0) delay = 1000;
  ++g_cursor;
  g_pendingTimer = g_setTimer(delay, alarmTimerHandler, &entry);
}

void alarmTimerHandler(const AlarmQueueEntry* entry) {
  // This timer has gone off, so clearAlarmQueue must no longer cancel its number.
  g_pendingTimer = 0;
  const std::int32_t now = NowToMinute();
  if (entry == nullptr) {
    notify(nullptr, 0, nullptr);
  } else if (g_lastFired && sameQueueEntry(*entry, *g_lastFired) && !entry->title.empty()) {
    notify(nullptr, 0, nullptr);  // that one went off already
  } else {
    // Copied first, so the strings passed to the hook stay valid even if the hook changes what
    // entry points to.
    const AlarmQueueEntry fired = *entry;
    const int minutes = minutesTo(fired.start, now);
    if (debugTrace())
      std::printf("alarm for event %s starting in %d minutes\n", fired.title.c_str(), minutes);
    g_lastFired = fired;
    notify(fired.title.c_str(), minutes, fired.text.empty() ? nullptr : fired.text.c_str());
  }
  // Uses the time read before notify, so an alarm that came due while the hook was running is not
  // skipped as late.
  armAlarmQueue(now);
}

void clearAlarmQueue() {
  if (g_pendingTimer != 0 && g_cancelTimer) g_cancelTimer(g_pendingTimer);
  g_pendingTimer = 0;
  g_queue.clear();
  g_cursor = 0;
}

// Looks at one entry per call and returns 1 only when it hands one out. With now at 36000, an
// entry for 35999 is dropped with result 0, one from 36000 to 36059 is taken, and one for 36060
// waits. Wake-up entries, having no title, are dropped as well.
int popDueAlarm(std::string* title, int* minutes, std::string* text, std::int32_t* extra) {
  if (g_cursor >= g_queue.size()) return 0;
  const std::int32_t now = NowToMinute();
  AlarmQueueEntry& entry = g_queue[g_cursor];
  if (entry.fire == TIME_UNSET || entry.title.empty() || entry.fire < now) {
    ++g_cursor;
    return 0;
  }
  if (static_cast<std::int64_t>(entry.fire) >= static_cast<std::int64_t>(now) + 60) return 0;
  if (title != nullptr) *title = entry.title;
  if (minutes != nullptr) *minutes = minutesTo(entry.start, now);
  if (text != nullptr) *text = entry.text;
  if (extra != nullptr) *extra = entry.extra;
  entry.fire = TIME_UNSET;
  ++g_cursor;
  return 1;
}

// A wake-up is an entry with an empty title whose start equals its firing time. Sorting also arms
// the queue.
void addWakeupAlarm(std::int32_t seconds) {
  const std::int32_t when = NowToMinute() + seconds;
  addEntryToQ(std::string(), when, when, std::string(), 0);
  sortAlarmQueue();
}

// Must run before clearAlarmQueue empties the vector. It keeps the first untitled entry before the
// cursor, that is, one already armed or passed.
void saveWakeupAlarm() {
  g_savedWakeupStart = -1;
  g_savedWakeupFire = -1;
  for (std::size_t i = 0; i < g_cursor && i < g_queue.size(); ++i) {
    if (!g_queue[i].title.empty()) continue;
    g_savedWakeupStart = g_queue[i].start;
    g_savedWakeupFire = g_queue[i].fire;
    return;
  }
}

// Queues the saved wake-up without sorting or arming, so sortAlarmQueue must follow. Resetting to
// -1 makes a second call add nothing.
void restoreWakeupAlarm() {
  if (g_savedWakeupStart >= 0 && g_savedWakeupFire >= 0)
    addEntryToQ(std::string(), g_savedWakeupStart, g_savedWakeupFire, std::string(), 0);
  g_savedWakeupStart = -1;
  g_savedWakeupFire = -1;
}

// Hours and leftover minutes are added separately: 125 gives " in 2 hours" and " and 5 minutes",
// 60 just " in 1 hour". Zero and negative values read " now".
std::string alarmMessage(const std::string& title, int minutes) {
  std::string text = catalogueText(16, "The event '");
  text += title;
  text += catalogueText(17, "' is starting");
  if (minutes < 1) {
    text += catalogueText(18, " now");
  } else if (minutes == 1) {
    text += catalogueText(19, " in 1 minute");
  } else if (minutes < 60) {
    // The catalogue text serves as the format here, so a translation has to keep its single %d.
    text += formatText(catgets(processCatalogue(), kMessageSet, 20, " in %d minutes"), minutes);
  } else if (minutes < 120) {
    text += catalogueText(21, " in 1 hour");
  } else {
    text += formatText(catgets(processCatalogue(), kMessageSet, 22, " in %d hours"), minutes / 60);
  }
  if (minutes >= 60) {
    const int rest = minutes % 60;
    if (rest == 1) {
      text += catalogueText(23, " and 1 minute");
    } else if (rest >= 2) {
      text += formatText(catgets(processCatalogue(), kMessageSet, 24, " and %d minutes"), rest);
    }
  }
  text += ".";
  return text;
}

const std::vector<AlarmQueueEntry>& alarmQueueEntries() { return g_queue; }

int alarmQueueCursor() { return static_cast<int>(g_cursor); }

// Forgets a pending timer without cancelling it, as the hooks are dropped first.
void resetAlarmQueueForTesting() {
  g_notify = nullptr;
  g_setTimer = nullptr;
  g_cancelTimer = nullptr;
  g_pendingTimer = 0;
  g_queue.clear();
  g_cursor = 0;
  g_lastFired.reset();
  g_lastLocalCheck.reset();
  g_lastRemoteStamp.reset();
  g_savedWakeupStart = -1;
  g_savedWakeupFire = -1;
}

}  // namespace tallro
