// The alarm queue: the alarms of one user's meetings of today, in the order
// they go off. It is rebuilt when the day or the database changes
// (CheckAlarmlists), from the user's alarm entries on the meetings he takes
// part in and, on meetings where he has no entry at all, his default alarm.
//
// The next entry is armed through a set-timer hook; when the timer expires it
// calls alarmTimerHandler, which gives the entry to the notify hook and arms
// the next one. No program installs the hooks: the queue is built and sorted,
// but nothing is armed and nothing goes off. A polling form (popDueAlarm)
// serves a caller without timers.
//
// The queue is process-wide; a hook must not change it while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "directory/alarm_entry.h"

namespace tallro {

struct dbdom;

struct AlarmQueueEntry {
  std::string title;       // the item's title; empty = a wake-up entry
  std::int32_t start = 0;  // the item's start, seconds
  std::int32_t fire = 0;   // when the alarm goes off, seconds; TIME_UNSET once taken
  std::string text;        // the alarm's text; empty = none
  std::int32_t extra = 0;  // the item's id; 0 for a wake-up entry
};

// What a timer calls when it expires; null stands for no entry.
using AlarmTimerHandler = void (*)(const AlarmQueueEntry* entry);
// Notify hook: the title (null for no entry), whole minutes to the item's
// start, and the alarm's text (null for none).
using AlarmNotifyHook = std::function<void(const char* title, int minutes, const char* text)>;
// Set-timer hook: call `handler` with the entry after `milliseconds`; returns
// the timer's id (not 0). `entry` is valid only during the call: keep a copy.
using AlarmTimerHook = std::function<int(std::int64_t milliseconds, AlarmTimerHandler handler,
                                         const AlarmQueueEntry* entry)>;
using AlarmCancelHook = std::function<void(int timerId)>;

// Install a hook (empty: none).
void setAlarmNotifyHook(AlarmNotifyHook hook);
void setAlarmTimerHook(AlarmTimerHook hook);
void setAlarmCancelHook(AlarmCancelHook hook);

// Rebuilds the queue of `user` in `d` when it is due: for a local database at
// the first check of a new day and after every change of its change stamp
// ("locks/active1"); for a remote one after every change of its stamp.
void CheckAlarmlists(dbdom* d, std::int32_t user);
// Empties the queue and fills it with the alarms of the user's meetings
// (type 1) of today in `d` (a negative user: the effective user), then sorts
// and arms it. Nothing while the multi-user view is on; a fetch that fails
// leaves the queue empty.
void rebuildAlarmQueue(dbdom* d, std::int32_t user);
// Appends the entries of the user's alarms (freq 1 or more) on one item: from
// `start` minus the lead time every freq minutes up to the item's start,
// those not before the current minute. Each carries its alarm's text.
void queueAlarms(const AlarmList& alarms, const std::string& title,
                 std::int32_t start, std::int32_t user, std::int32_t extra);
// Appends one entry.
void addEntryToQ(const std::string& title, std::int32_t start, std::int32_t fire,
                 const std::string& text, std::int32_t extra);
// Sorts the entries not yet armed or taken by fire time (equal times keep
// their order), then arms the queue.
void sortAlarmQueue();
// Arms the next due entry (now 0: the current minute). Entries already past
// are passed over, except one less than 60 seconds late, which is armed at
// once. Without a set-timer hook nothing is armed and the cursor stays.
void armAlarmQueue(std::int32_t now);
// What the timer calls: the entry goes to the notify hook (no entry, or the
// entry that went off last, gives the hook no title), then the next is armed.
void alarmTimerHandler(const AlarmQueueEntry* entry);
// Cancels the pending timer (cancel hook) and empties the queue.
void clearAlarmQueue();
// Polling: 1 with the entry's title, minutes to its start, text and id when
// the entry at the cursor goes off in the current minute (it is then taken);
// else 0, passing over one entry that is taken, past or a wake-up entry.
int popDueAlarm(std::string* title, int* minutes, std::string* text, std::int32_t* extra);

// Queues a wake-up entry due `seconds` after the current minute, then sorts
// and arms.
void addWakeupAlarm(std::int32_t seconds);
// Remembers the first wake-up entry before the cursor; restoreWakeupAlarm
// queues it again (without sorting or arming) and forgets it.
void saveWakeupAlarm();
void restoreWakeupAlarm();

// The text "The event '<title>' is starting in 2 hours and 15 minutes." from
// catalogue set 2.
std::string alarmMessage(const std::string& title, int minutes);

// The queue as it stands, and the index of the next entry to arm or take.
const std::vector<AlarmQueueEntry>& alarmQueueEntries();
int alarmQueueCursor();

// Test seam: empty queue, no hooks, no pending timer, change checks and the
// saved wake-up entry unset.
void resetAlarmQueueForTesting();

}  // namespace tallro
