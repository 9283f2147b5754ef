// Default alarms: a user may keep one alarm in the database's file
// "alarm.def"; it applies to every meeting of the day on which he has no alarm
// entry of his own.
//
// File "alarm.def": per user, an empty line and the alarm lines of the item
// text record form (A, E when there is a text, V naming the user). Read
// record by record with the item text reader; when a user appears twice, the
// first record wins. The entry of a user no user here is (the list marks him
// '-' or lacks him) is kept as read and written back after the record's, so
// that he has it again when his line is back.
//
// The process keeps one default-alarm record (an Event whose alarm list holds
// at most one entry per user), loaded on first need and read again whenever
// the file's status-change time moves, and a cached answer: the last entry
// found, fetched or stored, with its database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "directory/alarm_entry.h"

namespace tallro {

struct dbdom;
struct Event;

// The resolved path of the database's "alarm.def".
std::string alarmDefPath();

// The answer to "which default alarm has this user".
struct [[nodiscard]] DefaultAlarmAnswer {
  int status = -1;                  // 0 answered; -1 the file or the server gave no answer
  std::optional<AlarmEntry> alarm;  // the user's entry; none when he has none
};

// The user's default alarm in database `d`: the cached answer when it is the
// user's of that database (never in the served database); a remote database
// asks its server (an entry with a freq below 1 is given the asked user); a
// local one looks in the held record, read first when none is held yet.
DefaultAlarmAnswer GetDefaultAlarm(dbdom* d, std::int32_t user);
// Forgets the cached answer, then GetDefaultAlarm of the effective user.
DefaultAlarmAnswer GetOwnDefaultAlarm(dbdom* d);
// The user's entry in the record, or null; a found entry also becomes the
// cached answer (for the current database).
const AlarmEntry* findDefaultAlarmEntry(const Event* record, std::int32_t user);
// The cached answer; none when there is none.
std::optional<AlarmEntry> lastDefaultAlarmEntry();

// The default-alarm record, read again from `path` (names resolved in `d`,
// under the database lock) when the file's status-change time differs from
// the remembered one. A missing file gives an empty record. A file that is
// there but cannot be read keeps the held record (the next call tries again)
// and gives null when none is held.
const Event* readAlarmDefaults(dbdom* d, const std::string& path);
// The next readAlarmDefaults reads the file whatever its time; for a new
// users list, whose ids the held record no longer matches.
void resetAlarmDefaultsStamp();
// The record in the "alarm.def" form (names of the current database).
std::string alarmDefaultsText(const Event* record);
// Replaces the file at `path` by the record (replaceFileText, mode 0600):
// 0, or -1 with the old file whole.
int writeAlarmDefaults(const std::string& path, const Event* record);
// Reads the record again when the file changed, sets the user's entry
// (replaced or appended; the text up to its first line end) and writes the
// record to `path`, the entries kept for users no user here is after it. The
// entry becomes the cached answer. 0, or -1 when the
// file could not be read or written; on a failed write the record is read
// again from the file, which keeps the old contents.
int updateAlarmDefaults(const std::string& path, std::int32_t user, std::int32_t start,
                        std::int32_t freq, const std::string& text);
// Stores a user's default alarm in the current database: a remote one through
// its server (outside the server the entry also becomes the cached answer,
// forgotten again when the server did not take it); else in "alarm.def",
// whose mode is set to 0600 after every attempt. 0, or -1 when nothing was
// stored (also for a negative user, and for one that is nobody here:
// isListedUserRow, logged); kChangeUnanswered (store/item_changes.h) when the
// server was sent the entry and never answered. The programs call it only in
// the server, for the database it serves: nothing calls it for a database
// behind a server.
int PutDefaultAlarm(std::int32_t user, std::int32_t start, std::int32_t freq,
                    const std::string& text);

// Test seam: no record held, no remembered time, no cached answer.
void resetDefaultAlarmsForTesting();

}  // namespace tallro
