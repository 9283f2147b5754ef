/*
 * Keeps the alarm entries in an item's list: adds, replaces, switches off, looks up, copies, sorts
 * and compares them. Lookups scan linearly and take the first match, so they work on unsorted
 * lists, but with several entries for one user the order decides which one is found or changed. Of
 * the calls that change an item's entries, only copyUserAlarm sorts afterwards; after the others
 * the caller sorts if order matters.
 */
#include "directory/alarms.h"

#include <algorithm>
#include <cstdio>

#include "store/item_record.h"

namespace tallro {
namespace {

AlarmEntry* firstEntryOf(AlarmList& list, std::int32_t user) {
  for (AlarmEntry& entry : list)
    if (entry.user == user) return &entry;
  return nullptr;
}

// Entries of one user that both have a non-zero freq rank as equal, hence the stable sorts below.
// As {user, freq}, {3, 0}, {3, 15}, {1, 0}, {3, 5} becomes {1, 0}, {3, 15}, {3, 5}, {3, 0}.
bool sortsBefore(const AlarmEntry& a, const AlarmEntry& b) {
  if (a.user != b.user) return a.user < b.user;
  return a.freq != 0 && b.freq == 0;
}

// The static string outlives the call, so alarmString can return a reference even for a bad index.
const std::string& noText() {
  static const std::string empty;
  return empty;
}

bool inList(const AlarmList& list, int index) {
  return index >= 0 && static_cast<std::size_t>(index) < list.size();
}

}  // namespace

void AddAlarm(Event* item, std::int32_t user, std::int32_t start, std::int32_t freq,
              const std::string& text) {
  item->alarms.push_back({user, start, freq, text});
}

void SetUserAlarm(Event* item, std::int32_t user, std::int32_t start, std::int32_t freq,
                  const std::string& text) {
  // AddAlarm has no such check and appends a negative user as given.
  if (user < 0) return;
  AlarmEntry* entry = firstEntryOf(item->alarms, user);
  if (entry == nullptr) {
    AddAlarm(item, user, start, freq, text);
    return;
  }
  entry->start = start;
  entry->freq = freq;
  entry->string = text;
}

int clearUserAlarm(Event* item, std::int32_t user) {
  AlarmEntry* entry = firstEntryOf(item->alarms, user);
  if (entry == nullptr) return -1;
  // The entry stays in the list with its start, so hasUserAlarmEntry still returns 1. Further
  // entries of the user keep their freq, and findUserAlarmOn can still return one.
  entry->freq = 0;
  entry->string.clear();
  return 0;
}

int hasUserAlarmEntry(const Event* item, std::int32_t user) {
  return findUserAlarm(item, user) != nullptr ? 1 : 0;
}

int hasNoUserAlarm(const Event* item, std::int32_t user) {
  return 1 - hasUserAlarmEntry(item, user);
}

const AlarmEntry* findUserAlarm(const Event* item, std::int32_t user) {
  for (const AlarmEntry& entry : item->alarms)
    if (entry.user == user) return &entry;
  return nullptr;
}

const AlarmEntry* findUserAlarmOn(const Event* item, std::int32_t user) {
  for (const AlarmEntry& entry : item->alarms)
    if (entry.user == user && entry.freq != 0) return &entry;
  return nullptr;
}

int copyUserAlarm(std::int32_t user, const Event* from, Event* to) {
  // With {freq 0} before {freq 15} for the user, the second is chosen, though SetUserAlarm then
  // overwrites the first entry in `to`.
  const AlarmEntry* found = findUserAlarmOn(from, user);
  if (found == nullptr) found = findUserAlarm(from, user);
  if (found == nullptr) return -1;
  const AlarmEntry entry = *found;  // `from` may be `to`
  SetUserAlarm(to, user, entry.start, entry.freq, entry.string);
  sortAlarmlist(&to->alarms);
  return 0;
}

void sortAlarmlist(AlarmEntry* list, int count) {
  if (list == nullptr || count < 2) return;
  std::stable_sort(list, list + count, sortsBefore);
}

void sortAlarmlist(AlarmList* list) {
  std::stable_sort(list->begin(), list->end(), sortsBefore);
}

int compareAlarm(const AlarmEntry& a, const AlarmEntry& b) {
  const bool same =
      a.user == b.user && a.start == b.start && a.freq == b.freq && a.string == b.string;
  return same ? 0 : -1;
}

int compareAlarmlists(const Event* a, const Event* b) {
  if (a->alarms.size() != b->alarms.size()) return -1;
  // Pairs are matched by position, so the same entries in another order count as different; sort
  // both lists first.
  for (std::size_t i = 0; i < a->alarms.size(); ++i)
    if (compareAlarm(a->alarms[i], b->alarms[i]) != 0) return -1;
  return 0;
}

void copyAlarm(AlarmEntry* to, const AlarmEntry& from) { *to = from; }

void clearAlarm(AlarmEntry* entry) { *entry = AlarmEntry{}; }

AlarmList dupAlarmlist(const AlarmEntry* list, int count) {
  if (list == nullptr || count < 1) return {};
  return AlarmList(list, list + count);
}

AlarmList newAlarmlist(int count) {
  if (count < 1) return {};
  return AlarmList(static_cast<std::size_t>(count));
}

void freeAlarmlist(AlarmList* list) {
  if (list == nullptr) return;
  // Swapping with a temporary frees the storage, where clear() would keep the capacity.
  AlarmList().swap(*list);
}

std::int32_t alarmStart(const AlarmList& list, int index) {
  return inList(list, index) ? list[index].start : 0;
}

std::int32_t alarmFreq(const AlarmList& list, int index) {
  return inList(list, index) ? list[index].freq : 0;
}

const std::string& alarmString(const AlarmList& list, int index) {
  return inList(list, index) ? list[index].string : noText();
}

UserSet* alarmUserSet(const AlarmList& list, int index, UserSet* holder) {
  // A bad index returns before *holder is emptied, so its old users remain.
  if (!inList(list, index)) return nullptr;
  freebits(holder);
  if (list[index].user >= 0) setbit(holder, list[index].user);
  return holder;
}

void dumpAlarmlist(const AlarmEntry* list, int count) {
  for (int i = 0; list != nullptr && i < count; ++i) {
    std::printf("user: %d, start:%d, freq: %d, string: %s\n", list[i].user, list[i].start,
                list[i].freq, list[i].string.c_str());
  }
}

}  // namespace tallro
