// The alarm lists of items. An item holds, normally, one alarm entry per user
// (every entry of the user counts when there are more): how many minutes
// before the item's start the alarm goes off first, every how many minutes it
// goes off again until the start, and a text. An entry with freq 0 sets no
// alarm; it only keeps the user's default alarm away from the item.
//
// Sorted order of a list: by user, ascending; for one user the entries with a
// non-zero freq before those with freq 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "directory/alarm_entry.h"
#include "store/user_sets.h"

namespace tallro {

struct Event;

// Appends {user, start, freq, text} to the item's list.
void AddAlarm(Event* item, std::int32_t user, std::int32_t start, std::int32_t freq,
              const std::string& text);
// Nothing for a negative user; else the user's first entry takes start, freq
// and text, or a new entry is appended when the user has none.
void SetUserAlarm(Event* item, std::int32_t user, std::int32_t start, std::int32_t freq,
                  const std::string& text);
// The user's first entry gets freq 0 and loses its text: 0, or -1 when the
// user has no entry.
int clearUserAlarm(Event* item, std::int32_t user);
// 1 when the user has an entry on the item, else 0.
int hasUserAlarmEntry(const Event* item, std::int32_t user);
// 1 when the user has no entry on the item, else 0.
int hasNoUserAlarm(const Event* item, std::int32_t user);
// The user's first entry, or null. Valid until the item's list changes.
const AlarmEntry* findUserAlarm(const Event* item, std::int32_t user);
// The user's first entry with a non-zero freq, or null.
const AlarmEntry* findUserAlarmOn(const Event* item, std::int32_t user);
// Sets the user's entry of `from` (the first one with a non-zero freq, else
// the first one) on `to` with SetUserAlarm and sorts `to`'s list. 0, or -1
// when `from` holds no entry of the user (`to` is then left alone).
int copyUserAlarm(std::int32_t user, const Event* from, Event* to);

// Sorts `count` entries in the sorted order; equal entries keep their order.
void sortAlarmlist(AlarmEntry* list, int count);
void sortAlarmlist(AlarmList* list);
// 0 when user, start, freq and text are equal, else -1. An empty text is no
// text.
int compareAlarm(const AlarmEntry& a, const AlarmEntry& b);
// 0 when both items' lists have the same count and equal entries pair by pair
// in order, else -1.
int compareAlarmlists(const Event* a, const Event* b);
void copyAlarm(AlarmEntry* to, const AlarmEntry& from);
// User, start and freq 0, no text.
void clearAlarm(AlarmEntry* entry);
// Copies of the first `count` entries; empty for no list or a count below 1.
AlarmList dupAlarmlist(const AlarmEntry* list, int count);
// `count` cleared entries (none for a count below 1).
AlarmList newAlarmlist(int count);
// Empties the list and releases its storage; null is ignored.
void freeAlarmlist(AlarmList* list);

// The fields of entry `index`; 0 or the empty text for an index outside the list.
std::int32_t alarmStart(const AlarmList& list, int index);
std::int32_t alarmFreq(const AlarmList& list, int index);
const std::string& alarmString(const AlarmList& list, int index);
// Empties *holder and adds the user of entry `index` unless it is negative;
// returns holder, or null for an index outside the list.
UserSet* alarmUserSet(const AlarmList& list, int index, UserSet* holder);
// Debug listing to standard output, one line per entry.
void dumpAlarmlist(const AlarmEntry* list, int count);

}  // namespace tallro
